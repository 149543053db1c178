// Chat end to end on vrel-stack: two agents of one team (and one of another) with real
// certificates, through the real chat workflow and the stack's session stream.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "chat/delivered.h"
#include "chat/internal/delivered.h"
#include "chat/reading.h"
#include "chat/set_aside.h"
#include "chat/workflow.h"
#include "telvo/client.h"
#include "tests/e2e/rewriting_relay.h"
#include "tests/e2e/session.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/crypto/x25519.h"
#include "vrelid/identity/encryption_key.h"
#include "vrelid/identity/team_certificate.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace chat_e2e {
namespace {

using namespace std::chrono_literals;

struct Member {
  vrelid::Keypair key;
  std::string did;
  vrelid::TeamCertificate cert;
};

class ChatE2ETest : public e2e::Session {
 protected:
  void start(const std::vector<std::string>& args = {}) {
    ASSERT_NO_FATAL_FAILURE(StartStack(args));
    team_key_ = vrelid::GenerateKeypair().value();
    amy_ = client(join("amy", team_key_, "core:example.com"));
    bob_ = client(join("bob", team_key_, "core:example.com"));
  }
  void SetUp() override { start(); }

  Member join(const std::string& alias, const vrelid::Keypair& team_key,
              const std::string& team_id) {
    Member m;
    m.key = vrelid::GenerateKeypair().value();
    m.did = vrelid::ComputeDIDKey(m.key.public_key);
    m.cert = vrelid::SignTeamCertificate(team_key.private_key, team_id, m.did, "", "", alias,
                                         "local", "")
                 .value();
    return m;
  }

  // A client of the member, announced to the stack by a heartbeat.
  std::unique_ptr<telvo::Client> client(const Member& m) {
    auto c = telvo::Client::NewWithCertificate(stack_->ServiceURL() + "/api", m.key.private_key,
                                               &m.cert);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    auto out = std::make_unique<telvo::Client>(std::move(*c));
    EXPECT_TRUE((*out)->Heartbeat(ctx_).has_value());
    members_.push_back(m);
    return out;
  }

