// The registry category: its mode gates, and the online sequence over a scripted registry
// (answers and refusals of each read, the order of the checks when the DID checks fail, and the
// address checks).
#include "diagnostics/registry_checks.h"

#include <gtest/gtest.h>

#include "diagnostics/test_worktree.h"
#include "tests/support/scoped_env.h"
#include "vrelid/http/http_errors.h"

namespace {

using namespace diagnostics;
using diagtest::Detail;
using diagtest::FindCheck;
using diagtest::TestWorktree;

// Wraps the status in a typed RegistryError, so the checks can branch on the HTTP code; the
// message is the same for every refusal and tells them nothing.
base::Error refusal(int status) {
  return base::Error::From(vrelid::RegistryError{status, "refused", "", ""});
}

// Answers reads from its fields. Where a read has a status field, 0 means success and any other
// value comes back as a refusal with that code. Every read is appended to calls before its outcome
// is decided, so refused reads are counted too and a test can prove that a read never took place.
class ScriptedRegistry : public DoctorRegistryClient {
 public:
  base::Result<std::vector<vrelid::DidKeyEvidence>> GetDIDLog(const base::Context&,
                                                              std::string_view,
                                                              std::string_view) override {
    calls.push_back("log");
    if (log_status) return base::Fail(refusal(log_status));
    return std::vector<vrelid::DidKeyEvidence>{};
  }
  base::Result<vrelid::RegistryAddress> GetNamespaceAddressAtSigned(const base::Context&,
                                                                    std::string_view,
                                                                    std::string_view domain,
                                                                    std::string_view name,
                                                                    std::string_view) override {
    calls.push_back("address " + std::string(domain) + "/" + std::string(name));
    if (address_status) return base::Fail(refusal(address_status));
    return address;
  }
  // The listing has no status field and so cannot be refused here; tests look in calls to see
  // whether it was asked for.
  base::Result<std::vector<vrelid::RegistryAddress>> ListNamespaceAddressesAtSigned(
      const base::Context&, std::string_view, std::string_view domain, std::string_view) override {
    calls.push_back("list " + std::string(domain));
    return listing;
  }
  base::Result<vrelid::DidKeyResolution> ResolveKeyAt(const base::Context&, std::string_view,
                                                      std::string_view did) override {
    calls.push_back("resolve " + std::string(did));
    if (resolve_status) return base::Fail(refusal(resolve_status));
    return resolution;
  }

