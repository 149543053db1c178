/*
 * Checks the method and URL, loads the local key, body and headers, signs, sends and turns the
 * reply into a flat result. Signing takes one of two paths: over the user's JSON alone, or over
 * that JSON merged with fields that describe the request and the team. The parsed URL feeds only
 * the signed fields, while the trimmed URL text itself is what gets sent. The body is loaded
 * before signing because its hash may be part of the signed payload, so it must not change between
 * the two steps.
 */
#include "workspace/identity_request.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/base64.h"
#include "base/cli_error.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/time.h"
#include "clientsetup/client.h"
#include "vrelconfig/team_certs.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/http/http.h"
#include "vrelid/identity/team_certificate.h"
#include "workspace/identity_signing.h"

namespace workspace {

namespace {

// The most of a response body read; a longer body is cut there and the user told so.
constexpr size_t kMaxResponseBodyBytes = 16 * 1024 * 1024;

// Field names a --sign object may not use with team authorisation. Each except timestamp is filled
// in by teamSignedRequestPayload; the time goes to SignRawPayload as a separate argument.
const char* const kReservedKeys[] = {"aud",         "method",    "path", "team_id",
                                     "body_sha256", "timestamp", "v"};

// Inline text is trimmed, while a file's content is taken unchanged, so a trailing newline in the
// file is hashed and sent. With neither given the result is nullopt, which the caller treats like
// an empty body.
base::Result<std::optional<std::string>> loadOptionalRequestBody(std::string_view inline_text,
                                                                 std::string_view file) {
  std::string text = base::Trimmed(inline_text);
  std::string path = base::Trimmed(file);
  if (!text.empty() && !path.empty()) {
    return base::Fail(base::UsageErrorf("use only one of --body or --body-file"));
  }
  if (!text.empty()) return std::optional<std::string>(text);
  if (!path.empty()) return std::optional<std::string>(TRY(base::ReadFile(path)));
  return std::optional<std::string>();
}

// Splits at the first colon only, so "X-Time: 12:30" gives the name "X-Time" and the value
// "12:30". An empty value is accepted, an empty name is not.
base::Result<vrelid::HTTPHeaders> parseRequestHeaderFlags(const std::vector<std::string>& values) {
  vrelid::HTTPHeaders h;
  for (const auto& v : values) {
    size_t colon = v.find(':');
    if (colon == std::string::npos) {
      return base::Fail(
          base::UsageErrorf("invalid --header {} (expected 'Name: Value')", base::Quote(v)));
    }
    std::string name = base::Trimmed(v.substr(0, colon));
    if (name.empty()) {
      return base::Fail(
          base::UsageErrorf("invalid --header {} (missing header name)", base::Quote(v)));
    }
    h.Add(name, base::Trimmed(v.substr(colon + 1)));
  }
  return h;
}

// The scheme is lower-cased; the host keeps its case and port but not the user info. The path may
// be empty, and the query has no leading "?".
struct parsedURL {
  std::string scheme, host, path, query;
};

// scheme "://" authority, path and query of an absolute URL, as written.
base::Result<parsedURL> parseRequestURL(std::string_view text) {
  std::string s = base::Trimmed(text);
  size_t sep = s.find("://");
  if (sep == std::string::npos || sep == 0) return base::Fail("no scheme");
  parsedURL u;
  u.scheme = base::ToLowerASCII(s.substr(0, sep));
  for (char c : u.scheme) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      return base::Fail("bad scheme");
    }
  }
  std::string rest = s.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  if (authority.find('@') != std::string::npos)
    authority = authority.substr(authority.rfind('@') + 1);
  if (authority.empty()) return base::Fail("no host");
  u.host = authority;
  std::string tail = end == std::string::npos ? "" : rest.substr(end);
  // The fragment is cut before the query is looked for, so in "/a#b?c" the "?" does not start a
  // query.
  if (size_t hash = tail.find('#'); hash != std::string::npos) tail.resize(hash);
  size_t q = tail.find('?');
  u.path = tail.substr(0, q);
  if (q != std::string::npos) u.query = tail.substr(q + 1);
  // Looks at the whole trimmed text, including the user info and fragment dropped above, because
  // that text is sent as the request URL.
  for (char c : s) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return base::Fail("bad character");
  }
  return u;
}

