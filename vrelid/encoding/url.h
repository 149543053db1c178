// A small, strict URL parser: scheme "://" authority path "?" query "#" fragment, with IPv6
// literals in square brackets. Relative references ("/path", "host/path") and "scheme:opaque"
// forms parse too, with an empty host, so that callers can report what is missing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vrelid {

struct URL {
  std::string scheme;  // lower case; empty for a relative reference
  std::string opaque;  // the part after "scheme:" when no "//" or "/" follows
  std::string user;    // user information as written (still escaped)
  bool has_user = false;
  bool has_authority = false;  // "//" was present
  std::string host;            // lower/upper case as written, percent-decoded, brackets removed
  bool ipv6 = false;           // the host was written in square brackets
  std::string port;            // digits only; empty when absent
  std::string path;            // percent-decoded
  std::string raw_path;        // as written
  std::string raw_query;       // without the "?"
  bool has_query = false;      // a "?" was present, even with nothing after it
  std::string fragment;        // percent-decoded, without the "#"
  bool has_fragment = false;

  // The host in URL form (IPv6 in brackets) followed by ":" and the port when there is one.
  std::string HostPort() const;
};

// Errors read `parse "<url>": <reason>`.
base::Result<URL> ParseURL(std::string_view raw);

// Percent-decodes `s` ("%2F" -> "/"; "+" stays as it is). nullopt for a malformed escape, whose
// "%" offset goes to `bad_at` when it is given.
std::optional<std::string> PercentDecode(std::string_view s, size_t* bad_at = nullptr);

}  // namespace vrelid
