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

#include <optional>
#include <string>
#include <string_view>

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
// A domain as the registry keys and signs it: trimmed, lower-cased, one trailing dot dropped.
std::string Domain(std::string_view domain);
// What the registry refuses to store, as the real one does: a domain, a team name, an address
// name or a member alias outside its form (control or bidirectional characters, path separators,
// "..", blanks, too long, characters the form does not allow). nullopt when the value is fine,
// else the reason for a 400.
std::optional<std::string> DomainRefusal(std::string_view domain);
std::optional<std::string> TeamNameRefusal(std::string_view name);
std::optional<std::string> AddressNameRefusal(std::string_view name);
std::optional<std::string> AliasRefusal(std::string_view alias);
// "local" for blank, "local" or "ephemeral" and "global" for "global" or "persistent" (in any
// case, blanks around dropped); any other word comes back trimmed and lower-cased.
std::string IdentityScope(std::string_view scope);
// A server's origin: lower-case http or https scheme, lower-case host (an IPv6 host in
// brackets) and a port that is not the scheme's default; the path may only be "/". Fails on
// anything else in the URL.
base::Result<std::string> ServerOrigin(std::string_view url);
// A registry's origin: as ServerOrigin, after "/api" (with or without a trailing "/") is dropped
// from the path.
base::Result<std::string> RegistryOrigin(std::string_view url);

// The client network a peer address belongs to, as records made without any credential are
// charged to it: "a.b.c.0/24" for IPv4 (also written as an IPv4-mapped IPv6 address), the first
// 64 bits for IPv6 ("2001:db8:1:2::/64"). A text that is no address is its own network.
std::string ClientNetwork(std::string_view peer_address);

// The network of an address at a given IPv6 prefix (a multiple of 16 bits, at most 112):
// "a.b.c.0/24" for IPv4 (also IPv4-mapped), the first `v6_bits` of IPv6 ("2001:db8:1::/48");
// nullopt for a text that is no address.
std::optional<std::string> AddressNetwork(std::string_view address, int v6_bits);

}  // namespace stack::fields
