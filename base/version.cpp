/*
 * Checks the length and characters of a version string, not its structure, so "1..2" passes.
 */
#include "base/version.h"

namespace base {

bool IsPlainVersion(std::string_view version) {
  std::string_view v = version;
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  // A leading "v" does not count toward the 64.
  if (v.empty() || v.size() > 64 || v[0] < '0' || v[0] > '9') return false;
  for (char c : v) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

}  // namespace base
