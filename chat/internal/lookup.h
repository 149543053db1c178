// Which session a chat target means, which participants an event's sender is, the names by
// which targets and senders are recognised, and how senders and readers are labelled. All
// comparisons trim their inputs first; an empty value never matches anything. Include from
// chat/*.cpp only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "chat/event.h"
#include "telvo/chat.h"

namespace telvo {
class Client;
}

namespace chat {

inline constexpr char kAmbiguousTargetFormat[] =
    "multiple conversations match {}; run `vrel chat pending` to choose one";

// One participant as four trimmed texts; the stable id is the DID when that is a did:vrel.
struct chatParticipantRow {
  std::string alias;
  std::string address;
  std::string did;
  std::string stable_id;

  bool matchesTarget(std::string_view target) const;
  bool matchesSessionTarget(std::string_view target) const;
  bool matchesStrongIdentity(std::string_view kind, std::string_view value) const;
};

chatParticipantRow newChatParticipantRow(std::string_view alias, std::string_view address,
                                         std::string_view did);
// The three parallel lists zipped into as many rows as the longest has entries.
std::vector<chatParticipantRow> chatParticipantRows(const std::vector<std::string>& aliases,
                                                    const std::vector<std::string>& dids,
                                                    const std::vector<std::string>& addresses);

std::string stableAlias(std::string_view value);
bool chatIdentityMatchesTarget(std::string_view value, std::string_view target);
bool chatSessionIdentityMatchesTarget(std::string_view value, std::string_view target);
bool chatParticipantMatchesTarget(const telvo::ChatParticipant& p, std::string_view target);
bool chatParticipantMatchesSessionTarget(const telvo::ChatParticipant& p, std::string_view target);

bool exactParticipantMatch(const std::vector<std::string>& aliases,
                           const std::vector<std::string>& dids,
                           const std::vector<std::string>& addresses, std::string_view target);
bool uniqueHandleParticipantMatch(const std::vector<std::string>& aliases,
                                  const std::vector<std::string>& dids,
                                  const std::vector<std::string>& addresses,
                                  std::string_view target);

// The trimmed target; a "did:" target is replaced by the resolved address, handle or DID when
// a client can resolve it.
std::string normalizeSessionTarget(const base::Context& ctx, telvo::Client* client,
                                   std::string_view target);
std::vector<std::string> matchedParticipantIdentityKeys(const std::vector<std::string>& aliases,
                                                        const std::vector<std::string>& dids,
                                                        const std::vector<std::string>& addresses,
                                                        std::string_view target);
std::vector<std::string> normalizeMatchedIdentityKeys(const base::Context& ctx,
                                                      telvo::Client* client,
                                                      const std::vector<std::string>& keys);

struct SessionLookup {
  std::string session_id;
  bool sender_waiting = false;
  std::optional<telvo::ChatSessionItem> listed;  // the session list's entry, when found there
};
// The session a target means: pending sessions first, then the session list; a one-to-one
// conversation before a group, then the most recent (with waiting-first, one whose sender
// waits before all). Errors: "getting pending chats: %w", "listing chat sessions: %w", the
// ambiguity refusal and "no conversation found with %s".
base::Result<SessionLookup> findSessionWithOptions(const base::Context& ctx, telvo::Client* client,
                                                   std::string_view target, bool waiting_first);

std::vector<telvo::ChatParticipant> matchingChatParticipantsForEventIdentity(
    const std::vector<telvo::ChatParticipant>& participants, const Event& event);
std::vector<std::string> normalizedChatTargetNames(
    const base::Context& ctx, telvo::Client* client, std::string_view target,
    const std::vector<telvo::ChatParticipant>& participants);
std::vector<std::string> normalizedChatEventNames(
    const std::vector<telvo::ChatParticipant>& participants, const Event& event);
bool chatTargetNameListContains(const std::vector<std::string>& names, std::string_view name);

std::string preferredChatIdentityLabel(std::string_view alias, std::string_view address,
                                       std::string_view stable_id, std::string_view did);
std::string chatEventSenderLabel(const std::vector<telvo::ChatParticipant>& participants,
                                 const Event& event);
// The address handed to sender trust for an event.
std::string chatEventTrustAddress(const std::vector<telvo::ChatParticipant>& participants,
                                  const Event& event);
std::string chatParticipantLabel(const base::Context& ctx, telvo::Client* client,
                                 const telvo::ChatParticipant& participant);
std::string inferReadReceiptLabel(const base::Context& ctx, telvo::Client* client,
                                  std::string_view own_alias, std::string_view reader_alias,
                                  const std::vector<telvo::ChatParticipant>& participants);
bool chatParticipantMatchesSelf(const telvo::ChatParticipant& participant, telvo::Client* client,
                                std::string_view own_alias);

struct PendingIdentity {
  std::string address;
  std::string stable_id;
  std::string did;
};
PendingIdentity pendingParticipantIdentityByLastFrom(const std::vector<std::string>& aliases,
                                                     const std::vector<std::string>& dids,
                                                     const std::vector<std::string>& addresses,
                                                     std::string_view last_from);
PendingIdentity unanimousPendingParticipantIdentity(const std::vector<std::string>& aliases,
                                                    const std::vector<std::string>& dids,
                                                    const std::vector<std::string>& addresses);

}  // namespace chat
