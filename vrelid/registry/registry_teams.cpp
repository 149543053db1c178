// Teams and team certificates. The namespace controller creates and deletes teams; the team
// key changes visibility and registers and revokes certificates; a member's own key fetches
// that member's certificate.
#include <fmt/format.h>

#include "base/base64.h"
#include "base/strings.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/encoding/canonical_json.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/registry/internal/registry_json.h"
#include "vrelid/registry/internal/registry_request.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/registry/registry_request.h"

namespace vrelid {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Builds the path of one team, with tail added as it stands. A caller that puts a value into tail
// escapes it first, as the certificate and member lookups do. The domain is canonicalized and the
// name trimmed here, so callers may pass both as typed. With tail "/visibility" the result is
// /v1/namespaces/<domain>/teams/<name>/visibility.
std::string teamPath(std::string_view domain, std::string_view name, std::string_view tail = "") {
  return "/v1/namespaces/" + EscapePathSegment(canonicalizeDomain(domain)) + "/teams/" +
         EscapePathSegment(base::Trimmed(name)) + std::string(tail);
}

// A blank reason gives no body at all, not an empty reason member, so DeleteTeam sends its request
// without a body.
std::optional<std::string> reasonBody(std::string_view reason) {
  std::string r = base::Trimmed(reason);
  if (r.empty()) return std::nullopt;
  return wire::Dump(ordered_json{{"reason", r}});
}

// Tests the domain in the same canonical form that teamPath puts in the path, so input that
// reduces to nothing is refused before anything is signed or sent.
base::Result<void> requireDomainAndTeam(std::string_view domain, std::string_view name) {
  if (canonicalizeDomain(domain).empty()) return base::Fail("domain is required");
  if (base::IsBlank(name)) return base::Fail("team name is required");
  return {};
}

}  // namespace

base::Result<RegistryTeam> RegistryClient::CreateTeam(
    const base::Context& ctx, std::string_view registry_url, std::string_view domain,
    std::string_view name_in, std::string_view display_name, std::string_view team_did_key,
    std::string_view controller_key) {
  TRY(requireDomainAndTeam(domain, name_in));
  if (controller_key.empty()) return base::Fail("controller signing key is required");
  std::string name = base::Trimmed(name_in);
  // The same trimmed name goes into the signed fields and the body, so stray spaces in name_in
  // cannot make the two differ.
  RegistryHeaders headers =
      TRY(signedNamespaceHeaders(domain, "create_team", controller_key, {{"name", name}}));
  ordered_json body{{"name", name}};
  // A blank display name is left out instead of being sent empty. The body is an ordered_json, so
  // when present it stays between name and team_did_key.
  if (!base::IsBlank(display_name)) body["display_name"] = base::Trimmed(display_name);
  body["team_did_key"] = base::Trimmed(team_did_key);
  // A new team is requested as private; SetTeamVisibility is the separate step, signed with the
  // team key, that makes it public.
  body["visibility"] = "private";
  json out;
  TRY(requestJSON(ctx, *this,
                  {"POST", std::string(registry_url),
                   "/v1/namespaces/" + EscapePathSegment(canonicalizeDomain(domain)) + "/teams",
                   headers, wire::Dump(body)},
                  &out));
  return decodeJSONAs<RegistryTeam>(out);
}

base::Result<RegistryTeam> RegistryClient::SetTeamVisibility(
    const base::Context& ctx, std::string_view registry_url, std::string_view domain,
    std::string_view name, std::string_view visibility_in, std::string_view team_key) {
  TRY(requireDomainAndTeam(domain, name));
  std::string visibility = base::Trimmed(visibility_in);
  // The match is exact after trimming: " public " passes, while "Public" is refused.
  if (visibility != "public" && visibility != "private") {
    return base::Fail("visibility must be 'public' or 'private'");
  }
  if (team_key.empty()) return base::Fail("team signing key is required");
  // The team is signed under team_name here, whereas CreateTeam signs it under name. The new
  // visibility is signed as well, with the same trimmed value that the body carries.
  RegistryHeaders headers =
      TRY(signedNamespaceHeaders(domain, "set_team_visibility", team_key,
                                 {{"team_name", base::Trimmed(name)}, {"visibility", visibility}}));
  json out;
  TRY(requestJSON(ctx, *this,
                  {"POST", std::string(registry_url), teamPath(domain, name, "/visibility"),
                   headers, wire::Dump(ordered_json{{"visibility", visibility}})},
                  &out));
  return decodeJSONAs<RegistryTeam>(out);
}

