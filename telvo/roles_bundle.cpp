// The team roles bundle as a user writes it, read into the record the service takes.
#include "telvo/roles_bundle.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/strings.h"
#include "vrelid/encoding/wire_json.h"

namespace telvo {

namespace {

using json = nlohmann::json;

constexpr std::string_view kBundlePrefix = "invalid roles bundle JSON: ";

base::Error bundleError(std::string_view what) {
  return base::Error::New(std::string(kBundlePrefix) + std::string(what));
}

// A member that is absent, null or a string.
bool optionalString(const json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// The list form: [{"name": ..., "title": ..., "playbook_md": ...}, ...], read in order.
base::Result<std::map<std::string, RoleDefinition>> parseRoleList(const json& list) {
  if (!list.is_array()) return base::Fail(bundleError("expected an array of role objects"));
  std::map<std::string, RoleDefinition> roles;
  for (size_t i = 0; i < list.size(); ++i) {
    const json& el = list[i];
    std::string name;
    RoleDefinition def;
    if (!el.is_object() || !optionalString(el, "name", &name) ||
        !optionalString(el, "title", &def.title) ||
        !optionalString(el, "playbook_md", &def.playbook_md)) {
      return base::Fail(bundleError(
          fmt::format("roles[{}] must be an object with name, title, and playbook_md", i)));
    }
    std::string trimmed(base::TrimSpace(name));
    if (trimmed.empty()) {
      return base::Fail(
          bundleError(fmt::format("roles[{}].name is required for array-shaped bundles", i)));
    }
    if (roles.contains(trimmed)) {
      return base::Fail(bundleError("duplicate role name " + base::Quote(trimmed)));
    }
    roles.emplace(std::move(trimmed), std::move(def));
  }
  return roles;
}

// The map form: {"developer": {"title": ..., "playbook_md": ...}, ...}. Two keys that trim to
// the same name are refused like duplicates of the list form, rather than one of the two
// definitions being dropped without a word.
base::Result<std::map<std::string, RoleDefinition>> parseRoleMap(const json& map) {
  if (!map.is_object()) {
    return base::Fail(bundleError("roles must be a map keyed by role name"));
  }
  std::map<std::string, RoleDefinition> roles;
  for (auto it = map.begin(); it != map.end(); ++it) {
    std::string name(base::TrimSpace(it.key()));
    if (name.empty()) return base::Fail(bundleError("role names must not be empty"));
    RoleDefinition def;
    if (!it.value().is_object() || !optionalString(it.value(), "title", &def.title) ||
        !optionalString(it.value(), "playbook_md", &def.playbook_md)) {
      return base::Fail(
          bundleError(fmt::format("roles.{} must be an object with title and playbook_md", name)));
    }
    if (roles.contains(name)) {
      return base::Fail(bundleError("duplicate role name " + base::Quote(name)));
    }
    roles.emplace(std::move(name), std::move(def));
  }
  return roles;
}

base::Result<std::map<std::string, RoleDefinition>> parseRolesValue(const json& v) {
  if (v.is_null()) return std::map<std::string, RoleDefinition>{};
  if (v.is_array()) return parseRoleList(v);
  if (v.is_object()) return parseRoleMap(v);
  return base::Fail(bundleError(
      "roles must be a map keyed by role name or an array of role objects with a name field"));
}

// The first key of the top-level "roles" object that repeats an earlier one (both trimmed), as
// the document's text has it. The document has already parsed (and passed the depth bound).
std::optional<std::string> duplicateRoleKey(std::string_view doc) {
  struct frame {
    bool object = false;
    std::string key_in_parent;  // the key this container sits under; "" in a list
    std::string last_key;
    std::set<std::string> seen;
  };
  std::vector<frame> stack;
  std::optional<std::string> dup;
  auto opened = [&](bool object) {
    frame f;
    f.object = object;
    if (!stack.empty() && stack.back().object) f.key_in_parent = stack.back().last_key;
    stack.push_back(std::move(f));
  };
  json::parser_callback_t cb = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        opened(true);
        break;
      case json::parse_event_t::array_start:
        opened(false);
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case json::parse_event_t::key: {
        if (stack.empty() || !parsed.is_string()) break;
        frame& f = stack.back();
        f.last_key = parsed.get<std::string>();
        if (stack.size() == 2 && f.object && f.key_in_parent == "roles" && !dup) {
          std::string name(base::TrimSpace(f.last_key));
          if (!f.seen.insert(name).second) dup = name;
        }
        break;
      }
      case json::parse_event_t::value:
        break;
    }
    return true;
  };
  try {
    json ignored = json::parse(doc.begin(), doc.end(), cb);
    (void)ignored;
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return dup;
}

}  // namespace

base::Result<TeamRolesBundle> ParseRolesBundle(std::string_view document) {
  std::string_view doc = base::TrimSpace(document);
  if (doc.empty()) return base::Fail(bundleError("empty input"));
  TeamRolesBundle bundle;
  if (doc.front() == '[') {
    auto list = vrelid::wire::Parse(doc);
    if (!list) return base::Fail(bundleError("expected an array of role objects"));
    bundle.roles = TRY(parseRoleList(*list));
    return bundle;
  }
  if (doc.front() != '{') {
    return base::Fail(
        bundleError("expected an object with a roles field or an array of role objects"));
  }
  auto parsed = vrelid::wire::Parse(doc);
  if (!parsed) return base::Fail(bundleError(parsed.error().Message()));
  const json& obj = *parsed;
  if (!obj.is_object()) return base::Fail(bundleError("expected an object"));
  // The parsed value keeps one of two equal keys; the text still shows both.
  if (auto dup = duplicateRoleKey(doc)) {
    return base::Fail(bundleError("duplicate role name " + base::Quote(*dup)));
  }
  auto roles = obj.find("roles");
  auto adapters = obj.find("adapters");
  if (roles != obj.end()) {
    bundle.roles = TRY(parseRolesValue(*roles));
  } else if (!obj.empty() && adapters == obj.end()) {
    return base::Fail(bundleError(
        "expected either {\"roles\":{\"developer\":{...}}} or an array of role objects with a "
        "name field"));
  }
  if (adapters != obj.end() && !adapters->is_null()) {
    if (!adapters->is_object()) return base::Fail(bundleError("adapters must be an object"));
    bundle.adapters = adapters->dump();
  }
  return bundle;
}

}  // namespace telvo
