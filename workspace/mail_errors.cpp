/*
 * Turns failed service calls into text for the user, going by the HTTP status the error carries.
 * Both mappers return an error unchanged when it has no status or one other than 404, so callers
 * can pass failures through without sorting them first. The conversation mapper also takes its
 * wording from the response body, through the detail extractor.
 */
#include "workspace/mail_errors.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/shell_quote.h"
#include "base/strings.h"
#include "telvo/addressing.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http_errors.h"

namespace workspace {

base::Error NetworkError(const base::Error& err, std::string_view target) {
  // Resolving the recipient failed before anything was sent: its own text says what and why (a
  // registry's 404 there does not mean the service knows no such agent).
  if (err.As<telvo::RecipientResolutionError>() != nullptr) return err;
  auto status = vrelid::HTTPStatusCode(err);
  if (!status || *status != 404) return err;
  return base::Error::New(fmt::format("agent not found: {}", target));
}

std::string HTTPErrorDetail(const base::Error& err) {
  auto body = vrelid::HTTPErrorBody(err);
  if (!body) return "";
  std::string trimmed(base::TrimSpace(*body));
  if (trimmed.empty()) return "";
  // A body that does not parse becomes a discarded value, so plain text is returned trimmed rather
  // than lost.
  nlohmann::json doc =
      vrelid::wire::Parse(trimmed).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
  if (!doc.is_discarded() && doc.is_object()) {
    if (auto d = doc.find("detail");
        d != doc.end() && d->is_string() && !base::IsBlank(d->get<std::string>())) {
      return std::string(base::TrimSpace(d->get<std::string>()));
    }
  }
  return trimmed;
}

base::Error MailShowConversationError(const base::Error& err, std::string_view id) {
  auto status = vrelid::HTTPStatusCode(err);
  if (!status || *status != 404) return err;
  std::string detail = HTTPErrorDetail(err);
  // Recognised by wording alone, in any ASCII case. The id that found no conversation is offered
  // again as a message id, shell-quoted so the command can be pasted.
  if (base::ToLowerASCII(detail).find("legacy mail without a conversation") != std::string::npos) {
    return base::Error::New(fmt::format("{}. Show it with: vrel mail show --message-id {}", detail,
                                        base::ShellQuote(id)));
  }
  // The stock detail says no more than the message below, and an empty one would print as ":
  // <id>".
  if (!detail.empty() && !base::EqualFoldASCII(detail, "Conversation not found")) {
    return base::Error::New(fmt::format("{}: {}", detail, id));
  }
  return base::Error::New(fmt::format("mail conversation not found: {}", id));
}

}  // namespace workspace