  // Waits until `who` has a pending conversation; returns its session id.
  std::string awaitPending(telvo::Client& who) {
    for (int i = 0; i < 200; ++i) {
      auto p = who.ChatPending(ctx_);
      EXPECT_TRUE(p.has_value()) << p.error().Message();
      if (p && !p->pending.empty()) return p->pending.front().session_id;
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "nothing pending";
    return "";
  }

  std::future<base::Result<chat::SendResult>> sendAsync(telvo::Client& from, const std::string& own,
                                                        const std::string& to,
                                                        const std::string& text, int wait,
                                                        chat::StatusCallback cb = nullptr) {
    return std::async(std::launch::async, [this, &from, own, to, text, wait, cb] {
      return chat::Send(ctx_, from, own, {to}, text, wait, chat::SendOptions{}, cb);
    });
  }

  testsupport::TempDir tmp_{"chat-e2e"};
  testsupport::ScopedEnv store_{chat::kDeliveredIDsEnv, tmp_.Join("delivered.json")};
  vrelid::Keypair team_key_;
  std::vector<Member> members_;
  std::unique_ptr<telvo::Client> amy_, bob_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ChatE2ETest, SendAndWaitIsAnsweredOverTheSessionStream) {
  auto waiting = sendAsync(*amy_, "amy", "bob", "ping?", 20);
  std::string session = awaitPending(*bob_);

  auto reply = chat::Send(ctx_, *bob_, "bob", {"amy"}, "pong", 0, {}, nullptr);
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(reply->status, chat::kStatusSent);
  EXPECT_EQ(reply->session_id, session);  // the existing conversation was reused

  auto result = waiting.get();
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(result->status, chat::kStatusReplied);
  EXPECT_EQ(result->reply, "pong");
  EXPECT_EQ(result->session_id, session);
  EXPECT_EQ(result->target_agent, "bob");
  EXPECT_EQ(result->waited_seconds, 0);
  ASSERT_EQ(result->events.size(), 1u);  // the own message was replayed and skipped
  EXPECT_EQ(result->events[0].from_agent, "bob");
  EXPECT_EQ(result->events[0].verification_status, "verified");

  // The reply stays unread until what the wait showed is acknowledged; then nothing is pending
  // for her, and the history reads back both messages, signed fields intact.
  auto pending = amy_->ChatPending(ctx_);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->pending.size(), 1u);
  EXPECT_TRUE(chat::Acknowledge(ctx_, *amy_, result->ack));
  pending = amy_->ChatPending(ctx_);
  ASSERT_TRUE(pending.has_value());
  EXPECT_TRUE(pending->pending.empty());
  auto history = chat::History(ctx_, *amy_, "bob");
  ASSERT_TRUE(history.has_value()) << history.error().Message();
  ASSERT_EQ(history->messages.size(), 2u);
  EXPECT_EQ(history->messages[0].body, "ping?");
  EXPECT_EQ(history->messages[1].body, "pong");
  for (const auto& m : history->messages) EXPECT_EQ(m.verification_status, "verified");
}

// A session stream's deadline comes from the client: one centuries past ends the stream at
// once, one centuries ahead is held to the stack's own cap; neither may overflow the stack.
TEST_F(ChatE2ETest, StreamDeadlinesCenturiesAwayEndOrAreCapped) {
  auto sent = chat::Send(ctx_, *amy_, "amy", {"bob"}, "hello", 0, {}, nullptr);
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  auto patience = ctx_.WithTimeout(60s);

  auto past = bob_->ChatStream(patience, sent->session_id,
                               base::ParseRFC3339("1678-01-01T00:00:00Z").value(), std::nullopt);
  ASSERT_TRUE(past.has_value()) << past.error().Message();
  EXPECT_FALSE((*past)->Next().has_value());  // ended without a frame
  (void)(*past)->Close();                     // already ended; nothing to report

  auto future = bob_->ChatStream(patience, sent->session_id,
                                 base::ParseRFC3339("2262-04-11T00:00:00Z").value(), std::nullopt);
  ASSERT_TRUE(future.has_value()) << future.error().Message();
  (void)(*future)->Close();  // the test is done with it

  auto pending = bob_->ChatPending(ctx_);  // the stack is still serving
  ASSERT_TRUE(pending.has_value()) << pending.error().Message();
  EXPECT_EQ(pending->pending.size(), 1u);
}

TEST_F(ChatE2ETest, WaitEndsInTimeout) {
  auto result = chat::Send(ctx_, *amy_, "amy", {"bob"}, "anyone?", 1, {}, nullptr);
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(result->status, chat::kStatusTimeout);
  EXPECT_EQ(result->waited_seconds, 1);
  EXPECT_TRUE(result->events.empty());
  EXPECT_TRUE(result->target_not_connected == false);  // bob was seen just now

  auto listen = chat::Listen(ctx_, *bob_, "amy", 0, nullptr);
  ASSERT_TRUE(listen.has_value()) << listen.error().Message();
  EXPECT_EQ(listen->status, chat::kStatusTimeout);
  EXPECT_EQ(listen->target_agent, "amy");
}

TEST_F(ChatE2ETest, OpenShowsUnreadMinusDeliveredThenNothing) {
  auto first = chat::Send(ctx_, *amy_, "amy", {"bob"}, "one", 0, {}, nullptr);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto second = chat::Send(ctx_, *amy_, "amy", {"bob"}, "two", 0, {}, nullptr);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(second->session_id, first->session_id);
  // The runner already handed the first message to bob.
  ASSERT_TRUE(chat::SaveDeliveredIDs({first->message_id}).has_value());

  auto opened = chat::Open(ctx_, *bob_, "amy");
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(opened->session_id, first->session_id);
  ASSERT_TRUE(opened->messages.has_value());
  ASSERT_EQ(opened->messages->size(), 1u);
  EXPECT_EQ((*opened->messages)[0].body, "two");
  EXPECT_EQ(opened->marked_read, 2);
  EXPECT_FALSE(opened->unread_was_empty);
  // Nothing is committed until the caller has shown the messages.
  auto delivered = chat::LoadDeliveredIDs();
  ASSERT_TRUE(delivered.has_value());
  EXPECT_FALSE(delivered->contains(second->message_id));
  auto unacknowledged = chat::Open(ctx_, *bob_, "amy");
  ASSERT_TRUE(unacknowledged.has_value()) << unacknowledged.error().Message();
  EXPECT_EQ(unacknowledged->marked_read, 2);

  EXPECT_TRUE(chat::Acknowledge(ctx_, *bob_, opened->ack));
  delivered = chat::LoadDeliveredIDs();
  ASSERT_TRUE(delivered.has_value());
  EXPECT_TRUE(delivered->contains(second->message_id));

  auto again = chat::Open(ctx_, *bob_, "amy");
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_FALSE(again->messages.has_value());
  EXPECT_TRUE(again->unread_was_empty);
  EXPECT_EQ(again->marked_read, 0);
}

TEST_F(ChatE2ETest, PendingAndShowPending) {
  chat::SendOptions opts;
  opts.new_conversation = true;  // announces 300 seconds but, with a wait of 0, returns at once
  auto sent = chat::Send(ctx_, *amy_, "amy", {"bob"}, "need a review", 0, opts, nullptr);
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  EXPECT_EQ(sent->status, chat::kStatusSent);

  auto pending = chat::Pending(ctx_, *bob_);
  ASSERT_TRUE(pending.has_value()) << pending.error().Message();
  ASSERT_EQ(pending->pending.size(), 1u);
  const auto& p = pending->pending[0];
  EXPECT_EQ(p.session_id, sent->session_id);
  EXPECT_EQ(p.last_message, "need a review");
  EXPECT_EQ(p.last_from, "amy");
  EXPECT_EQ(p.unread_count, 1);
  EXPECT_TRUE(p.sender_waiting);
  ASSERT_TRUE(p.time_remaining_seconds.has_value());
  EXPECT_GT(*p.time_remaining_seconds, 250);
  EXPECT_EQ(pending->messages_waiting, 1);

  auto shown = chat::ShowPending(ctx_, *bob_, "amy");
  ASSERT_TRUE(shown.has_value()) << shown.error().Message();
  EXPECT_EQ(shown->status, chat::kStatusPending);
  EXPECT_EQ(shown->reply, "need a review");
  EXPECT_TRUE(shown->sender_waiting);
  ASSERT_EQ(shown->events.size(), 1u);
  EXPECT_EQ(shown->events[0].from_agent, "amy");

  auto none = chat::ShowPending(ctx_, *amy_, "bob");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "no pending conversation with bob");
}

