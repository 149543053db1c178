/*
 * Turns named values into the exact JSON text that is signed, and makes or checks signatures over
 * that text. A layout table fixes which members appear, in what order, of what kind and with which
 * escaping; Write walks the table, so a signer and a verifier holding the same values get the same
 * bytes. The certificate and encryption key functions gather values into an object, pass it
 * through Write and hand the text to Ed25519. Changing a member's name, place, kind or omission
 * rule changes the signed bytes, so signatures made over the earlier text no longer verify.
 */
#include "stack/signed_layouts.h"

#include <fmt/format.h>

#include <array>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/x25519.h"
#include "vrelid/encoding/base58.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/identity/identifiers.h"

namespace stack::layouts {

using json = nlohmann::json;

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is not one
// (cut short, overlong, a surrogate, above U+10FFFF or a stray continuation byte).
size_t utf8SequenceLength(std::string_view s) {
  // This reads without a bounds check; cont tests the index first, so a sequence cut short at the
  // end of the text gives false instead of a read past it.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  // Needs at least one byte in the text. The loop in writeString calls only while a byte is left.
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong forms of ASCII, so they match no case and end at 0, as do
  // F5 and above.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // The narrowed second-byte ranges here and below do the strict part. After E0 or F0 a lower byte
  // would be overlong, after ED a higher one is a surrogate, and after F4 a higher one passes
  // U+10FFFF. For example ED A0 80 would be U+D800; A0 is above 9F, so the result is 0.
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Appends the text as a quoted JSON string. The two escape modes differ in just two places: how a
// malformed byte is replaced, and whether U+2028 and U+2029 are escaped. Everything else, such as
// a slash, DEL or an accented letter, goes out as it stands, since one extra escape would change
// the signed bytes.
void writeString(std::string& out, std::string_view s, Escape escape) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
      ++i;
      continue;
    }
    size_t n = utf8SequenceLength(s.substr(i));
    // Only one byte is consumed for a malformed sequence, and the scan resumes at the next. A lone
    // E2 80 therefore yields two replacements, one for each byte.
    if (n == 0) {
      // kGeneral writes the six ASCII characters of the escape, while kFixed writes the three
      // UTF-8 bytes of U+FFFD itself. The two modes thus sign different bytes for the same
      // malformed input.
      out += escape == Escape::kGeneral ? "\\ufffd" : "\xef\xbf\xbd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    // These are the UTF-8 bytes of U+2028, and the next branch holds those of U+2029. Under kFixed
    // both fall through to the plain append.
    if (escape == Escape::kGeneral && seq == "\xe2\x80\xa8") {
      out += "\\u2028";
    } else if (escape == Escape::kGeneral && seq == "\xe2\x80\xa9") {
      out += "\\u2029";
    } else {
      out.append(seq);
    }
    i += n;
  }
  out.push_back('"');
}

// Decides whether a member vanishes from the text altogether. An absent value is dropped under
// every rule but kAlways. kPresent drops nothing else, so a present empty string is still written
// under it; kNonEmpty also drops "", and kNonBlank also drops a string of blanks.
bool leftOut(const Member& m, const json* v) {
  if (v == nullptr) return m.when != When::kAlways;
  // The emptiness rules look at strings only. A present value of another type is kept, so that
  // Write can check its type.
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    if (m.when == When::kNonEmpty) return s.empty();
    if (m.when == When::kNonBlank) return base::IsBlank(s);
  }
  return false;
}

}  // namespace

