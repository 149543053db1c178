// `vrel instructions show|history|set|activate|reset`: the team's shared Markdown instructions,
// kept by the service as numbered versions of which one is active.
#include <chrono>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "cmd/vrel/coordination/commands.h"
#include "cmd/vrel/coordination/roles.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/frame/terminal_text.h"

namespace vrelcli {

namespace {

using ojson = nlohmann::ordered_json;

// Reads and changes the team's instructions through the selected service client. Each runner
// resolves the client, makes its requests under this time limit, and gives PrintOutput a JSON
// value together with a function that builds the text. TRY leaves a runner at the first error, so
// its output appears only after every request has succeeded. Showing a version by id and setting a
// new one take several requests, which share one context and depend on their order.
constexpr auto kInstructionsTimeout = std::chrono::seconds(15);

// One instance serves both `history` and `set`. The initial 20 is the number of versions asked for
// when --limit is not given.
struct instructionsFlags {
  int limit = 20;
  std::string body;
  std::string body_file;
};

// A body made only of blanks counts as empty. The id goes through the single-line escape because
// it sits inside a line, unlike the document, which keeps its line breaks.
std::string formatTeamInstructionsShow(const telvo::ActiveTeamInstructionsResponse& r,
                                       bool is_active) {
  std::string out =
      fmt::format("Team Instructions v{}{}\n", r.version, is_active ? " (active)" : "");
  out += fmt::format("ID: {}\n", SafeTerminalLine(r.team_instructions_id));
  std::string_view body = base::TrimSpace(r.document.body_md);
  if (body.empty()) return out + "\n(empty)\n";
  // The document is the last thing shown: its lines stay as written, control characters escaped.
  return out + "\n" + SafeTerminalBlock(body, "") + "\n";
}

// Without an argument the active version is fetched and is active by definition. With one, a
// second request for the active version is needed to tell whether the one shown is in force.
base::Result<void> runInstructionsShow(App& app, const std::vector<std::string>& args) {
  ClientSelection cs = TRY(ResolveClientSelection(app));
  base::Context ctx = app.Ctx().WithTimeout(kInstructionsTimeout);
  std::string id = args.empty() ? "" : std::string(base::TrimSpace(args[0]));
  telvo::ActiveTeamInstructionsResponse shown;
  bool is_active = true;
  if (!args.empty()) {
    shown = TRY(cs.client.GetTeamInstructions(ctx, id));
    telvo::ActiveTeamInstructionsResponse active = TRY(cs.client.ActiveTeamInstructions(ctx));
    // The active response carries two id fields, and a match with either marks the shown version
    // as active. The comparison is exact, which is why the argument was trimmed first.
    is_active = id == active.team_instructions_id || id == active.active_team_instructions_id;
  } else {
    shown = TRY(cs.client.ActiveTeamInstructions(ctx));
  }
  ojson out = ojson::object();
  // The key appears only when an id was asked for, so a reader of the JSON can tell a lookup by id
  // from a request for the active version.
  if (!id.empty()) out["requested_id"] = id;
  out["is_active"] = is_active;
  out["team_instructions"] = telvo::ToJSON(shown);
  // The function captures locals by reference, so the text has to be built before this runner
  // returns.
  PrintOutput(app, out, [&] { return formatTeamInstructionsShow(shown, is_active); });
  return {};
}

base::Result<void> runInstructionsHistory(App& app, const instructionsFlags& f) {
  ClientSelection cs = TRY(ResolveClientSelection(app));
  telvo::TeamInstructionsHistoryResponse r =
      TRY(cs.client.TeamInstructionsHistory(app.Ctx().WithTimeout(kInstructionsTimeout), f.limit));
  PrintOutput(app, telvo::ToJSON(r), [&] {
    // Only the text has a special sentence for an empty history; the JSON form is the response as
    // received.
    if (r.team_instructions_versions.empty()) {
      return std::string("No team instructions versions.\n");
    }
    std::string out;
    for (const auto& v : r.team_instructions_versions) {
      out += FormatVersionHistoryLine(v.version, v.is_active, v.created_at, v.team_instructions_id,
                                      v.created_by_alias);
    }
    return out;
  });
  return {};
}

// Both flags are trimmed before they are compared, so a blank one counts as not given: --body "  "
// with --body-file x.md reads the file. Text read from a file or from standard input is trimmed as
// well, but the missing-flag error concerns the flags alone.
base::Result<std::string> resolveInstructionsBody(App& app, const instructionsFlags& f) {
  std::string_view body = base::TrimSpace(f.body);
  std::string_view file = base::TrimSpace(f.body_file);
  if (!body.empty() && !file.empty()) {
    return base::Fail(UsageErrorf("use only one of --body or --body-file"));
  }
  if (!body.empty()) return std::string(body);
  if (file.empty()) return base::Fail(UsageErrorf("missing required flag: --body or --body-file"));
  // A lone "-" takes all of standard input. Only the chosen branch runs, so standard input is left
  // unread when a real path is given.
  std::string text = file == "-" ? TRY(app.In().ReadAll()) : TRY(base::ReadFile(std::string(file)));
  return std::string(base::TrimSpace(text));
}

base::Result<void> runInstructionsSet(App& app, const instructionsFlags& f) {
  // The body comes first so that a flag mistake or an unreadable file ends the command before any
  // instructions request is made.
  std::string body = TRY(resolveInstructionsBody(app, f));
  ClientSelection cs = TRY(ResolveClientSelection(app));
  base::Context ctx = app.Ctx().WithTimeout(kInstructionsTimeout);
  // The new version names the active one as its base, so the active id must be known before the
  // create request is filled in.
  telvo::ActiveTeamInstructionsResponse active = TRY(cs.client.ActiveTeamInstructions(ctx));
  telvo::CreateTeamInstructionsRequest req;
  req.document = {body, "markdown"};
  req.base_team_instructions_id = active.team_instructions_id;
  telvo::CreateTeamInstructionsResponse created = TRY(cs.client.CreateTeamInstructions(ctx, req));
  // Creating and activating are separate requests. If this one fails the command returns the error
  // and prints nothing, although the new version has already been created.
  TRY(cs.client.ActivateTeamInstructions(ctx, created.team_instructions_id));
  // The fixed true holds because this point is reached only after the activation succeeded.
  ojson out{{"team_instructions_id", created.team_instructions_id},
            {"version", created.version},
            {"activated", true}};
  PrintOutput(app, out, [&] {
    return fmt::format("Activated team instructions v{} ({})\n", created.version,
                       SafeTerminalLine(created.team_instructions_id));
  });
  return {};
}

base::Result<void> runInstructionsActivate(App& app, const std::string& arg) {
  ClientSelection cs = TRY(ResolveClientSelection(app));
  telvo::ActivateTeamInstructionsResponse r = TRY(cs.client.ActivateTeamInstructions(
      app.Ctx().WithTimeout(kInstructionsTimeout), base::TrimSpace(arg)));
  // The id reported is the one the service returned, not the argument as typed.
  ojson out{{"team_instructions_id", r.active_team_instructions_id}, {"activated", r.activated}};
  PrintOutput(app, out, [&] {
    return fmt::format("Activated team instructions {}\n",
                       SafeTerminalLine(r.active_team_instructions_id));
  });
  return {};
}

base::Result<void> runInstructionsReset(App& app) {
  ClientSelection cs = TRY(ResolveClientSelection(app));
  telvo::ResetTeamInstructionsResponse r =
      TRY(cs.client.ResetTeamInstructions(app.Ctx().WithTimeout(kInstructionsTimeout)));
  PrintOutput(app, telvo::ToJSON(r), [&] {
    return fmt::format("Reset team instructions to default (v{}, {})\n", r.version,
                       SafeTerminalLine(r.active_team_instructions_id));
  });
  return {};
}

}  // namespace

// Builds the command tree. The closures keep a reference to app and a copy of the pointer f, so
// both objects must live until the chosen command has run. The flag values are read through f at
// run time, after parsing has filled them.
void AddInstructionsCommands(Command& root, App& app) {
  auto& instructions = root.AddCommand("instructions", "Read and manage shared team instructions");
  instructions.group_id = "coordination";
  instructionsFlags* f = root.Make<instructionsFlags>();

  auto& show =
      instructions.AddCommand("show [team-instructions-id]", "Show shared team instructions");
  show.args = MaximumNArgs(1);
  show.run = [&app](Invocation& inv) { return runInstructionsShow(app, inv.args); };

  auto& history = instructions.AddCommand("history", "List shared team instructions history");
  history.Flags().Int("limit", &f->limit, "Max instruction versions");
  history.run = [&app, f](Invocation&) { return runInstructionsHistory(app, *f); };

  auto& set =
      instructions.AddCommand("set", "Create and activate a new shared team instructions version");
  set.Flags().String("body", &f->body, "Instructions markdown body");
  set.Flags().String("body-file", &f->body_file,
                     "Read instructions markdown from file ('-' for stdin)");
  set.run = [&app, f](Invocation&) { return runInstructionsSet(app, *f); };

  auto& activate = instructions.AddCommand("activate <team-instructions-id>",
                                           "Activate an existing shared team instructions version");
  // Exactly one argument is what makes reading args[0] in the next line valid.
  activate.args = ExactArgs(1);
  activate.run = [&app](Invocation& inv) { return runInstructionsActivate(app, inv.args[0]); };

  auto& reset =
      instructions.AddCommand("reset", "Reset shared team instructions to the server default");
  reset.run = [&app](Invocation&) { return runInstructionsReset(app); };
}

}  // namespace vrelcli