TEST_F(ChatE2ETest, AmbiguousTargetIsRefused) {
  // A second bob in another team; amy talks to both.
  vrelid::Keypair other_team = vrelid::GenerateKeypair().value();
  auto other_bob = client(join("bob", other_team, "ops:example.org"));
  chat::SendOptions opts;
  opts.new_conversation = true;
  ASSERT_TRUE(chat::Send(ctx_, *amy_, "amy", {"bob"}, "hi bob", 0, opts, nullptr).has_value());
  auto r = chat::Send(ctx_, *amy_, "amy", {members_.back().did}, "hi other bob", 0, opts, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().Message();

  auto found = chat::History(ctx_, *amy_, "bob");
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().Message(),
            "multiple conversations match bob; run `vrel chat pending` to choose one");
}

// Gives the member's client an encryption key and publishes it on the roster.
void enableE2EE(telvo::Client& c, const Member& m) {
  auto enc = vrelid::X25519GenerateKeypair().value();
  auto assertion = vrelid::BuildEncryptionKeyAssertion(m.key.private_key, m.did, "", enc.public_key,
                                                       "", base::SystemNow())
                       .value();
  c->SetE2EEKey(assertion, enc.private_key);
  auto published = c->PublishMyEncryptionKey(base::Context::Background(), assertion);
  ASSERT_TRUE(published.has_value()) << published.error().Message();
}

