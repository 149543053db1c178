// What the registry's handlers share: the request's signature checks, the JSON records, and the
// registry's own reads for the coordination side.
#include "stack/registry_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "stack/field_bounds.h"
#include "stack/registry.h"
#include "stack/registry_fields.h"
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

namespace registry_internal {

// Runs registry requests one at a time under mu_ and answers the coordination side's questions
// from the same in-memory maps. Serve parses the body, runs the handler, commits the touched
// records and, with the lock released, reports revocations to the listener. Handlers prove who is
// asking through checkMutation or checkSignedGet, which both rest on signer, and turn records into
// replies with the JSON helpers. The Registry lookups by ID or address take mu_ themselves, while
// teamByID, removedMember and rebuildHoldings take no lock and leave that to their caller. Code
// that changes a record touches it first and commits afterwards.
bool HasNonNull(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && !it->is_null();
}

// A did:key counts as valid when a public key can be extracted from it. registerDID relies on
// this: it dereferences the result of ExtractPublicKey without a test because logEntry has already
// passed the key through here.
bool ValidDIDKey(std::string_view did) { return vrelid::ExtractPublicKey(did).has_value(); }

std::string Sha256Hex(std::string_view data) { return layouts::Sha256Hex(data); }

bool VerifySignature(std::string_view did_key, std::string_view payload,
                     std::string_view signature_b64) {
  return layouts::SignedBy(did_key, payload, signature_b64);
}

// The audit-log payload of an entry, in the stack's own layout.
std::string DidLogPayload(std::string_view did_vrel, const vrelid::DidKeyEvidence& e) {
  // These same bytes are both verified against the entry's signature and hashed into its
  // entry_hash, so a change here would break the chain of logs already held.
  json values{
      {"authorized_by", e.authorized_by}, {"did_vrel", did_vrel}, {"new_did_key", e.new_did_key},
      {"operation", e.operation},         {"seq", e.seq},         {"state_hash", e.state_hash},
      {"timestamp", e.timestamp}};
  // Left out when unset, not written as null: a registration has neither member, a rotation has
  // both.
  if (e.prev_entry_hash) values["prev_entry_hash"] = *e.prev_entry_hash;
  if (e.previous_did_key) values["previous_did_key"] = *e.previous_did_key;
  return layouts::Write(layouts::kDidLogEntry, values).value_or("");
}

std::string NewID(std::string_view prefix) {
  auto uuid = vrelid::GenerateUUID4();
  return fmt::format("{}_{}", prefix, uuid ? *uuid : std::string("unavailable"));
}

// Returns the valid count first and the revoked count second; a certificate is valid while
// revoked_at is empty. A team of 5 certificates with 2 revoked gives {3, 2}.
std::pair<size_t, size_t> CertificateCounts(const Registry::Team& team) {
  size_t valid = 0;
  for (const auto& [id, cert] : team.certificates) valid += cert.revoked_at.empty() ? 1 : 0;
  return {valid, team.certificates.size() - valid};
}

}  // namespace registry_internal

using namespace registry_internal;

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

// Like the other free lookups here, this only forwards. The Registry method takes mu_, so a caller
// must not already hold it.
std::optional<std::string> RegisteredTeamKey(const Registry& registry, const std::string& team_id) {
  return registry.TeamKey(team_id);
}

std::optional<std::string> RegisteredNamespaceController(const Registry& registry,
                                                         const std::string& domain) {
  return registry.NamespaceController(domain);
}

std::optional<std::string> CertificateRevokedAt(const Registry& registry,
                                                const std::string& team_id,
                                                const std::string& certificate_id) {
  return registry.CertificateRevokedAt(team_id, certificate_id);
}

std::optional<bool> CertificateActiveAt(const Registry& registry, const std::string& team_id,
                                        const std::string& certificate_id) {
  return registry.CertificateActive(team_id, certificate_id);
}

void RecordPresentedCertificate(Registry& registry, const std::string& team_id,
                                const std::string& certificate_id, std::string_view header) {
  registry.RecordPresented(team_id, certificate_id, header);
}

