/*
 * Issues, verifies and serialises team certificates. Signing and verifying both build their bytes
 * with canonicalCertificatePayload, while TeamCertificateJSON and ParseTeamCertificateJSON handle
 * the separate stored form that the file and header functions wrap. Signing, verifying, writing
 * and parsing each reduce the scope and lifetime pair to one normalised scope. The parser records
 * in scope_wire_key which member supplied it, and the writer reads that to put a legacy
 * certificate back out under lifetime. Loading and decoding check no signature, so
 * VerifyTeamCertificate has to run before the contents are relied on.
 */
#include "vrelid/identity/team_certificate.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/encoding/atomic_file.h"
#include "vrelid/encoding/canonical_json.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/identity/identifiers.h"

namespace vrelid {
namespace {

// These names appear in the signed payload as well as in the JSON, and scope_wire_key holds one of
// them after parsing. Changing either would stop existing signatures from verifying.
constexpr std::string_view kWireKeyScope = "identity_scope";
constexpr std::string_view kWireKeyLifetime = "lifetime";

// The scope of a certificate: the first non-blank of its scope and lifetime, normalised.
std::string certificateScope(std::string_view identity_scope, std::string_view lifetime) {
  // A non-blank identity_scope wins even when lifetime disagrees: "global" with "ephemeral" gives
  // global. The result can still be another word, such as "team", so signing and verifying check
  // it afterwards.
  std::string_view raw = base::IsBlank(identity_scope) ? lifetime : identity_scope;
  return NormalizeIdentityScope(raw);
}

// Whatever is not exactly "global" maps to "ephemeral", so the scope must be normalised before it
// gets here.
std::string lifetimeOfScope(std::string_view scope) {
  return scope == "global" ? "persistent" : "ephemeral";
}

// The number of bytes of the valid UTF-8 sequence at s[i], or 0 when none starts there.
size_t utf8SequenceLength(std::string_view s, size_t i, uint32_t* cp) {
  // char may be signed, in which case a byte such as 0xE2 would be negative and miss the range
  // tests without this cast.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  uint32_t v;
  // The lead byte fixes the length. 0xC0 and 0xC1 start nothing, since they could only spell code
  // points below 0x80 in two bytes, and 0xF5 upwards would exceed 0x10FFFF. A stray continuation
  // byte, 0x80 to 0xBF, also ends in the final branch.
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2, v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, v = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and this test keeps the loop below from
  // reading past it.
  if (i + n > s.size()) return 0;
  // Each continuation byte adds six bits. For E2 80 A8, v goes from 0x02 to 0x80 and then to
  // 0x2028.
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 would give 0), surrogates, and values past the Unicode range
  // (F4 90 80 80 would give 0x110000). Two-byte forms need no test, as a lead of 0xC2 or more
  // already means at least 0x80.
  if ((n == 3 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) || (n == 4 && v < 0x10000) ||
      v > 0x10FFFF) {
    return 0;
  }
  *cp = v;
  return n;
}

// A JSON string as the standard JSON writer writes it with HTML escaping on: "<", ">" and "&"
// as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped, invalid UTF-8 as \ufffd.
void writeHTMLEscapedJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = utf8SequenceLength(s, i, &cp);
    // Only one byte is consumed on failure, so scanning resumes at the next one: a trailing E2 80
    // produces two replacement escapes.
    if (n == 0) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case 0x2028:
        out.append("\\u2028");
        break;
      case 0x2029:
        out.append("\\u2029");
        break;
      default:
        if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&') {
          out.append("\\u00");
          out.push_back(kHex[cp >> 4]);
          out.push_back(kHex[cp & 0xF]);
        } else {
          // Copies the original bytes, so valid multi-byte characters stay as UTF-8 rather than
          // becoming escapes.
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
}

}  // namespace

// The values go in as given, so callers must trim and normalise them first. Any change to the
// resulting bytes invalidates signatures already issued.
std::string canonicalCertificatePayload(std::string_view certificate_id, std::string_view team_id,
                                        std::string_view team_did_key,
                                        std::string_view member_did_key,
                                        std::string_view member_did_vrel,
                                        std::string_view member_address, std::string_view alias,
                                        std::string_view scope_value, std::string_view issued_at,
                                        bool legacy) {
  FixedFieldWriter w;
  w.String("alias", alias)
      .String("certificate_id", certificate_id)
      .String("issued_at", issued_at)
      .String("member_did_key", member_did_key)
      .String("team_did_key", team_did_key)
      .String("team_id", team_id)
      .String(legacy ? kWireKeyLifetime : kWireKeyScope, scope_value)
      // Every certificate signs version 1, whatever its version member says.
      .Int("version", 1);
  // An empty member is left out instead of being written as "", and signer and verifier must agree
  // on that. Adding these last does not put them last: the payload has its members in alphabetical
  // order, with member_address before member_did_key.
  if (!member_address.empty()) w.String("member_address", member_address);
  if (!member_did_vrel.empty()) w.String("member_did_vrel", member_did_vrel);
  return w.Text();
}

