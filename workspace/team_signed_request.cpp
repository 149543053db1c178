/*
 * Signs JSON payloads with an Ed25519 key, posts JSON bodies and reads the replies leniently.
 * Signing and posting are separate steps: the caller puts the signature parts into a body of its
 * own and hands that over. A successful reply then goes through the Reply helpers, whose defaults
 * spare callers from checking its shape.
 */
#include "workspace/team_signed_request.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/strings.h"
#include "base/time.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/encoding/canonical_json.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http.h"

namespace workspace {

namespace {

using json = nlohmann::json;

// The reply of a service or the cloud is small; anything larger is not read.
constexpr size_t kMaxCloudReplyBytes = 1 << 20;

}  // namespace

// `key` must be the 64-byte private key, seed first: bytes 32 to 63 are the public half that the
// did:key is built from. A verifier needs the exact bytes of `canonical`, since another dump of
// the payload may differ.
base::Result<SignedTeamRequest> SignTeamPayload(std::string_view key, const json& payload) {
  SignedTeamRequest s;
  s.canonical = TRY(vrelid::CanonicalJSONValue(payload));
  std::string sig = TRY(vrelid::Ed25519Sign(key, s.canonical));
  s.signature = base::Base64Encode(sig, base::Base64::kStdRaw);
  s.controller_did = vrelid::ComputeDIDKey(key.substr(32, 32));
  return s;
}

std::string SettleSignedTimestamp(std::string_view flag) {
  std::string t = base::Trimmed(flag);
  if (!t.empty()) return t;
  return base::FormatRFC3339(base::SystemNow());
}

base::Result<json> PostSignedTeamRequest(const base::Context& ctx, std::string_view url,
                                         const json& body, std::string_view prefix) {
  vrelid::HTTPRequest req;
  req.method = "POST";
  req.url = std::string(url);
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.body = vrelid::wire::Dump(body);
  vrelid::HTTPResponse resp = TRY(vrelid::HTTPClient::Default().Do(ctx, req, kMaxCloudReplyBytes));
  if (resp.status < 200 || resp.status > 299) {
    std::string detail;
    if (auto parsed = vrelid::wire::Parse(resp.body); parsed && parsed->is_object() &&
                                                      parsed->contains("detail") &&
                                                      !(*parsed)["detail"].is_null()) {
      // Dumping keeps any JSON type readable, so a string detail shows up with its quotes.
      detail = base::Trimmed(vrelid::wire::Dump((*parsed)["detail"]));
    }
    if (detail.empty()) return base::Fail(fmt::format("{}: http {}", prefix, resp.status));
    return base::Fail(fmt::format("{}: http {}: {}", prefix, resp.status, detail));
  }
  // Tested after the status, so an oversized refusal still reports its code.
  if (resp.body_truncated) return base::Fail(fmt::format("{}: reply too large", prefix));
  // An empty success, such as a 204, becomes {} instead of a parse error.
  if (base::IsBlank(resp.body)) return json::object();
  return TRY(vrelid::wire::Parse(resp.body));
}

std::string ReplyString(const json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return "";
  return j[key].get<std::string>();
}

bool ReplyFlag(const json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_boolean() && j[key].get<bool>();
}

// Only JSON integers count: 3 gives 3, while 3.0 and "3" give 0.
int64_t ReplyCount(const json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_number_integer()) return 0;
  return j[key].get<int64_t>();
}

}  // namespace workspace
