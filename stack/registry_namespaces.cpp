// The registry's namespaces and the addresses registered in them.
#include <fmt/format.h>

#include <algorithm>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "stack/field_bounds.h"
#include "stack/registry_fields.h"
#include "stack/registry_state.h"
#include "stack/signed_layouts.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/encoding/url.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/identity/encryption_key.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/registry/dns_authority.h"
#include "vrelid/registry/registry_claim.h"
#include "vrelid/registry/registry_request.h"
#include "vrelid/registry/registry_types.h"

namespace stack {

using namespace registry_internal;

// Keeps namespaces and their addresses in maps on the shared registry r, keyed by the domain as
// fields::Domain writes it and, for addresses, by the lower-case name as well. All handlers but
// getAddress look the namespace up through ns(), which touches the record first and returns a
// pointer into the map, valid only until that entry is erased. Registering, updating and deleting
// go through checkMutation before anything is stored. New entries must also pass a holdings check,
// whose counters move with the insertions and deletions made here.
Registry::Namespace* RegistryHandlers::ns(const std::string& domain) {
  r.touchNamespace(domain);
  auto it = r.namespaces_.find(domain);
  return it == r.namespaces_.end() ? nullptr : &it->second;
}

// Checks of the body come first, then the signature, then the duplicate and holdings checks; the
// maps and counters change only once all have passed. The signature is checked against the
// controller the body names, and later updates and deletions must be signed by that same key.
void RegistryHandlers::registerNamespace() {
  std::string domain = fields::Domain(vrelid::wire::TextOr(body, "domain"));
  if (domain.empty()) return Refuse(c.res, 400, "domain is required");
  if (auto refusal = fields::DomainRefusal(domain)) return Refuse(c.res, 400, *refusal);
  std::string controller = vrelid::wire::TextOr(body, "controller_did");
  if (!ValidDIDKey(controller)) return Refuse(c.res, 400, "controller_did is not a valid did:key");
  // The signed members hold the normalized domain, so a client has to sign the form fields::Domain
  // returns, not the spelling it sent.
  std::map<std::string, std::string> fields{{"domain", domain}, {"operation", "register"}};
  std::string origin = vrelid::wire::TextOr(body, "default_delivery_origin");
  if (!origin.empty()) {
    auto canonical = fields::ServerOrigin(origin);
    // The origin is compared with its canonical form rather than rewritten to it, so the text
    // stored is the text the client signed.
    if (!canonical || *canonical != origin) {
      return Refuse(c.res, 400, "default_delivery_origin must be a canonical server origin");
    }
    // Added only when given: a registration without an origin is verified over members that do not
    // name one.
    fields["default_delivery_origin"] = origin;
  }
  if (!checkMutation(fields, controller, "namespace controller")) return;
  if (ns(domain) != nullptr) {
    return Refuse(c.res, 409, fmt::format("namespace {} is already registered", domain));
  }
  if (!namespaceWithinHoldings()) return;
  Registry::Namespace n{NewID("ns"), domain, controller, origin, nowText(), nowText()};
  // The network stays in the record because deleteNamespace and rebuildHoldings count by it, and a
  // later request may come from another network.
  n.network = network();
  ++r.namespaces_by_network_[n.network];
  r.namespaces_[domain] = n;
  return Reply(c.res, 201, namespaceJSON(n));
}

void RegistryHandlers::getNamespace() {
  const std::string domain = fields::Domain(c.params[0]);
  Registry::Namespace* n = ns(domain);
  if (n == nullptr) return Refuse(c.res, 404, "namespace not found");
  return Reply(c.res, 200, namespaceJSON(*n));
}

void RegistryHandlers::updateNamespace() {
  const std::string domain = fields::Domain(c.params[0]);
  Registry::Namespace* n = ns(domain);
  if (n == nullptr) return Refuse(c.res, 404, "namespace not found");
  std::string origin = vrelid::wire::TextOr(body, "default_delivery_origin");
  auto canonical = fields::ServerOrigin(origin);
  if (!canonical || *canonical != origin) {
    return Refuse(c.res, 400, "default_delivery_origin must be a canonical server origin");
  }
  if (!checkMutation({{"domain", domain},
                      {"operation", "update_namespace"},
                      {"default_delivery_origin", origin}},
                     n->controller_did, "namespace controller"))
    return;
  // addressJSON reads the origin from the namespace, so this one assignment changes the delivery
  // shown for all of its addresses.
  n->default_delivery_origin = origin;
  return Reply(c.res, 200, namespaceJSON(*n));
}

// Refuses while an active certificate depends on the namespace, then removes its addresses, its
// teams and the namespace itself. No record is removed before the last check has passed, so a
// refusal leaves everything in place.
void RegistryHandlers::deleteNamespace() {
  const std::string domain = fields::Domain(c.params[0]);
  Registry::Namespace* n = ns(domain);
  if (n == nullptr) return Refuse(c.res, 404, "namespace not found");
  if (!checkMutation({{"domain", domain}, {"operation", "delete_namespace"}}, n->controller_did,
                     "namespace controller"))
    return;
  // A member's certificate outlives nothing it names: members are removed first, both those of
  // the namespace's own teams and those of any team whose certificate names one of its
  // addresses (as deleting that address alone is refused).
  for (const auto& [key, team] : r.teams_) {
    for (const auto& [id, cert] : team.certificates) {
      // An empty revoked_at means the certificate is still valid; a revoked one holds nothing
      // back.
      if (!cert.revoked_at.empty()) continue;
      if (key.first == domain) {
        return Refuse(c.res, 409, "namespace has active team certificates; revoke them first");
      }
      std::string_view address = cert.member_address;
      size_t slash = address.find('/');
      // A certificate of another namespace's team counts too when the part before the slash is
      // this domain in any case: in Acme.com/alice the slash is at index 8, and Acme.com matches
      // acme.com. A member address without a slash is passed over.
      if (slash != std::string_view::npos &&
          base::EqualFoldASCII(address.substr(0, slash), domain)) {
        return Refuse(c.res, 409,
                      fmt::format("address {} of the namespace backs an active certificate of "
                                  "team {}; revoke it first",
                                  cert.member_address, team.team_id));
      }
    }
  }
  // Touched while still in the maps: the keys are found by walking the entries, and after the
  // erasures below there would be none left to walk.
  for (const auto& [key, a] : r.addresses_) {
    if (key.first == domain) r.touchAddress(key.first, key.second);
  }
  for (const auto& [key, t] : r.teams_) {
    if (key.first == domain) r.touchTeamAndCertificates(key.first, key.second);
  }
  std::erase_if(r.addresses_, [&](const auto& kv) { return kv.first.first == domain; });
  r.addresses_by_domain_.erase(domain);
  // Reads n, so it has to run before the namespace is erased. The room goes back to the network
  // that registered the namespace, whoever deletes it, and the test keeps an unsigned zero from
  // wrapping.
  if (size_t& held = r.namespaces_by_network_[n->network]; held > 0) --held;
  std::erase_if(r.teams_, [&](const auto& kv) { return kv.first.first == domain; });
  r.namespaces_.erase(domain);
  return Reply(c.res, 200, json{{"deleted", true}});
}

void RegistryHandlers::reverifyNamespace() {
  const std::string domain = fields::Domain(c.params[0]);
  Registry::Namespace* n = ns(domain);
  if (n == nullptr) return Refuse(c.res, 404, "namespace not found");
  // n points into the map, so later reads of the namespace show this time too.
  n->last_verified_at = nowText();
  vrelid::NamespaceReverifyResult v{n->id,
                                    domain,
                                    n->controller_did,
                                    "verified",
                                    n->last_verified_at,
                                    n->created_at,
                                    n->controller_did,
                                    n->controller_did};
  return Reply(c.res, 200, json(vrelid::ToJSON(v)));
}

void RegistryHandlers::listAddresses() {
  const std::string domain = fields::Domain(c.params[0]);
  if (ns(domain) == nullptr) return Refuse(c.res, 404, "namespace not found");
  json list = json::array();
  for (const auto& [key, a] : r.addresses_) {
    if (key.first == domain) list.push_back(addressJSON(a));
  }
  return Reply(c.res, 200, json{{"addresses", list}});
}

void RegistryHandlers::getAddress() {
  const std::string domain = fields::Domain(c.params[0]);
  const std::string name = c.params[1];
  // Looked up in lower case, as registerAddress keys it: a request for ALICE finds an address
  // registered as Alice and returns that stored spelling.
  auto it = r.addresses_.find({domain, base::ToLowerASCII(name)});
  if (it == r.addresses_.end()) return Refuse(c.res, 404, "address not found");
  return Reply(c.res, 200, addressJSON(it->second));
}

void RegistryHandlers::registerAddress() {
  const std::string domain = fields::Domain(c.params[0]);
  Registry::Namespace* n = ns(domain);
  if (n == nullptr) return Refuse(c.res, 404, "namespace not registered");
  std::string name = vrelid::wire::TextOr(body, "name");
  std::string did_vrel = vrelid::wire::TextOr(body, "did_vrel");
  std::string did_key = vrelid::wire::TextOr(body, "current_did_key");
  // A slash is refused because an address is written domain/name and LookupAddress splits it at
  // the first slash.
  if (base::Trimmed(name).empty() || name.find('/') != std::string::npos) {
    return Refuse(c.res, 400, "name must be non-empty and hold no '/'");
  }
  if (auto refusal = fields::AddressNameRefusal(name)) return Refuse(c.res, 400, *refusal);
  if (!checkMutation({{"domain", domain}, {"name", name}, {"operation", "register_address"}},
                     n->controller_did, "namespace controller"))
    return;
  Registry::Identity* id = identity(did_vrel);
  if (id == nullptr)
    return Refuse(c.res, 400, fmt::format("did:vrel {} is not registered", did_vrel));
  // A client that still holds the key from before a rotation is refused here with a 409.
  if (id->current_did_key != did_key) {
    return Refuse(c.res, 409, "current_did_key is not the identity's current did:key");
  }
  // The key folds case while the record keeps the name as sent, so Alice and alice cannot both be
  // registered in one domain.
  std::pair<std::string, std::string> key{domain, base::ToLowerASCII(name)};
  r.touchAddress(key.first, key.second);
  if (r.addresses_.contains(key)) {
    return Refuse(c.res, 409, fmt::format("address {}/{} is already registered", domain, name));
  }
  // Checked before the insertion and counted after it, so a refusal leaves the counter as it was.
  if (!addressWithinHoldings(domain)) return;
  Registry::Address a{NewID("addr"), domain, name, did_vrel, did_key, nowText()};
  r.addresses_[key] = a;
  heldAddress(domain, true);
  return Reply(c.res, 201, addressJSON(a));
}

void RegistryHandlers::deleteAddress() {
  const std::string domain = fields::Domain(c.params[0]);
  const std::string name = c.params[1];
  Registry::Namespace* n = ns(domain);
  if (n == nullptr) return Refuse(c.res, 404, "namespace not found");
  auto it = r.addresses_.find({domain, base::ToLowerASCII(name)});
  if (it == r.addresses_.end()) return Refuse(c.res, 404, "address not found");
  // The signature covers the name as it came in the path, although the lookup above ignores its
  // case.
  if (!checkMutation({{"domain", domain}, {"name", name}, {"operation", "delete_address"}},
                     n->controller_did, "namespace controller"))
    return;
  // Built from the stored name and compared without case. Teams of all namespaces are searched,
  // since a team elsewhere may have a member with this address.
  const std::string address = domain + "/" + it->second.name;
  for (const auto& [key, team] : r.teams_) {
    for (const auto& [id, cert] : team.certificates) {
      if (cert.revoked_at.empty() && base::EqualFoldASCII(cert.member_address, address)) {
        return Refuse(c.res, 409, "address has active team certificates; revoke them first");
      }
    }
  }
  // Reads the key through the iterator, so it has to come before the erase that invalidates it.
  r.touchAddress(it->first.first, it->first.second);
  r.addresses_.erase(it);
  heldAddress(domain, false);
  return Reply(c.res, 200, json{{"deleted", true}});
}

}  // namespace stack
