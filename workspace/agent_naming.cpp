// The agents naming planner.
#include "workspace/agent_naming.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "base/cli_error.h"
#include "base/strings.h"
#include "vrelconfig/user_state.h"

namespace workspace {

namespace {

// Turns naming rules and the names already taken into one plan per agent. BuildAgentsNamingPlan
// first builds a namingRun from the merged policy and normalised inputs, then plans the agents one
// by one in input order and sorts the results at the end. A planned name comes from a pattern
// whose filled-in result must be a slug; a pattern with a sequence placeholder draws candidates
// from the two tables below until one is free. The run carries planned names and sequence counters
// from agent to agent, so input order decides who gets which name, and the first error ends the
// run.
constexpr std::array<std::string_view, 26> kClassicNames = {
    "alice", "bob",  "charlie", "dave",   "eve",   "frank",  "grace", "henry", "ivy",
    "jack",  "kate", "leo",     "mia",    "noah",  "olivia", "peter", "quinn", "rose",
    "sam",   "tara", "uma",     "victor", "wendy", "xavier", "yara",  "zoe"};
// Both tables must keep 26 filled entries: AgentsSequenceCandidate divides by a literal 26, and a
// shorter list would still compile, with empty names at its end. Reordering a table changes which
// names are handed out.
constexpr std::array<std::string_view, 26> kStarNames = {
    "sirius",  "vega",    "altair", "deneb",     "rigel",   "polaris", "arcturus",
    "capella", "antares", "spica",  "aldebaran", "procyon", "regulus", "bellatrix",
    "castor",  "pollux",  "mira",   "achernar",  "hadar",   "shaula",  "avior",
    "alnair",  "mintaka", "merak",  "dubhe",     "algol"};

// The same text serves as the sequence name and as the placeholder name. It is also spelled out in
// the default rules and in AgentsPatternNeedsSequence, so a rename has to reach all of them.
constexpr std::string_view kClassic = "classic-name";
constexpr std::string_view kStar = "star-name";

const AgentsNamingRule kDefaultLocalAlias{"{classic-name}", "classic-name"};
const AgentsNamingRule kDefaultGlobalAlias{"{user}-{classic-name}", "classic-name"};
// The sequence is blank on purpose of the rule's shape: the pattern draws on none. A custom global
// name pattern that uses {classic-name} or {star-name} finds no fallback here and must bring its
// own sequence.
const AgentsNamingRule kDefaultGlobalName{"{user}-{responsibility}", ""};
// The sequence is not used by this default pattern; it is the fallback for a custom worktree
// pattern with {classic-name} that leaves its sequence blank.
const AgentsNamingRule kDefaultWorktree{"{responsibility}", "classic-name"};

// A single dot passes and two in a row do not, so "example.com" gets through as a namespace while
// "a..com" is refused.
bool hasPathChars(std::string_view s) {
  return s.find('/') != std::string_view::npos || s.find('\\') != std::string_view::npos ||
         s.find("..") != std::string_view::npos;
}

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// One dot-separated part of a namespace. This is stricter than IsAgentsSlug, which allows 64
// characters and a dash at the end, so the two checks cannot stand in for each other.
bool isDNSLabel(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  if (!isLowerAlnum(s.front()) || !isLowerAlnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return isLowerAlnum(c) || c == '-'; });
}

// Pattern and sequence fall back separately. A local alias rule that sets only the pattern
// "{star-name}" still receives "classic-name" as its sequence, so a rule that wants star names has
// to set both.
AgentsNamingRule mergeRule(const AgentsNamingRule& r, const AgentsNamingRule& def) {
  AgentsNamingRule out = r;
  if (base::IsBlank(out.pattern)) out.pattern = def.pattern;
  if (base::IsBlank(out.sequence)) out.sequence = def.sequence;
  return out;
}

// Every "{name}" whose name matches [a-z0-9-]+, in order, with its position and length.
struct placeholder {
  size_t pos;
  size_t len;
  std::string name;
};
// Results are in ascending position and never overlap; ExpandAgentsNamingPattern relies on that to
// copy the text between them. Braces around anything else, such as "{Name}" or "{}", are passed
// over here without an error.
std::vector<placeholder> placeholders(std::string_view pattern) {
  std::vector<placeholder> out;
  size_t i = 0;
  while ((i = pattern.find('{', i)) != std::string_view::npos) {
    size_t j = i + 1;
    while (j < pattern.size() && (isLowerAlnum(pattern[j]) || pattern[j] == '-')) ++j;
    // The first test rules out an empty name and the second keeps the read of pattern[j] inside
    // the view.
    if (j > i + 1 && j < pattern.size() && pattern[j] == '}') {
      out.push_back({i, j + 1 - i, std::string(pattern.substr(i + 1, j - i - 1))});
      i = j + 1;
    } else {
      // Moves one character only, so that a placeholder behind a stray brace is still found: in
      // "{a{user}" the scan fails at 0 and then matches {user} at 2.
      ++i;
    }
  }
  return out;
}

bool contains(const AgentsNameSet& a, const std::string& s) { return a.contains(s); }

// Case is left alone, so "Global" stays as it is and planAgent refuses it.
std::string scopeOf(std::string_view s) {
  std::string t = base::Trimmed(s);
  return t.empty() ? "local" : t;
}

// Empty parts are skipped, which avoids leading or doubled slashes between parts. Slashes inside a
// part are kept, as in the agents directory ".agents/team".
std::string joinRel(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += "/";
    out += p;
  }
  return out;
}

}  // namespace

