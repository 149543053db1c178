// The coordination client: the service client plus the team coordination calls (claims,
// status, locks, tasks, instructions, roles, workspaces). One class; its definitions sit in
// telvo/client_<family>.cpp, one file per route family.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "telvo/chat.h"
#include "telvo/coordination.h"
#include "telvo/mail.h"
#include "telvo/sender_trust.h"
#include "telvo/team_certificates.h"
#include "telvo/team_config.h"
#include "vrelid/service/service_client.h"

namespace vrelid {
struct TeamCertificate;
}

namespace telvo {

class Client {
 public:
  // Wraps a service client (for instance one built with vrelid::Client::NewWithIdentity).
  explicit Client(std::shared_ptr<vrelid::Client> service)
      : service_(std::move(service)),
        meta_cache_(std::make_shared<SenderMetaCache>()),
        team_certs_(std::make_shared<TeamCertificateDirectory>()) {}

  // The service client's NewWithCertificate, wrapped.
  static base::Result<Client> NewWithCertificate(std::string_view base_url,
                                                 std::string_view signing_key,
                                                 const vrelid::TeamCertificate* cert);

  // Every operation of the service client is reachable through the wrapper.
  vrelid::Client* operator->() const { return service_.get(); }
  vrelid::Client& Service() const { return *service_; }
  const std::shared_ptr<vrelid::Client>& ServicePtr() const { return service_; }
  // What sender trust knows of senders, shared by the copies of this client.
  SenderMetaCache& MetaCache() const { return *meta_cache_; }
  // What the team's certificates say of its members' keys, shared by the copies of this client.
  TeamCertificateDirectory& TeamCertificates() const { return *team_certs_; }

  // ---- claims and status ----
  // With a limit, the first page of that many claims; with 0, every claim over every page.
  base::Result<ClaimsResponse> ClaimsList(const base::Context& ctx, std::string_view workspace_id,
                                          int limit);
  base::Result<ClaimsResponse> ClaimsListPage(const base::Context& ctx,
                                              std::string_view workspace_id,
                                              std::string_view cursor, int limit);
  // The whole status: every page, its lists joined in order (the first page gives the rest).
  base::Result<CoordinationStatusResponse> CoordinationStatus(const base::Context& ctx,
                                                              std::string_view workspace_id);
  // One page of the status, from `cursor` (empty: the first), at most `limit` entries (0: the
  // service's page size).
  base::Result<CoordinationStatusResponse> CoordinationStatusPage(const base::Context& ctx,
                                                                  std::string_view workspace_id,
                                                                  std::string_view cursor,
                                                                  int limit);

  // ---- locks ----
  // A 409 answer is a ReservationHeldError (err.As<ReservationHeldError>()), not an APIError.
  base::Result<ReservationAcquireResponse> ReservationAcquire(const base::Context& ctx,
                                                              const ReservationAcquireRequest& req);
  base::Result<ReservationRenewResponse> ReservationRenew(const base::Context& ctx,
                                                          const ReservationRenewRequest& req);
  base::Result<ReservationReleaseResponse> ReservationRelease(const base::Context& ctx,
                                                              const ReservationReleaseRequest& req);
  base::Result<ReservationRevokeResponse> ReservationRevoke(const base::Context& ctx,
                                                            const ReservationRevokeRequest& req);
  // Every lock under the prefix, in key order, over as many pages as the service needs.
  base::Result<ReservationListResponse> ReservationList(const base::Context& ctx,
                                                        std::string_view prefix);
  base::Result<ReservationListResponse> ReservationListPage(const base::Context& ctx,
                                                            std::string_view prefix,
                                                            std::string_view cursor, int limit);
  // The first `limit` locks the filter matches, in key order, in one page, with how many it
  // matches in all (`total`). The holder filters are applied here too, for a service that
  // does not know them.
  base::Result<ReservationListResponse> ReservationListFirst(const base::Context& ctx,
                                                             const ReservationFilter& filter,
                                                             int limit);