base::Result<RegistryTeam> RegistryClient::GetTeam(const base::Context& ctx,
                                                   std::string_view registry_url,
                                                   std::string_view domain, std::string_view name) {
  json out;
  // Reading a team needs no key: the request goes out with no signed headers and no body.
  TRY(requestJSON(ctx, *this, {"GET", std::string(registry_url), teamPath(domain, name), {}, {}},
                  &out));
  return decodeJSONAs<RegistryTeam>(out);
}

base::Result<void> RegistryClient::DeleteTeam(const base::Context& ctx,
                                              std::string_view registry_url,
                                              std::string_view domain, std::string_view name,
                                              std::string_view controller_key,
                                              std::string_view reason) {
  TRY(requireDomainAndTeam(domain, name));
  if (controller_key.empty()) return base::Fail("controller signing key is required");
  RegistryHeaders headers = TRY(signedNamespaceHeaders(domain, "delete_team", controller_key,
                                                       {{"team_name", base::Trimmed(name)}}));
  // No output is asked for with nullptr, so the caller learns only success or the error.
  return requestJSON(
      ctx, *this,
      {"DELETE", std::string(registry_url), teamPath(domain, name), headers, reasonBody(reason)},
      nullptr);
}

// Builds the text that the previous member key signs when a certificate is renewed. It names both
// the old and the new certificate, so a signature holds for that one replacement. Whoever verifies
// it must rebuild the same bytes, so changing a key name or the operation value invalidates
// signatures made over the earlier text. The members are listed in alphabetical key order.
std::string CertificateRenewalText(std::string_view team_id,
                                   std::string_view previous_certificate_id,
                                   std::string_view certificate_id,
                                   std::string_view member_did_key) {
  std::pair<std::string_view, std::string_view> members[] = {
      {"certificate_id", certificate_id},
      {"member_did_key", member_did_key},
      {"operation", "renew_certificate"},
      {"previous_certificate_id", previous_certificate_id},
      {"team_id", team_id}};
  return CanonicalTextObject(members);
}

// Builds the text by which the old key agrees to a new key taking over an alias. The text has no
// new certificate id, so it can be signed before that certificate exists. Its operation value
// differs from the one in CertificateRenewalText, so a signature over one text does not fit the
// other. DecodeKeyRenewalConsent expects exactly these six members, so a change here needs one
// there.
std::string KeyRenewalConsentText(std::string_view team_id, std::string_view alias,
                                  std::string_view previous_certificate_id,
                                  std::string_view previous_member_did_key,
                                  std::string_view new_member_did_key) {
  std::pair<std::string_view, std::string_view> members[] = {
      {"alias", alias},
      {"new_member_did_key", new_member_did_key},
      {"operation", "consent_key_renewal"},
      {"previous_certificate_id", previous_certificate_id},
      {"previous_member_did_key", previous_member_did_key},
      {"team_id", team_id}};
  return CanonicalTextObject(members);
}

namespace {
// The prefix contains dots of its own, so the decoder strips it before it looks for the dot
// between text and signature.
constexpr std::string_view kConsentPrefix = "vrel-renewal-consent.v1.";
// A printed consent is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxConsentWord = 4096;
}  // namespace

// Packs the consent into one printable word: the prefix, the text in base64url, a dot, and the
// signature in base64url. The holder of the previous key makes it, and the new key is named only
// by its did:key, so neither private key has to be handed over.
base::Result<std::string> EncodeKeyRenewalConsent(std::string_view team_id, std::string_view alias,
                                                  std::string_view previous_certificate_id,
                                                  std::string_view previous_member_key,
                                                  std::string_view new_member_did_key) {
  // The key must be the 64-byte Ed25519 form, the seed followed by the public key. The size is
  // checked before the key is used to derive a public key or to sign.
  if (previous_member_key.size() != 64) return base::Fail("the previous signing key is required");
  // The previous did:key is computed from the signing key instead of being taken from the caller,
  // so the text names the key that signs it. The decoder relies on this when it picks the key to
  // verify with.
  std::string text = KeyRenewalConsentText(
      base::Trimmed(team_id), base::Trimmed(alias), base::Trimmed(previous_certificate_id),
      ComputeDIDKey(Ed25519PublicKeyOf(previous_member_key)), base::Trimmed(new_member_did_key));
  // The signature covers the raw text, not its base64 form, so the decoder verifies the decoded
  // bytes.
  std::string signature = TRY(Ed25519Sign(previous_member_key, text));
  return std::string(kConsentPrefix) + base::Base64Encode(text, base::Base64::kURLRaw) + "." +
         base::Base64Encode(signature, base::Base64::kURLRaw);
}

