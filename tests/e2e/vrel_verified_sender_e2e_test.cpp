// "Verified" next to a sender's name means that sender signed the message: a relay between
// `vrel` and the service that renames senders, re-signs their messages with keys of its own,
// copies them under new ids or hands them over under other sessions gets none of that shown as
// the named sender's verified message, and mail is never threaded into a conversation that only
// such messages make. A small proxy in the test stands for the relay.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/base64.h"
#include "base/json.h"
#include "tests/e2e/session.h"
#include "tests/support/recording_server.h"
#include "vrelconfig/identity.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"

namespace vrel_verified_sender_e2e {
namespace {

using json = nlohmann::json;

// Forwards every request to the service and hands back its answer; every JSON answer to a GET
// that lists "messages" (inbox, mail conversation, chat history) first passes through
// `rewrite`, with the request's path.
class Relay {
 public:
  using Rewrite = std::function<void(const std::string& path, json& doc)>;
  Relay(std::string upstream, Rewrite rewrite)
      : upstream_(std::move(upstream)), rewrite_(std::move(rewrite)) {
    server_.Respond([this](const httplib::Request& req, httplib::Response& res) {
      auto got = testsupport::ForwardTo(upstream_, req);
      if (!got) {
        res.status = 502;
        return;
      }
      res.status = got->status;
      std::string body = got->body;
      if (req.method == "GET" && got->status == 200) {
        json doc = json::parse(body, nullptr, false);
        if (doc.is_object() && doc.contains("messages") && doc["messages"].is_array()) {
          rewrite_(req.path, doc);
          body = doc.dump();
        }
      }
      res.set_content(body, "application/json");
    });
  }
  e2e::Env Env() const { return {{"TELVO_URL", server_.URL()}}; }