bool IsAgentsSlug(std::string_view s) {
  // The empty test must come before front(), which is undefined on an empty view. A dash may end a
  // slug but not start it.
  if (s.empty() || s.size() > 64 || !isLowerAlnum(s.front())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return isLowerAlnum(c) || c == '-'; });
}

std::string SanitizeSlug(std::string_view s) {
  // Separates a blank value from one that merely has no usable characters: " " gives "" while
  // "___" goes on and ends as "demo".
  if (base::TrimSpace(s).empty()) return "";
  std::string slug = base::CollapseToSlug(s, isLowerAlnum);
  return slug.empty() ? "demo" : slug;
}

// Keys come out in the order they are set here, because ordered_json keeps insertion order.
// Optional names are left out when empty, but work_path is written even when it is "", as it is
// for a repo_root agent.
nlohmann::ordered_json AgentsNamingAgentPlanJSON(const AgentsNamingAgentPlan& p) {
  nlohmann::ordered_json j;
  j["responsibility"] = p.responsibility;
  j["identity_scope"] = p.identity_scope;
  j["team_alias"] = p.team_alias;
  if (!p.global_name.empty()) j["global_name"] = p.global_name;
  if (!p.global_address.empty()) j["global_address"] = p.global_address;
  j["home_name"] = p.home_name;
  j["home_path"] = p.home_path;
  j["work_binding"] = p.work_binding;
  j["work_path"] = p.work_path;
  if (!p.worktree_name.empty()) j["worktree_name"] = p.worktree_name;
  if (!p.worktree_path.empty()) j["worktree_path"] = p.worktree_path;
  if (!p.branch_name.empty()) j["branch_name"] = p.branch_name;
  // Set before the loop so that a plan without checks still yields [] instead of a missing key.
  j["availability"] = nlohmann::ordered_json::array();
  for (const auto& c : p.availability) {
    // A braced list whose elements are all pairs starting with a string becomes a JSON object, so
    // each check is an object with four keys.
    j["availability"].push_back(
        {{"field", c.field}, {"value", c.value}, {"status", c.status}, {"source", c.source}});
  }
  return j;
}

AgentsNamingPolicy MergeAgentsNamingPolicy(const AgentsNamingPolicy& p) {
  // The initialisers are matched by position with the members of AgentsNamingPolicy, all of the
  // same type, so a swapped pair would compile and mix up the rules.
  return {mergeRule(p.local_alias, kDefaultLocalAlias),
          mergeRule(p.global_alias, kDefaultGlobalAlias),
          mergeRule(p.global_name, kDefaultGlobalName), mergeRule(p.worktree, kDefaultWorktree)};
}

// Expects a merged policy, since a blank pattern would hide a default that uses {user}. Without
// agents the answer is false whatever the patterns say.
bool AgentsNamingInputNeedsUser(const AgentsNamingPolicy& merged,
                                const std::vector<AgentsNamingAgentInput>& agents) {
  auto uses = [](const AgentsNamingRule& r) {
    return r.pattern.find("{user}") != std::string::npos;
  };
  for (const auto& a : agents) {
    // Looked at for every agent regardless of its work binding, so a worktree pattern with {user}
    // asks for a prefix even when all agents work in the repository root.
    if (uses(merged.worktree)) return true;
    if (scopeOf(a.identity_scope) == "global") {
      if (uses(merged.global_alias) || uses(merged.global_name)) return true;
    } else if (uses(merged.local_alias)) {
      return true;
    }
  }
  return false;
}

