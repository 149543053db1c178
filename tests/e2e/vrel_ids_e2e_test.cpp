// The ids a sender gives what it makes (a mail and its conversation, a chat session and its
// messages) against the stack and the real client: every id the stack takes is listed, read and
// acknowledged again through the routes that name it; an id no route can carry is refused naming
// its field while others' mail still goes. And what the stack keeps whole from a sender (an
// envelope's unknown members) stays within what every reader parses.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "telvo/chat.h"
#include "tests/e2e/two_clients.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_ids_e2e {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The deepest unknown member the stack keeps in an envelope: a request member may nest 32 levels,
// and the envelope itself is one of them.
constexpr size_t kKeptLevels = 31;

std::string printable(const std::string& s) { return json(s).dump(); }

// Every printable ASCII byte inside an id, some UTF-8, and whole segments that look like path
// steps or escapes.
std::vector<std::string> acceptedIDs() {
  std::vector<std::string> ids;
  for (int b = 0x20; b < 0x7f; ++b)
    ids.push_back(fmt::format("{}-{:02x}", static_cast<char>(b), b));
  for (const char* s : {"\xc3\xa9t\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x99\x82",
                        "\xe2\x80\xae"
                        "rtl",
                        ".", "..", "%", "%0A", "a/../b", "?", "#"}) {
    ids.push_back(s);
  }
  return ids;
}

class VrelIDsTest : public e2e::TwoClientSession {
 protected:
  struct Answer {
    int status = 0;
    std::string body;
  };

  // A request signed by alice, posted as it is.
  Answer post(const std::string& path, const json& body) {
    ojson req = ojson::parse(body.dump());
    auto resp = alice_->Service().DoRaw(ctx_, "POST", path, "", &req);
    EXPECT_TRUE(resp.has_value()) << path << ": " << resp.error().Message();
    return resp ? Answer{resp->status, resp->body} : Answer{};
  }

  // An envelope of the shape the stack checks, with one unknown member `levels` arrays deep.
  static json envelopeWithDeepMember(size_t levels) {
    json deep = "x";
    for (size_t i = 0; i < levels; ++i) deep = json::array({deep});
    return json{{"message_version", 2}, {"key_wraps", json::array()}, {"extra", deep}};
  }
};

// Mail: each id (and its conversation) is sent by alice through the client, listed and
// acknowledged by bob's `vrel mail inbox`, its conversation read by id; nothing stays unread.
TEST_F(VrelIDsTest, EveryAcceptedMailIdIsListedReadAndAcknowledged) {
  const std::vector<std::string> ids = acceptedIDs();
  std::map<std::string, std::string> body_of;
  // Posted as they are: the client signs a plaintext mail under an id of its own making.
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(printable(ids[i]));
    const std::string id = "m" + ids[i], conversation = "c" + ids[i];
    Answer sent = post("/v1/messages", {{"to_alias", "bob"},
                                        {"message_id", id},
                                        {"conversation_id", conversation},
                                        {"subject", "walk"},
                                        {"body", fmt::format("walk {}", i)}});
    ASSERT_EQ(sent.status, 200) << sent.body;
    json answer = json::parse(sent.body);
    EXPECT_EQ(answer.value("message_id", ""), id);
    EXPECT_EQ(answer.value("conversation_id", ""), conversation);
    body_of[id] = fmt::format("walk {}", i);
  }

  json inbox = okJSON(bob_dir_, {"mail", "inbox", "--limit", "500"});
  std::map<std::string, int> listed;
  for (const json& m : inbox["messages"]) {
    std::string id = m.value("message_id", "");
    ++listed[id];
    EXPECT_EQ(m.value("body", ""), body_of[id]) << printable(id);
  }
  for (const auto& [id, body] : body_of) EXPECT_EQ(listed[id], 1) << printable(id);
  EXPECT_EQ(listed.size(), body_of.size());
  // Each was acknowledged through the route that names it.
  json again = okJSON(bob_dir_, {"mail", "inbox"});
  EXPECT_TRUE(again["messages"].empty()) << again.dump();

  // Each conversation is read again by its id, through the client and the command.
  for (const std::string& id : ids) {
    SCOPED_TRACE(printable(id));
    auto conv = bob_->MailConversation(ctx_, "c" + id, 10);
    ASSERT_TRUE(conv.has_value()) << conv.error().Message();
    ASSERT_EQ(conv->messages.size(), 1u);
    EXPECT_EQ(conv->messages[0].message_id, "m" + id);
  }
  for (const std::string& id : {std::string("/-2f"), std::string(".."), std::string("%0A")}) {
    json shown = okJSON(bob_dir_, {"mail", "show", "--conversation-id", "c" + id});
    ASSERT_EQ(shown["messages"].size(), 1u) << shown.dump();
    EXPECT_EQ(shown["messages"][0].value("message_id", ""), "m" + id);
  }
}

