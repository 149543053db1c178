/*
 * Talks to a registry about A2A publications and converts its JSON replies to and from structs.
 * The field tables at the top serve both directions: decoding fills a struct from a reply,
 * encoding writes one back out. A read settles which registry to ask and builds its path from the
 * domain and name. A post canonicalises the registry origin, signs a body containing that origin
 * and sends it there. Both kinds of call go through requestJSON, and a reply is decoded only when
 * that succeeds.
 */
#include "vrelid/registry/a2a_registry.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/registry/dns_authority.h"
#include "vrelid/registry/internal/a2a_publication.h"
#include "vrelid/registry/registry_request.h"

namespace vrelid {

using wire::Opt;

// The registry's replies to A2A reads and posts, decoded with no record name: a member of the
// wrong type is reported by its key alone.
WIRE_FIELDS(A2AWriteResponse) {
  v.Field("status", r.status);
  v.Field("assertion_id", r.assertion_id, Opt::kOmitEmpty);
  v.Field("delegation_id", r.delegation_id, Opt::kOmitEmpty);
  v.Field("assertion_digest", r.assertion_digest);
  v.Field("address", r.address);
  v.Field("route_id", r.route_id);
}

WIRE_FIELDS(A2APublicationLookupA2A) {
  v.Field("status", r.status);
  v.Field("card_url", r.card_url);
  v.Field("rpc_url", r.rpc_url);
  v.Field("route_id", r.route_id);
  v.Field("tenant", r.tenant, Opt::kOmitEmpty);
  v.Field("gateway_identity", r.gateway_identity);
  v.Field("card_digest_alg", r.card_digest_alg);
  v.Field("card_digest", r.card_digest);
  v.Field("card_revision", r.card_revision);
  v.Field("publication_assertion_id", r.publication_assertion_id);
  v.Field("delegation_id", r.delegation_id, Opt::kOmitEmpty);
  v.Field("delegation_digest", r.delegation_digest, Opt::kOmitEmpty);
  v.Field("published_at", r.published_at);
  v.Field("expires_at", r.expires_at);
  v.Field("verification", r.verification);
}
WIRE_RECORD(A2APublicationLookupA2A, "")

WIRE_FIELDS(A2APublicationLookup) {
  v.Field("address", r.address);
  v.Field("did_vrel", r.did_vrel);
  v.Field("a2a", r.a2a, Opt::kOmitEmpty);
}

namespace {

using json = nlohmann::json;

// Appended to a bare origin, which has no path or trailing slash of its own, hence the leading
// slash.
constexpr std::string_view kPublicationsPath = "/v1/a2a/publications";
constexpr std::string_view kDelegationsPath = "/v1/a2a/delegations";

// The shape check comes before any member is read, so an array reply gives "json: cannot unmarshal
// array into a2a record". A member that fails to decode leaves through TRY, so a half-filled
// struct is not returned.
base::Result<A2AWriteResponse> decodeWriteResponse(const json& j) {
  if (!j.is_object()) {
    return base::Fail(fmt::format("json: cannot unmarshal {} into a2a record", j.type_name()));
  }
  A2AWriteResponse r;
  TRY(wire::DecodeFields(j, "", &r));
  return r;
}

base::Result<A2APublicationLookup> decodeLookup(const json& j) {
  if (!j.is_object()) {
    return base::Fail(fmt::format("json: cannot unmarshal {} into a2a record", j.type_name()));
  }
  A2APublicationLookup r;
  TRY(wire::DecodeFields(j, "", &r));
  return r;
}

// Posts a signed assertion and decodes the registry's answer; refusals go through the
// conflict mapping.
base::Result<A2AWriteResponse> postAssertion(const base::Context& ctx, const RegistryClient& client,
                                             const std::string& origin, std::string_view path,
                                             const A2ASignedBody& body) {
  // The serialised text that came back from signing is sent as it stands, not rebuilt from fields
  // here.
  RegistryCall call{"POST", origin, std::string(path), {}, body.body_json};
  json out;
  auto sent = requestJSON(ctx, client, call, &out);
  if (!sent) return base::Fail(a2aPublicationConflictFromError(sent.error()));
  return decodeWriteResponse(out);
}

}  // namespace

DiscoveredResult<A2APublicationLookup> GetA2APublication(const base::Context& ctx,
                                                         RegistryClient& client,
                                                         std::string_view domain,
                                                         std::string_view name) {
  // Discovery comes before any request. On success the URL it found is handed on and ends up in
  // the result, so the caller learns which registry answered.
  auto registry = client.DiscoverRegistry(ctx, domain);
  if (!registry) return {base::Fail(registry.error()), ""};
  return GetA2APublicationAt(ctx, client, *registry, domain, name);
}

DiscoveredResult<A2APublicationLookup> GetA2APublicationAt(const base::Context& ctx,
                                                           const RegistryClient& client,
                                                           std::string_view registry_url,
                                                           std::string_view domain,
                                                           std::string_view name) {
  // The domain and name are escaped one by one before joining, so that a slash inside a name is
  // not taken for a path separator. The domain is put in canonical form, while the name is only
  // trimmed and keeps its case. Domain " Example.COM. " and name " bot " give
  // /v1/namespaces/example.com/addresses/bot/a2a.
  std::string path = "/v1/namespaces/" + EscapePathSegment(canonicalizeDomain(domain)) +
                     "/addresses/" + EscapePathSegment(base::TrimSpace(name)) + "/a2a";
  RegistryCall call{"GET", std::string(registry_url), path, {}, std::nullopt};
  json out;
  auto sent = requestJSON(ctx, client, call, &out);
  // The URL accompanies failures too, from the request and from decoding alike, so an error can be
  // tied to the registry that was asked.
  if (!sent) return {base::Fail(sent.error()), std::string(registry_url)};
  return {decodeLookup(out), std::string(registry_url)};
}

base::Result<A2AWriteResponse> PublishA2APublicationAt(const base::Context& ctx,
                                                       const RegistryClient& client,
                                                       std::string_view registry_url,
                                                       const A2APublicationParams& params) {
  // The origin is worked out once and used twice, in the signed fields and as the request's
  // target. Deriving it separately for each could produce an assertion that names one origin and
  // is posted to another. A URL that is refused ends the call here, before anything is signed.
  std::string origin = TRY(canonicalRegistryServerOrigin(registry_url));
  // Works on a copy because params is const and its registry_url has to be replaced. The key is
  // passed to the signing step separately.
  A2APublicationFields fields = params;
  fields.registry_url = origin;
  A2ASignedBody body = TRY(signedA2APublicationBody(params.signing_key, fields));
  return postAssertion(ctx, client, origin, kPublicationsPath, body);
}

base::Result<A2AWriteResponse> PublishA2ADelegationAt(const base::Context& ctx,
                                                      const RegistryClient& client,
                                                      std::string_view registry_url,
                                                      const A2ADelegationParams& params) {
  // The order is that of PublishA2APublicationAt: origin, signed body, post. A change to how the
  // origin is bound to the signature has to be made in both.
  std::string origin = TRY(canonicalRegistryServerOrigin(registry_url));
  A2ADelegationFields fields = params;
  fields.registry_url = origin;
  A2ASignedBody body = TRY(signedA2ADelegationBody(params.signing_key, fields));
  return postAssertion(ctx, client, origin, kDelegationsPath, body);
}

// Both replies are written with their keys in sorted order.
std::string A2AWriteResponseToJSON(const A2AWriteResponse& r) {
  // Uses the same field table as decoding, so a key changed there changes in both directions.
  return wire::Dump(json(wire::EncodeFields(r)));
}

std::string A2APublicationLookupToJSON(const A2APublicationLookup& r) {
  return wire::Dump(json(wire::EncodeFields(r)));
}

}  // namespace vrelid