bool RenewsCertificateOfKey(const Registry& registry, const std::string& team_id,
                            const std::string& certificate_id, const std::string& did_key) {
  return registry.RenewsKey(team_id, certificate_id, did_key);
}

std::optional<RenewingCertificate> CertificateRenewedBy(const Registry& registry,
                                                        const std::string& team_id,
                                                        const std::string& certificate_id) {
  return registry.RenewedBy(team_id, certificate_id);
}

std::optional<std::string> MemberRemovedAt(const Registry& registry, const std::string& team_id,
                                           const std::string& certificate_id) {
  return registry.MemberRemovedAt(team_id, certificate_id);
}

std::optional<std::string> RemovedMemberAlias(const Registry& registry, const std::string& team_id,
                                              const std::string& certificate_id) {
  return registry.RemovedMemberAlias(team_id, certificate_id);
}

void RegisterHostedTeam(Registry& registry, const std::string& team_id,
                        const std::string& team_did_key) {
  registry.AddHostedTeam(team_id, team_did_key);
}

std::vector<std::string> RemovedMemberAliases(const Registry& registry,
                                              const std::string& team_id) {
  return registry.RemovedMembers(team_id);
}

// Serve calls the listener with the team ID and certificate ID of each revocation, after the
// change is committed and the lock released.
void SetRevocationListener(Registry& registry, RevocationListener listener) {
  registry.SetRevocationListener(std::move(listener));
}

// The body is parsed before the lock is taken, so a malformed request never holds up others.
// Everything from the handler to the commit then happens under one hold of mu_, so no other
// request sees a change that is not committed yet.
void Registry::Serve(Call& c, RegistryHandler handler) {
  // A blank body is served as an empty object, so handlers can look up members without testing for
  // a body first.
  json body = json::object();
  if (!base::IsBlank(c.req.body)) {
    auto parsed = vrelid::wire::Parse(c.req.body);
    // Nesting that is too deep gets the parser's own message; other parse failures, and valid JSON
    // that is not an object, share the general one below.
    if (!parsed && parsed.error().Is(vrelid::wire::ErrJSONTooDeep())) {
      return Refuse(c.res, 400, parsed.error().Message());
    }
    if (!parsed || !parsed->is_object()) {
      return Refuse(c.res, 400, "request body must be a JSON object");
    }
    body = *std::move(parsed);
  }
  std::vector<std::pair<std::string, std::string>> revoked;
  std::function<void(const std::string&, const std::string&)> listener;
  {
    std::lock_guard lock(mu_);
    // Once a store failure is recorded, reads are refused as well as changes.
    if (store_failure_) {
      return Refuse(c.res, 503,
                    fmt::format("the registry is stopping: {}", store_failure_->Message()));
    }
    // Lookups such as ns() and identity() touch records even when they only read, so tracking is
    // switched off for a GET.
    tracking_ = c.req.method != "GET";
    // Whatever a handler throws, for instance from JSON access on a member of the wrong type,
    // becomes a 400 and does not leave this function with tracking_ still changed.
    try {
      RegistryHandlers h{*this, c, std::move(body), {}};
      (h.*handler)();
      // Reached only when the handler returned normally; after an exception the list stays empty
      // and no listener is called.
      revoked = std::move(h.revoked);
    } catch (const std::exception& e) {
      Refuse(c.res, 400, fmt::format("malformed request: {}", e.what()));
    }
    // Back on before the lock is released, because AddHostedTeam and RecordPresented touch records
    // outside any request.
    tracking_ = true;
    // Committed before anyone sees the change: the reply below, or another request.
    if (auto committed = commitTouched(); !committed) {
      // The revocations were not kept, so nobody may be told of them. The refusal comes after
      // whatever answer the handler has already written.
      revoked.clear();
      return Refuse(
          c.res, 503,
          fmt::format("the registry could not keep the change: {}", committed.error().Message()));
    }
    // Copied under the lock and called after it is released, so the listener may itself use
    // lookups that take mu_.
    if (!revoked.empty()) listener = on_revoked_;
  }
  // What the certificate opened at the coordination side ends now, before the revoking request
  // is answered, not at the certificate's next request.
  if (listener) {
    for (const auto& [team_id, certificate_id] : revoked) listener(team_id, certificate_id);
  }
}