// Builds a compact JSON object with no spaces, in the order of the layout and not of the values.
// Nothing is sorted here, so the tables must list their members in the signed order, which is byte
// order of the names. Values the layout doesn't name are ignored; UnknownMember is the way to find
// them. The first value of the wrong type ends the call with an error naming the layout and the
// member.
base::Result<std::string> Write(const Layout& layout, const json& values) {
  if (!values.is_object())
    return base::Fail(fmt::format("{}: values must be an object", layout.name));
  std::string out = "{";
  bool first = true;
  for (const Member& m : layout.members) {
    auto it = values.find(m.name);
    const json* v = it == values.end() ? nullptr : &*it;
    // For this kind an explicit null counts as absent, and both come out as null unless the
    // member's rule leaves it out. For kText a null stays a value and is refused below as not a
    // string.
    if (m.kind == Kind::kTextOrNull && v != nullptr && v->is_null()) v = nullptr;
    if (leftOut(m, v)) continue;
    // The comma depends on what has been written, not on the position in the table, so leaving out
    // the first member doesn't produce a leading comma.
    if (!first) out.push_back(',');
    first = false;
    writeString(out, m.name, layout.escape);
    out.push_back(':');
    auto wrong = [&](std::string_view want) {
      return base::Fail(fmt::format("{}: {} must be {}", layout.name, m.name, want));
    };
    switch (m.kind) {
      case Kind::kText:
        // An absent member that must appear is signed as an empty string, so absent and "" give
        // the same bytes.
        if (v == nullptr) {
          out += "\"\"";
        } else if (v->is_string()) {
          writeString(out, v->get_ref<const std::string&>(), layout.escape);
        } else {
          return wrong("a string");
        }
        break;
      case Kind::kTextOrNull:
        if (v == nullptr) {
          out += "null";
        } else if (v->is_string()) {
          writeString(out, v->get_ref<const std::string&>(), layout.escape);
        } else {
          return wrong("a string or null");
        }
        break;
      case Kind::kInt:
        // An integer has no default, so an absent value that wasn't left out is an error. A
        // floating-point value such as 1.0 is refused too.
        if (v == nullptr || !v->is_number_integer()) return wrong("an integer");
        // Signed and unsigned values are printed from their own 64-bit types; reading an unsigned
        // value above the int64 maximum as signed would print a negative number.
        out += v->is_number_unsigned() ? std::to_string(v->get<uint64_t>())
                                       : std::to_string(v->get<int64_t>());
        break;
      case Kind::kBool:
        // An absent flag that wasn't left out is signed as false, but an explicit null is an
        // error.
        if (v != nullptr && !v->is_boolean()) return wrong("true or false");
        out += v != nullptr && v->get<bool>() ? "true" : "false";
        break;
      case Kind::kTextList: {
        // An empty list is valid and gives []. The elements keep their given order, so the same
        // strings in another order sign differently.
        if (v == nullptr || !v->is_array()) return wrong("a list of strings");
        out.push_back('[');
        for (size_t i = 0; i < v->size(); ++i) {
          if (!(*v)[i].is_string()) return wrong("a list of strings");
          if (i > 0) out.push_back(',');
          writeString(out, (*v)[i].get_ref<const std::string&>(), layout.escape);
        }
        out.push_back(']');
        break;
      }
    }
  }
  out.push_back('}');
  return out;
}

// Returns the first key that the layout doesn't name, or nothing if each key is known. A value
// that isn't an object also gives nothing; that error is left to Write.
std::optional<std::string> UnknownMember(const Layout& layout, const json& values) {
  if (!values.is_object()) return std::nullopt;
  for (const auto& [key, value] : values.items()) {
    bool known = false;
    for (const Member& m : layout.members) known = known || m.name == key;
    if (!known) return key;
  }
  return std::nullopt;
}

// --- the layouts ------------------------------------------------------------------------------

namespace {
// Shortens the tables below. A member made without a rule is kAlways, so it appears even when its
// value is absent.
constexpr Member text(std::string_view name, When when = When::kAlways) {
  return {name, Kind::kText, when};
}
}  // namespace

// With short values the signed text looks like {"body_sha256":"ab","team_id":"t","timestamp":"x"}.
const Layout kTeamRequest{
    "team request", Escape::kGeneral, {text("body_sha256"), text("team_id"), text("timestamp")}};
const Layout kIdentityRequest{"identity request",
                              Escape::kGeneral,
                              {text("body_sha256"), text("did_vrel"), text("timestamp")}};
const Layout kOnboardingRequest{
    "onboarding request",
    Escape::kGeneral,
    {text("body_sha256"), text("method"), text("path"), text("timestamp")}};

