// `vrel roles show|list|history|set|add|activate|reset|deactivate`: the team's versioned roles
// bundle (workspace/coord_roles.h); these commands read the flags and print.
#include "cmd/vrel/coordination/roles.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "cmd/vrel/coordination/commands.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "telvo/roles_bundle.h"
#include "vrelid/encoding/wire_json.h"
#include "workspace/coord_roles.h"

namespace vrelcli {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Flag values for the roles subcommands, held in one object that their callbacks share. Each
// command reads only the fields it registered flags for, and the defaults here stand for flags not
// given.
struct rolesFlags {
  std::string role_name;  // --role-name and --role share it: the last one given wins
  bool all_roles = false;
  int limit = 20;
  std::string bundle_json;
  std::string bundle_file;
  std::string title;
  std::string playbook;
  std::string playbook_file;
  bool replace = false;
};

// A file's content, or all of standard input for "-".
base::Result<std::string> readInput(App& app, std::string_view path) {
  // Standard input is read to its end, so a second read for the same command would find nothing
  // left.
  if (path == "-") return app.In().ReadAll();
  return base::ReadFile(std::string(path));
}

// The playbook trimmed, each line trimmed, blank lines dropped.
std::string playbookLines(std::string_view playbook) {
  std::string out;
  // Trimming each line also removes its indentation, so nested Markdown lists come out flat. This
  // affects the text output only; the JSON is built from the response itself.
  for (const auto& line : base::Split(base::TrimSpace(playbook), "\n")) {
    std::string_view l = base::TrimSpace(line);
    if (l.empty()) continue;
    // Playbooks come from the service, so each line is passed through SafeTerminalLine before it
    // is printed. The newline is added afterwards, which keeps the line structure under this
    // function's control.
    out += SafeTerminalLine(l);
    out += '\n';
  }
  return out;
}

// Builds the text form of `roles show`: a version header, then either the one selected role or the
// whole list. The role name appears in the header even when the response has no selected role to
// go with it.
std::string formatTeamRolesShow(const telvo::ActiveTeamRolesResponse& r,
                                std::string_view role_name) {
  std::string out = fmt::format("Team Roles v{}\n", r.version);
  if (!role_name.empty()) out += fmt::format("Role: {}\n", SafeTerminalLine(role_name));
  // A selected role takes precedence and ends the output here, so the list below is reached only
  // when none is set.
  if (r.selected_role) {
    out += fmt::format("\n## Role: {}\n", SafeTerminalLine(r.selected_role->title));
    out += playbookLines(r.selected_role->playbook_md);
    return out;
  }
  if (r.roles.empty()) {
    out += "\nNo roles configured for this team. Add roles with `vrel roles add`.\n";
    return out;
  }
  out += "\n## Roles\n";
  for (const auto& [name, def] : r.roles) {  // std::map: ascending byte order
    std::string_view title = base::TrimSpace(def.title);
    // A blank title falls back to the role's key, so no heading is left empty.
    out +=
        fmt::format("\n### {}\n", SafeTerminalLine(title.empty() ? std::string_view(name) : title));
    // playbookLines would return empty text for a blank playbook, hence the explicit placeholder.
    out += base::IsBlank(def.playbook_md) ? "(no playbook)\n" : playbookLines(def.playbook_md);
  }
  return out;
}

}  // namespace

// The columns are separated by tabs. For version 3, active, created at "t", id "x" and creator "
// ann ", the result is "v3", "active", "t", "x" and "ann", with the creator trimmed.
std::string FormatVersionHistoryLine(int64_t version, bool active, std::string_view created_at,
                                     std::string_view id,
                                     const std::optional<std::string>& created_by) {
  std::string line = fmt::format("v{}\t{}\t{}\t{}", version, active ? "active" : "inactive",
                                 SafeTerminalLine(created_at), SafeTerminalLine(id));
  // A missing or blank creator adds no tab either, so such a line has four columns instead of
  // five. Code that splits these lines must allow for both.
  if (created_by && !base::IsBlank(*created_by)) {
    line += "\t" + SafeTerminalLine(base::TrimSpace(*created_by));
  }
  return line + "\n";
}

