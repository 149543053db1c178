/*
 * Builds signed JSON bodies for A2A publications and delegations, and turns registry failures into
 * typed conflict errors. Fields pass through a normalise function that trims, fills defaults and
 * refuses bad values; the result is encoded to a JSON object, stripped of blank texts and put in
 * canonical form. That canonical text is what gets signed, and the posted body is the same object
 * with the signature added. The Canonical functions stop at the text, and share normalising and
 * encoding with the signing functions so that both arrive at the same bytes. The validators are
 * stateless and return the cleaned value, so callers must use the result and not their input.
 */
#include "vrelid/registry/a2a_publication.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <chrono>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/encoding/canonical_json.h"
#include "vrelid/encoding/url.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/registry/dns_authority.h"
#include "vrelid/registry/internal/a2a_publication.h"

namespace vrelid {

// The members of the signed objects; the signed text is their canonical form (sorted keys), with
// blank texts left out.
WIRE_FIELDS(A2APublicationFields) {
  // These names become keys in the signed text, so renaming, adding or dropping one changes the
  // bytes that signatures are made over.
  v.Field("operation", r.operation);
  v.Field("assertion_id", r.assertion_id);
  v.Field("address", r.address);
  v.Field("did_vrel", r.did_vrel);
  v.Field("current_did_key", r.current_did_key);
  v.Field("signer_did", r.signer_did);
  v.Field("signer_kid", r.signer_kid);
  v.Field("card_url", r.card_url);
  v.Field("rpc_url", r.rpc_url);
  v.Field("route_id", r.route_id);
  v.Field("tenant", r.tenant);
  v.Field("gateway_identity", r.gateway_identity);
  v.Field("delegation_id", r.delegation_id);
  v.Field("delegation_digest", r.delegation_digest);
  v.Field("card_digest_alg", r.card_digest_alg);
  v.Field("card_digest", r.card_digest);
  v.Field("card_revision", r.card_revision);
  v.Field("default_for_host", r.default_for_host);
  v.Field("status", r.status);
  v.Field("published_at", r.published_at);
  v.Field("expires_at", r.expires_at);
  v.Field("registry_url", r.registry_url);
  v.Field("identity_custody", r.identity_custody);
  v.Field("authority_source", r.authority_source);
}

WIRE_FIELDS(A2ADelegationFields) {
  v.Field("operation", r.operation);
  v.Field("delegation_id", r.delegation_id);
  v.Field("delegator_did_vrel", r.delegator_did_vrel);
  v.Field("delegator_current_did_key", r.delegator_current_did_key);
  v.Field("delegated_gateway_identity", r.delegated_gateway_identity);
  v.Field("address", r.address);
  v.Field("route_id", r.route_id);
  v.Field("card_url", r.card_url);
  v.Field("rpc_url", r.rpc_url);
  v.Field("allowed_operations", r.allowed_operations);
  v.Field("card_digest_alg", r.card_digest_alg);
  v.Field("card_digest", r.card_digest);
  v.Field("custody_mode", r.custody_mode);
  v.Field("authority_source", r.authority_source);
  v.Field("signer_did", r.signer_did);
  v.Field("signer_kid", r.signer_kid);
  v.Field("issued_at", r.issued_at);
  v.Field("expires_at", r.expires_at);
  v.Field("status", r.status);
  v.Field("revoked_at", r.revoked_at);
  v.Field("revocation_reason", r.revocation_reason);
  v.Field("registry_url", r.registry_url);
}

namespace {

// A blank value takes the default before its rule applies.
std::string firstNonEmpty(std::string_view value, std::string_view fallback) {
  std::string t = base::Trimmed(value);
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

base::Result<std::string> normalizeStatus(std::string_view value) {
  // The word is compared as written, so "Active" is refused, unlike the digest algorithm below,
  // which is lowercased first.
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

base::Result<std::string> normalizeSignerKID(std::string_view value, const std::string& signer) {
  std::string kid = base::Trimmed(value);
  // The signer must already be normalised by the caller, since it is compared as it stands. For
  // signer did:key:zAbc the only accepted value is did:key:zAbc#ed25519; an empty value gets no
  // default and fails.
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
  return isUnreservedPathByte(c) || std::string_view("$&+,/:;=@").find(c) != std::string::npos;
}

std::string escapePath(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (pathKeeps(c)) {
      out += c;
    } else {
      // The cast matters where char is signed: byte 0xC3 would otherwise be a negative number and
      // not print as %C3. A space becomes %20.
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Marks a character that is no hex digit; escapedPath tests for a negative result.
  return -1;
}

// The path as the URL wrote it when that spelling is a valid escaping of the decoded path
// (so "%2F" inside a segment survives); otherwise the decoded path escaped afresh.
std::string escapedPath(const URL& u) {
  // Decodes raw_path while checking it, then compares the result with the decoded path. Raw
  // "/a%2Fb" with path "/a/b" matches and is kept, whereas escaping "/a/b" afresh would lose the
  // difference between the slash and its escape. An empty raw_path beside a non-empty path fails
  // the comparison and is escaped afresh.
  std::string decoded;
  const std::string& raw = u.raw_path;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // Two hex digits must follow the percent sign, so a text ending in "%4" is not a valid
      // escaping. The length test comes first to keep both reads inside the string.
      if (i + 2 >= raw.size() || unhex(raw[i + 1]) < 0 || unhex(raw[i + 2]) < 0) {
        return escapePath(u.path);
      }
      decoded += static_cast<char>(unhex(raw[i + 1]) * 16 + unhex(raw[i + 2]));
      i += 2;
      continue;
    }
    // These characters are accepted when the URL wrote them plainly, though escapePath would
    // escape them. Raw "/a(b)" stays as it is, while a fresh escape of the same path gives
    // "/a%28b%29".
    if (!pathKeeps(c) && std::string_view("!'()*[]").find(c) == std::string_view::npos) {
      return escapePath(u.path);
    }
    decoded += c;
  }
  return decoded == u.path ? raw : escapePath(u.path);
}

// Blank texts leave the signed object; booleans and lists always stay.
void omitEmpty(nlohmann::json& object) {
  for (auto it = object.begin(); it != object.end();) {
    if (it->is_string() && base::IsBlank(it->get_ref<const std::string&>())) {
      // erase returns the iterator after the removed member, so the loop must not also advance
      // here.
      it = object.erase(it);
    } else {
      ++it;
    }
  }
}

nlohmann::json publicationObject(const A2APublicationFields& f) {
  // Parentheses are deliberate: with braces, nlohmann::json may take the value as the single
  // element of a new array.
  nlohmann::json o(wire::EncodeFields(f));
  omitEmpty(o);
  return o;
}

nlohmann::json delegationObject(const A2ADelegationFields& f) {
  nlohmann::json o(wire::EncodeFields(f));
  omitEmpty(o);
  return o;
}

// Signs the canonical text of already normalised fields and returns the posted body: the
// canonical text read back as an object, plus "signature".
base::Result<A2ASignedBody> signCanonical(std::string_view signing_key,
                                          const std::string& signer_did,
                                          const nlohmann::json& object) {
  // Derives the did:key from the signing key and compares it before signing, so a body cannot name
  // a signer other than the key that signed it. signer_did must be the normalised text, as stray
  // blanks would make the comparison fail.
  if (ComputeDIDKey(Ed25519PublicKeyOf(signing_key)) != signer_did) {
    return base::Fail("signing key does not match signer_did");
  }
  std::string canonical = TRY(CanonicalJSONValue(object));
  // The body is read back from the canonical text and not copied from the input object, so what is
  // posted holds the values as they were signed.
  auto parsed = wire::Parse(canonical);
  if (!parsed) return base::Fail(base::Wrapf("decode canonical a2a object", parsed.error()));
  nlohmann::json body = *std::move(parsed);
  std::string sig = TRY(Ed25519Sign(signing_key, canonical));
  A2ASignedBody out;
  out.signature = base::Base64Encode(sig, base::Base64::kStdRaw);
  // Added after signing, so the signature does not cover itself. To rebuild the signed text from a
  // body, this member has to be taken out first.
  body["signature"] = out.signature;
  // An indent of -1 gives one compact line, and the replace handler puts U+FFFD for invalid UTF-8
  // where dump would otherwise throw.
  out.body_json = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return out;
}

}  // namespace

const std::vector<std::string>& A2AProductOperations() {
  // Built once on first use and shared by reference. The order is part of the contract:
  // normalizeA2ADelegationFields compares whole lists, and the list goes into the signed text in
  // this order.
  static const std::vector<std::string> kOps = {"send_task", "receive_reply", "cancel_task",
                                                "serve_card"};
  return kOps;
}

std::string A2APublicationConflictError::Message() const {
  if (base::IsBlank(message)) return fmt::format("a2a publication failed: {}", code);
  return fmt::format("a2a publication failed: {}: {}", code, message);
}

bool knownA2APublicationConflictCode(std::string_view code) {
  // Keep the size equal to the number of entries. A larger size would leave empty views at the
  // end, and an empty code would then count as known; a smaller one does not compile.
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

// Brings an address to one spelling, so that equal addresses give equal signed text: "
// Foo.Test./Bob " becomes "foo.test/bob". Exactly one slash is required, so both "bob" and "a/b/c"
// fail.
base::Result<std::string> normalizeA2AAddress(std::string_view value) {
  std::string address = base::ToLowerASCII(base::TrimSpace(value));
  size_t slash = address.find('/');
  if (slash == std::string::npos || address.find('/', slash + 1) != std::string::npos) {
    return base::Fail("address must be domain/name");
  }
  std::string domain = address.substr(0, slash);
  std::string name = address.substr(slash + 1);
  // One trailing dot, the root mark of a fully qualified domain name, is dropped so that both
  // spellings of a domain agree. A domain of just "." is empty afterwards and is refused below.
  if (domain.ends_with('.')) domain.pop_back();
  if (domain.empty() || domain.find("..") != std::string::npos ||
      domain.find('\\') != std::string::npos) {
    return base::Fail("invalid address domain");
  }
  // The name may hold no dot at all, so "bob.smith" is refused as well as "." and "..".
  if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos ||
      name.find('.') != std::string::npos) {
    return base::Fail("invalid address name");
  }
  return domain + "/" + name;
}

base::Result<std::string> validateA2ARouteID(std::string_view value) {
  static const RE2 kRouteID("^[A-Za-z0-9][A-Za-z0-9_.-]{0,127}$");
  std::string id = base::Trimmed(value);
  // The pattern allows 1 to 128 characters, starting with a letter or digit, and allows dots in
  // the rest. It would accept "a..b", hence the separate test for two dots in a row.
  if (!RE2::FullMatch(id, kRouteID) || id.find("..") != std::string::npos) {
    return base::Fail("route_id must be a non-empty path-safe segment");
  }
  return id;
}

base::Result<std::string> validateA2AAssertionID(std::string_view value, std::string_view label) {
  // Unlike a route id, this may also contain ":" and consecutive dots. The limit is again 128
  // characters.
  static const RE2 kAssertionID("^[A-Za-z0-9][A-Za-z0-9_.:-]{0,127}$");
  std::string id = base::Trimmed(value);
  if (!RE2::FullMatch(id, kAssertionID)) return base::Fail(fmt::format("{} is invalid", label));
  return id;
}

base::Result<std::string> validateA2ADIDKey(std::string_view value, std::string_view label) {
  std::string did = base::Trimmed(value);
  // Checks the prefix only and does not decode the key. The "z" is the multibase mark for
  // base58btc. For signer_did, signCanonical later compares the full text with the signing key.
  if (!did.starts_with("did:key:z")) return base::Fail(fmt::format("{} must be did:key", label));
  return did;
}

base::Result<std::string> validateA2ADIDVREL(std::string_view value, std::string_view label) {
  std::string did = base::Trimmed(value);
  if (!did.starts_with("did:vrel:")) return base::Fail(fmt::format("{} must be did:vrel", label));
  return did;
}

base::Result<std::string> validateA2AB64Digest(std::string_view value, std::string_view label) {
  // Standard base64 alphabet with no "=", so a padded digest is refused, as is the URL-safe
  // alphabet with "-" and "_".
  static const RE2 kDigest("^sha256:[A-Za-z0-9+/]+$");
  std::string digest = base::Trimmed(value);
  if (!RE2::FullMatch(digest, kDigest)) {
    return base::Fail(fmt::format("{} must be sha256:<base64>", label));
  }
  return digest;
}

base::Result<std::string> validateA2ACardDigest(std::string_view value) {
  // Uppercase hex is refused and not folded, so the caller has to supply the digest in its one
  // accepted spelling.
  static const RE2 kDigest("^sha256:[0-9a-f]{64}$");
  std::string digest = base::Trimmed(value);
  if (!RE2::FullMatch(digest, kDigest)) {
    return base::Fail("card_digest must be sha256:<64 lowercase hex chars>");
  }
  return digest;
}

// Gives equivalent https URLs one spelling before they are signed: the host is lowercased, port
// 443 is dropped and an empty path becomes "/". Host Foo.Test with port 443 and no path ends up as
// foo.test followed by "/". The case of path and query is kept, since it can matter to the server.
base::Result<std::string> normalizeA2AHTTPSURL(std::string_view value, std::string_view label) {
  auto parsed = ParseURL(base::TrimSpace(value));
  if (!parsed) return base::Fail(base::Errorf("{}: {}", label, parsed.error()));
  const URL& u = *parsed;
  if (u.scheme != "https") {
    return base::Fail(fmt::format("{} must be an absolute https URL", label));
  }
  if (u.host.empty()) return base::Fail(fmt::format("{} host is required", label));
  if (u.has_user) return base::Fail(fmt::format("{} must not include userinfo", label));
  if (!u.fragment.empty()) return base::Fail(fmt::format("{} must not include a fragment", label));

  // A fresh URL carrying only host, port and the IPv6 flag lets HostPort build the authority
  // without other parts of the input.
  URL host_only;
  host_only.host = base::ToLowerASCII(u.host);
  host_only.ipv6 = u.ipv6;
  if (u.port != "443") host_only.port = u.port;
  std::string out = "https://" + host_only.HostPort();
  // Uses the escaped form, so an encoded slash inside a segment is not turned into a path
  // separator in the signed text.
  std::string path = escapedPath(u);
  out += path.empty() ? "/" : path;
  if (!u.raw_query.empty()) out += "?" + u.raw_query;
  return out;
}

base::Result<std::string> normalizeA2ATime(std::string_view value, std::string_view label) {
  std::string text = base::Trimmed(value);
  if (text.empty()) return base::Fail(fmt::format("{} is required", label));
  auto t = base::ParseRFC3339(text);
  if (!t) return base::Fail(fmt::format("{} must be RFC3339 UTC seconds with Z", label));
  // Fractions of a second are cut with floor, so 12:00:05.9 becomes 12:00:05. Floor moves to the
  // earlier second for times before 1970 too, where plain truncation would move to the later one.
  return base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(*t));
}

// Works on its own copy and stops at the first bad field, so the caller's record is unchanged and
// a failure names one problem at a time. Tenant and authority_source are only trimmed and may be
// empty, in which case they drop out of the signed object.
base::Result<A2APublicationFields> normalizeA2APublicationFields(A2APublicationFields f) {
  f.operation = firstNonEmpty(f.operation, kA2APublicationOperation);
  if (f.operation != kA2APublicationOperation) {
    return base::Fail(fmt::format("operation must be {}", base::Quote(kA2APublicationOperation)));
  }
  f.address = TRY(normalizeA2AAddress(f.address));
  f.assertion_id = TRY(validateA2AAssertionID(f.assertion_id, "assertion_id"));
  f.did_vrel = TRY(validateA2ADIDVREL(f.did_vrel, "did_vrel"));
  f.current_did_key = TRY(validateA2ADIDKey(f.current_did_key, "current_did_key"));
  f.signer_did = TRY(validateA2ADIDKey(f.signer_did, "signer_did"));
  // Must follow the signer_did step, because the key id is checked against the normalised signer.
  f.signer_kid = TRY(normalizeSignerKID(f.signer_kid, f.signer_did));
  f.card_url = TRY(normalizeA2AHTTPSURL(f.card_url, "card_url"));
  f.rpc_url = TRY(normalizeA2AHTTPSURL(f.rpc_url, "rpc_url"));
  f.route_id = TRY(validateA2ARouteID(f.route_id));
  f.tenant = base::Trimmed(f.tenant);
  f.gateway_identity = TRY(validateA2ADIDVREL(f.gateway_identity, "gateway_identity"));
  f.delegation_id = base::Trimmed(f.delegation_id);
  f.delegation_digest = base::Trimmed(f.delegation_digest);
  // Both are trimmed first, so a blank one counts as absent. An id without a digest, or a digest
  // without an id, fails; with neither, the publication carries no delegation and the format
  // checks below are skipped.
  if (f.delegation_id.empty() != f.delegation_digest.empty()) {
    return base::Fail("delegation_id and delegation_digest must be supplied together");
  }
  if (!f.delegation_id.empty()) {
    f.delegation_id = TRY(validateA2AAssertionID(f.delegation_id, "delegation_id"));
    f.delegation_digest = TRY(validateA2AB64Digest(f.delegation_digest, "delegation_digest"));
  }
  f.card_digest_alg = TRY(normalizeCardDigestAlg(f.card_digest_alg));
  f.card_digest = TRY(validateA2ACardDigest(f.card_digest));
  f.card_revision = base::Trimmed(f.card_revision);
  if (f.card_revision.empty()) return base::Fail("card_revision is required");
  f.status = TRY(normalizeStatus(f.status));
  f.published_at = TRY(normalizeA2ATime(f.published_at, "published_at"));
  f.expires_at = TRY(normalizeA2ATime(f.expires_at, "expires_at"));
  f.registry_url = TRY(normalizeRegistryURL(f.registry_url));
  f.identity_custody = normalizeCustody(f.identity_custody);
  f.authority_source = base::Trimmed(f.authority_source);
  return f;
}

// Follows the same pattern as the publication fields: a private copy, the first error returned,
// and signer_did settled before signer_kid. delegator_current_did_key and signer_did are checked
// separately and not compared with each other.
base::Result<A2ADelegationFields> normalizeA2ADelegationFields(A2ADelegationFields f) {
  f.operation = firstNonEmpty(f.operation, kA2ADelegationOperation);
  if (f.operation != kA2ADelegationOperation) {
    return base::Fail(fmt::format("operation must be {}", base::Quote(kA2ADelegationOperation)));
  }
  f.delegation_id = TRY(validateA2AAssertionID(f.delegation_id, "delegation_id"));
  f.delegator_did_vrel = TRY(validateA2ADIDVREL(f.delegator_did_vrel, "delegator_did_vrel"));
  f.delegator_current_did_key =
      TRY(validateA2ADIDKey(f.delegator_current_did_key, "delegator_current_did_key"));
  f.delegated_gateway_identity =
      TRY(validateA2ADIDVREL(f.delegated_gateway_identity, "delegated_gateway_identity"));
  f.address = TRY(normalizeA2AAddress(f.address));
  f.route_id = TRY(validateA2ARouteID(f.route_id));
  f.card_url = TRY(normalizeA2AHTTPSURL(f.card_url, "card_url"));
  f.rpc_url = TRY(normalizeA2AHTTPSURL(f.rpc_url, "rpc_url"));
  if (f.allowed_operations.empty()) {
    f.allowed_operations = A2AProductOperations();
  } else if (f.allowed_operations != A2AProductOperations()) {
    return base::Fail("allowed_operations must equal the v1 product operation order");
  }
  f.card_digest_alg = TRY(normalizeCardDigestAlg(f.card_digest_alg));
  f.card_digest = TRY(validateA2ACardDigest(f.card_digest));
  f.custody_mode = firstNonEmpty(f.custody_mode, "self_to_delegated_bridge");
  if (f.custody_mode != "self_to_delegated_bridge" &&
      f.custody_mode != "hosted_to_delegated_bridge") {
    return base::Fail("unsupported custody_mode");
  }
  f.authority_source = base::Trimmed(f.authority_source);
  f.signer_did = TRY(validateA2ADIDKey(f.signer_did, "signer_did"));
  f.signer_kid = TRY(normalizeSignerKID(f.signer_kid, f.signer_did));
  f.issued_at = TRY(normalizeA2ATime(f.issued_at, "issued_at"));
  f.expires_at = TRY(normalizeA2ATime(f.expires_at, "expires_at"));
  f.status = TRY(normalizeStatus(f.status));
  f.revoked_at = base::Trimmed(f.revoked_at);
  // Only a revoked delegation needs the time. With status active it may be left out, but one that
  // is given must still parse and becomes part of the signed object.
  if (f.status == "revoked" && f.revoked_at.empty()) {
    return base::Fail("revoked_at is required when status is revoked");
  }
  if (!f.revoked_at.empty()) f.revoked_at = TRY(normalizeA2ATime(f.revoked_at, "revoked_at"));
  f.revocation_reason = base::Trimmed(f.revocation_reason);
  f.registry_url = TRY(normalizeRegistryURL(f.registry_url));
  return f;
}

base::Result<std::string> A2APublicationCanonical(const A2APublicationFields& fields) {
  A2APublicationFields f = TRY(normalizeA2APublicationFields(fields));
  // signCanonical runs the same encoding on the same object, so this is the exact text that
  // signedA2APublicationBody signs for equal fields.
  return CanonicalJSONValue(publicationObject(f));
}

base::Result<std::string> A2ADelegationCanonical(const A2ADelegationFields& fields) {
  A2ADelegationFields f = TRY(normalizeA2ADelegationFields(fields));
  return CanonicalJSONValue(delegationObject(f));
}

base::Result<A2ASignedBody> signedA2APublicationBody(std::string_view signing_key,
                                                     const A2APublicationFields& fields) {
  if (signing_key.empty()) return base::Fail("signing key is required");
  A2APublicationFields f = TRY(normalizeA2APublicationFields(fields));
  // The signer comes from the normalised copy, not from the caller's fields, so that blanks around
  // signer_did do not fail the key comparison.
  return signCanonical(signing_key, f.signer_did, publicationObject(f));
}

base::Result<A2ASignedBody> signedA2ADelegationBody(std::string_view signing_key,
                                                    const A2ADelegationFields& fields) {
  // Tested before normalising, so a missing key is reported ahead of any field error and never
  // reaches the key derivation in signCanonical.
  if (signing_key.empty()) return base::Fail("signing key is required");
  A2ADelegationFields f = TRY(normalizeA2ADelegationFields(fields));
  return signCanonical(signing_key, f.signer_did, delegationObject(f));
}

// Looks for a known conflict code in the JSON text held by a RegistryError, in the shape
// {"detail": {"code": ..., "message": ...}}. Whatever does not fit that shape returns the given
// error unchanged, so callers can pass any error through and test the result for
// A2APublicationConflictError.
base::Error a2aPublicationConflictFromError(const base::Error& err) {
  const RegistryError* reg = err.As<RegistryError>();
  if (reg == nullptr) return err;
  auto doc = wire::Parse(reg->detail);
  if (!doc || !doc->is_object()) return err;
  const nlohmann::json& parsed = *doc;
  auto detail = parsed.find("detail");
  if (detail == parsed.end() || !detail->is_object()) return err;
  std::string code, message;
  // Pairs each key with the variable it fills. A missing or null member leaves its text empty: an
  // empty code then fails the lookup below, while an empty message is fine, as Message() leaves it
  // out. A member of another type gives the original error back.
  for (auto [key, out] : {std::pair{"code", &code}, std::pair{"message", &message}}) {
    auto it = detail->find(key);
    if (it == detail->end() || it->is_null()) continue;
    if (!it->is_string()) return err;
    *out = it->get<std::string>();
  }
  code = std::string(base::TrimSpace(code));
  if (!knownA2APublicationConflictCode(code)) return err;
  // Keeps the status code of the registry error, so a caller can still tell statuses apart after
  // the conversion.
  A2APublicationConflictError conflict{reg->status_code, code,
                                       std::string(base::TrimSpace(message))};
  return base::Error::From(std::move(conflict));
}

}  // namespace vrelid