 private:
  std::string upstream_;
  Rewrite rewrite_;
  testsupport::RecordingServer server_;
};

// A key no member of the team holds.
struct StrangerKey {
  StrangerKey() {
    key = vrelid::Ed25519PrivateKeyFromSeed(std::string(32, '\x5a')).value();
    did = vrelid::ComputeDIDKey(vrelid::Ed25519PublicKeyOf(key));
  }
  // Signs the plaintext message record `m` again with this key, its signed payload first changed
  // by `edit`; the record's sender fields follow the payload.
  void Resign(json& m, const std::function<void(json&)>& edit) const {
    json payload = json::parse(m.value("signed_payload", ""), nullptr, false);
    ASSERT_TRUE(payload.is_object()) << m.dump();
    payload["from_did"] = did;
    edit(payload);
    std::string text = payload.dump();
    m["signed_payload"] = text;
    m["signature"] =
        base::Base64Encode(vrelid::Ed25519Sign(key, text).value(), base::Base64::kStdRaw);
    m["from_did"] = did;
    m["signing_key_id"] = did;
    m["from_address"] = payload.value("from", "");
    m["from_stable_id"] = payload.value("from_stable_id", "");
  }
  std::string key, did;
};

json Messages(const e2e::VrelRun& r) {
  json doc = json::parse(r.out, nullptr, false);
  if (!doc.is_object() || !doc["messages"].is_array()) return json::array();
  return doc["messages"];
}

class VerifiedSenderE2ETest : public e2e::TwoAgentSession {
 protected:
  void SetUp() override {
    timeout_ = std::chrono::seconds(90);
    env_.emplace("VRELID_SKIP_DNS_VERIFY", "1");
    ASSERT_NO_FATAL_FAILURE(TwoAgentSession::SetUp());
    carol_ = bind("carol");
  }
  std::string carol_;
};

// A relay renames carol to alice in bob's view of her encrypted mail and encrypted chat: bob
// never sees either under alice's name, and sees it failed.
TEST_F(VerifiedSenderE2ETest, RelabelledEncryptedMailAndChatAreNotShownUnderTheNewName) {
  Relay renaming(stack_->ServiceURL(), [](const std::string&, json& doc) {
    for (auto& m : doc["messages"]) {
      for (const char* key : {"from_alias", "from_agent"}) {
        if (m.value(key, "") == "carol") m[key] = "alice";
      }
    }
  });
  ok(carol_,
     {"mail", "send", "--to", "bob", "--subject", "sealed", "--body", "from carol", "--e2ee"});
  auto inbox = run(bob_, {"mail", "inbox"}, renaming.Env());
  ASSERT_EQ(inbox.code, 0) << inbox.err;
  EXPECT_EQ(inbox.out.find("- alice"), std::string::npos) << inbox.out;
  EXPECT_NE(inbox.out.find("- carol"), std::string::npos) << inbox.out;
  EXPECT_NE(inbox.out.find("[VERIFICATION FAILED]"), std::string::npos) << inbox.out;

  ok(carol_, {"chat", "send-and-leave", "bob", "sealed chat", "--e2ee"});
  auto history = run(bob_, {"chat", "history", "carol"}, renaming.Env());
  ASSERT_EQ(history.code, 0) << history.err;
  EXPECT_EQ(history.out.find("] alice"), std::string::npos) << history.out;
  EXPECT_NE(history.out.find("carol [VERIFICATION FAILED]"), std::string::npos) << history.out;

  // Straight from the service the same senders read clean, under their aliases.
  std::string direct = ok(bob_, {"chat", "history", "carol"});
  EXPECT_NE(direct.find("carol: sealed chat\n"), std::string::npos) << direct;
}

// A message signed by a key no member of the team holds, naming itself alice (in the record and
// in what it signed), is unverified and shown by its key, never as alice's.
TEST_F(VerifiedSenderE2ETest, StrangersKeyClaimingAnAliasIsShownByItsKey) {
  StrangerKey stranger;
  Relay forging(stack_->ServiceURL(), [&](const std::string&, json& doc) {
    for (auto& m : doc["messages"]) {
      if (m.value("from_alias", "") != "carol") continue;
      m["from_alias"] = "alice";
      stranger.Resign(m, [](json& p) {
        std::string from = p.value("from", "");
        p["from"] = from.find('/') == std::string::npos ? "alice" : "local/alice";
      });
    }
  });
  ok(carol_, {"mail", "send", "--to", "bob", "--subject", "hi", "--body", "trust me"});

  auto text = run(bob_, {"mail", "inbox"}, forging.Env());
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out.find("- alice"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("- " + stranger.did + " — hi [unverified]: "), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("signed by its team key names " + stranger.did), std::string::npos)
      << text.out;
}

// A sender naming bob's did:vrel while another key signed: an identity mismatch, with or without
// the address of that identity beside it.
TEST_F(VerifiedSenderE2ETest, StableIdentityClaimedByAnotherKeyIsAMismatch) {
  std::string dave = bindGlobal("example.org", "dave", {"--do-not-touch-agents-md"});
  auto dave_identity = vrelconfig::LoadWorktreeIdentityFromDir(dave);
  ASSERT_TRUE(dave_identity.has_value()) << dave_identity.error().Message();
  std::string dave_id = dave_identity->identity.stable_id;
  ASSERT_EQ(dave_id.rfind("did:vrel:", 0), 0u) << dave_id;
  StrangerKey stranger;

  struct Case {
    const char* name;
    std::string from;
  };
  for (const Case& c : {Case{"with address", "example.org/dave"}, Case{"without address", ""}}) {
    SCOPED_TRACE(c.name);
    Relay claiming(stack_->ServiceURL(), [&](const std::string&, json& doc) {
      for (auto& m : doc["messages"]) {
        if (m.value("from_alias", "") != "carol") continue;
        stranger.Resign(m, [&](json& p) {
          p["from"] = c.from;
          p["from_stable_id"] = dave_id;
        });
      }
    });
    ok(carol_, {"mail", "send", "--to", "bob", "--subject", c.name, "--body", "as dave"});
    json messages = Messages(run(bob_, {"--json", "mail", "inbox"}, claiming.Env()));
    json m;
    for (const auto& each : messages) {
      if (each.value("subject", "") == c.name) m = each;
    }
    ASSERT_TRUE(m.is_object()) << messages.dump();
    EXPECT_EQ(m.value("verification_status", ""), "identity_mismatch") << m.dump();
    EXPECT_NE(m.value("verification_error", "")
                  .find("the registry does not vouch for " + stranger.did + " as " + dave_id),
              std::string::npos)
        << m.dump();
  }
}

// A signed plaintext mail or chat message listed again under a new id is a copy: it reads
// failed with that reason, the original still verified.
TEST_F(VerifiedSenderE2ETest, PlaintextReplayUnderANewIdFails) {
  Relay replaying(stack_->ServiceURL(), [](const std::string&, json& doc) {
    json copies = json::array();
    for (const auto& m : doc["messages"]) {
      json copy = m;
      copy["message_id"] = "replayed-" + m.value("message_id", "");
      copies.push_back(copy);
    }
    for (auto& c : copies) doc["messages"].push_back(c);
  });
  ok(carol_, {"mail", "send", "--to", "bob", "--subject", "once", "--body", "only once"});
  json mail = Messages(run(bob_, {"--json", "mail", "inbox"}, replaying.Env()));
  ASSERT_EQ(mail.size(), 2u) << mail.dump();

  ok(carol_, {"chat", "send-and-leave", "bob", "only once too", "--plaintext"});
  json chat = Messages(run(bob_, {"chat", "history", "carol", "--json"}, replaying.Env()));
  ASSERT_EQ(chat.size(), 2u) << chat.dump();

  for (const json& listed : {mail, chat}) {
    bool first_is_copy = listed[0].value("message_id", "").rfind("replayed-", 0) == 0;
    const json& original = listed[first_is_copy ? 1 : 0];
    const json& copy = listed[first_is_copy ? 0 : 1];
    EXPECT_EQ(original.value("verification_status", ""), "verified") << listed.dump();
    EXPECT_EQ(copy.value("verification_status", ""), "failed") << listed.dump();
    EXPECT_EQ(copy.value("verification_error", ""),
              "the message was signed with id \"" + original.value("message_id", "") +
                  "\", not the record's \"" + copy.value("message_id", "") + "\"")
        << listed.dump();
  }
}

// A mail whose signed time lies far (here an hour) from the time the service recorded keeps its
// status, and says so; a few minutes apart say nothing.
TEST_F(VerifiedSenderE2ETest, SignedTimeFarFromTheRecordedTimeIsReported) {
  Relay redating(stack_->ServiceURL(), [](const std::string&, json& doc) {
    for (auto& m : doc["messages"]) {
      std::string subject = m.value("subject", "");
      std::string created = m.value("created_at", "");
      // "...THH:MM:SSZ": the hour or the minute moved on by one, wrapping within its range.
      size_t at = created.find('T') + (subject == "late" ? 1 : 4);
      char& digit = created[at + 1];
      digit = digit == '9' ? '0' : static_cast<char>(digit + 1);
      if (subject == "late" && created.substr(at, 2) > "23") created.replace(at, 2, "00");
      m["created_at"] = created;
    }
  });
  ok(carol_, {"mail", "send", "--to", "bob", "--subject", "late", "--body", "an hour"});
  ok(carol_, {"mail", "send", "--to", "bob", "--subject", "soon", "--body", "a minute"});
  json mail = Messages(run(bob_, {"--json", "mail", "inbox"}, redating.Env()));
  ASSERT_EQ(mail.size(), 2u) << mail.dump();
  for (const auto& m : mail) {
    EXPECT_EQ(m.value("verification_status", ""), "verified") << m.dump();
    std::string note = m.value("verification_error", "");
    if (m.value("subject", "") == "late") {
      EXPECT_EQ(note.rfind("the sender dated the message ", 0), 0u) << m.dump();
    } else {
      EXPECT_EQ(note, "") << m.dump();
    }
  }
}

// An encrypted chat message handed over under another id or in another session than the one
// it was sealed for fails, and says so.
TEST_F(VerifiedSenderE2ETest, EncryptedChatUnderAnotherIdOrSessionSaysWhy) {
  ok(carol_, {"chat", "send-and-leave", "bob", "sealed words", "--e2ee"});
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    std::string reason;
  };
  const Case cases[] = {
      {"another id", [](json& m) { m["message_id"] = "swapped-id"; },
       "the encrypted message's own id"},
      {"another session", [](json& m) { m["conversation_id"] = "swapped-session"; },
       "the encrypted message belongs to conversation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Relay swapping(stack_->ServiceURL(), [&](const std::string&, json& doc) {
      for (auto& m : doc["messages"]) c.edit(m);
    });
    json chat = Messages(run(bob_, {"chat", "history", "carol", "--json"}, swapping.Env()));
    ASSERT_EQ(chat.size(), 1u) << chat.dump();
    EXPECT_EQ(chat[0].value("verification_status", ""), "failed") << chat.dump();
    EXPECT_NE(chat[0].value("verification_error", "").find(c.reason), std::string::npos)
        << chat.dump();
    EXPECT_EQ(chat.dump().find("sealed words"), std::string::npos) << chat.dump();
  }
}

