// Following a paged listing of the service: every page, or as many as a caller wants.
#pragma once

#include <cstddef>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace vrelid {

// The most pages one listing is read in (up to 500 entries a page): past it the service is not
// paging towards an end.
inline constexpr size_t kMaxPages = 1000;

// Pages of one listing are asked for until the service says there are no more, or `enough`
// says the caller has what it wants (the last page's has_more and next_cursor are kept then).
// A service that names no new position while saying there are more (a cursor seen before, or
// none) would be asked forever: that is an error, as is a listing longer than kMaxPages pages.
template <typename Page, typename Fetch, typename Join, typename Enough>
base::Result<Page> AllPages(Fetch fetch, Join join, Enough enough) {
  Page all = TRY(fetch(std::string()));
  std::set<std::string> seen;
  while (all.has_more && !enough(all)) {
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
  if (!all.has_more) all.next_cursor.clear();
  return all;
}

template <typename Page, typename Fetch, typename Join>
base::Result<Page> AllPages(Fetch fetch, Join join) {
  return AllPages<Page>(std::move(fetch), std::move(join), [](const Page&) { return false; });
}

template <typename T>
void Append(std::vector<T>& to, std::vector<T>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace vrelid