// Finds the layout whose name is the operation word itself, or returns nullptr for an unknown
// word. The pointer refers to a static table, so it stays valid after the call and must not be
// freed. Note the two rules for default_delivery_origin: "register" leaves an empty one out, while
// "update_namespace" signs it as "". The array size is written out, so a new operation needs the
// count raised as well.
const Layout* RegistryMutation(std::string_view operation) {
  // Namespace-form writes sign {domain, operation, timestamp} plus their own members; address
  // writes sign {domain, name, operation, timestamp}.
  static const std::array<Layout, 10> kLayouts = {{
      {"register",
       Escape::kFixed,
       {text("default_delivery_origin", When::kNonEmpty), text("domain"), text("operation"),
        text("timestamp")}},
      {"update_namespace",
       Escape::kFixed,
       {text("default_delivery_origin"), text("domain"), text("operation"), text("timestamp")}},
      {"delete_namespace", Escape::kFixed, {text("domain"), text("operation"), text("timestamp")}},
      {"register_address",
       Escape::kFixed,
       {text("domain"), text("name"), text("operation"), text("timestamp")}},
      {"delete_address",
       Escape::kFixed,
       {text("domain"), text("name"), text("operation"), text("timestamp")}},
      {"create_team",
       Escape::kFixed,
       {text("domain"), text("name"), text("operation"), text("timestamp")}},
      {"set_team_visibility",
       Escape::kFixed,
       {text("domain"), text("operation"), text("team_name"), text("timestamp"),
        text("visibility")}},
      {"delete_team",
       Escape::kFixed,
       {text("domain"), text("operation"), text("team_name"), text("timestamp")}},
      {"register_certificate",
       Escape::kFixed,
       {text("certificate_id"), text("domain"), text("operation"), text("team_name"),
        text("timestamp")}},
      {"revoke_certificate",
       Escape::kFixed,
       {text("certificate_id"), text("domain"), text("operation"), text("team_name"),
        text("timestamp")}},
  }};
  for (const Layout& l : kLayouts) {
    if (l.name == operation) return &l;
  }
  return nullptr;
}

// The two kTextOrNull members may be null, so an entry with no predecessor can still be written.
// The seq value must be given as an integer.
const Layout kDidLogEntry{"did log entry",
                          Escape::kFixed,
                          {text("authorized_by"),
                           text("did_vrel"),
                           text("new_did_key"),
                           text("operation"),
                           {"prev_entry_hash", Kind::kTextOrNull},
                           {"previous_did_key", Kind::kTextOrNull},
                           {"seq", Kind::kInt},
                           text("state_hash"),
                           text("timestamp")}};
// DidStateHash hashes the text of this layout, so any change here changes each state hash.
const Layout kDidState{"did state", Escape::kFixed, {text("current_did_key"), text("did_vrel")}};

const Layout kTeamServiceRegister{"team service registration",
                                  Escape::kGeneral,
                                  {{"dry_run", Kind::kBool},
                                   text("operation"),
                                   text("service_url"),
                                   text("timestamp"),
                                   text("vrelid_team_id")}};
// A blank or absent controller_scope leaves no trace in the signed text, rather than appearing as
// "".
const Layout kTeamProjectionDelete{"team projection delete",
                                   Escape::kGeneral,
                                   {text("controller_scope", When::kNonBlank),
                                    {"dry_run", Kind::kBool},
                                    text("operation"),
                                    text("timestamp"),
                                    text("vrelid_team_id")}};

const Layout kClaimIdentity{"claim identity payload",
                            Escape::kGeneral,
                            {text("address_name"),
                             text("current_did_key"),
                             text("did_vrel"),
                             text("domain"),
                             {"dry_run", Kind::kBool},
                             text("identity_custody"),
                             text("operation"),
                             text("registry_url"),
                             text("timestamp")}};
// Differs from the claim identity payload in carrying identity_proof_hash and namespace_custody
// where that one has identity_custody.
const Layout kClaimNamespace{"claim namespace payload",
                             Escape::kGeneral,
                             {text("address_name"),
                              text("current_did_key"),
                              text("did_vrel"),
                              text("domain"),
                              {"dry_run", Kind::kBool},
                              text("identity_proof_hash"),
                              text("namespace_custody"),
                              text("operation"),
                              text("registry_url"),
                              text("timestamp")}};

namespace {
// Short name for the rule used by the text members of the two layouts below: a value that is
// absent, empty or only blanks is left out. The rule only tests for blanks and trims nothing, so "
// a " is signed with its spaces.
constexpr When kOpt = When::kNonBlank;
}  // namespace

