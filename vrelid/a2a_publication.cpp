/*
 * Turns loosely filled A2A publication and delegation fields into one normalised form, renders
 * that form as canonical JSON and signs it with Ed25519. A normalize function trims, defaults and
 * checks the fields, an object builder maps them to wire names and drops blank texts, and the
 * canonical text is then either returned or signed and wrapped into a body to post. The canonical
 * and the signing entry points share these steps, so the text a caller inspects is the text that
 * gets signed for the same input. The first rule that fails ends the work with its message.
 * Separately, registry errors that carry a known conflict code are converted into a typed conflict
 * error.
 */
#include "vrelid/a2a_publication.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/strings.h"
#include "base/time.h"
#include "vrelid/canonical_json.h"
#include "vrelid/crypto.h"
#include "vrelid/did_key.h"
#include "vrelid/dns_authority.h"
#include "vrelid/http_errors.h"
#include "vrelid/url.h"

namespace vrelid {
namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A blank value takes the default before its rule applies.
std::string firstNonEmpty(std::string_view value, std::string_view fallback) {
  std::string t = trimmed(value);
  return t.empty() ? std::string(fallback) : t;
}

// "self" or "hosted_custodial" (also written with "-"), in any case; any other word is
// dropped, which leaves the member out of the signed text.
std::string normalizeCustody(std::string_view value) {
  std::string v = base::ToLowerASCII(base::TrimSpace(value));
  if (v == "self") return v;
  if (v == "hosted_custodial" || v == "hosted-custodial") return "hosted_custodial";
  return "";
}

// Blank counts as active. The match is case-sensitive, so "Active" is refused, unlike the digest
// algorithm below, which is folded to lower case first.
base::Result<std::string> normalizeStatus(std::string_view value) {
  std::string status = firstNonEmpty(value, "active");
  if (status != "active" && status != "revoked") {
    return base::Fail("status must be active or revoked");
  }
  return status;
}

base::Result<std::string> normalizeCardDigestAlg(std::string_view value) {
  std::string alg = base::ToLowerASCII(firstNonEmpty(value, "sha256"));
  if (alg != "sha256") return base::Fail("card_digest_alg must be sha256");
  return alg;
}

// Expects a signer that is already trimmed, because the key id is compared with it byte for byte:
// "did:key:zAbc" needs "did:key:zAbc#ed25519". A blank id is refused, not derived from the signer.
base::Result<std::string> normalizeSignerKID(std::string_view value, const std::string& signer) {
  std::string kid = trimmed(value);
  if (kid != signer + "#ed25519") return base::Fail("signer_kid must be signer_did#ed25519");
  return kid;
}

base::Result<std::string> normalizeRegistryURL(std::string_view value) {
  auto origin = canonicalRegistryServerOrigin(value);
  if (!origin) return base::Fail(base::Errorf("registry_url: {}", origin.error()));
  return *origin;
}

bool isUnreservedPathByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Bytes a URL path keeps as they are; everything else is percent-escaped.
bool pathKeeps(char c) {
  // "%" is not in the set, so escaping a decoded path turns a literal percent sign into "%25" and
  // it cannot be mistaken for the start of an escape.
  return isUnreservedPathByte(c) || std::string_view("$&+,/:;=@").find(c) != std::string::npos;
}

std::string escapePath(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (pathKeeps(c)) {
      out += c;
    } else {
      // The cast keeps bytes above 0x7F from turning negative where char is signed, so byte 0xC3
      // gives "%C3".
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Returns -1 for a byte that is no hex digit; escapedPath relies on this to spot broken escapes
// before it does the arithmetic.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path as the URL wrote it when that spelling is a valid escaping of the decoded path
// (so "%2F" inside a segment survives); otherwise the decoded path escaped afresh.
std::string escapedPath(const URL& u) {
  std::string decoded;
  const std::string& raw = u.raw_path;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // Both digits must exist and be hex. A raw path ending in "%4" fails the length test, which
      // also keeps the two reads inside the string.
      if (i + 2 >= raw.size() || unhex(raw[i + 1]) < 0 || unhex(raw[i + 2]) < 0) {
        return escapePath(u.path);
      }
      // For "%2F" this is 2 * 16 + 15 = 47, the code of "/".
      decoded += static_cast<char>(unhex(raw[i + 1]) * 16 + unhex(raw[i + 2]));
      // Lands on the second hex digit; the loop's own increment then moves past it.
      i += 2;
      continue;
    }
    // These marks may stand bare in a path although escapePath would escape them. A raw "/a(b)"
    // therefore stays as written, while fresh escaping would give "/a%28b%29".
    if (!pathKeeps(c) && std::string_view("!'()*[]").find(c) == std::string_view::npos) {
      return escapePath(u.path);
    }
    decoded += c;
  }
  // Raw "/a%2Fb" decodes to "/a/b"; if that equals the decoded path, the raw spelling wins. The
  // comparison also covers an empty raw path beside a non-empty decoded one, which is then escaped
  // afresh.
  return decoded == u.path ? raw : escapePath(u.path);
}

// Blank texts leave the signed object; booleans and lists always stay.
void omitEmpty(nlohmann::json& object) {
  for (auto it = object.begin(); it != object.end();) {
    if (it->is_string() && base::IsBlank(it->get_ref<const std::string&>())) {
      // erase returns the iterator after the removed member, so only the other branch advances;
      // stepping here too would skip a member.
      it = object.erase(it);
    } else {
      ++it;
    }
  }
}

// Expects normalised fields. The member names are part of the signed text, so renaming one changes
// the signature for the same values. The order of the list does not matter, because nlohmann::json
// keeps object keys sorted.
nlohmann::json publicationObject(const A2APublicationFields& f) {
  nlohmann::json o = {
      {"operation", f.Operation},
      {"assertion_id", f.AssertionID},
      {"address", f.Address},
      {"did_vrel", f.DIDVREL},
      {"current_did_key", f.CurrentDIDKey},
      {"signer_did", f.SignerDID},
      {"signer_kid", f.SignerKID},
      {"card_url", f.CardURL},
      {"rpc_url", f.RPCURL},
      {"route_id", f.RouteID},
      {"tenant", f.Tenant},
      {"gateway_identity", f.GatewayIdentity},
      {"delegation_id", f.DelegationID},
      {"delegation_digest", f.DelegationDigest},
      {"card_digest_alg", f.CardDigestAlg},
      {"card_digest", f.CardDigest},
      {"card_revision", f.CardRevision},
      {"default_for_host", f.DefaultForHost},
      {"status", f.Status},
      {"published_at", f.PublishedAt},
      {"expires_at", f.ExpiresAt},
      {"registry_url", f.RegistryURL},
      {"identity_custody", f.IdentityCustody},
      {"authority_source", f.AuthoritySource},
  };
  // After normalisation the tenant, the delegation pair, the custody and the authority source may
  // still be blank. A blank one is absent from the signed text, not signed as an empty string.
  omitEmpty(o);
  return o;
}

// The delegation counterpart of publicationObject, with the same demands: normalised input, and
// member names that count as signed content.
nlohmann::json delegationObject(const A2ADelegationFields& f) {
  nlohmann::json o = {
      {"operation", f.Operation},
      {"delegation_id", f.DelegationID},
      {"delegator_did_vrel", f.DelegatorDIDVREL},
      {"delegator_current_did_key", f.DelegatorCurrentDIDKey},
      {"delegated_gateway_identity", f.DelegatedGatewayIdentity},
      {"address", f.Address},
      {"route_id", f.RouteID},
      {"card_url", f.CardURL},
      {"rpc_url", f.RPCURL},
      {"allowed_operations", f.AllowedOperations},
      {"card_digest_alg", f.CardDigestAlg},
      {"card_digest", f.CardDigest},
      {"custody_mode", f.CustodyMode},
      {"authority_source", f.AuthoritySource},
      {"signer_did", f.SignerDID},
      {"signer_kid", f.SignerKID},
      {"issued_at", f.IssuedAt},
      {"expires_at", f.ExpiresAt},
      {"status", f.Status},
      {"revoked_at", f.RevokedAt},
      {"revocation_reason", f.RevocationReason},
      {"registry_url", f.RegistryURL},
  };
  // Drops a blank authority_source, revoked_at or revocation_reason, so a delegation without
  // revocation data has no revocation members at all.
  omitEmpty(o);
  return o;
}

// Signs the canonical text of already normalised fields and returns the posted body: the
// canonical text read back as an object, plus "signature".
base::Result<A2ASignedBody> signCanonical(std::string_view signing_key,
                                          const std::string& signer_did,
                                          const nlohmann::json& object) {
  // Derives the DID from the public half stored in the key and compares it with the declared
  // signer. This comes before signing, so a mismatch yields an error and no signature is made.
  if (ComputeDIDKey(Ed25519PublicKeyOf(signing_key)) != signer_did) {
    return base::Fail("signing key does not match signer_did");
  }
  std::string canonical = TRY(CanonicalJSONValue(object));
  nlohmann::json body;
  try {
    // The body is rebuilt from the canonical text and not copied from the input object, so the
    // posted values are the ones the signature covers.
    body = nlohmann::json::parse(canonical);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(fmt::format("decode canonical a2a object: {}", e.what()));
  }
  // The signature covers the canonical text without the "signature" member, which is added only
  // afterwards. A verifier has to leave that member out when it rebuilds the text.
  std::string sig = TRY(Ed25519Sign(signing_key, canonical));
  A2ASignedBody out;
  out.signature = base::Base64Encode(sig, base::Base64::kStdRaw);
  body["signature"] = out.signature;
  // An indent of -1 gives compact output. The replace handler makes dump substitute U+FFFD for
  // invalid UTF-8 where the default handler would throw.
  out.body_json = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return out;
}

}  // namespace

