// Namespaces and addresses: unsigned reads, and writes signed by the namespace controller.
#include <fmt/format.h>

#include "base/strings.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/registry/internal/registry_json.h"
#include "vrelid/registry/internal/registry_request.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/registry/registry_request.h"

namespace vrelid {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Escapes only the domain and appends the tail exactly as given, so a caller must bring its own
// leading slash and escape any variable part first. With the tail "/addresses" the path ends in
// the escaped domain followed by /addresses.
std::string namespacePath(std::string_view canonical_domain, std::string_view tail = "") {
  return "/v1/namespaces/" + EscapePathSegment(canonical_domain) + std::string(tail);
}

// The name gets its own escaping here because namespacePath copies its tail verbatim. Callers trim
// the name and canonicalize the domain before calling, since neither is done in this helper.
std::string addressPath(std::string_view canonical_domain, std::string_view name) {
  return namespacePath(canonical_domain, "/addresses/" + EscapePathSegment(name));
}

// A deletion's reason travels in the body only when there is one; it is never signed.
std::optional<std::string> reasonBody(std::string_view reason) {
  // Trimming comes before the emptiness test, so a reason of only spaces counts as no reason and
  // the request goes out without a body. A reason of " moved " is sent as "moved".
  std::string r = base::Trimmed(reason);
  if (r.empty()) return std::nullopt;
  return wire::Dump(ordered_json{{"reason", r}});
}

// Derives the did:key from the private key and compares it with the trimmed DID as an exact
// string. This catches a key and DID that do not belong together locally, before a request is
// signed or sent.
base::Result<void> requireSigningKeyMatchesDID(std::string_view key, std::string_view did) {
  if (key.empty()) return base::Fail("signing key is required");
  std::string want = base::Trimmed(did);
  if (didKeyOfPrivateKey(key) != want) {
    // The message names only the expected DID, so no key material ends up in an error that may be
    // logged.
    return base::Fail(fmt::format("signing key does not match {}", want));
  }
  return {};
}

// Shared by the namespace listing and the DID listing, which both expect an object wrapping an
// "addresses" array rather than a bare array. The object check must precede the lookup, because
// find on a non-object would just report the field as missing and turn a malformed reply into an
// empty list.
base::Result<std::vector<RegistryAddress>> decodeAddressList(const json& out) {
  if (!out.is_object()) return base::Fail("decode address list: expected a JSON object");
  auto it = out.find("addresses");
  // A missing or null "addresses" field means no addresses and is a success, so {} and
  // {"addresses": null} both give an empty vector. Callers therefore can't tell these apart from
  // an empty array.
  if (it == out.end() || it->is_null()) return std::vector<RegistryAddress>{};
  return decodeJSONListAs<RegistryAddress>(*it);
}

// Runs `op` at the domain's discovered registry. Reads report the registry only with a
// result; writes report it whatever happened after discovery.
template <class T, class Op>
DiscoveredResult<T> atDiscovered(RegistryClient& client, const base::Context& ctx,
                                 std::string_view domain, bool is_write, Op op) {
  // Discovery runs before the operation and so before the operation's own argument checks.
  // DeleteAddress with a blank name, for instance, first discovers the registry and only then
  // fails with "name is required".
  auto registry = client.DiscoverRegistry(ctx, domain);
  // A failed discovery ends the call with the discovery error; op is never run, as there is no
  // registry URL to hand it.
  if (!registry) return {base::Fail(registry.error()), ""};
  base::Result<T> value = op(*registry);
  // For a failed write the registry is still reported, so the caller knows where a change may have
  // been attempted. That includes a write rejected by a local check before any request was sent. A
  // failed read leaves it empty.
  std::string used = (value.has_value() || is_write) ? *registry : std::string();
  return {std::move(value), std::move(used)};
}

}  // namespace

// --- reads ---------------------------------------------------------------------------------

base::Result<RegistryNamespace> RegistryClient::GetNamespaceAt(const base::Context& ctx,
                                                               std::string_view registry_url,
                                                               std::string_view domain) {
  json out;
  TRY(requestJSON(
      ctx, *this,
      {"GET", std::string(registry_url), namespacePath(canonicalizeDomain(domain)), {}, {}}, &out));
  // Decoding runs only after the request succeeded, because TRY returns its error first. A reply
  // that doesn't fit the type is thus a separate failure from a failed request.
  return decodeJSONAs<RegistryNamespace>(out);
}

