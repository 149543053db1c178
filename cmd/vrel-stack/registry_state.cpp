/*
 * Holds the registry's records (identities, namespaces, addresses, teams and certificates) in
 * memory and answers the /v1 requests that read or change them. Registry::Handle splits the path,
 * parses the body, takes the mutex and builds one RegistryHandlers for the request, whose route()
 * picks the handler by segment count, method and fixed words. A typical write looks up its record,
 * checks the input, verifies a signature over a layout rebuilt from the checked values, tests for
 * conflicts and changes the maps last, so a refusal leaves them as they were. DID registration and
 * rotation are proven by the signature inside the log entry, other writes by the Authorization
 * header or by signatures in the body. The lookups at the end serve callers outside the HTTP path
 * and take the same mutex themselves.
 */
#include "cmd/vrel-stack/registry_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "cmd/vrel-stack/signed_layouts.h"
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

RegistryHTTPReply RegistryJSONReply(int status, const nlohmann::json& body) {
  // The replace handler matters because error details echo text from the request. With the
  // library's default handler, dump() throws on invalid UTF-8, while this one puts U+FFFD in its
  // place. The -1 keeps the output on one line.
  return {status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

// The double braces make an object with one member, so the client receives {"detail":"..."} with a
// plain string.
RegistryHTTPReply RegistryFail(int status, std::string_view detail) {
  return RegistryJSONReply(status, nlohmann::json{{"detail", detail}});
}

// Here detail is itself an object with code and message, so a client can branch on the code
// without matching the text. The claim route uses this form for its refusals, as does a duplicate
// certificate.
RegistryHTTPReply RegistryFailCode(int status, std::string_view code, std::string_view message) {
  return RegistryJSONReply(status,
                           nlohmann::json{{"detail", {{"code", code}, {"message", message}}}});
}

namespace {

using nlohmann::json;
using Request = RegistryHTTPRequest;

// An absent member and an explicit null count as the same thing, so a client may send
// "prev_entry_hash": null on registration or leave it out.
bool hasNonNull(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && !it->is_null();
}

// A key is valid when a public key can be extracted from it. Code that runs after this check
// relies on that and dereferences the extraction result directly.
bool validDIDKey(std::string_view did) { return vrelid::ExtractPublicKey(did).has_value(); }

std::string sha256Hex(std::string_view data) { return layouts::Sha256Hex(data); }

bool verifySignature(std::string_view did_key, std::string_view payload,
                     std::string_view signature_b64) {
  return layouts::SignedBy(did_key, payload, signature_b64);
}

// The audit-log payload of an entry, in the stack's own layout.
std::string didLogPayload(std::string_view did_vrel, const vrelid::DidKeyEvidence& e) {
  // The values are keyed by member name, and the layout passed to Write decides how they become
  // bytes. These bytes are both what the signature is checked against and what entry_hash is
  // computed from, so a change here alters both.
  json values{
      {"authorized_by", e.authorized_by}, {"did_vrel", did_vrel}, {"new_did_key", e.new_did_key},
      {"operation", e.operation},         {"seq", e.seq},         {"state_hash", e.state_hash},
      {"timestamp", e.timestamp}};
  // Both links are added only when set. A first entry has neither, and a rotation has to fill in
  // both before it calls this, or the payload would differ from the one the client signed.
  if (e.prev_entry_hash) values["prev_entry_hash"] = *e.prev_entry_hash;
  if (e.previous_did_key) values["previous_did_key"] = *e.previous_did_key;
  return layouts::Write(layouts::kDidLogEntry, values).value_or("");
}

// Gives ids such as ns_<uuid> or addr_<uuid>. They are labels for the client: the maps are keyed
// by domain and name, so no lookup here goes through them.
std::string newID(std::string_view prefix) {
  auto uuid = vrelid::GenerateUUID4();
  return fmt::format("{}_{}", prefix, uuid ? *uuid : std::string("unavailable"));
}

// An encryption-key assertion as its signature covers it: the signed members with the values
// that were signed (the optional ones trimmed, a blank one left out) and the signature.
json signedAssertionJSON(const vrelid::EncryptionKeyAssertion& a) {
  // Built member by member from the parsed assertion instead of copying the request body, so an
  // unknown member in the body has no way into the stored record.
  json out{{"operation", a.operation},
           {"version", a.version},
           {"identity_did", a.identity_did},
           {"encryption_key_id", a.encryption_key_id},
           {"encryption_public_key", a.encryption_public_key},
           {"algorithm", a.algorithm},
           {"created_at", a.created_at},
           {"not_before", a.not_before},
           {"expires_at", a.expires_at},
           {"signature", a.signature}};
  if (a.identity_stable_id) out["identity_stable_id"] = base::Trimmed(*a.identity_stable_id);
  if (!base::IsBlank(a.custody)) out["custody"] = base::Trimmed(a.custody);
  if (a.previous_encryption_key_id && !base::IsBlank(*a.previous_encryption_key_id)) {
    out["previous_encryption_key_id"] = base::Trimmed(*a.previous_encryption_key_id);
  }
  return out;
}

}  // namespace

// All handlers run with the registry's mutex held.
struct RegistryHandlers {
  // One instance serves one request. Both references point at objects that outlive it, because
  // Handle builds it, runs route() and drops it before returning.
  Registry& r;
  const Request& req;
  std::vector<std::string> seg;  // decoded path segments after "/v1"
  // Handle makes this an object even when the request had no body, so handlers can look up members
  // without testing the type first.
  json body;

  // Reads the registry's own clock, the same one that the freshness check uses, so stored times
  // and accepted timestamps share one notion of now.
  std::string nowText() const { return base::FormatRFC3339(r.now_()); }

  // Whole-second RFC 3339 within the allowed clock skew.
  std::optional<std::string> checkFresh(std::string_view ts) const {
    // The trimmed text is what gets parsed. signer() trims the header in the same way before
    // building the payload, so the text that was checked is also the text that was signed.
    std::string t = base::Trimmed(ts);
    if (t.empty()) return "missing timestamp";
    // Tested before parsing so that a fraction, as in 12:00:00.5Z, gets its own message instead of
    // being judged by the parser.
    if (t.find('.') != std::string::npos) return "timestamp must be second precision";
    auto parsed = base::ParseRFC3339(t);
    if (!parsed) return fmt::format("invalid timestamp {}", base::Quote(t));
    auto skew = base::SubSaturating(*parsed, r.now_());  // years apart must not overflow
    if (skew > Registry::kMaxClockSkew || -skew > Registry::kMaxClockSkew) {
      return fmt::format("timestamp {} is outside the allowed clock skew", t);
    }
    return std::nullopt;
  }

  // The signer's did:key once the Authorization header and timestamp check out and the
  // signature covers `payload_for(timestamp)`; otherwise the refusal.
  template <class PayloadFor>
  std::variant<std::string, RegistryHTTPReply> signer(PayloadFor payload_for) const {
    // The steps run from cheap to costly: header form, timestamp, key form, then the signature.
    // Each failure is a 401 because the signer is still unknown. A key that comes back has proven
    // who signed, not that this signer may do the operation; callers compare it with the key they
    // expect and answer 403 on a mismatch.
    std::string did_key, signature;
    if (!vrelid::parseDIDKeyAuthorization(req.authorization, &did_key, &signature)) {
      return RegistryFail(
          401, "missing or malformed Authorization header (expected DIDKey <did:key> <signature>)");
    }
    if (auto bad = checkFresh(req.timestamp))
      return RegistryFail(401, "X-TELVO-Timestamp: " + *bad);
    if (!validDIDKey(did_key)) return RegistryFail(401, "Authorization names an invalid did:key");
    // The payload is built here, after the timestamp has passed, because the signature covers that
    // timestamp. payload_for is called at once and not kept, so a lambda that captures locals by
    // reference is fine.
    if (!verifySignature(did_key, payload_for(base::Trimmed(req.timestamp)), signature)) {
      return RegistryFail(401, "invalid request signature");
    }
    return did_key;
  }

  // A signed registry write: the canonical fields plus the request's timestamp, signed by
  // `expected` (the namespace controller or the team key).
  std::optional<RegistryHTTPReply> checkMutation(std::map<std::string, std::string> fields,
                                                 const std::string& expected,
                                                 std::string_view who) const {
    // The operation name selects the layout, so a handler that adds a new operation needs a
    // matching layout entry. The 500 replies here report a mismatch between handler and layout,
    // not a mistake by the client.
    const layouts::Layout* layout = layouts::RegistryMutation(fields["operation"]);
    if (layout == nullptr) return RegistryFail(500, "no signed layout for " + fields["operation"]);
    // An empty placeholder puts timestamp among the names that UnknownMember checks. The real
    // value arrives inside the lambda below, once signer() has found it fresh.
    fields["timestamp"] = "";
    if (auto unknown = layouts::UnknownMember(*layout, json(fields))) {
      return RegistryFail(500, "the signed layout has no member " + *unknown);
    }
    // The lambda writes into this call's own copy of fields, which is why the map is taken by
    // value.
    auto s = signer([&](const std::string& ts) {
      fields["timestamp"] = ts;
      return layouts::Write(*layout, json(fields)).value_or("");
    });
    if (auto* refusal = std::get_if<RegistryHTTPReply>(&s)) return *refusal;
    // The signature is good at this point but may belong to somebody else, hence 403 where
    // signer() answers 401.
    if (std::get<std::string>(s) != expected) {
      return RegistryFail(403, fmt::format("request is not signed by the {}", who));
    }
    return std::nullopt;
  }

  // A signed GET, by `expected`.
  std::optional<RegistryHTTPReply> checkSignedGet(const std::string& expected,
                                                  std::string_view who) const {
    // Uses raw_path and not the decoded segments: a client that sent %2F signed the text %2F, and
    // a path rebuilt from the segments would no longer match its signature.
    auto s = signer(
        [&](const std::string& ts) { return layouts::SignedGet(ts, req.method, req.raw_path); });
    if (auto* refusal = std::get_if<RegistryHTTPReply>(&s)) return *refusal;
    if (std::get<std::string>(s) != expected) {
      return RegistryFail(403, fmt::format("request is not signed by the {}", who));
    }
    return std::nullopt;
  }

  // --- records -----------------------------------------------------------------------------

  json mappingJSON(const Registry::Identity& id) const {
    // Identity times are kept as time points and formatted here, while the other records store
    // their times as text already.
    return json{{"did_vrel", id.did_vrel},
                {"current_did_key", id.current_did_key},
                {"created_at", base::FormatRFC3339(id.created_at)},
                {"updated_at", base::FormatRFC3339(id.updated_at)}};
  }

  json namespaceJSON(const Registry::Namespace& ns) const {
    // Filled by position, so the order has to follow the members of RegistryNamespace. Two
    // neighbouring strings swapped by mistake would still compile.
    vrelid::RegistryNamespace v{ns.id,
                                ns.domain,
                                ns.controller_did,
                                "verified",
                                ns.default_delivery_origin,
                                ns.last_verified_at,
                                ns.created_at};
    // Parentheses are deliberate in these conversions. With braces, nlohmann::json may read the
    // single value as a list and produce a one-element array.
    return json(vrelid::ToJSON(v));
  }

  json addressJSON(const Registry::Address& a) const {
    vrelid::RegistryAddress v;
    v.address_id = a.id;
    v.domain = a.domain;
    v.name = a.name;
    v.did_vrel = a.did_vrel;
    v.current_did_key = a.did_key;
    // The key stored in the address is the one from its registration. The identity's present key
    // takes precedence, so a rotation shows up in the identity's addresses without rewriting them.
    // The stored key is the fallback when the identity is not in the map.
    if (auto it = r.identities_.find(a.did_vrel); it != r.identities_.end()) {
      v.current_did_key = it->second.current_did_key;
    }
    v.reachability = "public";
    // An address has no delivery origin of its own. It is read from the namespace at reply time,
    // so an update of the namespace shows at once, and delivery stays unset while the namespace
    // has no origin.
    if (auto ns = r.namespaces_.find(a.domain);
        ns != r.namespaces_.end() && !ns->second.default_delivery_origin.empty()) {
      v.delivery = vrelid::RegistryDelivery{ns->second.default_delivery_origin, "namespace"};
    }
    v.created_at = a.created_at;
    return json(vrelid::ToJSON(v));
  }

  json teamJSON(const Registry::Team& t) const {
    return json(vrelid::ToJSON(vrelid::RegistryTeam{t.team_id, t.domain, t.name, t.display_name,
                                                    t.team_did_key, t.visibility, t.created_at}));
  }

  // The row leaves out the signed certificate header. fetchCertificate adds it, after checking
  // that the member signed the request.
  json certificateRowJSON(const Registry::Certificate& c) const {
    return json(vrelid::ToJSON(vrelid::RegistryCertificate{
        c.certificate_id, c.team_id, c.member_did_key, c.member_did_vrel, c.member_address, c.alias,
        c.identity_scope, c.issued_at, c.revoked_at}));
  }

  // --- DID routes --------------------------------------------------------------------------

  Registry::Identity* identity(const std::string& did) {
    auto it = r.identities_.find(did);
    return it == r.identities_.end() ? nullptr : &it->second;
  }

  // Checks the fields every log entry shares and returns the entry as it will be stored
  // (entry_hash computed here, exactly as the clients' verifier recomputes it).
  std::variant<vrelid::DidKeyEvidence, RegistryHTTPReply> logEntry(const std::string& did_vrel,
                                                                   const json& b,
                                                                   std::string_view sig_key) {
    // entry_hash, prev_entry_hash and previous_did_key are left unset here. The callers fill them
    // in, because a rotation takes its links from the stored log and the hash is taken over the
    // payload that includes them.
    vrelid::DidKeyEvidence e;
    // The type is tested first so that a seq such as "1" or 1.5 gets a clear message instead of an
    // exception or a silent conversion.
    if (!b.contains("seq") || !b["seq"].is_number_integer()) {
      return RegistryFail(400, "seq must be an integer");
    }
    e.seq = b["seq"].get<int64_t>();
    e.operation = vrelid::wire::TextOr(b, "operation");
    e.new_did_key = vrelid::wire::TextOr(b, "new_did_key");
    e.state_hash = vrelid::wire::TextOr(b, "state_hash");
    e.authorized_by = vrelid::wire::TextOr(b, "authorized_by");
    e.timestamp = vrelid::wire::TextOr(b, "timestamp");
    // The signature member is called "proof" on registration and "signature" on rotation, so the
    // caller passes its name. Only the data pointer goes on, so sig_key has to be null-terminated,
    // as the literals passed here are.
    e.signature = base::Trimmed(vrelid::wire::TextOr(b, sig_key.data()));
    if (!validDIDKey(e.new_did_key)) return RegistryFail(400, "new_did_key is not a valid did:key");
    if (!validDIDKey(e.authorized_by))
      return RegistryFail(400, "authorized_by is not a valid did:key");
    if (auto bad = checkFresh(e.timestamp)) return RegistryFail(400, *bad);
    // The client's state_hash is recomputed from the DID and the new key, so an entry cannot carry
    // a hash that belongs to another pair.
    if (e.state_hash != layouts::DidStateHash(did_vrel, e.new_did_key)) {
      return RegistryFail(400, "state_hash does not match did_vrel and new_did_key");
    }
    return e;
  }

  // Creates an identity from its first log entry. The entry proves itself: the key it introduces
  // signs it, and the DID has to be derived from that same key. No Authorization header is read.
  RegistryHTTPReply registerDID() {
    std::string did_vrel = vrelid::wire::TextOr(body, "did_vrel");
    if (!did_vrel.starts_with("did:vrel:"))
      return RegistryFail(400, "did_vrel must start with did:vrel:");
    if (vrelid::wire::TextOr(body, "operation") != "register_did")
      return RegistryFail(400, "operation must be register_did");
    // A first entry has nothing to link to. Since the links stay unset in the payload, a value
    // sent here is refused rather than dropped unnoticed.
    if (hasNonNull(body, "prev_entry_hash") || hasNonNull(body, "previous_did_key")) {
      return RegistryFail(400, "registration requires null prev_entry_hash and previous_did_key");
    }
    auto parsed = logEntry(did_vrel, body, "proof");
    if (auto* refusal = std::get_if<RegistryHTTPReply>(&parsed)) return *refusal;
    vrelid::DidKeyEvidence e = std::get<vrelid::DidKeyEvidence>(parsed);
    if (e.seq != 1) return RegistryFail(400, "registration must be seq 1");
    if (e.authorized_by != e.new_did_key)
      return RegistryFail(400, "authorized_by must be new_did_key");
    // The dereference relies on logEntry having already accepted new_did_key as a valid key.
    if (vrelid::ComputeStableID(*vrelid::ExtractPublicKey(e.new_did_key)) != did_vrel) {
      return RegistryFail(400, "did_vrel is not derived from new_did_key");
    }
    std::string payload = didLogPayload(did_vrel, e);
    if (!verifySignature(e.authorized_by, payload, e.signature)) {
      return RegistryFail(401, "invalid registration proof");
    }
    // Tested after the proof, so the conflict is reported to somebody who holds the key.
    // Registering the same DID twice is a 409 even with the same key, unlike a claim, which
    // accepts an identity that is already there.
    if (identity(did_vrel) != nullptr) {
      return RegistryFail(409, fmt::format("did:vrel {} is already registered", did_vrel));
    }
    // Hashes the very string whose signature was just verified. The next entry has to quote this
    // value as its prev_entry_hash.
    e.entry_hash = sha256Hex(payload);
    // The log starts with one entry, here and in claim(). Code that calls log.back() without
    // testing for an empty log depends on this.
    Registry::Identity id{did_vrel, e.new_did_key, r.now_(), r.now_(), {e}, std::nullopt};
    r.identities_[did_vrel] = id;
    return RegistryJSONReply(201, mappingJSON(id));
  }

  // Appends a log entry that moves the identity to a new key. The current key has to sign it, and
  // the entry has to continue the log exactly where it ends.
  RegistryHTTPReply rotateDID(const std::string& did_vrel) {
    Registry::Identity* id = identity(did_vrel);
    if (id == nullptr) return RegistryFail(404, "did:vrel not found");
    if (vrelid::wire::TextOr(body, "operation") != "rotate_key")
      return RegistryFail(400, "operation must be rotate_key");
    auto parsed = logEntry(did_vrel, body, "signature");
    if (auto* refusal = std::get_if<RegistryHTTPReply>(&parsed)) return *refusal;
    vrelid::DidKeyEvidence e = std::get<vrelid::DidKeyEvidence>(parsed);
    // A reference into the log vector. The push_back below may move the elements, so head must not
    // be used after it.
    const vrelid::DidKeyEvidence& head = id->log.back();
    // This also stops a rotation from being sent twice: after moving from key A to key B, the same
    // entry still names A as its authorizer and gets 403.
    if (e.authorized_by != id->current_did_key) {
      return RegistryFail(403, "rotation must be authorized by the current did:key");
    }
    if (e.new_did_key == id->current_did_key)
      return RegistryFail(400, "new_did_key is already current");
    // With the log head at seq 3, only 4 is accepted. A gap or a repeat is a 409 that tells the
    // client where the head is, so it can sign a new entry.
    if (e.seq != head.seq + 1) {
      return RegistryFail(
          409, fmt::format("seq must be {} (the log head is {})", head.seq + 1, head.seq));
    }
    std::string prev = vrelid::wire::TextOr(body, "prev_entry_hash");
    if (prev != head.entry_hash)
      return RegistryFail(409, "prev_entry_hash does not match the log head");
    // Both links are set before the payload is built, because the signature covers them.
    // previous_did_key comes from the stored identity, not from the body, so a client that signed
    // another value fails the signature check.
    e.prev_entry_hash = prev;
    e.previous_did_key = id->current_did_key;
    std::string payload = didLogPayload(did_vrel, e);
    if (!verifySignature(e.authorized_by, payload, e.signature)) {
      return RegistryFail(401, "invalid rotation signature");
    }
    e.entry_hash = sha256Hex(payload);
    // From here on the request has passed its checks. The log, the current key and the update time
    // have to change together, or later rotations and address replies would disagree about which
    // key is in force.
    id->log.push_back(e);
    id->current_did_key = e.new_did_key;
    id->updated_at = r.now_();
    // An encryption key published under the old key no longer speaks for the identity.
    id->encryption_key.reset();
    return RegistryJSONReply(200, mappingJSON(*id));
  }

  // Open to unsigned requests. It returns the newest log entry along with the key, so a caller can
  // check how the key came into force.
  RegistryHTTPReply didKey(const std::string& did) {
    Registry::Identity* id = identity(did);
    if (id == nullptr) return RegistryFail(404, "did:vrel not found");
    json out{{"did_vrel", id->did_vrel},
             {"current_did_key", id->current_did_key},
             {"log_head", vrelid::DidKeyEvidenceToJSON(id->log.back())}};
    // The assertion is stored as serialized text, so it is parsed back to nest it as an object.
    // Adding the string directly would send quoted JSON.
    if (id->encryption_key) out["encryption_key"] = json::parse(*id->encryption_key);
    return RegistryJSONReply(200, out);
  }

  RegistryHTTPReply didFull(const std::string& did) {
    Registry::Identity* id = identity(did);
    if (id == nullptr) return RegistryFail(404, "did:vrel not found");
    // The key in force now has to sign. After a rotation the old key gets 403.
    if (auto refusal = checkSignedGet(id->current_did_key, "identity's current key")) {
      return *refusal;
    }
    return RegistryJSONReply(200, mappingJSON(*id));
  }

  RegistryHTTPReply didLog(const std::string& did) {
    Registry::Identity* id = identity(did);
    if (id == nullptr) return RegistryFail(404, "did:vrel not found");
    json entries = json::array();
    // Entries come out in the order they were appended, so seq 1 is first and each later entry
    // follows the one it links to.
    for (const auto& e : id->log) entries.push_back(vrelid::DidKeyEvidenceToJSON(e));
    return RegistryJSONReply(200, entries);
  }

  // Scans all addresses, since they are keyed by domain and name and not by owner. An unknown DID
  // gives 200 with an empty list, unlike the other DID reads, which answer 404.
  RegistryHTTPReply didAddresses(const std::string& did) {
    json list = json::array();
    for (const auto& [key, a] : r.addresses_) {
      if (a.did_vrel == did) list.push_back(addressJSON(a));
    }
    return RegistryJSONReply(200, json{{"addresses", list}});
  }

  // Stores the identity's current encryption-key assertion, replacing an earlier one. The
  // assertion carries its own signature in the body, so the Authorization header is not read.
  RegistryHTTPReply publishEncryptionKey(const std::string& did) {
    Registry::Identity* id = identity(did);
    if (id == nullptr) return RegistryFail(404, "did:vrel not found");
    if (!body.is_object()) return RegistryFail(400, "encryption key assertion must be an object");
    // Checked first so that an assertion made under a key since rotated away gets a 403 of its
    // own, apart from the 400 for a malformed one.
    if (vrelid::wire::TextOr(body, "identity_did") != id->current_did_key) {
      return RegistryFail(403, "assertion identity_did is not the current did:key");
    }
    auto assertion = vrelid::EncryptionKeyAssertionFromJSON(body);
    if (!assertion) return RegistryFail(400, assertion.error().Message());
    // An empty string means acceptance and other text is the reason for refusal. The registry's
    // clock is passed in so that the check uses the same time as the rest of the registry.
    if (std::string refusal =
            layouts::CheckEncryptionKeyAssertion(body, id->current_did_key, id->did_vrel, r.now_());
        !refusal.empty()) {
      return RegistryFail(400, refusal);
    }
    // Kept and served back: only what the signature covers, never other members of the body.
    id->encryption_key = signedAssertionJSON(*assertion).dump();
    return RegistryJSONReply(
        200, json{{"did_vrel", did}, {"encryption_key_id", assertion->encryption_key_id}});
  }

  // --- namespaces and addresses ------------------------------------------------------------

  Registry::Namespace* ns(const std::string& domain) {
    // Expects a domain that is already canonical. route() canonicalizes the one from the path, and
    // registerNamespace does it for the one in the body.
    auto it = r.namespaces_.find(domain);
    return it == r.namespaces_.end() ? nullptr : &it->second;
  }

  // Creates a namespace. No controller is on record yet, so the request has to be signed by the
  // key that the body itself names as controller_did; later changes are checked against the stored
  // one.
  RegistryHTTPReply registerNamespace() {
    std::string domain = vrelid::canonicalizeDomain(vrelid::wire::TextOr(body, "domain"));
    if (domain.empty()) return RegistryFail(400, "domain is required");
    std::string controller = vrelid::wire::TextOr(body, "controller_did");
    if (!validDIDKey(controller)) return RegistryFail(400, "controller_did is not a valid did:key");
    // The canonical domain goes into the signed fields, so a client has to sign that form and not
    // the spelling it was given.
    std::map<std::string, std::string> fields{{"domain", domain}, {"operation", "register"}};
    std::string origin = vrelid::wire::TextOr(body, "default_delivery_origin");
    if (!origin.empty()) {
      auto canonical = vrelid::CanonicalServerOrigin(origin);
      // An origin in another form is refused, not corrected, because the signature covers the text
      // as sent and that same text is stored.
      if (!canonical || *canonical != origin) {
        return RegistryFail(400, "default_delivery_origin must be a canonical server origin");
      }
      // The origin joins the signed fields only when one was sent. A client that leaves it out
      // signs a payload without that member.
      fields["default_delivery_origin"] = origin;
    }
    if (auto refusal = checkMutation(fields, controller, "namespace controller")) return *refusal;
    if (ns(domain) != nullptr) {
      return RegistryFail(409, fmt::format("namespace {} is already registered", domain));
    }
    Registry::Namespace n{newID("ns"), domain, controller, origin, nowText(), nowText()};
    r.namespaces_[domain] = n;
    return RegistryJSONReply(201, namespaceJSON(n));
  }

  RegistryHTTPReply getNamespace(const std::string& domain) {
    Registry::Namespace* n = ns(domain);
    if (n == nullptr) return RegistryFail(404, "namespace not found");
    return RegistryJSONReply(200, namespaceJSON(*n));
  }

  RegistryHTTPReply updateNamespace(const std::string& domain) {
    Registry::Namespace* n = ns(domain);
    if (n == nullptr) return RegistryFail(404, "namespace not found");
    std::string origin = vrelid::wire::TextOr(body, "default_delivery_origin");
    auto canonical = vrelid::CanonicalServerOrigin(origin);
    if (!canonical || *canonical != origin) {
      return RegistryFail(400, "default_delivery_origin must be a canonical server origin");
    }
    // Signed by the stored controller over the canonical domain from the path and the new origin,
    // so a signature made for one origin does not fit another.
    if (auto refusal = checkMutation({{"domain", domain},
                                      {"operation", "update_namespace"},
                                      {"default_delivery_origin", origin}},
                                     n->controller_did, "namespace controller")) {
      return *refusal;
    }
    n->default_delivery_origin = origin;
    return RegistryJSONReply(200, namespaceJSON(*n));
  }

  RegistryHTTPReply deleteNamespace(const std::string& domain) {
    Registry::Namespace* n = ns(domain);
    if (n == nullptr) return RegistryFail(404, "namespace not found");
    if (auto refusal = checkMutation({{"domain", domain}, {"operation", "delete_namespace"}},
                                     n->controller_did, "namespace controller")) {
      return *refusal;
    }
    // Addresses and teams are keyed by (domain, name), so comparing the first half finds those of
    // this domain. They are removed here because nothing else would do so, and a later namespace
    // of the same name would inherit them. Teams take their certificates with them, while
    // identities belong to no domain and stay.
    std::erase_if(r.addresses_, [&](const auto& kv) { return kv.first.first == domain; });
    std::erase_if(r.teams_, [&](const auto& kv) { return kv.first.first == domain; });
    r.namespaces_.erase(domain);
    return RegistryJSONReply(200, json{{"deleted", true}});
  }

  RegistryHTTPReply reverifyNamespace(const std::string& domain) {
    Registry::Namespace* n = ns(domain);
    if (n == nullptr) return RegistryFail(404, "namespace not found");
    n->last_verified_at = nowText();
    vrelid::NamespaceReverifyResult v{n->id,
                                      domain,
                                      n->controller_did,
                                      "verified",
                                      n->last_verified_at,
                                      n->created_at,
                                      n->controller_did,
                                      n->controller_did};
    return RegistryJSONReply(200, json(vrelid::ToJSON(v)));
  }

  RegistryHTTPReply listAddresses(const std::string& domain) {
    if (ns(domain) == nullptr) return RegistryFail(404, "namespace not found");
    json list = json::array();
    for (const auto& [key, a] : r.addresses_) {
      if (key.first == domain) list.push_back(addressJSON(a));
    }
    return RegistryJSONReply(200, json{{"addresses", list}});
  }

  RegistryHTTPReply getAddress(const std::string& domain, const std::string& name) {
    // Names are matched without regard to ASCII case, so Alice and alice find the same record. The
    // spelling given at registration is kept in the record and shown in replies.
    auto it = r.addresses_.find({domain, base::ToLowerASCII(name)});
    if (it == r.addresses_.end()) return RegistryFail(404, "address not found");
    return RegistryJSONReply(200, addressJSON(it->second));
  }

  // Binds a name in the domain to an identity that is already registered. The namespace controller
  // signs, and the name is signed in the spelling sent, before it is lowercased for the key.
  RegistryHTTPReply registerAddress(const std::string& domain) {
    Registry::Namespace* n = ns(domain);
    if (n == nullptr) return RegistryFail(404, "namespace not registered");
    std::string name = vrelid::wire::TextOr(body, "name");
    std::string did_vrel = vrelid::wire::TextOr(body, "did_vrel");
    std::string did_key = vrelid::wire::TextOr(body, "current_did_key");
    if (base::Trimmed(name).empty() || name.find('/') != std::string::npos) {
      return RegistryFail(400, "name must be non-empty and hold no '/'");
    }
    if (auto refusal =
            checkMutation({{"domain", domain}, {"name", name}, {"operation", "register_address"}},
                          n->controller_did, "namespace controller")) {
      return *refusal;
    }
    Registry::Identity* id = identity(did_vrel);
    if (id == nullptr)
      return RegistryFail(400, fmt::format("did:vrel {} is not registered", did_vrel));
    // The caller has to know the identity's present key. If a rotation came in between, the
    // request fails with 409 instead of recording an outdated key.
    if (id->current_did_key != did_key) {
      return RegistryFail(409, "current_did_key is not the identity's current did:key");
    }
    // The lowercased key makes Bob a duplicate of bob, although the record itself keeps the name
    // as sent.
    std::pair<std::string, std::string> key{domain, base::ToLowerASCII(name)};
    if (r.addresses_.contains(key)) {
      return RegistryFail(409, fmt::format("address {}/{} is already registered", domain, name));
    }
    Registry::Address a{newID("addr"), domain, name, did_vrel, did_key, nowText()};
    r.addresses_[key] = a;
    return RegistryJSONReply(201, addressJSON(a));
  }

  RegistryHTTPReply deleteAddress(const std::string& domain, const std::string& name) {
    Registry::Namespace* n = ns(domain);
    if (n == nullptr) return RegistryFail(404, "namespace not found");
    auto it = r.addresses_.find({domain, base::ToLowerASCII(name)});
    if (it == r.addresses_.end()) return RegistryFail(404, "address not found");
    // The signed name is the decoded path segment in the caller's own spelling. Deleting Alice as
    // alice works when the signature covers alice.
    if (auto refusal =
            checkMutation({{"domain", domain}, {"name", name}, {"operation", "delete_address"}},
                          n->controller_did, "namespace controller")) {
      return *refusal;
    }
    // The iterator found above is still good, because the mutex is held and checkMutation does not
    // touch the map.
    r.addresses_.erase(it);
    return RegistryJSONReply(200, json{{"deleted", true}});
  }

  // --- atomic claim ------------------------------------------------------------------------

  RegistryHTTPReply claim(const std::string& domain) {
    Registry::Namespace* n = ns(domain);
    if (n == nullptr) {
      return RegistryFailCode(
          404, "namespace_not_registered",
          fmt::format("namespace {} is not registered at this registry", domain));
    }
    // A missing flag is refused instead of being given a default, so a client that forgot it does
    // not make a real claim by accident. The type test also keeps get<bool>() below from throwing.
    if (!body.contains("dry_run") || !body["dry_run"].is_boolean()) {
      return RegistryFailCode(400, "payload_canonicalization_mismatch",
                              "dry_run must be a boolean");
    }
    vrelid::AtomicAddressClaimFields sent{
        .operation = vrelid::wire::TextOr(body, "operation"),
        .domain = domain,
        .address_name = vrelid::wire::TextOr(body, "address_name"),
        .did_vrel = vrelid::wire::TextOr(body, "did_vrel"),
        .current_did_key = vrelid::wire::TextOr(body, "current_did_key"),
        .registry_url = vrelid::wire::TextOr(body, "registry_url"),
        .timestamp = vrelid::wire::TextOr(body, "timestamp"),
        .dry_run = body["dry_run"].get<bool>(),
        .identity_custody = vrelid::wire::TextOr(body, "identity_custody"),
        .namespace_custody = vrelid::wire::TextOr(body, "namespace_custody"),
    };
    auto normalized = vrelid::normalizeAtomicAddressClaimFields(sent);
    if (!normalized) {
      std::string msg = normalized.error().Message();
      // The error text is the only thing that tells an unsupported custody combination from other
      // failures here, so this prefix has to stay in step with the message from the normalizing
      // function.
      if (msg.starts_with("hosted-custodial")) {
        return RegistryFailCode(400, "custody_combination_unsupported", msg);
      }
      return RegistryFailCode(400, "payload_canonicalization_mismatch", msg);
    }
    const vrelid::AtomicAddressClaimFields& f = *normalized;
    // Values that normalizing would change are refused. The signed payloads below are built from
    // the normalized values, so accepting another spelling would surface later as a puzzling
    // signature failure.
    if (f.address_name != sent.address_name || f.identity_custody != sent.identity_custody ||
        f.namespace_custody != sent.namespace_custody || f.operation != sent.operation ||
        f.did_vrel != sent.did_vrel || f.current_did_key != sent.current_did_key) {
      return RegistryFailCode(400, "payload_canonicalization_mismatch",
                              "claim fields are not in canonical form");
    }
    // The claim has to name the origin it was sent to, so the expected value is built from this
    // request's Host header with an http scheme.
    auto own = vrelid::canonicalServerOrigin("http://" + req.host);
    if (!own || f.registry_url != *own) {
      return RegistryFailCode(
          400, "payload_canonicalization_mismatch",
          fmt::format("registry_url {} is not this registry", base::Quote(f.registry_url)));
    }
    // A claim carries its timestamp in the body, within the signed fields. The X-TELVO-Timestamp
    // header is not consulted here.
    if (auto bad = checkFresh(f.timestamp)) return RegistryFailCode(400, "timestamp_stale", *bad);

    auto pub = vrelid::ExtractPublicKey(f.current_did_key);
    if (!pub)
      return RegistryFailCode(400, "identity_signature_invalid",
                              "current_did_key is not a valid did:key");
    // The DID has to come from the key in the claim. After an identity moves from key A to key B,
    // a claim with B stops here, and one with A goes on to the conflict test below and gets 409.
    if (vrelid::ComputeStableID(*pub) != f.did_vrel) {
      return RegistryFailCode(400, "identity_signature_invalid",
                              "did_vrel is not derived from current_did_key");
    }
    std::string identity_signature = vrelid::wire::TextOr(body, "identity_signature");
    // The common set from which the two payloads are made. The identity payload leaves out
    // namespace_custody; the namespace payload leaves out identity_custody and adds
    // identity_proof_hash. Since dry_run is among the signed values, a signature made for a trial
    // run does not fit a real claim.
    json signed_fields{{"address_name", f.address_name},
                       {"current_did_key", f.current_did_key},
                       {"did_vrel", f.did_vrel},
                       {"domain", f.domain},
                       {"dry_run", f.dry_run},
                       {"identity_custody", f.identity_custody},
                       {"namespace_custody", f.namespace_custody},
                       {"operation", f.operation},
                       {"registry_url", f.registry_url},
                       {"timestamp", f.timestamp}};
    json identity_values = signed_fields;
    identity_values.erase("namespace_custody");
    auto identity_canonical = layouts::Write(layouts::kClaimIdentity, identity_values);
    if (!identity_canonical ||
        !verifySignature(f.current_did_key, *identity_canonical, identity_signature)) {
      return RegistryFailCode(400, "identity_signature_invalid",
                              "identity signature does not verify");
    }
    // The namespace payload binds the identity proof: SHA-256 of the identity payload followed
    // by the raw signature.
    auto raw_signature =
        base::Base64Decode(base::TrimSpace(identity_signature), base::Base64::kStdRaw);
    json namespace_values = signed_fields;
    namespace_values.erase("identity_custody");
    namespace_values["identity_proof_hash"] =
        "sha256:" +
        base::Base64Encode(vrelid::Sha256(*identity_canonical + raw_signature.value_or("")),
                           base::Base64::kStdRaw);
    auto namespace_canonical = layouts::Write(layouts::kClaimNamespace, namespace_values);
    if (!namespace_canonical ||
        !verifySignature(n->controller_did, *namespace_canonical,
                         vrelid::wire::TextOr(body, "namespace_signature"))) {
      return RegistryFailCode(403, "namespace_authority_invalid",
                              "namespace signature is not by the namespace controller");
    }

    // Required even when the identity is already registered, because whether it exists is looked
    // up only after the proofs.
    if (!hasNonNull(body, "did_log_proof")) {
      return RegistryFailCode(400, "did_log_proof_required", "did_log_proof is required");
    }
    // The proof has to agree with the claim in every value compared here, including the timestamp,
    // so client and registry work from one moment and a log entry signed at another time is turned
    // down.
    const json& p = body["did_log_proof"];
    if (!p.is_object() || !p.contains("seq") || !p["seq"].is_number_integer() ||
        p["seq"].get<int64_t>() != 1 || vrelid::wire::TextOr(p, "operation") != "register_did" ||
        hasNonNull(p, "previous_did_key") || hasNonNull(p, "prev_entry_hash") ||
        vrelid::wire::TextOr(p, "did_vrel") != f.did_vrel ||
        vrelid::wire::TextOr(p, "new_did_key") != f.current_did_key ||
        vrelid::wire::TextOr(p, "authorized_by") != f.current_did_key ||
        vrelid::wire::TextOr(p, "timestamp") != f.timestamp ||
        vrelid::wire::TextOr(p, "state_hash") !=
            layouts::DidStateHash(f.did_vrel, f.current_did_key)) {
      return RegistryFailCode(400, "did_log_proof_invalid",
                              "did_log_proof is not the first entry of this identity");
    }
    // The entry is assembled from values already checked, and its links stay unset, so the payload
    // equals that of an ordinary registration and later rotations can build on it.
    vrelid::DidKeyEvidence entry{.seq = 1,
                                 .operation = "register_did",
                                 .new_did_key = f.current_did_key,
                                 .state_hash = vrelid::wire::TextOr(p, "state_hash"),
                                 .authorized_by = f.current_did_key,
                                 .signature = base::Trimmed(vrelid::wire::TextOr(p, "signature")),
                                 .timestamp = f.timestamp};
    std::string payload = didLogPayload(f.did_vrel, entry);
    if (!verifySignature(f.current_did_key, payload, entry.signature)) {
      return RegistryFailCode(400, "did_log_proof_invalid",
                              "did_log_proof signature does not verify");
    }
    entry.entry_hash = sha256Hex(payload);

    std::string did_status = "created";
    // An identity already registered with the same key is fine and its log is left alone. Only a
    // different current key is a conflict.
    if (Registry::Identity* existing = identity(f.did_vrel)) {
      if (existing->current_did_key != f.current_did_key) {
        return RegistryFailCode(409, "did_taken_different_key",
                                fmt::format("{} is registered with another did:key", f.did_vrel));
      }
      did_status = "existing";
    }
    std::pair<std::string, std::string> key{domain, f.address_name};
    std::string address_status = "created";
    // A name already held by the same identity counts as existing, not as an error. Sending the
    // same claim again while its timestamp is fresh therefore gives 201 with both statuses
    // "existing".
    if (auto it = r.addresses_.find(key); it != r.addresses_.end()) {
      if (it->second.did_vrel != f.did_vrel) {
        return RegistryFailCode(
            409, "address_taken_different_owner",
            fmt::format("{}/{} is claimed by another identity", domain, f.address_name));
      }
      address_status = "existing";
    }

    vrelid::AtomicAddressClaimResult result{
        .status = f.dry_run ? "dry_run_ok" : "claimed",
        .dry_run = f.dry_run,
        .domain = domain,
        .name = f.address_name,
        .did_vrel = f.did_vrel,
        .current_did_key = f.current_did_key,
        .identity_custody = f.identity_custody,
        .namespace_custody = f.namespace_custody,
        .did_status = did_status,
        .address_status = address_status,
        .address = std::nullopt,
    };
    // A dry run has been through the same checks and signatures as a real claim and returns before
    // the first write. "would_create" goes only into the result, and the address member stays
    // empty.
    if (f.dry_run) {
      if (did_status == "created") result.did_status = "would_create";
      if (address_status == "created") result.address_status = "would_create";
      return RegistryJSONReply(200, json(vrelid::ToJSON(result)));
    }
    // The proof entry is stored only for a new identity. For an existing one it has served as
    // evidence and is dropped, so the log does not get a second seq 1.
    if (did_status == "created") {
      r.identities_[f.did_vrel] = Registry::Identity{f.did_vrel, f.current_did_key, r.now_(),
                                                     r.now_(),   {entry},           std::nullopt};
    }
    if (address_status == "created") {
      r.addresses_[key] = Registry::Address{newID("addr"),     domain,   f.address_name, f.did_vrel,
                                            f.current_did_key, nowText()};
    }
    vrelid::RegistryAddress address;
    // By now the key is in the map, either just added or found above, so operator[] does not
    // create a blank record. Going through addressJSON gives the reply the same current key and
    // delivery values as a normal address read.
    if (auto read = vrelid::FromJSON(addressJSON(r.addresses_[key]), &address); !read) {
      return RegistryFail(500, read.error().Message());
    }
    result.address = std::move(address);
    return RegistryJSONReply(201, json(vrelid::ToJSON(result)));
  }

  // --- teams and certificates --------------------------------------------------------------

  Registry::Team* team(const std::string& domain, const std::string& name) {
    // Takes the team name in any ASCII case, but the domain has to be canonical already.
    auto it = r.teams_.find({domain, base::ToLowerASCII(name)});
    return it == r.teams_.end() ? nullptr : &it->second;
  }

  // Creates a team under a namespace. The namespace controller signs for it, while the team key
  // recorded here signs the team's later certificate and visibility requests.
  RegistryHTTPReply createTeam(const std::string& domain) {
    Registry::Namespace* n = ns(domain);
    if (n == nullptr) return RegistryFail(404, "namespace not registered");
    std::string name = vrelid::wire::TextOr(body, "name");
    if (base::Trimmed(name).empty() || name.find_first_of("/:") != std::string::npos) {
      return RegistryFail(400, "team name must be non-empty and hold no '/' or ':'");
    }
    if (auto refusal =
            checkMutation({{"domain", domain}, {"operation", "create_team"}, {"name", name}},
                          n->controller_did, "namespace controller")) {
      return *refusal;
    }
    std::string team_key = vrelid::wire::TextOr(body, "team_did_key");
    if (!validDIDKey(team_key)) return RegistryFail(400, "team_did_key is not a valid did:key");
    std::string visibility = vrelid::wire::TextOr(body, "visibility");
    // A missing visibility means private on creation. setVisibility has no such default and
    // refuses an empty value.
    if (visibility.empty()) visibility = "private";
    if (visibility != "private" && visibility != "public") {
      return RegistryFail(400, "visibility must be 'public' or 'private'");
    }
    if (team(domain, name) != nullptr) {
      return RegistryFail(409,
                          fmt::format("team {} already exists", vrelid::BuildTeamID(domain, name)));
    }
    // The record keeps the name as sent, and only the map key is lowercased. The empty braces at
    // the end are the team's certificate map.
    Registry::Team t{vrelid::BuildTeamID(domain, name),
                     domain,
                     name,
                     vrelid::wire::TextOr(body, "display_name"),
                     team_key,
                     visibility,
                     nowText(),
                     {}};
    r.teams_[{domain, base::ToLowerASCII(name)}] = t;
    return RegistryJSONReply(201, teamJSON(t));
  }

  RegistryHTTPReply getTeam(const std::string& domain, const std::string& name) {
    Registry::Team* t = team(domain, name);
    if (t == nullptr) return RegistryFail(404, "team not found");
    return RegistryJSONReply(200, teamJSON(*t));
  }

  RegistryHTTPReply setVisibility(const std::string& domain, const std::string& name) {
    Registry::Team* t = team(domain, name);
    if (t == nullptr) return RegistryFail(404, "team not found");
    std::string visibility = vrelid::wire::TextOr(body, "visibility");
    if (visibility != "private" && visibility != "public") {
      return RegistryFail(400, "visibility must be 'public' or 'private'");
    }
    // Signed by the team key, not the namespace controller, and over the new value, so a signature
    // for "private" cannot be used to set "public".
    if (auto refusal = checkMutation({{"domain", domain},
                                      {"operation", "set_team_visibility"},
                                      {"team_name", name},
                                      {"visibility", visibility}},
                                     t->team_did_key, "team key")) {
      return *refusal;
    }
    t->visibility = visibility;
    return RegistryJSONReply(200, teamJSON(*t));
  }

  RegistryHTTPReply deleteTeam(const std::string& domain, const std::string& name) {
    Registry::Namespace* n = ns(domain);
    Registry::Team* t = team(domain, name);
    if (n == nullptr || t == nullptr) return RegistryFail(404, "team not found");
    if (auto refusal =
            checkMutation({{"domain", domain}, {"operation", "delete_team"}, {"team_name", name}},
                          n->controller_did, "namespace controller")) {
      return *refusal;
    }
    // An empty revoked_at marks an active certificate. One such certificate is enough to block the
    // deletion; revoked ones do not, and they go away with the team.
    for (const auto& [id, c] : t->certificates) {
      if (c.revoked_at.empty()) {
        return RegistryFail(409, "team has active certificates; revoke them first");
      }
    }
    r.teams_.erase({domain, base::ToLowerASCII(name)});
    return RegistryJSONReply(200, json{{"deleted", true}});
  }

  // Records a certificate issued with the team's key. The request signature covers the domain,
  // team name and certificate id; the other body fields are held against the certificate itself.
  RegistryHTTPReply registerCertificate(const std::string& domain, const std::string& name) {
    Registry::Team* t = team(domain, name);
    if (t == nullptr) return RegistryFail(404, "team not found");
    std::string id = vrelid::wire::TextOr(body, "certificate_id");
    if (base::Trimmed(id).empty()) return RegistryFail(400, "certificate_id is required");
    if (auto refusal = checkMutation({{"domain", domain},
                                      {"operation", "register_certificate"},
                                      {"team_name", name},
                                      {"certificate_id", id}},
                                     t->team_did_key, "team key")) {
      return *refusal;
    }
    std::string header = vrelid::wire::TextOr(body, "certificate");
    if (base::Trimmed(header).empty()) return RegistryFail(400, "certificate is required");
    auto cert = layouts::VerifyCertificateHeader(base::Trimmed(header));
    if (!cert) return RegistryFail(400, cert.error().Message());
    // A certificate can be valid in itself and still come from another issuer, so its key is
    // compared with the one this team registered.
    if (cert->team_did_key != t->team_did_key) {
      return RegistryFail(400, "certificate is not issued by this team's key");
    }
    auto cert_team = vrelid::ParseTeamID(cert->team_id);
    // The team id is parsed and built again before comparing, so both sides have the form that
    // BuildTeamID gives and not whatever spelling the certificate used.
    if (!cert_team || vrelid::BuildTeamID(cert_team->domain, cert_team->name) != t->team_id) {
      return RegistryFail(400, fmt::format("certificate team_id {} is not {}",
                                           base::Quote(cert->team_id), t->team_id));
    }
    // The body repeats members of the certificate, and a difference in one of them refuses the
    // request. Only the body's identity_scope is normalized first, so a client may send it in
    // another form that the function accepts.
    if (cert->certificate_id != id ||
        cert->member_did_key != vrelid::wire::TextOr(body, "member_did_key") ||
        cert->alias != vrelid::wire::TextOr(body, "alias") ||
        cert->member_did_vrel != vrelid::wire::TextOr(body, "member_did_vrel") ||
        cert->member_address != vrelid::wire::TextOr(body, "member_address") ||
        cert->identity_scope !=
            vrelid::NormalizeIdentityScope(vrelid::wire::TextOr(body, "identity_scope"))) {
      return RegistryFail(400, "request fields do not match the certificate");
    }
    if (t->certificates.contains(id)) {
      return RegistryFailCode(409, "certificate_already_registered",
                              "Certificate already registered");
    }
    // The members come from the verified certificate, not from the body. The empty string is
    // revoked_at, meaning active, and the last value is a running number that records the order of
    // registration.
    Registry::Certificate c{id,
                            t->team_id,
                            cert->member_did_key,
                            cert->member_did_vrel,
                            cert->member_address,
                            cert->alias,
                            cert->identity_scope,
                            cert->issued_at,
                            "",
                            base::Trimmed(header),
                            r.next_order_++};
    t->certificates[id] = c;
    return RegistryJSONReply(201, certificateRowJSON(c));
  }

  RegistryHTTPReply fetchCertificate(const std::string& domain, const std::string& name,
                                     const std::string& id) {
    // The certificate is looked up before the signature is checked because it names the key that
    // has to sign, so an unknown id answers 404 without a signature check.
    Registry::Team* t = team(domain, name);
    if (t == nullptr) return RegistryFail(404, "team not found");
    auto it = t->certificates.find(id);
    if (it == t->certificates.end()) return RegistryFail(404, "certificate not found");
    if (auto refusal = checkSignedGet(it->second.member_did_key, "certificate's member")) {
      return *refusal;
    }
    json out = certificateRowJSON(it->second);
    out["certificate"] = it->second.header;
    return RegistryJSONReply(200, out);
  }

  RegistryHTTPReply listCertificates(const std::string& domain, const std::string& name) {
    Registry::Team* t = team(domain, name);
    if (t == nullptr) return RegistryFail(404, "team not found");
    bool active_only = false;
    if (auto q = req.query.find("active_only"); q != req.query.end()) {
      // Only "true", in any ASCII case, turns the filter on. "1" or "yes" lists revoked
      // certificates as well.
      active_only = base::ToLowerASCII(q->second) == "true";
    }
    std::vector<const Registry::Certificate*> rows;
    for (const auto& [id, c] : t->certificates) {
      if (!active_only || c.revoked_at.empty()) rows.push_back(&c);
    }
    // The map is keyed by certificate id, so its order says nothing about age. Sorting by the
    // running number lists the rows from oldest to newest.
    std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->order < b->order; });
    json list = json::array();
    for (const auto* c : rows) list.push_back(certificateRowJSON(*c));
    return RegistryJSONReply(200, json{{"certificates", list}});
  }

  RegistryHTTPReply member(const std::string& domain, const std::string& name,
                           const std::string& alias) {
    Registry::Team* t = team(domain, name);
    if (t == nullptr) return RegistryFail(404, "team not found");
    const Registry::Certificate* current = nullptr;
    // Several active certificates may share an alias, and the one registered last wins. With
    // active ones numbered 3 and 7, number 7 is returned; once 7 is revoked, 3 is found again.
    for (const auto& [id, c] : t->certificates) {
      if (c.alias == alias && c.revoked_at.empty() &&
          (current == nullptr || c.order > current->order)) {
        current = &c;
      }
    }
    if (current == nullptr) return RegistryFail(404, "team member not found");
    json out = vrelid::ToJSON(vrelid::TeamMemberReference{
        current->team_id, current->certificate_id, current->member_did_key,
        current->member_did_vrel, current->member_address, current->alias, current->identity_scope,
        current->issued_at});
    out["lifetime"] = vrelid::NormalizeLifetime(current->identity_scope);
    return RegistryJSONReply(200, out);
  }

  RegistryHTTPReply revokeCertificate(const std::string& domain, const std::string& name) {
    Registry::Team* t = team(domain, name);
    if (t == nullptr) return RegistryFail(404, "team not found");
    std::string id = vrelid::wire::TextOr(body, "certificate_id");
    if (auto refusal = checkMutation({{"domain", domain},
                                      {"operation", "revoke_certificate"},
                                      {"team_name", name},
                                      {"certificate_id", id}},
                                     t->team_did_key, "team key")) {
      return *refusal;
    }
    auto it = t->certificates.find(id);
    if (it == t->certificates.end()) return RegistryFail(404, "certificate not found");
    // Revoking twice succeeds but keeps the first time, so the moment reported to others does not
    // move.
    if (it->second.revoked_at.empty()) it->second.revoked_at = nowText();
    return RegistryJSONReply(200, certificateRowJSON(it->second));
  }

  // --- dispatch ----------------------------------------------------------------------------

  RegistryHTTPReply route();
};

