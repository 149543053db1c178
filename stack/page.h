// One page of a paged listing: {"<key>": [...], "has_more": b, "next_cursor"?: "..."}, built
// item by item. A page stops at its `limit` items or at kMaxListingBytes of text, whichever comes
// first; the cursor names the last position listed (or passed over), so the next page starts
// after it whether or not that row still exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/base64.h"
#include "stack/decimal.h"
#include "stack/field_bounds.h"
#include "stack/service_http.h"
#include "vrelid/encoding/wire_json.h"

namespace stack {

// Rows a filtered page may pass over before it answers: a filter that matches few rows of a
// large team still costs a bounded amount per page, and the cursor goes on from where it stopped.
inline constexpr size_t kMaxScannedRows = 5000;

// The claims or locks one row of a listing carries of its own (a member's row in the status or
// the team's workspaces): the first of them; the listings of claims and locks give every one.
inline constexpr size_t kMaxRowEntries = 50;

// Cursors are opaque to the client: the position in URL-safe base64, so that a key with blanks
// or any byte survives the query string as it is.
inline std::string EncodeCursor(std::string_view position) {
  return base::Base64Encode(position, base::Base64::kURLRaw);
}

// The position a cursor names; "" for none; nullopt when it is not a cursor.
inline std::optional<std::string> DecodeCursor(std::string_view cursor) {
  if (cursor.empty()) return std::string();
  auto bytes = base::Base64Decode(cursor, base::Base64::kURLRaw);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// The request's cursor as a row number: nullopt (and the request refused with 422) when it is
// not one; -1 when there is none.
inline std::optional<int64_t> NumberCursor(Call& c) {
  auto position = DecodeCursor(c.Query("cursor"));
  if (position && position->empty()) return -1;
  if (!position || position->size() > 18 ||
      position->find_first_not_of("0123456789") != std::string::npos) {
    Refuse(c.res, 422, "invalid cursor");
    return std::nullopt;
  }
  return static_cast<int64_t>(ParseDecimal(*position, INT64_MAX).value_or(0));
}

inline std::string NumberCursorText(int64_t n) { return EncodeCursor(std::to_string(n)); }

class PageWriter {
 public:
  PageWriter(std::string key, size_t limit) : limit_(limit) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on `"{" + string`.
    text_.push_back('{');
    text_ += vrelid::wire::Dump(json(std::move(key)));
    text_ += ":[";
  }
  // Closes the list being written and opens the next one under `key`: a page of several lists
  // (the status: agents, then claims, then locks) shares one limit, one byte bound and one
  // cursor, whose position then names the list it stopped in.
  void NextList(std::string_view key) {
    text_ += "],";
    text_ += vrelid::wire::Dump(json(std::string(key)));
    text_ += ":[";
    in_list_ = 0;
  }
  // Whether the page is full: the next row goes on the next page.
  bool Full() const { return more_ || count_ == limit_; }
  // Adds `item` at `position`; false once the page is full (the item is then left out, and the
  // page says more follow).
  bool Add(const json& item, std::string position) {
    if (Full()) {
      more_ = true;
      return false;
    }
    return AddText(vrelid::wire::Dump(item), std::move(position));
  }
  // The same with the item's JSON text written already (a row whose text is kept).
  bool AddText(std::string_view one, std::string position) {
    if (Full()) {
      more_ = true;
      return false;
    }
    if (count_ > 0 && text_.size() + one.size() + 64 > kMaxListingBytes) {
      more_ = true;
      return false;
    }
    if (in_list_ > 0) text_ += ',';
    text_ += one;
    ++count_;
    ++in_list_;
    last_ = std::move(position);
    return true;
  }
  // Rows passed over up to `position` without being listed: the page ends there when it passed
  // over kMaxScannedRows of them, and the next page goes on after `position`.
  bool Skip(std::string position) {
    if (++skipped_ < kMaxScannedRows) return true;
    if (!more_) {
      more_ = true;
      last_ = std::move(position);
    }
    return false;
  }
  // Says that rows follow the last one listed (a caller that stops on its own).
  void More() { more_ = true; }
  bool HasMore() const { return more_; }
  // The position of the last row listed ("" for none).
  const std::string& LastPosition() const { return last_; }
  // Whether the page has ended with rows left over (no later list is to be written into it).
  bool Ended() const { return more_; }
  size_t Count() const { return count_; }
  // The page's text; `extra` is written before the closing brace (",\"key\":value..." or "").
  std::string Finish(std::string_view extra = {}) && {
    text_ += "],\"has_more\":";
    text_ += more_ ? "true" : "false";
    if (more_) {
      text_ += ",\"next_cursor\":";
      text_ += vrelid::wire::Dump(json(EncodeCursor(last_)));
    }
    text_ += extra;
    text_ += '}';
    return std::move(text_);
  }

 private:
  std::string text_;
  std::string last_;
  size_t count_ = 0;
  size_t in_list_ = 0;
  size_t skipped_ = 0;
  size_t limit_;
  bool more_ = false;
};

}  // namespace stack