// The version this stand-in speaks of the registry protocol: the newest that clients and
// gateways here require.
std::string RegistryHandlers::network() const { return fields::ClientNetwork(c.req.remote_addr); }

// Tells whether the client's network may register one more identity, and writes the refusal itself
// when not, so a caller just returns on false. It only checks; heldIdentity does the counting.
bool RegistryHandlers::identityWithinHoldings() {
  auto it = r.identities_by_network_.find(network());
  // Uses find and not the index operator, so a mere check adds no empty counter for a network.
  const size_t n = it == r.identities_by_network_.end() ? 0 : it->second;
  // With a bound of 3, a network that holds 2 passes and may store its third; the request after
  // that is refused.
  if (n < r.bound(kMaxIdentitiesPerNetwork)) return true;
  Refuse(c.res, 429,
         fmt::format("your network has registered {} identities, the most one client network may "
                     "register; the registry keeps identities for good, so none frees room",
                     n));
  return false;
}

// Works as identityWithinHoldings does, except that this count goes down again when
// deleteNamespace removes a namespace.
bool RegistryHandlers::namespaceWithinHoldings() {
  auto it = r.namespaces_by_network_.find(network());
  const size_t n = it == r.namespaces_by_network_.end() ? 0 : it->second;
  if (n < r.bound(kMaxNamespacesPerNetwork)) return true;
  Refuse(c.res, 429,
         fmt::format("your network has {} namespaces registered, the most one client network may "
                     "have at once; deleting one frees its room",
                     n));
  return false;
}

// Counted for the namespace and not for the client's network, so the domain must be in the form
// used as the map key.
bool RegistryHandlers::addressWithinHoldings(const std::string& domain) {
  auto it = r.addresses_by_domain_.find(domain);
  const size_t n = it == r.addresses_by_domain_.end() ? 0 : it->second;
  if (n < r.bound(kMaxAddressesPerNamespace)) return true;
  Refuse(c.res, 429,
         fmt::format("namespace {} has {} addresses, the most one namespace may have at once; "
                     "deleting one frees its room",
                     domain, n));
  return false;
}

// Writes the network into the record as well as counting it, so callers run this before they copy
// the record into identities_.
void RegistryHandlers::heldIdentity(Registry::Identity& id) {
  id.network = network();
  ++r.identities_by_network_[id.network];
}

void RegistryHandlers::heldAddress(const std::string& domain, bool added) {
  size_t& n = r.addresses_by_domain_[domain];
  if (added) {
    ++n;
  } else if (n > 0) {
    // Stops at zero, since an unsigned counter would wrap to a huge value and block further
    // registrations in the namespace.
    --n;
  }
}

// Recomputes the three counters from the records themselves, so the result does not depend on what
// the counters held before. It works because identities and namespaces carry the network they were
// registered from.
void Registry::rebuildHoldings() {
  identities_by_network_.clear();
  namespaces_by_network_.clear();
  addresses_by_domain_.clear();
  for (const auto& [did, id] : identities_) ++identities_by_network_[id.network];
  for (const auto& [domain, n] : namespaces_) ++namespaces_by_network_[n.network];
  for (const auto& [key, a] : addresses_) ++addresses_by_domain_[key.first];
}

void RegistryHandlers::health() {
  Reply(c.res, 200, json{{"status", "ok"}, {"version", "0.5.11"}});
}

std::string RegistryHandlers::nowText() const { return base::FormatRFC3339(r.now_()); }

// Whole-second RFC 3339 within the allowed clock skew.
std::optional<std::string> RegistryHandlers::checkFresh(std::string_view ts) const {
  std::string t = base::Trimmed(ts);
  if (t.empty()) return "missing timestamp";
  // Fractions are refused even where the time itself would parse: 10:00:00.5 fails here, 10:00:00
  // goes on.
  if (t.find('.') != std::string::npos) return "timestamp must be second precision";
  auto parsed = base::ParseRFC3339(t);
  if (!parsed) return fmt::format("invalid timestamp {}", base::Quote(t));
  auto skew = base::SubSaturating(*parsed, r.now_());  // years apart must not overflow
  // Tested in both directions, so a timestamp too far ahead is refused like one too old; one
  // exactly kMaxClockSkew away still passes.
  if (skew > Registry::kMaxClockSkew || -skew > Registry::kMaxClockSkew) {
    return fmt::format("timestamp {} is outside the allowed clock skew", t);
  }
  return std::nullopt;
}