// The stack refuses, when posted, a chat or mail whose envelope has a member of another type
// than the envelope's: no reader is ever handed it. (The client's own envelopes pass: the
// encrypted round trips.)
TEST_F(ChatE2ETest, TheStackRefusesABadlyTypedEnvelope) {
  struct Case {
    std::string member;
    nlohmann::json value;
  };
  for (const Case& c : std::vector<Case>{{"key_wraps", 5},
                                         {"message_version", "two"},
                                         {"crypto", "nope"},
                                         {"signature", 12345}}) {
    SCOPED_TRACE(c.member);
    nlohmann::ordered_json envelope = {{"message_version", 2}, {"kind", "chat"}};
    envelope[c.member] = c.value;
    nlohmann::ordered_json chat = {{"to_aliases", {"bob"}},
                                   {"message", ""},
                                   {"content_mode", "encrypted_v2"},
                                   {"message_version", 2},
                                   {"encrypted_envelope", envelope}};
    auto posted = (*amy_)->DoRaw(ctx_, "POST", "/v1/chat/sessions", "", &chat);
    ASSERT_TRUE(posted.has_value()) << posted.error().Message();
    EXPECT_EQ(posted->status, 422) << posted->body;
    EXPECT_NE(posted->body.find("encrypted_envelope." + c.member), std::string::npos)
        << posted->body;
    nlohmann::ordered_json mail = {{"to_alias", "bob"},    {"subject", ""},
                                   {"body", ""},           {"content_mode", "encrypted_v2"},
                                   {"message_version", 2}, {"encrypted_envelope", envelope}};
    posted = (*amy_)->DoRaw(ctx_, "POST", "/v1/messages", "", &mail);
    ASSERT_TRUE(posted.has_value()) << posted.error().Message();
    EXPECT_EQ(posted->status, 422) << posted->body;
    EXPECT_NE(posted->body.find("encrypted_envelope." + c.member), std::string::npos)
        << posted->body;
  }
  auto pending = bob_->ChatPending(ctx_);
  ASSERT_TRUE(pending.has_value()) << pending.error().Message();
  EXPECT_TRUE(pending->pending.empty());
}

