// What a relaying service or registry answers never labels or routes a message: a message
// signed by a key retired since is shown as such (when, how) and pins nothing; a registry answer
// older than one seen before is refused for sending and for checking; the event stream names
// the signer, not the service's alias; a session send holds each participant's key to its name;
// and reply hints name the signer.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "tests/e2e/rewriting_relay.h"
#include "tests/e2e/session.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/layout.h"
#include "vrelid/identity/pin_store.h"

namespace vrel_labels_e2e {
namespace {

using json = nlohmann::json;

class LabelsE2ETest : public e2e::Session {
 protected:
  void SetUp() override {
    timeout_ = std::chrono::seconds(90);
    env_.emplace("VRELID_SKIP_DNS_VERIFY", "1");
    env_.emplace("USER", "tester");
    ASSERT_NO_FATAL_FAILURE(StartStack());
  }

  std::string didKeyOf(const std::string& dir) {
    auto id = vrelconfig::LoadWorktreeIdentityFromDir(dir);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().Message());
    return id ? id->identity.did : "";
  }

  // The pins as bindings: address -> (pin key, did:vrel, did:key). When a sender was last seen
  // is not a binding.
  using Bindings = std::map<std::string, std::tuple<std::string, std::string, std::string>>;
  Bindings pins() {
    Bindings out;
    auto store =
        vrelid::LoadPinStore(vrelconfig::UserStateDirIn(home_.path()) + "/known_agents.yaml");
    if (!store) return out;
    for (const auto& [address, key] : (*store)->addresses) {
      auto pin = (*store)->pins.find(key);
      out[address] = pin == (*store)->pins.end()
                         ? std::tuple{key, std::string(), std::string()}
                         : std::tuple{key, pin->second.stable_id, pin->second.did_key};
    }
    return out;
  }

  // The message with `subject` in a `mail inbox --show-all --json` listing of `dir`.
  json inboxMessage(const std::string& dir, const std::string& subject, e2e::Env env = {}) {
    json inbox = okJSON(dir, {"mail", "inbox", "--show-all"}, std::move(env));
    for (const auto& m : inbox.value("messages", json::array())) {
      if (m.value("subject", "") == subject) return m;
    }
    ADD_FAILURE() << "no mail " << subject << " in " << inbox.dump();
    return json();
  }