  int resolve_status = 0, log_status = 0, address_status = 0;
  vrelid::DidKeyResolution resolution;
  vrelid::RegistryAddress address;
  std::vector<vrelid::RegistryAddress> listing;
  std::vector<std::string> calls;
};

// ids holds one "id=status" string per check in report order, so a single vector comparison covers
// the ids, the statuses and the sequence.
struct Run {
  DoctorOutput out;
  std::vector<std::string> ids;
};

// Calls the online sequence directly instead of going through w.Run with a mode. The identity
// state is collected from the worktree as it stands at that moment, so a test must finish its file
// changes before calling this.
Run runOnline(const TestWorktree& w, ScriptedRegistry& reg) {
  DoctorOptions o;
  o.mode = "online";
  DoctorRunner r(o, w.dir.path());
  DoctorIdentityState st = CollectDoctorIdentityState(w.dir.path());
  RunOnlineRegistryChecks(r, st, reg);
  Run run{std::move(r.Report()), {}};
  for (const auto& c : run.out.checks) run.ids.push_back(c.id + "=" + c.status);
  return run;
}

TEST(RegistryChecks, ModeGates) {
  // The "no registry URL" case expects a block, so a URL from the surrounding environment must not
  // leak into the run.
  testsupport::ScopedEnv env("VRELID_REGISTRY_URL", nullptr);
  struct Case {
    std::string name;
    std::function<void(TestWorktree&)> prepare;
    std::string mode, status, reason;
  };
  const std::vector<Case> cases = {
      {"local identity", [](TestWorktree& w) { w.WriteGood("local"); }, "online", "info",
       "local_identity_not_applicable"},
      {"no identity", [](TestWorktree&) {}, "online", "info", "no_identity_context"},
      {"auto", [](TestWorktree& w) { w.WriteGood(); }, "auto", "unknown", "auto_mode"},
      {"offline", [](TestWorktree& w) { w.WriteGood(); }, "offline", "unknown", "offline_mode"},
      {"no registry URL",
       [](TestWorktree& w) {
         // The complete worktree is written first and then one part is spoiled, so the blocked
         // result can come only from that part.
         w.WriteGood();
         w.WriteIdentity(w.MemberDID(), diagtest::kAddress, "persistent", "\"\"");
       },
       "online", "blocked", "no_explicit_registry_url"},
      {"global certificate, no identity.yaml",
       [](TestWorktree& w) {
         w.WriteGood();
         std::filesystem::remove(w.Path(".vrel/identity.yaml"));
       },
       "online", "blocked", "missing_identity_context"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestWorktree w;
    tc.prepare(w);
    auto out = w.Run({"registry"}, tc.mode);
    ASSERT_EQ(out.checks.size(), 10u);
    // Starts at 1 because the first of the ten checks does not share the gate's result. The other
    // nine must all carry the same status and reason.
    for (size_t i = 1; i < out.checks.size(); ++i) {
      EXPECT_EQ(out.checks[i].status, tc.status) << out.checks[i].id;
      // The expected reason is wrapped in quotes because Detail hands back a string value with its
      // JSON quotes on.
      EXPECT_EQ(Detail(&out.checks[i], "reason"), "\"" + tc.reason + "\"");
    }
  }
}

TEST(RegistryChecks, DIDNotFoundOffersRegistrationOnlyWithTheKey) {
  for (bool matching_key : {true, false}) {
    SCOPED_TRACE(matching_key);
    TestWorktree w;
    w.WriteGood();
    // Replaces the signing key with an unrelated one, so the local key no longer belongs to the
    // identity. The 404 stays the same and only the handoff should change.
    if (!matching_key) w.WriteSigningKey(testsupport::TestKey('z'));
    ScriptedRegistry reg;
    reg.resolve_status = 404;
    auto run = runOnline(w, reg);
    // With the DID unresolved, the other eight checks are still reported, as blocked. The log
    // check comes before the encryption key check here, the reverse of the order when the current
    // key matches.
    EXPECT_EQ(
        run.ids,
        (std::vector<std::string>{
            "vrelid.did.resolve=fail", "vrelid.did.current_key_matches_local=blocked",
            "vrelid.did.log_verifies=blocked", "vrelid.did.encryption_key_matches_local=blocked",
            "vrelid.address.resolve=blocked", "vrelid.address.matches_local_stable_id=blocked",
            "vrelid.address.current_key_matches_local=blocked",
            "vrelid.address.delivery_origin=blocked", "vrelid.address.reverse_listing=blocked"}));
    const auto& h = run.out.checks[0].handoff;
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->action, "global_identity_registry_repair_review");
    // The registration command is offered only when the local key matches; otherwise the handoff
    // stays a review without a command to run.
    EXPECT_EQ(h->explicit_command, matching_key ? "vrel id register" : "");
    EXPECT_EQ(h->caller_authority_status, matching_key ? "present" : "not_detected");
    // The single call is the resolve itself: after its 404 neither the log nor any address is
    // read.
    EXPECT_EQ(reg.calls.size(), 1u);
  }
}

TEST(RegistryChecks, CurrentKeyMismatchBlocksTheRestLogFirst) {
  TestWorktree w;
  w.WriteGood();
  ScriptedRegistry reg;
  reg.resolution.did_vrel = diagtest::kStableID;
  // The stable ID agrees with the local identity and only the current key differs, which isolates
  // the key comparison as the cause of the failure.
  reg.resolution.current_did_key = diagtest::DIDOf(testsupport::TestKey('q'));
  auto run = runOnline(w, reg);
  ASSERT_EQ(run.ids.size(), 9u);
  EXPECT_EQ(run.ids[1], "vrelid.did.current_key_matches_local=fail");
  EXPECT_EQ(run.ids[2], "vrelid.did.log_verifies=blocked");
  EXPECT_EQ(run.ids[3], "vrelid.did.encryption_key_matches_local=blocked");
  // The blocked check at index 4 names the key comparison as its prerequisite, not the log or
  // encryption key check that sits between them.
  EXPECT_EQ(Detail(&run.out.checks[4], "prerequisite"), "\"vrelid.did.current_key_matches_local\"");
  EXPECT_EQ(run.out.checks[1].handoff->action, "suspected_key_mismatch_review");
}

TEST(RegistryChecks, AddressReadsAndTheirRefusals) {
  struct Case {
    std::string name;
    int address_status;
    std::vector<std::string> want;
    // Whether the reverse listing must be requested. Of the four cases only the 403 suppresses it;
    // after a 404 or a 502 the listing is still read and can be ok.
    bool listed;
  };
  const std::vector<Case> cases = {
      {"resolves, no delivery origin, listed",
       0,
       {"vrelid.address.resolve=ok", "vrelid.address.matches_local_stable_id=ok",
        "vrelid.address.current_key_matches_local=ok", "vrelid.address.delivery_origin=warn",
        "vrelid.address.reverse_listing=ok"},
       true},
      {"not found",
       404,
       {"vrelid.address.resolve=warn", "vrelid.address.matches_local_stable_id=blocked",
        "vrelid.address.current_key_matches_local=blocked",
        "vrelid.address.delivery_origin=blocked", "vrelid.address.reverse_listing=ok"},
       true},
      {"forbidden",
       403,
       {"vrelid.address.resolve=blocked", "vrelid.address.matches_local_stable_id=blocked",
        "vrelid.address.current_key_matches_local=blocked",
        "vrelid.address.delivery_origin=blocked", "vrelid.address.reverse_listing=blocked"},
       false},
      {"unavailable",
       502,
       {"vrelid.address.resolve=unknown", "vrelid.address.matches_local_stable_id=blocked",
        "vrelid.address.current_key_matches_local=blocked",
        "vrelid.address.delivery_origin=blocked", "vrelid.address.reverse_listing=ok"},
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestWorktree w;
    w.WriteGood();
    ScriptedRegistry reg;
    reg.resolution.did_vrel = diagtest::kStableID;
    reg.resolution.current_did_key = w.MemberDID();
    // A failing log read must leave the log check unknown without blocking the address checks that
    // follow it.
    reg.log_status = 500;
    reg.address_status = tc.address_status;
    reg.address.domain = "example.test";
    reg.address.name = "alice";
    reg.address.did_vrel = diagtest::kStableID;
    reg.address.current_did_key = w.MemberDID();
    // The listed entry sets no did_vrel, yet the reverse listing check is expected to report ok
    // with the domain, name and current key alone.
    vrelid::RegistryAddress other;
    other.domain = "example.test";
    other.name = "alice";
    other.current_did_key = w.MemberDID();
    reg.listing = {other};
    auto run = runOnline(w, reg);
    ASSERT_EQ(run.ids.size(), 9u);
    // Index 3 is the log check because the current key matches in these cases, which puts the
    // encryption key check ahead of it.
    EXPECT_EQ(run.ids[3], "vrelid.did.log_verifies=unknown");
    // Skips the four DID checks, leaving the five address checks to compare with want.
    EXPECT_EQ(std::vector<std::string>(run.ids.begin() + 4, run.ids.end()), tc.want);
    bool listed =
        std::find(reg.calls.begin(), reg.calls.end(), "list example.test") != reg.calls.end();
    EXPECT_EQ(listed, tc.listed);
  }
}

}  // namespace