// Returns nullopt so that a function with any optional result can refuse and leave in one
// statement.
std::nullopt_t RegistryHandlers::fail(int status, std::string_view detail) const {
  Refuse(c.res, status, detail);
  return std::nullopt;
}

// The signer's did:key once the Authorization header and timestamp check out and the
// signature covers `payload_for(timestamp)`; otherwise it refuses.
template <class PayloadFor>
std::optional<std::string> RegistryHandlers::signer(PayloadFor payload_for) const {
  std::string did_key, signature;
  const std::string authorization = c.req.get_header_value("Authorization");
  const std::string timestamp = c.req.get_header_value("X-TELVO-Timestamp");
  // Fills did_key and signature on success. At this point they are only what the client claims;
  // nothing has been proved yet.
  if (!vrelid::parseDIDKeyAuthorization(authorization, &did_key, &signature)) {
    return fail(
        401, "missing or malformed Authorization header (expected DIDKey <did:key> <signature>)");
  }
  if (auto bad = checkFresh(timestamp)) return fail(401, "X-TELVO-Timestamp: " + *bad);
  if (!ValidDIDKey(did_key)) return fail(401, "Authorization names an invalid did:key");
  // The payload is built from the trimmed timestamp, the same text checkFresh judged, so spaces
  // around the header value do not change what is verified.
  if (!VerifySignature(did_key, payload_for(base::Trimmed(timestamp)), signature)) {
    return fail(401, "invalid request signature");
  }
  return did_key;
}

// Rebuilds the text the client should have signed from the handler's own values and requires the
// signer to be the expected key. On false the refusal is already written, so the caller only
// returns. The fields come by value because the timestamp is filled in here.
bool RegistryHandlers::checkMutation(std::map<std::string, std::string> fields,
                                     const std::string& expected, std::string_view who) const {
  // The operation picks the layout. An unknown one is a 500 because handlers set the operation
  // themselves; the client has no part in it.
  const layouts::Layout* layout = layouts::RegistryMutation(fields["operation"]);
  if (layout == nullptr) {
    Refuse(c.res, 500, "no signed layout for " + fields["operation"]);
    return false;
  }
  // A placeholder, so that the check below also covers the timestamp member before its real value
  // is known.
  fields["timestamp"] = "";
  if (auto unknown = layouts::UnknownMember(*layout, json(fields))) {
    Refuse(c.res, 500, "the signed layout has no member " + *unknown);
    return false;
  }
  // Called by signer once the timestamp has been found fresh, so the signed text always holds the
  // time that was checked.
  auto s = signer([&](const std::string& ts) {
    fields["timestamp"] = ts;
    return layouts::Write(*layout, json(fields)).value_or("");
  });
  if (!s) return false;
  // A 403 means the signature itself verified but was made by another key; signer answers 401 when
  // it does not verify.
  if (*s != expected) {
    Refuse(c.res, 403, fmt::format("request is not signed by the {}", who));
    return false;
  }
  return true;
}

// A read has no signed members, so the signature covers the timestamp, the method and the path. A
// signature made for one path therefore does not fit another.
bool RegistryHandlers::checkSignedGet(const std::string& expected, std::string_view who) const {
  auto s =
      signer([&](const std::string& ts) { return layouts::SignedGet(ts, c.req.method, c.path); });
  if (!s) return false;
  if (*s != expected) {
    Refuse(c.res, 403, fmt::format("request is not signed by the {}", who));
    return false;
  }
  return true;
}

