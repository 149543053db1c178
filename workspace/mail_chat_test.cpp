// Which chat events count as sent by this identity, and what one shown event writes to the
// two message logs.
#include "workspace/mail_chat.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "workspace/mail_comm_log.h"
#include "workspace/mail_interaction_log.h"

namespace workspace {
namespace {

// Builds a message event that carries only the sender's four identity fields, so a test row can
// leave any of them empty and show which one decides. The log test fills in the remaining fields
// itself.
chat::Event from(std::string agent, std::string address, std::string stable, std::string did) {
  chat::Event e;
  e.type = "message";
  e.from_agent = std::move(agent);
  e.from_address = std::move(address);
  e.from_stable_id = std::move(stable);
  e.from_did = std::move(did);
  return e;
}

// One sender keeps one label whichever of its identities a record carries.
TEST(ChatSenderLabel, TeammatesByAliasOthersByIdentity) {
  const std::string key = "did:key:z6MkAlice", stable = "did:vrel:z6MkAmy";
  struct Case {
    std::string name, alias, address, stable_id, did, want;
  };
  // The rows step down the order of preference. "LOCAL/alice" still yields "alice", so the
  // namespace is compared without regard to case, while "did:web:local/x" comes back whole
  // although it has a slash, because what precedes the slash is not the own namespace "local".
  const Case cases[] = {
      {"teammate by address", "alice", "local/alice", "", key, "alice"},
      {"teammate by alias and DID", "alice", "", "", key, "alice"},
      {"teammate by address only", "", "LOCAL/alice", "", "", "alice"},
      {"another namespace", "amy", "example.org/amy", stable, "", "example.org/amy"},
      {"a DID is never cut", "", "did:web:local/x", "", "", "did:web:local/x"},
      {"no address or alias: stable id", "", "", stable, key, stable},
      {"only a DID", "", "", "", key, key},
      {"nothing: the fallback", "", "", "", "", "bob"},
  };
  for (const auto& c : cases) {
    // The self address "local/bob" makes "local" the own namespace. The fallback "bob" is expected
    // in the last row alone, where every identity is empty.
    EXPECT_EQ(ChatSenderLabel("local/bob", c.alias, c.address, c.stable_id, c.did, "bob"), c.want)
        << c.name;
  }
}

TEST(ChatSelf, IdentifiersFirstThenAddressThenHandle) {
  const std::vector<std::string> dids = {"did:vrel:me", "did:key:me"};
  struct Case {
    std::string name;
    std::string self_address;
    std::vector<std::string> self_dids;
    chat::Event event;
    bool want;
  };
  // " DID:VREL:ME " must match "did:vrel:me", so case and surrounding blanks do not count. Once
  // both sides have DIDs, a mismatch is final: "did:key:other" gives false even with the address
  // "acme/me". Without DIDs the handle is enough, so "other/me" counts as self for "acme/me".
  const Case cases[] = {
      {"own stable id", "acme/me", dids, from("x", "", " DID:VREL:ME ", ""), true},
      {"own did:key", "acme/me", dids, from("", "", "", "did:key:me"), true},
      {"another DID beats a matching address", "acme/me", dids,
       from("me", "acme/me", "", "did:key:other"), false},
      {"no DID: own address", "acme/me", dids, from("", "ACME/me", "", ""), true},
      {"no DID: same handle elsewhere", "acme/me", dids, from("", "other/me", "", ""), true},
      {"no DID: agent named like the handle", "acme/me", dids, from("me", "", "", ""), true},
      {"no DID: someone else", "acme/me", dids, from("bob", "acme/bob", "", ""), false},
      {"no own DIDs: a DID does not decide",
       "acme/me",
       {},
       from("", "acme/me", "", "did:key:x"),
       true},
      {"nothing known of self", "", {}, from("me", "acme/me", "", ""), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChatEventIsFromSelf(c.self_address, c.self_dids, c.event), c.want) << c.name;
  }
}

TEST(ChatSelf, LoggedEventGoesToBothLogs) {
  testsupport::TempDir tmp;
  chat::Event e = from("bob", "acme/bob", "did:vrel:bob", "did:key:bob");
  e.message_id = "m1";
  e.session_id = "s1";
  e.to_address = "acme/me";
  e.body = "hello";
  e.timestamp = "2026-01-05T09:30:00Z";
  e.verification_status = "verified";
  // The interaction log is expected under .vrel in the working directory, so the test moves into
  // the temporary one. That setting is process-wide and is put back before the checks, or later
  // tests would inherit it.
  std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(tmp.path());
  // With a null report, a failed write of the communication log gives no warning and shows up only
  // as a mismatch in the comparison below.
  LogChatEvent(nullptr, tmp.Join("logs"), "me", "acme/me", {"did:vrel:me"}, e);
  e.message_id = "m2";
  // One matching DID is enough: the address and from_did still name bob, yet the record turns from
  // "recv" into "send".
  e.from_stable_id = "did:vrel:me";
  e.body = "echo";
  LogChatEvent(nullptr, tmp.Join("logs"), "me", "acme/me", {"did:vrel:me"}, e);
  std::filesystem::current_path(cwd);

  // The comparison is byte for byte, so it also fixes the field order and the omission of empty
  // fields such as to_did and signature.
  EXPECT_EQ(tmp.Read("logs/me.jsonl"),
            "{\"ts\":\"2026-01-05T09:30:00Z\",\"dir\":\"recv\",\"ch\":\"chat\",\"msg_id\":\"m1\","
            "\"session_id\":\"s1\",\"from\":\"acme/bob\",\"to\":\"acme/me\",\"body\":\"hello\","
            "\"from_did\":\"did:key:bob\",\"from_stable_id\":\"did:vrel:bob\","
            "\"verification\":\"verified\"}\n"
            "{\"ts\":\"2026-01-05T09:30:00Z\",\"dir\":\"send\",\"ch\":\"chat\",\"msg_id\":\"m2\","
            "\"session_id\":\"s1\",\"from\":\"acme/bob\",\"to\":\"acme/me\",\"body\":\"echo\","
            "\"from_did\":\"did:key:bob\",\"from_stable_id\":\"did:vrel:me\","
            "\"verification\":\"verified\"}\n");
  EXPECT_EQ(tmp.Read(".vrel/interaction-log.jsonl"),
            "{\"ts\":\"2026-01-05T09:30:00Z\",\"kind\":\"chat_in\",\"message_id\":\"m1\","
            "\"session_id\":\"s1\",\"from\":\"acme/bob\",\"to\":\"acme/me\",\"text\":\"hello\"}\n"
            "{\"ts\":\"2026-01-05T09:30:00Z\",\"kind\":\"chat_out\",\"message_id\":\"m2\","
            "\"session_id\":\"s1\",\"from\":\"acme/bob\",\"to\":\"acme/me\",\"text\":\"echo\"}\n");
}

}  // namespace
}  // namespace workspace
