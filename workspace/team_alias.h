// One alias names one identity in a team: the checks every path that gives a member an alias
// makes before it spends an invite or registers a key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "vrelid/identity/team_certificate.h"
#include "vrelid/registry/registry_client.h"

namespace workspace {

// The exit-code-2 refusal of an alias another identity of the team holds.
base::Error AliasInUseError(std::string_view alias);

// The refusal of an alias another key holds, said to a caller holding the team key: which key
// holds it and since when (from the registry's refusal `refusal`, when it says), and
// `free_command`, the one command that frees it, before `rerun`. Exit code 2.
base::Error AliasHeldByAnotherKeyError(std::string_view alias, const base::Error& refusal,
                                       std::string_view free_command, std::string_view rerun);

// Whether a registry or service refusal says the alias is held by another identity (409,
// code "alias_in_use").
bool IsAliasInUseRefusal(const base::Error& err);

// Whether two certificates name one identity: the same did:vrel when both have one (a rotated
// key keeps it), else the same did:key.
bool SameTeamIdentity(std::string_view did_key_a, std::string_view did_vrel_a,
                      std::string_view did_key_b, std::string_view did_vrel_b);

// Refuses (AliasInUseError) when a valid certificate of the team at the registry gives the alias
// (letter case aside) to an identity other than did_key/did_vrel. A team the registry does not
// know holds no alias.
base::Result<void> RefuseAliasHeldByAnotherIdentity(
    const base::Context& ctx, vrelid::RegistryClient& registry, std::string_view registry_url,
    std::string_view domain, std::string_view team_name, std::string_view alias,
    std::string_view did_key, std::string_view did_vrel);

// As RefuseAliasHeldByAnotherIdentity for the certificate `wanted` (not yet registered) under
// `team_public_key` (32 bytes); and when the member already holds a valid certificate under the
// alias that says the same of it (key, did:vrel, address and scope) and is signed by that team
// key, that certificate: a member joining again with the same key takes it up instead of giving
// the alias a second one.
base::Result<std::optional<vrelid::TeamCertificate>> HeldCertificateForMember(
    const base::Context& ctx, vrelid::RegistryClient& registry, std::string_view registry_url,
    std::string_view domain, std::string_view team_name, const vrelid::TeamCertificate& wanted,
    std::string_view team_public_key);

}  // namespace workspace
