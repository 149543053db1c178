// The pending state of a global add on disk: its version and flags are a number and booleans,
// and a file written with them as strings still reads back.
#include "workspace/agent_add_global_pending.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace workspace {
namespace {

// Reads in binary mode, so the comparison sees the exact bytes written. A file that cannot be
// opened gives an empty string.
std::string pendingFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Both flags stay false and the certificate stays empty, so each test sets only what it needs. The
// alias and address name "pat-ops" are the prefix "pat" joined to the role "ops".
AgentsAddGlobalPendingState sampleState() {
  AgentsAddGlobalPendingState s;
  s.responsibility = "ops";
  s.role_name = "ops";
  s.alias = "pat-ops";
  s.global_address = "agents.example/pat-ops";
  s.identity_prefix = "pat";
  s.domain = "agents.example";
  s.address_name = "pat-ops";
  s.team_name = "core";
  s.team_id = "core:agents.example";
  s.did_vrel = "did:vrel:abc";
  s.current_did_key = "did:key:z6Mkabc";
  s.registry_url = "https://registry.example";
  s.telvo_url = "https://telvo.example";
  s.created_at = "2026-01-02T03:04:05Z";
  return s;
}

// Saves a state with every field filled, compares the whole file, then loads it again to check the
// way back.
TEST(AgentsAddGlobalPendingTest, WrittenWithANumberAndBooleans) {
  testsupport::TempDir home{"pending"};
  AgentsAddGlobalPendingState s = sampleState();
  // Both flags must be true here, because false ones would be missing from the text compared
  // below.
  s.atomic_claim_applied = true;
  s.certificate_registered = true;
  vrelid::TeamCertificate cert;
  cert.version = 1;
  cert.certificate_id = "c-1";
  cert.team_id = "core:agents.example";
  cert.team_did_key = "did:key:team";
  cert.member_did_key = "did:key:z6Mkabc";
  cert.member_did_vrel = "did:vrel:abc";
  cert.member_address = "agents.example/pat-ops";
  cert.alias = "pat-ops";
  cert.identity_scope = "global";
  cert.lifetime = "persistent";
  cert.issued_at = "2026-01-02T03:04:05Z";
  cert.signature = "sig";
  s.certificate = cert;
  ASSERT_TRUE(SaveAgentsAddGlobalPending(home.path(), &s).has_value());
  // Comparing the full text pins the key order, the four-space indent of the certificate and the
  // plain form of numbers and booleans. The timestamps are expected in quotes, which keeps them
  // strings for YAML readers that would take a bare one as a date. Values such as did:key:team can
  // stay bare, as a colon with no space after it does not start a mapping.
  EXPECT_EQ(pendingFileText(AgentsAddGlobalPendingPath(home.path())),
            "version: 1\n"
            "responsibility: ops\n"
            "role_name: ops\n"
            "alias: pat-ops\n"
            "global_address: agents.example/pat-ops\n"
            "identity_prefix: pat\n"
            "domain: agents.example\n"
            "address_name: pat-ops\n"
            "team_name: core\n"
            "team_id: core:agents.example\n"
            "did_vrel: did:vrel:abc\n"
            "current_did_key: did:key:z6Mkabc\n"
            "registry_url: https://registry.example\n"
            "telvo_url: https://telvo.example\n"
            "atomic_claim_applied: true\n"
            "certificate_registered: true\n"
            "certificate:\n"
            "    version: 1\n"
            "    certificateid: c-1\n"
            "    team: core:agents.example\n"
            "    teamdidkey: did:key:team\n"
            "    memberdidkey: did:key:z6Mkabc\n"
            "    memberdidvrel: did:vrel:abc\n"
            "    memberaddress: agents.example/pat-ops\n"
            "    alias: pat-ops\n"
            "    identityscope: global\n"
            "    lifetime: persistent\n"
            "    issuedat: \"2026-01-02T03:04:05Z\"\n"
            "    signature: sig\n"
            "created_at: \"2026-01-02T03:04:05Z\"\n");

  // Two levels are checked: the outer result says that the read worked, the inner optional that a
  // state was found.
  auto back = LoadAgentsAddGlobalPending(home.path());
  ASSERT_TRUE(back.has_value() && back->has_value()) << back.error().Message();
  EXPECT_TRUE((*back)->atomic_claim_applied);
  EXPECT_TRUE((*back)->certificate_registered);
  ASSERT_TRUE((*back)->certificate.has_value());
  EXPECT_EQ((*back)->certificate->version, 1);
  EXPECT_EQ((*back)->certificate->certificate_id, "c-1");
}

// Replaces a saved file with one whose version and flags are quoted strings. The new text also
// lacks many keys, such as role_name and created_at, so it shows that absent fields do not fail
// the load.
TEST(AgentsAddGlobalPendingTest, OlderFilesWithQuotedValuesStillRead) {
  testsupport::TempDir home{"pending"};
  AgentsAddGlobalPendingState s = sampleState();
  // Saving first creates the state directory, which the plain file stream below would not do by
  // itself.
  ASSERT_TRUE(SaveAgentsAddGlobalPending(home.path(), &s).has_value());
  std::string path = AgentsAddGlobalPendingPath(home.path());
  // The sample has both flags false, so the key itself must be absent, not written as false.
  EXPECT_EQ(pendingFileText(path).find("atomic_claim_applied"), std::string::npos)
      << "false flags are left out";
  // The stream is a temporary, destroyed at the end of this statement, so the text is flushed and
  // closed before the load reads it.
  std::ofstream(path, std::ios::trunc)
      << "version: \"1\"\nresponsibility: ops\nalias: pat-ops\natomic_claim_applied: \"true\"\n"
         "certificate_registered: \"true\"\n";
  auto back = LoadAgentsAddGlobalPending(home.path());
  ASSERT_TRUE(back.has_value() && back->has_value()) << back.error().Message();
  EXPECT_EQ((*back)->alias, "pat-ops");
  EXPECT_TRUE((*back)->atomic_claim_applied);
  EXPECT_TRUE((*back)->certificate_registered);
}

}  // namespace
}  // namespace workspace
