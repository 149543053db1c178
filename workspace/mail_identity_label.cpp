/*
 * Chooses the one name shown for a message's sender or recipient. For a received message the label
 * left by the inbound check wins; without one, the alias is tried under strict conditions, and
 * then the first identity field that is not blank. Values are trimmed before they are tested or
 * returned, so padding does not count as a name.
 */
#include "workspace/mail_identity_label.h"

#include "base/strings.h"
#include "telvo/inbound.h"

namespace workspace {

std::string PreferredIdentityDisplayLabel(std::string_view alias, std::string_view address,
                                          std::string_view stable_id, std::string_view did,
                                          std::string_view fallback) {
  // This list alone sets the preference. The parameters come in another order, alias first, and
  // share one type, so swapped arguments would still compile.
  for (auto v : {address, stable_id, did, alias, fallback}) {
    std::string t = base::Trimmed(v);
    if (!t.empty()) return t;
  }
  return "";
}

// Alias "gina" with address "local/gina", an agent id and no stable id gives "gina"; alias "alice"
// with "local/carol" disagrees and gives "local/carol".
std::string MailSenderLabel(std::string_view agent_id, std::string_view alias,
                            std::string_view address, std::string_view stable_id,
                            std::string_view did) {
  // The alias is the service's word; it names the sender only where the signed address agrees.
  if (!base::IsBlank(agent_id) && !base::IsBlank(alias) && base::IsBlank(stable_id) &&
      telvo::SenderNameAgrees(alias, address)) {
    return base::Trimmed(alias);
  }
  return PreferredIdentityDisplayLabel(alias, address, stable_id, did, "");
}

std::optional<std::string> CheckedSenderLabel(const telvo::SignedEnvelope& e) {
  // A blank label counts as none, so the caller falls back to the message's fields.
  if (!e.sender_label || base::IsBlank(*e.sender_label)) return std::nullopt;
  return base::Trimmed(*e.sender_label);
}

std::string MailSenderLabel(const telvo::InboxMessage& m) {
  if (auto checked = CheckedSenderLabel(m)) return *checked;
  return MailSenderLabel(m.from_agent_id, m.from_alias, m.from_address, m.from_stable_id,
                         m.from_did);
}

std::vector<std::string> UniqueIdentityDIDs(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    std::string t = base::Trimmed(v);
    if (t.empty()) continue;
    bool seen = false;
    for (const auto& x : out) seen = seen || base::EqualFoldASCII(x, t);
    if (seen) continue;
    out.push_back(t);
  }
  return out;
}

}  // namespace workspace
