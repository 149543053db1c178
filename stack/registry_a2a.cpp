/*
 * Takes signed delegations and publications of A2A endpoints, checks them against the registry's
 * own identity and address records, and answers lookups of what an address has published. A write
 * is read into canonical text, normalised and compared with that text, then checked for signature,
 * time window, identity key and address before it is stored and answered with its digest. A
 * publication through a gateway other than the identity also needs a matching delegation, so that
 * delegation must be registered first. Both maps live under mu_, and changes go to the store
 * before they go into the maps. At start, AttachStore has to come before Load, which fills the
 * maps from the store.
 */
#include "stack/registry_a2a.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "stack/registry_fields.h"
#include "stack/registry_state.h"
#include "stack/signed_layouts.h"
#include "stack/store.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/encoding/canonical_json.h"
#include "vrelid/encoding/url.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/registry/a2a_publication.h"
#include "vrelid/registry/a2a_registry.h"
#include "vrelid/registry/dns_authority.h"

namespace stack {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Delegations are kept under their delegation id and publications under their address. Load looks
// for earlier records under these same table names, so a renamed table would come up empty after a
// restart.
constexpr char kDelegationsTable[] = "a2a_delegations";
constexpr char kPublicationsTable[] = "a2a_publications";

// How far in the future an assertion's issue time may lie.
constexpr auto kMaxClockSkew = 300s;

// A field that fails its rule: the code that names it when there is one.
void invalidField(httplib::Response& res, const base::Error& err) {
  // The code is chosen by how the message begins, so a normaliser's message has to start with the
  // field's name: one starting with "rpc_url" gives a2a_rpc_url_invalid. Any other message keeps
  // the general canonicalization code.
  const std::string& m = err.Message();
  std::string_view code = "a2a_payload_canonicalization_mismatch";
  if (m.starts_with("card_url")) code = "a2a_card_url_invalid";
  if (m.starts_with("rpc_url")) code = "a2a_rpc_url_invalid";
  if (m.starts_with("route_id")) code = "a2a_route_id_invalid";
  RefuseCode(res, 422, code, m);
}

// A signed assertion as posted: the object without its signature, its text in the stack's own
// layout, and the signature.
struct SignedAssertion {
  json object;
  std::string canonical;
  std::string signature;
};

// Refuses and returns nothing when the body is not a signed assertion in `layout`.
std::optional<SignedAssertion> readSigned(httplib::Response& res, const std::string& body,
                                          const layouts::Layout& layout,
                                          std::string_view signature_code) {
  auto doc = vrelid::wire::Parse(body);
  if (!doc || !doc->is_object()) {
    Refuse(res, 400, "request body must be a JSON object");
    return std::nullopt;
  }
  json parsed = *std::move(doc);
  SignedAssertion out;
  // The signature is taken out before the object is checked against the layout and written as
  // canonical text, because a signature cannot be part of the text it signs.
  out.signature = vrelid::wire::TextOr(parsed, "signature");
  if (base::IsBlank(out.signature)) {
    RefuseCode(res, 401, signature_code, "assertion signature is required");
    return std::nullopt;
  }
  parsed.erase("signature");
  // A member outside the layout would not be covered by the signature, so it is refused by name
  // instead of being dropped silently.
  if (auto unknown = layouts::UnknownMember(layout, parsed)) {
    RefuseCode(res, 422, "a2a_payload_canonicalization_mismatch",
               fmt::format("{} is not a member of the signed assertion", *unknown));
    return std::nullopt;
  }
  auto canonical = layouts::Write(layout, parsed);
  if (!canonical) {
    RefuseCode(res, 422, "a2a_payload_canonicalization_mismatch", canonical.error().Message());
    return std::nullopt;
  }
  out.object = std::move(parsed);
  out.canonical = std::move(*canonical);
  return out;
}

// False for a key that cannot be extracted, a signature that is not base64 and a signature that
// does not match, so callers give the same refusal for all three.
bool signatureValid(std::string_view did_key, std::string_view payload,
                    std::string_view signature_b64) {
  auto pub = vrelid::ExtractPublicKey(did_key);
  if (!pub) return false;
  auto sig = base::Base64Decode(base::TrimSpace(signature_b64), base::Base64::kStdRaw);
  return sig && vrelid::Ed25519Verify(*pub, payload, *sig);
}

// The digest is compared as plain text when a publication names its delegation, and it is stored
// beside the fields. A change of prefix or encoding here would make stored digests differ from
// newly computed ones.
std::string assertionDigest(std::string_view canonical) {
  return "sha256:" + base::Base64Encode(vrelid::Sha256(canonical), base::Base64::kStdRaw);
}

// A time that cannot be parsed counts as expired, and so does one equal to now: with expires_at at
// 12:00:00 the assertion is no longer live at 12:00:00 exactly.
bool expired(const std::string& expires_at, base::SysTime now) {
  auto t = base::ParseRFC3339(expires_at);
  return !t || *t <= now;
}

// The issue time may not lie in the future beyond the clock skew, and the assertion must
// still be valid. Refuses and returns false otherwise.
bool checkWindow(httplib::Response& res, const std::string& issued_at,
                 const std::string& expires_at, base::SysTime now) {
  auto issued = base::ParseRFC3339(issued_at);
  auto expires = base::ParseRFC3339(expires_at);
  std::string_view bad;
  // This test has to come first, since the branches after it dereference both times.
  if (!issued || !expires) {
    bad = "invalid assertion times";
  } else if (base::SubSaturating(*issued, now) > kMaxClockSkew) {
    // With the clock at 12:00:00, an issue time of 12:05:00 is exactly 300 s ahead and passes,
    // while 12:05:01 is refused. An issue time in the past gives a negative difference and passes,
    // however old it is; only expires_at limits the age.
    bad = "assertion is issued in the future";
  } else if (*expires <= *issued) {
    bad = "expires_at must be after the issue time";
  } else if (*expires <= now) {
    bad = "assertion has expired";
  }
  if (bad.empty()) return true;
  RefuseCode(res, 422, "a2a_timestamp_stale", bad);
  return false;
}

// This registry's own origin, which the assertion must name.
std::string ownOrigin(const httplib::Request& req) {
  // The Host header carries no scheme, so one is put in front before the origin is read from it.
  // The result is compared as text with the assertion's registry_url.
  auto origin = fields::RegistryOrigin("http://" + req.get_header_value("Host"));
  return origin ? *origin : std::string();
}

}  // namespace

