#include "vrelid/http/http_errors.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>

#include "base/json.h"
#include "base/strings.h"
#include "vrelid/encoding/wire_json.h"

namespace vrelid {
namespace {

// The value of `body` as a JSON object, or nullopt when it is not one.
std::optional<nlohmann::json> parseObject(std::string_view body) {
  auto doc = wire::Parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  return *std::move(doc);
}

std::string detailText(std::string_view body) {
  if (auto doc = parseObject(body)) {
    auto it = doc->find("detail");
    if (it != doc->end() && it->is_string()) {
      const auto& s = it->get_ref<const std::string&>();
      if (!base::IsBlank(s)) return s;
    }
  }
  return std::string(base::TrimSpace(body));
}

struct RetryAfterHint {
  base::Duration delay;
};

}  // namespace

std::string APIError::Message() const {
  if (body.empty()) return fmt::format("telvo: http {}", status_code);
  return fmt::format("telvo: http {}: {}", status_code, ClipErrorBody(body));
}

base::Error NewAPIError(int status, std::string_view body) {
  return base::Error::From(APIError{status, ClipErrorBody(body)});
}

std::string RegistryError::Message() const {
  if (base::IsBlank(detail)) return fmt::format("registry http {}", status_code);
  return fmt::format("registry http {}: {}", status_code, ClipErrorBody(detail));
}

bool RegistryError::HasCode(std::string_view want) const {
  return base::TrimSpace(code) == base::TrimSpace(want);
}

base::Error parseRegistryError(const HTTPResponse& reply) {
  RegistryError err;
  err.status_code = reply.status;
  err.detail = detailText(reply.body);
  if (auto doc = parseObject(err.detail)) {
    auto it = doc->find("detail");
    if (it != doc->end() && it->is_object()) {
      if (auto c = it->find("code"); c != it->end() && c->is_string()) {
        err.code = std::string(base::TrimSpace(c->get_ref<const std::string&>()));
      }
      if (auto m = it->find("message"); m != it->end() && m->is_string()) {
        err.message = std::string(base::TrimSpace(m->get_ref<const std::string&>()));
      }
    }
  }
  err.code = ClipErrorBody(err.code);
  err.message = ClipErrorBody(err.message);
  err.detail = ClipErrorBody(err.detail);
  return base::Error::From(std::move(err));
}

std::string readBodyString(const HTTPResponse* reply) {
  if (reply == nullptr) return "";
  return detailText(reply->body);
}

std::optional<int> HTTPStatusCode(const base::Error& err) {
  if (const auto* api = err.As<APIError>()) return api->status_code;
  if (const auto* reg = err.As<RegistryError>()) return reg->status_code;
  return std::nullopt;
}

bool IsNoAnswer(const base::Error& err) {
  if (IsNotConnected(err) || IsTimeout(err) || IsNoReply(err)) return true;
  auto status = HTTPStatusCode(err);
  return status && (*status >= 500 || *status == 408 || *status == 429);
}

namespace {

// The words of the transfer that ended without a reply (the error the no-reply mark wraps), cut
// to a bound on a character boundary: the TLS library's or the connection's own account.
std::string noReplyWords(const base::Error& err) {
  constexpr size_t kMaxWords = 200;
  std::string words;
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    const base::Error* cause = e->Cause();
    if (cause != nullptr && *cause == ErrNoReply()) {
      words = base::Trimmed(e->Message());
      break;
    }
  }
  if (words.size() > kMaxWords) {
    size_t cut = kMaxWords;
    while (cut > 0 && (static_cast<unsigned char>(words[cut]) & 0xC0) == 0x80) --cut;
    words = words.substr(0, cut) + "...";
  }
  return words;
}

}  // namespace

