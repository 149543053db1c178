// Setting up again the next day: the stack kept its state (a data directory), the HOME kept its
// keys, the directories were emptied. `vrel init --alias` of an alias the old key holds names
// that key and the one command that frees it; after that command init binds, mail flows, and the
// old key is refused. Also the ways `vrel team remove-agent` names a member, and `vrel run` in a
// shell with the local stack exported binding to it as init does.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/e2e/session.h"
#include "vrelconfig/team_state.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/registry/registry_client.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_setup_again_e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class SetupAgainE2ETest : public e2e::Session {
 protected:
  void SetUp() override {
    env_.emplace("USER", "tester");
    ASSERT_NO_FATAL_FAILURE(StartStack({"--data-dir", data_.Join("state")}));
  }

  // The machine restarted: the stack stopped and started again on its data directory and ports.
  void restartStack() {
    std::string service = stack_->ServiceURL();
    std::string registry = stack_->RegistryURL();
    auto port = [](const std::string& url) { return url.substr(url.rfind(':') + 1); };
    stack_->Stop();
    stack_.reset();
    auto restarted = e2e::StackProcess::Start({"--service-addr", "127.0.0.1:" + port(service),
                                               "--registry-addr", "127.0.0.1:" + port(registry),
                                               "--data-dir", data_.Join("state")});
    ASSERT_TRUE(restarted.has_value()) << restarted.error().Message();
    stack_ = std::move(*restarted);
  }

  // The did:key of the signing key in `dir`.
  static std::string didKeyOf(const std::string& dir) {
    auto key = vrelid::LoadSigningKey(dir + "/.vrel/signing.key");
    EXPECT_TRUE(key.has_value());
    return key ? vrelid::ComputeDIDKey(vrelid::Ed25519PublicKeyOf(*key)) : "";
  }

  // The issue time of the valid certificate of `alias` in default:local.
  std::string issuedAt(const std::string& alias) {
    vrelid::RegistryClient registry;
    auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(10));
    auto list = registry.ListCertificates(ctx, stack_->RegistryURL(), "local", "default", true);
    EXPECT_TRUE(list.has_value()) << list.error().Message();
    for (const auto& c : list.value_or(std::vector<vrelid::RegistryCertificate>{})) {
      if (c.alias == alias && c.revoked_at.empty()) return c.issued_at;
    }
    return "";
  }

  // `a` sends `b` an end-to-end encrypted mail by alias; `b`'s inbox shows it verified.
  void mailFlows(const std::string& a, const std::string& b, const std::string& to,
                 const std::string& body) {
    auto sent = run(a, {"mail", "send", "--to", to, "--body", body, "--e2ee"});
    ASSERT_EQ(sent.code, 0) << sent.err;
    json inbox = okJSON(b, {"mail", "inbox"});
    ASSERT_EQ(inbox["messages"].size(), 1u) << inbox.dump();
    EXPECT_EQ(inbox["messages"][0]["verification_status"], "verified") << inbox.dump();
    EXPECT_EQ(inbox["messages"][0]["body"], body) << inbox.dump();
  }

  testsupport::TempDir data_{"vrel-stack-data"};
};

// The command between backquotes in `text` after `lead`, split into arguments at spaces.
std::vector<std::string> quotedCommand(const std::string& text, const std::string& lead) {
  size_t at = text.find(lead + "`");
  if (at == std::string::npos) return {};
  size_t start = at + lead.size() + 1;
  size_t end = text.find('`', start);
  if (end == std::string::npos) return {};
  std::istringstream words(text.substr(start, end - start));
  std::vector<std::string> out;
  for (std::string w; words >> w;) out.push_back(w);
  return out;
}