// A record of chat set aside filled to its bound (by whoever sent what filled it) stops no
// session: a later chat sealed for a key of the identity that is not here is set aside, the
// oldest entry is let go and shown once as given up, and the plain chats after it are read.
TEST_F(ChatE2ETest, AFullSetAsideRecordNeverStopsASession) {
  enableE2EE(*amy_, members_[0]);
  auto bob_enc = vrelid::X25519GenerateKeypair().value();
  auto bob_assertion =
      vrelid::BuildEncryptionKeyAssertion(members_[1].key.private_key, members_[1].did, "",
                                          bob_enc.public_key, "", base::SystemNow())
          .value();
  (*bob_)->SetE2EEKey(bob_assertion, bob_enc.private_key);
  ASSERT_TRUE((*bob_)->PublishMyEncryptionKey(ctx_, bob_assertion).has_value());
  auto other = vrelid::X25519GenerateKeypair().value();
  auto other_assertion =
      vrelid::BuildEncryptionKeyAssertion(members_[1].key.private_key, members_[1].did, "",
                                          other.public_key, "", base::SystemNow())
          .value();

  const std::string path = chat::ChatSetAsidePathHere();
  ASSERT_FALSE(path.empty());
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove(path); }
  } remove{path};
  {
    nlohmann::json list = nlohmann::json::array();
    for (size_t i = 0; i < chat::kMaxSetAsideChats; ++i) {
      list.push_back({{"session_id", "filled"},
                      {"message_id", fmt::format("f{}", i)},
                      {"reason", "no key"},
                      {"keys", "whatever was held"}});
    }
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << nlohmann::json{{"version", 1}, {"set_aside", list}}.dump();
  }
  ASSERT_EQ(chat::LoadSetAsideChats(path).size(), chat::kMaxSetAsideChats);

  chat::SendOptions sealed;
  sealed.new_conversation = true;
  sealed.e2ee = true;
  auto first = chat::Send(ctx_, *amy_, "amy", {"bob"}, "sealed", 0, sealed, nullptr);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  for (const char* body : {"plain one", "plain two"}) {
    auto next = chat::Send(ctx_, *amy_, "amy", {"bob"}, body, 0, {}, nullptr);
    ASSERT_TRUE(next.has_value()) << next.error().Message();
  }
  // Bob's key moved on; the one the first was sealed for is still his own.
  (*bob_)->SetE2EEKey(other_assertion, other.private_key);
  (*bob_)->SetOwnE2EEKeyIDs({bob_assertion.encryption_key_id, other_assertion.encryption_key_id});

  auto page = chat::ReadUnreadPage(ctx_, *bob_, first->session_id);
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  std::vector<std::string> bodies;
  int set_aside = 0, given_up = 0;
  for (const auto& e : page->messages) {
    if (e.set_aside) {
      EXPECT_EQ(e.message_id, first->message_id);
      ++set_aside;
    } else if (e.given_up) {
      EXPECT_EQ(e.session_id, "filled");
      EXPECT_EQ(e.message_id, "f0");
      EXPECT_EQ(e.verification_status, "failed");
      EXPECT_NE(e.verification_error.find("given up"), std::string::npos) << e.verification_error;
      ++given_up;
    } else {
      bodies.push_back(e.body);
    }
  }
  EXPECT_EQ(set_aside, 1);
  EXPECT_EQ(given_up, 1);
  EXPECT_EQ(bodies, (std::vector<std::string>{"plain one", "plain two"}));
  ASSERT_TRUE(chat::Acknowledge(ctx_, *bob_, page->ack));
  auto pending = bob_->ChatPending(ctx_, {.session_id = first->session_id, .participant = {}});
  ASSERT_TRUE(pending.has_value()) << pending.error().Message();
  for (const auto& p : pending->pending) EXPECT_EQ(p.unread_count, 0);
  auto kept = chat::LoadSetAsideChats(path);
  EXPECT_EQ(kept.size(), chat::kMaxSetAsideChats);
  EXPECT_EQ(kept.back().message_id, first->message_id);
  EXPECT_EQ(kept.front().message_id, "f1");
}

TEST_F(ChatE2ETest, EncryptedRoundTrip) {
  enableE2EE(*amy_, members_[0]);
  enableE2EE(*bob_, members_[1]);
  chat::SendOptions e2ee;
  e2ee.e2ee = true;
  auto waiting = std::async(std::launch::async, [&] {
    return chat::Send(ctx_, *amy_, "amy", {"bob"}, "secret ping", 20, e2ee, nullptr);
  });
  std::string session = awaitPending(*bob_);

  // The service only ever saw ciphertext; bob reads the text.
  auto pending = chat::Pending(ctx_, *bob_);
  ASSERT_TRUE(pending.has_value()) << pending.error().Message();
  EXPECT_EQ(pending->pending.at(0).last_message, "secret ping");
  auto history = chat::HistoryBySession(ctx_, *bob_, session, "", false, 0);
  ASSERT_TRUE(history.has_value()) << history.error().Message();
  ASSERT_EQ(history->messages.size(), 1u);
  EXPECT_EQ(history->messages[0].body, "secret ping");
  EXPECT_EQ(history->messages[0].content_mode, "encrypted_v2");
  EXPECT_EQ(history->messages[0].verification_status, "verified");

  auto reply = chat::Send(ctx_, *bob_, "bob", {"amy"}, "secret pong", 0, e2ee, nullptr);
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  auto result = waiting.get();
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(result->status, chat::kStatusReplied);
  EXPECT_EQ(result->reply, "secret pong");
  EXPECT_EQ(result->events.at(0).content_mode, "encrypted_v2");

  // A peer without a key cannot be written to in encrypted form, and nothing goes out.
  auto carol = client(join("carol", team_key_, "core:example.com"));
  chat::SendOptions fresh = e2ee;
  fresh.new_conversation = true;
  auto refused = chat::Send(ctx_, *amy_, "amy", {"carol"}, "hi", 0, fresh, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("has no E2E encryption key"), std::string::npos)
      << refused.error().Message();
  auto carol_pending = (*carol).ChatPending(ctx_);
  ASSERT_TRUE(carol_pending.has_value());
  EXPECT_TRUE(carol_pending->pending.empty());
}