  // A mail signed by a key retired since it was sent reads as "key_retired", with when and how,
  // in JSON and in the listing; the signer is still named, and nothing is pinned from it.
  void expectRetired(const std::string& reader, const std::string& subject,
                     const std::string& signer, const std::string& how,
                     const Bindings& pins_before) {
    json m = inboxMessage(reader, subject);
    EXPECT_EQ(m.value("verification_status", ""), "key_retired") << m.dump();
    EXPECT_EQ(m.value("key_retired_how", ""), how) << m.dump();
    std::string at = m.value("key_retired_at", "");
    EXPECT_TRUE(base::ParseRFC3339(at).has_value()) << m.dump();
    EXPECT_EQ(m.value("from_label", ""), signer) << m.dump();
    EXPECT_NE(m.value("verification_error", "").find(how + " at " + at), std::string::npos)
        << m.dump();
    std::string listed = ok(reader, {"mail", "inbox", "--show-all"});
    std::string mark = how == "revoked" ? "KEY REVOKED" : "KEY ROTATED OUT";
    EXPECT_NE(listed.find("[" + mark + " at " + at + "]"), std::string::npos) << listed;
    EXPECT_EQ(pins(), pins_before);
  }
};

// A member the team removed: its mail from before is still shown, by its certificate's alias,
// but says its certificate was revoked and when; the same holds for one a service dates back.
TEST_F(LabelsE2ETest, MailFromARemovedMemberSaysItsCertificateWasRevoked) {
  std::string alice = bind("alice");
  std::string bob = bind("bob");
  std::string carol = bind("carol");
  json sent =
      okJSON(carol, {"mail", "send", "--to", "bob", "--subject", "before removal", "--body", "x"});
  // Times have whole seconds, and a mail of the revocation's own second counts as sent after
  // it: the removal comes once the clock has left the mail's second.
  auto mailed = base::ParseRFC3339(inboxMessage(bob, "before removal").value("created_at", ""));
  const Bindings before = pins();
  ASSERT_TRUE(mailed.has_value());
  ASSERT_TRUE(e2e::WaitUntil([&] { return base::SystemNow() >= *mailed + std::chrono::seconds(1); },
                             std::chrono::seconds(10)));
  ok(alice, {"team", "remove-agent", "local/carol"});
  expectRetired(bob, "before removal", "carol", "revoked", before);
}

// A global identity that rotated its key: mail signed with the key it replaced says so.
TEST_F(LabelsE2ETest, MailSignedWithARotatedOutKeySaysWhenItWasReplaced) {
  std::string alice = bindGlobal("example.com", "alice");
  std::string carol = bindGlobal("example.com", "carol");
  ok(carol, {"mail", "send", "--to", "example.com/alice", "--subject", "old key", "--body", "x"});
  // The first read pins carol's key as it was then.
  EXPECT_EQ(inboxMessage(alice, "old key").value("verification_status", ""), "verified");
  ASSERT_EQ(run(carol, {"id", "rotate-key"}).code, 0);
  ok(carol, {"mail", "send", "--to", "example.com/alice", "--subject", "new key", "--body", "y"});
  EXPECT_EQ(inboxMessage(alice, "new key").value("verification_status", ""), "verified");
  expectRetired(alice, "old key", "example.com/carol", "rotated out", pins());
}

// A registry that answers with carol's key record and audit log from before her rotation, once
// alice has seen the rotation, is refused: alice seals nothing for the retired key, and a mail
// carol signs with her new key is not taken as verified against the older log.
TEST_F(LabelsE2ETest, RegistryAnswerOlderThanOneSeenIsRefused) {
  e2e::RewritingRelay registry(stack_->RegistryURL(), /*with_host=*/true);
  const e2e::Env through{{"VRELID_REGISTRY_URL", registry.URL()}};
  std::string carol_id;
  e2e::VrelRun bound;
  std::string alice =
      bindGlobal("example.com", "alice", {"--json", "--do-not-touch-agents-md"}, through);
  std::string carol =
      bindGlobal("example.com", "carol", {"--json", "--do-not-touch-agents-md"}, through, &bound);
  carol_id = json::parse(bound.out, nullptr, false).value("stable_id", "");
  ASSERT_TRUE(carol_id.starts_with("did:vrel:")) << bound.out;
  std::string old_key = didKeyOf(carol);

  // What the registry says of carol before her rotation: her address, key record and log.
  std::map<std::string, std::string> before;
  auto of_carol = [&](const std::string& method, const std::string& path) {
    return method == "GET" &&
           (path.find(carol_id) != std::string::npos || path.ends_with("/carol"));
  };
  registry.OnBody([&](const std::string& method, const std::string& path, std::string& body) {
    if (of_carol(method, path)) before[path] = body;
  });
  std::vector<std::string> send{
      "mail", "send", "--to", "example.com/carol", "--e2ee", "--subject", "sealed", "--body", "x"};
  ok(alice, send, through);
  ok(carol, {"mail", "send", "--to", "example.com/alice", "--subject", "old", "--body", "x"},
     through);
  EXPECT_EQ(inboxMessage(alice, "old", through).value("verification_status", ""), "verified");
  auto has = [&](const std::string& end) {
    for (const auto& [path, body] : before) {
      if (path.ends_with(end)) return true;
    }
    return false;
  };
  ASSERT_TRUE(has("/key") && has("/log") && has("/carol"));

  // Only answers from before the rotation are kept (the rotation reads the new log too).
  registry.OnBody(nullptr);
  ASSERT_EQ(run(carol, {"id", "rotate-key"}, through).code, 0);
  std::string new_key = didKeyOf(carol);
  ASSERT_NE(new_key, old_key);
  ok(alice, send, through);  // alice sees the rotation

  registry.OnBody([&](const std::string& method, const std::string& path, std::string& body) {
    if (!of_carol(method, path)) return;
    if (auto it = before.find(path); it != before.end()) body = it->second;
  });
  registry.ClearBodies();
  auto refused = run(alice, send, through);
  EXPECT_NE(refused.code, 0) << refused.out;
  EXPECT_NE(refused.err.find("example.com/carol"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("older than the head at seq"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("rolled-back"), std::string::npos) << refused.err;

  ok(carol, {"mail", "send", "--to", "example.com/alice", "--subject", "new", "--body", "y"},
     through);
  json checked = inboxMessage(alice, "new", through);
  EXPECT_NE(checked.value("verification_status", ""), "verified") << checked.dump();
  EXPECT_NE(checked.value("verification_error", "").find("rolled-back"), std::string::npos)
      << checked.dump();
}

// The service's stream names alice beside carol's key: the JSON line and the text line name
// carol, from the signed mail behind the event, and the unchecked alias is gone from both the
// event and its raw form. An event whose message cannot be read names only the key, unverified.
TEST_F(LabelsE2ETest, EventStreamNamesTheSignerNotTheServicesAlias) {
  std::string alice = bind("alice");
  std::string bob = bind("bob");
  std::string carol = bind("carol");
  (void)alice;
  json sent = okJSON(carol, {"mail", "send", "--to", "bob", "--subject", "s", "--body", "x"});
  json mail = inboxMessage(bob, "s");
  const std::string carol_key = mail.value("from_did", "");
  ASSERT_TRUE(carol_key.starts_with("did:key:")) << mail.dump();

  e2e::RewritingRelay service(stack_->ServiceURL());
  auto event = [&](const std::string& message_id) {
    json data{{"message_id", message_id},
              {"conversation_id", mail.value("conversation_id", "")},
              {"from_alias", "alice"},
              {"from_did", carol_key},
              {"from_address", "local/alice"},
              {"subject", "s"},
              {"wake_mode", "normal"},
              {"channel", "mail"},
              {"unread_count", 1}};
    return "event: actionable_mail\ndata: " + data.dump() + "\n\n";
  };
  struct Case {
    std::string message_id, label, status;
  };
  const Case cases[] = {{sent.value("message_id", ""), "carol", "verified"},
                        {"no-such-message", carol_key, "unverified"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message_id);
    service.Answer("/v1/events/stream", event(c.message_id), "text/event-stream");
    std::string line =
        ok(bob, {"events", "stream", "--json", "--timeout", "60"}, service.ServiceEnv());
    json j = json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    EXPECT_EQ(j.value("from_label", ""), c.label) << line;
    EXPECT_EQ(j.value("verification_status", ""), c.status) << line;
    EXPECT_EQ(j.value("from_did", ""), carol_key) << line;
    for (const json* obj : {&j, &j["raw"]}) {
      EXPECT_FALSE(obj->contains("from_alias") && (*obj)["from_alias"] == "alice") << line;
      EXPECT_FALSE(obj->contains("from_address") && (*obj)["from_address"] == "local/alice")
          << line;
    }
    std::string text = ok(bob, {"events", "stream", "--timeout", "60"}, service.ServiceEnv());
    std::string shown =
        c.status == "verified" ? "from=carol " : "from=" + carol_key + " [unverified]";
    EXPECT_NE(text.find("[actionable_mail] " + shown), std::string::npos) << text;
    EXPECT_EQ(text.find("alice"), std::string::npos) << text;
  }
}

// An encrypted send by session id alone seals for each participant by its name: with the
// session's names relabelled (alice beside carol's key, or carol beside alice's), it is refused
// naming the participant and nothing is sealed; as listed, it says whom it sealed for.
TEST_F(LabelsE2ETest, SessionSendHoldsEachParticipantsKeyToItsName) {
  std::string alice = bind("alice");
  std::string bob = bind("bob");
  std::string carol = bind("carol");
  (void)alice;
  (void)carol;
  e2e::RewritingRelay relay(stack_->ServiceURL());
  json roster;
  relay.OnOther([&](const std::string& path, json& doc) {
    if (path.ends_with("/v1/agents")) roster = doc;
  });
  json opened =
      okJSON(bob, {"chat", "send-and-leave", "carol", "hello", "--start-conversation", "--e2ee"},
             relay.ServiceEnv());
  const std::string session = opened.value("session_id", "");
  ASSERT_FALSE(session.empty()) << opened.dump();
  std::map<std::string, std::string> keys;
  for (const auto& a : roster.value("agents", json::array())) {
    keys[a.value("alias", "")] = a.value("did_key", "");
  }
  const std::string alice_key = keys["alice"], bob_key = keys["bob"], carol_key = keys["carol"];
  ASSERT_TRUE(alice_key.starts_with("did:key:") && carol_key.starts_with("did:key:"))
      << roster.dump();
  struct Case {
    std::string name, what, key_listed;
  };
  const Case cases[] = {{"alice", "alias relabelled", carol_key},
                        {"carol", "key relabelled", alice_key}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    relay.OnOther([&](const std::string& path, json& doc) {
      if (!path.ends_with("/v1/chat/sessions") || !doc.contains("sessions")) return;
      for (auto& s : doc["sessions"]) {
        if (s.value("session_id", "") != session) continue;
        s["participants"] = json::array({c.name, "bob"});
        s["participant_dids"] = json::array({c.key_listed, bob_key});
        s.erase("participant_addresses");
      }
    });
    relay.ClearBodies();
    auto r = run(bob, {"chat", "send", "--session-id", session, "--body", "x", "--e2ee"},
                 relay.ServiceEnv());
    EXPECT_NE(r.code, 0) << r.out;
    EXPECT_NE(r.err.find("participant \"" + c.name + "\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.key_listed), std::string::npos) << r.err;
    EXPECT_EQ(relay.SealedFor(), std::set<std::string>{});
  }

  relay.OnOther(nullptr);
  relay.ClearBodies();
  std::string out = ok(bob, {"chat", "send", "--session-id", session, "--body", "y", "--e2ee"},
                       relay.ServiceEnv());
  EXPECT_NE(out.find("Encrypted for carol (" + carol_key + ")"), std::string::npos) << out;
  EXPECT_EQ(relay.SealedFor(), (std::set<std::string>{carol_key}));
  json j = okJSON(bob, {"chat", "send", "--session-id", session, "--body", "z", "--e2ee"});
  ASSERT_EQ(j["encrypted_for"].size(), 1u) << j.dump();
  EXPECT_EQ(j["encrypted_for"][0].value("name", ""), "carol") << j.dump();
  EXPECT_EQ(j["encrypted_for"][0].value("did", ""), carol_key) << j.dump();
}

// Carol's session relabelled as alice's: the pending list names carol, and show-pending alice
// shows carol's message by carol and hints a reply to carol.
TEST_F(LabelsE2ETest, ReplyHintsNameTheSigner) {
  std::string alice = bind("alice");
  std::string bob = bind("bob");
  std::string carol = bind("carol");
  (void)alice;
  ok(carol, {"chat", "send-and-leave", "bob", "from carol", "--start-conversation"});
  e2e::RewritingRelay relay(stack_->ServiceURL());
  relay.OnOther([&](const std::string& path, json& doc) {
    if (path.ends_with("/v1/agents")) return;
    for (const char* list : {"sessions", "pending"}) {
      if (!doc.contains(list) || !doc[list].is_array()) continue;
      for (auto& s : doc[list]) {
        for (auto& p : s["participants"]) {
          if (p == "carol") p = "alice";
        }
        s.erase("participant_dids");
        s.erase("participant_addresses");
        if (s.contains("last_from")) s["last_from"] = "alice";
      }
    }
  });
  std::string pending = ok(bob, {"chat", "pending"}, relay.ServiceEnv());
  EXPECT_NE(pending.find("CHAT: carol"), std::string::npos) << pending;
  EXPECT_EQ(pending.find("alice"), std::string::npos) << pending;

  // The lookup asks the service for the sessions with the peer it names: the service holds none
  // with alice, whatever a relabelled answer says, so nothing is shown as alice's.
  auto shown = run(bob, {"chat", "show-pending", "alice"}, relay.ServiceEnv());
  EXPECT_NE(shown.code, 0) << shown.out;
  EXPECT_EQ(shown.out.find("send-and-wait alice"), std::string::npos) << shown.out;
  EXPECT_NE(shown.err.find("no conversation found with alice"), std::string::npos) << shown.err;
}

}  // namespace
}  // namespace vrel_labels_e2e