namespace {

// Decides which role name to ask for, lets the workspace layer settle the final one, then prints
// from what came back.
base::Result<void> runTeamRolesShow(App& app, const rolesFlags& f,
                                    const std::vector<std::string>& args) {
  std::string requested = f.role_name;
  // The flag wins over the positional argument; a flag holding only blanks counts as not given.
  // With neither, the requested name stays blank and the choice is left to ShowTeamRoles.
  if (base::IsBlank(requested) && !args.empty()) requested = args[0];
  // The check for control characters is handed over as a callback because the name finally used is
  // settled inside ShowTeamRoles and need not be the one typed here.
  workspace::TeamRolesShown shown = TRY(workspace::ShowTeamRoles(
      app.Ctx(), SelectionOptionsOf(app), requested, f.all_roles,
      [](std::string_view name) { return RefuseControlCharacters("role name", name); }));
  // The name reported back, not the requested one, drives all the output below. When it is empty,
  // no single role was singled out.
  const std::string& sent = shown.role_name;
  ojson out = ojson::object();
  // Both keys carry the same value and appear together or not at all, so a reader of the JSON can
  // test for either one.
  if (!sent.empty()) {
    out["role_name"] = sent;
    out["role"] = sent;
  }
  out["only_selected"] = !sent.empty();
  out["team_roles"] = telvo::ToJSON(shown.roles);
  PrintOutput(app, out, [&] { return formatTeamRolesShow(shown.roles, sent); });
  return {};
}

// Reduces the active bundle to name and title pairs; playbooks are left out of both output forms.
base::Result<void> runRolesList(App& app) {
  telvo::ActiveTeamRolesResponse r =
      TRY(workspace::ActiveTeamRoles(app.Ctx(), SelectionOptionsOf(app)));
  struct item {
    std::string name, title;
  };
  std::vector<item> items;
  for (const auto& [name, def] : r.roles) {
    std::string title(base::TrimSpace(def.title));
    // A role with a blank title is listed under its name, so the JSON always has a title to show.
    // The text output relies on this equality to drop the second column.
    items.push_back({name, title.empty() ? name : title});
  }
  // JSON and text both walk this one vector, so sorting it by name gives them the same order.
  std::ranges::sort(items, {}, &item::name);
  ojson list = ojson::array();
  for (const auto& i : items) list.push_back(ojson{{"name", i.name}, {"title", i.title}});
  PrintOutput(app, ojson{{"roles", list}}, [&] {
    if (items.empty()) return std::string("No roles defined.\n");
    std::string out;
    for (const auto& i : items) {
      // One column when the title adds nothing: name "dev" with title "dev" prints "dev", while
      // title "Developer" prints "dev", a tab and "Developer".
      out += i.title == i.name
                 ? SafeTerminalLine(i.name) + "\n"
                 : fmt::format("{}\t{}\n", SafeTerminalLine(i.name), SafeTerminalLine(i.title));
    }
    return out;
  });
  return {};
}

base::Result<void> runRolesHistory(App& app, const rolesFlags& f) {
  telvo::TeamRolesHistoryResponse r =
      TRY(workspace::TeamRolesHistory(app.Ctx(), SelectionOptionsOf(app), f.limit));
  // The JSON form is the full response; the text form below keeps only the columns of
  // FormatVersionHistoryLine.
  PrintOutput(app, telvo::ToJSON(r), [&] {
    if (r.team_roles_versions.empty()) return std::string("No team roles versions.\n");
    std::string out;
    for (const auto& v : r.team_roles_versions) {
      out += FormatVersionHistoryLine(v.version, v.is_active, v.created_at, v.team_roles_id,
                                      v.created_by_alias);
    }
    return out;
  });
  return {};
}

// Picks the bundle text from exactly one of two sources. Values are trimmed first, so a flag
// holding only blanks is treated as absent in both checks.
base::Result<std::string> resolveRolesBundleDocument(App& app, const rolesFlags& f) {
  std::string_view json_text = base::TrimSpace(f.bundle_json);
  std::string_view file = base::TrimSpace(f.bundle_file);
  if (!json_text.empty() && !file.empty()) {
    return base::Fail(UsageErrorf("use only one of --bundle-json or --bundle-file"));
  }
  if (json_text.empty() && file.empty()) {
    return base::Fail(UsageErrorf("missing required flag: --bundle-json or --bundle-file"));
  }
  // Inline JSON is returned trimmed; a file's content is returned as read. Neither is parsed here,
  // so a malformed document passes this function.
  if (!json_text.empty()) return std::string(json_text);
  return readInput(app, file);
}

base::Result<void> runRolesSet(App& app, const rolesFlags& f) {
  // The document is settled before SetTeamRoles is called, so a wrong mix of flags or an
  // unreadable file fails without creating a version.
  std::string doc = TRY(resolveRolesBundleDocument(app, f));
  telvo::CreateTeamRolesResponse created =
      TRY(workspace::SetTeamRoles(app.Ctx(), SelectionOptionsOf(app), doc));
  // "activated" is a constant of this command and is not read from the response.
  ojson out{
      {"team_roles_id", created.team_roles_id}, {"version", created.version}, {"activated", true}};
  PrintOutput(app, out, [&] {
    return fmt::format("Activated team roles v{} ({})\n", created.version,
                       SafeTerminalLine(created.team_roles_id));
  });
  return {};
}

// Follows the same rule as resolveRolesBundleDocument: exactly one source, with blank values
// counted as absent. It can still return blank text when the file has no content, which
// runRolesAdd checks for.
base::Result<std::string> resolveRolesAddPlaybook(App& app, const rolesFlags& f) {
  std::string_view text = base::TrimSpace(f.playbook);
  std::string_view file = base::TrimSpace(f.playbook_file);
  if (!text.empty() && !file.empty()) {
    return base::Fail(UsageErrorf("use only one of --playbook or --playbook-file"));
  }
  if (!text.empty()) return std::string(text);
  if (!file.empty()) return readInput(app, file);  // kept as written, blank lines included
  return base::Fail(UsageErrorf("missing required flag: --playbook or --playbook-file"));
}

// Adds or updates one role. All local checks come before AddTeamRole, so bad input leaves the
// team's active bundle untouched.
base::Result<void> runRolesAdd(App& app, const rolesFlags& f, const std::string& arg) {
  std::string name(base::TrimSpace(arg));
  if (name.empty()) return base::Fail(UsageErrorf("role-name is required"));
  // Checked after trimming, so a stray newline at either end of the argument is dropped, while a
  // control character inside the name is refused.
  TRY(RefuseControlCharacters("role name", name));
  std::string playbook = TRY(resolveRolesAddPlaybook(app, f));
  // Only a file or standard input can get here blank, since inline text was already found to be
  // non-empty.
  if (base::IsBlank(playbook)) {
    return base::Fail(UsageErrorf("role playbook is empty; pass --playbook or --playbook-file"));
  }
  std::string title(base::TrimSpace(f.title));
  // The JSON and the stored role therefore always carry a title, even when --title is absent or
  // blank.
  if (title.empty()) title = name;

  // Passing the replace flag down leaves the decision about an existing role of the same name to
  // the workspace layer, which reports the outcome in added.
  workspace::TeamRoleAdded added = TRY(
      workspace::AddTeamRole(app.Ctx(), SelectionOptionsOf(app), name, title, playbook, f.replace));
  const telvo::CreateTeamRolesResponse& created = added.created;
  bool replaced = added.replaced;
  ojson out{{"team_roles_id", created.team_roles_id},
            {"version", created.version},
            {"activated", true},
            {"role_name", name},
            {"title", title},
            {"replaced", replaced}};
  // "unchanged" is written only when it is true, whereas "replaced" is always present. A reader
  // should take a missing "unchanged" as false.
  if (added.unchanged) out["unchanged"] = true;
  PrintOutput(app, out, [&] {
    // This case must be tested first: the message further down says that a role was added or
    // updated, which would be untrue when nothing changed.
    if (added.unchanged) {
      return fmt::format(
          "Role {} is already active with this title and playbook in team roles "
          "v{} ({}); nothing to do\n",
          SafeTerminalLine(name), created.version, SafeTerminalLine(created.team_roles_id));
    }
    return fmt::format("{} role {} and activated team roles v{} ({})\n",
                       replaced ? "Updated" : "Added", SafeTerminalLine(name), created.version,
                       SafeTerminalLine(created.team_roles_id));
  });
  return {};
}

base::Result<void> runRolesActivate(App& app, const std::string& arg) {
  telvo::ActivateTeamRolesResponse r =
      TRY(workspace::ActivateTeamRoles(app.Ctx(), SelectionOptionsOf(app), arg));
  // The response's active_team_roles_id is published as "team_roles_id", the same key that `set`
  // and `add` use, so scripts can read the id in one way.
  ojson out{{"team_roles_id", r.active_team_roles_id}, {"activated", r.activated}};
  PrintOutput(app, out, [&] {
    return fmt::format("Activated team roles {}\n", SafeTerminalLine(r.active_team_roles_id));
  });
  return {};
}

base::Result<void> runRolesReset(App& app) {
  telvo::ResetTeamRolesResponse r =
      TRY(workspace::ResetTeamRoles(app.Ctx(), SelectionOptionsOf(app)));
  // Unlike `set` and `activate`, this prints the response's own JSON, so its keys follow
  // telvo::ToJSON.
  PrintOutput(app, telvo::ToJSON(r), [&] {
    return fmt::format("Reset team roles to default (v{}, {})\n", r.version,
                       SafeTerminalLine(r.active_team_roles_id));
  });
  return {};
}

base::Result<void> runRolesDeactivate(App& app) {
  telvo::DeactivateTeamRolesResponse r =
      TRY(workspace::DeactivateTeamRoles(app.Ctx(), SelectionOptionsOf(app)));
  // Deactivating still yields a version and an id, since an empty bundle takes the active one's
  // place; both are reported.
  PrintOutput(app, telvo::ToJSON(r), [&] {
    return fmt::format("Deactivated team roles (v{}, {})\n", r.version,
                       SafeTerminalLine(r.active_team_roles_id));
  });
  return {};
}

}  // namespace