TEST_F(SetupAgainE2ETest, TheNextDayFromAnEmptiedDirectoryToWorkingMail) {
  // Day one, as "Local stack by hand" does it.
  std::string old_alice = dir("day1-alice");
  std::string bob = dir("bob");
  ok(old_alice, {"init", "--alias", "alice", "--json"});
  ok(bob, {"init", "--alias", "bob", "--json"});
  std::string old_key = didKeyOf(old_alice);
  std::string since = issuedAt("alice");
  ASSERT_FALSE(since.empty());

  // The machine restarts; alice's folder is gone (here it is kept aside, standing for a copy
  // still at work elsewhere, to show that it is refused once the alias is freed).
  ASSERT_NO_FATAL_FAILURE(restartStack());
  std::string alice = dir("day2-alice");

  auto refused = run(alice, {"init", "--alias", "alice"});
  EXPECT_EQ(refused.code, 2) << refused.err;
  EXPECT_TRUE(refused.err.starts_with("alias \"alice\" is already in use by this team: " + old_key +
                                      " holds it since " + since + ". "))
      << refused.err;
  std::vector<std::string> free = quotedCommand(refused.err, "free the alias with ");
  EXPECT_EQ(free, (std::vector<std::string>{"vrel", "team", "remove-agent", "alice", "--team-id",
                                            "default:local"}))
      << refused.err;
  EXPECT_NE(refused.err.find("then run `vrel init --alias alice` again"), std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(alice + "/.vrel/signing.key")) << "a refused key is not kept";
  // The old holder still works: nothing was taken over.
  EXPECT_EQ(run(old_alice, {"whoami"}).code, 0);

  // The command as printed, in the directory where init failed.
  ASSERT_GE(free.size(), 2u);
  auto freed = run(alice, std::vector<std::string>(free.begin() + 1, free.end()));
  ASSERT_EQ(freed.code, 0) << freed.err;
  EXPECT_NE(freed.out.find("removed"), std::string::npos) << freed.out;

  ok(alice, {"init", "--alias", "alice", "--json"});
  EXPECT_NE(didKeyOf(alice), old_key);
  mailFlows(bob, alice, "alice", "good morning");
  mailFlows(alice, bob, "bob", "morning to you");

  // The old key is refused by the service, and mail to "alice" reaches only the new one.
  auto old_inbox = run(old_alice, {"mail", "inbox"});
  EXPECT_NE(old_inbox.code, 0) << old_inbox.out;
  auto old_send = run(old_alice, {"mail", "send", "--to", "bob", "--body", "still here?"});
  EXPECT_NE(old_send.code, 0) << old_send.out;
  EXPECT_EQ(run(bob, {"mail", "inbox"}).out, "No messages.\n");
}

// The one alias in the team names one member: `remove-agent` takes it bare as well as the
// member's address, and says what it could not find.
TEST_F(SetupAgainE2ETest, RemoveAgentNamesTheMemberByAliasOrAddress) {
  std::string admin = dir("admin");
  ok(admin, {"init", "--alias", "admin", "--json"});
  for (const char* alias : {"carol", "dave", "erin"}) {
    ok(dir(alias), {"init", "--alias", alias, "--json"});
  }
  std::string registry = stack_->RegistryURL();
  struct Case {
    std::string where;
    std::vector<std::string> args;
    int code;
    std::string out_or_err;  // the whole of stdout on success, of stderr on failure
  };
  std::vector<Case> cases = {
      {"admin",
       {"team", "remove-agent", "carol"},
       0,
       "Status:      removed\nTeam:        default:local\nMember:      carol\n"},
      {"admin",
       {"team", "remove-agent", "local/dave"},
       0,
       "Status:      removed\nTeam:        default:local\nMember:      "
       "local/dave\n"},
      {"admin",
       {"team", "remove-agent", "nobody"},
       1,
       "team default:local has no member \"nobody\" at the registry " + registry + "\n"},
      {"admin",
       {"team", "remove-agent", "other.example/erin"},
       1,
       "team member erin in default:local has no address; use an address in local to name "
       "it\n"},
      {"elsewhere",
       {"team", "remove-agent", "erin"},
       2,
       "--team-id is required when no active team is selected in this workspace\n"},
      {"elsewhere",
       {"team", "remove-agent", "Erin", "--team-id", "default:local"},
       0,
       "Status:      removed\nTeam:        default:local\nMember:      Erin\n"},
      {"admin",
       {"team", "remove-agent", "carol"},
       0,
       "Status:      already removed\nTeam:        default:local\nMember:      carol\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where + ": " + c.args[2]);
    auto r = run(dir(c.where), c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(c.code == 0 ? r.out : r.err, c.out_or_err);
  }
  // Each member removed is refused; the admin is not.
  for (const char* alias : {"carol", "dave", "erin"}) {
    EXPECT_NE(run(dir(alias), {"mail", "inbox"}).code, 0) << alias;
  }
  EXPECT_EQ(run(admin, {"mail", "inbox"}).code, 0);
}

// `vrel run` in an unbound directory, at a terminal, with the local stack exported: it binds the
// directory to default:local under the alias it asks for, as `vrel init --alias` does, and mail
// flows both ways with a member bound by init.
TEST_F(SetupAgainE2ETest, RunAtATerminalBindsToTheExportedLocalStack) {
  std::string alice = dir("alice");
  ok(alice, {"init", "--alias", "alice", "--json"});
  std::string carol = dir("carol");
  // Initialize: yes; the alias; no channel, no hooks. No agent program is on PATH: the run
  // ends at its first prompt, once the directory is bound.
  auto r = runInput(carol, {"run", "claude", "--prompt", "hello"}, "y\ncarol\nn\nn\n",
                    /*pty=*/true, {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("start claude: executable file not found in PATH"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Agent alias: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Username"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Team:        default:local"), std::string::npos) << r.out;
  auto state = vrelconfig::LoadTeamState(carol);
  ASSERT_TRUE(state.has_value()) << r.out;
  EXPECT_EQ(state->active_team, "default:local");
  mailFlows(alice, carol, "carol", "hello carol");
  mailFlows(carol, alice, "alice", "hello alice");
}

}  // namespace
}  // namespace vrel_setup_again_e2e
