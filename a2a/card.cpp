// The card digest, the strict validator of version 1 cards and the choice of a card's
// JSON-RPC interface.
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <set>
#include <string>

#include "a2a/a2a.h"
#include "base/json.h"
#include "base/strings.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/encoding/canonical_json.h"
#include "vrelid/encoding/wire_json.h"

namespace a2a {

using json = nlohmann::json;

namespace {

// The key sets a version 1 card and its parts may use; fixed for the life of the program.
const std::set<std::string, std::less<>> kCardKeys = {"capabilities",
                                                      "defaultInputModes",
                                                      "defaultOutputModes",
                                                      "description",
                                                      "documentationUrl",
                                                      "iconUrl",
                                                      "name",
                                                      "provider",
                                                      "securityRequirements",
                                                      "securitySchemes",
                                                      "signatures",
                                                      "skills",
                                                      "supportedInterfaces",
                                                      "version"};
const std::set<std::string, std::less<>> kCapabilityKeys = {"extendedAgentCard", "extensions",
                                                            "pushNotifications", "streaming"};
const std::set<std::string, std::less<>> kInterfaceKeys = {"protocolBinding", "protocolVersion",
                                                           "tenant", "url"};
const std::set<std::string, std::less<>> kSkillKeys = {
    "description",          "examples", "id", "inputModes", "name", "outputModes",
    "securityRequirements", "tags"};

constexpr std::string_view kPerAddressPrefix = "/a2a/agents/";

// Integers become double-precision values, as a generic decoder of the card's JSON reads them:
// the digest must not depend on how a number happened to be written.
void numbersToDouble(json& j) {
  if (j.is_number_integer() || j.is_number_unsigned()) {
    j = j.get<double>();
  } else if (j.is_structured()) {
    for (auto& item : j) numbersToDouble(item);
  }
}

// The card as a generic JSON object, the way ValidateCard and CardDigest both read it.
base::Result<json> genericCard(const Card& card) {
  json j = TRY(vrelid::wire::Parse(ToJSONText(card)));
  numbersToDouble(j);
  return j;
}

// A value as a generic "%v" prints it: strings bare, null as <nil>, lists and objects in
// brackets.
std::string valueText(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "<nil>";
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::array: {
      std::vector<std::string> items;
      for (const auto& item : v) items.push_back(valueText(item));
      // Formatted, not `"[" + ...`: GCC 12 at -O3 warns falsely (-Wrestrict) on that.
      return fmt::format("[{}]", base::Join(items, " "));
    }
    case json::value_t::object: {
      std::vector<std::string> items;
      for (auto it = v.begin(); it != v.end(); ++it) {
        items.push_back(it.key() + ":" + valueText(it.value()));
      }
      return fmt::format("map[{}]", base::Join(items, " "));
    }
    default: {
      double d = v.get<double>();
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e21) {
        return fmt::format("{:.0f}", d);
      }
      return fmt::format("{}", d);
    }
  }
}

base::Result<void> checkKeys(const json& obj, const std::set<std::string, std::less<>>& allowed,
                             std::string_view name) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!allowed.contains(it.key())) {
      return base::Fail(fmt::format("{} field {} is not in pinned A2A generated schema field set",
                                    name, base::Quote(it.key())));
    }
  }
  return {};
}