// Takes the word apart and returns its fields only after the shape, the canonical form and the
// signature have all passed. The fields are what the previous key signed; comparing them with the
// team, alias or certificate at hand is left to the caller.
base::Result<KeyRenewalConsent> DecodeKeyRenewalConsent(std::string_view word_in) {
  std::string word = base::Trimmed(word_in);
  auto invalid = [](std::string_view why) {
    return base::Fail(fmt::format("invalid renewal consent: {}", why));
  };
  // The limit applies to the trimmed word and comes before any decoding, so oversized input costs
  // little. A word of 4096 bytes passes this test and one of 4097 does not.
  if (word.size() > kMaxConsentWord) return invalid("too long");
  if (!word.starts_with(kConsentPrefix)) {
    return invalid(fmt::format("it does not start with {}", kConsentPrefix));
  }
  // rest is a view into word, so word must stay alive and unchanged while the parts are decoded.
  std::string_view rest = std::string_view(word).substr(kConsentPrefix.size());
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return invalid("its signature is missing");
  auto text = base::Base64Decode(rest.substr(0, dot), base::Base64::kURLRaw);
  auto signature = base::Base64Decode(rest.substr(dot + 1), base::Base64::kURLRaw);
  if (!text || !signature) return invalid("it is not base64url");
  auto doc = wire::Parse(*text);
  if (!doc || !doc->is_object()) return invalid("its text is not a JSON object");
  KeyRenewalConsent out;
  // Copies one member, refusing it when it is missing, not a string or blank. The value is not
  // trimmed, because the canonical comparison below needs it exactly as signed.
  auto field = [&](const char* key, std::string* to) -> bool {
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_string() || base::IsBlank(it->get<std::string>())) {
      return false;
    }
    *to = it->get<std::string>();
    return true;
  };
  std::string operation;
  // Six is the five output fields plus operation. With all six found, a larger size means an extra
  // member, which would otherwise be dropped without notice.
  if (!field("team_id", &out.team_id) || !field("alias", &out.alias) ||
      !field("previous_certificate_id", &out.previous_certificate_id) ||
      !field("previous_member_did_key", &out.previous_member_did_key) ||
      !field("new_member_did_key", &out.new_member_did_key) || !field("operation", &operation) ||
      operation != "consent_key_renewal" || doc->size() != 6) {
    return invalid("its text is not a key renewal consent");
  }
  // Only the exact signed text counts: the fields are written again and compared.
  if (KeyRenewalConsentText(out.team_id, out.alias, out.previous_certificate_id,
                            out.previous_member_did_key, out.new_member_did_key) != *text) {
    // Text with extra spaces or its members in another order parses to the same fields but ends
    // here, because its bytes differ from the rebuilt text.
    return invalid("its text is not in canonical form");
  }
  // The key to verify with comes from the text itself, so success shows that the holder of the
  // named previous key signed exactly these bytes.
  auto pub = ExtractPublicKey(out.previous_member_did_key);
  if (!pub || !Ed25519Verify(*pub, *text, *signature)) {
    return invalid("it is not signed by the previous key it names");
  }
  // The word carries the signature in base64url, but it is returned in the standard alphabet
  // without padding, the form RegisterCertificate gives a renewal signature it makes itself.
  out.signature = base::Base64Encode(*signature, base::Base64::kStdRaw);
  return out;
}

