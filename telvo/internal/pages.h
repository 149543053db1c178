// Reading every page of a paged listing.
#pragma once

#include <cstddef>
#include <set>
#include <string>

#include "base/error.h"

namespace telvo::internal {

// The most pages one listing is read in (500 entries a page): past it the service is not
// paging towards an end.
inline constexpr size_t kMaxPages = 1000;

// Pages of one listing are asked for until the service says there are no more. A service that
// names no new position while saying there are more (a cursor seen before, or none) would be
// asked forever: that is an error, as is a listing longer than kMaxPages pages.
template <typename Page, typename Fetch, typename Join>
base::Result<Page> allPages(Fetch fetch, Join join) {
  Page all = TRY(fetch(std::string()));
  std::set<std::string> seen;
  while (all.has_more) {
    if (all.next_cursor.empty() || !seen.insert(all.next_cursor).second) {
      return base::Fail(base::Error::New("the service said more follows without a new cursor"));
    }
    if (seen.size() >= kMaxPages) {
      return base::Fail(base::Errorf("the service's listing goes on past {} pages", kMaxPages));
    }
    const std::string cursor = all.next_cursor;
    Page page = TRY(fetch(cursor));
    join(all, page);
    all.has_more = page.has_more;
    all.next_cursor = page.next_cursor;
  }
  all.next_cursor.clear();
  return all;
}

}  // namespace telvo::internal
