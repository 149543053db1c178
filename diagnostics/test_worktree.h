// A prepared worktree for the diagnostics tests: a workspace binding with one team membership,
// teams.yaml, a team certificate signed by a fixed team key, the member's signing key and (for
// a global identity) identity.yaml. Each file is written from text so that a test can break
// exactly one thing. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "diagnostics/runner.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/identity/team_certificate.h"

namespace diagtest {

inline constexpr char kTeamID[] = "backend:example.test";
inline constexpr char kAlias[] = "alice";
inline constexpr char kWorkspaceID[] = "ws-1";
inline constexpr char kStableID[] = "did:vrel:3xVrelStableIdentity";
inline constexpr char kAddress[] = "example.test/alice";
inline constexpr char kCertRel[] = "team-certs/backend__example.test.pem";

inline std::string DIDOf(const std::string& private_key) {
  return vrelid::ComputeDIDKey(std::string_view(private_key).substr(32));
}

class TestWorktree {
 public:
  TestWorktree() : member_key(testsupport::TestKey('m')), team_key(testsupport::TestKey('t')) {}

  testsupport::TempDir dir{"vrel-doctor"};
  std::string member_key;
  std::string team_key;
  std::string telvo_url = "http://127.0.0.1:9";

  std::string MemberDID() const { return DIDOf(member_key); }
  std::string Path(const std::string& rel) const { return dir.Join(rel); }

  void WriteWorkspace(const std::string& extra_membership_fields = "") const {
    dir.Write(".vrel/workspace.yaml",
              "telvo_url: " + telvo_url + "\nmemberships:\n    - team_id: " + kTeamID +
                  "\n      alias: " + kAlias + "\n      workspace_id: " + kWorkspaceID +
                  "\n      cert_path: " + kCertRel + "\n" + extra_membership_fields);
  }
  void WriteTeams(const std::string& active = kTeamID) const {
    dir.Write(".vrel/teams.yaml",
              "active_team: " + active + "\nmemberships:\n    - team_id: " + kTeamID +
                  "\n      alias: " + kAlias + "\n      cert_path: " + kCertRel +
                  "\n      registry_url: http://127.0.0.1:8/registry\n"
                  "      telvo_url: http://127.0.0.1:9\n");
  }
  // A certificate for the member key; `scope` "global" or "local".
  void WriteCertificate(const std::string& scope, const std::string& signer_key = "") const {
    auto cert = vrelid::SignTeamCertificate(signer_key.empty() ? team_key : signer_key, kTeamID,
                                            MemberDID(), scope == "global" ? kStableID : "",
                                            scope == "global" ? kAddress : "", kAlias, scope, "");
    ASSERT_TRUE(cert.has_value()) << cert.error().Message();
    if (!signer_key.empty()) cert->team_did_key = DIDOf(team_key);  // signed by another key
    ASSERT_TRUE(vrelid::SaveTeamCertificate(Path(std::string(".vrel/") + kCertRel), *cert));
  }
  void WriteSigningKey(const std::string& key) const {
    ASSERT_TRUE(vrelid::writePrivateKey(Path(".vrel/signing.key"), key));
  }
  void WriteIdentity(const std::string& did, const std::string& address = kAddress,
                     const std::string& lifetime = "persistent",
                     const std::string& registry_url = "http://127.0.0.1:8/registry") const {
    dir.Write(".vrel/identity.yaml",
              "did: " + did + "\nstable_id: " + kStableID + "\naddress: " + address +
                  "\ncustody: self\nlifetime: " + lifetime + "\nregistry_url: " + registry_url +
                  "\ncreated_at: 2026-12-01T00:00:00Z\n");
  }
  // The whole good worktree of a global (or local) identity.
  void WriteGood(const std::string& scope = "global") const {
    WriteWorkspace();
    WriteTeams();
    WriteCertificate(scope);
    WriteSigningKey(member_key);
    if (scope == "global") WriteIdentity(MemberDID());
  }

  diagnostics::DoctorOutput Run(std::vector<std::string> categories,
                                std::string mode = "offline") const {
    diagnostics::DoctorOptions o;
    o.categories = std::move(categories);
    o.mode = std::move(mode);
    o.working_dir = dir.path();
    o.now = [] { return testsupport::At("2026-12-13T17:42:13Z"); };
    return diagnostics::BuildDoctorOutput(o);
  }
};

// "id=status" of every check after the contract check.
inline std::vector<std::string> IDStatuses(const diagnostics::DoctorOutput& out) {
  std::vector<std::string> v;
  for (size_t i = 1; i < out.checks.size(); ++i) {
    v.push_back(out.checks[i].id + "=" + out.checks[i].status);
  }
  return v;
}

inline const diagnostics::DoctorCheck* FindCheck(const diagnostics::DoctorOutput& out,
                                                 const std::string& id) {
  for (const auto& c : out.checks) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// The detail value under `key` as compact JSON ("" when absent).
inline std::string Detail(const diagnostics::DoctorCheck* c, const std::string& key) {
  if (c == nullptr || !c->detail.is_object() || !c->detail.contains(key)) return "";
  return c->detail.at(key).dump();
}

}  // namespace diagtest