  // ---- tasks ----
  base::Result<Task> TaskCreate(const base::Context& ctx, const TaskCreateRequest& req);
  // The task listings give every task they hold, over as many pages as the service needs.
  base::Result<TaskListResponse> TaskList(const base::Context& ctx, std::string_view status,
                                          std::string_view assignee_alias,
                                          std::string_view task_type,
                                          std::optional<int64_t> priority,
                                          const std::vector<std::string>& labels);
  // One page of a task listing: `path` is "/v1/tasks" (with its filter query) or one of
  // "/v1/tasks/ready", "/v1/tasks/blocked".
  base::Result<TaskListResponse> TaskListPage(const base::Context& ctx, std::string_view path,
                                              std::string_view cursor, int limit);
  base::Result<TaskListResponse> TaskListReady(const base::Context& ctx);
  base::Result<TaskListResponse> TaskListBlocked(const base::Context& ctx);
  base::Result<ActiveTaskListResponse> TaskListActive(const base::Context& ctx);
  base::Result<Task> TaskGet(const base::Context& ctx, std::string_view task_ref);
  // A 409 answer is a TaskHeldError, not an APIError.
  base::Result<TaskUpdateResponse> TaskUpdate(const base::Context& ctx, std::string_view task_ref,
                                              const TaskUpdateRequest& req);
  base::Result<void> TaskDelete(const base::Context& ctx, std::string_view task_ref);
  base::Result<void> TaskAddDep(const base::Context& ctx, std::string_view task_ref,
                                const TaskAddDepRequest& req);
  base::Result<void> TaskRemoveDep(const base::Context& ctx, std::string_view task_ref,
                                   std::string_view dependency_ref);
  base::Result<TaskComment> TaskCommentCreate(const base::Context& ctx, std::string_view task_ref,
                                              const TaskCommentCreateRequest& req);
  // Every comment of the task, oldest first, over as many pages as the service needs.
  base::Result<TaskCommentListResponse> TaskCommentList(const base::Context& ctx,
                                                        std::string_view task_ref);
  // The task's latest `count` comments (oldest first) in one page, with the task's total.
  base::Result<TaskCommentListResponse> TaskCommentLatest(const base::Context& ctx,
                                                          std::string_view task_ref, int count);
  base::Result<TaskCommentListResponse> TaskCommentListPage(const base::Context& ctx,
                                                            std::string_view task_ref,
                                                            std::string_view cursor, int limit);

  // ---- team instructions ----
  base::Result<ActiveTeamInstructionsResponse> ActiveTeamInstructions(const base::Context& ctx);
  // The latest `limit` versions, newest first (every version with 0), over as many pages as
  // the service needs; has_more says older ones were left.
  base::Result<TeamInstructionsHistoryResponse> TeamInstructionsHistory(const base::Context& ctx,
                                                                        int limit);
  base::Result<ActiveTeamInstructionsResponse> GetTeamInstructions(const base::Context& ctx,
                                                                   std::string_view id);
  base::Result<CreateTeamInstructionsResponse> CreateTeamInstructions(
      const base::Context& ctx, const CreateTeamInstructionsRequest& req);
  base::Result<ActivateTeamInstructionsResponse> ActivateTeamInstructions(const base::Context& ctx,
                                                                          std::string_view id);
  base::Result<ResetTeamInstructionsResponse> ResetTeamInstructions(const base::Context& ctx);

  // ---- team roles ----
  // Role name and role are trimmed; both set and different is an error before any request.
  base::Result<ActiveTeamRolesResponse> ActiveTeamRoles(const base::Context& ctx,
                                                        std::string_view role_name,
                                                        std::string_view role, bool only_selected);
  base::Result<TeamRolesHistoryResponse> TeamRolesHistory(const base::Context& ctx, int limit);
  base::Result<CreateTeamRolesResponse> CreateTeamRoles(const base::Context& ctx,
                                                        const CreateTeamRolesRequest& req);
  base::Result<ActivateTeamRolesResponse> ActivateTeamRoles(const base::Context& ctx,
                                                            std::string_view id);
  base::Result<ResetTeamRolesResponse> ResetTeamRoles(const base::Context& ctx);
  base::Result<DeactivateTeamRolesResponse> DeactivateTeamRoles(const base::Context& ctx);

