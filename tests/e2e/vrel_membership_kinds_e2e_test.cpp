// Every kind of membership through every lifecycle command, end to end on vrel-stack: a local
// member, a global identity holding a local-scope membership, a global identity in its own team
// and a member of a hosted team. Each row runs one command on the member and ends with mail both
// ways, end-to-end encrypted, that each side reads as verified. Beside the table: `team join` of
// a second team keeps teams.yaml and workspace.yaml in agreement, and the doctor's rebuild of a
// lost teams.yaml keeps the team the user chose.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "tests/e2e/session.h"
#include "tests/e2e/stack_process.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/workspace.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http.h"
#include "vrelid/registry/registry_client.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_membership_kinds_e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

enum class Kind { kLocal, kGlobalInLocalTeam, kGlobalOwnTeam, kHosted };
enum class Step {
  kRotateKey,
  kEncryptionKeyRotate,
  kRenewByAddMember,
  kRemoveAndAddBack,
  kLeave,
  kSwitch,
  kFetchCert,
  kDoctorFixLostTeams,
  kStackRestart,
  kStackRestartInPlace,
};

struct Row {
  Kind kind;
  Step step;
};

std::string kindName(Kind k) {
  switch (k) {
    case Kind::kLocal:
      return "Local";
    case Kind::kGlobalInLocalTeam:
      return "GlobalInLocalTeam";
    case Kind::kGlobalOwnTeam:
      return "GlobalOwnTeam";
    case Kind::kHosted:
      return "Hosted";
  }
  return "";
}

std::string stepName(Step s) {
  switch (s) {
    case Step::kRotateKey:
      return "RotateKey";
    case Step::kEncryptionKeyRotate:
      return "EncryptionKeyRotate";
    case Step::kRenewByAddMember:
      return "RenewByAddMember";
    case Step::kRemoveAndAddBack:
      return "RemoveAndAddBack";
    case Step::kLeave:
      return "Leave";
    case Step::kSwitch:
      return "Switch";
    case Step::kFetchCert:
      return "FetchCert";
    case Step::kDoctorFixLostTeams:
      return "DoctorFixLostTeams";
    case Step::kStackRestart:
      return "StackRestart";
    case Step::kStackRestartInPlace:
      return "StackRestartInPlace";
  }
  return "";
}

void PrintTo(const Row& row, std::ostream* os) {
  *os << kindName(row.kind) << " " << stepName(row.step);
}

