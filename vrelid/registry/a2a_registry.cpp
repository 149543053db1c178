#include "vrelid/registry/a2a_registry.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "vrelid/http/http.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/registry/dns_authority.h"
#include "vrelid/registry/registry_request.h"

namespace vrelid {
namespace {

using json = nlohmann::json;

constexpr std::string_view kPublicationsPath = "/v1/a2a/publications";
constexpr std::string_view kDelegationsPath = "/v1/a2a/delegations";

base::Result<void> textMember(const json& object, const char* key, std::string* out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return base::Fail(fmt::format("json: cannot unmarshal {} into field {} of type string",
                                  it->type_name(), key));
  }
  *out = it->get<std::string>();
  return {};
}

void putIfNotEmpty(json& o, const char* key, const std::string& value) {
  if (!value.empty()) o[key] = value;
}

base::Result<A2AWriteResponse> decodeWriteResponse(const json& j) {
  if (!j.is_object()) {
    return base::Fail(fmt::format("json: cannot unmarshal {} into a2a record", j.type_name()));
  }
  A2AWriteResponse r;
  TRY(textMember(j, "status", &r.status));
  TRY(textMember(j, "assertion_id", &r.assertion_id));
  TRY(textMember(j, "delegation_id", &r.delegation_id));
  TRY(textMember(j, "assertion_digest", &r.assertion_digest));
  TRY(textMember(j, "address", &r.address));
  TRY(textMember(j, "route_id", &r.route_id));
  return r;
}

base::Result<A2APublicationLookup> decodeLookup(const json& j) {
  if (!j.is_object()) {
    return base::Fail(fmt::format("json: cannot unmarshal {} into a2a record", j.type_name()));
  }
  A2APublicationLookup r;
  TRY(textMember(j, "address", &r.address));
  TRY(textMember(j, "did_vrel", &r.did_vrel));
  auto it = j.find("a2a");
  if (it == j.end() || it->is_null()) return r;
  if (!it->is_object()) {
    return base::Fail(fmt::format("json: cannot unmarshal {} into field a2a", it->type_name()));
  }
  const json& a = *it;
  A2APublicationLookupA2A p;
  TRY(textMember(a, "status", &p.status));
  TRY(textMember(a, "card_url", &p.card_url));
  TRY(textMember(a, "rpc_url", &p.rpc_url));
  TRY(textMember(a, "route_id", &p.route_id));
  TRY(textMember(a, "tenant", &p.tenant));
  TRY(textMember(a, "gateway_identity", &p.gateway_identity));
  TRY(textMember(a, "card_digest_alg", &p.card_digest_alg));
  TRY(textMember(a, "card_digest", &p.card_digest));
  TRY(textMember(a, "card_revision", &p.card_revision));
  TRY(textMember(a, "publication_assertion_id", &p.publication_assertion_id));
  TRY(textMember(a, "delegation_id", &p.delegation_id));
  TRY(textMember(a, "delegation_digest", &p.delegation_digest));
  TRY(textMember(a, "published_at", &p.published_at));
  TRY(textMember(a, "expires_at", &p.expires_at));
  TRY(textMember(a, "verification", &p.verification));
  r.a2a = std::move(p);
  return r;
}

// Posts a signed assertion and decodes the registry's answer; refusals go through the
// conflict mapping.
base::Result<A2AWriteResponse> postAssertion(const base::Context& ctx, const RegistryClient& client,
                                             const std::string& origin, std::string_view path,
                                             const A2ASignedBody& body) {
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
  auto registry = client.DiscoverRegistry(ctx, domain);
  if (!registry) return {base::Fail(registry.error()), ""};
  return GetA2APublicationAt(ctx, client, *registry, domain, name);
}

DiscoveredResult<A2APublicationLookup> GetA2APublicationAt(const base::Context& ctx,
                                                           const RegistryClient& client,
                                                           std::string_view registry_url,
                                                           std::string_view domain,
                                                           std::string_view name) {
  std::string path = "/v1/namespaces/" + EscapePathSegment(canonicalizeDomain(domain)) +
                     "/addresses/" + EscapePathSegment(base::TrimSpace(name)) + "/a2a";
  RegistryCall call{"GET", std::string(registry_url), path, {}, std::nullopt};
  json out;
  auto sent = requestJSON(ctx, client, call, &out);
  if (!sent) return {base::Fail(sent.error()), std::string(registry_url)};
  return {decodeLookup(out), std::string(registry_url)};
}

base::Result<A2AWriteResponse> PublishA2APublicationAt(const base::Context& ctx,
                                                       const RegistryClient& client,
                                                       std::string_view registry_url,
                                                       const A2APublicationParams& params) {
  std::string origin = TRY(canonicalRegistryServerOrigin(registry_url));
  A2APublicationFields fields = params;
  fields.registry_url = origin;
  A2ASignedBody body = TRY(signedA2APublicationBody(params.signing_key, fields));
  return postAssertion(ctx, client, origin, kPublicationsPath, body);
}

base::Result<A2AWriteResponse> PublishA2ADelegationAt(const base::Context& ctx,
                                                      const RegistryClient& client,
                                                      std::string_view registry_url,
                                                      const A2ADelegationParams& params) {
  std::string origin = TRY(canonicalRegistryServerOrigin(registry_url));
  A2ADelegationFields fields = params;
  fields.registry_url = origin;
  A2ASignedBody body = TRY(signedA2ADelegationBody(params.signing_key, fields));
  return postAssertion(ctx, client, origin, kDelegationsPath, body);
}

std::string A2AWriteResponseToJSON(const A2AWriteResponse& r) {
  json o = json::object();
  o["status"] = r.status;
  putIfNotEmpty(o, "assertion_id", r.assertion_id);
  putIfNotEmpty(o, "delegation_id", r.delegation_id);
  o["assertion_digest"] = r.assertion_digest;
  o["address"] = r.address;
  o["route_id"] = r.route_id;
  return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string A2APublicationLookupToJSON(const A2APublicationLookup& r) {
  json o = json::object();
  o["address"] = r.address;
  o["did_vrel"] = r.did_vrel;
  if (r.a2a) {
    const A2APublicationLookupA2A& p = *r.a2a;
    json a = json::object();
    a["status"] = p.status;
    a["card_url"] = p.card_url;
    a["rpc_url"] = p.rpc_url;
    a["route_id"] = p.route_id;
    putIfNotEmpty(a, "tenant", p.tenant);
    a["gateway_identity"] = p.gateway_identity;
    a["card_digest_alg"] = p.card_digest_alg;
    a["card_digest"] = p.card_digest;
    a["card_revision"] = p.card_revision;
    a["publication_assertion_id"] = p.publication_assertion_id;
    putIfNotEmpty(a, "delegation_id", p.delegation_id);
    putIfNotEmpty(a, "delegation_digest", p.delegation_digest);
    a["published_at"] = p.published_at;
    a["expires_at"] = p.expires_at;
    a["verification"] = p.verification;
    o["a2a"] = std::move(a);
  }
  return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace vrelid