base::Result<TeamCertificate> SignTeamCertificate(
    std::string_view team_private_key, std::string_view team_id, std::string_view member_did_key,
    std::string_view member_did_vrel, std::string_view member_address, std::string_view alias,
    std::string_view identity_scope, std::string_view lifetime) {
  return SignTeamCertificateAt(team_private_key, team_id, member_did_key, member_did_vrel,
                               member_address, alias, identity_scope, lifetime, base::SystemNow());
}

base::Result<TeamCertificate> SignTeamCertificateAt(
    std::string_view team_private_key, std::string_view team_id, std::string_view member_did_key,
    std::string_view member_did_vrel, std::string_view member_address, std::string_view alias,
    std::string_view identity_scope, std::string_view lifetime, base::SysTime now) {
  // The first failing check decides the message, and nothing is generated or signed until the
  // inputs have passed.
  if (team_private_key.empty()) return base::Fail("team signing key is required");
  if (base::IsBlank(team_id)) return base::Fail("team_id is required");
  if (base::IsBlank(member_did_key)) return base::Fail("member_did_key is required");
  if (base::IsBlank(alias)) return base::Fail("alias is required");
  if (base::IsBlank(identity_scope) && base::IsBlank(lifetime)) {
    return base::Fail("identity_scope is required");
  }
  // At least one of the two is non-blank by now, so an older caller's "persistent" alone yields
  // "global".
  std::string scope = certificateScope(identity_scope, lifetime);
  if (scope != "global" && scope != "local") {
    return base::Fail(fmt::format("identity_scope must be {} or {}", base::Quote("global"),
                                  base::Quote("local")));
  }
  std::string certificate_id = TRY(GenerateUUID4());

  // member_did_vrel and member_address are trimmed, whereas team_id, member_did_key and alias are
  // signed exactly as passed. The team's DID is derived from the signing key, so the two cannot
  // disagree. scope_wire_key stays empty, which selects the current form on writing.
  TeamCertificate cert{
      .version = 1,
      .certificate_id = std::move(certificate_id),
      .team_id = std::string(team_id),
      .team_did_key = ComputeDIDKey(Ed25519PublicKeyOf(team_private_key)),
      .member_did_key = std::string(member_did_key),
      .member_did_vrel = std::string(base::TrimSpace(member_did_vrel)),
      .member_address = std::string(base::TrimSpace(member_address)),
      .alias = std::string(alias),
      .identity_scope = scope,
      .lifetime = lifetimeOfScope(scope),
      .issued_at = base::FormatRFC3339(now),
  };
  // Built from the certificate's fields and not from the arguments, so the signature covers the
  // trimmed and formatted values that will be stored.
  std::string payload = canonicalCertificatePayload(
      cert.certificate_id, cert.team_id, cert.team_did_key, cert.member_did_key,
      cert.member_did_vrel, cert.member_address, cert.alias, cert.identity_scope, cert.issued_at,
      /*legacy=*/false);
  std::string sig = TRY(Ed25519Sign(team_private_key, payload));
  // Unpadded, so the 64 signature bytes become 86 characters; VerifyTeamCertificate decodes with
  // the same variant.
  cert.signature = base::Base64Encode(sig, base::Base64::kStdRaw);
  return cert;
}

base::Result<void> VerifyTeamCertificate(TeamCertificate* cert, std::string_view team_public_key) {
  if (cert == nullptr) return base::Fail("nil certificate");
  if (team_public_key.empty()) return base::Fail("nil team public key");
  auto sig = base::Base64Decode(cert->signature, base::Base64::kStdRaw);
  if (!sig) return base::Fail(base::Errorf("decode certificate signature: {}", sig.error()));
  std::string scope = certificateScope(cert->identity_scope, cert->lifetime);
  if (scope != "global" && scope != "local") {
    return base::Fail("certificate identity_scope is invalid");
  }
  // Both fields are rewritten before the signature is checked, so the caller's certificate is
  // normalised even when verification then fails. An invalid scope returns above and leaves it
  // untouched.
  cert->identity_scope = scope;
  cert->lifetime = lifetimeOfScope(scope);

  auto payload = [&](bool legacy) {
    return canonicalCertificatePayload(
        cert->certificate_id, cert->team_id, cert->team_did_key, cert->member_did_key,
        cert->member_did_vrel, cert->member_address, cert->alias,
        legacy ? cert->lifetime : cert->identity_scope, cert->issued_at, legacy);
  };
  // Both forms are tried regardless of scope_wire_key. For a global certificate the first payload
  // carries identity_scope "global" and the second lifetime "persistent".
  if (Ed25519Verify(team_public_key, payload(false), *sig)) return {};
  if (Ed25519Verify(team_public_key, payload(true), *sig)) return {};
  return base::Fail("certificate signature verification failed");
}