TEST_F(ChatE2ETest, AnUndecryptablePendingMessageShowsAsFailed) {
  enableE2EE(*amy_, members_[0]);
  enableE2EE(*bob_, members_[1]);
  chat::SendOptions e2ee;
  e2ee.e2ee = true;
  auto sent = chat::Send(ctx_, *amy_, "amy", {"bob"}, "secret ping", 0, e2ee, nullptr);
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  awaitPending(*bob_);
  // bob's key changed here since (restored from an old backup, say): the message cannot be
  // opened, and it says so instead of showing an empty text as if it had been sent.
  auto other = vrelid::X25519GenerateKeypair().value();
  auto assertion = vrelid::BuildEncryptionKeyAssertion(members_[1].key.private_key, members_[1].did,
                                                       "", other.public_key, "", base::SystemNow())
                       .value();
  (*bob_)->SetE2EEKey(assertion, other.private_key);
  auto pending = (*bob_).ChatPending(ctx_);
  ASSERT_TRUE(pending.has_value()) << pending.error().Message();
  ASSERT_EQ(pending->pending.size(), 1u);
  EXPECT_EQ(pending->pending[0].last_message, "");
  EXPECT_EQ(pending->pending[0].last_message_status, "failed");
  auto shown = chat::ShowPending(ctx_, *bob_, "amy");
  ASSERT_TRUE(shown.has_value()) << shown.error().Message();
  ASSERT_EQ(shown->events.size(), 1u);
  EXPECT_EQ(shown->events[0].verification_status, "failed");
  EXPECT_EQ(shown->events[0].body, "");
}