// Posts a certificate under the team key, with an optional renewal proof from the previous member
// key. A null renewal means a plain registration, and the body then has no renewal member.
base::Result<void> RegistryClient::RegisterCertificate(
    const base::Context& ctx, std::string_view registry_url, std::string_view domain,
    std::string_view team_name, const TeamCertificate* certificate, std::string_view team_key,
    const CertificateRenewalProof* renewal) {
  if (certificate == nullptr) return base::Fail("certificate is required");
  if (team_key.empty()) return base::Fail("team signing key is required");
  // The certificate is encoded before anything is signed or sent, so one that cannot be encoded
  // stops the call early.
  auto header = EncodeTeamCertificateHeader(*certificate);
  if (!header) return base::Fail(base::Errorf("encode team certificate: {}", header.error()));

  // A certificate without an identity scope falls back to its lifetime value, and
  // NormalizeIdentityScope is applied to whichever was chosen.
  std::string scope = certificate->identity_scope;
  if (base::IsBlank(scope)) scope = certificate->lifetime;
  ordered_json body{{"certificate_id", certificate->certificate_id},
                    {"member_did_key", certificate->member_did_key}};
  if (!certificate->member_did_vrel.empty()) body["member_did_vrel"] = certificate->member_did_vrel;
  if (!certificate->member_address.empty()) body["member_address"] = certificate->member_address;
  body["alias"] = certificate->alias;
  body["identity_scope"] = NormalizeIdentityScope(scope);
  if (!header->empty()) body["certificate"] = *header;
  if (renewal != nullptr) {
    std::string previous = base::Trimmed(renewal->previous_certificate_id);
    std::string signature = base::Trimmed(renewal->consent_signature);
    // A consent signature supplied by the caller is sent as given, and previous_member_key is not
    // used. Without one, the previous key must be at hand, and it signs CertificateRenewalText
    // here. The team key signs only the request headers, so it does not replace the member's
    // proof.
    if (signature.empty()) {
      std::string text = CertificateRenewalText(base::Trimmed(certificate->team_id), previous,
                                                base::Trimmed(certificate->certificate_id),
                                                base::Trimmed(certificate->member_did_key));
      signature = base::Base64Encode(TRY(Ed25519Sign(renewal->previous_member_key, text)),
                                     base::Base64::kStdRaw);
    }
    body["renewal"] = ordered_json{{"previous_certificate_id", previous}, {"signature", signature}};
  }

  RegistryHeaders headers =
      TRY(signedNamespaceHeaders(domain, "register_certificate", team_key,
                                 {{"team_name", base::Trimmed(team_name)},
                                  {"certificate_id", base::Trimmed(certificate->certificate_id)}}));
  // The result is kept instead of passed through TRY, so that one particular refusal can be turned
  // into a typed error below.
  auto posted =
      requestJSON(ctx, *this,
                  {"POST", std::string(registry_url), teamPath(domain, team_name, "/certificates"),
                   headers, wire::Dump(body)},
                  nullptr);
  if (!posted) {
    const RegistryError* re = posted.error().As<RegistryError>();
    // Both the status and the code must match: a 409 with another code is returned unchanged, as
    // is an error that is not a RegistryError.
    if (re != nullptr && re->status_code == 409 && re->HasCode("certificate_already_registered")) {
      return base::Fail(base::Error::From(CertificateAlreadyRegisteredError{
          certificate->certificate_id, re->status_code, re->message}));
    }
    return base::Fail(posted.error());
  }
  return {};
}

// Fetches a member's certificate with that member's key and checks it against the request, the
// reply and the key before returning it. A failed check returns an error and no certificate.
base::Result<TeamCertificate> RegistryClient::FetchTeamCertificate(
    const base::Context& ctx, std::string_view registry_url, std::string_view domain,
    std::string_view team_name, std::string_view certificate_id_in, std::string_view member_key) {
  TRY(requireDomainAndTeam(domain, team_name));
  std::string certificate_id = base::Trimmed(certificate_id_in);
  if (certificate_id.empty()) return base::Fail("certificate_id is required");
  if (member_key.empty()) return base::Fail("signing key is required");

  // The path is built once, because the headers sign this string and the request must use the same
  // one.
  std::string path =
      teamPath(domain, team_name, "/certificates/" + EscapePathSegment(certificate_id));
  RegistryHeaders headers = TRY(signedPathHeaders("GET", path, member_key));
  json out;
  TRY(requestJSON(ctx, *this, {"GET", std::string(registry_url), path, headers, {}}, &out));
  if (!out.is_object()) return base::Fail("decode fetched certificate: expected a JSON object");
  // The reply is used twice: row supplies the registry's team_id and revocation time, and the
  // encoded certificate supplies the content that is verified and returned.
  RegistryCertificate row = TRY(decodeJSONAs<RegistryCertificate>(out));
  std::string encoded;
  if (auto it = out.find("certificate"); it != out.end() && it->is_string()) {
    encoded = it->get<std::string>();
  }

  auto decoded = DecodeTeamCertificateHeader(base::Trimmed(encoded));
  if (!decoded) return base::Fail(base::Errorf("decode fetched certificate: {}", decoded.error()));
  TeamCertificate cert = std::move(*decoded);
  // A correctly signed certificate with another id is still refused: asking for c1 and receiving
  // c2 is an error.
  if (base::Trimmed(cert.certificate_id) != certificate_id) {
    return base::Fail(fmt::format("fetched certificate_id {} does not match requested {}",
                                  base::Quote(base::Trimmed(cert.certificate_id)),
                                  base::Quote(certificate_id)));
  }
  // The teams are compared only when the reply names one; a blank team_id in the row skips this
  // check.
  std::string reply_team = base::Trimmed(row.team_id);
  if (!reply_team.empty() && base::Trimmed(cert.team_id) != reply_team) {
    return base::Fail(
        fmt::format("fetched certificate team_id {} does not match response team_id {}",
                    base::Quote(base::Trimmed(cert.team_id)), base::Quote(reply_team)));
  }
  // The did:key is derived from the caller's private key, so a certificate issued to another
  // member is refused even if the rest of it is valid.
  std::string own = didKeyOfPrivateKey(member_key);
  if (base::Trimmed(cert.member_did_key) != own) {
    return base::Fail(
        fmt::format("fetched certificate member_did_key {} does not match local signing key {}",
                    base::Quote(base::Trimmed(cert.member_did_key)), base::Quote(own)));
  }
  auto team_pub = ExtractPublicKey(base::Trimmed(cert.team_did_key));
  if (!team_pub) {
    return base::Fail(
        base::Errorf("decode fetched certificate team_did_key: {}", team_pub.error()));
  }
  if (auto verified = VerifyTeamCertificate(&cert, *team_pub); !verified) {
    return base::Fail(base::Errorf("verify fetched certificate: {}", verified.error()));
  }
  // A certificate the registry has revoked is no proof of membership any more.
  if (!base::IsBlank(row.revoked_at)) {
    // Revocation is read from the registry's row, since the signature on a certificate still
    // verifies after it is revoked. Any text that is not blank counts, and it is shown without
    // being parsed as a time.
    return base::Fail(fmt::format("fetched certificate {} was revoked at {}",
                                  base::Quote(certificate_id), base::Trimmed(row.revoked_at)));
  }
  return cert;
}