// The order is part of the contract: delegations are compared with this list as a whole, and it
// enters their signed text as an array. The list is a function static, so the returned reference
// stays valid for later callers.
const std::vector<std::string>& A2AProductOperations() {
  static const std::vector<std::string> kOps = {"send_task", "receive_reply", "cancel_task",
                                                "serve_card"};
  return kOps;
}

// With a blank message the text ends after the code, as in "a2a publication failed:
// a2a_timestamp_stale", so no dangling colon is left.
std::string A2APublicationConflictError::Error() const {
  if (base::IsBlank(Message)) return fmt::format("a2a publication failed: {}", Code);
  return fmt::format("a2a publication failed: {}: {}", Code, Message);
}

bool knownA2APublicationConflictCode(std::string_view code) {
  // The array size must equal the number of entries. A larger size would pad the table with empty
  // views, and an empty code would then count as known.
  static constexpr std::array<std::string_view, 21> kCodes = {
      "a2a_publication_exists_different_digest",
      "a2a_publication_exists_different_gateway",
      "a2a_delegation_missing",
      "a2a_delegation_digest_mismatch",
      "a2a_delegation_expired",
      "a2a_delegation_revoked",
      "a2a_card_digest_mismatch",
      "a2a_card_url_invalid",
      "a2a_rpc_url_invalid",
      "a2a_route_id_invalid",
      "a2a_identity_signature_invalid",
      "a2a_identity_key_history_invalid",
      "a2a_delegation_signature_invalid",
      "a2a_timestamp_stale",
      "a2a_namespace_not_registered",
      "a2a_address_not_registered",
      "a2a_custody_combination_unsupported",
      "a2a_authority_source_invalid",
      "a2a_payload_canonicalization_mismatch",
      "a2a_primitive_disabled",
      "a2a_primitive_not_supported",
  };
  for (std::string_view c : kCodes) {
    if (c == code) return true;
  }
  return false;
}

