/*
 * Writes and reads PEM blocks line by line. PemDecodeFirst looks for a BEGIN line and hands the
 * text after it to parseBody, which collects base64 up to the matching END line. A block that
 * fails there is passed over and the search goes on. The parsing works on views into the caller's
 * text and copies just the type and the body.
 */
#include "vrelid/crypto/pem.h"

#include "base/base64.h"

namespace vrelid {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// One line without its end of line ("\n" or "\r\n") and trailing blanks; advances `rest`.
std::string_view nextLine(std::string_view& rest) {
  size_t nl = rest.find('\n');
  // Without a newline, `nl` is npos: substr then takes the whole remainder and `rest` becomes
  // empty, which ends the callers' loops.
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

// The type of a "-----BEGIN <type>-----" line, or nullopt.
std::optional<std::string_view> beginType(std::string_view line) {
  if (!line.starts_with(kBegin) || !line.ends_with(kDashes) ||
      line.size() < kBegin.size() + kDashes.size()) {
    return std::nullopt;
  }
  // "-----BEGIN A-----" has 17 characters: less 11 for the prefix and 5 for the dashes, 1 is left,
  // the type "A".
  return line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
}

// Parses the block whose BEGIN line has just been read; `rest` starts after it.
std::optional<PemBlock> parseBody(std::string_view type, std::string_view rest) {
  std::string end_line = std::string(kEnd) + std::string(type) + std::string(kDashes);
  std::string body;
  while (!rest.empty()) {
    std::string_view line = nextLine(rest);
    if (line == end_line) {
      auto bytes = base::Base64Decode(body, base::Base64::kStd);
      if (!bytes) return std::nullopt;
      return PemBlock{std::string(type), std::move(*bytes)};
    }
    // A colon is not in the base64 alphabet, so no valid body line is lost by this test.
    if (line.find(':') != std::string_view::npos) return std::nullopt;  // a header
    for (char c : line) {
      if (c != ' ' && c != '\t') body += c;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string PemEncode(std::string_view type, std::string_view bytes) {
  std::string out = std::string(kBegin) + std::string(type) + std::string(kDashes) + "\n";
  std::string b64 = base::Base64Encode(bytes, base::Base64::kStd);
  // 32 bytes encode to 44 characters and so make one line; empty input makes no body line.
  for (size_t i = 0; i < b64.size(); i += 64) {
    out += std::string_view(b64).substr(i, 64);
    out += '\n';
  }
  out += std::string(kEnd) + std::string(type) + std::string(kDashes) + "\n";
  return out;
}

std::optional<PemBlock> PemDecodeFirst(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view line = nextLine(rest);
    auto type = beginType(line);
    if (!type) continue;
    // parseBody gets its own copy of `rest`, so after a failure the search resumes right after the
    // BEGIN line and can find a block that starts inside the failed one.
    if (auto block = parseBody(*type, rest)) return block;
  }
  return std::nullopt;
}

}  // namespace vrelid