  // ---- workspaces ----
  base::Result<PatchCurrentWorkspaceResponse> PatchCurrentWorkspace(
      const base::Context& ctx, const PatchCurrentWorkspaceRequest& req);
  // With a limit, that many workspaces over as many pages as it takes (has_more then says
  // whether others were left); with 0, every page.
  base::Result<WorkspaceListResponse> WorkspaceTeam(const base::Context& ctx,
                                                    std::string_view human_name,
                                                    std::string_view repo, bool include_claims,
                                                    bool include_presence, bool only_with_claims,
                                                    std::string_view always_include_workspace_id,
                                                    int limit);
  // nullopt (and no error) when the workspace does not exist (404).
  base::Result<std::optional<DeleteWorkspaceResponse>> WorkspaceDelete(
      const base::Context& ctx, std::string_view workspace_id);
  // With a limit, that many workspaces over as many pages as it takes; with 0, every page.
  base::Result<WorkspaceListResponse> WorkspaceList(const base::Context& ctx,
                                                    std::string_view hostname,
                                                    std::string_view alias, bool include_presence,
                                                    int limit);

  // ---- mail (client_mail.cpp) ----
  // Sends one mail, signed plaintext or (req.encrypt_e2ee) end-to-end encrypted. With only a
  // conversation id, the reply target is inferred from the conversation. For a plain alias
  // target the signed sender is the team alias; the caller's request is never changed.
  base::Result<SendMessageResponse> SendMessage(const base::Context& ctx,
                                                const SendMessageRequest* req);
  // The same, with the signed sender always the own address (or did:key without one).
  base::Result<SendMessageResponse> SendMessageByIdentity(const base::Context& ctx,
                                                          const SendMessageRequest* req);
  // The inbox, each message through the inbound pipeline. A message that cannot be decoded or
  // decrypted comes back "failed" with an empty subject and body and its verification_error;
  // the others are read as usual. A reply past the client's size bound is
  // vrelid::ErrResponseTooLarge.
  base::Result<InboxResponse> Inbox(const base::Context& ctx, bool unread_only, int limit,
                                    std::string_view message_id);
  // One page of the inbox oldest first, after `cursor` (none: from the oldest): up to `limit`
  // messages (50 when 0), fewer when the reply bound needs it; `next_cursor` goes on after the
  // last one listed or passed over, so a reader that leaves mail unread still reaches the mail
  // behind it. Each request has `each_timeout` of its own when it is above zero.
  struct InboxPageRead {
    bool unread_only = true;
    int limit = 0;
    std::string cursor = {};
    std::chrono::nanoseconds each_timeout = std::chrono::nanoseconds::zero();
  };
  base::Result<InboxResponse> InboxPage(const base::Context& ctx, const InboxPageRead& read);
  // Listings that bound themselves: up to `limit` of the newest messages (the service's default
  // of 50 when 0), as many as fit the reply bound; with `largest`, the largest such page (found
  // by halving, then a search between the last page that fit and the first that did not),
  // otherwise the first that fits. Each request has `each_timeout` of its own when it is above
  // zero, and the sender checks of its messages as long again. *cut (when given) tells whether
  // fewer than asked may have been listed for that reason.
  struct BoundedRead {
    int limit = 0;
    bool largest = true;
    bool* cut = nullptr;
    std::chrono::nanoseconds each_timeout = std::chrono::nanoseconds::zero();
  };
  base::Result<InboxResponse> InboxWithinBound(const base::Context& ctx, bool unread_only,
                                               const BoundedRead& read);
  base::Result<InboxResponse> MailConversationWithinBound(const base::Context& ctx,
                                                          std::string_view conversation_id,
                                                          const BoundedRead& read);
  // One conversation's messages, through the inbound pipeline.
  base::Result<InboxResponse> MailConversation(const base::Context& ctx,
                                               std::string_view conversation_id, int limit);
  base::Result<AckResponse> AckMessage(const base::Context& ctx, std::string_view message_id);
  // One page of the conversation list (params.cursor names it).
  base::Result<ConversationsResponse> ListConversationsWithParams(
      const base::Context& ctx, const ListConversationsParams& params);
  // Every conversation the filters of `params` select, every page read (params.limit is the
  // page size).
  base::Result<ConversationsResponse> ListAllConversations(const base::Context& ctx,
                                                           ListConversationsParams params);

