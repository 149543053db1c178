// The wire records read from the coordination service and the registry: one JSON document is
// decoded as every record, and each record that decodes is encoded again. Whatever a peer
// sends, decoding ends in a record or an error, never in a crash or an escaped exception.
#include "base/json.h"
#include "fuzz/fuzz_target.h"
#include "telvo/chat.h"
#include "telvo/coordination.h"
#include "telvo/mail.h"
#include "vrelid/e2ee/e2ee_envelope.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/message_signature.h"
#include "vrelid/registry/registry_claim.h"
#include "vrelid/registry/registry_types.h"
#include "vrelid/service/service_records.h"

namespace {

namespace wire = vrelid::wire;

// Decodes one record and encodes what it read.
template <class T>
void decodeOne(const nlohmann::json& j) {
  T record{};
  if (FromJSON(j, &record)) (void)wire::Dump(ToJSON(record));
}
template <class... T>
void decode(const nlohmann::json& j) {
  (decodeOne<T>(j), ...);
}

}  // namespace

VREL_FUZZ_TARGET(records) {
  // Refusals are read from any body, JSON or not.
  vrelid::HTTPResponse reply;
  reply.status = 409;
  reply.body = std::string(input);
  (void)vrelid::parseRegistryError(reply);
  (void)vrelid::readBodyString(&reply);

  auto j = wire::Parse(input);
  if (!j) return;
  decode<vrelid::EncryptionKeyAssertion, vrelid::AgentView, vrelid::ListAgentsResponse,
         vrelid::HeartbeatResponse, vrelid::AgentInboundModeResponse,
         vrelid::PublishAgentEncryptionKeyResponse, vrelid::SuggestAliasPrefixResponse,
         vrelid::AgentLogResponse, vrelid::ContactCreateResponse, vrelid::ContactListResponse,
         vrelid::ContactDeleteResponse, vrelid::SendControlSignalResponse,
         vrelid::NetworkDirectoryResponse, vrelid::CheckUsernameResponse, vrelid::CliSignupResponse,
         vrelid::BootstrapRedeemResponse, vrelid::ClaimHumanResponse,
         vrelid::SpawnCreateInviteResponse, vrelid::SpawnAcceptInviteRequest,
         vrelid::SpawnAcceptInviteResponse>(*j);
  decode<vrelid::E2EEMessageEnvelope, vrelid::RotationAnnouncement,
         vrelid::ReplacementAnnouncement>(*j);
  decode<telvo::SendMessageResponse, telvo::InboxResponse, telvo::AckResponse,
         telvo::ConversationsResponse>(*j);
  decode<telvo::ChatCreateSessionResponse, telvo::ChatSendMessageResponse,
         telvo::ChatHistoryResponse, telvo::ChatListSessionsResponse, telvo::ChatPendingResponse,
         telvo::ChatMarkReadResponse>(*j);
  decode<telvo::ClaimsResponse, telvo::CoordinationStatusResponse,
         telvo::ReservationAcquireResponse, telvo::ReservationRenewResponse,
         telvo::ReservationReleaseResponse, telvo::ReservationRevokeResponse,
         telvo::ReservationListResponse, telvo::ReservationHeldError, telvo::Task,
         telvo::TaskUpdateResponse, telvo::TaskListResponse, telvo::ActiveTaskListResponse,
         telvo::TaskCommentListResponse, telvo::TaskHeldError>(*j);
  decode<vrelid::DIDMapping, vrelid::DiscoveryResponse, vrelid::RegistryNamespace,
         vrelid::NamespaceReverifyResult, vrelid::RegistryAddress, vrelid::RegistryTeam,
         vrelid::RegistryCertificate, vrelid::TeamMemberReference, vrelid::AtomicAddressClaimResult,
         vrelid::AtomicAddressClaimDIDLogProof, vrelid::AtomicAddressClaimIdentityProof>(*j);
  (void)telvo::RotationAnnouncementFromJSONLenient(*j);
  (void)telvo::ReplacementAnnouncementFromJSONLenient(*j);
}