// Chat: each id names a session alice opens with bob and its first message; bob's `vrel chat
// pending` lists every session, its history is read by session and message id, and marking it
// read by that id leaves nothing pending.
TEST_F(VrelIDsTest, EveryAcceptedChatIdIsListedReadAndMarkedRead) {
  const std::vector<std::string> ids = acceptedIDs();
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(printable(ids[i]));
    Answer made = post("/v1/chat/sessions", {{"to_aliases", {"bob"}},
                                             {"session_id", "s" + ids[i]},
                                             {"message_id", "cm" + ids[i]},
                                             {"message", fmt::format("walk {}", i)}});
    ASSERT_EQ(made.status, 200) << made.body;
    json answer = json::parse(made.body);
    EXPECT_EQ(answer.value("session_id", ""), "s" + ids[i]);
    EXPECT_EQ(answer.value("message_id", ""), "cm" + ids[i]);
  }

  // The command shows the first 100 pending sessions; the client reads every page.
  json pending = okJSON(bob_dir_, {"chat", "pending"});
  EXPECT_EQ(pending["pending"].size(), 100u);
  auto all = bob_->ChatPending(ctx_);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  std::set<std::string> sessions;
  for (const auto& p : all->pending) sessions.insert(p.session_id);
  for (const std::string& id : ids) EXPECT_TRUE(sessions.contains("s" + id)) << printable(id);

  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    SCOPED_TRACE(printable(id));
    auto history = bob_->ChatHistory(ctx_, "s" + id, "cm" + id, false, 10);
    ASSERT_TRUE(history.has_value()) << history.error().Message();
    ASSERT_FALSE(history->messages.empty());
    EXPECT_EQ(history->messages.back().message_id, "cm" + id);
    EXPECT_EQ(history->messages.back().body, fmt::format("walk {}", i));
    auto read = bob_->ChatMarkRead(ctx_, "s" + id, telvo::ChatMarkReadRequest{"cm" + id});
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    EXPECT_EQ(read->messages_marked, 1);
  }
  json after = okJSON(bob_dir_, {"chat", "pending"});
  EXPECT_TRUE(after["pending"].empty()) << after.dump();
}

// An id holding a control character, or longer than a path has room for, is refused naming its
// field, in mail and chat alike; alice's ordinary mail beside them goes, and bob's inbox shows
// it alone.
TEST_F(VrelIDsTest, AnIdNoRouteCarriesIsRefusedNamingItsField) {
  struct Bad {
    std::string id;
    int status;
  } bad[] = {
      {"junk\n1", 422},
      {"junk\r2", 422},
      {"\x1b[2Jjunk", 422},
      {"junk\x07z", 422},
      {"junk\x7fz", 422},
      {std::string("ju\0nk", 5), 422},
      {"junk\t1", 422},
      {"junk\x1f"
       "2",
       422},
      {std::string(1025, 'j'), 413},
  };
  int n = 0;
  for (const Bad& b : bad) {
    SCOPED_TRACE(printable(b.id));
    const std::string ok_id = fmt::format("fine-{}", n++);
    struct Try {
      const char* path;
      json body;
      const char* field;
    } tries[] = {
        {"/v1/messages", {{"to_alias", "bob"}, {"body", "x"}, {"message_id", b.id}}, "message_id"},
        {"/v1/messages",
         {{"to_alias", "bob"}, {"body", "x"}, {"message_id", ok_id}, {"conversation_id", b.id}},
         "conversation_id"},
        {"/v1/chat/sessions",
         {{"to_aliases", {"bob"}}, {"message", "x"}, {"session_id", b.id}},
         "session_id"},
        {"/v1/chat/sessions",
         {{"to_aliases", {"bob"}}, {"message", "x"}, {"message_id", b.id}},
         "message_id"},
    };
    for (const Try& t : tries) {
      Answer a = post(t.path, t.body);
      EXPECT_EQ(a.status, b.status) << t.path << " " << t.field << ": " << a.body;
      EXPECT_NE(a.body.find(t.field), std::string::npos) << a.body;
    }
  }
  ok(alice_dir_, {"mail", "send", "--to", "bob", "--subject", "Plain", "--body", "goes"});
  json inbox = okJSON(bob_dir_, {"mail", "inbox"});
  ASSERT_EQ(inbox["messages"].size(), 1u) << inbox.dump();
  EXPECT_EQ(inbox["messages"][0].value("body", ""), "goes");
  json pending = okJSON(bob_dir_, {"chat", "pending"});
  EXPECT_TRUE(pending["pending"].empty()) << pending.dump();
}

