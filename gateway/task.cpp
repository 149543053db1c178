// Identifiers, timestamps and states of tasks.
#include "gateway/task.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "vrelid/crypto/crypto.h"

namespace gateway {

// Input-required and auth-required are not terminal: a task in either state can still go on.
bool IsTerminalState(std::string_view s) {
  return s == kStateCompleted || s == kStateFailed || s == kStateRejected || s == kStateCanceled;
}

// n counts bytes, so the text has 2n digits: 16 gives 32. It must not be negative, as the cast
// would make it huge.
base::Result<std::string> RandomHex(int n) {
  auto bytes = TRY(vrelid::RandomBytes(static_cast<size_t>(n)));
  return base::HexEncode(bytes);
}

base::Result<std::string> NewUUIDv4() {
  std::string b = TRY(vrelid::RandomBytes(16));
  // Sets the version digit to 4 and keeps the low four random bits: 0xAB becomes 0x4B.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  // Sets the top two bits to the variant 10: 0xFF becomes 0xBF.
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  std::string h = base::HexEncode(b);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4),
                     h.substr(16, 4), h.substr(20));
}

std::string FormatTime(SysTime t) { return base::FormatRFC3339(t); }

base::Result<std::string> NormalizeReplyState(std::string_view state) {
  // Matching ignores outer blanks but not case; the error quotes the text untrimmed.
  std::string_view s = base::TrimSpace(state);
  if (s == "completed" || s == kStateCompleted) return std::string(kStateCompleted);
  if (s == "failed" || s == kStateFailed) return std::string(kStateFailed);
  if (s == "rejected" || s == kStateRejected) return std::string(kStateRejected);
  if (s == "input_required" || s == kStateInputRequired) return std::string(kStateInputRequired);
  return base::Fail(fmt::format("unsupported a2a reply state {}", base::Quote(state)));
}

a2a::Message StatusMessage(std::string_view task_id, std::string_view context_id,
                           std::string_view state, std::string_view text) {
  a2a::Message m;
  // If no random bytes can be had, the message still goes out, with an empty id.
  m.message_id = NewUUIDv4().value_or("");
  m.context_id = std::string(context_id);
  m.task_id = std::string(task_id);
  m.role = "ROLE_AGENT";
  // Without a text, the state's name fills the part.
  m.parts.push_back({std::string(text.empty() ? state : text), "text/plain"});
  return m;
}

}  // namespace gateway