void AddRolesCommands(Command& root, App& app) {
  auto& roles = root.AddCommand("roles", "Read and manage team roles bundles and role definitions");
  roles.group_id = "coordination";
  // The callbacks keep this pointer and run after this function has returned, so the object is
  // made through root and must not become a local variable. They also hold app by reference, so
  // app has to outlive the command tree.
  rolesFlags* f = root.Make<rolesFlags>();

  auto& show =
      roles.AddCommand("show [role-name]", "Show role guidance from the active team roles bundle");
  // Zero arguments are allowed, which is why runTeamRolesShow tests args before it reads the first
  // one.
  show.args = MaximumNArgs(1);
  show.Flags().String("role-name", &f->role_name, "Preview a specific role name");
  // Bound to the same string as --role-name, so the handler needs no code to merge the two.
  show.Flags().String("role", &f->role_name, "Compatibility alias for --role-name");
  show.Flags().Bool("all-roles", &f->all_roles,
                    "Include all role playbooks instead of only the selected role");
  show.run = [&app, f](Invocation& inv) { return runTeamRolesShow(app, *f, inv.args); };

  auto& list = roles.AddCommand("list", "List roles defined in the active team roles bundle");
  list.run = [&app](Invocation&) { return runRolesList(app); };

  auto& history = roles.AddCommand("history", "List team roles history");
  history.Flags().Int("limit", &f->limit, "Max role bundle versions");
  history.run = [&app, f](Invocation&) { return runRolesHistory(app, *f); };

  auto& set = roles.AddCommand("set", "Create and activate a new team roles bundle version");
  set.Flags().String("bundle-json", &f->bundle_json, "Team roles bundle JSON");
  set.Flags().String("bundle-file", &f->bundle_file,
                     "Read team roles bundle JSON from file ('-' for stdin)");
  set.run = [&app, f](Invocation&) { return runRolesSet(app, *f); };

  auto& add =
      roles.AddCommand("add <role-name>", "Add or update one role in the active team roles bundle");
  add.long_help =
      "Add or update one role in the active team roles bundle.\n\n"
      "This is the novice-friendly way to build a roles bundle from resource-pack\n"
      "role Markdown files one role at a time. It reads the active bundle, adds the\n"
      "role, creates a new bundle version, and activates it.";
  // runRolesAdd is given inv.args[0] without a length check; this limit is what makes that valid.
  // The same holds for `activate` below.
  add.args = ExactArgs(1);
  add.Flags().String("title", &f->title, "Human-readable role title (defaults to role name)");
  add.Flags().String("playbook", &f->playbook, "Role playbook Markdown body");
  add.Flags().String("playbook-file", &f->playbook_file,
                     "Read role playbook Markdown from file ('-' for stdin)");
  // Without it replace stays false, and AddTeamRole is told not to overwrite.
  add.Flags().Bool("replace", &f->replace, "Replace an existing role with the same name");
  add.run = [&app, f](Invocation& inv) { return runRolesAdd(app, *f, inv.args[0]); };

  auto& activate = roles.AddCommand("activate <team-roles-id>",
                                    "Activate an existing team roles bundle version");
  activate.args = ExactArgs(1);
  activate.run = [&app](Invocation& inv) { return runRolesActivate(app, inv.args[0]); };

  auto& reset = roles.AddCommand("reset", "Reset team roles to the server default bundle");
  reset.run = [&app](Invocation&) { return runRolesReset(app); };

  auto& deactivate = roles.AddCommand(
      "deactivate", "Deactivate team roles by replacing the active bundle with an empty bundle");
  deactivate.run = [&app](Invocation&) { return runRolesDeactivate(app); };
}

}  // namespace vrelcli
