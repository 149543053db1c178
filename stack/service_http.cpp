#include "stack/service_http.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>

#include "base/strings.h"
#include "stack/field_bounds.h"
#include "stack/transaction.h"
#include "vrelid/encoding/url.h"
#include "vrelid/encoding/wire_json.h"

namespace stack {

namespace {

// Replies shorter than this go out uncompressed, whatever the client accepts.
constexpr size_t kCompressMinBytes = 4096;

std::vector<std::string> splitPath(std::string_view path) {
  // "/v1/a/b" -> {"v1", "a", "b"}; an empty segment stays (a trailing "/" gives "").
  std::vector<std::string> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

void Reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(vrelid::wire::Dump(body), "application/json");
}

void ReplyText(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "application/json");
}

void Refuse(httplib::Response& res, int status, std::string_view detail) {
  Reply(res, status, json{{"detail", detail}});
}

void RefuseCode(httplib::Response& res, int status, std::string_view code,
                std::string_view message) {
  Reply(res, status, json{{"detail", {{"code", code}, {"message", message}}}});
}

void Router::Add(std::string method, std::string_view pattern, Auth auth, Handler handler,
                 std::vector<FieldBound> fields, std::string name) {
  routes_.push_back(Route{std::move(method), splitPath(pattern), auth, std::move(handler),
                          std::move(fields), std::move(name)});
}

namespace {

// The size a bound measures: a text's bytes, any other value's JSON text.
size_t measured(const json& v) {
  return v.is_string() ? v.get_ref<const std::string&>().size() : vrelid::wire::Dump(v).size();
}

// The levels `v` nests (0 for a scalar). `path` gets the object keys on the way to its deepest
// point, each after a ".", so that a refusal can name the member.
size_t depthOf(const json& v, std::string* path) {
  if (!v.is_structured()) return 0;
  size_t deepest = 0;
  std::string deepest_path;
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string sub = v.is_object() ? "." + it.key() : std::string();
    size_t d = depthOf(it.value(), &sub);
    if (first || d > deepest) {
      first = false;
      deepest = d;
      deepest_path = std::move(sub);
    }
  }
  *path += deepest_path;
  return deepest + 1;
}

}  // namespace

bool BodyWithinBounds(Call& c, std::span<const FieldBound> fields) {
  if (base::IsBlank(c.req.body)) return true;
  auto parsed = vrelid::wire::Parse(c.req.body);
  if (!parsed || !parsed->is_object()) return true;
  for (const auto& [name, value] : parsed->items()) {
    auto bound = std::find_if(fields.begin(), fields.end(),
                              [&](const FieldBound& f) { return f.name == name; });
    std::string_view shown = name;
    if (bound != fields.end() && !bound->shown.empty()) shown = bound->shown;
    if (bound != fields.end() && bound->max_items > 0 && value.is_array()) {
      if (value.size() > bound->max_items) {
        Refuse(c.res, 413,
               fmt::format("{} has too many items: {}, at most {} are accepted", name, value.size(),
                           bound->max_items));
        return false;
      }
      for (const json& item : value) {
        if (size_t n = measured(item); n > bound->max_bytes) {
          Refuse(c.res, 413,
                 fmt::format("{} is too long: {} bytes, at most {} are accepted", shown, n,
                             bound->max_bytes));
          return false;
        }
      }
      continue;
    }
    size_t max = bound != fields.end() ? bound->max_bytes : kMaxOtherFieldBytes;
    if (size_t n = measured(value); n > max) {
      Refuse(c.res, 413,
             fmt::format("{} is too long: {} bytes, at most {} are accepted", shown, n, max));
      return false;
    }
    std::string path = name;
    if (size_t d = depthOf(value, &path); d > kMaxMemberDepth) {
      Refuse(c.res, 422,
             fmt::format("{} is nested too deeply: {} levels, at most {} are accepted", path, d,
                         kMaxMemberDepth));
      return false;
    }
  }
  c.body = *std::move(parsed);
  return true;
}

void Router::Install(httplib::Server& server) {
  auto h = [this](const httplib::Request& req, httplib::Response& res) {
    Serve(req, res);
    // The library compresses every JSON reply for a client that accepts it, at its highest
    // (slowest) setting; a small reply gains nothing on the wire and costs more time than the
    // request itself. The library decides from the request's Accept-Encoding alone, and the
    // request it hands over is its own non-const object, so forgetting the header here sends
    // the reply as it is.
    if (res.body.size() < kCompressMinBytes) {
      const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    }
  };
  // The library matches its pattern against the decoded path, where an id may hold any byte: "."
  // matches neither "\n" nor "\r", so a path naming an id with one would never reach Serve.
  const std::string any = R"([\s\S]*)";
  server.Get(any, h);
  server.Post(any, h);
  server.Put(any, h);
  server.Patch(any, h);
  server.Delete(any, h);
}