const Layout kA2APublication{
    "a2a publication", Escape::kGeneral, {text("address", kOpt),
                                          text("assertion_id", kOpt),
                                          text("authority_source", kOpt),
                                          text("card_digest", kOpt),
                                          text("card_digest_alg", kOpt),
                                          text("card_revision", kOpt),
                                          text("card_url", kOpt),
                                          text("current_did_key", kOpt),
                                          {"default_for_host", Kind::kBool},
                                          text("delegation_digest", kOpt),
                                          text("delegation_id", kOpt),
                                          text("did_vrel", kOpt),
                                          text("expires_at", kOpt),
                                          text("gateway_identity", kOpt),
                                          text("identity_custody", kOpt),
                                          text("operation", kOpt),
                                          text("published_at", kOpt),
                                          text("registry_url", kOpt),
                                          text("route_id", kOpt),
                                          text("rpc_url", kOpt),
                                          text("signer_did", kOpt),
                                          text("signer_kid", kOpt),
                                          text("status", kOpt),
                                          text("tenant", kOpt)}};
// The allowed_operations list uses kPresent because the blank test applies to strings only: an
// absent list is left out, while an empty one is signed as [].
const Layout kA2ADelegation{"a2a delegation",
                            Escape::kGeneral,
                            {text("address", kOpt),
                             {"allowed_operations", Kind::kTextList, When::kPresent},
                             text("authority_source", kOpt),
                             text("card_digest", kOpt),
                             text("card_digest_alg", kOpt),
                             text("card_url", kOpt),
                             text("custody_mode", kOpt),
                             text("delegated_gateway_identity", kOpt),
                             text("delegation_id", kOpt),
                             text("delegator_current_did_key", kOpt),
                             text("delegator_did_vrel", kOpt),
                             text("expires_at", kOpt),
                             text("issued_at", kOpt),
                             text("operation", kOpt),
                             text("registry_url", kOpt),
                             text("revocation_reason", kOpt),
                             text("revoked_at", kOpt),
                             text("route_id", kOpt),
                             text("rpc_url", kOpt),
                             text("signer_did", kOpt),
                             text("signer_kid", kOpt),
                             text("status", kOpt)}};

// An empty member_address or member_did_vrel is left out of the signed text.
// IssueCertificateHeader leaves the same members out of the header, and a reader gets "" for them,
// so both sides build the same text.
const Layout kCertificate{"team certificate",
                          Escape::kFixed,
                          {text("alias"),
                           text("certificate_id"),
                           text("identity_scope"),
                           text("issued_at"),
                           text("member_address", When::kNonEmpty),
                           text("member_did_key"),
                           text("member_did_vrel", When::kNonEmpty),
                           text("team_did_key"),
                           text("team_id"),
                           {"version", Kind::kInt}}};
// Has lifetime where the current form has identity_scope; the other members are the same.
// VerifyCertificateHeader needs this layout to accept certificates signed in the older form.
const Layout kLegacyCertificate{"legacy team certificate",
                                Escape::kFixed,
                                {text("alias"),
                                 text("certificate_id"),
                                 text("issued_at"),
                                 text("lifetime"),
                                 text("member_address", When::kNonEmpty),
                                 text("member_did_key"),
                                 text("member_did_vrel", When::kNonEmpty),
                                 text("team_did_key"),
                                 text("team_id"),
                                 {"version", Kind::kInt}}};

// Here version is text, unlike the integer in the certificates. The identity_stable_id member uses
// kPresent, so even an empty string would be signed; CheckEncryptionKeyAssertion therefore removes
// a null one before it calls Write.
const Layout kEncryptionKeyAssertion{
    "encryption key assertion",
    Escape::kGeneral,
    {text("algorithm"), text("created_at"), text("custody", When::kNonBlank),
     text("encryption_key_id"), text("encryption_public_key"), text("expires_at"),
     text("identity_did"), text("identity_stable_id", When::kPresent), text("not_before"),
     text("operation"), text("previous_encryption_key_id", When::kNonBlank), text("version")}};

const Layout kCertificateRenewal{"certificate renewal",
                                 Escape::kGeneral,
                                 {text("certificate_id"), text("member_did_key"), text("operation"),
                                  text("previous_certificate_id"), text("team_id")}};

const Layout kDidLogRestore{
    "did log restore",
    Escape::kGeneral,
    {text("did_vrel"), text("head_entry_hash"), text("operation"), text("timestamp")}};

// Names both the previous and the new member key along with the previous certificate, so the
// signed text covers that exact change of key.
const Layout kKeyRenewalConsent{
    "key renewal consent",
    Escape::kGeneral,
    {text("alias"), text("new_member_did_key"), text("operation"), text("previous_certificate_id"),
     text("previous_member_did_key"), text("team_id")}};