class MembershipKindsE2ETest : public e2e::Session, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    env_.emplace("USER", "tester");
    env_.emplace("VRELID_SKIP_DNS_VERIFY", "1");
    ASSERT_NO_FATAL_FAILURE(StartStack());
    switch (GetParam().kind) {
      case Kind::kLocal:
        peer_ = bind("peer");
        member_ = bind(alias_ = "mira");
        domain_ = "local";
        break;
      case Kind::kGlobalInLocalTeam: {
        // A global identity of its own domain that also holds a local-scope seat in the local
        // team, and uses that team.
        peer_ = bind("peer");
        member_ = bindGlobal("example.com", alias_ = "gail");
        std::string token = okJSON(peer_, {"team", "invite"})["token"];
        ok(member_, {"id", "team", "add", token, "--alias", alias_});
        ok(member_, {"id", "team", "switch", "default:local"});
        ok(member_, {"init"});
        domain_ = "local";
        break;
      }
      case Kind::kGlobalOwnTeam:
        member_ = bindGlobal("example.com", alias_ = "gail");
        peer_ = bindGlobal("example.com", "peer");
        domain_ = "example.com";
        break;
      case Kind::kHosted: {
        vrelid::HTTPRequest req;
        req.method = "POST";
        req.url = stack_->ServiceURL() + "/v1/admin/api-keys";
        req.headers.Add("Authorization", stack_->AdminAuthorization());
        req.body = R"({"username":"acme"})";
        req.headers.Add("Content-Type", "application/json");
        auto resp = vrelid::HTTPClient::API().Do(base::Context::Background(), req, 1 << 20);
        ASSERT_TRUE(resp.has_value()) << resp.error().Message();
        ASSERT_EQ(resp->status, 200) << resp->body;
        e2e::Env key{{"TELVO_API_KEY", std::string(json::parse(resp->body)["api_key"])}};
        peer_ = dir("peer");
        ok(peer_, {"init", "--alias", "peer", "--json"}, key);
        member_ = dir(alias_ = "mira");
        ok(member_, {"init", "--alias", alias_, "--json"}, key);
        break;
      }
    }
    team_ = activeTeam(member_);
    ASSERT_FALSE(team_.empty());
    ASSERT_EQ(activeTeam(peer_), team_);
  }

  std::string activeTeam(const std::string& d) {
    auto state = vrelconfig::LoadTeamState(d);
    return state ? state->active_team : "";
  }
  std::string teamName() { return team_.substr(0, team_.find(':')); }
  std::string keyDID(const std::string& d) {
    auto key = vrelid::LoadSigningKey(d + "/.vrel/signing.key");
    return key ? vrelid::ComputeDIDKey(key->substr(32)) : "";
  }
  vrelid::TeamCertificate memberCert() {
    auto cert = vrelconfig::LoadTeamCertificateForTeam(member_, team_);
    EXPECT_TRUE(cert.has_value()) << cert.error().Message();
    return cert ? *cert : vrelid::TeamCertificate{};
  }
  // The valid certificates of the member's alias in its team, at the registry.
  std::vector<vrelid::RegistryCertificate> activeAliasCertificates() {
    vrelid::RegistryClient registry;
    auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(20));
    auto active = registry.ListCertificates(ctx, stack_->RegistryURL(), domain_, teamName(), true);
    EXPECT_TRUE(active.has_value()) << active.error().Message();
    std::vector<vrelid::RegistryCertificate> out;
    for (const auto& c : active.value_or(std::vector<vrelid::RegistryCertificate>{})) {
      if (c.alias == alias_) out.push_back(c);
    }
    return out;
  }

  // The team's controller (the same HOME holds the team key) issues the member a certificate for
  // its current key; the member installs it.
  void renewByAddMember() {
    std::vector<std::string> add{"--json", "id",       "team",        "add-member",
                                 "--team", teamName(), "--namespace", domain_};
    if (GetParam().kind == Kind::kGlobalOwnTeam) {
      add.insert(add.end(), {"--member", "example.com/" + alias_});
    } else {
      add.insert(add.end(), {"--did", keyDID(member_), "--alias", alias_});
    }
    std::string id = okJSON(peer_, add)["certificate_id"];
    ok(member_, {"id", "team", "fetch-cert", "--team", teamName(), "--namespace", domain_,
                 "--cert-id", id, "--force"});
    EXPECT_EQ(memberCert().certificate_id, id);
  }

  // One message each way with --e2ee, each read by its recipient as verified.
  void mailBothWays(const std::string& tag) {
    SCOPED_TRACE("mail after " + tag);
    for (const auto& [from, to, to_alias] :
         {std::tuple{member_, peer_, std::string("peer")}, std::tuple{peer_, member_, alias_}}) {
      std::string body = tag + " to " + to_alias;
      auto sent = run(from, {"mail", "send", "--to", to_alias, "--body", body, "--e2ee"});
      ASSERT_EQ(sent.code, 0) << sent.err;
      auto inbox = run(to, {"--json", "mail", "inbox"});
      ASSERT_EQ(inbox.code, 0) << inbox.err;
      json doc = json::parse(inbox.out, nullptr, false);
      ASSERT_TRUE(doc.is_object()) << inbox.out;
      bool found = false;
      for (const auto& m : doc["messages"]) {
        if (m.value("body", "") != body) continue;
        found = true;
        EXPECT_EQ(m["verification_status"], "verified") << m.dump();
      }
      EXPECT_TRUE(found) << doc.dump();
    }
  }

  std::string member_, peer_, alias_, domain_, team_;
};