// The checks run from the most specific message to the most general: "a/b" is not a slug either,
// but is reported as a path problem. The label only shapes the message.
base::Result<std::string> NormalizeAgentsNamingField(std::string_view label,
                                                     std::string_view value) {
  std::string v = base::Trimmed(value);
  if (v.empty()) return base::Fail(base::UsageErrorf("{} must not be empty", label));
  if (hasPathChars(v)) {
    return base::Fail(base::UsageErrorf("{} {} must not contain path separators or path traversal",
                                        label, base::Quote(v)));
  }
  if (!IsAgentsSlug(v)) {
    return base::Fail(base::UsageErrorf(
        "{} {} must be a slug containing only lowercase letters, numbers, and dashes", label,
        base::Quote(v)));
  }
  return v;
}

base::Result<std::string> NormalizeAgentsNamespace(std::string_view value) {
  if (base::IsBlank(value)) return std::string();
  // Kept as typed so that messages quote what the user wrote, not the normalised domain.
  std::string given(value);
  std::string ns = vrelconfig::NormalizeDomain(base::Trimmed(value));
  if (ns.empty()) return base::Fail(base::UsageErrorf("namespace must not be empty"));
  // Also catches an empty label in the middle, so "a..com" gets the path message and never reaches
  // the label check.
  if (hasPathChars(ns)) {
    return base::Fail(base::UsageErrorf(
        "namespace {} must not contain path separators or path traversal", base::Quote(given)));
  }
  // Checked ahead of the split so that a dot at either end gets its own message instead of the one
  // about invalid labels.
  if (ns.front() == '.' || ns.back() == '.') {
    return base::Fail(
        base::UsageErrorf("namespace {} must not start or end with a dot", base::Quote(given)));
  }
  for (const auto& label : base::Split(ns, ".")) {
    if (!isDNSLabel(label)) {
      return base::Fail(
          base::UsageErrorf("namespace {} must contain valid DNS labels", base::Quote(given)));
    }
  }
  return ns;
}

base::Result<AgentsNameSet> NormalizeAgentsNameSet(std::string_view label,
                                                   const AgentsNameSet& set) {
  (void)label;
  // Names already taken only keep candidates out. They come from elsewhere (`vrel init --alias
  // Dev_2`, a branch the user made), and are compared as the services compare them, without
  // case; one that no slug can equal takes nothing from the planner.
  AgentsNameSet out;
  for (const auto& name : set) {
    std::string v = base::ToLowerASCII(base::Trimmed(name));
    // "ALICE" is stored as "alice" and blocks that candidate, while "feature/x" is dropped because
    // a planned name can never contain a slash.
    if (IsAgentsSlug(v)) out.insert(v);
  }
  return out;
}

// Checks only which fields a pattern names, not whether they have values. "{Name}" passes, since
// placeholders() does not see it; ExpandAgentsNamingPattern refuses it later for its leftover
// braces.
base::Result<void> ValidateAgentsPattern(std::string_view label, std::string_view pattern) {
  if (hasPathChars(pattern)) {
    return base::Fail(
        base::UsageErrorf("{} pattern {} must not contain path separators or path traversal", label,
                          base::Quote(pattern)));
  }
  for (const auto& ph : placeholders(pattern)) {
    if (ph.name != "user" && ph.name != kStar && ph.name != kClassic &&
        ph.name != "responsibility") {
      // In the format string "{{" and "}}" stand for literal braces, so the message shows the
      // field as {role}.
      return base::Fail(base::UsageErrorf("{} pattern {} references unsupported field {{{}}}",
                                          label, base::Quote(pattern), ph.name));
    }
  }
  return {};
}

// Decides whether a name may be retried with another candidate or is fixed by its fields.
bool AgentsPatternNeedsSequence(std::string_view pattern) {
  return pattern.find("{classic-name}") != std::string_view::npos ||
         pattern.find("{star-name}") != std::string_view::npos;
}

base::Result<void> ValidateAgentsSequence(std::string_view sequence) {
  if (sequence == kClassic || sequence == kStar) return {};
  return base::Fail(base::UsageErrorf("unsupported naming sequence {}", base::Quote(sequence)));
}

