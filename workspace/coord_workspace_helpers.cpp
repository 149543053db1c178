/*
 * Helpers for role names, aliases and displayed paths. Roles are compared in a normalised form,
 * but a match yields the spelling used in the team's bundle. ResolveRole joins the role steps: it
 * fetches the names and then selects among them, and it falls back to the normalised request when
 * there is no list to select from. The alias and path helpers stand apart from that flow.
 */
#include "workspace/coord_workspace_helpers.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/cli_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "telvo/client.h"

namespace workspace {

namespace fs = std::filesystem;

namespace {

constexpr auto kWorkspaceTeamTimeout = std::chrono::seconds(15);

// Plain comparisons do not depend on the locale and accept negative char values, for which
// std::isspace is undefined.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isRoleWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// ---- roles ----

std::string NormalizeWorkspaceRole(std::string_view role) {
  // Joins the words with single spaces and lowers them: "  Code   Reviewer " becomes "code
  // reviewer", and blank input gives "".
  std::string out;
  size_t i = 0;
  while (i < role.size()) {
    while (i < role.size() && isSpace(role[i])) ++i;
    size_t start = i;
    while (i < role.size() && !isSpace(role[i])) ++i;
    // After trailing white space no word is left, and this keeps a stray space off the end.
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(role.substr(start, i - start));
    }
  }
  return base::ToLowerASCII(out);
}

bool IsValidWorkspaceRole(std::string_view role) {
  std::string n = NormalizeWorkspaceRole(role);
  // Limits apply to the normalised form, so extra spaces do not count towards the 50 bytes and
  // capitals are accepted. "QA Lead" passes; "a b c" fails for its three words and "c++" for its
  // plus signs.
  if (n.empty() || n.size() > 50) return false;
  std::vector<std::string> words = base::Split(n, " ");
  if (words.size() > 2) return false;
  return std::ranges::all_of(words, [](const std::string& w) {
    return !w.empty() && std::ranges::all_of(w, isRoleWordChar);
  });
}

base::Result<std::vector<std::string>> FetchAvailableRoles(const base::Context& ctx,
                                                           telvo::Client& client) {
  auto active = client.ActiveTeamRoles(ctx.WithTimeout(kWorkspaceTeamTimeout), "", "", false);
  if (!active) return base::Fail(base::Errorf("fetching team roles: {}", active.error()));
  std::vector<std::string> names;
  for (const auto& [name, def] : active->roles) names.push_back(name);
  std::ranges::sort(names);
  return names;
}

base::Result<std::string> SelectRoleFromAvailableRoles(std::string_view requested,
                                                       const std::vector<std::string>& roles,
                                                       bool interactive,
                                                       const RoleChooser& choose) {
  // From normalised name to the bundle's own spelling. If two names normalise alike the later one
  // in the list wins: with "Dev" and "dev" in sorted order that is "dev".
  std::map<std::string, std::string> by_normalized;
  for (const auto& r : roles) {
    std::string n = NormalizeWorkspaceRole(r);
    if (!n.empty()) by_normalized[n] = r;
  }
  std::string available = base::Join(roles, ", ");
  auto lookup = [&](const std::string& n) -> base::Result<std::string> {
    auto it = by_normalized.find(n);
    if (it == by_normalized.end()) {
      return base::Fail(
          base::UsageErrorf("invalid role {}; available roles: {}", base::Quote(n), available));
    }
    return it->second;
  };
  std::string n = NormalizeWorkspaceRole(requested);
  // A name that was given is looked up even in interactive mode; the chooser runs only when there
  // is none.
  if (!n.empty()) return lookup(n);
  if (!interactive) {
    return base::Fail(base::UsageErrorf("no role specified; available roles: {}", available));
  }
  std::string chosen = TRY(choose(roles));
  // The choice takes the same lookup as a typed name, so an answer that is not in the list is
  // refused.
  return lookup(NormalizeWorkspaceRole(chosen));
}

base::Result<std::string> ResolveRole(const base::Context& ctx, telvo::Client& client,
                                      std::string_view requested, bool interactive,
                                      const RoleChooser& choose, Report& report) {
  // Comes first because the two fallbacks below return the name without matching it against a
  // list.
  TRY(base::RefuseControlCharacters("role name", requested));
  auto roles = FetchAvailableRoles(ctx, client);
  // A failed fetch is not fatal: it is noted in the debug report and the normalised request is
  // used as it is. On this path a blank request yields "" and the chooser is not called, even in
  // interactive mode.
  if (!roles) {
    report.Debug(fmt::format("fetch roles: {}", roles.error().Message()));
    return NormalizeWorkspaceRole(requested);
  }
  if (roles->empty()) return NormalizeWorkspaceRole(requested);
  return SelectRoleFromAvailableRoles(requested, *roles, interactive, choose);
}

// ---- aliases ----

base::Result<std::set<std::string>> FetchWorkspaceTeamAliases(const base::Context& ctx,
                                                              telvo::Client& client,
                                                              std::string_view workspace_id) {
  auto list = client.WorkspaceTeam(ctx.WithTimeout(kWorkspaceTeamTimeout), "", "", false, false,
                                   false, base::TrimSpace(workspace_id), 0);
  if (!list) return base::Fail(base::Errorf("list team aliases: {}", list.error()));
  std::set<std::string> aliases;
  for (const auto& w : list->workspaces) {
    // Trimmed and lowered, so " Dev-1" and "dev-1" make one entry. A caller must lower an alias
    // before looking it up in the set.
    std::string a = base::ToLowerASCII(base::TrimSpace(w.alias));
    if (!a.empty()) aliases.insert(a);
  }
  return aliases;
}

bool IsValidWorkspaceAlias(std::string_view alias) {
  std::string_view a = base::TrimSpace(alias);
  // The emptiness test must precede a[0]. Surrounding blanks are ignored, so " dev-1 " is valid
  // here and whoever stores the alias has to trim it.
  if (a.empty() || a.size() > 64 || !isAlnum(a[0])) return false;
  return std::ranges::all_of(a.substr(1),
                             [](char c) { return isAlnum(c) || c == '_' || c == '-'; });
}

// ---- paths ----

namespace {

std::string cleanPath(std::string_view p) {
  // Works on the text alone, without resolving links: "/srv/a/../b/" becomes "/srv/b/" and then
  // loses its slash. The loop leaves a lone "/" intact.
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

}  // namespace

std::string AbbreviateUserHome(std::string_view path) {
  std::string_view p = base::TrimSpace(path);
  if (p.empty()) return "";
  const char* home_env = std::getenv("HOME");
  // Without a home directory the path is returned trimmed but not normalised.
  if (home_env == nullptr || *home_env == '\0') return std::string(p);
  std::string home = cleanPath(home_env);
  std::string cleaned = cleanPath(p);
  if (cleaned == home) return "~";
  // Matching with the slash included keeps "/home/u" from shortening "/home/u2/src", while
  // "/home/u/src" becomes "~/src". With "/" as home, paths below it stay absolute.
  if (home != "/" && cleaned.starts_with(home + "/")) return "~/" + cleaned.substr(home.size() + 1);
  return cleaned;
}

}  // namespace workspace