TEST_P(MembershipKindsE2ETest, CommandThenEncryptedMailBothWays) {
  const Row row = GetParam();
  const bool global = row.kind == Kind::kGlobalInLocalTeam || row.kind == Kind::kGlobalOwnTeam;
  switch (row.step) {
    case Step::kRotateKey: {
      std::string old_did = keyDID(member_);
      auto rotated = run(member_, {"id", "rotate-key"});
      if (!global) {
        // Only a global identity has a registry key to rotate.
        EXPECT_EQ(rotated.code, 2) << rotated.err;
        EXPECT_EQ(keyDID(member_), old_did);
        break;
      }
      ASSERT_EQ(rotated.code, 0) << rotated.err;
      EXPECT_EQ(rotated.err.find("Warning"), std::string::npos) << rotated.err;
      std::string did = keyDID(member_);
      ASSERT_NE(did, old_did);
      // Every membership moved to the new key, and one certificate of the alias stays valid.
      EXPECT_EQ(memberCert().member_did_key, did);
      auto certs = activeAliasCertificates();
      ASSERT_EQ(certs.size(), 1u);
      EXPECT_EQ(certs[0].member_did_key, did);
      EXPECT_EQ(certs[0].certificate_id, memberCert().certificate_id);
      if (row.kind == Kind::kGlobalInLocalTeam) {
        auto own = vrelconfig::LoadTeamCertificateForTeam(member_, "default:example.com");
        ASSERT_TRUE(own.has_value()) << own.error().Message();
        EXPECT_EQ(own->member_did_key, did);
      }
      // A rerun finds nothing left to do.
      auto again = run(member_, {"id", "rotate-key"});
      EXPECT_EQ(again.code, 0) << again.err;
      EXPECT_EQ(again.err.find("Warning"), std::string::npos) << again.err;
      break;
    }
    case Step::kEncryptionKeyRotate:
      ok(member_, {"id", "encryption-key", "rotate"});
      break;
    case Step::kRenewByAddMember:
      renewByAddMember();
      break;
    case Step::kRemoveAndAddBack: {
      ok(peer_, {"team", "remove-agent", domain_ + "/" + alias_});
      auto refused = run(member_, {"mail", "inbox"});
      EXPECT_NE(refused.code, 0);
      EXPECT_NE(refused.err.find("revoked"), std::string::npos) << refused.err;
      renewByAddMember();
      break;
    }
    case Step::kLeave:
      if (row.kind == Kind::kGlobalInLocalTeam) {
        // Its own team is left; the local team it uses stays active, in both files.
        ok(member_, {"id", "team", "leave", "default:example.com"});
        EXPECT_EQ(activeTeam(member_), team_);
        auto ws = vrelconfig::LoadWorktreeWorkspaceFromDir(member_);
        ASSERT_TRUE(ws.has_value()) << ws.error().Message();
        ASSERT_EQ(ws->workspace.memberships.size(), 1u);
        EXPECT_EQ(ws->workspace.memberships[0].team_id, team_);
      } else {
        auto only = run(member_, {"id", "team", "leave", team_});
        EXPECT_EQ(only.code, 2);
        EXPECT_EQ(only.err, "cannot leave the only team; remove the workspace instead\n");
      }
      break;
    case Step::kSwitch:
      if (row.kind == Kind::kGlobalInLocalTeam) {
        ok(member_, {"id", "team", "switch", "default:example.com"});
        ok(member_, {"whoami"});
        ok(member_, {"mail", "inbox"});
        ok(member_, {"id", "team", "switch", team_});
      } else {
        EXPECT_EQ(ok(member_, {"id", "team", "switch", team_}),
                  "Team " + team_ + " is already active\n");
      }
      break;
    case Step::kFetchCert: {
      std::string id = memberCert().certificate_id;
      ok(member_, {"id", "team", "fetch-cert", "--team", teamName(), "--namespace", domain_,
                   "--cert-id", id, "--force"});
      EXPECT_EQ(memberCert().certificate_id, id);
      break;
    }
    case Step::kDoctorFixLostTeams: {
      ASSERT_TRUE(fs::remove(member_ + "/.vrel/teams.yaml"));
      auto fixed = run(member_, {"doctor", "--fix"});
      EXPECT_EQ(fixed.code, 0) << fixed.out << fixed.err;
      EXPECT_EQ(activeTeam(member_), team_);
      break;
    }
    case Step::kStackRestart: {
      stack_->Stop();
      stack_.reset();
      ASSERT_NO_FATAL_FAILURE(StartStack());  // new ports, nothing known
      // The README's restart steps: init again in each bound directory, as it is.
      ok(peer_, {"init"});
      ok(member_, {"init"});
      EXPECT_EQ(activeTeam(member_), team_);
      break;
    }
    case Step::kStackRestartInPlace: {
      // The same ports: the registry URL is the one whose log heads this HOME saw before.
      std::string service = stack_->ServiceURL(), registry = stack_->RegistryURL();
      auto port = [](const std::string& url) { return url.substr(url.rfind(':') + 1); };
      stack_->Stop();
      stack_.reset();
      // Between the stop and the start another test's program may be handed one of the freed
      // ports for a moment: the restart is tried again while that lasts.
      std::vector<std::string> args = {"--service-addr", "127.0.0.1:" + port(service),
                                       "--registry-addr", "127.0.0.1:" + port(registry)};
      auto restarted = e2e::StackProcess::Start(args, std::chrono::seconds(30), stack_env_);
      for (int attempt = 1; !restarted && attempt < 20; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        restarted = e2e::StackProcess::Start(args, std::chrono::seconds(30), stack_env_);
      }
      ASSERT_TRUE(restarted.has_value()) << restarted.error().Message();
      stack_ = std::move(*restarted);
      ASSERT_EQ(stack_->RegistryURL(), registry);
      ok(peer_, {"init"});
      ok(member_, {"init"});
      EXPECT_EQ(activeTeam(member_), team_);
      break;
    }
  }
  mailBothWays(stepName(row.step));
}

