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

#include "stack/decimal.h"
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
inline constexpr size_t kMaxDraftsPerAuthor = 20;  // never-activated versions per member and kind
inline constexpr size_t kMaxPageItems = 500;       // entries of one page of a paged listing
// A member's profile, shown beside each of its rows in the roster and the status.
inline constexpr size_t kMaxHumanNameBytes = 256;    // a person's name, a display name
inline constexpr size_t kMaxHostnameBytes = 253;     // the longest DNS name
inline constexpr size_t kMaxPathBytes = 4096;        // a workspace path (PATH_MAX)
inline constexpr size_t kMaxIdentifierBytes = 1024;  // ids, keys, addresses, tokens, signatures
inline constexpr size_t kMaxRecipients = 64;         // recipients named by one request
// What one member may make the stack keep for it, whatever else it does.
inline constexpr size_t kMaxLocksPerHolder = 10000;    // locks one member holds at once
inline constexpr size_t kMaxContactsPerMember = 1000;  // a member's contacts
// Mail one sender has waiting unread for one recipient: past either bound the sender waits until
// the recipient reads some, and every other sender's mail still arrives.
inline constexpr size_t kMaxUnreadMailPerSender = 100000;
inline constexpr size_t kMaxUnreadMailBytesPerSender = 64 * 1024 * 1024;
// The whole request body as the listener takes it: fields bounded by it alone (a message's
// text, its signed payload, its sealed envelope) are only as large as one request.
inline constexpr size_t kMaxRequestBytes = 4 * 1024 * 1024;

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
  size_t n = ParseDecimal(v).value_or(0);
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
