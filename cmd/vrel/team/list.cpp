// `vrel team list`, `vrel id team list`: this worktree's team memberships.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/team/commands.h"
#include "vrelconfig/fs_util.h"
#include "workspace/team_membership_verbs.h"

namespace vrelcli {

// Turns tab-separated lines into padded columns in two passes: the first finds the widest cell of
// each column, the second pads to that width plus two spaces. With ACTIVE as the widest cell (6),
// a `*` gets 6 + 2 - 1 = 7 spaces, so the next column starts at offset 8.
std::string AlignColumns(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : base::Split(text, "\n")) rows.push_back(base::Split(line, "\t"));
  // The piece after the final newline would otherwise be printed as an extra blank line.
  if (!rows.empty() && rows.back().size() == 1 && rows.back()[0].empty()) rows.pop_back();
  std::vector<size_t> widths;
  for (const auto& r : rows) {
    // The last cell of a row is neither measured nor padded, so lines carry no trailing spaces.
    for (size_t i = 0; i + 1 < r.size(); ++i) {
      if (widths.size() <= i) widths.push_back(0);
      widths[i] = std::max(widths[i], r[i].size());
    }
  }
  std::string out;
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) {
      out += r[i];
      if (i + 1 < r.size()) out.append(widths[i] + 2 - r[i].size(), ' ');
    }
    out += "\n";
  }
  return out;
}

base::Result<void> RunTeamList(App& app) {
  std::string dir = TRY(vrelconfig::CurrentDir());
  workspace::TeamList list = TRY(workspace::ListTeamMemberships(dir));
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  std::string table = "ACTIVE\tTEAM\tALIAS\tIDENTITY\tISSUED\n";
  for (const auto& m : list.memberships) {
    nlohmann::ordered_json item{{"team_id", m.team_id}, {"alias", m.alias}};
    // Scope and issue time are left out of the JSON when unknown, while the table shows `-` in
    // their place.
    if (!m.identity_scope.empty()) item["identity_scope"] = m.identity_scope;
    if (!m.issued_at.empty()) item["issued_at"] = m.issued_at;
    item["active"] = m.active;
    items.push_back(std::move(item));
    // An inactive row starts with an empty cell, which AlignColumns still pads, so the team ids
    // stay in line under TEAM.
    table += fmt::format("{}\t{}\t{}\t{}\t{}\n", m.active ? "*" : "", SafeTerminalLine(m.team_id),
                         SafeTerminalLine(m.alias),
                         m.identity_scope.empty() ? "-" : SafeTerminalLine(m.identity_scope),
                         m.issued_at.empty() ? "-" : SafeTerminalLine(m.issued_at));
  }
  PrintOutput(
      app, nlohmann::ordered_json{{"active_team", list.active_team}, {"memberships", items}}, [&] {
        if (list.memberships.empty()) return std::string("No team memberships.\n");
        return AlignColumns(table);
      });
  return {};
}

}  // namespace vrelcli