base::Result<std::vector<RegistryCertificate>> RegistryClient::ListCertificates(
    const base::Context& ctx, std::string_view registry_url, std::string_view domain,
    std::string_view team_name, bool active_only) {
  std::string path = teamPath(domain, team_name, "/certificates");
  // The filter is left to the registry; no rows are dropped here by their revoked_at value.
  if (active_only) path += "?active_only=true";
  json out;
  TRY(requestJSON(ctx, *this, {"GET", std::string(registry_url), path, {}, {}}, &out));
  if (!out.is_object()) return base::Fail("decode certificate list: expected a JSON object");
  auto it = out.find("certificates");
  // A missing or null list counts as an empty one, so {"certificates": null} gives an empty
  // vector, while a reply that is not an object is an error.
  if (it == out.end() || it->is_null()) return std::vector<RegistryCertificate>{};
  return decodeJSONListAs<RegistryCertificate>(*it);
}

// Looks a member up by alias without a key. The trimmed alias is escaped as a path segment because
// it goes into the tail, which teamPath does not escape.
base::Result<TeamMemberReference> RegistryClient::ResolveTeamMember(const base::Context& ctx,
                                                                    std::string_view registry_url,
                                                                    std::string_view domain,
                                                                    std::string_view team_name,
                                                                    std::string_view alias) {
  TRY(requireDomainAndTeam(domain, team_name));
  if (base::IsBlank(alias)) return base::Fail("alias is required");
  json out;
  TRY(requestJSON(
      ctx, *this,
      {"GET",
       std::string(registry_url),
       teamPath(domain, team_name, "/members/" + EscapePathSegment(base::Trimmed(alias))),
       {},
       {}},
      &out));
  return decodeJSONAs<TeamMemberReference>(out);
}

base::Result<void> RegistryClient::RevokeCertificate(
    const base::Context& ctx, std::string_view registry_url, std::string_view domain,
    std::string_view team_name, std::string_view certificate_id_in, std::string_view team_key) {
  std::string certificate_id = base::Trimmed(certificate_id_in);
  if (certificate_id.empty()) return base::Fail("certificate_id is required");
  if (team_key.empty()) return base::Fail("team signing key is required");
  // The path is the same for every certificate of the team, so the id travels in the body. The
  // same trimmed id is signed, which ties the signature to the certificate being revoked.
  RegistryHeaders headers = TRY(signedNamespaceHeaders(
      domain, "revoke_certificate", team_key,
      {{"team_name", base::Trimmed(team_name)}, {"certificate_id", certificate_id}}));
  return requestJSON(
      ctx, *this,
      {"POST", std::string(registry_url), teamPath(domain, team_name, "/certificates/revoke"),
       headers, wire::Dump(ordered_json{{"certificate_id", certificate_id}})},
      nullptr);
}

}  // namespace vrelid
