// Who sent a message is derived from the key that signed it, and every name the service sends
// beside it is only compared with that: real records the stack produced (mail and chat,
// plaintext and encrypted, from a team member without a global identity and from a global one)
// are read again and again through a relay that changes one key of the record at a time to each
// of the names a relay could give (another member's alias and address, a foreign namespace,
// nothing, a made-up did:vrel, a real other did:vrel). Whatever the key, the reader shows the
// true signer verified, or does not say "verified"; and nothing it learns from such a read lands
// in the pin store. On the send side a roster entry or session rewritten to carry another
// member's key never has that key used.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "clientsetup/selection.h"
#include "telvo/client.h"
#include "tests/e2e/rewriting_relay.h"
#include "tests/e2e/session.h"
#include "tests/support/recording_server.h"
#include "tests/support/scoped_env.h"
#include "vrelconfig/identity.h"
#include "vrelid/identity/pin_store.h"
#include "vrelid/service/service_client.h"
#include "workspace/mail_e2ee.h"

namespace vrel_sender_derivation_e2e {
namespace {

using json = nlohmann::json;

// The relay between the reader and the service.
class Relay : public e2e::RewritingRelay {
 public:
  using RewritingRelay::RewritingRelay;
  e2e::Env Env() const { return ServiceEnv(); }
};

// The pins as bindings: address → (pin key, did:vrel, did:key). When a sender was last seen is
// not a binding.
using Bindings = std::map<std::string, std::tuple<std::string, std::string, std::string>>;
Bindings bindingsOf(const std::string& path) {
  Bindings out;
  auto store = vrelid::LoadPinStore(path);
  if (!store) return out;
  for (const auto& [address, key] : (*store)->addresses) {
    auto pin = (*store)->pins.find(key);
    out[address] = pin == (*store)->pins.end()
                       ? std::tuple{key, std::string(), std::string()}
                       : std::tuple{key, pin->second.stable_id, pin->second.did_key};
  }
  return out;
}

bool verified(std::string_view status) {
  return status == "verified" || status == "verified_custodial" || status == "verified_legacy";
}

// Every record a sender's mail and chat produce, plaintext and encrypted, read with each of its
// keys replaced: `signer_label` is how the reader shows the true sender.
struct RecordSource {
  std::string sender_dir, reader_dir;
  std::string sender_name;  // what the reader calls the sender in `vrel mail send --to`
  std::string reader_name;
  std::string signer_label;
  std::string signer_id;  // the sender's did:vrel, for a global identity
  std::vector<std::string> substitutes;
};

class SenderDerivationE2ETest : public e2e::Session {
 protected:
  void SetUp() override {
    timeout_ = std::chrono::seconds(90);
    env_.emplace("VRELID_SKIP_DNS_VERIFY", "1");
    env_.emplace("USER", "tester");
    ASSERT_NO_FATAL_FAILURE(StartStack());
  }

  // The did:vrel a global init printed.
  std::string bindGlobalID(const std::string& domain, const std::string& name, std::string* id) {
    e2e::VrelRun r;
    std::string d = bindGlobal(domain, name, {"--json", "--do-not-touch-agents-md"}, {}, &r);
    json doc = json::parse(r.out, nullptr, false);
    *id = doc.is_object() ? doc.value("stable_id", "") : "";
    return d;
  }

  // The client `vrel` would make in `dir`, talking to the service through `relay`, with its
  // encryption key loaded for reading.
  clientsetup::ClientSelection readerThrough(const std::string& dir, const Relay& relay) {
    testsupport::ScopedEnv home("HOME", home_.path());
    testsupport::ScopedEnv telvo("TELVO_URL", relay.URL());
    testsupport::ScopedEnv registry("VRELID_REGISTRY_URL", stack_->RegistryURL());
    testsupport::ScopedEnv dns("VRELID_SKIP_DNS_VERIFY", "1");
    testsupport::ScopedEnv user("USER", "tester");
    auto cs = clientsetup::ResolveClientSelectionForDir(ctx_, {}, dir);
    EXPECT_TRUE(cs.has_value()) << cs.error().Message();
    (void)workspace::ConfigureClientE2EE(ctx_, &*cs, false);
    return std::move(*cs);
  }

  // One record as the reader shows it: its label and status, or nothing when the listing
  // could not be read.
  struct Shown {
    bool read = false;
    std::string label, status, why;
  };
  using Reader = std::function<Shown(clientsetup::ClientSelection&)>;