// Folds the whole address to lower case and requires exactly one slash, so " Example.COM./Bob "
// becomes "example.com/bob". Equal addresses thus give equal signed text whatever their spelling.
base::Result<std::string> normalizeA2AAddress(std::string_view value) {
  std::string address = base::ToLowerASCII(base::TrimSpace(value));
  size_t slash = address.find('/');
  if (slash == std::string::npos || address.find('/', slash + 1) != std::string::npos) {
    return base::Fail("address must be domain/name");
  }
  std::string domain = address.substr(0, slash);
  std::string name = address.substr(slash + 1);
  // The trailing root dot is dropped so that both spellings of a domain match. A domain of just
  // "." becomes empty here and is refused by the next check.
  if (domain.ends_with('.')) domain.pop_back();
  if (domain.empty() || domain.find("..") != std::string::npos ||
      domain.find('\\') != std::string::npos) {
    return base::Fail("invalid address domain");
  }
  // No dot is accepted anywhere in the name, so "bob.smith" fails as well as "." and "..".
  if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos ||
      name.find('.') != std::string::npos) {
    return base::Fail("invalid address name");
  }
  return domain + "/" + name;
}

// Accepts 1 to 128 characters, the first a letter or digit. The pattern alone would let "a..b"
// through, so the double dot is tested separately.
base::Result<std::string> validateA2ARouteID(std::string_view value) {
  static const RE2 kRouteID("^[A-Za-z0-9][A-Za-z0-9_.-]{0,127}$");
  std::string id = trimmed(value);
  if (!RE2::FullMatch(id, kRouteID) || id.find("..") != std::string::npos) {
    return base::Fail("route_id must be a non-empty path-safe segment");
  }
  return id;
}