// Plain text rather than JSON: three lines in a fixed order with no newline at the end, as in
// "T\nGET\n/p".
std::string SignedGet(std::string_view timestamp, std::string_view method, std::string_view path) {
  return fmt::format("{}\n{}\n{}", timestamp, method, path);
}

// --- checks -----------------------------------------------------------------------------------

bool SignedBy(std::string_view did_key, std::string_view text, std::string_view signature_b64) {
  // An unreadable key, undecodable base64 and a signature that doesn't match all give false, so a
  // caller can't tell these cases apart.
  auto pub = vrelid::ExtractPublicKey(did_key);
  if (!pub) return false;
  // The signature is expected as unpadded base64; blanks around it are tolerated.
  auto sig = base::Base64Decode(base::TrimSpace(signature_b64), base::Base64::kStdRaw);
  return sig && vrelid::Ed25519Verify(*pub, text, *sig);
}

std::string Sha256Hex(std::string_view data) { return base::HexEncode(vrelid::Sha256(data)); }

// Hashes the key bytes as given, keeps the first 20 of the 32 digest bytes and writes them in
// Base58 after the prefix. The result depends on the key alone, so the same key gives the same
// identifier each time.
std::string StableIDOf(std::string_view public_key) {
  return "did:vrel:" + vrelid::Base58Encode(vrelid::Sha256(public_key).substr(0, 20));
}

// Hashes the signed form of the state, not a loose joining of the two strings. Both values are
// strings, so Write has nothing to refuse and the empty fallback isn't reached.
std::string DidStateHash(std::string_view did_vrel, std::string_view did_key) {
  return Sha256Hex(
      Write(kDidState, json{{"current_did_key", did_key}, {"did_vrel", did_vrel}}).value_or(""));
}

namespace {

// A missing member and one of another type both read as "". Callers that must tell these from a
// real empty string have to check the member themselves first.
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// "global" or "local" for a valid scope word (the legacy lifetimes included), else "".
std::string scopeOf(std::string_view word) {
  // Case and outer blanks don't matter: " Persistent " becomes "persistent" and gives "global".
  std::string s = base::ToLowerASCII(base::TrimSpace(word));
  if (s == "global" || s == "persistent") return "global";
  if (s == "local" || s == "ephemeral") return "local";
  return "";
}

// Gathers the members that both certificate forms share; the caller adds identity_scope or
// lifetime. The version is fixed at 1 here and not taken from a header, so a signature made over
// any other version fails to verify.
json certificatePayloadValues(const Certificate& c) {
  return json{{"alias", c.alias},
              {"certificate_id", c.certificate_id},
              {"issued_at", c.issued_at},
              {"member_address", c.member_address},
              {"member_did_key", c.member_did_key},
              {"member_did_vrel", c.member_did_vrel},
              {"team_did_key", c.team_did_key},
              {"team_id", c.team_id},
              {"version", 1}};
}

}  // namespace

// Decodes the header, reads its members and rebuilds the signed text from them, so the member
// order and spacing of the header's JSON don't affect the result. The key used is the team_did_key
// that the header itself carries. A returned certificate has its scope normalised to "global" or
// "local".
base::Result<Certificate> VerifyCertificateHeader(std::string_view header) {
  auto raw = base::Base64Decode(base::TrimSpace(header), base::Base64::kStd);
  if (!raw) return base::Fail(base::Errorf("decode certificate header: {}", raw.error()));
  // A parse failure becomes a discarded value, so bad JSON and JSON that isn't an object share one
  // error below.
  json j = vrelid::wire::Parse(*raw).value_or(json(json::value_t::discarded));
  if (j.is_discarded() || !j.is_object())
    return base::Fail("certificate header is not a JSON object");
  // The values are matched to the struct's fields by position, so their order must follow its
  // declaration. The empty string holds the place of identity_scope, which is set once the scope
  // word has been checked.
  Certificate c{str(j, "certificate_id"),  str(j, "team_id"),
                str(j, "team_did_key"),    str(j, "member_did_key"),
                str(j, "member_did_vrel"), str(j, "member_address"),
                str(j, "alias"),           "",
                str(j, "issued_at"),       str(j, "signature")};
  std::string scope_word = str(j, "identity_scope");
  // The older word is consulted only when identity_scope is missing or blank. A nonblank but
  // unknown scope is refused even if lifetime is valid.
  if (base::IsBlank(scope_word)) scope_word = str(j, "lifetime");
  c.identity_scope = scopeOf(scope_word);
  if (c.identity_scope.empty()) return base::Fail("certificate identity_scope is invalid");

  // The current form signs identity_scope; the legacy form signs the derived lifetime.
  json values = certificatePayloadValues(c);
  values["identity_scope"] = c.identity_scope;
  std::string current = Write(kCertificate, values).value_or("");
  values.erase("identity_scope");
  // Rebuilt from the normalised scope, not copied from the header: "Persistent" in a header
  // becomes "global" and then "persistent" in the text to check.
  values["lifetime"] = c.identity_scope == "global" ? "persistent" : "ephemeral";
  std::string legacy = Write(kLegacyCertificate, values).value_or("");
  // The legacy text is tried only after the current one fails, whichever scope word the header
  // used. Either match is enough.
  if (!SignedBy(c.team_did_key, current, c.signature) &&
      !SignedBy(c.team_did_key, legacy, c.signature)) {
    return base::Fail("certificate signature verification failed");
  }
  return c;
}

