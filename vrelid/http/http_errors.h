// The two refusal records of the program's HTTP peers, and the readers that turn a reply into
// one. Both travel inside a base::Error (built with base::Error::From) and are found again by
// err.As<APIError>() / err.As<RegistryError>() at any depth of the cause chain.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "vrelid/http/http.h"

namespace vrelid {

// A refusal of the coordination service (any status outside 2xx), and of a registry read made
// by the registry resolver. Build it with NewAPIError, which keeps at most kMaxErrorBodyBytes of
// the body.
struct APIError {
  int status_code = 0;
  std::string body;  // the response body as read, or the reply's detail text

  // "telvo: http <status>: <body>", or "telvo: http <status>" when the body is empty. At most
  // kMaxErrorBodyBytes of the body are shown.
  std::string Message() const;
};

// An error carrying APIError{status, body cut by ClipErrorBody}.
base::Error NewAPIError(int status, std::string_view body);

// A refusal of a registry call (and of the onboarding posts).
struct RegistryError {
  int status_code = 0;
  std::string detail;   // the reply's detail text (see parseRegistryError)
  std::string code;     // machine code of a structured detail, trimmed; "" otherwise
  std::string message;  // human message of a structured detail, trimmed; "" otherwise

  // "registry http <status>: <detail>", or "registry http <status>" when the detail is blank.
  // At most kMaxErrorBodyBytes of the detail are shown.
  std::string Message() const;
  // True when the trimmed code equals the trimmed argument exactly (case-sensitive).
  bool HasCode(std::string_view want) const;
};

// Turns a registry reply (normally outside 2xx) into a RegistryError:
//   - detail: the top-level "detail" member when the body is a JSON object and that member is a
//     string that is not blank (kept untrimmed); otherwise the whole body, trimmed;
//   - code and message: when the detail text is itself a JSON object whose "detail" member is an
//     object, that object's "code" and "message" strings, trimmed.
// So {"detail":"not found"} gives detail "not found" and no code, while
// {"detail":{"code":"x","message":"y"}} gives the whole body as detail, code "x", message "y".
// The detail keeps at most kMaxErrorBodyBytes (code and message are read before the cut).
base::Error parseRegistryError(const HTTPResponse& reply);

// The detail text of a reply: "" for no reply; the "detail" member when the body is a JSON object
// whose "detail" is a non-blank string (untrimmed); otherwise the whole body, trimmed.
std::string readBodyString(const HTTPResponse* reply);

// The HTTP status held by an APIError or RegistryError anywhere in the chain.
std::optional<int> HTTPStatusCode(const base::Error& err);

// A 4xx answer that says no for good: everything but a request time-out (408) and rate
// limiting (429), after which the request may well have been taken or may be taken on a retry.
constexpr bool IsDefiniteRefusalStatus(int status) {
  return status >= 400 && status < 500 && status != 408 && status != 429;
}
// Whether a server gave no answer that decides anything: the connection was refused or timed
// out, the exchange ended before a reply (a failed TLS handshake, a connection closed first), or
// the server failed (5xx), asked for time (408) or for fewer requests (429). What depends on its
// answer is undecided, not refused.
bool IsNoAnswer(const base::Error& err);

// A registry that gave no answer (IsNoAnswer), carried in the error chain of a registry read
// so that callers can name where the answer should have come from.
struct RegistryNoAnswer {
  std::string registry_url;
  // What happened instead of an answer, for a person, naming the registry ("registry <url> did
  // not answer", "registry <url> does not know team <id>", ...); at most a few hundred bytes.
  std::string reason{};
};

// `err` with RegistryNoAnswer{registry_url} in its chain when it is a no-answer error (its text
// unchanged); any other error as it is.
base::Error MarkRegistryNoAnswer(std::string_view registry_url, base::Error err);

// The registry that gave no answer, from anywhere in the chain; "" when none is named.
std::string NoAnswerRegistry(const base::Error& err);

// What the registry that gave no answer did instead, for a person (RegistryNoAnswer::reason);
// "" when the chain names no such registry.
std::string NoAnswerReason(const base::Error& err);

// The reason shown for a registry at `registry_url` that gave `err` (an IsNoAnswer error) in place
// of an answer: it did not answer; the exchange ended before a reply, in the transfer's own words
// (a TLS certificate problem, an empty reply), cut to a bound; or it failed or asked for time
// with an HTTP status.
std::string NoAnswerReasonFor(std::string_view registry_url, const base::Error& err);

// The APIError's body or the RegistryError's detail, from anywhere in the chain.
std::optional<std::string> HTTPErrorBody(const base::Error& err);

// What a server's error reply says, for a person: the first non-blank string among the body's
// "detail", "error" and "message" members (trimmed) when the body is a JSON object, else the
// whole body trimmed; "" when the chain holds no reply.
std::string HTTPErrorMessage(const base::Error& err);

// The "detail" of a server's error reply when it is a JSON object, or a string holding one;
// nullopt otherwise.
std::optional<nlohmann::json> HTTPErrorDetailObject(const base::Error& err);

// The wait a refusal asked for in its Retry-After header: delay-seconds or an HTTP date
// (IMF-fixdate), measured from `now`. nullopt for a missing or malformed value; a date in the
// past is zero; at most kMaxRetryAfter.
inline constexpr base::Duration kMaxRetryAfter = std::chrono::hours(1);
std::optional<base::Duration> ParseRetryAfter(std::string_view value, base::SysTime now);

// `err` with the wait of its Retry-After attached (same message), and the wait found anywhere in
// an error's chain.
base::Error WithRetryAfter(base::Error err, base::Duration delay);
std::optional<base::Duration> RetryAfterOf(const base::Error& err);

}  // namespace vrelid