std::string requestTargetPath(const parsedURL& u) {
  std::string p = u.path.empty() ? "/" : u.path;
  if (!u.query.empty()) p += "?" + u.query;
  return p;
}

struct teamPayload {
  RawJSON payload;
  vrelid::TeamCertificate certificate;
};

// The certificate must match both the selected team and the local signing key before anything is
// built. It is returned with the payload so that authorize sends the very certificate checked
// here.
base::Result<teamPayload> teamSignedRequestPayload(const LocalSigningIdentity& id,
                                                   const parsedURL& u, std::string_view method,
                                                   std::string_view body, const RawJSON& user) {
  if (id.working_dir.empty() || id.team_id.empty()) {
    return base::Fail(
        base::UsageErrorf("--team-auth requires an vrel workspace with an active team"));
  }
  auto cert = vrelconfig::LoadTeamCertificateForTeam(id.working_dir, id.team_id);
  if (!cert) return base::Fail(base::Errorf("load active team certificate: {}", cert.error()));
  if (base::Trimmed(cert->team_id) != id.team_id) {
    return base::Fail(
        fmt::format("active team certificate team_id {} does not match selected team {}",
                    base::Quote(base::Trimmed(cert->team_id)), base::Quote(id.team_id)));
  }
  if (base::Trimmed(cert->member_did_key) != id.did_key) {
    // A mismatch caused by a key rotation gets its own error; any other falls through to the
    // general one.
    if (auto rotated = clientsetup::RotatedCertificateError(id.working_dir, *cert, id.did_key)) {
      return base::Fail(*rotated);
    }
    return base::Fail(
        fmt::format("active team certificate member_did_key {} does not match local signing key {}",
                    base::Quote(base::Trimmed(cert->member_did_key)), base::Quote(id.did_key)));
  }
  teamPayload out;
  out.certificate = *cert;
  RawJSON& p = out.payload;
  p.kind = RawJSON::Kind::kObject;
  p.members["aud"] = RawJSON::String(u.scheme + "://" + u.host);
  p.members["method"] = RawJSON::String(std::string(method));
  p.members["path"] = RawJSON::String(requestTargetPath(u));
  p.members["team_id"] = RawJSON::String(id.team_id);
  // Present without a body too, as the hash of zero bytes.
  p.members["body_sha256"] = RawJSON::String(base::HexEncode(vrelid::Sha256(body)));
  p.members["v"] = RawJSON::Number("2");
  // The user's fields go in beside the bound ones. Without the refusal, the assignment below would
  // let them replace the audience, path or body hash.
  for (const auto& [k, v] : user.members) {
    if (std::find(std::begin(kReservedKeys), std::end(kReservedKeys), k) !=
        std::end(kReservedKeys)) {
      return base::Fail(
          base::UsageErrorf("--sign field {} is reserved by --team-auth", base::Quote(k)));
    }
    p.members[k] = v;
  }
  return out;
}

// Never fails: a body that is not JSON, such as an object cut at the size limit, comes back as a
// JSON string of its text.
RawJSON decodeResponseBody(const std::string& body) {
  if (body.empty()) return RawJSON::String("");
  if (auto v = ParseRawJSON(body)) return *v;
  return RawJSON::String(body);
}

// Names differing only in case are merged: "Set-Cookie" with "a" and "set-cookie" with "b" become
// "set-cookie" with "a, b".
std::map<std::string, std::string> flattenResponseHeaders(const vrelid::HTTPHeaders& h) {
  std::map<std::string, std::vector<std::string>> grouped;
  for (const auto& [name, value] : h) {
    grouped[base::ToLowerASCII(base::Trimmed(name))].push_back(value);
  }
  std::map<std::string, std::string> out;
  for (const auto& [name, values] : grouped) {
    if (name.empty() || values.empty()) continue;
    out[name] = base::Join(values, ", ");
  }
  return out;
}