// The first 26 candidates are bare names, later ones carry a round number. Any sequence other than
// "star-name" reads the classic table, so callers validate the sequence first, and a negative
// index is out of range.
std::string AgentsSequenceCandidate(std::string_view sequence, int index) {
  const auto& list = sequence == kStar ? kStarNames : kClassicNames;
  if (index < 26) return std::string(list[static_cast<size_t>(index)]);
  // Index 26 gives j = 0 and "alice-01"; index 2599 gives j = 2573, which is entry 25 of round 99,
  // "zoe-99". That is the last one with a two-digit number, which matches the limit
  // kAgentsSequenceCandidates.
  int j = index - 26;
  return fmt::format("{}-{:02d}", list[static_cast<size_t>(j % 26)], j / 26 + 1);
}

base::Result<std::string> ExpandAgentsNamingPattern(std::string_view label,
                                                    std::string_view pattern,
                                                    const AgentsNamingFields& fields) {
  TRY(ValidateAgentsPattern(label, pattern));
  std::string out;
  std::string missing;
  size_t at = 0;
  for (const auto& ph : placeholders(pattern)) {
    out.append(pattern.substr(at, ph.pos - at));
    auto it = fields.find(ph.name);
    if (it == fields.end() || base::IsBlank(it->second)) {
      // The loop goes on after a gap, so when several fields have no value the last of them is the
      // one reported.
      missing = ph.name;
    } else {
      out += it->second;
    }
    // Moves past the closing brace; the text after the last placeholder is appended once the loop
    // is done.
    at = ph.pos + ph.len;
  }
  out.append(pattern.substr(at));
  if (!missing.empty()) {
    return base::Fail(base::UsageErrorf("{} pattern {} references unavailable field {{{}}}", label,
                                        base::Quote(pattern), missing));
  }
  // Any brace still present belongs to syntax that placeholders() did not recognise, or came in
  // with a field value.
  if (out.find_first_of("{}") != std::string::npos) {
    return base::Fail(base::UsageErrorf("{} pattern {} contains invalid field syntax", label,
                                        base::Quote(pattern)));
  }
  // Slug rules apply to the finished name, so literal text in the pattern counts too: "Bot-{user}"
  // fails on its capital letter.
  return NormalizeAgentsNamingField(label, out);
}

base::Result<std::string> NextAvailableAgentsName(std::string_view label, std::string_view pattern,
                                                  std::string_view sequence,
                                                  const AgentsNamingFields& fields,
                                                  const AgentsNameSet& existing,
                                                  const AgentsNameSet& planned,
                                                  AgentsNamingCounters& counters) {
  std::string pat = base::Trimmed(pattern);
  TRY(ValidateAgentsPattern(label, pat));
  std::string seq = base::Trimmed(sequence);
  // A fixed pattern has a single possible result, so a clash is an error at once and the sequence
  // is neither needed nor checked.
  if (!AgentsPatternNeedsSequence(pat)) {
    std::string name = TRY(ExpandAgentsNamingPattern(label, pat, fields));
    if (contains(existing, name) || contains(planned, name)) {
      // NextAvailableAgentsWorktreeName searches for the words "already in use" in this message;
      // changing them turns off its numbered names.
      return base::Fail(base::UsageErrorf("{} {} is already in use", label, base::Quote(name)));
    }
    return name;
  }
  if (seq.empty()) {
    return base::Fail(
        base::UsageErrorf("{} pattern {} requires a naming sequence", label, base::Quote(pat)));
  }
  TRY(ValidateAgentsSequence(seq));
  // The key holds the label and not the pattern, so local and global aliases, both labelled "team
  // alias", draw from one counter: after a local "alice" the next global alias is "pat-bob".
  std::string key = fmt::format("{}|{}", label, seq);
  // A new key starts at 0. The reference stays valid because std::map does not move its elements.
  int& counter = counters[key];
  while (counter < kAgentsSequenceCandidates) {
    AgentsNamingFields f = fields;
    // Only the rule's own sequence is filled in, so {star-name} under "classic-name" has no value
    // and is refused in the expansion.
    f[seq] = AgentsSequenceCandidate(seq, counter);
    std::string name = TRY(ExpandAgentsNamingPattern(label, pat, f));
    // Advanced before the clash test, so a taken candidate is used up for the whole run and the
    // loop always moves on.
    ++counter;
    if (!contains(existing, name) && !contains(planned, name)) return name;
  }
  return base::Fail(base::UsageErrorf("{} candidates exhausted for sequence {}", label, seq));
}