// The audit log is not part of this record; didLog returns it.
json RegistryHandlers::mappingJSON(const Registry::Identity& id) const {
  return json{{"did_vrel", id.did_vrel},
              {"current_did_key", id.current_did_key},
              {"created_at", base::FormatRFC3339(id.created_at)},
              {"updated_at", base::FormatRFC3339(id.updated_at)}};
}

json RegistryHandlers::namespaceJSON(const Registry::Namespace& ns) const {
  vrelid::RegistryNamespace v{ns.id,
                              ns.domain,
                              ns.controller_did,
                              "verified",
                              ns.default_delivery_origin,
                              ns.last_verified_at,
                              ns.created_at};
  return json(vrelid::ToJSON(v));
}

json RegistryHandlers::addressJSON(const Registry::Address& a) const {
  vrelid::RegistryAddress v;
  v.address_id = a.id;
  v.domain = a.domain;
  v.name = a.name;
  v.did_vrel = a.did_vrel;
  v.current_did_key = a.did_key;
  // rotateDID and restoreDIDLog change the key only in the identity record, so the key stored with
  // the address may be an old one. It serves only when the identity is not found.
  if (auto it = r.identities_.find(a.did_vrel); it != r.identities_.end()) {
    v.current_did_key = it->second.current_did_key;
  }
  v.reachability = "public";
  // Delivery comes from the namespace and is left out entirely when that has no default origin.
  if (auto ns = r.namespaces_.find(a.domain);
      ns != r.namespaces_.end() && !ns->second.default_delivery_origin.empty()) {
    v.delivery = vrelid::RegistryDelivery{ns->second.default_delivery_origin, "namespace"};
  }
  v.created_at = a.created_at;
  return json(vrelid::ToJSON(v));
}

json RegistryHandlers::teamJSON(const Registry::Team& t) const {
  return json(vrelid::ToJSON(vrelid::RegistryTeam{t.team_id, t.domain, t.name, t.display_name,
                                                  t.team_did_key, t.visibility, t.created_at}));
}

// The header text that RecordPresented keeps in the row is not part of this answer.
json RegistryHandlers::certificateRowJSON(const Registry::Certificate& row) const {
  return json(vrelid::ToJSON(vrelid::RegistryCertificate{
      row.certificate_id, row.team_id, row.member_did_key, row.member_did_vrel, row.member_address,
      row.alias, row.identity_scope, row.issued_at, row.revoked_at}));
}

std::optional<std::string> Registry::TeamKey(const std::string& team_id) const {
  auto parts = vrelid::ParseTeamID(team_id);
  if (!parts) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = teams_.find({parts->domain, parts->name});
  if (it == teams_.end()) return std::nullopt;
  return it->second.team_did_key;
}

std::optional<Registry::IdentityRef> Registry::LookupAddress(const std::string& address) const {
  size_t slash = address.find('/');
  if (slash == std::string::npos) return std::nullopt;
  // Brings the domain to the form of the map key. For " Acme.COM. / Alice" the trimmed, lower-case
  // domain is "acme.com.", and dropping the one final dot gives "acme.com"; the name becomes
  // "alice".
  std::string domain = base::ToLowerASCII(base::TrimSpace(address.substr(0, slash)));
  if (!domain.empty() && domain.back() == '.') domain.pop_back();
  std::string name = base::ToLowerASCII(base::TrimSpace(address.substr(slash + 1)));
  std::lock_guard lock(mu_);
  auto it = addresses_.find({domain, name});
  if (it == addresses_.end()) return std::nullopt;
  auto id = identities_.find(it->second.did_vrel);
  // The identity's current key wins over the one stored at registration, and the returned address
  // carries the name as it was registered, not as it was asked for.
  std::string key = id != identities_.end() ? id->second.current_did_key : it->second.did_key;
  return IdentityRef{it->second.did_vrel, key, domain + "/" + it->second.name};
}

// Finds the identity directly but its address by a walk over all addresses, taking the first that
// matches. An identity with several addresses gets just that one, and one with none gets an empty
// string.
std::optional<Registry::IdentityRef> Registry::LookupStableID(const std::string& did_vrel) const {
  std::lock_guard lock(mu_);
  auto id = identities_.find(did_vrel);
  if (id == identities_.end()) return std::nullopt;
  IdentityRef ref{did_vrel, id->second.current_did_key, ""};
  for (const auto& [key, a] : addresses_) {
    if (a.did_vrel == did_vrel) {
      ref.address = a.domain + "/" + a.name;
      break;
    }
  }
  return ref;
}