std::string TeamCertificateJSON(const TeamCertificate& cert, bool indent) {
  std::string scope = certificateScope(cert.identity_scope, cert.lifetime);
  // An empty scope_wire_key, as on a newly issued certificate, counts as the current form.
  bool legacy = cert.scope_wire_key == kWireKeyLifetime;

  // Members are collected with their values already in JSON text, so the numeric version and the
  // quoted strings share one loop for separators and indentation.
  std::vector<std::pair<std::string_view, std::string>> members;
  auto text = [&](std::string_view key, std::string_view value) {
    std::string v;
    writeHTMLEscapedJSONString(v, value);
    members.emplace_back(key, std::move(v));
  };
  members.emplace_back("version", std::to_string(cert.version));
  text("certificate_id", cert.certificate_id);
  text("team_id", cert.team_id);
  text("team_did_key", cert.team_did_key);
  text("member_did_key", cert.member_did_key);
  // Matches the payload's rule for empty members.
  if (!cert.member_did_vrel.empty()) text("member_did_vrel", cert.member_did_vrel);
  if (!cert.member_address.empty()) text("member_address", cert.member_address);
  text("alias", cert.alias);
  if (legacy) {
    text(kWireKeyLifetime, lifetimeOfScope(scope));
  } else {
    text(kWireKeyScope, scope);
  }
  text("issued_at", cert.issued_at);
  text("signature", cert.signature);

  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (indent) out.append("\n  ");
    writeHTMLEscapedJSONString(out, members[i].first);
    out.append(indent ? ": " : ":");
    out.append(members[i].second);
  }
  if (indent) out.push_back('\n');
  out.push_back('}');
  return out;
}

base::Result<TeamCertificate> ParseTeamCertificateJSON(std::string_view json) {
  // Runs on the raw text, before the parser builds a tree from it.
  TRY(wire::CheckJSONDepth(json));
  nlohmann::json doc;
  // The JSON library reports bad syntax by throwing; this turns it into an error result like the
  // other failures.
  try {
    doc = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
  TeamCertificate cert;
  // A JSON null decodes to an empty certificate, as an absent document would.
  if (!doc.is_null()) {
    TRY(wire::RequireObject(doc, "TeamCertificate"));
    wire::Fields f(doc, "TeamCertificate");
    f.Int("version", &cert.version);
    f.Str("certificate_id", &cert.certificate_id);
    f.Str("team_id", &cert.team_id);
    f.Str("team_did_key", &cert.team_did_key);
    f.Str("member_did_key", &cert.member_did_key);
    f.Str("member_did_vrel", &cert.member_did_vrel);
    f.Str("member_address", &cert.member_address);
    f.Str("alias", &cert.alias);
    f.Str("identity_scope", &cert.identity_scope);
    f.Str("lifetime", &cert.lifetime);
    f.Str("issued_at", &cert.issued_at);
    f.Str("signature", &cert.signature);
    // The reads above are not checked one by one; a member of the wrong type, such as a version of
    // 1.5, is reported here.
    TRY(f.Done());
  }
  // Has to be decided before the scope is normalised, because the lines below fill both fields and
  // erase the difference. With both members present the certificate counts as current and its
  // lifetime is replaced by one derived from the scope.
  bool legacy = base::IsBlank(cert.identity_scope) && !base::IsBlank(cert.lifetime);
  cert.scope_wire_key = std::string(legacy ? kWireKeyLifetime : kWireKeyScope);
  cert.identity_scope = certificateScope(cert.identity_scope, cert.lifetime);
  cert.lifetime = lifetimeOfScope(cert.identity_scope);
  return cert;
}

base::Result<void> SaveTeamCertificate(const std::string& path, const TeamCertificate& cert) {
  std::string data = TeamCertificateJSON(cert, /*indent=*/true);
  data.push_back('\n');
  return atomicWriteFileMode(path, data, 0600);
}

base::Result<TeamCertificate> LoadTeamCertificate(const std::string& path) {
  std::string data = TRY(base::ReadFile(path));
  auto cert = ParseTeamCertificateJSON(data);
  if (!cert) return base::Fail(base::Errorf("parse certificate {}: {}", path, cert.error()));
  return cert;
}

base::Result<std::string> EncodeTeamCertificateHeader(const TeamCertificate& cert) {
  // The compact form follows scope_wire_key too, so a legacy certificate sent in a header still
  // verifies at the other end.
  return base::Base64Encode(TeamCertificateJSON(cert, /*indent=*/false), base::Base64::kStd);
}

base::Result<TeamCertificate> DecodeTeamCertificateHeader(std::string_view header) {
  // The header uses padded base64, unlike the signature inside it. The separate message prefixes
  // tell a bad encoding from bad JSON.
  auto raw = base::Base64Decode(header, base::Base64::kStd);
  if (!raw) return base::Fail(base::Errorf("decode certificate header: {}", raw.error()));
  auto cert = ParseTeamCertificateJSON(*raw);
  if (!cert) return base::Fail(base::Errorf("parse certificate header: {}", cert.error()));
  return cert;
}

}  // namespace vrelid