// Adds numbered names to NextAvailableAgentsName for fixed patterns: when "coder" is taken it
// tries "coder-2", "coder-3" and so on up to "coder-1000". Sequence patterns already have further
// candidates and go straight through.
base::Result<std::string> NextAvailableAgentsWorktreeName(
    std::string_view label, std::string_view pattern, std::string_view sequence,
    const AgentsNamingFields& fields, const AgentsNameSet& existing, const AgentsNameSet& planned,
    AgentsNamingCounters& counters) {
  std::string pat = base::Trimmed(pattern);
  if (AgentsPatternNeedsSequence(pat)) {
    return NextAvailableAgentsName(label, pattern, sequence, fields, existing, planned, counters);
  }
  auto first =
      NextAvailableAgentsName(label, pattern, sequence, fields, existing, planned, counters);
  if (first) return first;
  // Only a clash leads to numbering. Other errors, such as an unsupported field, would come back
  // for every number and are returned as they are.
  if (first.error().Message().find("already in use") == std::string::npos) return first;
  std::string base = TRY(ExpandAgentsNamingPattern(label, pat, fields));
  for (int n = 2; n <= 1000; ++n) {
    // The suffix counts towards the 64 characters of a slug. A base of 63 characters fails at "-2"
    // with the slug message instead of trying further numbers.
    std::string name = TRY(NormalizeAgentsNamingField(label, fmt::format("{}-{}", base, n)));
    if (!contains(existing, name) && !contains(planned, name)) return name;
  }
  return base::Fail(
      base::UsageErrorf("{} candidates exhausted for base {}", label, base::Quote(base)));
}