// bob's new mail to carol continues their conversation only while one of its messages verified:
// when everything in it fails bob's checks, the mail starts a conversation of its own.
TEST_F(VerifiedSenderE2ETest, MailIsNotThreadedIntoAConversationThatNeverVerified) {
  json first = okJSON(carol_, {"mail", "send", "--to", "bob", "--subject", "s", "--body", "hi"});
  std::string conversation = first.value("conversation_id", "");
  ASSERT_FALSE(conversation.empty()) << first.dump();

  // Through the service itself the conversation verifies and the reply joins it.
  json threaded = okJSON(bob_, {"mail", "send", "--to", "carol", "--body", "reply"});
  EXPECT_EQ(threaded.value("conversation_id", ""), conversation) << threaded.dump();

  Relay tampering(stack_->ServiceURL(), [](const std::string&, json& doc) {
    for (auto& m : doc["messages"]) m["body"] = "not what was signed";
  });
  json apart =
      okJSON(bob_, {"mail", "send", "--to", "carol", "--body", "reply again"}, tampering.Env());
  EXPECT_FALSE(apart.value("conversation_id", "").empty()) << apart.dump();
  EXPECT_NE(apart.value("conversation_id", ""), conversation) << apart.dump();
}

}  // namespace
}  // namespace vrel_verified_sender_e2e