std::string NoAnswerReasonFor(std::string_view registry_url, const base::Error& err) {
  std::string url(registry_url);
  if (IsNoReply(err)) {
    std::string words = noReplyWords(err);
    if (words.empty() || words == ErrNoReply().Message()) {
      return fmt::format("registry {} gave no reply", url);
    }
    return fmt::format("registry {}: {}", url, words);
  }
  if (auto status = HTTPStatusCode(err); status && (*status == 408 || *status == 429)) {
    return fmt::format("registry {} asked to be tried later (http {})", url, *status);
  }
  if (auto status = HTTPStatusCode(err); status && *status >= 500) {
    return fmt::format("registry {} failed (http {})", url, *status);
  }
  return fmt::format("registry {} did not answer", url);
}

base::Error MarkRegistryNoAnswer(std::string_view registry_url, base::Error err) {
  if (!IsNoAnswer(err) || err.As<RegistryNoAnswer>() != nullptr) return err;
  std::string text = err.Message();
  std::string reason = NoAnswerReasonFor(registry_url, err);
  return base::Error::From(RegistryNoAnswer{std::string(registry_url), std::move(reason)},
                           std::move(text), std::move(err));
}

std::string NoAnswerRegistry(const base::Error& err) {
  const auto* r = err.As<RegistryNoAnswer>();
  return r == nullptr ? "" : r->registry_url;
}

std::string NoAnswerReason(const base::Error& err) {
  const auto* r = err.As<RegistryNoAnswer>();
  if (r == nullptr) return "";
  if (!r->reason.empty()) return r->reason;
  return fmt::format("registry {} did not answer", r->registry_url);
}

std::optional<std::string> HTTPErrorBody(const base::Error& err) {
  if (const auto* api = err.As<APIError>()) return api->body;
  if (const auto* reg = err.As<RegistryError>()) return reg->detail;
  return std::nullopt;
}

std::string HTTPErrorMessage(const base::Error& err) {
  auto body = HTTPErrorBody(err);
  if (!body) return "";
  std::string b = base::Trimmed(*body);
  auto doc = wire::Parse(b);
  if (!doc || !doc->is_object()) return b;
  for (const char* key : {"detail", "error", "message"}) {
    if (auto it = doc->find(key);
        it != doc->end() && it->is_string() && !base::IsBlank(it->get<std::string>())) {
      return base::Trimmed(it->get<std::string>());
    }
  }
  return b;
}

std::optional<nlohmann::json> HTTPErrorDetailObject(const base::Error& err) {
  auto body = HTTPErrorBody(err);
  if (!body || base::IsBlank(*body)) return std::nullopt;
  auto doc = wire::Parse(*body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("detail");
  if (it == doc->end()) return std::nullopt;
  nlohmann::json detail = *it;
  if (detail.is_string()) {
    auto inner = wire::Parse(detail.get<std::string>());
    if (!inner) return std::nullopt;
    detail = *inner;
  }
  if (!detail.is_object()) return std::nullopt;
  return detail;
}

std::optional<base::Duration> ParseRetryAfter(std::string_view value, base::SysTime now) {
  std::string_view v = base::TrimSpace(value);
  if (v.empty()) return std::nullopt;
  if (v.find_first_not_of("0123456789") == std::string_view::npos) {
    // Digits past the cap only make it larger: stop counting there.
    int64_t seconds = 0;
    for (char c : v) {
      seconds = seconds * 10 + (c - '0');
      if (seconds > std::chrono::duration_cast<std::chrono::seconds>(kMaxRetryAfter).count()) {
        return kMaxRetryAfter;
      }
    }
    return std::chrono::seconds(seconds);
  }
  std::string text(v);
  struct tm tm {};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  time_t at = timegm(&tm);
  if (at == static_cast<time_t>(-1)) return std::nullopt;
  base::Duration wait = base::SubSaturating(std::chrono::system_clock::from_time_t(at), now);
  return std::clamp<base::Duration>(wait, base::Duration::zero(), kMaxRetryAfter);
}

base::Error WithRetryAfter(base::Error err, base::Duration delay) {
  std::string message = err.Message();
  return base::Error::From(RetryAfterHint{delay}, std::move(message), std::move(err));
}

std::optional<base::Duration> RetryAfterOf(const base::Error& err) {
  if (const auto* hint = err.As<RetryAfterHint>()) return hint->delay;
  return std::nullopt;
}

}  // namespace vrelid