  static Shown readMail(clientsetup::ClientSelection& cs) {
    Shown s;
    auto inbox = cs.client.Inbox(base::Context::Background(), false, 50, "");
    if (!inbox || inbox->messages.empty()) return s;
    const telvo::InboxMessage& m = inbox->messages.front();
    s.read = true;
    s.label = m.sender_label.value_or("");
    s.status = m.verification_status;
    s.why = m.verification_error;
    return s;
  }
  static Reader readChat(std::string session) {
    return [session](clientsetup::ClientSelection& cs) {
      Shown s;
      auto history = cs.client.ChatHistory(base::Context::Background(), session, "", false, 50);
      if (!history || history->messages.empty()) return s;
      const telvo::ChatMessage& m = history->messages.front();
      s.read = true;
      s.label = m.sender_label.value_or("");
      s.status = m.verification_status;
      s.why = m.verification_error;
      return s;
    };
  }

  // Reads `record` (a raw record the service listed) through the relay with each of its keys
  // set to each of `substitutes`: the reader shows `signer` verified or says nothing verified,
  // and its pins stay as the genuine record left them.
  void substituteEveryKey(const std::string& what, Relay& relay,
                          clientsetup::ClientSelection& reader, const Reader& read,
                          const json& record, const std::string& signer,
                          const std::string& signer_id,
                          const std::vector<std::string>& substitutes) {
    SCOPED_TRACE(what);
    json current = record;
    relay.OnMessages(
        [&](const std::string&, json& doc) { doc["messages"] = json::array({current}); });
    Shown genuine = read(reader);
    ASSERT_TRUE(genuine.read) << record.dump();
    ASSERT_TRUE(verified(genuine.status)) << genuine.status << ": " << genuine.why;
    ASSERT_EQ(genuine.label, signer);
    const std::string pins = reader.client->PinStorePath();
    ASSERT_FALSE(pins.empty());

    // A pin that ties the signer's address to another identity (as a forged read of an older
    // build may have left) does not outrank the certificate or the audit log: the signer still
    // reads verified, and the pin is replaced by the derived binding.
    const std::string signer_key = record.value("from_did", "");
    if (signer_key.starts_with("did:key:")) {
      auto store = vrelid::LoadPinStore(pins);
      ASSERT_TRUE(store.has_value());
      std::string address;
      for (const auto& [a, key] : (*store)->addresses) {
        auto pin = (*store)->pins.find(key);
        if (key == signer_key ||
            (pin != (*store)->pins.end() && pin->second.did_key == signer_key)) {
          address = a;
        }
      }
      ASSERT_FALSE(address.empty()) << "the genuine read pinned the signer";
      const std::string forged = "did:vrel:z6MkPinnedByAForgedRead";
      vrelid::Pin& pin = (*store)->pins[forged];
      pin.address = address;
      pin.stable_id = forged;
      pin.did_key = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";
      (*store)->addresses[address] = forged;
      ASSERT_TRUE((*store)->Save(pins).has_value());
      Shown again = read(reader);
      EXPECT_TRUE(verified(again.status)) << again.status << ": " << again.why;
      EXPECT_EQ(again.label, signer);
      EXPECT_NE(std::get<0>(bindingsOf(pins)[address]), forged);
    }
    const Bindings before = bindingsOf(pins);

    // Every key of the record, and every name inside the encrypted envelope's signed sender.
    std::vector<json::json_pointer> keys;
    for (const auto& [key, value] : record.items()) keys.emplace_back("/" + key);
    if (record.contains("encrypted_envelope") && record["encrypted_envelope"].contains("from")) {
      for (const auto& [key, value] : record["encrypted_envelope"]["from"].items()) {
        keys.emplace_back("/encrypted_envelope/from/" + key);
      }
    }
    ASSERT_FALSE(keys.empty()) << record.dump();
    for (const auto& key : keys) {
      for (const auto& value : substitutes) {
        if (record[key] == json(value)) continue;
        SCOPED_TRACE(key.to_string() + " = \"" + value + "\"");
        current = record;
        current[key] = value;
        Shown shown = read(reader);
        // The signer goes by its address, or by its did:vrel where the record gives no
        // address the registry confirms; any other label is only ever the key the record names.
        bool signers = shown.label == signer || (!signer_id.empty() && shown.label == signer_id);
        if (shown.read && verified(shown.status)) {
          EXPECT_TRUE(signers) << shown.label << ": " << shown.why;
        }
        if (shown.read && !shown.label.empty() && !signers) {
          EXPECT_TRUE(shown.label.starts_with("did:key:")) << shown.label;
        }
        EXPECT_EQ(bindingsOf(pins), before);
      }
    }
    relay.OnMessages(nullptr);
  }