// The DIDKey authorisation headers: over the user's payload, or (team-auth) over a payload bound
// to the request and the active team certificate, which travels along.
base::Result<void> authorize(const LocalSigningIdentity& id, const parsedURL& url,
                             const std::string& method, const std::string& body_bytes,
                             const RawJSON& user, bool team_auth, vrelid::HTTPHeaders& headers) {
  std::string ts = base::FormatRFC3339(base::SystemNow());
  if (team_auth) {
    teamPayload tp = TRY(teamSignedRequestPayload(id, url, method, body_bytes, user));
    SignedRawPayload s = TRY(SignRawPayload(id.signing_key, tp.payload, ts));
    auto header = vrelid::EncodeTeamCertificateHeader(tp.certificate);
    if (!header) {
      return base::Fail(base::Errorf("encode team certificate header: {}", header.error()));
    }
    headers.Set("Authorization", fmt::format("DIDKey {} {}", s.did_key, s.signature));
    headers.Set("X-TELVO-Timestamp", s.timestamp);
    // The exact signed bytes travel along, so the receiver can check the signature without
    // rebuilding the merged payload.
    headers.Set("X-TELVO-Signed-Payload", base::Base64Encode(s.canonical, base::Base64::kURLRaw));
    headers.Set("X-VRELID-Team-Certificate", *header);
  } else {
    // The signed bytes are not put in a header here, so the receiver has to know the payload by
    // other means.
    SignedRawPayload s = TRY(SignRawPayload(id.signing_key, user, ts));
    headers.Set("Authorization", fmt::format("DIDKey {} {}", s.did_key, s.signature));
    headers.Set("X-TELVO-Timestamp", s.timestamp);
  }
  if (!id.stable_id.empty()) headers.Set("X-TELVO-DID-VREL", id.stable_id);
  return {};
}

}  // namespace

base::Result<IdentityResponse> SendIdentityRequest(const base::Context& parent,
                                                   const clientsetup::SelectionOptions& selection,
                                                   const IdentityRequestOptions& o) {
  std::string method = base::ToUpperASCII(base::Trimmed(o.method));
  if (method != "GET" && method != "POST" && method != "PUT" && method != "PATCH" &&
      method != "DELETE") {
    return base::Fail(base::UsageErrorf(
        "unsupported method {} (use GET, POST, PUT, PATCH, or DELETE)", base::Quote(o.method)));
  }
  std::string url_text = base::Trimmed(o.url);
  auto url = parseRequestURL(url_text);
  if (!url) return base::Fail(base::UsageErrorf("invalid url {}", base::Quote(url_text)));
  // The method and URL are checked first, so a mistake in either is reported before any key is
  // looked up.
  LocalSigningIdentity id = TRY(ResolveLocalSigningIdentity(selection));
  std::optional<std::string> body = TRY(loadOptionalRequestBody(o.body, o.body_file));
  vrelid::HTTPHeaders headers = TRY(parseRequestHeaderFlags(o.headers));
  RawJSON user;
  user.kind = RawJSON::Kind::kObject;
  // Team authorisation can sign without user fields, leaving the empty object. Otherwise the
  // loader runs even when both inputs are blank, and decides what that means.
  if (!o.team_auth || !base::IsBlank(o.sign) || !base::IsBlank(o.sign_file)) {
    user = TRY(LoadJSONObjectInput(o.sign, o.sign_file, "sign"));
  }
  std::string body_bytes = body.value_or("");
  // Runs after the --header values are in, and signs the same body_bytes that are sent below.
  TRY(authorize(id, *url, method, body_bytes, user, o.team_auth, headers));
  if (!body_bytes.empty() && base::IsBlank(headers.Get("Content-Type"))) {
    headers.Set("Content-Type", "application/json");
  }

  vrelid::HTTPRequest req;
  req.method = method;
  req.url = url_text;
  req.headers = headers;
  req.body = body_bytes;
  // A team-auth signature names one origin and path, so it would not fit the target of a redirect.
  vrelid::HTTPClient client = vrelid::HTTPClient::API().WithoutRedirects();
  // The time limit starts here, so reading files and signing do not count against it.
  base::Context ctx = parent.WithTimeout(std::chrono::seconds(30));
  vrelid::HTTPResponse resp = TRY(client.Do(ctx, req, kMaxResponseBodyBytes));
  IdentityResponse out;
  out.status = resp.status;
  out.body_truncated = resp.body_truncated;
  out.headers = flattenResponseHeaders(resp.headers);
  // Decoded before the next line moves the body out of the response.
  out.decoded_body = decodeResponseBody(resp.body);
  out.body = std::move(resp.body);
  return out;
}

}  // namespace workspace
