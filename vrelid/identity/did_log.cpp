/*
 * Builds, signs and checks the entries of a log that records which did:key stands behind a
 * did:vrel. Both directions rest on CanonicalDidLogPayload: an entry's hash and signature are made
 * over that text when it is written and recomputed from it when it is checked.
 * VerifyDidKeyResolution first tests a head on its own, then against the head the caller saw last.
 * VerifyDidLogEntries replays a full log by handing each verified head to the check of the next
 * entry. The JSON functions at the end only convert.
 */
#include "vrelid/identity/did_log.h"

#include <limits>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/encoding/canonical_json.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/identity/internal/did_log.h"

namespace vrelid {
namespace {

std::string sha256Hex(std::string_view data) { return base::HexEncode(Sha256(data)); }

LogHeadCheck hardError(base::Error err) {
  return LogHeadCheck{.outcome = std::string(kOutcomeHardError), .error = std::move(err)};
}
LogHeadCheck hardError(std::string message) { return hardError(base::Error::New(message)); }

// Tests of a head on its own (everything except the comparison with a cached head).
base::Result<void> checkHeadAlone(const DidKeyResolution& res, const DidKeyEvidence& head) {
  // Compared exactly as sent. The later checks trim many fields before use, but here surrounding
  // blanks make the two keys differ.
  if (head.new_did_key != res.current_did_key) return base::Fail("log_head new_did_key mismatch");
  if (head.seq < 1) return base::Fail("log_head seq must be >= 1");
  // The first entry has nothing before it, so both links back must be null. Later entries must
  // carry both, which lets VerifyDidKeyResolution follow the chain.
  if (head.seq == 1) {
    if (head.operation != kDidLogOperationCreate && head.operation != kDidLogOperationRegister) {
      return base::Fail("seq=1 requires create/register_did operation");
    }
    if (head.prev_entry_hash.has_value()) return base::Fail("seq=1 requires null prev_entry_hash");
    if (head.previous_did_key.has_value()) {
      return base::Fail("create requires null previous_did_key");
    }
  } else {
    if (!head.prev_entry_hash.has_value() || !isLowerHex(*head.prev_entry_hash)) {
      return base::Fail("seq>1 requires hex prev_entry_hash");
    }
    if (!head.previous_did_key.has_value() || base::IsBlank(*head.previous_did_key)) {
      return base::Fail("seq>1 requires previous_did_key");
    }
    // Shows only that the text is a usable key. Whether it is the key that was replaced can be
    // told only with the cached head.
    if (auto k = ExtractPublicKey(base::TrimSpace(*head.previous_did_key)); !k) {
      return base::Fail(base::Errorf("invalid previous_did_key: {}", k.error()));
    }
  }
  if (auto k = ExtractPublicKey(base::TrimSpace(head.authorized_by)); !k) {
    return base::Fail(base::Errorf("invalid authorized_by did:key: {}", k.error()));
  }
  if (!isLowerHex(head.entry_hash)) return base::Fail("invalid entry_hash");
  if (!isLowerHex(head.state_hash)) return base::Fail("invalid state_hash");
  TRY(requireCanonicalLogTimestamp(head.timestamp));

  // The payload is rebuilt from the fields received, so a change to any field it covers gives
  // another hash. The signature is checked over this same text, not over the hash.
  std::string payload = CanonicalDidLogPayload(res.did_vrel, head);
  if (sha256Hex(payload) != head.entry_hash) return base::Fail("entry_hash mismatch");
  auto sig = base::Base64Decode(base::TrimSpace(head.signature), base::Base64::kStdRaw);
  if (!sig) return base::Fail(base::Errorf("decode log_head signature: {}", sig.error()));
  auto pub = ExtractPublicKey(base::TrimSpace(head.authorized_by));
  if (!pub) return base::Fail(base::Errorf("extract authorized_by key: {}", pub.error()));
  if (!Ed25519Verify(*pub, payload, *sig)) return base::Fail("invalid log_head signature");
  if (head.seq == 1) {
    // The first entry is what ties the stable id to a key: the id is derived from the first
    // key, and only that key may sign the entry. Without this any key could sign a first entry
    // for someone else's did:vrel and so start a history of its own for it.
    if (base::TrimSpace(head.authorized_by) != base::TrimSpace(head.new_did_key)) {
      return base::Fail("seq=1 must be authorized by its own new_did_key");
    }
    if (ComputeStableID(*pub) != base::TrimSpace(res.did_vrel)) {
      return base::Fail("seq=1 did:vrel is not the stable id of its did:key");
    }
  }
  return {};
}

}  // namespace

// The keys are in alphabetical order, and a missing value is written as null, never left out.
// Signer and verifier must produce the same bytes, so a change in order or form would make
// existing entries fail. entry_hash and signature are absent because they are computed from this
// text.
std::string CanonicalDidLogPayload(std::string_view did_vrel, const DidKeyEvidence& e) {
  auto nullable = [](FixedFieldWriter& w, std::string_view key,
                     const std::optional<std::string>& v) {
    if (v.has_value()) {
      w.String(key, *v);
    } else {
      // Keeps a missing value apart from an empty string, which would be written as "" and hash
      // differently.
      w.Raw(key, "null");
    }
  };
  FixedFieldWriter w;
  w.String("authorized_by", e.authorized_by)
      .String("did_vrel", did_vrel)
      .String("new_did_key", e.new_did_key)
      .String("operation", e.operation);
  nullable(w, "prev_entry_hash", e.prev_entry_hash);
  nullable(w, "previous_did_key", e.previous_did_key);
  w.Int("seq", e.seq).String("state_hash", e.state_hash).String("timestamp", e.timestamp);
  return w.Text();
}

// Its hash goes into the entry as state_hash, so this key order is fixed just like that of the
// payload.
std::string canonicalStateJSON(std::string_view did_vrel, std::string_view did_key) {
  return FixedFieldWriter().String("current_did_key", did_key).String("did_vrel", did_vrel).Text();
}

std::string stableIdentityStateHash(std::string_view did_vrel, std::string_view did_key) {
  return sha256Hex(canonicalStateJSON(did_vrel, did_key));
}

// Capital letters are refused because hashes are compared as text. Blanks around the digits are
// allowed, an empty string is not, and the length is left to the caller.
bool isLowerHex(std::string_view s) {
  s = base::TrimSpace(s);
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Result<void> requireCanonicalLogTimestamp(std::string_view timestamp) {
  timestamp = base::TrimSpace(timestamp);
  if (timestamp.empty()) return base::Fail("missing timestamp");
  // Looked for before parsing, so a time ending in "05.5Z" gets this message even though it may be
  // valid RFC 3339.
  if (timestamp.find('.') != std::string_view::npos) {
    return base::Fail("timestamp must be second precision");
  }
  if (auto t = base::ParseRFC3339(timestamp); !t) {
    return base::Fail(base::Errorf("invalid timestamp: {}", t.error()));
  }
  return {};
}

// Three outcomes are possible: a hard error, a degraded success without a head, and a verified one
// whose head the caller can pass as cached next time. With no cached head, a head that passes on
// its own is verified, whatever its seq.
LogHeadCheck VerifyDidKeyResolution(const DidKeyResolution* res, const VerifiedLogHead* cached,
                                    base::SysTime now) {
  if (res == nullptr) return hardError("missing did:key resolution");
  if (!base::TrimSpace(res->did_vrel).starts_with("did:vrel:")) {
    return hardError(fmt::format("invalid did:vrel {}", base::Quote(res->did_vrel)));
  }
  if (auto k = ExtractPublicKey(base::TrimSpace(res->current_did_key)); !k) {
    return hardError(base::Errorf("invalid current did:key: {}", k.error()));
  }
  // The current key parses, but there is no entry to prove it, so no head is returned.
  if (!res->log_head.has_value()) return LogHeadCheck{.outcome = std::string(kOutcomeOKDegraded)};
  const DidKeyEvidence& head = *res->log_head;
  if (auto ok = checkHeadAlone(*res, head); !ok) return hardError(ok.error());

  if (cached != nullptr) {
    const int64_t n = head.seq, c = cached->seq;
    if (n < c) return hardError("log_head seq regression");
    // One position can hold only one entry, so another hash at the same seq means two histories.
    // The same hash is a plain repeat: it skips the link checks below and is verified with a new
    // fetched_at.
    if (n == c && head.entry_hash != cached->entry_hash) return hardError("log_head split view");
    // How far the new head is ahead. n >= c here, so the unsigned difference is exact even where
    // c + 1 would overflow (a head at the largest seq seen again).
    const uint64_t ahead = static_cast<uint64_t>(n) - static_cast<uint64_t>(c);
    if (ahead == 1) {
      // Also turns away a head of seq 1, whose prev_entry_hash is null. What gets past this has a
      // seq above 1, for which checkHeadAlone required previous_did_key, so it can be dereferenced
      // below.
      if (!head.prev_entry_hash.has_value() || *head.prev_entry_hash != cached->entry_hash) {
        return hardError("log_head broken chain");
      }
      // The rotation must come from the key it replaces, not merely from some valid key.
      std::string_view previous_key = base::TrimSpace(cached->current_did_key);
      if (base::TrimSpace(*head.previous_did_key) != previous_key) {
        return hardError("log_head previous_did_key does not match the previous head's did:key");
      }
      if (base::TrimSpace(head.authorized_by) != previous_key) {
        return hardError("log_head rotation is not authorized by the previous did:key");
      }
    }
    // With seq 3 cached and a head at 5, entry 4 was not seen, so nothing shows that the two are
    // linked. The head holds on its own but is not returned.
    if (ahead > 1) return LogHeadCheck{.outcome = std::string(kOutcomeOKDegraded)};
  }

  return LogHeadCheck{.outcome = std::string(kOutcomeOKVerified),
                      .head = VerifiedLogHead{.seq = head.seq,
                                              .entry_hash = head.entry_hash,
                                              .state_hash = head.state_hash,
                                              .current_did_key = res->current_did_key,
                                              .fetched_at = now}};
}

base::Result<VerifiedLogHead> VerifyDidLogEntries(std::string_view did_vrel,
                                                  std::span<const DidKeyEvidence> entries,
                                                  base::SysTime now) {
  std::string_view trimmed = base::TrimSpace(did_vrel);
  if (!trimmed.starts_with("did:vrel:")) {
    return base::Fail(fmt::format("invalid did:vrel {}", base::Quote(did_vrel)));
  }
  if (entries.empty()) return base::Fail("missing audit log entries");

  std::optional<VerifiedLogHead> previous;
  // Needed beside the cached-head check, which accepts a first entry of any seq and a repeat of
  // the same entry.
  std::optional<int64_t> previous_seq;
  for (const DidKeyEvidence& entry : entries) {
    DidKeyResolution res{.did_vrel = std::string(trimmed),
                         .current_did_key = std::string(base::TrimSpace(entry.new_did_key)),
                         .log_head = entry};
    // The entry is presented as if it were the registry's latest answer, with the head of the
    // entry before it as the cached one. Each step thus gets the link and rotation checks.
    LogHeadCheck check = VerifyDidKeyResolution(&res, previous ? &*previous : nullptr, now);
    if (check.error.has_value()) return base::Fail(*check.error);
    if (check.outcome != kOutcomeOKVerified) {
      return base::Fail(
          fmt::format("unexpected verification outcome {} at seq {}", check.outcome, entry.seq));
    }
    if (!previous_seq.has_value()) {
      // Without this a log cut at the front would pass: an entry of seq 4 has no cached head to be
      // compared with.
      if (entry.seq != 1) return base::Fail("audit log must start at seq 1");
    } else if (entry.seq - 1 != *previous_seq) {  // seq >= 1 here: no overflow
      // Reached by a repeated entry: a second seq 1 verifies as a repeat, but 1 - 1 is not 1. A
      // jump from 1 to 3 stops earlier, since its outcome is degraded.
      return base::Fail(fmt::format("audit log sequence gap at seq {}", entry.seq));
    }
    previous = std::move(check.head);
    previous_seq = entry.seq;
  }
  // Set by now, because the list was not empty and each pass either stored a head or returned.
  return *previous;
}

namespace {

// Call it last: the payload covers every field except the two written here, so changing another
// one afterwards breaks both hash and signature.
base::Result<void> signEntry(std::string_view did_vrel, std::string_view private_key,
                             DidKeyEvidence& e) {
  std::string payload = CanonicalDidLogPayload(did_vrel, e);
  e.entry_hash = sha256Hex(payload);
  std::string sig = TRY(Ed25519Sign(private_key, payload));
  e.signature = base::Base64Encode(sig, base::Base64::kStdRaw);
  return {};
}

}  // namespace

base::Result<DidKeyEvidence> NewRegistrationEntry(std::string_view did_vrel,
                                                  std::string_view private_key, base::SysTime now) {
  // Checked first because the public key below is derived from these bytes.
  if (private_key.size() != kEd25519PrivateKeySize) {
    return base::Fail("signing key is required");
  }
  std::string did_key = ComputeDIDKey(Ed25519PublicKeyOf(private_key));
  // The two links back are left unset, as seq 1 requires, and the same key is both named and
  // signing. did_vrel must be the stable id of that key, or checkHeadAlone refuses the entry.
  DidKeyEvidence e{.seq = 1,
                   .operation = std::string(kDidLogOperationRegister),
                   .new_did_key = did_key,
                   .state_hash = stableIdentityStateHash(did_vrel, did_key),
                   .authorized_by = did_key,
                   .timestamp = base::FormatRFC3339(now)};
  TRY(signEntry(did_vrel, private_key, e));
  return e;
}

// Signed by the outgoing key; the new one is only named and signs nothing here. Of head only seq
// and entry_hash are used, so a head at seq 7 gives an entry with seq 8 that points to its hash.
base::Result<DidKeyEvidence> NewRotationEntry(std::string_view did_vrel,
                                              std::string_view old_private_key,
                                              std::string_view new_did_key,
                                              const DidKeyEvidence& head, base::SysTime now) {
  if (old_private_key.size() != kEd25519PrivateKeySize) {
    return base::Fail("signing key is required");
  }
  // The head comes from the registry: a seq below 1 is no log position, and the largest one
  // has no successor.
  if (head.seq < 1 || head.seq == std::numeric_limits<int64_t>::max()) {
    return base::Fail(fmt::format("registry log head seq {} has no next entry", head.seq));
  }
  std::string old_did_key = ComputeDIDKey(Ed25519PublicKeyOf(old_private_key));
  // The old key appears as both previous_did_key and authorized_by, which is what
  // VerifyDidKeyResolution compares with the key of the cached head.
  DidKeyEvidence e{.seq = head.seq + 1,
                   .operation = std::string(kDidLogOperationRotate),
                   .previous_did_key = old_did_key,
                   .new_did_key = std::string(new_did_key),
                   .prev_entry_hash = std::string(base::TrimSpace(head.entry_hash)),
                   .state_hash = stableIdentityStateHash(did_vrel, new_did_key),
                   .authorized_by = old_did_key,
                   .timestamp = base::FormatRFC3339(now)};
  TRY(signEntry(did_vrel, old_private_key, e));
  return e;
}

// Keys in sorted order, absent optionals written as null, as the registry sends them.
WIRE_FIELDS(DidKeyEvidence) {
  using wire::Opt;
  v.Field("authorized_by", r.authorized_by);
  v.Field("entry_hash", r.entry_hash);
  v.Field("new_did_key", r.new_did_key);
  v.Field("operation", r.operation);
  v.Field("prev_entry_hash", r.prev_entry_hash, Opt::kNull);
  v.Field("previous_did_key", r.previous_did_key, Opt::kNull);
  v.Field("seq", r.seq);
  v.Field("signature", r.signature);
  v.Field("state_hash", r.state_hash);
  v.Field("timestamp", r.timestamp);
}
WIRE_RECORD(DidKeyEvidence, "DidKeyEvidence")

WIRE_FIELDS(DidKeyResolution) {
  using wire::Opt;
  v.Field("current_did_key", r.current_did_key);
  v.Field("did_vrel", r.did_vrel);
  // Left out when empty, whereas a missing log_head is written as null.
  v.Field("encryption_key", r.encryption_key, Opt::kOmitEmpty);
  v.Field("log_head", r.log_head, Opt::kNull);
}
WIRE_RECORD(DidKeyResolution, "DidKeyResolution")

nlohmann::json DidKeyEvidenceToJSON(const DidKeyEvidence& e) { return nlohmann::json(ToJSON(e)); }

// Decodes only. Hash, signature and chain are not looked at, so an entry read this way still has
// to go through one of the verify functions.
base::Result<DidKeyEvidence> DidKeyEvidenceFromJSON(const nlohmann::json& in) {
  TRY(wire::RequireObject(in, "DidKeyEvidence"));
  DidKeyEvidence e;
  TRY(FromJSON(in, &e));
  return e;
}

nlohmann::json DidKeyResolutionToJSON(const DidKeyResolution& r) {
  return nlohmann::json(ToJSON(r));
}

base::Result<DidKeyResolution> DidKeyResolutionFromJSON(const nlohmann::json& in) {
  // Refuses anything but a JSON object before the fields are read.
  TRY(wire::RequireObject(in, "DidKeyResolution"));
  DidKeyResolution r;
  TRY(FromJSON(in, &r));
  return r;
}

}  // namespace vrelid