// Chooses the handler from the segment count, the method and the fixed words. DELETE
// /v1/namespaces/acme.test/teams/dev has four segments and becomes deleteTeam("acme.test", "dev").
// A known path with an unsupported method falls through to the 404 at the end.
RegistryHTTPReply RegistryHandlers::route() {
  const std::string& m = req.method;
  const size_t n = seg.size();
  // Tests the index before reading, so it can be asked about segments that are not there. The
  // direct seg[] reads below are each guarded by a test of n on the same line or above it.
  auto is = [&](size_t i, std::string_view s) { return i < n && seg[i] == s; };

  if (is(0, "did")) {
    if (n == 1 && m == "POST") return registerDID();
    if (n == 2 && m == "PUT") return rotateDID(seg[1]);
    if (n == 3 && m == "GET" && seg[2] == "key") return didKey(seg[1]);
    if (n == 3 && m == "GET" && seg[2] == "full") return didFull(seg[1]);
    if (n == 3 && m == "GET" && seg[2] == "log") return didLog(seg[1]);
    if (n == 3 && m == "GET" && seg[2] == "addresses") return didAddresses(seg[1]);
    if (n == 3 && m == "POST" && seg[2] == "encryption-key") return publishEncryptionKey(seg[1]);
  } else if (is(0, "namespaces")) {
    if (n == 1 && m == "POST") return registerNamespace();
    if (n >= 2) {
      // Canonicalized once for the routes below, so the handlers can compare and sign over the
      // domain as given. Names pass through in the caller's spelling and are lowercased at lookup.
      std::string domain = vrelid::canonicalizeDomain(seg[1]);
      if (n == 2 && m == "GET") return getNamespace(domain);
      if (n == 2 && m == "PATCH") return updateNamespace(domain);
      if (n == 2 && m == "DELETE") return deleteNamespace(domain);
      if (n == 3 && m == "POST" && seg[2] == "reverify") return reverifyNamespace(domain);
      if (is(2, "addresses")) {
        if (n == 3 && m == "GET") return listAddresses(domain);
        if (n == 3 && m == "POST") return registerAddress(domain);
        // The word is special for POST only. GET and DELETE on the same path treat "claims" as an
        // ordinary address name.
        if (n == 4 && m == "POST" && seg[3] == "claims") return claim(domain);
        if (n == 4 && m == "GET") return getAddress(domain, seg[3]);
        if (n == 4 && m == "DELETE") return deleteAddress(domain, seg[3]);
      }
      if (is(2, "teams")) {
        if (n == 3 && m == "POST") return createTeam(domain);
        if (n == 4 && m == "GET") return getTeam(domain, seg[3]);
        if (n == 4 && m == "DELETE") return deleteTeam(domain, seg[3]);
        if (n == 5 && m == "POST" && seg[4] == "visibility") return setVisibility(domain, seg[3]);
        if (is(4, "certificates")) {
          if (n == 5 && m == "GET") return listCertificates(domain, seg[3]);
          if (n == 5 && m == "POST") return registerCertificate(domain, seg[3]);
          // Taken only for POST, so GET with "revoke" in this place still looks up a certificate
          // with that id.
          if (n == 6 && m == "POST" && seg[5] == "revoke") return revokeCertificate(domain, seg[3]);
          if (n == 6 && m == "GET") return fetchCertificate(domain, seg[3], seg[5]);
        }
        if (n == 6 && m == "GET" && seg[4] == "members") return member(domain, seg[3], seg[5]);
      }
    }
  }
  return RegistryFail(404, "Not Found");
}