// An envelope with an unknown member nested near the readers' bound is refused, in mail and in
// chat, naming the member (or, past what the stack parses at all, as too deep); one within the
// stack's bound is kept and every reader still lists what it holds, beside alice's ordinary mail.
TEST_F(VrelIDsTest, AnEnvelopesDeepUnknownMemberIsRefusedAndReadersStillRead) {
  for (size_t levels = 120; levels <= 130; ++levels) {
    SCOPED_TRACE(levels);
    json env = envelopeWithDeepMember(levels);
    Answer mail = post("/v1/messages", {{"to_alias", "bob"},
                                        {"body", ""},
                                        {"content_mode", "encrypted_v2"},
                                        {"message_version", 2},
                                        {"encrypted_envelope", env}});
    Answer chat = post("/v1/chat/sessions", {{"to_aliases", {"bob"}},
                                             {"message", ""},
                                             {"content_mode", "encrypted_v2"},
                                             {"message_version", 2},
                                             {"encrypted_envelope", env}});
    for (const Answer& a : {mail, chat}) {
      EXPECT_EQ(a.status, 422) << a.body.substr(0, 300);
      EXPECT_TRUE(a.body.find("encrypted_envelope.extra is nested too deeply") !=
                      std::string::npos ||
                  a.body.find("nest") != std::string::npos)
          << a.body.substr(0, 300);
    }
  }
  for (size_t levels : {kKeptLevels + 1, size_t{100}}) {
    Answer a = post("/v1/messages", {{"to_alias", "bob"},
                                     {"body", ""},
                                     {"content_mode", "encrypted_v2"},
                                     {"message_version", 2},
                                     {"encrypted_envelope", envelopeWithDeepMember(levels)}});
    EXPECT_EQ(a.status, 422) << levels;
    EXPECT_NE(a.body.find(fmt::format("encrypted_envelope.extra is nested too deeply: {} levels",
                                      levels + 1)),
              std::string::npos)
        << a.body.substr(0, 300);
  }

  // At the bound: kept, and read as the failed item it is, beside an ordinary mail and chat.
  json kept = envelopeWithDeepMember(kKeptLevels);
  Answer mail = post("/v1/messages", {{"to_alias", "bob"},
                                      {"message_id", "deep-kept-1"},
                                      {"body", ""},
                                      {"content_mode", "encrypted_v2"},
                                      {"message_version", 2},
                                      {"encrypted_envelope", kept}});
  ASSERT_EQ(mail.status, 200) << mail.body;
  Answer chat = post("/v1/chat/sessions", {{"to_aliases", {"bob"}},
                                           {"session_id", "deep-kept-s"},
                                           {"message", ""},
                                           {"content_mode", "encrypted_v2"},
                                           {"message_version", 2},
                                           {"encrypted_envelope", kept}});
  ASSERT_EQ(chat.status, 200) << chat.body;
  ok(alice_dir_, {"mail", "send", "--to", "bob", "--subject", "Plain", "--body", "goes"});

  json inbox = okJSON(bob_dir_, {"mail", "inbox"});
  std::map<std::string, json> by_id;
  for (const json& m : inbox["messages"]) by_id[m.value("body", "")] = m;
  ASSERT_EQ(inbox["messages"].size(), 2u) << inbox.dump();
  EXPECT_TRUE(by_id.contains("goes")) << inbox.dump();
  bool deep_listed = false;
  for (const json& m : inbox["messages"]) deep_listed |= m.value("message_id", "") == "deep-kept-1";
  EXPECT_TRUE(deep_listed) << inbox.dump();
  auto pending = run(bob_dir_, {"chat", "pending", "--json"});
  EXPECT_EQ(pending.code, 0) << pending.err;
  EXPECT_NE(pending.out.find("deep-kept-s"), std::string::npos) << pending.out;
}

}  // namespace
}  // namespace vrel_ids_e2e