std::optional<std::string> Registry::NamespaceController(const std::string& domain) const {
  std::lock_guard lock(mu_);
  auto it = namespaces_.find(fields::Domain(domain));
  // A namespace recorded without a controller is reported the same way as an unknown one.
  if (it == namespaces_.end() || it->second.controller_did.empty()) return std::nullopt;
  return it->second.controller_did;
}

// Takes no lock: the caller must hold mu_ and may use the pointer only while it does. An ID that
// does not parse gives the same null as an unknown team.
const Registry::Team* Registry::teamByID(const std::string& team_id) const {
  auto parts = vrelid::ParseTeamID(team_id);
  if (!parts) return nullptr;
  auto team = teams_.find({parts->domain, parts->name});
  return team == teams_.end() ? nullptr : &team->second;
}

// An unknown team, an unknown certificate and a valid certificate all give nullopt; where the
// difference matters, CertificateActive tells more.
std::optional<std::string> Registry::CertificateRevokedAt(const std::string& team_id,
                                                          const std::string& certificate_id) const {
  std::lock_guard lock(mu_);
  const Team* team = teamByID(team_id);
  if (team == nullptr) return std::nullopt;
  auto cert = team->certificates.find(certificate_id);
  if (cert == team->certificates.end() || cert->second.revoked_at.empty()) {
    return std::nullopt;
  }
  return cert->second.revoked_at;
}

// Does nothing for an ID that does not parse, and nothing on a repeated call with the same key, so
// a sign-up may call it again.
void Registry::AddHostedTeam(const std::string& team_id, const std::string& team_did_key) {
  auto parts = vrelid::ParseTeamID(team_id);
  if (!parts) return;
  std::lock_guard lock(mu_);
  // After a store failure a change could no longer be committed, so none is made in memory either.
  if (store_failure_) return;
  std::pair<std::string, std::string> key{parts->domain, base::ToLowerASCII(parts->name)};
  if (auto held = teams_.find(key); held != teams_.end()) {
    // Only the coordination side makes a hosted team, and only for a name it has not given: a
    // team already here under that name is what a sign-up left when it was cut short by a
    // stack that wrote its two sides in two commits. With no member recorded it was never used,
    // and it takes the key of the sign-up that finishes it.
    if (held->second.team_did_key == team_did_key || !held->second.certificates.empty()) return;
    // Touched before the key changes, in the same order as for a new team below: touch, change,
    // commit.
    touchTeam(key.first, key.second);
    held->second.team_did_key = team_did_key;
    (void)commitTouched();
    return;
  }
  touchTeam(key.first, key.second);
  teams_[key] = Team{vrelid::BuildTeamID(parts->domain, parts->name),
                     parts->domain,
                     parts->name,
                     "",
                     team_did_key,
                     "private",
                     base::FormatRFC3339(now_()),
                     {}};
  // A failure stops the stack (and memory is back to what the store holds).
  (void)commitTouched();
}