// Turns a raw request into segments and a JSON object, then runs the handler under the lock.
RegistryHTTPReply Registry::Handle(const RegistryHTTPRequest& req) {
  if (!req.raw_path.starts_with("/v1/")) return RegistryFail(404, "Not Found");
  std::vector<std::string> segments;
  // substr(4) drops "/v1/". Splitting comes before decoding, so a%2Fb stays one segment and is
  // decoded to a/b; the other way round it would become two.
  for (const std::string& raw : base::Split(std::string_view(req.raw_path).substr(4), "/")) {
    std::optional<std::string> decoded = vrelid::PercentDecode(raw);
    if (!decoded) return RegistryFail(400, "invalid percent escape in path");
    segments.push_back(std::move(*decoded));
  }
  json body;
  if (!base::IsBlank(req.body)) {
    auto parsed = vrelid::wire::Parse(req.body);
    // Excessive nesting is reported with its own message, while other parse failures and values
    // that are not objects share the one below.
    if (!parsed && parsed.error().Is(vrelid::wire::ErrJSONTooDeep())) {
      return RegistryFail(400, parsed.error().Message());
    }
    if (!parsed || !parsed->is_object())
      return RegistryFail(400, "request body must be a JSON object");
    body = *std::move(parsed);
  } else {
    body = json::object();
  }
  // Taken after parsing, so large bodies do not hold up other requests, and kept until the handler
  // returns. A lookup and the write that depends on it therefore act as one step.
  std::lock_guard lock(mu_);
  try {
    // Exceptions from the handler, such as a JSON value of the wrong type, become a 400 here
    // instead of leaving Handle.
    RegistryHandlers h{*this, req, std::move(segments), std::move(body)};
    return h.route();
  } catch (const std::exception& e) {
    return RegistryFail(400, fmt::format("malformed request: {}", e.what()));
  }
}

