// The inbox pages oldest first with a cursor and a byte bound, every unread mail reached once
// whatever is read or sent between pages; `vrel mail inbox` pages past mail it cannot open,
// shows it as what it is and leaves it unread, and takes the mail behind it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "stack/field_bounds.h"
#include "telvo/client.h"
#include "tests/e2e/two_clients.h"

namespace vrel_inbox_pages_e2e {
namespace {

using json = nlohmann::json;

class InboxPagesTest : public e2e::TwoClientSession {
 protected:
  std::string send(telvo::Client& from, const std::string& subject, const std::string& body = "b") {
    telvo::SendMessageRequest req;
    req.to_alias = "bob";
    req.subject = subject;
    req.body = body;
    auto sent = from.SendMessage(ctx_, &req);
    EXPECT_TRUE(sent.has_value()) << subject << ": " << sent.error().Message();
    return sent ? sent->message_id : "";
  }
};

// Pages of unread mail oldest first: mail read and mail sent between pages neither repeats nor
// hides a message, and every page stays within the listing bound however large its mails.
TEST_F(InboxPagesTest, PagesReachEveryUnreadMailOnceOldestFirst) {
  std::vector<std::string> sent;
  for (int i = 0; i < 7; ++i) sent.push_back(send(*alice_, "m" + std::to_string(i)));
  std::vector<std::string> seen;
  std::string cursor;
  int pages = 0;
  for (;;) {
    auto page = bob_->InboxPage(ctx_, {.unread_only = true, .limit = 3, .cursor = cursor});
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    for (const auto& m : page->messages) seen.push_back(m.subject);
    ++pages;
    if (pages == 1) {
      // Between pages: the first unread past the cursor is read elsewhere, and new mail comes.
      ASSERT_TRUE(bob_->AckMessage(ctx_, sent[3]).has_value());
      send(*alice_, "late");
    }
    // The last page says where it ended too.
    ASSERT_FALSE(page->next_cursor.empty());
    cursor = page->next_cursor;
    if (!page->has_more) break;
    ASSERT_LT(pages, 10);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"m0", "m1", "m2", "m4", "m5", "m6", "late"}));
  // A reader that comes back with it reads only what arrived since.
  EXPECT_TRUE(bob_->InboxPage(ctx_, {.unread_only = true, .limit = 3, .cursor = cursor})
                  .value()
                  .messages.empty());
  send(*alice_, "since");
  auto since = bob_->InboxPage(ctx_, {.unread_only = true, .limit = 3, .cursor = cursor}).value();
  ASSERT_EQ(since.messages.size(), 1u);
  EXPECT_EQ(since.messages[0].subject, "since");
  EXPECT_FALSE(since.has_more);

  // Large mails: each page holds what fits the bound, the next goes on after it.
  const std::string big(1536 * 1024, 'x');
  for (int i = 0; i < 6; ++i) send(*alice_, "big" + std::to_string(i), big);
  std::map<std::string, int> times;
  cursor.clear();
  for (pages = 0;; ++pages) {
    ASSERT_LT(pages, 20);
    auto raw = bob_->InboxPage(ctx_, {.unread_only = true, .limit = 500, .cursor = cursor});
    ASSERT_TRUE(raw.has_value()) << raw.error().Message();
    size_t bytes = 0;
    for (const auto& m : raw->messages) {
      ++times[m.subject];
      bytes += m.body.size();
    }
    EXPECT_LE(bytes, stack::kMaxListingBytes);
    if (!raw->has_more) break;
    cursor = raw->next_cursor;
  }
  EXPECT_GE(pages, 2);
  EXPECT_EQ(times.size(), 14u);
  for (const auto& [subject, n] : times) EXPECT_EQ(n, 1) << subject;

  // The newest listing (what callers that name no order get) is bounded too, and says that it
  // left older mail out.
  auto newest = bob_->Inbox(ctx_, true, 50, "");
  ASSERT_TRUE(newest.has_value()) << newest.error().Message();
  EXPECT_TRUE(newest->has_more);
  ASSERT_FALSE(newest->messages.empty());
  EXPECT_EQ(newest->messages.back().subject, "big5");
  EXPECT_LT(newest->messages.size(), 14u);
}

// Mail the reader cannot open (its key state is away), older or newer than ordinary unread mail
// and more of it than one listing holds: each `vrel mail inbox` shows it as what it is and leaves
// it unread, and the ordinary mail behind it is shown and acknowledged once. With the key state
// back, the sealed mail is shown in full.
TEST_F(InboxPagesTest, MailInboxPagesPastMailItCannotOpen) {
  struct Case {
    std::string name;
    bool sealed_first;
  };
  for (const Case& tc : {Case{"sealed older", true}, Case{"sealed newer", false}}) {
    SCOPED_TRACE(tc.name);
    std::set<std::string> plain, sealed;
    auto sendPlain = [&] {
      for (int i = 0; i < 3; ++i)
        plain.insert(send(*alice_, tc.name + " plain " + std::to_string(i)));
    };
    if (!tc.sealed_first) sendPlain();
    for (int i = 0; i < 5; ++i) {
      json sent = okJSON(alice_dir_, {"mail", "send", "--to", "bob", "--subject",
                                      tc.name + " sealed " + std::to_string(i), "--body", "s",
                                      "--e2ee", "--json"});
      sealed.insert(sent.value("message_id", ""));
    }
    if (tc.sealed_first) sendPlain();
    const std::string state = bob_dir_ + "/.vrel/encryption.yaml";
    const std::string aside = bob_dir_ + "/encryption.yaml.aside";
    std::filesystem::rename(state, aside);
    std::map<std::string, int> shown_plain;
    bool warned = false;
    for (int round = 0; round < 4; ++round) {
      auto r = run(bob_dir_, {"mail", "inbox", "--limit", "2", "--json"});
      ASSERT_EQ(r.code, 0) << r.err;
      json doc = json::parse(r.out);
      for (const auto& m : doc["messages"]) {
        std::string id = m.value("message_id", "");
        if (sealed.contains(id)) {
          EXPECT_EQ(m.value("verification_status", ""), "failed") << m.dump();
          EXPECT_NE(m.value("verification_error", "").find("cannot decrypt"), std::string::npos);
        } else {
          ++shown_plain[id];
        }
      }
      warned = warned || r.err.find("cannot be opened with the keys this directory holds") !=
                             std::string::npos;
    }
    EXPECT_TRUE(warned);
    EXPECT_EQ(shown_plain.size(), plain.size());
    for (const auto& [id, n] : shown_plain) {
      EXPECT_TRUE(plain.contains(id)) << id;
      EXPECT_EQ(n, 1) << id;
    }
    std::filesystem::rename(aside, state);
    std::set<std::string> opened;
    for (int round = 0; round < 4; ++round) {
      json doc = json::parse(ok(bob_dir_, {"mail", "inbox", "--limit", "2", "--json"}));
      for (const auto& m : doc["messages"]) {
        EXPECT_EQ(m.value("body", ""), "s") << m.dump();
        opened.insert(m.value("message_id", ""));
      }
    }
    EXPECT_EQ(opened, sealed);
  }
}

}  // namespace
}  // namespace vrel_inbox_pages_e2e
