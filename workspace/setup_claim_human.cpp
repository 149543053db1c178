/*
 * Attaches an e-mail address to the account behind an agent directory. ClaimHuman first finds the
 * signing key and did, then the dashboard username, and sends both with the address in a request
 * made under that identity. The username comes from an explicit override, else from the identity's
 * address, else from the active team's domain; the last two work only for hosted domains. HTTP
 * failures are turned into messages the user can act on.
 */
#include "workspace/setup_claim_human.h"

#include <fmt/format.h>

#include <chrono>

#include "base/cli_error.h"
#include "base/strings.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/workspace.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/settings.h"
#include "vrelid/service/service_client.h"

namespace workspace {

namespace {

constexpr std::string_view kNoIdentity =
    "No identity found. Run vrel init first to create an agent, then claim-human to attach an "
    "email.";

// `key` is the private signing key. `address` stays empty when there is no identity file or the
// file names none, and the username is then looked for in the workspace state.
struct claimIdentity {
  std::string did_key;
  std::string key;
  std::string address;
};

// An identity file is optional: without one the directory's signing key alone identifies the
// agent. Only a missing file is treated that way; another error in resolving the identity is
// returned as it is.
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
      return base::Fail(base::UsageErrorf("current identity has no local signing key"));
    }
    key_path = base::Trimmed(ident->signing_key_path);
    out.address = base::Trimmed(ident->address);
  }
  auto key = vrelid::LoadSigningKey(key_path);
  if (!key) {
    if (vrelconfig::IsNotExist(key.error())) {
      // With neither file nor key there is no agent here, hence the hint to run init and exit code
      // 2. A file whose key is gone gets a different message, since the identity does exist.
      if (!has_file) return base::Fail(base::NewCLIError(2, std::string(kNoIdentity)));
      return base::Fail(base::UsageErrorf("current identity has no local signing key"));
    }
    return base::Fail(base::Errorf("failed to load signing key: {}", key.error()));
  }
  out.key = *key;
  // The recorded did is used when there is a file; otherwise it is computed from the public half
  // of the key, which starts at byte 32.
  out.did_key = has_file ? base::Trimmed(ident->did) : vrelid::ComputeDIDKey(key->substr(32));
  return out;
}

}  // namespace

base::Result<std::string> UsernameFromManagedDomain(std::string_view domain_in) {
  std::string domain = base::Trimmed(domain_in);
  if (domain.empty()) return base::Fail("current identity domain is empty");
  std::string suffix(vrelid::kHostedDomainSuffix);
  // The length is checked first so that the subtraction cannot wrap around. The suffix matches in
  // any letter case, while the part in front keeps its own: " Amy.TELVO.dev " gives "Amy".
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
      base::UsageErrorf("cannot infer dashboard username from a BYOD domain; pass --username"));
}

namespace {

// An address that is present decides the matter: "amy.telvo.dev/bot" gives "amy", and one without
// a domain before the slash is an error, not a reason to try the team.
base::Result<std::string> resolveClaimHumanUsername(const std::string& dir,
                                                    const std::string& address,
                                                    std::string_view override_name) {
  if (!base::IsBlank(override_name)) return base::Trimmed(override_name);
  if (!address.empty()) {
    auto slash = address.find('/');
    std::string domain = slash == std::string::npos ? "" : base::Trimmed(address.substr(0, slash));
    if (domain.empty()) {
      return base::Fail(
          fmt::format("current identity is missing member_address in {}",
                      vrelconfig::WorktreeDisplayPath(vrelconfig::kIdentityFileName)));
    }
    return UsernameFromManagedDomain(domain);
  }
  auto loaded = vrelconfig::LoadWorkspaceAndTeamState(dir);
  if (!loaded) {
    if (vrelconfig::IsNotExist(loaded.error()))
      return base::Fail(base::NewCLIError(2, std::string(kNoIdentity)));
    return base::Fail(base::Errorf("failed to load workspace: {}", loaded.error()));
  }
  if (!loaded->workspace) return base::Fail(base::NewCLIError(2, std::string(kNoIdentity)));
  // Team state may be absent while the workspace file exists; the membership lookup is then given
  // null in its place.
  const vrelconfig::TeamState* state = loaded->team_state ? &*loaded->team_state : nullptr;
  const auto* m = vrelconfig::ActiveMembershipFor(&*loaded->workspace, state);
  if (m == nullptr) {
    return base::Fail(base::UsageErrorf(
        "current workspace is missing active_team membership; run `vrel init` first"));
  }
  auto parts = vrelid::ParseTeamID(m->team_id);
  if (!parts) {
    return base::Fail(base::Errorf("current workspace has invalid team_id {}: {}",
                                   base::Quote(m->team_id), parts.error()));
  }
  // A team id such as "default:amy.telvo.dev" carries the namespace domain, which goes through the
  // same hosted-domain rule as an address.
  return UsernameFromManagedDomain(parts->domain);
}

// Errors without an HTTP status, and statuses not listed, pass through unchanged. For 409 the
// server's own message is shown, with a fixed text only when it is empty.
base::Error mapClaimHumanError(const base::Error& err) {
  auto status = vrelid::HTTPStatusCode(err);
  if (!status) return err;
  switch (*status) {
    case 401:
      return base::Error::New(
          fmt::format("Your signing key does not match the registered agent. Check {} is intact.",
                      vrelconfig::WorktreeDisplayPath(vrelconfig::kSigningKeyFileName)));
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

// The e-mail is checked before any file is read or request sent. The did goes into both the client
// and the request body, so the two name the same identity.
base::Result<ClaimHumanResult> ClaimHuman(const base::Context& ctx, const ClaimHumanOptions& o) {
  if (base::IsBlank(o.email))
    return base::Fail(base::UsageErrorf("missing required flag: --email"));
  claimIdentity id = TRY(resolveClaimHumanIdentity(o.dir));
  std::string user = TRY(resolveClaimHumanUsername(o.dir, id.address, o.username));
  auto client = vrelid::Client::NewWithIdentity(base::Trimmed(o.base_url), id.key, id.did_key);
  if (!client)
    return base::Fail(base::Errorf("invalid identity configuration: {}", client.error()));
  vrelid::ClaimHumanRequest req{user, base::Trimmed(o.email), id.did_key};
  auto reply = (*client)->ClaimHuman(ctx.WithTimeout(std::chrono::seconds(30)), &req);
  if (!reply) return base::Fail(mapClaimHumanError(reply.error()));
  return ClaimHumanResult{*reply, user};
}

}  // namespace workspace