// Adds a row for a certificate the registry does not know yet, from the header its holder
// presented. It returns quietly whenever a check fails, so a caller cannot tell from it whether a
// row was made.
void Registry::RecordPresented(const std::string& team_id, const std::string& certificate_id,
                               std::string_view header) {
  {
    // A short first look, so that a certificate already on record costs no signature check. The
    // lock is then released, and verification runs without holding up other requests.
    std::lock_guard lock(mu_);
    const Team* team = teamByID(team_id);
    if (team == nullptr || team->certificates.contains(certificate_id)) return;
  }
  // Checked again here, whatever the caller checked: a row is what registration would make.
  auto cert = layouts::VerifyCertificateHeader(base::Trimmed(header));
  // The header must be for the certificate the caller named; otherwise a row would be stored under
  // the wrong ID.
  if (!cert || cert->certificate_id != certificate_id || fields::AliasRefusal(cert->alias)) {
    return;
  }
  auto named = vrelid::ParseTeamID(cert->team_id);
  std::lock_guard lock(mu_);
  // Looked up afresh, because the first pointer was good only under the first lock. The cast is
  // sound since this method is not const and the map entry itself is not a const object.
  Team* team = const_cast<Team*>(teamByID(team_id));
  // All of this may have changed while the lock was free: the team may be gone or have another
  // key, or the certificate may have been recorded by another call. The ID inside the certificate
  // is rebuilt from its parts, so it is compared in the form the team stores.
  if (team == nullptr || !named ||
      vrelid::BuildTeamID(named->domain, named->name) != team->team_id ||
      team->team_did_key != cert->team_did_key || team->certificates.contains(certificate_id)) {
    return;
  }
  for (const auto& [id, other] : team->certificates) {
    if (!other.revoked_at.empty() || !base::EqualFoldASCII(other.alias, cert->alias)) continue;
    // One alias belongs to one member key among valid certificates: with a valid "Bob" on record,
    // a new "bob" is taken only if it has the same member key. Revoked certificates do not reserve
    // their alias.
    if (other.member_did_key != cert->member_did_key) return;
  }
  if (store_failure_) return;
  // Within the team's bounds as a registration would be; past them the member registers as
  // usual, and is refused there.
  if (const auto [valid, revoked] = registry_internal::CertificateCounts(*team);
      valid >= bound(kMaxValidCertificatesPerTeam) ||
      revoked >= bound(kMaxRevokedCertificatesPerTeam)) {
    return;
  }
  auto parts = vrelid::ParseTeamID(team_id);  // teamByID found the team by these
  touchCertificate(parts->domain, parts->name, certificate_id);
  // The empty member after issued_at is revoked_at, so the row counts as valid. The header is kept
  // trimmed, and next_order_ gives each new row a higher number than the one before.
  team->certificates[certificate_id] =
      Certificate{certificate_id,        team->team_id,        cert->member_did_key,
                  cert->member_did_vrel, cert->member_address, cert->alias,
                  cert->identity_scope,  cert->issued_at,      "",
                  base::Trimmed(header), next_order_++};
  // A failure stops the stack (and memory is back to what the store holds).
  (void)commitTouched();
}

// Three answers: nullopt when the team is unknown, false when the certificate is unknown or
// revoked, and true when it is on record and valid.
std::optional<bool> Registry::CertificateActive(const std::string& team_id,
                                                const std::string& certificate_id) const {
  std::lock_guard lock(mu_);
  const Team* team = teamByID(team_id);
  if (team == nullptr) return std::nullopt;
  auto cert = team->certificates.find(certificate_id);
  return cert != team->certificates.end() && cert->second.revoked_at.empty();
}

// Tells whether a certificate descends by renewal from one held by did_key. If C renews B and B
// renews A, asking for C with A's key compares B first, then A, and returns true. C's own key is
// not compared, so a certificate that renews nothing gives false.
bool Registry::RenewsKey(const std::string& team_id, const std::string& certificate_id,
                         const std::string& did_key) const {
  if (certificate_id.empty() || did_key.empty()) return false;
  std::lock_guard lock(mu_);
  const Team* team = teamByID(team_id);
  if (team == nullptr) return false;
  // Back along the renewals; each step goes to an older registration, and there are no more
  // steps than certificates.
  auto cert = team->certificates.find(certificate_id);
  for (size_t steps = 0; steps < team->certificates.size(); ++steps) {
    // Ends the walk at the first certificate that renews nothing, or when the one it renews is no
    // longer in the map.
    if (cert == team->certificates.end() || cert->second.renews.empty()) return false;
    cert = team->certificates.find(cert->second.renews);
    if (cert != team->certificates.end() && cert->second.member_did_key == did_key) return true;
  }
  return false;
}