// Takes the whole list from a single GET; there is no paging here, so the result holds just what
// that one reply contains.
base::Result<std::vector<RegistryAddress>> RegistryClient::ListNamespaceAddressesAt(
    const base::Context& ctx, std::string_view registry_url, std::string_view domain) {
  json out;
  TRY(requestJSON(ctx, *this,
                  {"GET",
                   std::string(registry_url),
                   namespacePath(canonicalizeDomain(domain), "/addresses"),
                   {},
                   {}},
                  &out));
  return decodeAddressList(out);
}

// Gives the same result as ListNamespaceAddressesAt. The key is left unnamed and is not consulted,
// so the request carries no signature and an empty or mismatched key causes no error.
base::Result<std::vector<RegistryAddress>> RegistryClient::ListNamespaceAddressesAtSigned(
    const base::Context& ctx, std::string_view registry_url, std::string_view domain,
    std::string_view /*key*/) {
  return ListNamespaceAddressesAt(ctx, registry_url, domain);
}

base::Result<RegistryAddress> RegistryClient::GetNamespaceAddressAt(const base::Context& ctx,
                                                                    std::string_view registry_url,
                                                                    std::string_view domain,
                                                                    std::string_view name) {
  json out;
  TRY(requestJSON(ctx, *this,
                  {"GET",
                   std::string(registry_url),
                   addressPath(canonicalizeDomain(domain), base::Trimmed(name)),
                   {},
                   {}},
                  &out));
  return decodeJSONAs<RegistryAddress>(out);
}

// Forwards to the plain read without using the key, so the two calls send identical requests.
base::Result<RegistryAddress> RegistryClient::GetNamespaceAddressAtSigned(
    const base::Context& ctx, std::string_view registry_url, std::string_view domain,
    std::string_view name, std::string_view /*key*/) {
  return GetNamespaceAddressAt(ctx, registry_url, domain, name);
}

// Looks up by DID instead of domain. With no domain to discover a registry from, the caller has to
// supply the URL. The DID is trimmed and escaped, but its prefix is not checked, so a wrong DID
// method is left for the registry to judge.
base::Result<std::vector<RegistryAddress>> RegistryClient::ListDIDAddressesAt(
    const base::Context& ctx, std::string_view registry_url, std::string_view did) {
  json out;
  TRY(requestJSON(ctx, *this,
                  {"GET",
                   std::string(registry_url),
                   "/v1/did/" + EscapePathSegment(base::Trimmed(did)) + "/addresses",
                   {},
                   {}},
                  &out));
  return decodeAddressList(out);
}

// --- namespace writes ----------------------------------------------------------------------

base::Result<RegistryNamespace> RegistryClient::RegisterNamespaceWithDeliveryOriginAt(
    const base::Context& ctx, std::string_view registry_url, std::string_view domain_in,
    std::string_view controller_did_in, std::string_view key, std::string_view delivery_origin) {
  // The canonical form is computed once and then used for both the signature and the body. Signing
  // the raw input instead could make the signed domain differ from the one sent.
  std::string domain = canonicalizeDomain(domain_in);
  if (domain.empty()) return base::Fail("domain is required");
  std::string controller_did = base::Trimmed(controller_did_in);
  // The prefix is tested after trimming, so " did:key:z..." passes while a did:vrel: identifier is
  // refused. Checking it before the key comparison gives a clearer error for the wrong kind of
  // DID.
  if (!controller_did.starts_with("did:key:")) {
    return base::Fail("controllerDID must start with did:key:");
  }
  // The namespace must be registered by its own controller: the key that signs has to be the one
  // behind controller_did. This call also rejects an empty key, which is why there is no separate
  // key check here as in the other writes.
  TRY(requireSigningKeyMatchesDID(key, controller_did));
  // The delivery origin is optional. A blank one leaves this string empty, and the field is then
  // omitted from both the signing input and the body, while a non-blank one that can't be
  // canonicalized fails the call.
  std::string origin;
  if (!base::IsBlank(delivery_origin)) {
    auto canonical = CanonicalServerOrigin(delivery_origin);
    if (!canonical)
      return base::Fail(base::Errorf("default delivery origin: {}", canonical.error()));
    origin = *canonical;
  }

  std::vector<std::pair<std::string, std::string>> extra;
  // The signing input and the body must agree on this field: both take the same canonical string
  // under the same condition. Changing one without the other would leave the signed fields and the
  // sent fields out of step.
  if (!origin.empty()) extra.emplace_back("default_delivery_origin", origin);
  RegistryHeaders headers = TRY(signedNamespaceHeaders(domain, "register", key, extra));
  ordered_json body{{"domain", domain}, {"controller_did", controller_did}};
  if (!origin.empty()) body["default_delivery_origin"] = origin;
  json out;
  TRY(requestJSON(ctx, *this,
                  {"POST", std::string(registry_url), "/v1/namespaces", headers, wire::Dump(body)},
                  &out));
  return decodeJSONAs<RegistryNamespace>(out);
}

