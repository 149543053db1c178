// Namespace authority through DNS: the TXT record at "_vrelid.<domain>" names the namespace's
// controller key and the registry that holds its addresses.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vrelid/registry/txt_resolver.h"

namespace vrelid {

struct DomainAuthority {
  std::string controller_did;
  std::string registry_url;
  std::string dns_name;
  bool inherited = false;
};

// "_vrelid." + the canonical domain.
std::string VRELIDTXTName(std::string_view domain);

// The record at the domain itself only. A null resolver means the system's.
base::Result<DomainAuthority> VerifyExactDomainAuthority(const base::Context& ctx,
                                                         TXTResolver* resolver,
                                                         std::string_view domain);
// Walks from the domain up to its registrable domain; no record anywhere is not an error (the
// default registry and an empty controller come back).
base::Result<DomainAuthority> DiscoverAuthoritativeRegistry(const base::Context& ctx,
                                                            TXTResolver* resolver,
                                                            std::string_view domain);
base::Result<DomainAuthority> lookupDomainAuthority(const base::Context& ctx, TXTResolver* resolver,
                                                    std::string_view domain, bool walk);

base::Result<DomainAuthority> ParseVRELIDTXTRecord(std::string_view record,
                                                   std::string_view txt_name);

std::vector<std::string> candidateDomainsForLookup(std::string_view domain, bool walk);
std::string registeredDomainBoundary(std::string_view domain);

// As CanonicalServerOrigin (vrelid/identity/identifiers.h), but a path of exactly "/api" (with
// or without a trailing "/") is dropped first.
base::Result<std::string> canonicalRegistryServerOrigin(std::string_view url);
// A canonical origin that is also acceptable as a namespace's registry: https (unless in an
// explicit development environment), never localhost, never an IP literal. The host is judged
// as the connection will read it: one trailing dot dropped, and every numeric form the C
// library accepts for IPv4 ("2130706433", "0x7f.1", "127.1", "017700000001") is an address.
base::Result<std::string> validateRegistryOrigin(std::string_view url);
// Whether a registry call may follow a redirect from `from` to `to` (absolute URLs): never from
// https to http, and a target outside the origin of `from` must pass validateRegistryOrigin.
base::Result<void> checkRegistryRedirect(std::string_view from, std::string_view to);

}  // namespace vrelid