// Gives no value both for an id that does not parse and for an unknown team. The key is returned
// as a copy, so it stays valid once the lock is released.
std::optional<std::string> Registry::TeamKey(const std::string& team_id) const {
  auto parts = vrelid::ParseTeamID(team_id);
  if (!parts) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = teams_.find({parts->domain, parts->name});
  if (it == teams_.end()) return std::nullopt;
  return it->second.team_did_key;
}

// Resolves a domain/name text to its owner. " Example.COM./Alice" is split at the first slash,
// trimmed and lowercased, and loses one trailing dot, which gives example.com and alice. Text
// without a slash has no result.
std::optional<Registry::IdentityRef> Registry::LookupAddress(const std::string& address) const {
  size_t slash = address.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string domain = base::ToLowerASCII(base::TrimSpace(address.substr(0, slash)));
  if (!domain.empty() && domain.back() == '.') domain.pop_back();
  std::string name = base::ToLowerASCII(base::TrimSpace(address.substr(slash + 1)));
  std::lock_guard lock(mu_);
  auto it = addresses_.find({domain, name});
  if (it == addresses_.end()) return std::nullopt;
  auto id = identities_.find(it->second.did_vrel);
  // As in addressJSON, the identity's current key goes before the one stored with the address, so
  // callers see rotations.
  std::string key = id != identities_.end() ? id->second.current_did_key : it->second.did_key;
  // The returned address joins the cleaned domain with the name as registered, not as the caller
  // typed it.
  return IdentityRef{it->second.did_vrel, key, domain + "/" + it->second.name};
}

// Finds an identity by DID and adds an address if it has one. With several addresses, the first in
// the map's order is taken, not the newest; with none, the address stays empty.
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

// No value covers several cases: an id that does not parse, an unknown team, an unknown
// certificate, and one still active. Callers can read a returned time as proof of revocation, but
// must not read its absence as proof that the certificate is registered here.
std::optional<std::string> Registry::CertificateRevokedAt(const std::string& team_id,
                                                          const std::string& certificate_id) const {
  auto parts = vrelid::ParseTeamID(team_id);
  if (!parts) return std::nullopt;
  std::lock_guard lock(mu_);
  auto team = teams_.find({parts->domain, parts->name});
  if (team == teams_.end()) return std::nullopt;
  auto cert = team->second.certificates.find(certificate_id);
  if (cert == team->second.certificates.end() || cert->second.revoked_at.empty()) {
    return std::nullopt;
  }
  return cert->second.revoked_at;
}

}  // namespace stack