// Shares the full registration path, so the domain, DID prefix and key match checks apply here
// too.
base::Result<RegistryNamespace> RegistryClient::RegisterNamespaceAt(const base::Context& ctx,
                                                                    std::string_view registry_url,
                                                                    std::string_view domain,
                                                                    std::string_view controller_did,
                                                                    std::string_view key) {
  return RegisterNamespaceWithDeliveryOriginAt(ctx, registry_url, domain, controller_did, key, "");
}

// Unlike registration, the origin is mandatory here: it goes straight to CanonicalServerOrigin
// with no blank test, and an error from there stops the update. The key is only checked for
// presence, because no controller DID is passed in to compare it with.
base::Result<RegistryNamespace> RegistryClient::UpdateNamespaceDeliveryOriginAt(
    const base::Context& ctx, std::string_view registry_url, std::string_view domain_in,
    std::string_view key, std::string_view delivery_origin) {
  std::string domain = canonicalizeDomain(domain_in);
  if (domain.empty()) return base::Fail("domain is required");
  if (key.empty()) return base::Fail("controller signing key is required");
  auto origin = CanonicalServerOrigin(delivery_origin);
  if (!origin) return base::Fail(base::Errorf("delivery origin: {}", origin.error()));

  // The canonical origin, not the caller's spelling, is what gets signed, and the same value goes
  // into the body below.
  RegistryHeaders headers = TRY(signedNamespaceHeaders(domain, "update_namespace", key,
                                                       {{"default_delivery_origin", *origin}}));
  ordered_json body{{"default_delivery_origin", *origin}};
  json out;
  TRY(requestJSON(
      ctx, *this,
      {"PATCH", std::string(registry_url), namespacePath(domain), headers, wire::Dump(body)},
      &out));
  return decodeJSONAs<RegistryNamespace>(out);
}

// The key is tested only for being non-empty; whether it belongs to the namespace controller
// cannot be determined locally and is left to the registry.
base::Result<void> RegistryClient::DeleteNamespaceAt(const base::Context& ctx,
                                                     std::string_view registry_url,
                                                     std::string_view domain_in,
                                                     std::string_view key,
                                                     std::string_view reason) {
  std::string domain = canonicalizeDomain(domain_in);
  if (domain.empty()) return base::Fail("domain is required");
  if (key.empty()) return base::Fail("controller signing key is required");
  RegistryHeaders headers = TRY(signedNamespaceHeaders(domain, "delete_namespace", key));
  // The null output pointer is passed because the method returns only success or failure, so there
  // is no reply to decode. The result of the request is returned directly.
  return requestJSON(
      ctx, *this,
      {"DELETE", std::string(registry_url), namespacePath(domain), headers, reasonBody(reason)},
      nullptr);
}

