// Text layouts of the mail and chat results, and the sender-label rules every human-readable
// mention of a message sender follows: a sender is named by its address, else its stable id,
// else its DID, else its alias, followed by the trust marks of the received message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "chat/event.h"
#include "chat/reading.h"
#include "telvo/mail.h"

namespace vrelcli {

// ---- labels ----

// " [VERIFICATION FAILED]" / " [unverified]" / " [IDENTITY MISMATCH]" for the statuses
// failed / unverified / identity_mismatch, " [KEY REVOKED at <time>]" / " [KEY ROTATED OUT at
// <time>]" for key_retired (" [KEY RETIRED]" without its time), then " [not in contacts]" when
// is_contact is false.
std::string SenderMarks(std::string_view verification_status, std::optional<bool> is_contact,
                        std::string_view key_retired_at = "",
                        std::string_view key_retired_how = "");

// One participant of a pending chat.
struct PendingIdentityRow {
  std::string alias;
  std::string address;
  std::string did;
  std::string stable_id;  // the DID when it is a did:vrel
  bool MatchesAlias(std::string_view alias) const;
};
PendingIdentityRow NewPendingIdentityRow(std::string_view alias, std::string_view address,
                                         std::string_view did);
std::vector<PendingIdentityRow> PendingIdentityRows(const std::vector<std::string>& participants,
                                                    const std::vector<std::string>& addresses,
                                                    const std::vector<std::string>& dids);
// The text after "did:vrel:" (trimmed), else "".
std::string PendingStableAlias(std::string_view text);
// 4 with an address, 3 with a did:vrel, 2 with another DID, 1 with an alias, else 0.
int PendingIdentityStrength(std::string_view address, std::string_view did, std::string_view alias);
// With exactly one participant: its address, else its DID, else its alias; otherwise "".
std::string PendingDirectOpenTarget(const std::vector<std::string>& participants,
                                    const std::vector<std::string>& addresses,
                                    const std::vector<std::string>& dids);
// The last sender of a pending chat, named by the strongest identity known for it.
std::string PreferredPendingSenderLabel(std::string_view own_alias,
                                        std::span<const std::string> own_values,
                                        const chat::PendingConversation& conversation);

// Names a chat target goes by: itself, the rest after "did:vrel:", the part after the first "/".
std::vector<std::string> FormatChatTargetNames(std::string_view target);
bool ChatEventMatchesDisplayTarget(const chat::Event& event, std::string_view target);

// ---- formatters (each returns the complete text, line ends included) ----

// "[HH:MM:SS] label marks: body" in the timestamp's own offset; no bracket part without a
// parsable timestamp.
std::string FormatChatEventLine(const chat::Event& event);
std::string FormatMailInbox(const telvo::InboxResponse& inbox);
std::string FormatMailConversation(const telvo::InboxResponse& conversation);
std::string FormatChatSend(const chat::SendResult& result, base::SysTime now);
// The other unread messages a send or a wait shows before its own outcome ("" for none).
std::string FormatChatUnread(const std::vector<chat::Event>& unread);
std::string FormatChatPending(const chat::PendingResult& result);
std::string FormatChatOpen(const chat::OpenResult& result);
std::string FormatChatHistory(const chat::HistoryResult& result);
std::string FormatChatExtendWait(const chat::ExtendWaitResult& result);

}  // namespace vrelcli
