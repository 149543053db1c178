// The registry's identities: registration, key rotation and the audit log, reads of a
// did:vrel, and published encryption keys.
#include <fmt/format.h>

#include <algorithm>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "stack/field_bounds.h"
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

namespace {

// An encryption-key assertion as its signature covers it: the signed members with the values
// that were signed (the optional ones trimmed, a blank one left out) and the signature.
json signedAssertionJSON(const vrelid::EncryptionKeyAssertion& a) {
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

// A log entry's fields as the request writes them (its integer `seq` checked by the caller);
// the signature under `sig_key`.
vrelid::DidKeyEvidence entryFields(const json& b, std::string_view sig_key) {
  vrelid::DidKeyEvidence e;
  e.seq = b["seq"].get<int64_t>();
  e.operation = vrelid::wire::TextOr(b, "operation");
  e.new_did_key = vrelid::wire::TextOr(b, "new_did_key");
  e.state_hash = vrelid::wire::TextOr(b, "state_hash");
  e.authorized_by = vrelid::wire::TextOr(b, "authorized_by");
  e.timestamp = vrelid::wire::TextOr(b, "timestamp");
  e.signature = base::Trimmed(vrelid::wire::TextOr(b, sig_key.data()));
  return e;
}

}  // namespace

Registry::Identity* RegistryHandlers::identity(const std::string& did) {
  r.touchIdentity(did);
  auto it = r.identities_.find(did);
  return it == r.identities_.end() ? nullptr : &it->second;
}

// Checks the fields every log entry shares and returns the entry as it will be stored
// (entry_hash computed here, exactly as the clients' verifier recomputes it).
std::optional<vrelid::DidKeyEvidence> RegistryHandlers::logEntry(const std::string& did_vrel,
                                                                 const json& b,
                                                                 std::string_view sig_key) {
  if (!b.contains("seq") || !b["seq"].is_number_integer()) {
    return fail(400, "seq must be an integer");
  }
  vrelid::DidKeyEvidence e = entryFields(b, sig_key);
  if (!ValidDIDKey(e.new_did_key)) return fail(400, "new_did_key is not a valid did:key");
  if (!ValidDIDKey(e.authorized_by)) return fail(400, "authorized_by is not a valid did:key");
  if (auto bad = checkFresh(e.timestamp)) return fail(400, *bad);
  if (e.state_hash != layouts::DidStateHash(did_vrel, e.new_did_key)) {
    return fail(400, "state_hash does not match did_vrel and new_did_key");
  }
  return e;
}

void RegistryHandlers::registerDID() {
  std::string did_vrel = vrelid::wire::TextOr(body, "did_vrel");
  if (!did_vrel.starts_with("did:vrel:"))
    return Refuse(c.res, 400, "did_vrel must start with did:vrel:");
  if (vrelid::wire::TextOr(body, "operation") != "register_did")
    return Refuse(c.res, 400, "operation must be register_did");
  if (HasNonNull(body, "prev_entry_hash") || HasNonNull(body, "previous_did_key")) {
    return Refuse(c.res, 400, "registration requires null prev_entry_hash and previous_did_key");
  }
  auto parsed = logEntry(did_vrel, body, "proof");
  if (!parsed) return;
  vrelid::DidKeyEvidence e = *std::move(parsed);
  if (e.seq != 1) return Refuse(c.res, 400, "registration must be seq 1");
  if (e.authorized_by != e.new_did_key)
    return Refuse(c.res, 400, "authorized_by must be new_did_key");
  if (layouts::StableIDOf(*vrelid::ExtractPublicKey(e.new_did_key)) != did_vrel) {
    return Refuse(c.res, 400, "did_vrel is not derived from new_did_key");
  }
  std::string payload = DidLogPayload(did_vrel, e);
  if (!VerifySignature(e.authorized_by, payload, e.signature)) {
    return Refuse(c.res, 401, "invalid registration proof");
  }
  if (identity(did_vrel) != nullptr) {
    return Refuse(c.res, 409, fmt::format("did:vrel {} is already registered", did_vrel));
  }
  if (!identityWithinHoldings()) return;
  e.entry_hash = Sha256Hex(payload);
  Registry::Identity id{did_vrel, e.new_did_key, r.now_(), r.now_(), {e}, std::nullopt};
  heldIdentity(id);
  r.identities_[did_vrel] = id;
  return Reply(c.res, 201, mappingJSON(id));
}

void RegistryHandlers::rotateDID() {
  const std::string did_vrel = c.params[0];
  Registry::Identity* id = identity(did_vrel);
  if (id == nullptr) return Refuse(c.res, 404, "did:vrel not found");
  if (vrelid::wire::TextOr(body, "operation") != "rotate_key")
    return Refuse(c.res, 400, "operation must be rotate_key");
  auto parsed = logEntry(did_vrel, body, "signature");
  if (!parsed) return;
  vrelid::DidKeyEvidence e = *std::move(parsed);
  const vrelid::DidKeyEvidence& head = id->log.back();
  if (e.authorized_by != id->current_did_key) {
    return Refuse(c.res, 403, "rotation must be authorized by the current did:key");
  }
  if (e.new_did_key == id->current_did_key)
    return Refuse(c.res, 400, "new_did_key is already current");
  if (e.seq != head.seq + 1) {
    return Refuse(c.res, 409,
                  fmt::format("seq must be {} (the log head is {})", head.seq + 1, head.seq));
  }
  std::string prev = vrelid::wire::TextOr(body, "prev_entry_hash");
  if (prev != head.entry_hash)
    return Refuse(c.res, 409, "prev_entry_hash does not match the log head");
  e.prev_entry_hash = prev;
  e.previous_did_key = id->current_did_key;
  std::string payload = DidLogPayload(did_vrel, e);
  if (!VerifySignature(e.authorized_by, payload, e.signature)) {
    return Refuse(c.res, 401, "invalid rotation signature");
  }
  // A log is kept whole (every reader verifies it from its first entry) and given back whole
  // after a restart, so it may not grow without end.
  if (id->log.size() >= r.bound(kMaxDidLogEntries)) {
    return Refuse(c.res, 429,
                  fmt::format("your identity's audit log has {} entries, the most one log may "
                              "hold; a log is kept whole, so no rotation frees room",
                              id->log.size()));
  }
  e.entry_hash = Sha256Hex(payload);
  id->log.push_back(e);
  id->current_did_key = e.new_did_key;
  id->updated_at = r.now_();
  // An encryption key published under the old key no longer speaks for the identity.
  id->encryption_key.reset();
  return Reply(c.res, 200, mappingJSON(*id));
}

void RegistryHandlers::didKey() {
  const std::string did = c.params[0];
  Registry::Identity* id = identity(did);
  if (id == nullptr) return Refuse(c.res, 404, "did:vrel not found");
  json out{{"did_vrel", id->did_vrel},
           {"current_did_key", id->current_did_key},
           {"log_head", vrelid::DidKeyEvidenceToJSON(id->log.back())}};
  if (id->encryption_key) out["encryption_key"] = json::parse(*id->encryption_key);
  return Reply(c.res, 200, out);
}

void RegistryHandlers::didFull() {
  const std::string did = c.params[0];
  Registry::Identity* id = identity(did);
  if (id == nullptr) return Refuse(c.res, 404, "did:vrel not found");
  if (!checkSignedGet(id->current_did_key, "identity's current key")) return;
  return Reply(c.res, 200, mappingJSON(*id));
}

void RegistryHandlers::didLog() {
  const std::string did = c.params[0];
  Registry::Identity* id = identity(did);
  if (id == nullptr) return Refuse(c.res, 404, "did:vrel not found");
  json entries = json::array();
  for (const auto& e : id->log) entries.push_back(vrelid::DidKeyEvidenceToJSON(e));
  return Reply(c.res, 200, entries);
}

// An identity's whole audit log, given back after this stack restarted and forgot it: the
// entries exactly as their keys signed them, so that every hash a client verified before is the
// same again and no client takes the restored log for a rolled-back or forked one. Each entry is
// checked as it was when first appended (the chain of hashes, each rotation signed by the key it
// replaces, the first one self-signed by the key the did:vrel derives from) except for the age
// of its timestamp; the holder of the head's key signs the request now, so a copy of a log read
// earlier cannot be replayed by someone else, nor a log cut short before its last rotation. When
// the registry holds the identity already, a log that goes on from the one it holds brings it up
// to date (an earlier part was given back by the holder of an older key, or a rotation the
// registry lost is handed back as it was signed); anything else is refused.
void RegistryHandlers::restoreDIDLog() {
  const std::string did_vrel = c.params[0];
  if (!did_vrel.starts_with("did:vrel:")) {
    return Refuse(c.res, 400, "did_vrel must start with did:vrel:");
  }
  auto list = body.find("entries");
  if (list == body.end() || !list->is_array() || list->empty()) {
    return Refuse(c.res, 400, "entries must be a non-empty array");
  }
  // As long as rotation may make a log, no longer.
  if (list->size() > r.bound(kMaxDidLogEntries)) {
    return Refuse(
        c.res, 400,
        fmt::format("a restored log holds at most {} entries", r.bound(kMaxDidLogEntries)));
  }
  std::vector<vrelid::DidKeyEvidence> log;
  for (const json& b : *list) {
    const size_t n = log.size() + 1;
    auto bad = [&](std::string_view why) {
      return Refuse(c.res, 400, fmt::format("entry {}: {}", n, why));
    };
    if (!b.is_object() || !b.contains("seq") || !b["seq"].is_number_integer()) {
      return bad("seq must be an integer");
    }
    vrelid::DidKeyEvidence e = entryFields(b, "signature");
    if (static_cast<size_t>(e.seq) != n) return bad(fmt::format("seq must be {}", n));
    if (!ValidDIDKey(e.new_did_key)) return bad("new_did_key is not a valid did:key");
    if (e.state_hash != layouts::DidStateHash(did_vrel, e.new_did_key)) {
      return bad("state_hash does not match did_vrel and new_did_key");
    }
    auto at = base::ParseRFC3339(e.timestamp);
    if (!at || e.timestamp.find('.') != std::string::npos ||
        base::SubSaturating(*at, r.now_()) > Registry::kMaxClockSkew) {
      return bad("timestamp must be a whole-second time that is not in the future");
    }
    if (log.empty()) {
      if (e.operation != "register_did" || HasNonNull(b, "prev_entry_hash") ||
          HasNonNull(b, "previous_did_key") || e.authorized_by != e.new_did_key ||
          layouts::StableIDOf(*vrelid::ExtractPublicKey(e.new_did_key)) != did_vrel) {
        return bad("the first entry is the registration by the key the did:vrel derives from");
      }
    } else {
      const vrelid::DidKeyEvidence& prev = log.back();
      if (e.operation != "rotate_key" ||
          vrelid::wire::TextOr(b, "prev_entry_hash") != prev.entry_hash ||
          vrelid::wire::TextOr(b, "previous_did_key") != prev.new_did_key ||
          e.authorized_by != prev.new_did_key || e.new_did_key == prev.new_did_key) {
        return bad("a rotation follows the entry before it, authorized by that entry's key");
      }
      e.prev_entry_hash = prev.entry_hash;
      e.previous_did_key = prev.new_did_key;
    }
    std::string payload = DidLogPayload(did_vrel, e);
    if (!VerifySignature(e.authorized_by, payload, e.signature)) {
      return bad("the signature does not verify");
    }
    e.entry_hash = Sha256Hex(payload);
    log.push_back(std::move(e));
  }
  const vrelid::DidKeyEvidence& head = log.back();
  std::string timestamp = vrelid::wire::TextOr(body, "timestamp");
  if (auto stale = checkFresh(timestamp)) return Refuse(c.res, 400, *stale);
  auto proof = layouts::Write(layouts::kDidLogRestore, json{{"did_vrel", did_vrel},
                                                            {"head_entry_hash", head.entry_hash},
                                                            {"operation", "restore_did_log"},
                                                            {"timestamp", timestamp}});
  if (!proof ||
      !VerifySignature(head.new_did_key, *proof, vrelid::wire::TextOr(body, "signature"))) {
    return Refuse(c.res, 401, "the restore is not signed by the key at the head of the log");
  }
  if (Registry::Identity* held = identity(did_vrel)) {
    // Held already: the log given back may only go on from it (the registry was given back an
    // earlier part of it, or missed the last rotations), never replace or shorten it.
    size_t common = 0;
    while (common < held->log.size() && common < log.size() &&
           held->log[common].entry_hash == log[common].entry_hash) {
      ++common;
    }
    if (common < held->log.size()) {
      if (common == log.size()) {
        return Refuse(c.res, 409,
                      fmt::format("did:vrel {} is already registered with a log of {} entries "
                                  "that holds this one",
                                  did_vrel, held->log.size()));
      }
      return Refuse(c.res, 409,
                    fmt::format("did:vrel {} is registered with a log that differs from this one "
                                "at entry {}",
                                did_vrel, common + 1));
    }
    if (common == log.size()) {
      return Refuse(c.res, 409, fmt::format("did:vrel {} is already registered", did_vrel));
    }
    held->current_did_key = head.new_did_key;  // before `head` goes with the log it is in
    held->log = std::move(log);
    held->updated_at = r.now_();
    // An encryption key published under an earlier key no longer speaks for the identity.
    held->encryption_key.reset();
    return Reply(c.res, 200, mappingJSON(*held));
  }
  if (!identityWithinHoldings()) return;
  Registry::Identity id{did_vrel, head.new_did_key, r.now_(), r.now_(), log, std::nullopt};
  heldIdentity(id);
  r.identities_[did_vrel] = id;
  return Reply(c.res, 201, mappingJSON(id));
}

void RegistryHandlers::didAddresses() {
  const std::string did = c.params[0];
  json list = json::array();
  for (const auto& [key, a] : r.addresses_) {
    if (a.did_vrel == did) list.push_back(addressJSON(a));
  }
  return Reply(c.res, 200, json{{"addresses", list}});
}

void RegistryHandlers::publishEncryptionKey() {
  const std::string did = c.params[0];
  Registry::Identity* id = identity(did);
  if (id == nullptr) return Refuse(c.res, 404, "did:vrel not found");
  if (!body.is_object()) return Refuse(c.res, 400, "encryption key assertion must be an object");
  if (vrelid::wire::TextOr(body, "identity_did") != id->current_did_key) {
    return Refuse(c.res, 403, "assertion identity_did is not the current did:key");
  }
  auto assertion = vrelid::EncryptionKeyAssertionFromJSON(body);
  if (!assertion) return Refuse(c.res, 400, assertion.error().Message());
  if (std::string refusal =
          layouts::CheckEncryptionKeyAssertion(body, id->current_did_key, id->did_vrel, r.now_());
      !refusal.empty()) {
    return Refuse(c.res, 400, refusal);
  }
  // Kept and served back: only what the signature covers, never other members of the body.
  id->encryption_key = signedAssertionJSON(*assertion).dump();
  return Reply(c.res, 200,
               json{{"did_vrel", did}, {"encryption_key_id", assertion->encryption_key_id}});
}

}  // namespace stack