// Signs the current form only and returns it as base64 of a JSON object, which
// VerifyCertificateHeader can read back. An unknown scope, or a failure to make the identifier,
// the text or the signature, ends the call with an error and no header.
base::Result<std::string> IssueCertificateHeader(
    std::string_view team_private_key, std::string_view team_id, std::string_view member_did_key,
    std::string_view member_did_vrel, std::string_view member_address, std::string_view alias,
    std::string_view identity_scope) {
  Certificate c;
  c.certificate_id = TRY(vrelid::GenerateUUID4());
  c.team_id = team_id;
  // Derived from the private key that signs below, so the header can't name a key other than the
  // signer's.
  c.team_did_key = vrelid::ComputeDIDKey(vrelid::Ed25519PublicKeyOf(team_private_key));
  c.member_did_key = member_did_key;
  // Trimming comes before signing, so a value of only blanks becomes empty and is left out of both
  // the signed text and the header.
  c.member_did_vrel = base::TrimSpace(member_did_vrel);
  c.member_address = base::TrimSpace(member_address);
  c.alias = alias;
  c.identity_scope = scopeOf(identity_scope);
  if (c.identity_scope.empty()) return base::Fail("identity_scope must be global or local");
  c.issued_at = base::FormatRFC3339(base::SystemNow());
  json values = certificatePayloadValues(c);
  values["identity_scope"] = c.identity_scope;
  std::string payload = TRY(Write(kCertificate, values));
  c.signature = base::Base64Encode(TRY(vrelid::Ed25519Sign(team_private_key, payload)),
                                   base::Base64::kStdRaw);

  // An ordered object keeps the insertion order for the header. That order differs from the signed
  // one, which does no harm because the verifier rebuilds the text through Write.
  nlohmann::ordered_json out{{"version", 1},
                             {"certificate_id", c.certificate_id},
                             {"team_id", c.team_id},
                             {"team_did_key", c.team_did_key},
                             {"member_did_key", c.member_did_key}};
  if (!c.member_did_vrel.empty()) out["member_did_vrel"] = c.member_did_vrel;
  if (!c.member_address.empty()) out["member_address"] = c.member_address;
  out["alias"] = c.alias;
  out["identity_scope"] = c.identity_scope;
  out["issued_at"] = c.issued_at;
  out["signature"] = c.signature;
  // By default dump throws on malformed UTF-8, for example in the alias; the replace handler
  // substitutes U+FFFD instead.
  return base::Base64Encode(out.dump(-1, ' ', false, json::error_handler_t::replace),
                            base::Base64::kStd);
}