// The one POST here that takes no key and sends neither signed headers nor a body. The domain in
// the path is the entire input, so checking that it is not empty is the only local precondition.
base::Result<NamespaceReverifyResult> RegistryClient::ReverifyNamespaceAt(
    const base::Context& ctx, std::string_view registry_url, std::string_view domain_in) {
  std::string domain = canonicalizeDomain(domain_in);
  if (domain.empty()) return base::Fail("domain is required");
  json out;
  TRY(requestJSON(ctx, *this,
                  {"POST", std::string(registry_url), namespacePath(domain, "/reverify"), {}, {}},
                  &out));
  return decodeJSONAs<NamespaceReverifyResult>(out);
}

// --- address writes ------------------------------------------------------------------------

base::Result<RegistryAddress> RegistryClient::RegisterAddressAt(
    const base::Context& ctx, std::string_view registry_url, std::string_view domain_in,
    std::string_view name_in, std::string_view did_vrel_in, std::string_view current_did_key_in,
    std::string_view key) {
  // Inputs are normalized and checked in a fixed order, and the first failure is returned. With
  // both the domain and the name blank, the caller sees "domain is required". Nothing is signed or
  // sent until all the checks pass.
  std::string domain = canonicalizeDomain(domain_in);
  if (domain.empty()) return base::Fail("domain is required");
  std::string name = base::Trimmed(name_in);
  if (name.empty()) return base::Fail("name is required");
  std::string did_vrel = base::Trimmed(did_vrel_in);
  // The two identifiers are of different kinds, and the two prefix checks catch swapped arguments:
  // a did:key: value passed here fails at once.
  if (!did_vrel.starts_with("did:vrel:")) return base::Fail("didVREL must start with did:vrel:");
  std::string current_did_key = base::Trimmed(current_did_key_in);
  if (!current_did_key.starts_with("did:key:")) {
    return base::Fail("currentDIDKey must start with did:key:");
  }
  if (key.empty()) return base::Fail("controller signing key is required");

  // The trimmed name used for signing is also the one placed in the body, so the registry sees the
  // same spelling in both. The key here signs for the namespace controller and is not compared
  // with current_did_key.
  RegistryHeaders headers = TRY(signedAddressHeaders(domain, name, "register_address", key));
  ordered_json body{{"name", name}, {"did_vrel", did_vrel}, {"current_did_key", current_did_key}};
  json out;
  TRY(requestJSON(ctx, *this,
                  {"POST", std::string(registry_url), namespacePath(domain, "/addresses"), headers,
                   wire::Dump(body)},
                  &out));
  return decodeJSONAs<RegistryAddress>(out);
}

// Uses the same trimmed name and canonical domain for the signature and the path, so both refer to
// one address. The operation string "delete_address" differs from the one used for registering,
// which keeps the two kinds of signed request distinct.
base::Result<void> RegistryClient::DeleteAddressAt(const base::Context& ctx,
                                                   std::string_view registry_url,
                                                   std::string_view domain_in,
                                                   std::string_view name_in, std::string_view key,
                                                   std::string_view reason) {
  std::string domain = canonicalizeDomain(domain_in);
  if (domain.empty()) return base::Fail("domain is required");
  std::string name = base::Trimmed(name_in);
  if (name.empty()) return base::Fail("name is required");
  if (key.empty()) return base::Fail("controller signing key is required");
  RegistryHeaders headers = TRY(signedAddressHeaders(domain, name, "delete_address", key));
  return requestJSON(
      ctx, *this,
      {"DELETE", std::string(registry_url), addressPath(domain, name), headers, reasonBody(reason)},
      nullptr);
}

// --- discovering variants ------------------------------------------------------------------

DiscoveredResult<RegistryNamespace> RegistryClient::GetNamespace(const base::Context& ctx,
                                                                 std::string_view domain) {
  // The lambda captures by reference, which works because atDiscovered calls it before returning.
  // T must be spelled out at each call, since it appears only in the return type and can't be
  // deduced.
  return atDiscovered<RegistryNamespace>(*this, ctx, domain, false, [&](const std::string& r) {
    return GetNamespaceAt(ctx, r, domain);
  });
}

DiscoveredResult<std::vector<RegistryAddress>> RegistryClient::ListNamespaceAddresses(
    const base::Context& ctx, std::string_view domain) {
  return atDiscovered<std::vector<RegistryAddress>>(
      *this, ctx, domain, false,
      [&](const std::string& r) { return ListNamespaceAddressesAt(ctx, r, domain); });
}