// Used for assertion and delegation ids. The shape is that of a route id with ":" also allowed,
// and without the double-dot test. The label names the field in the error.
base::Result<std::string> validateA2AAssertionID(std::string_view value, std::string_view label) {
  static const RE2 kAssertionID("^[A-Za-z0-9][A-Za-z0-9_.:-]{0,127}$");
  std::string id = trimmed(value);
  if (!RE2::FullMatch(id, kAssertionID)) return base::Fail(fmt::format("{} is invalid", label));
  return id;
}

// Looks at the prefix only, where "z" is the multibase mark for base58btc; the key itself is not
// decoded here. For the signer, signCanonical later compares the full DID with the signing key.
base::Result<std::string> validateA2ADIDKey(std::string_view value, std::string_view label) {
  std::string did = trimmed(value);
  if (!did.starts_with("did:key:z")) return base::Fail(fmt::format("{} must be did:key", label));
  return did;
}

base::Result<std::string> validateA2ADIDVREL(std::string_view value, std::string_view label) {
  std::string did = trimmed(value);
  if (!did.starts_with("did:vrel:")) return base::Fail(fmt::format("{} must be did:vrel", label));
  return did;
}

// The digest is base64 and "=" is not in the accepted set, so padded text is refused. Card digests
// use hex and have their own check.
base::Result<std::string> validateA2AB64Digest(std::string_view value, std::string_view label) {
  static const RE2 kDigest("^sha256:[A-Za-z0-9+/]+$");
  std::string digest = trimmed(value);
  if (!RE2::FullMatch(digest, kDigest)) {
    return base::Fail(fmt::format("{} must be sha256:<base64>", label));
  }
  return digest;
}

// Upper-case hex is refused and not folded, so a given digest has one accepted spelling apart from
// outer blanks.
base::Result<std::string> validateA2ACardDigest(std::string_view value) {
  static const RE2 kDigest("^sha256:[0-9a-f]{64}$");
  std::string digest = trimmed(value);
  if (!RE2::FullMatch(digest, kDigest)) {
    return base::Fail("card_digest must be sha256:<64 lowercase hex chars>");
  }
  return digest;
}

