// The registry calls of A2A route publication: read an address's publication, post a bridge
// delegation, post a route publication. They go through the registry client's request path;
// the posts carry their own signatures in the body and no request-signing headers.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "vrelid/registry/a2a_publication.h"
#include "vrelid/registry/registry_client.h"

namespace vrelid {

// GET /v1/namespaces/{domain}/addresses/{name}/a2a at the domain's registry, found with the
// client resolver's DiscoverRegistry (the fixed registry when set, else DNS). A discovery error
// comes back as it is, with no registry URL.
DiscoveredResult<A2APublicationLookup> GetA2APublication(const base::Context& ctx,
                                                         RegistryClient& client,
                                                         std::string_view domain,
                                                         std::string_view name);

// The same read at a given registry (blank: the client's default). The registry URL of the
// result is the argument exactly as passed.
DiscoveredResult<A2APublicationLookup> GetA2APublicationAt(const base::Context& ctx,
                                                           const RegistryClient& client,
                                                           std::string_view registry_url,
                                                           std::string_view domain,
                                                           std::string_view name);

// POST /v1/a2a/publications and /v1/a2a/delegations. The registry URL is canonicalised (a path
// "/api" is dropped, any other path refused) and written into the signed assertion as
// registry_url, replacing whatever the caller put there. Refusals with a known a2a_* code
// become A2APublicationConflictError; everything else arrives as the RegistryError or the
// transport error.
base::Result<A2AWriteResponse> PublishA2APublicationAt(const base::Context& ctx,
                                                       const RegistryClient& client,
                                                       std::string_view registry_url,
                                                       const A2APublicationParams& params);
base::Result<A2AWriteResponse> PublishA2ADelegationAt(const base::Context& ctx,
                                                      const RegistryClient& client,
                                                      std::string_view registry_url,
                                                      const A2ADelegationParams& params);

// The wire forms of the registry's two replies, as the registry writes them.
std::string A2AWriteResponseToJSON(const A2AWriteResponse& response);
std::string A2APublicationLookupToJSON(const A2APublicationLookup& lookup);

}  // namespace vrelid