  // The record with `message_id` among those `list` makes the service list through the relay.
  json rawRecord(Relay& relay, const std::string& message_id, const std::function<void()>& list) {
    json captured;
    relay.OnMessages([&](const std::string&, json& doc) {
      for (const auto& m : doc["messages"]) {
        if (m.value("message_id", "") == message_id) captured = m;
      }
    });
    list();
    relay.OnMessages(nullptr);
    return captured;
  }

  void exerciseAllRecords(const RecordSource& s) {
    Relay relay(stack_->ServiceURL());
    clientsetup::ClientSelection reader = readerThrough(s.reader_dir, relay);
    ASSERT_TRUE(reader.client.Service().E2EEEncryptionKey().has_value());

    for (bool e2ee : {false, true}) {
      std::string mode = e2ee ? "encrypted" : "plaintext";
      std::vector<std::string> mail{"mail",      "send",           "--to",   s.reader_name,
                                    "--subject", "derive " + mode, "--body", "who sent this"};
      if (e2ee) mail.push_back("--e2ee");
      json sent = okJSON(s.sender_dir, mail);
      json record = rawRecord(relay, sent.value("message_id", ""), [&] { (void)readMail(reader); });
      ASSERT_TRUE(record.is_object()) << sent.dump();
      substituteEveryKey("mail " + mode, relay, reader, readMail, record, s.signer_label,
                         s.signer_id, s.substitutes);

      std::vector<std::string> chat{"chat", "send-and-leave", s.reader_name, "chat " + mode,
                                    "--start-conversation"};
      if (e2ee) chat.push_back("--e2ee");
      json said = okJSON(s.sender_dir, chat);
      std::string session = said.value("session_id", "");
      ASSERT_FALSE(session.empty()) << said.dump();
      Reader read = readChat(session);
      json chat_record =
          rawRecord(relay, said.value("message_id", ""), [&] { (void)read(reader); });
      ASSERT_TRUE(chat_record.is_object()) << said.dump();
      substituteEveryKey("chat " + mode, relay, reader, read, chat_record, s.signer_label,
                         s.signer_id, s.substitutes);
    }
  }