// The rows: every kind with every command that applies to it. A hosted member's certificates are
// issued by the service (its team key is not in this HOME) and its account is gone with a stack
// restart, so the renewals by a controller here and the restart are not its rows.
std::vector<Row> rows() {
  std::vector<Row> out;
  for (Kind k : {Kind::kLocal, Kind::kGlobalInLocalTeam, Kind::kGlobalOwnTeam, Kind::kHosted}) {
    for (Step s : {Step::kRotateKey, Step::kEncryptionKeyRotate, Step::kRenewByAddMember,
                   Step::kRemoveAndAddBack, Step::kLeave, Step::kSwitch, Step::kFetchCert,
                   Step::kDoctorFixLostTeams, Step::kStackRestart, Step::kStackRestartInPlace}) {
      if (k == Kind::kHosted &&
          (s == Step::kRenewByAddMember || s == Step::kRemoveAndAddBack || s == Step::kFetchCert ||
           s == Step::kStackRestart || s == Step::kStackRestartInPlace)) {
        continue;
      }
      out.push_back({k, s});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(KindsAndCommands, MembershipKindsE2ETest, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return kindName(info.param.kind) + "_" + stepName(info.param.step);
                         });

// `team join` of a second team in a bound directory connects it as init would: both files list
// both teams with the joined one active. The doctor's rebuild of a lost teams.yaml keeps the
// team the user chose last, by join or by switch.
class JoinAgreementE2ETest : public e2e::Session {
 protected:
  void SetUp() override {
    env_.emplace("USER", "tester");
    ASSERT_NO_FATAL_FAILURE(StartStack());
  }
  static std::vector<std::string> bindingTeams(const std::string& d) {
    std::vector<std::string> out;
    auto ws = vrelconfig::LoadWorktreeWorkspaceFromDir(d);
    EXPECT_TRUE(ws.has_value()) << ws.error().Message();
    if (ws) {
      for (const auto& m : ws->workspace.memberships) out.push_back(m.team_id);
    }
    return out;
  }
};

TEST_F(JoinAgreementE2ETest, JoinConnectsTheTeamAndTheDoctorKeepsTheChosenOne) {
  std::string alice = bind("alice");
  std::string bob = bind("bob");
  ok(alice, {"id", "team", "create", "--name", "ops", "--namespace", "local"});
  std::string token = okJSON(alice, {"team", "invite", "--team-id", "ops:local"})["token"];
  ok(bob, {"team", "join", token, "--alias", "bob"});

  auto state = vrelconfig::LoadTeamState(bob).value();
  EXPECT_EQ(state.active_team, "ops:local");
  ASSERT_EQ(state.memberships.size(), 2u);
  EXPECT_EQ(bindingTeams(bob), (std::vector<std::string>{"ops:local", "default:local"}));
  ok(bob, {"whoami"});
  ok(bob, {"mail", "inbox"});

  struct Case {
    std::string chosen_by_switch;  // "" keeps the team join chose
    std::string active;
  };
  for (const Case& c : {Case{"", "ops:local"}, Case{"default:local", "default:local"},
                        Case{"ops:local", "ops:local"}}) {
    SCOPED_TRACE(c.active);
    if (!c.chosen_by_switch.empty()) ok(bob, {"id", "team", "switch", c.chosen_by_switch});
    ASSERT_TRUE(fs::remove(bob + "/.vrel/teams.yaml"));
    auto fixed = run(bob, {"doctor", "--fix"});
    EXPECT_EQ(fixed.code, 0) << fixed.out << fixed.err;
    auto rebuilt = vrelconfig::LoadTeamState(bob);
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().Message();
    EXPECT_EQ(rebuilt->active_team, c.active);
    EXPECT_EQ(rebuilt->memberships.size(), 2u);
    ok(bob, {"mail", "inbox"});
  }
}

}  // namespace
}  // namespace vrel_membership_kinds_e2e