// Finds the newest certificate in the chain that renews this one. If B renews A and C renews B,
// asking for A gives C, provided C is still valid.
std::optional<RenewingCertificate> Registry::RenewedBy(const std::string& team_id,
                                                       const std::string& certificate_id) const {
  if (certificate_id.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  const Team* team = teamByID(team_id);
  if (team == nullptr) return std::nullopt;
  auto renewed = team->certificates.find(certificate_id);
  if (renewed == team->certificates.end()) return std::nullopt;
  // Forward along the renewals (a certificate is renewed at most once: a renewal revokes it);
  // each step goes to a newer registration.
  const Certificate* at = nullptr;
  std::string id = certificate_id;
  // Links point only from newer to older, so each step forward searches all of the team's
  // certificates. The step limit ends the walk even if the links formed a circle.
  for (size_t steps = 0; steps < team->certificates.size(); ++steps) {
    const Certificate* next = nullptr;
    for (const auto& [other_id, other] : team->certificates) {
      if (other.renews == id) next = &other;
    }
    if (next == nullptr) break;
    at = next;
    id = next->certificate_id;
  }
  // Null means the certificate was never renewed. A newest renewal that is itself revoked gives
  // nothing, and the walk does not fall back to an earlier one.
  if (at == nullptr || !at->revoked_at.empty()) return std::nullopt;
  // The first key is that of the certificate asked about, the rest describes the newest one, so
  // the caller can compare the old key with the new.
  return RenewingCertificate{renewed->second.member_did_key, at->certificate_id, at->member_did_key,
                             at->member_did_vrel, at->alias};
}

// Returns the certificate only if it is revoked and its member has no valid one. It takes no lock,
// and the pointer is good only while the caller holds mu_.
const Registry::Certificate* Registry::removedMember(const std::string& team_id,
                                                     const std::string& certificate_id) const {
  const Team* team = teamByID(team_id);
  if (team == nullptr) return nullptr;
  const auto& certs = team->certificates;
  auto cert = certs.find(certificate_id);
  if (cert == certs.end() || cert->second.revoked_at.empty()) return nullptr;
  // One alias names one member at a time, so a valid certificate for the alias is the member's
  // newer one.
  for (const auto& [id, other] : certs) {
    // Compared without case: a revoked "Bob" next to a valid "bob" means the member is still
    // there, so nothing is returned.
    if (other.revoked_at.empty() && base::EqualFoldASCII(other.alias, cert->second.alias)) {
      return nullptr;
    }
  }
  return &cert->second;
}

std::optional<std::string> Registry::MemberRemovedAt(const std::string& team_id,
                                                     const std::string& certificate_id) const {
  std::lock_guard lock(mu_);
  const Certificate* cert = removedMember(team_id, certificate_id);
  if (cert == nullptr) return std::nullopt;
  // Copies the string out while the lock is still held; the pointer itself must not leave this
  // function.
  return cert->revoked_at;
}

// Two passes, because a valid certificate may come after a revoked one of the same alias in the
// map: the first gathers the aliases still in use, the second lists the revoked ones not among
// them.
std::vector<std::string> Registry::RemovedMembers(const std::string& team_id) const {
  std::lock_guard lock(mu_);
  const Team* team = teamByID(team_id);
  std::vector<std::string> out;
  if (team == nullptr) return out;
  std::set<std::string> valid;  // lower-case aliases of valid certificates
  for (const auto& [id, cert] : team->certificates) {
    if (cert.revoked_at.empty()) valid.insert(base::ToLowerASCII(cert.alias));
  }
  for (const auto& [id, cert] : team->certificates) {
    std::string alias = base::ToLowerASCII(cert.alias);
    if (cert.revoked_at.empty() || valid.contains(alias)) continue;
    // Several revoked certificates with the same alias list it once, in the spelling the
    // certificate holds.
    if (std::ranges::find(out, cert.alias) == out.end()) out.push_back(cert.alias);
  }
  return out;
}

// Uses the same test as MemberRemovedAt, so for the same state both give a value or neither does.
std::optional<std::string> Registry::RemovedMemberAlias(const std::string& team_id,
                                                        const std::string& certificate_id) const {
  std::lock_guard lock(mu_);
  const Certificate* cert = removedMember(team_id, certificate_id);
  if (cert == nullptr) return std::nullopt;
  return cert->alias;
}

}  // namespace stack