  base::Context ctx_ = base::Context::Background();
};

TEST_F(SenderDerivationE2ETest, TeamMemberRecordsShowTheirSignerWhateverAKeySays) {
  std::string alice = bind("alice");
  std::string bob = bind("bob");
  std::string carol = bind("carol");
  std::string other_id;
  bindGlobalID("example.org", "dave", &other_id);
  ASSERT_TRUE(other_id.starts_with("did:vrel:")) << other_id;
  std::string alice_address = "local/alice";
  (void)alice;
  (void)bob;
  RecordSource s{carol,
                 bob,
                 "carol",
                 "bob",
                 "carol",
                 "",
                 {"alice", alice_address, "zz/alice", "", "did:vrel:z6MkMadeUpIdentityNobodyHolds1",
                  other_id}};
  exerciseAllRecords(s);
}

TEST_F(SenderDerivationE2ETest, GlobalIdentityRecordsShowTheirSignerWhateverAKeySays) {
  std::string alice_id, bob_id, carol_id;
  std::string alice = bindGlobalID("example.com", "alice", &alice_id);
  std::string bob = bindGlobalID("example.com", "bob", &bob_id);
  std::string carol = bindGlobalID("example.com", "carol", &carol_id);
  (void)alice;
  ASSERT_TRUE(alice_id.starts_with("did:vrel:")) << alice_id;
  RecordSource s{carol,
                 bob,
                 "bob",
                 "bob",
                 "example.com/carol",
                 carol_id,
                 {"alice", "example.com/alice", "zz/alice", "",
                  "did:vrel:z6MkMadeUpIdentityNobodyHolds1", alice_id}};
  exerciseAllRecords(s);
}

// Mail addressed to the reader by its did:key alone is still the reader's once it rotated: the
// key its own audit log held when the mail was recorded is the reader's.
TEST_F(SenderDerivationE2ETest, MailToTheReadersEarlierKeyStaysTheReadersAfterItRotates) {
  std::string bob_id, carol_id;
  std::string bob = bindGlobalID("example.com", "bob", &bob_id);
  std::string carol = bindGlobalID("example.com", "carol", &carol_id);
  auto bob_identity = vrelconfig::LoadWorktreeIdentityFromDir(bob);
  ASSERT_TRUE(bob_identity.has_value()) << bob_identity.error().Message();
  std::string old_did = bob_identity->identity.did;
  ASSERT_TRUE(old_did.starts_with("did:key:")) << old_did;
  ok(carol, {"mail", "send", "--to-did", old_did, "--subject", "to the key", "--body", "x"});

  auto rotated = run(bob, {"id", "rotate-key"});
  ASSERT_EQ(rotated.code, 0) << rotated.err;
  ASSERT_NE(vrelconfig::LoadWorktreeIdentityFromDir(bob).value().identity.did, old_did);

  json inbox = okJSON(bob, {"mail", "inbox", "--show-all"});
  json found;
  for (const auto& m : inbox.value("messages", json::array())) {
    if (m.value("subject", "") == "to the key") found = m;
  }
  ASSERT_TRUE(found.is_object()) << inbox.dump();
  // Addressed by the key alone: nothing but the key says the mail is bob's.
  EXPECT_EQ(found.value("to_did", ""), old_did) << found.dump();
  EXPECT_EQ(found.value("to_stable_id", ""), "") << found.dump();
  EXPECT_EQ(found.value("verification_status", ""), "verified") << found.dump();
  EXPECT_EQ(found.value("from_label", ""), "example.com/carol") << found.dump();
}

// The pending list renamed carol's conversation as alice's: the listing, its --json form and
// show-pending name carol, from her signed message, and say the entry failed.
TEST_F(SenderDerivationE2ETest, PendingViewsNameTheSignerOfTheLastMessage) {
  std::string alice = bind("alice");
  std::string bob = bind("bob");
  std::string carol = bind("carol");
  (void)alice;
  ok(carol, {"chat", "send-and-leave", "bob", "from carol", "--start-conversation"});
  Relay relay(stack_->ServiceURL());
  relay.OnOther([&](const std::string& path, json& doc) {
    if (!path.ends_with("/v1/chat/pending") || !doc.contains("pending")) return;
    for (auto& p : doc["pending"]) {
      p["last_from"] = "alice";
      if (p.contains("last_from_address")) p["last_from_address"] = "local/alice";
    }
  });
  json pending = okJSON(bob, {"chat", "pending"}, relay.Env());
  ASSERT_EQ(pending["pending"].size(), 1u) << pending.dump();
  EXPECT_EQ(pending["pending"][0].value("last_from_label", ""), "carol") << pending.dump();
  EXPECT_EQ(pending["pending"][0].value("verification_status", ""), "failed") << pending.dump();

  std::string listed = ok(bob, {"chat", "pending"}, relay.Env());
  EXPECT_NE(listed.find("CHAT: carol [VERIFICATION FAILED]"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("CHAT: alice"), std::string::npos) << listed;

  // Straight from the service the same entry is carol's, verified.
  json clean = okJSON(bob, {"chat", "pending"});
  EXPECT_EQ(clean["pending"][0].value("last_from_label", ""), "carol") << clean.dump();
  EXPECT_EQ(clean["pending"][0].value("verification_status", ""), "verified") << clean.dump();
  std::string shown = ok(bob, {"chat", "show-pending", "carol"});
  EXPECT_NE(shown.find("Chat from: carol"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("[unverified]"), std::string::npos) << shown;
}

json entryOf(const json& roster, const std::string& alias) {
  for (const auto& a : roster.value("agents", json::array())) {
    if (a.value("alias", "") == alias) return a;
  }
  return json();
}

// Alice's roster entry rewritten, one key at a time and then all at once, to carry carol's:
// encrypted mail and chat to alice are sealed for alice's key or refused, never for carol's.
TEST_F(SenderDerivationE2ETest, RosterEntryCarryingAnotherMembersKeyIsNeverUsed) {
  std::string alice = bind("alice");
  std::string bob = bind("bob");
  std::string carol = bind("carol");
  (void)alice;
  (void)carol;
  Relay relay(stack_->ServiceURL());
  json roster;
  relay.OnOther([&](const std::string& path, json& doc) {
    if (path.ends_with("/v1/agents")) roster = doc;
  });
  ok(bob, {"mail", "send", "--to", "alice", "--subject", "clean", "--body", "x", "--e2ee"},
     relay.Env());
  json alice_entry = entryOf(roster, "alice"), carol_entry = entryOf(roster, "carol");
  ASSERT_TRUE(alice_entry.is_object() && carol_entry.is_object()) << roster.dump();
  const std::string alice_did = alice_entry.value("did_key", "");
  const std::string carol_did = carol_entry.value("did_key", "");
  ASSERT_FALSE(carol_did.empty());
  EXPECT_EQ(relay.SealedFor(), (std::set<std::string>{alice_did}));

  std::vector<std::vector<std::string>> rewrites;
  for (const auto& [key, value] : alice_entry.items()) {
    if (key != "alias" && carol_entry.contains(key) && carol_entry[key] != value) {
      rewrites.push_back({key});
    }
  }
  ASSERT_FALSE(rewrites.empty());
  std::vector<std::string> all;
  for (const auto& r : rewrites) all.push_back(r.front());
  rewrites.push_back(all);

  for (const auto& keys : rewrites) {
    SCOPED_TRACE(nlohmann::json(keys).dump());
    relay.OnOther([&](const std::string& path, json& doc) {
      if (!path.ends_with("/v1/agents")) return;
      for (auto& a : doc["agents"]) {
        if (a.value("alias", "") != "alice") continue;
        for (const auto& k : keys) a[k] = carol_entry[k];
      }
    });
    relay.ClearBodies();
    auto mail =
        run(bob, {"mail", "send", "--to", "alice", "--subject", "s", "--body", "x", "--e2ee"},
            relay.Env());
    auto chat = run(bob, {"chat", "send-and-leave", "alice", "x", "--start-conversation", "--e2ee"},
                    relay.Env());
    std::set<std::string> sealed = relay.SealedFor();
    EXPECT_EQ(sealed.count(carol_did), 0u);
    for (const auto* r : {&mail, &chat}) {
      if (r->code != 0) {
        EXPECT_NE(r->err.find("alice"), std::string::npos) << r->err;
      }
    }
    if (keys.size() > 1) {
      // With carol's key in place of alice's, nothing is sent: the refusal names alice.
      EXPECT_NE(mail.code, 0) << mail.out;
      EXPECT_NE(chat.code, 0) << chat.out;
      EXPECT_NE(mail.err.find("recipient alice"), std::string::npos) << mail.err;
    }
  }
}

// A session with carol relabelled by the service as one with alice: an encrypted message the
// user sends to alice is sealed for alice's key, never for carol's.
TEST_F(SenderDerivationE2ETest, RelabelledSessionDoesNotRedirectAnEncryptedChat) {
  std::string alice = bind("alice");
  std::string bob = bind("bob");
  std::string carol = bind("carol");
  (void)alice;
  (void)carol;
  Relay relay(stack_->ServiceURL());
  json roster;
  relay.OnOther([&](const std::string& path, json& doc) {
    if (path.ends_with("/v1/agents")) roster = doc;
  });
  ok(bob, {"chat", "send-and-leave", "carol", "hello carol", "--start-conversation", "--e2ee"},
     relay.Env());
  const std::string alice_did = entryOf(roster, "alice").value("did_key", "");
  const std::string carol_did = entryOf(roster, "carol").value("did_key", "");
  ASSERT_FALSE(carol_did.empty()) << roster.dump();
  relay.OnOther([&](const std::string& path, json& doc) {
    if (path.ends_with("/v1/agents")) return;
    for (const char* list : {"sessions", "pending"}) {
      if (!doc.contains(list) || !doc[list].is_array()) continue;
      for (auto& session : doc[list]) {
        session["participants"] = json::array({"alice", "bob"});
        if (session.contains("participant_dids")) session.erase("participant_dids");
        if (session.contains("participant_addresses")) session.erase("participant_addresses");
      }
    }
  });
  relay.ClearBodies();
  auto sent =
      run(bob, {"chat", "send-and-leave", "alice", "for alice only", "--e2ee"}, relay.Env());
  std::set<std::string> sealed = relay.SealedFor();
  EXPECT_EQ(sealed.count(carol_did), 0u) << sent.out << sent.err;
  if (sent.code == 0) {
    EXPECT_EQ(sealed.count(alice_did), 1u) << sent.out << sent.err;
  }
}

}  // namespace
}  // namespace vrel_sender_derivation_e2e
