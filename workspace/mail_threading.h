// Mail threading: a new mail to a peer continues the one existing mail conversation with that
// peer, addressed inside it by the most exact identity known. The search reads the service's
// conversation listing, or recent inbox messages when the listing is unavailable; it never
// threads the sender onto itself, nor into a conversation whose other party never verified
// (unless the sender's own verified mail is in it), and changes nothing on the service.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "telvo/mail.h"
#include "vrelid/service/service_records.h"

namespace telvo {
class Client;
}
namespace vrelconfig {
struct Selection;
}

namespace workspace {

// A recipient inside a found conversation. All fields empty: nothing found.
struct MailConversationTarget {
  std::string conversation_id;
  std::string kind;  // "did", "address", or the searched kind
  std::string value;

  bool Found() const { return !conversation_id.empty(); }
};

// The one active mail conversation shared with a "did" or "address" target, among those where
// a message verified as the reader's own or as the target's. Several matches fail with "multiple
// mail conversations match %s; use --conversation-id to choose one".
base::Result<MailConversationTarget> FindUniqueMailConversationForTarget(const base::Context& ctx,
                                                                         telvo::Client* client,
                                                                         std::string_view kind,
                                                                         std::string_view value);
// The same for a team agent, by its did:vrel, then did:key, then address.
base::Result<MailConversationTarget> FindUniqueMailConversationForAgent(
    const base::Context& ctx, telvo::Client* client, const vrelid::AgentView& agent);

// Whether the roster entry is the selection's own identity.
bool AgentMatchesSelection(const vrelconfig::Selection* selection, const vrelid::AgentView& agent);

// Sets one recipient field: to_stable_id for a did:vrel "did", to_did for another "did",
// to_address for "address", to_alias for any other kind; nothing for a blank value.
void ApplyMailRecipientTarget(telvo::SendMessageRequest* req, std::string_view kind,
                              std::string_view value);
bool RequestHasRecipient(const telvo::SendMessageRequest& req);

// ---- steps of the search (exposed for tests) ----

bool MailConversationMatchesTarget(std::string_view kind, std::string_view value,
                                   const telvo::ConversationItem& item);
bool MailIdentityMatchesTarget(std::string_view kind, std::string_view value,
                               const telvo::InboxMessage& message);
MailConversationTarget MailConversationParticipantTarget(const telvo::Client* client,
                                                         std::string_view kind,
                                                         std::string_view value,
                                                         const telvo::ConversationItem& item);
MailConversationTarget MailInboxMessageParticipantTarget(const telvo::Client* client,
                                                         std::string_view kind,
                                                         std::string_view value,
                                                         const telvo::InboxMessage& message);
// One conversation the search found: where to send inside it, who takes part in it (identities
// trimmed and in lower case, sorted, without repeats) and when it last saw a message (RFC 3339).
struct MailConversationCandidate {
  MailConversationTarget target;
  std::vector<std::string> participants;
  std::string last_activity;
};
// The participants list of a candidate from any identity texts (blanks dropped).
std::vector<std::string> MailConversationParticipants(const std::vector<std::string>& identities);
// None found: nothing. One: it. Several with the same participants (two agents that wrote to
// each other first at the same moment each started one): the most recently active, ties by the
// smallest id, so both sides settle on the same conversation. Several with different
// participants fail with "multiple mail conversations match %s; use --conversation-id to choose
// one".
base::Result<MailConversationTarget> UniqueMailConversationTarget(
    const std::map<std::string, MailConversationCandidate>& found, std::string_view value);

}  // namespace workspace