// Returns an empty string when the assertion passes, else the message of the first check that
// failed. Types are settled first, then fixed words, identity, key, times and last the signature,
// so the later steps can rely on the earlier ones.
std::string CheckEncryptionKeyAssertion(const json& a, std::string_view did_key,
                                        std::string_view did_vrel, base::SysTime now) {
  if (!a.is_object()) return "encryption key assertion must be an object";
  // Checked up front because str reads a missing or mistyped member as "", which would blur the
  // messages further down.
  for (const char* key :
       {"operation", "version", "identity_did", "encryption_key_id", "encryption_public_key",
        "algorithm", "created_at", "not_before", "expires_at", "signature"}) {
    if (auto it = a.find(key); it == a.end() || !it->is_string()) {
      return fmt::format("encryption key assertion {} must be a string", key);
    }
  }
  // These may be absent or null, and both are treated as not given.
  for (const char* key : {"identity_stable_id", "custody", "previous_encryption_key_id"}) {
    if (auto it = a.find(key); it != a.end() && !it->is_string() && !it->is_null()) {
      return fmt::format("encryption key assertion {} must be a string", key);
    }
  }
  if (str(a, "operation") != "publish_encryption_key")
    return "assertion operation is not publish_encryption_key";
  if (str(a, "version") != "telvo-e2ee-key-v1")
    return "unsupported encryption key assertion version";
  if (str(a, "algorithm") != "x25519") return "unsupported encryption key algorithm";
  std::string custody(base::TrimSpace(str(a, "custody")));
  if (!custody.empty() && custody != "self" && custody != "hosted_custodial") {
    return "unsupported encryption key custody";
  }
  if (str(a, "identity_did") != base::TrimSpace(did_key)) {
    return "encryption key assertion identity_did does not match current did:key";
  }
  auto stable = a.find("identity_stable_id");
  bool has_stable = stable != a.end() && stable->is_string();
  // With a did:vrel the assertion must carry the same one, compared without outer blanks. Without
  // one the member must be absent or null; even an empty string counts as present and is refused.
  if (!base::IsBlank(did_vrel)) {
    if (!has_stable || base::TrimSpace(stable->get<std::string>()) != base::TrimSpace(did_vrel)) {
      return "encryption key assertion identity_stable_id does not match did:vrel";
    }
  } else if (has_stable) {
    return "local encryption key assertions must omit identity_stable_id";
  }
  auto pub = base::Base64Decode(str(a, "encryption_public_key"), base::Base64::kStdRaw);
  if (!pub || pub->size() != 32) return "encryption_public_key must be 32 bytes of unpadded base64";
  // A low-order key would give every sender the same all-zero secret; refused here, at
  // publication, so that senders never meet it.
  if (auto usable = vrelid::X25519CheckUsablePublicKey(*pub); !usable) {
    return "encryption_public_key cannot be used: " + usable.error().Message();
  }
  // The identifier is derived from the key, so it can't be chosen freely. The label before the 32
  // key bytes keeps it distinct from a plain hash of the key. A 32-byte digest takes 43 unpadded
  // base64 characters, which makes 50 with the prefix.
  std::string key_id =
      "sha256:" + base::Base64Encode(vrelid::Sha256("telvo-e2ee-v2 encryption-key\n" + *pub),
                                     base::Base64::kStdRaw);
  if (str(a, "encryption_key_id") != key_id) {
    return "encryption_key_id does not match encryption_public_key";
  }
  auto not_before = base::ParseRFC3339(base::TrimSpace(str(a, "not_before")));
  auto expires = base::ParseRFC3339(base::TrimSpace(str(a, "expires_at")));
  auto created = base::ParseRFC3339(base::TrimSpace(str(a, "created_at")));
  if (!not_before || !expires || !created) return "invalid assertion times";
  // The validity window includes its start and excludes its end. For 10:00 to 11:00, a check at
  // 10:00 passes and one at 11:00 is expired. Equal times would leave an empty window, so they are
  // refused.
  if (*expires <= *not_before) return "expires_at must be after not_before";
  if (*created > now) return "created_at must not be in the future";
  if (*not_before > now) return "encryption key assertion is not active yet";
  if (now >= *expires) return "encryption key assertion is expired";

  // The signed members, trimmed where the layout takes them trimmed.
  json values = a;
  values.erase("signature");
  // Write refuses a null for a text member and trims nothing, so both are handled here. A null
  // custody is removed, and " self " is signed as "self".
  for (const char* key : {"identity_stable_id", "custody", "previous_encryption_key_id"}) {
    if (auto it = values.find(key); it != values.end()) {
      if (it->is_null()) {
        values.erase(it);
      } else {
        *it = std::string(base::TrimSpace(it->get<std::string>()));
      }
    }
  }
  auto text = Write(kEncryptionKeyAssertion, values);
  if (!text) return text.error().Message();
  // Uses the caller's did_key, which identity_did was matched against above, so the signature must
  // come from the identity the caller expects.
  if (!SignedBy(did_key, *text, str(a, "signature"))) {
    return "invalid encryption key assertion signature";
  }
  return "";
}

}  // namespace stack::layouts
