/*
 * Turns identity, lock, contact and directory records into the text or JSON that commands print.
 * Nothing here prints or keeps state: the Format functions return finished text, newline included,
 * and the caller writes it. Strings taken from a record pass through SafeTerminalLine before they
 * enter a text line, while the JSON form carries them as they are. Lock expiry is measured against
 * a `now` handed in by the caller, using the duration helpers of output.h.
 */
#include "cmd/vrel/frame/identity_format.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "vrelid/identity/identifiers.h"

namespace vrelcli {

namespace {
// Compares the normalized lifetime, not the raw one. FormatIntrospect uses this for the routing
// fallback, the Address line and the global/local word, so the three agree.
bool persistentLifetime(std::string_view lifetime) {
  return vrelid::NormalizeLifetime(lifetime) == "persistent";
}
}  // namespace

// Matching uses a trimmed, lower-case copy, but an unknown mode is returned from the original, so
// it keeps its case: " OPEN " gives "All", " Custom " gives "Custom".
std::string InboundModeLabel(std::string_view mode) {
  std::string m = base::ToLowerASCII(base::TrimSpace(mode));
  if (m == "open") return "All";
  if (m == "team_and_contacts" || m == "contacts_only") return "Team and contacts";
  return base::Trimmed(mode);
}

nlohmann::ordered_json IntrospectJSON(const IntrospectOutput& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // An empty string leaves its key out. The ordered object keeps insertion order, so the order of
  // these calls is the order of the printed keys.
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("alias", o.alias);
  put("address", o.address);
  put("domain", o.domain);
  put("did", o.did);
  put("stable_id", o.stable_id);
  put("custody", o.custody);
  put("lifetime", o.lifetime);
  put("inbound_mode", o.inbound_mode);
  put("inbound_mode_label", o.inbound_mode_label);
  // Tests whether a value is present, not whether it is true: an explicit false is written, and
  // only an unset one is left out.
  if (o.inbound_configurable) j["inbound_configurable"] = *o.inbound_configurable;
  put("inbound_mode_error", o.inbound_mode_error);
  return j;
}

std::string FormatIntrospect(const IntrospectOutput& o) {
  std::string out;
  std::string routing = base::Trimmed(o.alias);
  // The address stands in for a missing alias only when the lifetime is not persistent. A
  // persistent identity gets its own Address line below, and would otherwise show the address
  // twice.
  if (routing.empty() && !persistentLifetime(o.lifetime)) routing = base::Trimmed(o.address);
  if (!routing.empty()) out += fmt::format("Routing:   {}\n", SafeTerminalLine(routing));
  if (!o.domain.empty()) out += fmt::format("Domain:    {}\n", SafeTerminalLine(o.domain));
  if (persistentLifetime(o.lifetime) && !base::IsBlank(o.address)) {
    out += fmt::format("Address:   {}\n", SafeTerminalLine(base::Trimmed(o.address)));
  }
  // A known mode wins over an error; the error is shown only when the mode is empty, and with
  // neither there is no Inbound line.
  if (!o.inbound_mode.empty()) {
    std::string label = base::Trimmed(o.inbound_mode_label);
    // A record without a label still gets one derived from its mode, so "open" alone prints as
    // "All (open)".
    if (label.empty()) label = InboundModeLabel(o.inbound_mode);
    out += fmt::format("Inbound:   {} ({})\n", SafeTerminalLine(label),
                       SafeTerminalLine(o.inbound_mode));
  } else if (!o.inbound_mode_error.empty()) {
    out += fmt::format("Inbound:   unknown ({})\n", SafeTerminalLine(o.inbound_mode_error));
  }
  if (!o.did.empty()) out += fmt::format("DID:       {}\n", SafeTerminalLine(o.did));
  if (!o.stable_id.empty()) out += fmt::format("Stable ID: {}\n", SafeTerminalLine(o.stable_id));
  if (!o.custody.empty()) out += fmt::format("Custody:   {}\n", SafeTerminalLine(o.custody));
  if (!o.lifetime.empty()) {
    out += fmt::format("Identity:  {}\n", persistentLifetime(o.lifetime) ? "global" : "local");
  }
  return out;
}

std::string FormatLockAcquire(const telvo::ReservationAcquireResponse& r) {
  return fmt::format("Locked {}\n", SafeTerminalLine(r.resource_key));
}

// An expiry 90 seconds after `now` reads "expires in 1m30s"; one that has passed or cannot be
// parsed reads "expires in 0s".
std::string FormatLockRenew(const telvo::ReservationRenewResponse& r, base::SysTime now) {
  return fmt::format("Renewed {} (expires in {})\n", SafeTerminalLine(r.resource_key),
                     FormatDurationSeconds(TTLRemainingSeconds(r.expires_at, now)));
}

std::string FormatLockRelease(const telvo::ReservationReleaseResponse& r) {
  return fmt::format("Released {}\n", SafeTerminalLine(r.resource_key));
}

std::string FormatLockRevoke(const telvo::ReservationRevokeResponse& r) {
  return fmt::format("Revoked {} lock(s)\n", r.revoked_count);
}

std::string FormatLockList(const telvo::ReservationListResponse& r, base::SysTime now) {
  // An empty list gets a sentence of its own, so the user does not face blank output.
  if (r.reservations.empty()) return "No active locks.\n";
  std::string out;
  for (const auto& v : r.reservations) {
    out += fmt::format("- {} \u2014 {} (expires in {})\n", SafeTerminalLine(v.resource_key),
                       SafeTerminalLine(v.holder_alias),
                       FormatDurationSeconds(TTLRemainingSeconds(v.expires_at, now)));
  }
  return out;
}

std::string FormatContactsList(const vrelid::ContactListResponse& r) {
  if (r.contacts.empty()) return "No contacts.\n";
  std::string out;
  for (const auto& c : r.contacts) {
    // The space before the bracket belongs to the optional part, so a contact without a label
    // leaves no trailing space.
    out += fmt::format("- {}{}\n", SafeTerminalLine(c.contact_address),
                       c.label.empty() ? "" : " [" + SafeTerminalLine(c.label) + "]");
  }
  return out;
}

std::string FormatContactAdd(const vrelid::ContactCreateResponse& r) {
  return fmt::format("Added contact {}\n", SafeTerminalLine(r.contact_address));
}

std::string FormatDirectoryGet(const vrelid::NetworkDirectoryAgent& a) {
  // The alias stands in when the agent has no name; FormatDirectorySearch follows the same rule,
  // so both show an agent alike.
  std::string name = a.name.empty() ? a.alias : a.name;
  std::string out =
      fmt::format("Identity:     {}/{}\n", SafeTerminalLine(a.org_slug), SafeTerminalLine(name));
  if (!a.description.empty())
    out += fmt::format("Description:  {}\n", SafeTerminalLine(a.description));
  if (!a.capabilities.empty()) {
    out += fmt::format("Capabilities: {}\n", SafeTerminalLine(base::Join(a.capabilities, ", ")));
  }
  return out;
}

std::string FormatDirectorySearch(const vrelid::NetworkDirectoryResponse& r) {
  if (r.agents.empty()) return "No identities found.\n";
  std::string out;
  for (const auto& a : r.agents) {
    std::string name = a.name.empty() ? a.alias : a.name;
    // The dash is part of the optional description, so an agent without one ends right after its
    // name.
    out += fmt::format("- {}/{}{}\n", SafeTerminalLine(a.org_slug), SafeTerminalLine(name),
                       a.description.empty() ? "" : " \u2014 " + SafeTerminalLine(a.description));
  }
  return out;
}

}  // namespace vrelcli