base::Result<std::string> normalizeA2AHTTPSURL(std::string_view value, std::string_view label) {
  auto parsed = ParseURL(base::TrimSpace(value));
  if (!parsed) return base::Fail(base::Errorf("{}: {}", label, parsed.error()));
  const URL& u = *parsed;
  if (u.scheme != "https" || !u.has_authority) {
    return base::Fail(fmt::format("{} must be an absolute https URL", label));
  }
  if (u.host.empty()) return base::Fail(fmt::format("{} host is required", label));
  if (u.has_user) return base::Fail(fmt::format("{} must not include userinfo", label));
  if (!u.fragment.empty()) return base::Fail(fmt::format("{} must not include a fragment", label));

  // A scratch URL carries only host, address kind and port, so HostPort formats the authority from
  // the lower-cased host and the filtered port.
  URL host_only;
  host_only.host = base::ToLowerASCII(u.host);
  host_only.ipv6 = u.ipv6;
  // 443 is the https default, so writing it out or leaving it off gives the same text. Another
  // port, such as 8443, is kept.
  if (u.port != "443") host_only.port = u.port;
  std::string out = "https://" + host_only.HostPort();
  std::string path = escapedPath(u);
  out += path.empty() ? "/" : path;
  // The query is carried over as written, without decoding or sorting, so two orders of the same
  // parameters remain different URLs. A bare "?" is lost.
  if (!u.raw_query.empty()) out += "?" + u.raw_query;
  return out;
}

base::Result<std::string> normalizeA2ATime(std::string_view value, std::string_view label) {
  std::string text = trimmed(value);
  if (text.empty()) return base::Fail(fmt::format("{} is required", label));
  auto t = base::ParseRFC3339(text);
  if (!t) return base::Fail(fmt::format("{} must be RFC3339 UTC seconds with Z", label));
  // Fractions are cut to the second below, so 10:00:00.9 becomes 10:00:00. Unlike a truncating
  // cast, floor also rounds down for times before the epoch.
  return base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(*t));
}

// Works on its own copy, so the caller's fields stay as they were even when a later rule fails.
base::Result<A2APublicationFields> normalizeA2APublicationFields(A2APublicationFields f) {
  f.Operation = firstNonEmpty(f.Operation, kA2APublicationOperation);
  if (f.Operation != kA2APublicationOperation) {
    return base::Fail(fmt::format("operation must be {}", base::Quote(kA2APublicationOperation)));
  }
  f.Address = TRY(normalizeA2AAddress(f.Address));
  f.AssertionID = TRY(validateA2AAssertionID(f.AssertionID, "assertion_id"));
  f.DIDVREL = TRY(validateA2ADIDVREL(f.DIDVREL, "did_vrel"));
  f.CurrentDIDKey = TRY(validateA2ADIDKey(f.CurrentDIDKey, "current_did_key"));
  f.SignerDID = TRY(validateA2ADIDKey(f.SignerDID, "signer_did"));
  // Has to follow the signer_did step, because the key id is compared with the trimmed DID.
  f.SignerKID = TRY(normalizeSignerKID(f.SignerKID, f.SignerDID));
  f.CardURL = TRY(normalizeA2AHTTPSURL(f.CardURL, "card_url"));
  f.RPCURL = TRY(normalizeA2AHTTPSURL(f.RPCURL, "rpc_url"));
  f.RouteID = TRY(validateA2ARouteID(f.RouteID));
  f.Tenant = trimmed(f.Tenant);
  f.GatewayIdentity = TRY(validateA2ADIDVREL(f.GatewayIdentity, "gateway_identity"));
  f.DelegationID = trimmed(f.DelegationID);
  f.DelegationDigest = trimmed(f.DelegationDigest);
  // The test is an exclusive or: it fails when exactly one of the two is blank. Both were trimmed
  // first, so a value of spaces counts as missing.
  if (f.DelegationID.empty() != f.DelegationDigest.empty()) {
    return base::Fail("delegation_id and delegation_digest must be supplied together");
  }
  // The pair is optional, and its format rules would refuse blank text, so they run only when it
  // was supplied.
  if (!f.DelegationID.empty()) {
    f.DelegationID = TRY(validateA2AAssertionID(f.DelegationID, "delegation_id"));
    f.DelegationDigest = TRY(validateA2AB64Digest(f.DelegationDigest, "delegation_digest"));
  }
  f.CardDigestAlg = TRY(normalizeCardDigestAlg(f.CardDigestAlg));
  f.CardDigest = TRY(validateA2ACardDigest(f.CardDigest));
  f.CardRevision = trimmed(f.CardRevision);
  if (f.CardRevision.empty()) return base::Fail("card_revision is required");
  f.Status = TRY(normalizeStatus(f.Status));
  f.PublishedAt = TRY(normalizeA2ATime(f.PublishedAt, "published_at"));
  f.ExpiresAt = TRY(normalizeA2ATime(f.ExpiresAt, "expires_at"));
  f.RegistryURL = TRY(normalizeRegistryURL(f.RegistryURL));
  f.IdentityCustody = normalizeCustody(f.IdentityCustody);
  f.AuthoritySource = trimmed(f.AuthoritySource);
  return f;
}

