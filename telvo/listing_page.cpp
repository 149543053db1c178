#include "telvo/internal/listing_page.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "base/prefault.h"
#include "vrelid/http/http_errors.h"

namespace telvo::internal {

namespace {

using vrelid::wire::json;

constexpr size_t kEnd = std::string_view::npos;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && isSpace(t[i])) ++i;
  return i;
}

// The end (one past the closing quote) of the string starting at `i`, or kEnd.
size_t stringEnd(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return kEnd;
}

// The first ',' or closing bracket at the level of `i` (strings and nested brackets skipped,
// however deep: only a count is kept), or kEnd when the text ends first.
size_t nextAtLevel(std::string_view t, size_t i) {
  size_t depth = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == '"') {
      i = stringEnd(t, i);
      if (i == kEnd) return kEnd;
      continue;
    }
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return i;
      --depth;
    } else if (c == ',' && depth == 0) {
      return i;
    }
    ++i;
  }
  return kEnd;
}

// One object's members as byte ranges: key token and value text (trimmed).
struct Member {
  std::string_view key;  // the quoted token
  std::string_view value;
};

// The members of the object whose text is `t` (its '{' first), or nullopt when it is not laid
// out as an object. Members are not parsed; values are found by their brackets only.
std::optional<std::vector<Member>> membersOf(std::string_view t) {
  size_t i = skipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  std::vector<Member> out;
  i = skipSpace(t, i + 1);
  auto closed = [&](size_t at) {
    return skipSpace(t, at + 1) == t.size() ? std::optional(out) : std::nullopt;
  };
  if (i < t.size() && t[i] == '}') return closed(i);
  for (;;) {
    if (i >= t.size() || t[i] != '"') return std::nullopt;
    size_t key_end = stringEnd(t, i);
    if (key_end == kEnd) return std::nullopt;
    Member m{t.substr(i, key_end - i), {}};
    i = skipSpace(t, key_end);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    size_t start = skipSpace(t, i + 1);
    size_t end = nextAtLevel(t, start);
    if (end == kEnd) return std::nullopt;
    size_t last = end;
    while (last > start && isSpace(t[last - 1])) --last;
    m.value = t.substr(start, last - start);
    out.push_back(m);
    if (t[end] == '}') return closed(end);
    if (t[end] != ',') return std::nullopt;
    i = skipSpace(t, end + 1);
  }
}

base::Result<json> parseOne(std::string_view text) {
  auto doc = vrelid::wire::Parse(text);
  if (doc) return doc;
  // One number no double holds (1e400) must not hide the rest: read as text, it fails the
  // decoding of the field that holds it only.
  auto again = vrelid::wire::Parse(QuoteOverflowingNumbers(text));
  if (again) return again;
  return doc;
}

// What of an element that could not be parsed can name it: its top-level members that are
// plain values (strings, numbers, true, false, null).
json plainMembers(std::string_view item) {
  json out = json::object();
  auto members = membersOf(item);
  if (!members) return out;
  for (const auto& m : *members) {
    if (m.value.empty() || m.value.front() == '[' || m.value.front() == '{') continue;
    auto key = vrelid::wire::Parse(m.key);
    auto value = parseOne(m.value);
    if (key && key->is_string() && value) out[key->get<std::string>()] = std::move(*value);
  }
  return out;
}

}  // namespace

std::string QuoteOverflowingNumbers(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      out += c;
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.' ||
            text[end] == 'e' || text[end] == 'E' || text[end] == '+' || text[end] == '-')) {
      ++end;
    }
    std::string token(text.substr(i, end - i));
    if (std::isfinite(std::strtod(token.c_str(), nullptr))) {
      out += token;
    } else {
      out += '"' + token + '"';
    }
    i = end;
  }
  return out;
}

base::Result<ListingPage> ParseListingPage(std::string_view text, std::string_view items_key) {
  ListingPage page;
  // The page's list: the last member of that name, as a parser keeps it.
  std::optional<Member> list;
  if (auto members = membersOf(text)) {
    for (const auto& m : *members) {
      auto key = vrelid::wire::Parse(m.key);
      if (key && key->is_string() && key->get_ref<const std::string&>() == items_key) list = m;
    }
  }
  // A page not laid out as expected is parsed whole, for the parser to say what is wrong.
  auto whole = [&]() -> base::Result<ListingPage> {
    ListingPage as_is;
    as_is.doc = TRY(parseOne(text));
    return as_is;
  };
  if (!list || list->value.size() < 2 || list->value.front() != '[' || list->value.back() != ']') {
    return whole();
  }
  // The page around its list, with the list left empty: bounded as any document.
  const size_t at = static_cast<size_t>(list->value.data() - text.data());
  std::string wrapper;
  wrapper.reserve(text.size() - list->value.size() + 2);
  wrapper.append(text.substr(0, at)).append("[]").append(text.substr(at + list->value.size()));
  page.doc = TRY(parseOne(wrapper));

  page.items.emplace();
  std::string_view inner = list->value.substr(1);  // past '['; ends with its ']'
  size_t i = skipSpace(inner, 0);
  if (i + 1 == inner.size()) return page;  // an empty list
  for (;;) {
    size_t end = nextAtLevel(inner, i);
    size_t last = end == kEnd ? i : end;
    while (last > i && isSpace(inner[last - 1])) --last;
    // Each element ends at a ',' or at the list's own ']': the list was found whole, so an
    // element that does not is a page out of shape.
    if (end == kEnd || last == i || (inner[end] != ',' && end + 1 != inner.size())) return whole();
    std::string_view item = inner.substr(i, last - i);
    PageItem out;
    if (auto parsed = parseOne(item)) {
      out.value = std::move(*parsed);
    } else {
      out.value = plainMembers(item);
      out.error = std::move(parsed.error());
    }
    page.items->push_back(std::move(out));
    if (inner[end] != ',') return page;
    i = skipSpace(inner, end + 1);
  }
}

base::Result<ListingPage> GetListingPage(vrelid::Client& service, const base::Context& ctx,
                                         std::string_view path, std::string_view items_key) {
  auto reply = TRY(service.DoRawWithHeaders(ctx, "GET", path, "application/json", nullptr, {}));
  if (reply.status < 200 || reply.status > 299) {
    return base::Fail(vrelid::NewAPIError(reply.status, reply.body));
  }
  if (reply.body_truncated) return base::Fail(vrelid::ErrResponseTooLarge());
  // A document's tree takes several times its text in small allocations.
  if (reply.body.size() >= (64u << 10)) base::ReserveHeap(reply.body.size() * 8);
  return ParseListingPage(reply.body, items_key);
}

}  // namespace telvo::internal
