// The agents naming planner: the name sequences, shared counters, the slug and namespace checks,
// and the refusals, each with the message users see.
#include "workspace/agent_naming.h"

#include <gtest/gtest.h>

#include "base/cli_error.h"

namespace workspace {
namespace {

// Runs the planner through BuildAgentsNamingPlan and calls the smaller checks directly. Small
// helpers build an agent, reduce plans to "responsibility=alias" strings, and compare a failed
// plan's full message and exit status. Successful cases look at the chosen names, paths and
// availability entries; failing ones start from a working input and change what is needed to
// trigger one refusal. Because messages are compared word for word, rewording an error in the
// planner means changing it here too.
int exitCode(const base::Error& err) {
  const base::CLIError* c = err.As<base::CLIError>();
  return c != nullptr ? c->ExitCode() : 1;
}

// Scope and work stay blank unless given, so most cases also exercise the planner's defaults,
// "local" and "repo_root".
AgentsNamingAgentInput agent(std::string r, std::string scope = "", std::string work = "") {
  AgentsNamingAgentInput a;
  a.responsibility = std::move(r);
  a.identity_scope = std::move(scope);
  a.work_binding = std::move(work);
  return a;
}

// Keeps the order of the plans, so a comparison checks the sorting as well as the aliases.
std::vector<std::string> aliases(const std::vector<AgentsNamingAgentPlan>& plans) {
  std::vector<std::string> out;
  for (const auto& p : plans) out.push_back(p.responsibility + "=" + p.team_alias);
  return out;
}

void expectUsage(const base::Result<std::vector<AgentsNamingAgentPlan>>& r,
                 const std::string& msg) {
  // The assertion leaves this helper when a plan was made after all, before error() is called on a
  // result that holds a value.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), msg);
  // exitCode falls back to 1 for an error that is not a CLIError, so 2 also shows that the error
  // kept its type after the planner wrapped it with the agent's name.
  EXPECT_EQ(exitCode(r.error()), 2);
}

TEST(AgentsNamingTest, SequenceCandidates) {
  struct Case {
    std::string seq;
    int index;
    std::string want;
  };
  // The indexes sit on the edges of the rounds: 25 is the last bare name, 26 to 51 carry "-01", 52
  // opens round two, and 2599 is the last index the planner asks for.
  for (const auto& c : std::vector<Case>{{"classic-name", 0, "alice"},
                                         {"classic-name", 25, "zoe"},
                                         {"classic-name", 26, "alice-01"},
                                         {"classic-name", 51, "zoe-01"},
                                         {"classic-name", 52, "alice-02"},
                                         {"classic-name", 2599, "zoe-99"},
                                         {"star-name", 0, "sirius"},
                                         {"star-name", 25, "algol"},
                                         {"star-name", 26, "sirius-01"}}) {
    EXPECT_EQ(AgentsSequenceCandidate(c.seq, c.index), c.want) << c.seq << " " << c.index;
  }
}

TEST(AgentsNamingTest, DefaultPolicyLocalAgents) {
  AgentsNamingInput in;
  // The empty policy means the default rules apply, so aliases are plain classic names drawn in
  // order.
  in.agents = {agent("coder"), agent("planner"), agent("reviewer")};
  auto plans = BuildAgentsNamingPlan(in);
  ASSERT_TRUE(plans.has_value()) << plans.error().Message();
  EXPECT_EQ(aliases(*plans),
            (std::vector<std::string>{"coder=alice", "planner=bob", "reviewer=charlie"}));
  EXPECT_EQ((*plans)[0].home_path, "agents/home/coder");
  EXPECT_EQ((*plans)[0].work_binding, "repo_root");
  // A repo_root agent has no work path of its own; only worktree agents get one.
  EXPECT_EQ((*plans)[0].work_path, "");
  // A local agent in the repository root has just the alias and home checks, in that order.
  ASSERT_EQ((*plans)[0].availability.size(), 2u);
  EXPECT_EQ((*plans)[0].availability[0].field, "team_alias");
  EXPECT_EQ((*plans)[0].availability[1].source, "existing home paths and current plan");

  // A taken alias uses up its candidate for the whole run.
  in.existing_team_aliases = {"alice"};
  // The counter starts anew in this call. "alice" is tried at index 0 and found taken, so all
  // three agents move up by one name.
  plans = BuildAgentsNamingPlan(in);
  ASSERT_TRUE(plans.has_value());
  EXPECT_EQ(aliases(*plans),
            (std::vector<std::string>{"coder=bob", "planner=charlie", "reviewer=dave"}));

  // Names go out in input order; the result is sorted.
  in.existing_team_aliases.clear();
  // "reviewer" is planned first and gets "alice", although it comes second in the sorted result.
  in.agents = {agent("reviewer"), agent("coder")};
  plans = BuildAgentsNamingPlan(in);
  ASSERT_TRUE(plans.has_value());
  EXPECT_EQ(aliases(*plans), (std::vector<std::string>{"coder=bob", "reviewer=alice"}));
}

TEST(AgentsNamingTest, GlobalAgentSharesTheAliasCounter) {
  AgentsNamingInput in;
  // Capitals and the final dot are there to show that the address uses the normalised domain.
  in.ns = "Example.COM.";
  in.identity_prefix = "pat";
  in.agents = {agent("coder"), agent("reviewer", "global")};
  auto plans = BuildAgentsNamingPlan(in);
  ASSERT_TRUE(plans.has_value()) << plans.error().Message();
  EXPECT_EQ((*plans)[0].team_alias, "alice");
  const auto& r = (*plans)[1];
  // The local agent took index 0 of the shared "team alias" counter, so the global one starts at
  // index 1, "bob", behind its prefix.
  EXPECT_EQ(r.team_alias, "pat-bob");
  EXPECT_EQ(r.global_name, "pat-reviewer");
  EXPECT_EQ(r.global_address, "example.com/pat-reviewer");
  ASSERT_EQ(r.availability.size(), 3u);
  EXPECT_EQ(r.availability[2].field, "global_name");

  // A local-only layout needs no prefix; a global one does.
  in.identity_prefix = "";
  // The input still holds a global agent, and both default global patterns use {user}, so the
  // empty prefix is refused before any agent is planned.
  expectUsage(BuildAgentsNamingPlan(in),
              "identity prefix is required for this agents layout because at least one naming "
              "pattern uses {user}; pass --identity-prefix or set TELVO_IDENTITY_PREFIX, "
              "TELVO_HUMAN, or USER");
  // A prefix that is needed must already be a slug; it is refused and not lowered to "pat".
  in.identity_prefix = "Pat";
  expectUsage(BuildAgentsNamingPlan(in),
              "user \"Pat\" must be a slug containing only lowercase letters, numbers, and dashes");
  // The prefix is still "Pat", but with only a local agent no pattern uses it and it is not
  // checked.
  in.agents = {agent("coder")};
  EXPECT_TRUE(BuildAgentsNamingPlan(in).has_value());
}

TEST(AgentsNamingTest, Worktrees) {
  AgentsNamingInput in;
  in.agents = {agent("coder", "", "git_worktree")};
  // Only a branch has the name, yet the worktree must avoid it too, because both get the same
  // name.
  in.existing_branch_names = {"coder"};
  auto plans = BuildAgentsNamingPlan(in);
  ASSERT_TRUE(plans.has_value()) << plans.error().Message();
  EXPECT_EQ((*plans)[0].worktree_name, "coder-2");
  EXPECT_EQ((*plans)[0].branch_name, "coder-2");
  EXPECT_EQ((*plans)[0].worktree_path, "agents/worktrees/coder-2");
  EXPECT_EQ((*plans)[0].work_path, "agents/worktrees/coder-2");
  // Alias and home come first, then worktree and branch, which puts the branch at index 3.
  ASSERT_EQ((*plans)[0].availability.size(), 4u);
  EXPECT_EQ((*plans)[0].availability[3].field, "branch");

  // A nested agents directory places homes and worktrees under it.
  in.agents_dir = ".agents//team/";
  plans = BuildAgentsNamingPlan(in);
  ASSERT_TRUE(plans.has_value()) << plans.error().Message();
  EXPECT_EQ((*plans)[0].home_path, ".agents/team/home/coder");
  EXPECT_EQ((*plans)[0].worktree_path, ".agents/team/worktrees/coder-2");
  in.agents_dir.clear();

  // Together with the branch "coder" set above, this takes the base name and all 999 numbered
  // forms from 2 to 1000.
  for (int n = 2; n <= 1000; ++n) in.existing_worktree_names.insert("coder-" + std::to_string(n));
  expectUsage(BuildAgentsNamingPlan(in),
              "agent \"coder\": worktree name candidates exhausted for base \"coder\"");
}

TEST(AgentsNamingTest, ExhaustedSequence) {
  AgentsNamingInput in;
  in.agents = {agent("coder")};
  // Takes every candidate from "alice" to "zoe-99", so the counter reaches its limit without
  // finding a free name.
  for (int i = 0; i < kAgentsSequenceCandidates; ++i) {
    in.existing_team_aliases.insert(AgentsSequenceCandidate("classic-name", i));
  }
  expectUsage(BuildAgentsNamingPlan(in),
              "agent \"coder\": team alias candidates exhausted for sequence classic-name");
}

TEST(AgentsNamingTest, Refusals) {
  struct Case {
    std::string name;
    std::function<void(AgentsNamingInput&)> setup;
    std::string msg;
  };
  std::vector<Case> cases = {
      {"global name without sequence",
       [](AgentsNamingInput& in) {
         in.identity_prefix = "pat";
         in.agents = {agent("coder", "global")};
         // The blank sequence falls back to the default global name rule, whose sequence is blank
         // as well, so the pattern is left without one.
         in.policy.global_name = {"{user}-{classic-name}", " "};
       },
       "agent \"coder\": global name pattern \"{user}-{classic-name}\" requires a naming "
       "sequence"},
      {"star placeholder under classic sequence",
       [](AgentsNamingInput& in) {
         // The planner fills in {classic-name} only, which leaves {star-name} without a value
         // although it is a supported field.
         in.policy.local_alias = {"{star-name}", "classic-name"};
       },
       "agent \"coder\": team alias pattern \"{star-name}\" references unavailable field "
       "{star-name}"},
      {"unsupported placeholder",
       [](AgentsNamingInput& in) {
         // The name has the form of a placeholder but is not on the list, so the pattern check
         // refuses it.
         in.policy.local_alias = {"{role}", ""};
       },
       "agent \"coder\": team alias pattern \"{role}\" references unsupported field {role}"},
      {"braces around other text",
       [](AgentsNamingInput& in) {
         // The capital keeps this from being read as a placeholder, so it passes the field check
         // and is stopped by its leftover braces.
         in.policy.local_alias = {"{Name}", ""};
       },
       "agent \"coder\": team alias pattern \"{Name}\" contains invalid field syntax"},
      {"slash in pattern",
       [](AgentsNamingInput& in) {
         in.policy.local_alias = {"a/{classic-name}", ""};
       },
       "agent \"coder\": team alias pattern \"a/{classic-name}\" must not contain path "
       "separators or path traversal"},
      {"unknown sequence",
       [](AgentsNamingInput& in) {
         // The value is not blank, so the default does not replace it and it reaches the sequence
         // check.
         in.policy.local_alias = {"{classic-name}", "planets"};
       },
       "agent \"coder\": unsupported naming sequence \"planets\""},
      {"fixed name taken",
       [](AgentsNamingInput& in) {
         // A pattern without a sequence has one possible alias, "coder". Aliases get no numbered
         // form, unlike worktrees, so the clash is an error.
         in.policy.local_alias = {"{responsibility}", ""};
         in.existing_team_aliases = {"coder"};
       },
       "agent \"coder\": team alias \"coder\" is already in use"},
      {"agents dir leaving the repository",
       [](AgentsNamingInput& in) { in.agents_dir = "a/../.."; },
       "agents-dir \"a/../..\" must not contain path traversal"},
      {"absolute agents dir", [](AgentsNamingInput& in) { in.agents_dir = "/tmp/agents"; },
       "agents-dir \"/tmp/agents\" must be a relative path inside the repository"},
      {"duplicate responsibility",
       [](AgentsNamingInput& in) { in.agents.push_back(agent("coder")); },
       "agent home \"coder\" is already planned or exists"},
      {"scope compared exactly",
       [](AgentsNamingInput& in) { in.agents = {agent("coder", "Global")}; },
       "agent \"coder\" has unsupported identity_scope \"Global\""},
      {"work compared exactly",
       [](AgentsNamingInput& in) { in.agents = {agent("coder", "", "Repo_root")}; },
       "agent \"coder\" has unsupported work \"Repo_root\""},
      {"namespace with leading dot", [](AgentsNamingInput& in) { in.ns = ".example.com"; },
       "namespace \".example.com\" must not start or end with a dot"},
      {"namespace with two dots", [](AgentsNamingInput& in) { in.ns = "a..com"; },
       "namespace \"a..com\" must not contain path separators or path traversal"},
      {"namespace label with underscore", [](AgentsNamingInput& in) { in.ns = "a_b.com"; },
       "namespace \"a_b.com\" must contain valid DNS labels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentsNamingInput in;
    // Each case starts from a fresh input that would plan without error, so the refusal comes from
    // what setup changes.
    in.agents = {agent("coder")};
    c.setup(in);
    expectUsage(BuildAgentsNamingPlan(in), c.msg);
  }
}

// Aliases `vrel init` accepts (underscores, capitals) are taken names like any other: they keep
// their lower-case slug form out of the plan and never make planning fail.
TEST(AgentsNamingTest, ExistingNamesInAnyAliasForm) {
  AgentsNamingInput in;
  in.agents = {agent("coder", "", "git_worktree")};
  // "ALICE" and " Bob " take indexes 0 and 1, which leaves "charlie". The two names with
  // underscores are not slugs and take nothing.
  in.existing_team_aliases = {"qa_bot", "Dev_2", "ALICE", " Bob "};
  // "Coder" blocks "coder" once lowered, so the worktree becomes "coder-2"; "feature/x" can equal
  // no slug and is dropped.
  in.existing_branch_names = {"Coder", "feature/x"};
  in.existing_worktree_names = {"My Stuff"};
  auto plans = BuildAgentsNamingPlan(in);
  ASSERT_TRUE(plans.has_value()) << plans.error().Message();
  EXPECT_EQ((*plans)[0].team_alias, "charlie");
  EXPECT_EQ((*plans)[0].worktree_name, "coder-2");
}

TEST(AgentsNamingTest, FieldAndNamespaceChecks) {
  EXPECT_EQ(NormalizeAgentsNamingField("role", " dev-1 ").value(), "dev-1");
  EXPECT_EQ(NormalizeAgentsNamingField("role", " ").error().Message(), "role must not be empty");
  EXPECT_EQ(NormalizeAgentsNamingField("role", "-x").error().Message(),
            "role \"-x\" must be a slug containing only lowercase letters, numbers, and dashes");
  // 64 characters is the longest slug, so the two lengths lie on either side of the limit.
  EXPECT_FALSE(IsAgentsSlug(std::string(65, 'a')));
  EXPECT_TRUE(IsAgentsSlug(std::string(64, 'a')));
  EXPECT_EQ(SanitizeSlug("  Hello, World!  "), "hello-world");
  // There is text but nothing usable in it, which gives "demo"; the blank value in the next check
  // gives "" instead.
  EXPECT_EQ(SanitizeSlug("___"), "demo");
  EXPECT_EQ(SanitizeSlug(" "), "");
  // The two bytes before the dash are outside [a-z0-9], so they and the dash form one run at the
  // start, which is dropped.
  EXPECT_EQ(SanitizeSlug("\xc3\xbc-Team"), "team");
  // A blank namespace is a valid answer, not an error: the plan then has no global addresses.
  EXPECT_EQ(NormalizeAgentsNamespace("  ").value(), "");
  EXPECT_EQ(NormalizeAgentsNamespace(" Example.COM. ").value(), "example.com");
  // The default worktree pattern needs no sequence, so a bad sequence is not looked at.
  AgentsNamingCounters counters;
  EXPECT_EQ(NextAvailableAgentsWorktreeName("worktree name", "{responsibility}", "bogus",
                                            {{"responsibility", "coder"}}, {}, {}, counters)
                .value(),
            "coder");
}

}  // namespace
}  // namespace workspace
