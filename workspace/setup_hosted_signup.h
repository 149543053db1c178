// Hosted sign-up: a username on the hosted service, which issues the member certificate and an
// API key for a key generated here. The command asks for the username and retries a name taken
// during sign-up with the same key, so an identity is registered once however many names are
// tried.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/identity/team_certificate.h"
#include "vrelid/service/onboarding.h"
#include "workspace/onboarding_state.h"

namespace workspace {

struct HostedSignupRequest {
  vrelid::Keypair key;
  std::string onboarding;    // the onboarding endpoint
  std::string registry_url;  // the service's registry; blank for the default
  std::string username;
  std::string alias;
  bool global = false;
  std::string inbound_mode;  // wire form; global identities only
};

struct HostedIdentity {
  std::string private_key;
  vrelid::TeamCertificate cert;
  std::string did_key;
  std::string did_vrel;
  std::string address;
  std::string registry_url;
  std::string api_key;
};

// Registers a global identity's did:vrel, then signs up; `key_file` follows the key's fate (null
// for a key an earlier run left). A username taken during sign-up fails with the registry's 409;
// the service answers a sign-up of the same username by the same key with the account it made.
base::Result<HostedIdentity> ProvisionHostedIdentity(const base::Context& ctx,
                                                     const HostedSignupRequest& r,
                                                     NewSigningKeyFile* key_file);

// The reply and its certificate checked before anything is stored.
base::Result<vrelid::TeamCertificate> ValidateHostedSignupResponse(
    const vrelid::CliSignupResponse& r, const std::string& did_key, const std::string& did_vrel,
    const std::string& alias);

// The key and certificate, and for a global identity its identity.yaml.
base::Result<void> PersistHostedIdentity(const std::string& dir, const HostedIdentity& h,
                                         bool global);

}  // namespace workspace
