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
#include "vrelconfig/fs_util.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/team_state.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/settings.h"
#include "vrelid/service/service_client.h"
#include "workspace/onboarding_urls.h"

namespace vrelcli {

namespace {

constexpr std::string_view kNoIdentity =
    "No identity found. Run vrel init first to create an agent, then claim-human to attach an "
    "email.";

struct claimIdentity {
  std::string did_key;
  std::string key;
  std::string address;
};

base::Result<claimIdentity> resolveClaimHumanIdentity(const std::string& dir) {
  claimIdentity out;
  auto ident = vrelconfig::ResolveIdentity(dir);
  bool has_file = ident.has_value();
  std::string key_path;
  if (!ident) {
    if (!vrelconfig::IsNotExist(ident.error())) return base::Fail(ident.error());
    key_path = vrelconfig::WorktreeSigningKeyPath(dir);
  } else {
    if (base::IsBlank(ident->did)) {
      return base::Fail(fmt::format("current identity is missing did in {}", ident->identity_path));
    }
    if (base::IsBlank(ident->signing_key_path)) {
      return base::Fail(UsageErrorf("current identity has no local signing key"));
    }
    key_path = base::Trimmed(ident->signing_key_path);
    out.address = base::Trimmed(ident->address);
  }
  auto key = vrelid::LoadSigningKey(key_path);
  if (!key) {
    if (vrelconfig::IsNotExist(key.error())) {
      if (!has_file) return base::Fail(NewCLIError(2, std::string(kNoIdentity)));
      return base::Fail(UsageErrorf("current identity has no local signing key"));
    }
    return base::Fail(base::Errorf("failed to load signing key: {}", key.error()));
  }
  out.key = *key;
  out.did_key = has_file ? base::Trimmed(ident->did) : vrelid::ComputeDIDKey(key->substr(32));
  return out;
}

}  // namespace

base::Result<std::string> UsernameFromManagedDomain(std::string_view domain_in) {
  std::string domain = base::Trimmed(domain_in);
  if (domain.empty()) return base::Fail("current identity domain is empty");
  std::string suffix(vrelid::kHostedDomainSuffix);
  if (domain.size() >= suffix.size() &&
      base::EqualFoldASCII(domain.substr(domain.size() - suffix.size()), suffix)) {
    std::string user = domain.substr(0, domain.size() - suffix.size());
    if (user.empty()) {
      return base::Fail(fmt::format("current identity domain {} does not contain a username",
                                    base::Quote(domain)));
    }
    return user;
  }
  return base::Fail(
      UsageErrorf("cannot infer dashboard username from a BYOD domain; pass --username"));
}

namespace {

base::Result<std::string> resolveClaimHumanUsername(const std::string& dir,
                                                    const std::string& address,
                                                    std::string_view override_name) {
  if (!base::IsBlank(override_name)) return base::Trimmed(override_name);
  if (!address.empty()) {
    auto slash = address.find('/');
    std::string domain = slash == std::string::npos ? "" : base::Trimmed(address.substr(0, slash));
    if (domain.empty()) {
      return base::Fail("current identity is missing member_address in .vrel/identity.yaml");
    }
    return UsernameFromManagedDomain(domain);
  }
  auto loaded = vrelconfig::LoadWorkspaceAndTeamState(dir);
  if (!loaded) {
    if (vrelconfig::IsNotExist(loaded.error()))
      return base::Fail(NewCLIError(2, std::string(kNoIdentity)));
    return base::Fail(base::Errorf("failed to load workspace: {}", loaded.error()));
  }
  if (!loaded->workspace) return base::Fail(NewCLIError(2, std::string(kNoIdentity)));
  const vrelconfig::TeamState* state = loaded->team_state ? &*loaded->team_state : nullptr;
  const auto* m = vrelconfig::ActiveMembershipFor(&*loaded->workspace, state);
  if (m == nullptr) {
    return base::Fail(
        UsageErrorf("current workspace is missing active_team membership; run `vrel init` first"));
  }
  auto parts = vrelid::ParseTeamID(m->team_id);
  if (!parts) {
    return base::Fail(base::Errorf("current workspace has invalid team_id {}: {}",
                                   base::Quote(m->team_id), parts.error()));
  }
  return UsernameFromManagedDomain(parts->domain);
}

base::Error mapClaimHumanError(const base::Error& err) {
  auto status = vrelid::HTTPStatusCode(err);
  if (!status) return err;
  switch (*status) {
    case 401:
      return base::Error::New(
          "Your signing key does not match the registered agent. Check .vrel/signing.key is "
          "intact.");
    case 404:
      return base::Error::New("Username not registered. Run vrel init first.");
    case 409: {
      std::string msg = vrelid::HTTPErrorMessage(err);
      return base::Error::New(msg.empty() ? "claim-human failed with status 409" : msg);
    }
    default:
      return err;
  }
}

}  // namespace

base::Result<ClaimHumanResult> ClaimHumanWithOptions(App& app, std::string_view dir,
                                                     std::string_view base_url,
                                                     std::string_view email,
                                                     std::string_view username) {
  if (base::IsBlank(email)) return base::Fail(UsageErrorf("missing required flag: --email"));
  claimIdentity id = TRY(resolveClaimHumanIdentity(std::string(dir)));
  std::string user = TRY(resolveClaimHumanUsername(std::string(dir), id.address, username));
  auto client = vrelid::Client::NewWithIdentity(base::Trimmed(base_url), id.key, id.did_key);
  if (!client)
    return base::Fail(base::Errorf("invalid identity configuration: {}", client.error()));
  vrelid::ClaimHumanRequest req{user, base::Trimmed(email), id.did_key};
  auto reply = (*client)->ClaimHuman(app.Ctx().WithTimeout(std::chrono::seconds(30)), &req);
  if (!reply) return base::Fail(mapClaimHumanError(reply.error()));
  return ClaimHumanResult{*reply, user};
}

std::string FormatClaimHumanSuccess(std::string_view flag_email,
                                    const vrelid::ClaimHumanResponse& r) {
  std::string shown = base::IsBlank(r.email) ? base::Trimmed(flag_email) : base::Trimmed(r.email);
  std::string status = base::Trimmed(r.status);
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
  return fmt::format("Claim-human completed for {} with status {}.\n", shown, base::Quote(status));
}

base::Result<void> PromptHostedClaimHuman(App& app, std::string_view onboarding,
                                          std::string_view dir) {
  app.Err().Write(fmt::format(
      "Your identity is in .vrel/signing.key.\nIf you lose this file before running 'vrel "
      "claim-human --email {}', this account cannot be recovered. We recommend claiming now.\n",
      kExampleEmail));
  if (!TRY(PromptYesNoWithIO("Run vrel claim-human now?", true, app.In(), app.Err()))) return {};
  std::string email = TRY(PromptRequiredStringWithIO("Email", "", app.In(), app.Err()));
  ClaimHumanResult r = TRY(ClaimHumanWithOptions(app, dir, onboarding, email, ""));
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
    if (base::IsBlank(f->email)) return base::Fail(UsageErrorf("missing required flag: --email"));
    workspace::ServiceURLs urls = TRY(workspace::ResolveOnboardingServiceURLs(
        SelectionOptionsOf(app), base::Trimmed(f->mock_url)));
    std::string dir = TRY(WorkingDirOr(""));
    ClaimHumanResult r = TRY(ClaimHumanWithOptions(app, dir, base::Trimmed(urls.onboarding),
                                                   f->email, base::Trimmed(f->username)));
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