// Ends in the same unsigned listing as ListNamespaceAddresses, including the rule that the
// registry is reported only on success.
DiscoveredResult<std::vector<RegistryAddress>> RegistryClient::ListNamespaceAddressesSigned(
    const base::Context& ctx, std::string_view domain, std::string_view /*key*/) {
  return ListNamespaceAddresses(ctx, domain);
}

DiscoveredResult<RegistryAddress> RegistryClient::GetNamespaceAddress(const base::Context& ctx,
                                                                      std::string_view domain,
                                                                      std::string_view name) {
  return atDiscovered<RegistryAddress>(*this, ctx, domain, false, [&](const std::string& r) {
    return GetNamespaceAddressAt(ctx, r, domain, name);
  });
}

DiscoveredResult<RegistryAddress> RegistryClient::GetNamespaceAddressSigned(
    const base::Context& ctx, std::string_view domain, std::string_view name,
    std::string_view /*key*/) {
  return GetNamespaceAddress(ctx, domain, name);
}

DiscoveredResult<RegistryNamespace> RegistryClient::RegisterNamespace(
    const base::Context& ctx, std::string_view domain, std::string_view controller_did,
    std::string_view key) {
  return RegisterNamespaceWithDeliveryOrigin(ctx, domain, controller_did, key, "");
}

DiscoveredResult<RegistryNamespace> RegistryClient::RegisterNamespaceWithDeliveryOrigin(
    const base::Context& ctx, std::string_view domain, std::string_view controller_did,
    std::string_view key, std::string_view delivery_origin) {
  // The true flag marks this as a write, so the registry is reported even if the registration
  // fails. A new write wrapper must pass true as well, or its failures would come back without the
  // registry.
  return atDiscovered<RegistryNamespace>(*this, ctx, domain, true, [&](const std::string& r) {
    return RegisterNamespaceWithDeliveryOriginAt(ctx, r, domain, controller_did, key,
                                                 delivery_origin);
  });
}

DiscoveredResult<RegistryNamespace> RegistryClient::UpdateNamespaceDeliveryOrigin(
    const base::Context& ctx, std::string_view domain, std::string_view key,
    std::string_view delivery_origin) {
  return atDiscovered<RegistryNamespace>(*this, ctx, domain, true, [&](const std::string& r) {
    return UpdateNamespaceDeliveryOriginAt(ctx, r, domain, key, delivery_origin);
  });
}

DiscoveredResult<void> RegistryClient::DeleteNamespace(const base::Context& ctx,
                                                       std::string_view domain,
                                                       std::string_view key,
                                                       std::string_view reason) {
  // With T as void the result holds only success or an error, and the registry URL still travels
  // beside it in the DiscoveredResult.
  return atDiscovered<void>(*this, ctx, domain, true, [&](const std::string& r) {
    return DeleteNamespaceAt(ctx, r, domain, key, reason);
  });
}

DiscoveredResult<RegistryAddress> RegistryClient::RegisterAddress(
    const base::Context& ctx, std::string_view domain, std::string_view name,
    std::string_view did_vrel, std::string_view current_did_key, std::string_view key) {
  // The raw arguments are passed through unchanged; trimming, prefix checks and signing all happen
  // in RegisterAddressAt, so both entry points enforce the same rules.
  return atDiscovered<RegistryAddress>(*this, ctx, domain, true, [&](const std::string& r) {
    return RegisterAddressAt(ctx, r, domain, name, did_vrel, current_did_key, key);
  });
}

DiscoveredResult<void> RegistryClient::DeleteAddress(const base::Context& ctx,
                                                     std::string_view domain, std::string_view name,
                                                     std::string_view key,
                                                     std::string_view reason) {
  // If discovery succeeds but the deletion fails, the caller gets the error together with the
  // registry used, and can retry with DeleteAddressAt against that same URL.
  return atDiscovered<void>(*this, ctx, domain, true, [&](const std::string& r) {
    return DeleteAddressAt(ctx, r, domain, name, key, reason);
  });
}

}  // namespace vrelid
