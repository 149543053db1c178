// The cards the gateway publishes: one per route, and the root card (the default route's card
// or the router card).
#include "gateway/cards.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "base/terminal_text.h"
#include "vrelid/encoding/url.h"

namespace gateway {

namespace {

// A blank version becomes "1.0.0", so a card from baseCard gets past the empty-version check in
// validateCardBasics.
std::string defaultVersion(std::string_view v) {
  std::string t = base::Trimmed(v);
  return t.empty() ? "1.0.0" : t;
}

// The id goes into a URL path unescaped, so slashes, percent signs and spaces are refused. "." and
// any ".." are refused because URL handling may resolve them as dot segments: "a.b" passes, "a..b"
// does not. Nothing is trimmed here; a caller that tolerates outer spaces trims first.
bool validRouteID(std::string_view id) {
  if (id.empty() || id == "." || id.find("..") != std::string_view::npos) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Turns configured text into a card without judging it. The caller still has to add the interface,
// which depends on the route or router path, and then run validateCardBasics.
a2a::Card baseCard(const CardText& t) {
  a2a::Card c;
  c.name = base::Trimmed(t.name);
  c.description = base::Trimmed(t.description);
  // Copied untrimmed, unlike name and description, so later checks use IsBlank and TrimSpace on
  // it. The card's provider is set even when the configured one is blank.
  c.provider = t.provider;
  c.version = defaultVersion(t.version);
  a2a::Capabilities caps;
  caps.streaming = t.streaming;
  caps.push_notifications = t.push_notifications;
  a2a::Extension ext;
  ext.uri = std::string(kProductSite) + "/a2a/ext/vrelid-publication/v1";
  ext.description = "VRELID publication and delegation metadata";
  caps.extensions.push_back(std::move(ext));
  c.capabilities = std::move(caps);
  // Only an empty list gets the default; a configured list replaces it whole, so "text/plain" must
  // be listed to be kept.
  c.default_input_modes = t.default_input_modes.empty() ? std::vector<std::string>{"text/plain"}
                                                        : t.default_input_modes;
  c.default_output_modes = t.default_output_modes.empty() ? std::vector<std::string>{"text/plain"}
                                                          : t.default_output_modes;
  c.skills = t.skills;
  return c;
}

// Card text reaches every client that reads the card and every terminal that shows it: one-line
// fields hold no control character at all, descriptions only newlines and tabs.
base::Result<void> checkLine(std::string_view what, std::string_view text) {
  if (base::HasControlCharacter(text)) {
    return base::Fail(
        fmt::format("agent card {} holds a control character: {}", what, base::Quote(text)));
  }
  return {};
}
base::Result<void> checkBlock(std::string_view what, std::string_view text) {
  if (!base::IsTerminalSafe(text)) {
    return base::Fail(
        fmt::format("agent card {} holds a control character: {}", what, base::Quote(text)));
  }
  return {};
}

// A card's text fields, and its provider URL: an absolute http or https URL with a host (a
// client may open it; "javascript:" or "file:" would run or read something instead).
base::Result<void> checkCardText(const a2a::Card& c) {
  TRY(checkLine("name", c.name));
  TRY(checkBlock("description", c.description));
  TRY(checkLine("version", c.version));
  if (c.provider) {
    TRY(checkLine("provider organization", c.provider->organization));
    TRY(checkLine("provider url", c.provider->url));
    // A blank URL passes here, so that validateCardBasics can report it as missing instead of
    // malformed.
    if (!base::IsBlank(c.provider->url)) {
      auto u = vrelid::ParseURL(base::TrimSpace(c.provider->url));
      if (!u || (u->scheme != "http" && u->scheme != "https") || !u->has_authority ||
          u->host.empty()) {
        return base::Fail(fmt::format("agent card provider url {} is not an http or https URL",
                                      base::Quote(c.provider->url)));
      }
    }
  }
  for (const auto& m : c.default_input_modes) TRY(checkLine("default input mode", m));
  for (const auto& m : c.default_output_modes) TRY(checkLine("default output mode", m));
  for (const auto& s : c.skills) {
    TRY(checkLine("skill id", s.id));
    TRY(checkLine("skill name", s.name));
    TRY(checkBlock("skill description", s.description));
    for (const auto& t : s.tags) TRY(checkLine("skill tag", t));
  }
  return {};
}

// Text checks run first, so a control character is reported ahead of a missing field. Plain
// empty() is enough for name and description because baseCard trimmed them. Interfaces are not
// checked here.
base::Result<void> validateCardBasics(const a2a::Card& c) {
  TRY(checkCardText(c));
  if (c.name.empty()) return base::Fail("agent card name is required");
  if (c.description.empty()) return base::Fail("agent card description is required");
  if (!c.provider || base::IsBlank(c.provider->organization) || base::IsBlank(c.provider->url)) {
    return base::Fail("agent card provider organization and url are required");
  }
  if (c.version.empty()) return base::Fail("agent card version is required");
  if (!c.capabilities) return base::Fail("agent card capabilities are required");
  if (c.default_input_modes.empty() || c.default_output_modes.empty()) {
    return base::Fail("default input and output modes are required");
  }
  if (c.skills.empty()) return base::Fail("at least one skill is required");
  return {};
}

a2a::Interface jsonrpcInterface(std::string url) {
  return a2a::Interface{std::move(url), "JSONRPC", "1.0", ""};
}

}  // namespace

// Accepts outer whitespace but does not return the trimmed host, so whoever builds a URL from it
// must trim again.
base::Result<void> ValidateHost(std::string_view host) {
  std::string h = base::Trimmed(host);
  if (h.empty()) return base::Fail("host is required");
  // Checked before parsing, since a slash would end the host and some URL parsers treat a
  // backslash as one.
  if (h.find("://") != std::string::npos || h.find('/') != std::string::npos ||
      h.find('\\') != std::string::npos) {
    return base::Fail("host must be a bare hostname");
  }
  // The scheme prefix makes the parser read the whole text as an authority.
  auto u = vrelid::ParseURL("https://" + h);
  if (!u) return base::Fail(base::Errorf("host is invalid: {}", u.error()));
  // "user@gw" and "gw?x" are caught by the flags; the comparison then refuses any host that does
  // not come back from the parser exactly as written.
  if (u->has_user || u->has_query || u->has_fragment || !u->raw_path.empty() ||
      u->HostPort() != h) {
    return base::Fail("host must be a bare hostname");
  }
  return {};
}

// The id is tested untrimmed: " a1" comes back quoted, though ValidateRouteConfig accepts it.
std::string RouteName(std::string_view route_id) {
  return validRouteID(route_id) ? std::string(route_id) : base::Quote(route_id);
}

std::string ShownText(std::string_view text) {
  return base::HasControlCharacter(text) ? base::Quote(text) : std::string(text);
}

base::Result<void> ValidateRouteConfig(std::string_view host, std::string_view route_id) {
  TRY(ValidateHost(host));
  if (!validRouteID(base::TrimSpace(route_id))) {
    return base::Fail("route_id must be a non-empty path-safe segment");
  }
  return {};
}

base::Result<a2a::Card> PerAddressCard(const CardConfig& config) {
  TRY(ValidateRouteConfig(config.host, config.route_id));
  a2a::Card c = baseCard(config.text);
  c.supported_interfaces.push_back(jsonrpcInterface(fmt::format(
      "https://{}/a2a/agents/{}/rpc", base::Trimmed(config.host), base::Trimmed(config.route_id))));
  TRY(validateCardBasics(c));
  return c;
}

// The root card therefore names the default route's own RPC path, not one at the root.
base::Result<a2a::Card> RootDefaultCard(const CardConfig& config) { return PerAddressCard(config); }

base::Result<a2a::Card> RootRouterCard(std::string_view host, const CardText& text,
                                       std::string_view rpc_path) {
  TRY(ValidateHost(host));
  if (text.skills.empty()) return base::Fail("at least one skill is required");
  a2a::Card c = baseCard(text);
  c.supported_interfaces.push_back(
      jsonrpcInterface(fmt::format("https://{}{}", base::Trimmed(host), rpc_path)));
  TRY(validateCardBasics(c));
  return c;
}

}  // namespace gateway