// Follows the pattern of the publication rules on its own copy, with extra rules for operations,
// custody mode and revocation.
base::Result<A2ADelegationFields> normalizeA2ADelegationFields(A2ADelegationFields f) {
  f.Operation = firstNonEmpty(f.Operation, kA2ADelegationOperation);
  if (f.Operation != kA2ADelegationOperation) {
    return base::Fail(fmt::format("operation must be {}", base::Quote(kA2ADelegationOperation)));
  }
  f.DelegationID = TRY(validateA2AAssertionID(f.DelegationID, "delegation_id"));
  f.DelegatorDIDVREL = TRY(validateA2ADIDVREL(f.DelegatorDIDVREL, "delegator_did_vrel"));
  f.DelegatorCurrentDIDKey =
      TRY(validateA2ADIDKey(f.DelegatorCurrentDIDKey, "delegator_current_did_key"));
  f.DelegatedGatewayIdentity =
      TRY(validateA2ADIDVREL(f.DelegatedGatewayIdentity, "delegated_gateway_identity"));
  f.Address = TRY(normalizeA2AAddress(f.Address));
  f.RouteID = TRY(validateA2ARouteID(f.RouteID));
  f.CardURL = TRY(normalizeA2AHTTPSURL(f.CardURL, "card_url"));
  f.RPCURL = TRY(normalizeA2AHTTPSURL(f.RPCURL, "rpc_url"));
  // An empty list takes the full set. A supplied list must match in content and order, so swapping
  // "cancel_task" and "receive_reply" fails even though the members are the same.
  if (f.AllowedOperations.empty()) {
    f.AllowedOperations = A2AProductOperations();
  } else if (f.AllowedOperations != A2AProductOperations()) {
    return base::Fail("allowed_operations must equal the v1 product operation order");
  }
  f.CardDigestAlg = TRY(normalizeCardDigestAlg(f.CardDigestAlg));
  f.CardDigest = TRY(validateA2ACardDigest(f.CardDigest));
  f.CustodyMode = firstNonEmpty(f.CustodyMode, "self_to_delegated_bridge");
  if (f.CustodyMode != "self_to_delegated_bridge" &&
      f.CustodyMode != "hosted_to_delegated_bridge") {
    return base::Fail("unsupported custody_mode");
  }
  f.AuthoritySource = trimmed(f.AuthoritySource);
  f.SignerDID = TRY(validateA2ADIDKey(f.SignerDID, "signer_did"));
  // As with publications, the DID must be normalised before its key id is compared.
  f.SignerKID = TRY(normalizeSignerKID(f.SignerKID, f.SignerDID));
  f.IssuedAt = TRY(normalizeA2ATime(f.IssuedAt, "issued_at"));
  f.ExpiresAt = TRY(normalizeA2ATime(f.ExpiresAt, "expires_at"));
  f.Status = TRY(normalizeStatus(f.Status));
  f.RevokedAt = trimmed(f.RevokedAt);
  // Runs after trimming, so a revoked delegation with only spaces as its time is refused.
  if (f.Status == "revoked" && f.RevokedAt.empty()) {
    return base::Fail("revoked_at is required when status is revoked");
  }
  // A supplied time is checked whatever the status is; a blank one must skip the check, which
  // would report it as required.
  if (!f.RevokedAt.empty()) f.RevokedAt = TRY(normalizeA2ATime(f.RevokedAt, "revoked_at"));
  f.RevocationReason = trimmed(f.RevocationReason);
  f.RegistryURL = TRY(normalizeRegistryURL(f.RegistryURL));
  return f;
}