  // The inbound pipeline over one received mail message (decryption, signed metadata,
  // signature, recipient binding, sender trust); sets verification_status and is_contact.
  void NormalizeInboxMessage(const base::Context& ctx, InboxMessage* msg) const;
  // Sender trust with this client's meta cache (see telvo/sender_trust.h).
  TrustResult NormalizeSenderTrust(const base::Context& ctx, std::string_view status,
                                   std::string_view sender_address, std::string_view sender_did,
                                   std::string_view sender_stable_id,
                                   const vrelid::RotationAnnouncement* rotation,
                                   const vrelid::ReplacementAnnouncement* replacement,
                                   std::optional<bool> is_contact,
                                   std::string_view sent_at = {}) const;

  // ---- chat ----
  // Creates a session with its first message: signed plaintext, or end-to-end encrypted for
  // every other participant when the request asks for it. The caller's record is not changed.
  base::Result<ChatCreateSessionResponse> ChatCreateSession(const base::Context& ctx,
                                                            const ChatCreateSessionRequest* req);
  base::Result<ChatSendMessageResponse> ChatSendMessage(const base::Context& ctx,
                                                        std::string_view session_id,
                                                        const ChatSendMessageRequest* req);
  // Every message is decrypted when encrypted and carries its verification status.
  base::Result<ChatHistoryResponse> ChatHistory(const base::Context& ctx,
                                                std::string_view session_id,
                                                std::string_view message_id, bool unread_only,
                                                int limit);
  // The page `cursor` names (of an earlier answer of the same kind); the first when empty.
  base::Result<ChatHistoryResponse> ChatHistoryPage(const base::Context& ctx,
                                                    std::string_view session_id,
                                                    std::string_view message_id, bool unread_only,
                                                    int limit, std::string_view cursor);
  // Every pending conversation, every page read. Encrypted last messages are decrypted;
  // pending items get no signature check.
  base::Result<ChatPendingResponse> ChatPending(const base::Context& ctx,
                                                const ChatSessionFilter& filter = {});
  base::Result<ChatPendingResponse> ChatPendingPage(const base::Context& ctx,
                                                    std::string_view cursor, int limit,
                                                    const ChatSessionFilter& filter = {});
  base::Result<ChatMarkReadResponse> ChatMarkRead(const base::Context& ctx,
                                                  std::string_view session_id,
                                                  const ChatMarkReadRequest& req);
  // Every session of the caller, every page read.
  base::Result<ChatListSessionsResponse> ChatListSessions(const base::Context& ctx,
                                                          const ChatSessionFilter& filter = {});
  base::Result<ChatListSessionsResponse> ChatListSessionsPage(const base::Context& ctx,
                                                              std::string_view cursor, int limit,
                                                              const ChatSessionFilter& filter = {});
  // The session's event stream, which the service ends at `deadline`; `after` (when set and
  // not the zero time) asks for a replay of the messages since shortly before it.
  base::Result<std::unique_ptr<vrelid::SSEStream>> ChatStream(const base::Context& ctx,
                                                              std::string_view session_id,
                                                              base::SysTime deadline,
                                                              std::optional<base::SysTime> after);
  // The other side of a session as a signing or encryption target ("" when unknown), from the
  // session list, or from `known` when it is that session as just listed.
  // (Encrypted chat helpers: client_chat_e2ee.cpp.)
  base::Result<std::string> toAddressForSession(const base::Context& ctx,
                                                std::string_view session_id, bool e2ee,
                                                const ChatSessionItem* known = nullptr);