// Shorthand for reading a text member of the normalised object. Callers take an empty result to
// mean that the member was not given, as with authority_source and delegation_id.
std::string A2ARegistry::Fields::operator()(const char* key) const {
  return vrelid::wire::TextOr(values, key);
}

// Asks the registry's own routes in process, without a network connection, so the answer follows
// the same rules as for an outside client. raw_path goes into the request as it is, so callers
// escape each segment first. The status is handed back even on failure. Nothing is returned for
// any status but 200, or for a 200 whose body is not JSON.
std::optional<json> A2ARegistry::registryGet(const std::string& raw_path, int* status) const {
  httplib::Request req;
  req.method = "GET";
  req.target = raw_path;
  req.path = raw_path;
  httplib::Response res;
  registry_routes_.Serve(req, res);
  *status = res.status;
  if (res.status != 200) return std::nullopt;
  json j = json::parse(res.body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// The signer must be the identity's current key, named as such in the assertion.
bool A2ARegistry::checkIdentity(httplib::Response& res, const std::string& did_vrel,
                                const std::string& did_key, const std::string& signer) const {
  // signatureValid shows only that the signer holds the key the assertion names. This lookup ties
  // that key to the identity, so a write needs both checks.
  int status = 0;
  auto key = registryGet("/v1/did/" + vrelid::EscapePathSegment(did_vrel) + "/key", &status);
  if (!key) {
    RefuseCode(res, 422, "a2a_identity_key_history_invalid",
               fmt::format("did:vrel {} is not registered", did_vrel));
    return false;
  }
  std::string current = vrelid::wire::TextOr(*key, "current_did_key");
  // Two comparisons: the key the assertion gives as current must be the registered one, and the
  // signer must be that same key. After a key rotation, an assertion signed with the former key is
  // therefore refused.
  if (current != did_key || signer != current) {
    RefuseCode(res, 422, "a2a_identity_key_history_invalid",
               "assertion is not signed by the identity's current did:key");
    return false;
  }
  return true;
}

// The address must be registered in its namespace to the identity.
bool A2ARegistry::checkAddress(httplib::Response& res, const std::string& address,
                               const std::string& did_vrel) const {
  // The address is split at its first slash: "example.com/bob" gives the domain "example.com" and
  // the name "bob". An address without a slash would yield the whole text for both parts, so
  // callers pass the normalised field.
  size_t slash = address.find('/');
  std::string domain = address.substr(0, slash), name = address.substr(slash + 1);
  int status = 0;
  auto record = registryGet("/v1/namespaces/" + vrelid::EscapePathSegment(domain) + "/addresses/" +
                                vrelid::EscapePathSegment(name),
                            &status);
  if (!record) {
    // The second lookup only picks the more helpful refusal: it tells a missing namespace from a
    // missing address within a known one.
    if (!registryGet("/v1/namespaces/" + vrelid::EscapePathSegment(domain), &status)) {
      RefuseCode(res, 404, "a2a_namespace_not_registered",
                 fmt::format("namespace {} is not registered", domain));
      return false;
    }
    RefuseCode(res, 404, "a2a_address_not_registered",
               fmt::format("address {} is not registered", address));
    return false;
  }
  if (vrelid::wire::TextOr(*record, "did_vrel") != did_vrel) {
    RefuseCode(res, 403, "a2a_address_not_registered",
               fmt::format("address {} is registered to another identity", address));
    return false;
  }
  return true;
}

// Registers a bridge delegation, or replaces an earlier one with the same id from the same
// identity. The checks that need no shared state run first, and each refuses and returns at once,
// so a request gets a single answer.
void A2ARegistry::delegate(Call& c) {
  auto read =
      readSigned(c.res, c.req.body, layouts::kA2ADelegation, "a2a_delegation_signature_invalid");
  if (!read) return;
  SignedAssertion signed_body = *std::move(read);

  auto normalized = fields::NormalizeDelegation(signed_body.object);
  if (!normalized) return invalidField(c.res, normalized.error());
  const Fields f{*normalized};
  // The normalised fields are what gets stored, while the signature covers the posted text.
  // Requiring both to give the same canonical text means the signature checked below also holds
  // for the stored fields. A value the normaliser had to alter is refused here, not corrected.
  auto expected = layouts::Write(layouts::kA2ADelegation, f.values);
  if (!expected || *expected != signed_body.canonical) {
    return RefuseCode(c.res, 422, "a2a_payload_canonicalization_mismatch",
                      "delegation is not in its canonical normalised form");
  }
  if (f("registry_url") != ownOrigin(c.req)) {
    return RefuseCode(
        c.res, 422, "a2a_payload_canonicalization_mismatch",
        fmt::format("registry_url {} does not name this registry", f("registry_url")));
  }
  if (!signatureValid(f("signer_did"), signed_body.canonical, signed_body.signature)) {
    return RefuseCode(c.res, 401, "a2a_delegation_signature_invalid",
                      "delegation signature is invalid");
  }
  if (f("custody_mode") != "self_to_delegated_bridge") {
    return RefuseCode(c.res, 422, "a2a_custody_combination_unsupported",
                      "only self-custodial delegations are supported");
  }
  if (!f("authority_source").empty() && f("authority_source") != "self_identity_delegation") {
    return RefuseCode(c.res, 422, "a2a_authority_source_invalid",
                      "self-custodial delegations use authority source self_identity_delegation");
  }
  base::SysTime now = base::SystemNow();
  // Only an active assertion has to be within its time window. One with another status, such as a
  // revocation, can still be posted after the expiry time it carries.
  if (f("status") == "active") {
    if (!checkWindow(c.res, f("issued_at"), f("expires_at"), now)) return;
  }
  // The address is looked up only when the identity has passed, so at most one of the two writes a
  // refusal. Both ask the registry's routes, which is done before mu_ is taken so that the lock is
  // not held during nested requests.
  if (!checkIdentity(c.res, f("delegator_did_vrel"), f("delegator_current_did_key"),
                     f("signer_did")) ||
      !checkAddress(c.res, f("address"), f("delegator_did_vrel"))) {
    return;
  }

  std::string digest = assertionDigest(signed_body.canonical);
  // Held from the ownership check through the write to the map, so that two requests with the same
  // delegation id cannot both find it free.
  std::lock_guard lock(mu_);
  // A delegation id stays with the identity that first registered it. That identity may post the
  // id again with other content, for example to revoke it, and the new record then replaces the
  // old one.
  if (auto it = delegations_.find(f("delegation_id"));
      it != delegations_.end() &&
      it->second.fields("delegator_did_vrel") != f("delegator_did_vrel")) {
    return RefuseCode(c.res, 409, "a2a_delegation_signature_invalid",
                      "delegation id belongs to another identity");
  }
  // The store comes before the map: when keep refuses, the map still holds what it held before,
  // and the refusal is already in the response.
  if (!keep(c.res, kDelegationsTable, f("delegation_id"), f, digest)) return;
  delegations_.insert_or_assign(f("delegation_id"), StoredDelegation{f, digest});
  vrelid::A2AWriteResponse out;
  out.status = f("status");
  out.delegation_id = f("delegation_id");
  out.assertion_digest = digest;
  out.address = f("address");
  out.route_id = f("route_id");
  ReplyText(c.res, 201, vrelid::A2AWriteResponseToJSON(out));
}

// Publishes an address's A2A endpoint through the same sequence of checks as delegate, then adds
// the rules on the gateway and on what the address has published already.
void A2ARegistry::publish(Call& c) {
  auto read =
      readSigned(c.res, c.req.body, layouts::kA2APublication, "a2a_identity_signature_invalid");
  if (!read) return;
  SignedAssertion signed_body = *std::move(read);

  auto normalized = fields::NormalizePublication(signed_body.object);
  if (!normalized) return invalidField(c.res, normalized.error());
  const Fields f{*normalized};
  auto expected = layouts::Write(layouts::kA2APublication, f.values);
  if (!expected || *expected != signed_body.canonical) {
    return RefuseCode(c.res, 422, "a2a_payload_canonicalization_mismatch",
                      "publication is not in its canonical normalised form");
  }
  if (f("registry_url") != ownOrigin(c.req)) {
    return RefuseCode(
        c.res, 422, "a2a_payload_canonicalization_mismatch",
        fmt::format("registry_url {} does not name this registry", f("registry_url")));
  }
  if (!signatureValid(f("signer_did"), signed_body.canonical, signed_body.signature)) {
    return RefuseCode(c.res, 401, "a2a_identity_signature_invalid",
                      "publication signature is invalid");
  }
  if (f("identity_custody") == "hosted_custodial") {
    return RefuseCode(c.res, 422, "a2a_custody_combination_unsupported",
                      "hosted-custodial publication is made by the hosted service");
  }
  if (!f("authority_source").empty() && f("authority_source") != "self_identity_key") {
    return RefuseCode(c.res, 422, "a2a_authority_source_invalid",
                      "self-custodial publications use authority source self_identity_key");
  }
  // One reading of the clock serves the assertion's own window, the delegation's expiry and the
  // earlier publication's expiry, so all three are judged at the same moment.
  base::SysTime now = base::SystemNow();
  if (f("status") == "active") {
    if (!checkWindow(c.res, f("published_at"), f("expires_at"), now)) return;
  }
  if (!checkIdentity(c.res, f("did_vrel"), f("current_did_key"), f("signer_did")) ||
      !checkAddress(c.res, f("address"), f("did_vrel"))) {
    return;
  }

  std::string digest = assertionDigest(signed_body.canonical);
  std::lock_guard lock(mu_);
  // An identity that is its own gateway needs no delegation and skips this block. For any other
  // gateway the delegation is looked up under mu_, so it cannot be replaced between these checks
  // and the publication being stored.
  if (f("gateway_identity") != f("did_vrel")) {
    if (f("delegation_id").empty()) {
      return RefuseCode(c.res, 409, "a2a_delegation_missing",
                        "a gateway other than the identity needs a bridge delegation");
    }
    auto it = delegations_.find(f("delegation_id"));
    if (it == delegations_.end()) {
      return RefuseCode(c.res, 409, "a2a_delegation_missing",
                        fmt::format("delegation {} is not registered", f("delegation_id")));
    }
    const StoredDelegation& d = it->second;
    // The publication names the exact delegation text it relies on. Once a delegation has been
    // posted again with other content its digest changes, so a publication naming the earlier
    // digest is refused here, before the status and expiry are looked at.
    if (d.digest != f("delegation_digest")) {
      return RefuseCode(c.res, 409, "a2a_delegation_digest_mismatch",
                        "delegation_digest does not match the registered delegation");
    }
    if (d.fields("status") == "revoked") {
      return RefuseCode(c.res, 409, "a2a_delegation_revoked", "the bridge delegation is revoked");
    }
    if (expired(d.fields("expires_at"), now)) {
      return RefuseCode(c.res, 409, "a2a_delegation_expired", "the bridge delegation has expired");
    }
    // All four have to agree: a delegation for one route of an address does not serve another
    // route of it, nor another gateway.
    if (d.fields("delegator_did_vrel") != f("did_vrel") ||
        d.fields("delegated_gateway_identity") != f("gateway_identity") ||
        d.fields("address") != f("address") || d.fields("route_id") != f("route_id")) {
      return RefuseCode(c.res, 409, "a2a_delegation_missing",
                        "the delegation does not cover this gateway, address and route");
    }
    if (d.fields("card_digest") != f("card_digest")) {
      return RefuseCode(c.res, 409, "a2a_delegation_digest_mismatch",
                        "the delegation was made for another card digest");
    }
  }
  // An address has one publication at a time, so a new one replaces the old unless one of the two
  // conflicts below applies.
  if (auto it = publications_.find(f("address")); it != publications_.end()) {
    const StoredPublication& old = it->second;
    // The same assertion id with the same digest passes, so a client may repeat a request whose
    // answer it lost and get 201 again. The same id with other content is refused.
    if (old.fields("assertion_id") == f("assertion_id") && old.digest != digest) {
      return RefuseCode(
          c.res, 409, "a2a_publication_exists_different_digest",
          fmt::format("assertion {} is already published with other content", f("assertion_id")));
    }
    // Only a live publication protects its route. If the old one is active until 12:00, another
    // gateway is refused the same route at 11:59 but may take it from 12:00 on, or earlier once
    // the old one is revoked. A publication with a different route is not held back by this rule.
    bool old_live = old.fields("status") == "active" && !expired(old.fields("expires_at"), now);
    if (old_live && old.fields("route_id") == f("route_id") &&
        old.fields("gateway_identity") != f("gateway_identity")) {
      return RefuseCode(c.res, 409, "a2a_publication_exists_different_gateway",
                        "the route is published through another gateway; revoke it first");
    }
  }
  if (!keep(c.res, kPublicationsTable, f("address"), f, digest)) return;
  publications_.insert_or_assign(f("address"), StoredPublication{f, digest});
  vrelid::A2AWriteResponse out;
  out.status = f("status");
  out.assertion_id = f("assertion_id");
  out.assertion_digest = digest;
  out.address = f("address");
  out.route_id = f("route_id");
  ReplyText(c.res, 201, vrelid::A2AWriteResponseToJSON(out));
}

// Answers 200 for any registered address. When it has no publication the a2a part is left unset,
// which tells a client the address exists without an endpoint.
void A2ARegistry::lookup(Call& c) {
  std::string domain = fields::Domain(c.params[0]);
  std::string name = base::ToLowerASCII(base::TrimSpace(c.params[1]));

  int status = 0;
  auto record = registryGet("/v1/namespaces/" + vrelid::EscapePathSegment(domain) + "/addresses/" +
                                vrelid::EscapePathSegment(name),
                            &status);
  // registryGet also returns nothing for a 200 whose body is not JSON. Passing that status on
  // would mark a refusal as a success, so it becomes 500.
  if (!record) return Refuse(c.res, status == 200 ? 500 : status, "address not found");
  vrelid::A2APublicationLookup out;
  out.address = domain + "/" + name;
  out.did_vrel = vrelid::wire::TextOr(*record, "did_vrel");

  // Held until the end because f refers to the record inside the map, which a concurrent publish
  // may replace.
  std::lock_guard lock(mu_);
  if (auto it = publications_.find(out.address); it != publications_.end()) {
    const Fields& f = it->second.fields;
    vrelid::A2APublicationLookupA2A a;
    a.status = f("status");
    // Expiry is worked out at each lookup and only in the reply. The stored record keeps the
    // status that was signed, so nothing has to run when a publication's time is up.
    if (a.status == "active" && expired(f("expires_at"), base::SystemNow())) a.status = "expired";
    a.card_url = f("card_url");
    a.rpc_url = f("rpc_url");
    a.route_id = f("route_id");
    a.tenant = f("tenant");
    a.gateway_identity = f("gateway_identity");
    a.card_digest_alg = f("card_digest_alg");
    a.card_digest = f("card_digest");
    a.card_revision = f("card_revision");
    a.publication_assertion_id = f("assertion_id");
    a.delegation_id = f("delegation_id");
    a.delegation_digest = f("delegation_digest");
    a.published_at = f("published_at");
    a.expires_at = f("expires_at");
    a.verification = "vrelid_publication_available";
    out.a2a = std::move(a);
  }
  ReplyText(c.res, 200, vrelid::A2APublicationLookupToJSON(out));
}

// The store is borrowed and has to outlive this object. Without one, the registry works from
// memory alone. on_failure may run while mu_ is held, so it must not call back into methods here
// that take that lock.
void A2ARegistry::AttachStore(Store* store, std::function<void(const base::Error&)> on_failure) {
  std::lock_guard lock(mu_);
  store_ = store;
  on_store_failure_ = std::move(on_failure);
}

// Writes one record to the store, with mu_ held by the caller. True means the caller may update
// its map; false means the refusal has been written to res and the caller must return without
// touching the map.
bool A2ARegistry::keep(httplib::Response& res, const char* table, const std::string& key,
                       const Fields& fields, const std::string& digest) {
  if (store_ == nullptr) return true;
  // After one failed write, every later one is refused, since the store may no longer agree with
  // memory. Lookups do not pass through here and go on answering from the maps.
  if (store_failure_) {
    Refuse(res, 503, fmt::format("the registry is stopping: {}", store_failure_->Message()));
    return false;
  }
  Batch batch;
  // Load reads this shape back and storedProblem checks it, so the three have to change together.
  batch.Put(table, key, json{{"fields", fields.values}, {"digest", digest}}.dump());
  // Inside a transaction the write is only queued, and true is returned before it has been
  // committed. The callback captures this object, which therefore has to live until the
  // transaction ends.
  if (Transaction* txn = Transaction::Current()) {
    // Committed with the rest of the request; a failure stops the stack with the state lock
    // held, and the request is answered 503.
    txn->Add(store_, batch, [this](const base::Error& e) {
      store_failure_ = e;
      if (on_store_failure_) on_store_failure_(e);
    });
    return true;
  }
  // With no transaction open, the record is committed here and now, so the failure can be answered
  // directly.
  auto committed = CommitAt(*store_, batch, "");
  if (committed) return true;
  store_failure_ = committed.error();
  if (on_store_failure_) on_store_failure_(committed.error());
  Refuse(res, 503,
         fmt::format("the registry could not keep the change: {}", committed.error().Message()));
  return false;
}

// Why a stored assertion cannot be read, or nothing: its fields are as the normalisers make
// them (texts, but the host-default flag and the list of allowed operations), with its digest
// beside them.
namespace {
// Returns the first problem found, worded for the error Load reports. It checks the type of each
// member that is present, but does not ask for any particular member within fields.
std::optional<std::string> storedProblem(const json& j) {
  if (!j.is_object()) return fmt::format("want an object, found {}", vrelid::wire::TypeName(j));
  auto values = j.find("fields");
  auto digest = j.find("digest");
  if (values == j.end() || !values->is_object()) return "member fields is missing or not an object";
  if (digest == j.end() || !digest->is_string()) return "member digest is missing or not text";
  for (auto it = values->begin(); it != values->end(); ++it) {
    // Text is the rule and the two named members are the exceptions. A new field that is not text
    // needs its own branch here, or the records holding it would keep Load from succeeding.
    std::string_view want = "text";
    bool fits = it->is_string();
    if (it.key() == "default_for_host") {
      want = "true or false";
      fits = it->is_boolean();
    } else if (it.key() == "allowed_operations") {
      want = "a list of texts";
      fits =
          it->is_array() && std::ranges::all_of(*it, [](const json& x) { return x.is_string(); });
    }
    if (!fits) {
      return fmt::format("member fields.{}: want {}, found {}", base::Quote(it.key()), want,
                         vrelid::wire::TypeName(*it));
    }
  }
  return std::nullopt;
}
}  // namespace

// Fills both maps from the store and stops at the first record it cannot read, so that damage is
// reported with its table and key instead of a record going missing unnoticed. Without a store
// there is nothing to load, and that counts as success.
base::Result<void> A2ARegistry::Load() {
  std::lock_guard lock(mu_);
  if (store_ == nullptr) return {};
  for (const char* table : {kDelegationsTable, kPublicationsTable}) {
    std::string bad, failure;
    // The callback can only say whether to go on, so it leaves the key and the reason in bad and
    // failure and returns false. They are turned into an error after the scan, separately from a
    // failure of the scan itself.
    TRY(store_->Scan(table, "", "", [&](std::string_view key, std::string_view value) {
      // Bounded in depth: a record nested past any of ours is refused, not recursed into.
      auto j = vrelid::wire::Parse(value);
      std::optional<std::string> problem =
          j ? storedProblem(*j) : std::optional<std::string>(j.error().Message());
      if (problem) {
        bad = key;
        failure = *std::move(problem);
        return false;
      }
      // Reached only after storedProblem found nothing, so fields is known to be an object and
      // digest to be text, and neither access can fail on its type.
      Fields f{(*j)["fields"]};
      std::string digest = (*j)["digest"].get<std::string>();
      // Compared as a string_view so that the names' text decides, not the addresses of the two
      // arrays.
      if (std::string_view(table) == kDelegationsTable) {
        delegations_.insert_or_assign(std::string(key), StoredDelegation{f, std::move(digest)});
      } else {
        publications_.insert_or_assign(std::string(key), StoredPublication{f, std::move(digest)});
      }
      return true;
    }));
    if (!failure.empty()) return base::Fail(UnreadableRecord(*store_, table, bad, failure));
  }
  return {};
}

}  // namespace stack
