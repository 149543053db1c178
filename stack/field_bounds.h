// Bounds of what one member may store for the whole team to read. Every listing of tasks,
// locks, roles and instructions is read by every member, through clients that refuse an answer
// over 10 MiB and event streams that refuse a line over 1 MiB: a field without a bound lets one
// member break everyone's view. A field over its bound is refused with 413 and a text naming it.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "stack/service_http.h"

namespace stack {

inline constexpr size_t kMaxTitleBytes = 1024;               // task titles
inline constexpr size_t kMaxTaskTextBytes = 64 * 1024;       // task descriptions and notes
inline constexpr size_t kMaxShortFieldBytes = 128;           // task types, labels, role names
inline constexpr size_t kMaxLabels = 32;                     // labels of one task
inline constexpr size_t kMaxCommentBytes = 8 * 1024;         // one task comment
inline constexpr size_t kMaxLockKeyBytes = 1024;             // lock resource keys
inline constexpr size_t kMaxLockMetadataBytes = 4096;        // lock metadata, its reason included
inline constexpr size_t kMaxDocumentBytes = 256 * 1024;      // instructions; a roles bundle
inline constexpr size_t kMaxListingBytes = 4 * 1024 * 1024;  // one listing answer
inline constexpr size_t kMaxShownComments = 100;             // latest comments shown with a task
inline constexpr size_t kMaxDraftVersions = 100;  // never-activated versions per team and kind
inline constexpr size_t kMaxPageItems = 500;      // entries of one page of a paged listing

// The page size a paged listing's `limit` asks for: absent or 0 gives the largest page, more than
// that is cut to it. Refuses with 422 when it is not a count.
inline bool PageLimit(Call& c, size_t* out) {
  *out = kMaxPageItems;
  if (!c.HasQuery("limit")) return true;
  const std::string v = c.Query("limit");
  if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) {
    Refuse(c.res, 422, "limit must be a non-negative integer");
    return false;
  }
  size_t n = std::stoul(v);
  if (n > 0 && n < kMaxPageItems) *out = n;
  return true;
}

// Whether `value` fits in `max` bytes; refuses with 413 naming `name` otherwise.
inline bool FieldWithin(Call& c, std::string_view name, std::string_view value, size_t max) {
  if (value.size() <= max) return true;
  Refuse(c.res, 413,
         fmt::format("{} is too long: {} bytes, at most {} are stored", name, value.size(), max));
  return false;
}

inline bool LabelsWithin(Call& c, const std::vector<std::string>& labels) {
  if (labels.size() > kMaxLabels) {
    Refuse(c.res, 413,
           fmt::format("too many labels: {}, at most {} are stored", labels.size(), kMaxLabels));
    return false;
  }
  for (const auto& l : labels) {
    if (!FieldWithin(c, "label", l, kMaxShortFieldBytes)) return false;
  }
  return true;
}

}  // namespace stack