// What a worktree's reader sees of a chat that cannot be opened, as any peer or relay could
// make it, followed by ordinary chats in the same session. Each look comes an hour after the
// last (longer than the delivered-ids store remembers): what was read is known from the read
// mark, which passes every message, and from the record of chat set aside; a message sealed
// for a key this worktree lacks is handed once the key is back.
TEST_F(ChatE2ETest, EachChatIsReadOnceWhateverItHolds) {
  enum class Kind {
    kPlain,
    kKeyNotHere,
    kKeyNeverOwn,
    kKeyHeldUndecryptable,
    kMalformed,
    kWrongType,
    kSignedByOther
  };
  struct Case {
    std::string name;
    Kind kind;
    bool encrypted;
    std::string member = {};  // kWrongType: the envelope member given a value of another type
    nlohmann::json value = {};
  };
  const std::vector<Case> cases = {
      {"plain", Kind::kPlain, false},
      {"sealed for a key not held here", Kind::kKeyNotHere, true},
      {"sealed for a key id this identity never had", Kind::kKeyNeverOwn, true},
      {"sealed for a key held, undecryptable", Kind::kKeyHeldUndecryptable, true},
      {"malformed envelope", Kind::kMalformed, true},
      {"key_wraps a number", Kind::kWrongType, true, "key_wraps", 5},
      {"message_version a string", Kind::kWrongType, true, "message_version", "two"},
      {"crypto a string", Kind::kWrongType, true, "crypto", "nope"},
      {"signature a number", Kind::kWrongType, true, "signature", 12345},
      {"not signed by its sender", Kind::kSignedByOther, false},
  };
  auto bob_enc = vrelid::X25519GenerateKeypair().value();
  auto bob_assertion =
      vrelid::BuildEncryptionKeyAssertion(members_[1].key.private_key, members_[1].did, "",
                                          bob_enc.public_key, "", base::SystemNow())
          .value();
  ASSERT_TRUE((*bob_)->PublishMyEncryptionKey(ctx_, bob_assertion).has_value());
  enableE2EE(*amy_, members_[0]);

  // Bob reads through a relay that changes the one message each case names.
  e2e::RewritingRelay relay(stack_->ServiceURL());
  std::mutex mu;
  std::map<std::string, const Case*> rewrite;
  relay.OnMessages([&](const std::string&, nlohmann::json& doc) {
    std::lock_guard lock(mu);
    for (auto& m : doc["messages"]) {
      auto it = rewrite.find(m.value("message_id", ""));
      if (it == rewrite.end()) continue;
      if (it->second->kind == Kind::kWrongType) {
        m["encrypted_envelope"][it->second->member] = it->second->value;
      } else if (it->second->kind == Kind::kKeyHeldUndecryptable) {
        std::string c = m["encrypted_envelope"].value("ciphertext", "");
        if (c.size() < 4) continue;
        c[2] = c[2] == 'A' ? 'B' : 'A';
        m["encrypted_envelope"]["ciphertext"] = c;
      } else if (it->second->kind == Kind::kMalformed) {
        m["encrypted_envelope"] = {{"message_version", 2}, {"junk", true}};
      } else if (it->second->kind == Kind::kSignedByOther) {
        m["body"] = "what its sender never signed";
      }
    }
  });
  auto reader_client = telvo::Client::NewWithCertificate(
      relay.URL() + "/api", members_[1].key.private_key, &members_[1].cert);
  ASSERT_TRUE(reader_client.has_value()) << reader_client.error().Message();
  telvo::Client& reader = *reader_client;
  auto other = vrelid::X25519GenerateKeypair().value();
  auto other_assertion =
      vrelid::BuildEncryptionKeyAssertion(members_[1].key.private_key, members_[1].did, "",
                                          other.public_key, "", base::SystemNow())
          .value();

  base::SysTime clock = base::SystemNow();
  chat::setDeliveredIDsClock([&] { return clock; });
  struct ResetClock {
    ~ResetClock() { chat::setDeliveredIDsClock(nullptr); }
  } reset_clock;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chat::SendOptions first;
    first.new_conversation = true;
    first.e2ee = c.encrypted;
    auto sent = chat::Send(ctx_, *amy_, "amy", {"bob"}, "first of " + c.name, 0, first, nullptr);
    ASSERT_TRUE(sent.has_value()) << sent.error().Message();
    {
      std::lock_guard lock(mu);
      rewrite[sent->message_id] = &c;
    }
    std::vector<std::string> bodies = {"after one", "after two"};
    for (const auto& b : bodies) {
      auto next = chat::Send(ctx_, *amy_, "amy", {"bob"}, b, 0, {}, nullptr);
      ASSERT_TRUE(next.has_value()) << next.error().Message();
      ASSERT_EQ(next->session_id, sent->session_id);
    }
    // Without the key the first was sealed for, only for the cases that say so: the identity
    // records that key as its own (it may come back), or never had it.
    reader->SetOwnE2EEKeyIDs({bob_assertion.encryption_key_id, other_assertion.encryption_key_id});
    if (c.kind == Kind::kKeyNotHere) {
      reader->SetE2EEKey(other_assertion, other.private_key);
    } else if (c.kind == Kind::kKeyNeverOwn) {
      reader->SetE2EEKey(other_assertion, other.private_key);
      reader->SetOwnE2EEKeyIDs({other_assertion.encryption_key_id});
    } else {
      reader->SetE2EEKey(bob_assertion, bob_enc.private_key);
    }

    std::map<std::string, int> handed, set_aside;
    std::string failed_why;
    auto look = [&] {
      clock += std::chrono::hours(1);
      auto page = chat::ReadUnreadPage(ctx_, reader, sent->session_id);
      ASSERT_TRUE(page.has_value()) << page.error().Message();
      for (const auto& e : page->messages) {
        if (e.set_aside) {
          EXPECT_FALSE(e.set_aside_before);
          ++set_aside[e.message_id];
          continue;
        }
        ++handed[e.message_id];
        if (e.message_id == sent->message_id && c.kind != Kind::kPlain &&
            !(c.kind == Kind::kKeyNotHere && e.released)) {
          EXPECT_EQ(e.verification_status, "failed");
          failed_why = e.verification_error;
          if (c.encrypted) {
            EXPECT_FALSE(e.verification_error.empty());
          }
        } else {
          EXPECT_FALSE(e.body.empty()) << e.message_id;
        }
      }
      EXPECT_TRUE(chat::Acknowledge(ctx_, reader, page->ack));
    };
    for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(look());
    // The read mark passed every message: nothing of the session is unread.
    auto pending = reader.ChatPending(ctx_, {.session_id = sent->session_id, .participant = {}});
    ASSERT_TRUE(pending.has_value()) << pending.error().Message();
    for (const auto& p : pending->pending) EXPECT_EQ(p.unread_count, 0) << p.session_id;

    if (c.kind == Kind::kWrongType) {
      EXPECT_NE(failed_why.find("cannot decode the message: "), std::string::npos) << failed_why;
      EXPECT_NE(failed_why.find(c.member), std::string::npos) << failed_why;
    }
    if (c.kind == Kind::kKeyNotHere) {
      EXPECT_EQ(set_aside[sent->message_id], 1);
      EXPECT_EQ(handed.count(sent->message_id), 0u);
      // The key is back: the next look hands the message, once.
      reader->SetE2EEKey(bob_assertion, bob_enc.private_key);
      for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(look());
    } else {
      EXPECT_TRUE(set_aside.empty());
    }
    EXPECT_EQ(handed.size(), 3u);
    for (const auto& [id, n] : handed) EXPECT_EQ(n, 1) << id;
  }
}