namespace {

// What a plan run knows: the merged policy, the normalised inputs, the names already taken and
// those the plan has handed out so far.
struct namingRun {
  AgentsNamingPolicy policy;
  std::string agents_dir;
  std::string ns;
  std::string prefix;
  // Names taken before the run, in lower case and slugs only; they do not change while agents are
  // planned.
  AgentsNameSet aliases, globals, homes, worktrees, branches;
  // Names reserved or handed out in this run. They grow with each agent and are checked alongside
  // the sets above.
  AgentsNameSet planned_aliases, planned_globals, planned_homes, planned_worktrees,
      planned_branches;
  AgentsNamingCounters counters;
};

// The agents directory: a relative path inside the repository ("agents", ".agents/team"), each
// of its parts a plain name, so that the planned paths stay under the repository.
base::Result<std::string> normalizeAgentsDir(std::string_view value) {
  std::string v = base::Trimmed(value);
  if (v.empty()) return std::string("agents");
  auto refuse = [&](std::string_view why) {
    return base::Fail(base::UsageErrorf("agents-dir {} {}", base::Quote(v), why));
  };
  if (v.starts_with('/')) return refuse("must be a relative path inside the repository");
  std::vector<std::string> parts;
  for (const auto& part : base::Split(v, "/")) {
    if (part.empty()) continue;
    if (part == "." || part == "..") return refuse("must not contain path traversal");
    // The unsigned parameter matters: where char is signed, bytes above 0x7f would be negative and
    // fail the first comparison, so UTF-8 directory names would be refused.
    bool plain = std::ranges::all_of(
        part, [](unsigned char c) { return c >= 0x20 && c != 0x7f && c != '\\'; });
    if (!plain) return refuse("must not contain backslashes or control characters");
    // Collecting the parts and joining them again drops doubled and trailing slashes:
    // ".agents//team/" becomes ".agents/team".
    parts.push_back(part);
  }
  if (parts.empty()) return refuse("must name a directory");
  return base::Join(parts, "/");
}

base::Result<namingRun> startNamingRun(const AgentsNamingInput& in) {
  namingRun r;
  r.policy = MergeAgentsNamingPolicy(in.policy);
  r.agents_dir = TRY(normalizeAgentsDir(in.agents_dir));
  r.ns = TRY(NormalizeAgentsNamespace(in.ns));
  r.prefix = base::Trimmed(in.identity_prefix);
  // The prefix is demanded and checked only when a pattern in use needs it. Otherwise an empty or
  // odd prefix, such as "Pat", does no harm to a purely local layout.
  if (AgentsNamingInputNeedsUser(r.policy, in.agents)) {
    if (r.prefix.empty()) {
      return base::Fail(base::UsageErrorf(
          "identity prefix is required for this agents layout because at least one naming "
          "pattern uses {{user}}; pass --identity-prefix or set TELVO_IDENTITY_PREFIX, "
          "TELVO_HUMAN, or USER"));
    }
    r.prefix = TRY(NormalizeAgentsNamingField("user", r.prefix));
  }
  r.aliases = TRY(NormalizeAgentsNameSet("existing team alias", in.existing_team_aliases));
  r.globals = TRY(NormalizeAgentsNameSet("existing global name", in.existing_global_names));
  r.homes = TRY(NormalizeAgentsNameSet("existing home name", in.existing_home_names));
  r.worktrees = TRY(NormalizeAgentsNameSet("existing worktree name", in.existing_worktree_names));
  r.branches = TRY(NormalizeAgentsNameSet("existing branch name", in.existing_branch_names));

  // What agents already have is theirs: no other agent may be planned onto it.
  for (const auto& agent : in.agents) {
    if (!base::IsBlank(agent.existing_alias)) {
      // Reserved before any agent is planned, so an agent early in the list cannot take a name
      // that a later one already holds. Lower case is needed because candidates are lower-case
      // slugs.
      r.planned_aliases.insert(base::ToLowerASCII(base::Trimmed(agent.existing_alias)));
    }
    if (!base::IsBlank(agent.existing_global_name)) {
      r.planned_globals.insert(base::ToLowerASCII(base::Trimmed(agent.existing_global_name)));
    }
    if (!base::IsBlank(agent.existing_worktree_name)) {
      std::string w = base::ToLowerASCII(base::Trimmed(agent.existing_worktree_name));
      r.planned_worktrees.insert(w);
      // A worktree and its branch share one name, so an existing worktree name is reserved as
      // both.
      r.planned_branches.insert(w);
    }
  }
  return r;
}

// The team alias and, for a global agent, the global name and address of one agent.
base::Result<void> planAgentNames(namingRun& r, const AgentsNamingAgentInput& agent,
                                  const AgentsNamingFields& fields, AgentsNamingAgentPlan& p) {
  const std::string& scope = p.identity_scope;
  // Puts the agent in front of the naming error, so the user can tell which entry of the layout
  // failed.
  auto wrap = [&](const base::Error& e) {
    return base::Fail(base::Errorf("agent {}: {}", base::Quote(p.responsibility), e));
  };
  const AgentsNamingRule& alias_rule =
      scope == "global" ? r.policy.global_alias : r.policy.local_alias;
  std::string alias_source = "existing team aliases and current plan";
  if (!base::IsBlank(agent.existing_alias)) {
    // Kept in its own spelling and not run through the slug check; only the lower-case copy
    // reserved by startNamingRun takes part in comparisons.
    p.team_alias = base::Trimmed(agent.existing_alias);
    alias_source = "existing agent identity";
  } else {
    auto alias = NextAvailableAgentsName("team alias", alias_rule.pattern, alias_rule.sequence,
                                         fields, r.aliases, r.planned_aliases, r.counters);
    if (!alias) return wrap(alias.error());
    p.team_alias = *alias;
    r.planned_aliases.insert(*alias);
  }
  std::string global_source = "existing namespace addresses and current plan";
  if (scope == "global") {
    if (!base::IsBlank(agent.existing_global_name)) {
      p.global_name = base::Trimmed(agent.existing_global_name);
      global_source = "existing agent identity";
    } else {
      auto name = NextAvailableAgentsName("global name", r.policy.global_name.pattern,
                                          r.policy.global_name.sequence, fields, r.globals,
                                          r.planned_globals, r.counters);
      if (!name) return wrap(name.error());
      p.global_name = *name;
      r.planned_globals.insert(*name);
    }
    // Without a namespace the agent still gets a global name but no address. With "example.com"
    // the address is "example.com/pat-reviewer".
    if (!r.ns.empty()) p.global_address = r.ns + "/" + p.global_name;
  }
  p.availability.push_back({"team_alias", p.team_alias,
                            alias_source == "existing agent identity" ? "existing" : "available",
                            alias_source});
  // Can be reported as available because planAgent has already refused a home that exists or is
  // planned.
  p.availability.push_back(
      {"home", p.home_name, "available", "existing home paths and current plan"});
  if (!p.global_name.empty()) {
    p.availability.push_back({"global_name", p.global_name,
                              global_source == "existing agent identity" ? "existing" : "available",
                              global_source});
  }
  return {};
}

// The worktree and branch of a git_worktree agent.
base::Result<void> planAgentWorktree(namingRun& r, const AgentsNamingAgentInput& agent,
                                     const AgentsNamingFields& fields, AgentsNamingAgentPlan& p) {
  // One name has to be free as a worktree and as a branch, so both sets are merged. With a branch
  // "coder" and no such worktree, the result is still "coder-2".
  AgentsNameSet taken = r.worktrees;
  taken.insert(r.branches.begin(), r.branches.end());
  AgentsNameSet planned = r.planned_worktrees;
  planned.insert(r.planned_branches.begin(), r.planned_branches.end());
  base::Result<std::string> name = base::Trimmed(agent.existing_worktree_name);
  if (name->empty()) {
    name = NextAvailableAgentsWorktreeName("worktree name", r.policy.worktree.pattern,
                                           r.policy.worktree.sequence, fields, taken, planned,
                                           r.counters);
    if (!name)
      return base::Fail(base::Errorf("agent {}: {}", base::Quote(p.responsibility), name.error()));
  }
  r.planned_worktrees.insert(*name);
  r.planned_branches.insert(*name);
  p.worktree_name = *name;
  p.branch_name = *name;
  p.worktree_path = joinRel({r.agents_dir, "worktrees", *name});
  // Only worktree agents get a work path; for repo_root it stays empty.
  p.work_path = p.worktree_path;
  p.availability.push_back({"worktree", *name, "available", "existing worktrees and current plan"});
  p.availability.push_back({"branch", *name, "available", "existing branches and current plan"});
  return {};
}

base::Result<AgentsNamingAgentPlan> planAgent(namingRun& r, const AgentsNamingAgentInput& agent) {
  std::string resp = TRY(NormalizeAgentsNamingField("responsibility", agent.responsibility));
  std::string scope = scopeOf(agent.identity_scope);
  if (scope != "local" && scope != "global") {
    return base::Fail(base::UsageErrorf("agent {} has unsupported identity_scope {}",
                                        base::Quote(resp), base::Quote(scope)));
  }
  std::string work = base::Trimmed(agent.work_binding);
  if (work.empty()) work = "repo_root";
  if (work != "repo_root" && work != "git_worktree") {
    return base::Fail(base::UsageErrorf("agent {} has unsupported work {}", base::Quote(resp),
                                        base::Quote(work)));
  }
  // The home is named after the responsibility and gets no numbered alternative, so the same
  // responsibility twice in one input is an error.
  if (r.homes.contains(resp) || r.planned_homes.contains(resp)) {
    return base::Fail(
        base::UsageErrorf("agent home {} is already planned or exists", base::Quote(resp)));
  }
  r.planned_homes.insert(resp);
  // These are the only fields with fixed values; the sequence field is added per candidate in
  // NextAvailableAgentsName.
  AgentsNamingFields fields{{"user", r.prefix}, {"responsibility", resp}};

  AgentsNamingAgentPlan p;
  p.responsibility = resp;
  p.identity_scope = scope;
  p.home_name = resp;
  p.home_path = joinRel({r.agents_dir, "home", resp});
  p.work_binding = work;
  TRY(planAgentNames(r, agent, fields, p));
  // Runs after planAgentNames, which puts the worktree and branch checks last in the availability
  // list.
  if (work == "git_worktree") TRY(planAgentWorktree(r, agent, fields, p));
  return p;
}

}  // namespace

base::Result<std::vector<AgentsNamingAgentPlan>> BuildAgentsNamingPlan(
    const AgentsNamingInput& in) {
  // Sets and counters live in this local, so calls are independent and the same input gives the
  // same plan.
  namingRun r = TRY(startNamingRun(in));
  std::vector<AgentsNamingAgentPlan> plans;
  // Planning has to finish before the sort, because names go out in the caller's order. An error
  // returns at once and drops the plans made so far.
  for (const auto& agent : in.agents) plans.push_back(TRY(planAgent(r, agent)));
  std::stable_sort(plans.begin(), plans.end(), [](const auto& a, const auto& b) {
    return a.responsibility < b.responsibility;
  });
  return plans;
}

}  // namespace workspace
