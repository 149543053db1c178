// `vrel claim-human`: attach a human e-mail address to an account created from the command
// line, proving possession of the agent's signing key to the onboarding endpoint.
#include "base/json.h"
#include "base/strings.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/frame/settings.h"
#include "cmd/vrel/setup/commands.h"
#include "cmd/vrel/setup/init_flows.h"
#include "vrelconfig/layout.h"
#include "workspace/onboarding_urls.h"
#include "workspace/setup_claim_human.h"

namespace vrelcli {

std::string FormatClaimHumanSuccess(std::string_view flag_email,
                                    const vrelid::ClaimHumanResponse& r) {
  // The address in the server's reply is preferred; the one the user typed is shown only when the
  // reply leaves it blank.
  std::string shown = base::IsBlank(r.email) ? base::Trimmed(flag_email) : base::Trimmed(r.email);
  std::string status = base::Trimmed(r.status);
  // The match is exact apart from surrounding blanks: " attached " is recognised, but "Attached"
  // falls through to the general message at the end.
  if (status == "attached") {
    return fmt::format(
        "Human account {} is attached. No verification email was sent because the email is "
        "already verified.\n",
        shown);
  }
  if (status == "already_attached") {
    return fmt::format("Human account {} is already attached. No verification email was sent.\n",
                       shown);
  }
  if (status == "verification_sent") {
    return fmt::format(
        "Verification email requested for {}. Click the link in the email to activate your "
        "dashboard login.\n",
        shown);
  }
  // A status not listed above is not treated as a failure. It is shown in quotes, so the user
  // still sees what the server answered.
  return fmt::format("Claim-human completed for {} with status {}.\n", shown, base::Quote(status));
}

// All text here goes to the error stream, including the success message, so a caller's regular
// output is not mixed with this dialogue. A failed claim is returned to the caller as an error.
base::Result<void> PromptHostedClaimHuman(App& app, std::string_view onboarding,
                                          std::string_view dir) {
  app.Err().Write(fmt::format(
      "Your identity is in {}.\nIf you lose this file before running 'vrel "
      "claim-human --email {}', this account cannot be recovered. We recommend claiming now.\n",
      vrelconfig::WorktreeDisplayPath(vrelconfig::kSigningKeyFileName), kExampleEmail));
  // Declining counts as success: nothing is sent, and the account can still be claimed later with
  // the command named above.
  if (!TRY(PromptYesNoWithIO("Run vrel claim-human now?", true, app.In(), app.Err()))) return {};
  std::string email = TRY(PromptRequiredStringWithIO("Email", "", app.In(), app.Err()));
  // The empty last field is the username, the same slot the command fills from --username, so no
  // override is made on this path.
  workspace::ClaimHumanResult r =
      TRY(workspace::ClaimHuman(app.Ctx(), {std::string(dir), std::string(onboarding), email, ""}));
  app.Err().Write(FormatClaimHumanSuccess(email, r.reply));
  return {};
}

namespace {
struct claimFlags {
  std::string email;
  std::string username;
  std::string mock_url;
};
}  // namespace

void AddClaimHumanCommands(Command& root, App& app) {
  // The flag parser writes through pointers into this struct and run reads it later. It is
  // therefore made through root; a local variable would be gone once this function returns.
  claimFlags* f = root.Make<claimFlags>();
  auto& cmd = root.AddCommand("claim-human", "Attach an email address to your CLI-created account");
  cmd.group_id = "workspace";
  cmd.args = NoArgs();
  cmd.Flags().String("email", &f->email,
                     "Email address to attach to the current CLI-created account");
  cmd.Flags().String("username", &f->username,
                     "Override the default dashboard username derived from the registered domain");
  cmd.Flags().String("mock-url", &f->mock_url,
                     "Override the bootstrap base URL for local development");
  cmd.run = [&app, f](Invocation&) -> base::Result<void> {
    // Checked before any URL is resolved or request made. A value of only spaces counts as
    // missing.
    if (base::IsBlank(f->email)) return base::Fail(UsageErrorf("missing required flag: --email"));
    workspace::ServiceURLs urls = TRY(workspace::ResolveOnboardingServiceURLs(
        SelectionOptionsOf(app), base::Trimmed(f->mock_url)));
    std::string dir = TRY(WorkingDirOr(""));
    workspace::ClaimHumanResult r = TRY(workspace::ClaimHuman(
        app.Ctx(), {dir, base::Trimmed(urls.onboarding), f->email, base::Trimmed(f->username)}));
    // ordered_json keeps the insertion order, so the keys print as email, status, username. The
    // e-mail here is the reply's own value, without the fallback to the flag that the text form
    // has.
    if (app.json) {
      nlohmann::ordered_json j;
      j["email"] = r.reply.email;
      j["status"] = r.reply.status;
      j["username"] = r.username;
      app.Out().WriteJSON(j.dump() + "\n");
    } else {
      app.Out().Write(FormatClaimHumanSuccess(f->email, r.reply));
    }
    return {};
  };
}

}  // namespace vrelcli