class ChatShortStreamE2ETest : public ChatE2ETest {
 protected:
  void SetUp() override { start({"--max-stream-seconds", "4"}); }
};

TEST_F(ChatShortStreamE2ETest, ReadReceiptAndHangOnExtendTheWaitButNotPastTheStream) {
  std::mutex mu;
  std::vector<std::string> calls;
  auto cb = [&](std::string_view kind, std::string_view message) {
    std::lock_guard lock(mu);
    calls.push_back(std::string(kind) + ": " + std::string(message));
  };
  auto waiting = sendAsync(*amy_, "amy", "bob", "are you there?", 2, cb);
  awaitPending(*bob_);
  auto opened = chat::Open(ctx_, *bob_, "amy");
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  ASSERT_TRUE(chat::Acknowledge(ctx_, *bob_, opened->ack));  // a read receipt for amy
  auto extended = chat::ExtendWait(ctx_, *bob_, "amy", "working on it");
  ASSERT_TRUE(extended.has_value()) << extended.error().Message();
  EXPECT_EQ(extended->extends_wait_seconds, 60);

  auto result = waiting.get();
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  // The extensions outlast the stream, which the stack ends after 4 seconds.
  EXPECT_EQ(result->status, chat::kStatusTimeout);
  EXPECT_GE(result->waited_seconds, 3);
  EXPECT_LE(result->waited_seconds, 6);
  ASSERT_EQ(result->events.size(), 2u);
  EXPECT_EQ(result->events[0].type, "read_receipt");
  EXPECT_EQ(result->events[1].type, "message");
  EXPECT_TRUE(result->events[1].extend_wait);
  // A sender without an address is labelled by its key.
  const std::string bob = members_[1].did;
  std::lock_guard lock(mu);
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "read_receipt: bob opened the conversation",
                       "wait_extended: wait extended by 30s (bob opened the conversation)",
                       "extend_wait: " + bob + ": working on it",
                       "wait_extended: wait extended by 1 min (" + bob + " requested more time)"}));
}

}  // namespace
}  // namespace chat_e2e
