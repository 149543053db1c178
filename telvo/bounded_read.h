// The page search that every listing of a conversation's newest messages shares (mail inbox,
// mail conversations, chat history): a reply larger than the client takes is read again with a
// smaller page, so that a conversation of large messages is read in part rather than not at all.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "vrelid/service/service_client.h"

namespace telvo {

// The newest `limit` messages, read by `fetch(page)` (a reply with a `messages` list). When that
// reply is too large: with `largest`, the largest page that fits (halved until one fits, then
// narrowed between it and the smallest that did not); without, the first halved page that fits.
// `cut` (when given) tells whether fewer than `limit` were asked for in the end; `what` names
// the listing in the error when not even the newest message fits.
template <typename Page>
base::Result<Page> ReadNewestWithinBound(int limit, bool largest, bool* cut, std::string_view what,
                                         const std::function<base::Result<Page>(int page)>& fetch) {
  if (cut != nullptr) *cut = false;
  int page = std::max(1, limit);
  int too_large = 0;  // the smallest page known not to fit; 0 while none
  std::optional<Page> best;
  int best_page = 0;
  for (;;) {
    auto listed = fetch(page);
    if (!listed && !listed.error().Is(vrelid::ErrResponseTooLarge())) return listed;
    if (listed) {
      // A page shorter than asked holds everything there is: nothing larger would list more.
      if (too_large == 0 || !largest || listed->messages.size() < static_cast<size_t>(page)) {
        return listed;
      }
      best = std::move(*listed);
      best_page = page;
    } else {
      if (page == 1) {
        return base::Fail(base::Errorf(
            "read {}: the newest message alone is larger than the {}-byte reply bound: {}", what,
            vrelid::kMaxResponseBytes, listed.error()));
      }
      too_large = page;
      if (cut != nullptr) *cut = true;
    }
    int next = best ? best_page + (too_large - best_page) / 2 : std::max(1, page / 2);
    if (best && next <= best_page) return std::move(*best);
    page = next;
  }
}

}  // namespace telvo
