// The registry's own normalisation of the fields it checks signatures over: A2A route
// publications, A2A bridge delegations and the atomic address claim. A client signs the
// canonical text of its normalised fields; the registry normalises what was posted the same
// way, written here from the rules rather than borrowed from the client, so that a client that
// renames, drops or mis-normalises a field is refused instead of agreeing with itself.
//
// Each function takes the posted object (without its signature) and returns the normalised
// values under their canonical keys, blank optional texts left out, or the first rule that
// fails, in the rules' order, with the message clients expect.
#pragma once

#include "base/error.h"
#include "base/json.h"

namespace stack::fields {

using json = nlohmann::json;

base::Result<json> NormalizePublication(const json& posted);
base::Result<json> NormalizeDelegation(const json& posted);
// The claim's fields: operation, domain, address_name, did_vrel, current_did_key,
// registry_url, timestamp, dry_run (a boolean, passed unchanged), identity_custody and
// namespace_custody.
base::Result<json> NormalizeClaim(const json& posted);

// "self", "hosted_custodial" (written with "_" or "-", in any case) or "" for anything else.
std::string NormalizeCustody(std::string_view text);
// A registry's origin: "/api" dropped from the path, then scheme, host and a port that is not
// the scheme's default. Fails on anything else in the URL.
base::Result<std::string> RegistryOrigin(std::string_view url);

}  // namespace stack::fields