// Returns exactly the text that signedA2APublicationBody signs for the same fields, without
// needing a key.
base::Result<std::string> A2APublicationCanonical(const A2APublicationFields& fields) {
  A2APublicationFields f = TRY(normalizeA2APublicationFields(fields));
  return CanonicalJSONValue(publicationObject(f));
}

base::Result<std::string> A2ADelegationCanonical(const A2ADelegationFields& fields) {
  A2ADelegationFields f = TRY(normalizeA2ADelegationFields(fields));
  return CanonicalJSONValue(delegationObject(f));
}

base::Result<A2ASignedBody> signedA2APublicationBody(std::string_view signing_key,
                                                     const A2APublicationFields& fields) {
  // Tested before the fields, so a missing key is reported as such and not hidden behind a field
  // error.
  if (signing_key.empty()) return base::Fail("signing key is required");
  A2APublicationFields f = TRY(normalizeA2APublicationFields(fields));
  // The signer comes from the normalised copy, so blanks around the caller's signer_did do not
  // cause a false key mismatch.
  return signCanonical(signing_key, f.SignerDID, publicationObject(f));
}

base::Result<A2ASignedBody> signedA2ADelegationBody(std::string_view signing_key,
                                                    const A2ADelegationFields& fields) {
  if (signing_key.empty()) return base::Fail("signing key is required");
  A2ADelegationFields f = TRY(normalizeA2ADelegationFields(fields));
  // Shares signCanonical with publications; only the normalisation and the object layout differ.
  return signCanonical(signing_key, f.SignerDID, delegationObject(f));
}

// Recognises a registry error whose detail text is JSON of the form {"detail": {"code": "...",
// "message": "..."}} with a known code. In every other case the original error is returned
// unchanged, so callers can pass errors through without testing them first.
base::Error a2aPublicationConflictFromError(const base::Error& err) {
  const RegistryError* reg = err.As<RegistryError>();
  if (reg == nullptr) return err;
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(reg->detail);
  } catch (const nlohmann::json::exception&) {
    return err;
  }
  if (!parsed.is_object()) return err;
  auto detail = parsed.find("detail");
  // The inner "detail" may also be plain text or a list; such errors are not treated as conflicts.
  if (detail == parsed.end() || !detail->is_object()) return err;
  std::string code, message;
  // Each key is paired with the string it fills. A missing or null member leaves its string empty,
  // while a member of another type abandons the conversion.
  for (auto [key, out] : {std::pair{"code", &code}, std::pair{"message", &message}}) {
    auto it = detail->find(key);
    if (it == detail->end() || it->is_null()) continue;
    if (!it->is_string()) return err;
    *out = it->get<std::string>();
  }
  code = std::string(base::TrimSpace(code));
  // A missing code is still empty here, is not in the table and so falls out as the original
  // error.
  if (!knownA2APublicationConflictCode(code)) return err;
  A2APublicationConflictError conflict{reg->status_code, code,
                                       std::string(base::TrimSpace(message))};
  // The text must be built before the move below, which leaves the strings inside conflict in an
  // unspecified state.
  std::string text = conflict.Error();
  return base::Error::From(std::move(conflict), std::move(text));
}

}  // namespace vrelid