void Router::Serve(const httplib::Request& req, httplib::Response& res) const {
  std::string_view raw = req.target;
  if (size_t q = raw.find('?'); q != std::string_view::npos) raw = raw.substr(0, q);
  std::string_view route_path = raw;
  if (api_prefix_ && route_path.starts_with("/api/")) route_path.remove_prefix(4);
  // "/health" is the one path outside the versioned API (the registry's health probe).
  if (!route_path.starts_with("/v1/") && route_path != "/health") {
    return Refuse(res, 404, "Not Found");
  }

  std::vector<std::string> segments = splitPath(route_path);
  bool path_matched = false;
  for (const Route& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    std::vector<std::string> params;
    bool ok = true;
    for (size_t i = 0; i < segments.size() && ok; ++i) {
      if (route.segments[i] == "{}") {
        auto decoded = vrelid::PercentDecode(segments[i]);
        if (!decoded) return Refuse(res, 400, "malformed path escape");
        params.push_back(std::move(*decoded));
      } else {
        ok = route.segments[i] == segments[i];
      }
    }
    if (!ok) continue;
    path_matched = true;
    if (route.method != req.method) continue;

    if (StoreBroken()) {
      return Refuse(res, 503, "the stack is stopping: a write to its store failed");
    }
    Call call{req, res, std::string(raw), std::move(params), Caller{}};
    // Bounds first: they are the same for every caller, and cost less than a signature check.
    if (!BodyWithinBounds(call, route.fields)) return;
    // Everything the request changes, from its authentication on, is one commit, made before
    // the answer leaves (a failed one turns the answer into a 503).
    Transaction txn(route.name, &res);
    if (authenticate_(call, route.auth)) route.handler(call);
    txn.Commit();
    return;
  }
  if (path_matched) return Refuse(res, 405, "Method Not Allowed");
  Refuse(res, 404, "Not Found");
}

bool ParseBody(Call& c, json* out, bool allow_empty) {
  if (c.body) {
    *out = *std::move(c.body);
    c.body.reset();
    return true;
  }
  if (base::IsBlank(c.req.body)) {
    if (allow_empty) {
      *out = json::object();
      return true;
    }
    Refuse(c.res, 422, "request body must be a JSON object");
    return false;
  }
  // Bounded: a deeply nested body would otherwise overflow the stack of whatever walks it.
  auto j = vrelid::wire::Parse(c.req.body);
  if (!j && j.error().Is(vrelid::wire::ErrJSONTooDeep())) {
    Refuse(c.res, 422, j.error().Message());
    return false;
  }
  if (!j || !j->is_object()) {
    Refuse(c.res, 422, "request body must be a JSON object");
    return false;
  }
  *out = *std::move(j);
  return true;
}

namespace {
const json* member(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return nullptr;
  return &*it;
}
bool wrongType(Call& c, const char* key, const char* want) {
  Refuse(c.res, 422, fmt::format("{} must be {}", key, want));
  return false;
}
}  // namespace

bool BodyString(Call& c, const json& body, const char* key, std::string* out, bool required) {
  const json* v = member(body, key);
  if (v == nullptr) {
    if (!required) return true;
    Refuse(c.res, 422, fmt::format("{} is required", key));
    return false;
  }
  if (!v->is_string()) return wrongType(c, key, "a string");
  *out = v->get<std::string>();
  if (required && base::IsBlank(*out)) {
    Refuse(c.res, 422, fmt::format("{} is required", key));
    return false;
  }
  return true;
}

bool BodyOptString(Call& c, const json& body, const char* key, std::optional<std::string>* out) {
  const json* v = member(body, key);
  if (v == nullptr) return true;
  if (!v->is_string()) return wrongType(c, key, "a string");
  *out = v->get<std::string>();
  return true;
}

bool BodyInt(Call& c, const json& body, const char* key, std::optional<long long>* out) {
  const json* v = member(body, key);
  if (v == nullptr) return true;
  if (!v->is_number_integer()) return wrongType(c, key, "an integer");
  if (v->is_number_unsigned() &&
      v->get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX)) {
    Refuse(c.res, 422, fmt::format("{} is out of range", key));
    return false;
  }
  *out = v->get<long long>();
  return true;
}

bool BodySeconds(Call& c, const json& body, const char* key, std::optional<long long>* out) {
  if (!BodyInt(c, body, key, out)) return false;
  if (*out && **out <= 0) {
    Refuse(c.res, 422, fmt::format("{} must be positive", key));
    return false;
  }
  if (*out && **out > kMaxBodySeconds) {
    Refuse(c.res, 422, fmt::format("{} must be at most {}", key, kMaxBodySeconds));
    return false;
  }
  return true;
}

bool BodyBool(Call& c, const json& body, const char* key, std::optional<bool>* out) {
  const json* v = member(body, key);
  if (v == nullptr) return true;
  if (!v->is_boolean()) return wrongType(c, key, "a boolean");
  *out = v->get<bool>();
  return true;
}

bool BodyStringList(Call& c, const json& body, const char* key,
                    std::optional<std::vector<std::string>>* out) {
  const json* v = member(body, key);
  if (v == nullptr) return true;
  if (!v->is_array()) return wrongType(c, key, "a list of strings");
  std::vector<std::string> items;
  for (const auto& item : *v) {
    if (!item.is_string()) return wrongType(c, key, "a list of strings");
    items.push_back(item.get<std::string>());
  }
  *out = std::move(items);
  return true;
}

bool IDWithin(Call& c, std::string_view name, std::string_view id) {
  for (unsigned char ch : id) {
    if (ch < 0x20 || ch == 0x7f) {
      Refuse(c.res, 422,
             fmt::format("{} must not contain control characters: {}", name, base::Quote(id)));
      return false;
    }
  }
  // Escaped, each byte may take three: two ids of this length and their route still fit in the
  // request line a listener reads.
  if (id.size() > kMaxIdentifierBytes) {
    Refuse(c.res, 413,
           fmt::format("{} is too long: {} bytes, at most {} are accepted", name, id.size(),
                       kMaxIdentifierBytes));
    return false;
  }
  return true;
}

}  // namespace stack
