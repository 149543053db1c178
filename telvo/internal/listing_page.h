// A listing page read item by item. Include from telvo/*.cpp only: it pulls in nlohmann/json.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/service/service_client.h"

namespace telvo::internal {

// One element of a page's list: its value, or why it could not be parsed. An element that
// could not be parsed keeps in `value` what of its top-level members are plain values (its id,
// sender, times), so that it can be named.
struct PageItem {
  vrelid::wire::json value;
  std::optional<base::Error> error;
};

// A page whose list under its key is taken out: `doc` is the page with that list left empty,
// `items` the list's elements. When the page's member is no list (or absent), `items` is empty
// and `doc` is the page as it came, for its decoder to judge.
struct ListingPage {
  vrelid::wire::json doc;
  std::optional<std::vector<PageItem>> items;
};

// The JSON text with each number token outside strings that no double holds (1e400, -1e999)
// written as a string instead: it then parses, and only a field that reads it as a number fails.
std::string QuoteOverflowingNumbers(std::string_view text);

// Parses a page whose top-level member `items_key` is a list, each of the list's elements on
// its own within the usual depth bound, and the page around them within it too: one element
// nested too deep or unreadable is a failed item, never a failed page.
base::Result<ListingPage> ParseListingPage(std::string_view text, std::string_view items_key);

// GET `path`; a 2xx answer read with ParseListingPage.
base::Result<ListingPage> GetListingPage(vrelid::Client& service, const base::Context& ctx,
                                         std::string_view path, std::string_view items_key);

}  // namespace telvo::internal

namespace telvo {

struct ChatHistoryResponse;
struct ChatPendingResponse;

// A chat page read item by item: the page's own members as its decoder reads them, then each
// item, one that could not be parsed or decoded kept as failed, with what names it and why.
base::Result<void> FromListingPage(const internal::ListingPage& page, ChatHistoryResponse* r);
base::Result<void> FromListingPage(const internal::ListingPage& page, ChatPendingResponse* r);

}  // namespace telvo