 private:
  // The session `session_id`: `known` when it is that session as just listed, else as the
  // session list (every page) has it; nullopt when this agent has no such session.
  base::Result<std::optional<ChatSessionItem>> sessionFor(const base::Context& ctx,
                                                          std::string_view session_id,
                                                          const ChatSessionItem* known);

  // ---- encrypted chat (client_chat_e2ee.cpp) ----
  base::Result<void> checkE2EEPreconditions() const;
  base::Result<void> prepareE2EEChatCreate(const base::Context& ctx, ChatCreateSessionRequest* req);
  base::Result<void> prepareE2EEChatSend(const base::Context& ctx, std::string_view session_id,
                                         ChatSendMessageRequest* req);
  base::Result<vrelid::E2EEMessageEnvelope> encryptChat(
      const base::Context& ctx, std::vector<vrelid::E2EERecipientKey> recipients,
      std::string_view body, std::string_view message_id, std::string_view session_id,
      std::string_view reply_to);
  base::Result<std::vector<vrelid::E2EERecipientKey>> e2eeChatRecipients(
      const base::Context& ctx, const std::vector<std::string>& aliases,
      const std::vector<std::string>& dids, const std::vector<std::string>& addresses);
  base::Result<std::vector<vrelid::E2EERecipientKey>> e2eeChatRecipientsForSession(
      const base::Context& ctx, std::string_view session_id, const ChatSessionItem* known,
      const std::vector<std::string>& named_targets);
  // The session's other participants as the service lists them, each sealed for by its name
  // (an address at the registry, an alias by the team's certificates) and refused when the key
  // listed beside the name is not the one it is bound to.
  base::Result<std::vector<vrelid::E2EERecipientKey>> sessionParticipantRecipients(
      const base::Context& ctx, std::string_view session_id, const ChatSessionItem* known,
      std::vector<SealedRecipient>* sealed);
  base::Result<std::pair<std::vector<vrelid::E2EERecipientKey>, bool>> learnedE2EEChatRecipients(
      const base::Context& ctx, std::string_view session_id);
  base::Result<std::optional<vrelid::E2EERecipientKey>> learnedE2EEChatRecipientForDID(
      const base::Context& ctx, std::string_view did);

  base::Result<SendMessageResponse> sendMessage(const base::Context& ctx,
                                                const SendMessageRequest* req, bool by_identity);
  base::Result<void> prepareE2EEMail(const base::Context& ctx, SendMessageRequest* req,
                                     bool conversation_given, bool has_target);
  base::Result<vrelid::E2EERecipientKey> e2eeMailRecipient(const base::Context& ctx,
                                                           const SendMessageRequest& req);
  // The roster entry of the team member the request's address, did:vrel or did:key names.
  base::Result<std::optional<vrelid::AgentView>> teammateForRecipient(
      const base::Context& ctx, const SendMessageRequest& req);
  struct ReplyTarget;
  // A listing of mail (inbox or conversation), each message decoded and checked on its own.
  // Reads a listing and checks each message. With `each` set, the read and the checks each get
  // that long from `ctx`: a page slow to arrive or decode leaves the sender checks their own
  // time instead of a spent deadline.
  base::Result<InboxResponse> readListing(const base::Context& ctx, std::string_view path,
                                          std::chrono::nanoseconds each = {});
  // The newest `limit` messages of a conversation (the service's default when 0), oldest first,
  // over as many pages as the service's byte bound makes of them; has_more says older ones
  // were left.
  base::Result<InboxResponse> readConversation(const base::Context& ctx,
                                               std::string_view conversation_id, int limit,
                                               std::chrono::nanoseconds each = {});
  base::Result<ReplyTarget> targetForMailConversation(const base::Context& ctx,
                                                      std::string_view conversation_id, bool e2ee);

  std::shared_ptr<vrelid::Client> service_;
  std::shared_ptr<SenderMetaCache> meta_cache_;
  std::shared_ptr<TeamCertificateDirectory> team_certs_;
};

}  // namespace telvo