const json* member(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string stringMember(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

base::Result<void> checkMediaModes(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  if (v == nullptr || !v->is_array() || v->empty()) {
    return base::Fail(fmt::format("{} must be a non-empty array", key));
  }
  for (const auto& mode : *v) {
    if (!mode.is_string() || mode.get<std::string>().find('/') == std::string::npos) {
      return base::Fail(fmt::format("{} value {} is not a media type", key, valueText(mode)));
    }
  }
  return {};
}

// Whether `v` is the string `want`. Compared as strings, not json == "literal": GCC 12 at -O3
// warns falsely (-Warray-bounds) on that comparison.
bool isString(const json* v, std::string_view want) {
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == want;
}

bool isJSONRPC10(const json& iface) {
  return isString(member(iface, "protocolBinding"), "JSONRPC") &&
         isString(member(iface, "protocolVersion"), "1.0");
}

}  // namespace

base::Result<CardDigestResult> CardDigest(const Card& card) {
  json j = TRY(genericCard(card));
  j.erase("signatures");
  CardDigestResult out;
  out.canonical = TRY(vrelid::CanonicalJSONValue(j));
  out.digest = "sha256:" + base::HexEncode(vrelid::Sha256(out.canonical));
  return out;
}

base::Result<void> ValidateCard(const ValidateOptions& options, const Card& card) {
  json j = TRY(genericCard(card));
  return ValidateCardMap(j, options);
}

base::Result<void> ValidateCardMap(const json& obj, const ValidateOptions& options) {
  if (!obj.is_object()) return base::Fail("agent card must be a JSON object");
  TRY(checkKeys(obj, kCardKeys, "AgentCard"));

  const json* version = member(obj, "version");
  if (version == nullptr || !version->is_string() || version->get<std::string>().empty()) {
    return base::Fail("agent card version is required");
  }
  if (isString(version, "1.0")) {
    return base::Fail(fmt::format(
        "agent card version {} looks like protocol version; supportedInterfaces[].protocolVersion "
        "carries protocol version",
        base::Quote("1.0")));
  }

  if (options.check_media_modes) {
    TRY(checkMediaModes(obj, "defaultInputModes"));
    TRY(checkMediaModes(obj, "defaultOutputModes"));
  }

  const json* caps = member(obj, "capabilities");
  if (caps == nullptr || !caps->is_object()) {
    return base::Fail("agent card capabilities object is required");
  }
  TRY(checkKeys(*caps, kCapabilityKeys, "AgentCapabilities"));

  const json* ifaces = member(obj, "supportedInterfaces");
  if (ifaces == nullptr || !ifaces->is_array() || ifaces->empty()) {
    return base::Fail("agent card supportedInterfaces must be a non-empty array");
  }
  const bool per_address = options.path.starts_with(kPerAddressPrefix);
  std::string rpc_suffix;
  if (per_address) {
    std::string_view base = options.path;
    constexpr std::string_view kCardFile = "/agent-card.json";
    if (base.ends_with(kCardFile)) base.remove_suffix(kCardFile.size());
    rpc_suffix = std::string(base) + "/rpc";
  }
  for (const auto& iface : *ifaces) {
    if (!iface.is_object()) return base::Fail("supportedInterfaces entry is not an object");
    TRY(checkKeys(iface, kInterfaceKeys, "AgentInterface"));
  }
  // A card may list other bindings (HTTP+JSON, gRPC, older JSON-RPC versions) beside its
  // JSON-RPC 1.0 interface: it is refused only when it offers none. The message then names
  // what the first interface offers instead.
  if (options.require_jsonrpc10 &&
      std::none_of(ifaces->begin(), ifaces->end(), [](const json& i) { return isJSONRPC10(i); })) {
    const json& first = ifaces->front();
    const json* binding = member(first, "protocolBinding");
    if (!isString(binding, "JSONRPC")) {
      return base::Fail(fmt::format("protocolBinding: got {}, want {}",
                                    valueText(binding ? *binding : json()), "JSONRPC"));
    }
    const json* pv = member(first, "protocolVersion");
    return base::Fail(
        fmt::format("protocolVersion: got {}, want {}", valueText(pv ? *pv : json()), "1.0"));
  }
  for (const auto& iface : *ifaces) {
    if (per_address && options.direct_per_address && iface.contains("tenant")) {
      return base::Fail(
          "direct per-address cards must omit supportedInterfaces[].tenant by default");
    }
    // The served JSON-RPC endpoint must belong to the card's own route; other bindings an
    // agent lists beside it are not called.
    if (per_address && stringMember(iface, "protocolBinding") == "JSONRPC") {
      std::string url = stringMember(iface, "url");
      if (!url.ends_with(rpc_suffix)) {
        return base::Fail(fmt::format("per-address rpc URL {} does not match card path {}",
                                      base::Quote(url), base::Quote(options.path)));
      }
    }
  }

  const json* skills = member(obj, "skills");
  if (skills == nullptr || !skills->is_array()) {
    return base::Fail("agent card skills must be a non-empty array");
  }
  if (skills->empty()) return base::Fail("agent card skills must be non-empty");
  for (const auto& skill : *skills) {
    if (!skill.is_object()) return base::Fail("skills entry is not an object");
    TRY(checkKeys(skill, kSkillKeys, "AgentSkill"));
  }
  return {};
}

base::Result<Interface> SelectJSONRPCInterface(const Card& card) {
  for (const Interface& iface : card.supported_interfaces) {
    if (iface.protocol_binding == "JSONRPC" && iface.protocol_version == "1.0" &&
        !base::IsBlank(iface.url)) {
      return iface;
    }
  }
  return base::Fail("agent card has no JSONRPC 1.0 interface");
}

}  // namespace a2a
