// The names a message's sender and recipient go by wherever this program records or shows them:
// the most exact identity known (address, then stable id, then DID, then alias).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telvo/mail.h"
#include "telvo/signed_envelope.h"

namespace workspace {

// First non-blank (trimmed) of address, stable id, DID, alias, fallback; "" when all are blank.
std::string PreferredIdentityDisplayLabel(std::string_view alias, std::string_view address,
                                          std::string_view stable_id, std::string_view did,
                                          std::string_view fallback);

// The label of a mail's sender, one per sender however the mail was sent: the alias of a member
// of the reader's team that has no global identity (the service names its agent and alias; its
// address and DID fields differ between signed and encrypted mail, so they do not name it) and
// whose signed address agrees with that alias (telvo::SenderNameAgrees), else
// PreferredIdentityDisplayLabel of the fields: a sender the service renamed is shown by the
// address it signed.
std::string MailSenderLabel(std::string_view agent_id, std::string_view alias,
                            std::string_view address, std::string_view stable_id,
                            std::string_view did);

// The name the inbound check derived for a received message's sender from its signing key,
// when it derived one: a global identity's address, a team member's certificate alias, else the
// did:key (a name the service or the sender chose is never shown for it). nullopt when no
// reader's check got that far; the message is then shown by its fields. Mail and chat listings,
// the logs and the runner all name senders through it.
std::optional<std::string> CheckedSenderLabel(const telvo::SignedEnvelope& e);

// MailSenderLabel of the message's fields, unless the inbound check decided its sender's name.
std::string MailSenderLabel(const telvo::InboxMessage& m);

// Trimmed, non-blank values without repeats (ignoring case), in first-seen order.
std::vector<std::string> UniqueIdentityDIDs(const std::vector<std::string>& values);

}  // namespace workspace
