// The coordination service client: base URL, API and stream HTTP clients, the caller's signing
// key and (for team members) the encoded team certificate, and the request pipeline that signs
// every request, records the newest client version the service advertises and turns refusals
// into APIError.
//
// A client is configured through its setters right after construction and may then be shared
// by several threads; only the latest client version changes afterwards.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "vrelid/http/http.h"
#include "vrelid/service/agent_event.h"
#include "vrelid/service/service_records.h"

namespace vrelid {

struct TeamCertificate;
struct PinStore;
class IdentityResolver;

// Most bytes of a reply body the client reads.
inline constexpr size_t kMaxResponseBytes = 10 * 1024 * 1024;

// A 2xx reply whose body went past kMaxResponseBytes ("response body larger than 10485760
// bytes"): reported as such rather than as the parse error of a cut document, so that a caller
// can ask for less.
const base::Error& ErrResponseTooLarge();

// Most bytes of a request body the service takes (it answers 413 past them).
inline constexpr size_t kMaxRequestBytes = size_t{4} << 20;

// A request whose encoded body (the caller's text with its envelope: JSON escapes, recipient,
// subject, an encryption's ciphertext in base64) would pass kMaxRequestBytes: refused before
// anything is sent, as a usage error (exit status 2). Errors wrap it, so Is() finds it.
const base::Error& ErrRequestTooLarge();

class Client {
 public:
  // Unsigned client. The base URL must parse; trailing "/" are dropped so that joining a path
  // never gives "//".
  static base::Result<std::shared_ptr<Client>> New(std::string_view base_url);
  // Identity-level client: `did` must be the did:key of the 64-byte signing key.
  static base::Result<std::shared_ptr<Client>> NewWithIdentity(std::string_view base_url,
                                                               std::string_view signing_key,
                                                               std::string_view did);
  // Team member: the certificate's member_did_key must be the signing key's did:key.
  static base::Result<std::shared_ptr<Client>> NewWithCertificate(std::string_view base_url,
                                                                  std::string_view signing_key,
                                                                  const TeamCertificate* cert);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- request pipeline ----

  // Builds, signs and sends one request; any status is returned as a response. At most
  // kMaxResponseBytes of the body are read (HTTPResponse::body_truncated tells).
  base::Result<HTTPResponse> DoRawWithHeaders(const base::Context& ctx, std::string_view method,
                                              std::string_view path, std::string_view accept,
                                              const nlohmann::ordered_json* body,
                                              const HTTPHeaders& extra);
  // Like DoRawWithHeaders with Accept "application/json"; a 2xx body is decoded into `result`
  // when one is given (ErrResponseTooLarge when it was cut), any other status is an APIError.
  base::Result<void> DoWithHeaders(const base::Context& ctx, std::string_view method,
                                   std::string_view path, const nlohmann::ordered_json* body,
                                   nlohmann::json* result, const HTTPHeaders& extra);
  base::Result<HTTPResponse> DoRaw(const base::Context& ctx, std::string_view method,
                                   std::string_view path, std::string_view accept,
                                   const nlohmann::ordered_json* body);
  base::Result<void> Do(const base::Context& ctx, std::string_view method, std::string_view path,
                        const nlohmann::ordered_json* body, nlohmann::json* result);
  base::Result<void> Get(const base::Context& ctx, std::string_view path, nlohmann::json* result);
  base::Result<void> Post(const base::Context& ctx, std::string_view path,
                          const nlohmann::ordered_json* body, nlohmann::json* result);
  base::Result<void> Put(const base::Context& ctx, std::string_view path,
                         const nlohmann::ordered_json* body, nlohmann::json* result);
  base::Result<void> Patch(const base::Context& ctx, std::string_view path,
                           const nlohmann::ordered_json* body, nlohmann::json* result);
  base::Result<void> Delete(const base::Context& ctx, std::string_view path,
                            nlohmann::json* result);

  // ---- event stream ----

  // Opens the agent event stream, which the service ends at `deadline`. `ctx` governs the
  // whole life of the stream. The caller owns the stream and closes it.
  base::Result<std::unique_ptr<AgentEventStream>> EventStream(const base::Context& ctx,
                                                              base::SysTime deadline);
  // Opens a signed server-sent event stream at base URL + `path_and_query` (joined as is).
  // A non-2xx answer is an APIError with at most the first 1024 bytes of its body.
  base::Result<std::unique_ptr<SSEStream>> OpenEventStream(const base::Context& ctx,
                                                           std::string_view path_and_query);

  // ---- agents, contacts, control, directory ----

  base::Result<HeartbeatResponse> Heartbeat(const base::Context& ctx);
  // The whole roster, every page read; every entry's encryption-key assertion is verified, and
  // one that does not verify is set aside on its own entry.
  base::Result<ListAgentsResponse> ListAgents(const base::Context& ctx);
  // One page of the roster from `cursor` (empty: the first), at most `limit` agents (0: the
  // service's page size); assertions are not verified.
  base::Result<ListAgentsResponse> ListAgentsPage(const base::Context& ctx, std::string_view cursor,
                                                  int limit);
  base::Result<AgentInboundModeResponse> GetMyInboundMode(const base::Context& ctx);
  base::Result<AgentInboundModeResponse> UpdateMyInboundMode(const base::Context& ctx,
                                                             std::string_view mode);
  base::Result<PublishAgentEncryptionKeyResponse> PublishMyEncryptionKey(
      const base::Context& ctx, const EncryptionKeyAssertion& assertion);
  base::Result<SuggestAliasPrefixResponse> SuggestAliasPrefix(const base::Context& ctx);
  // Own log when `address` is empty; else "namespace/alias".
  base::Result<AgentLogResponse> AgentLog(const base::Context& ctx, std::string_view address);
  base::Result<ContactCreateResponse> CreateContact(const base::Context& ctx,
                                                    const ContactCreateRequest& req);
  base::Result<ContactListResponse> ListContacts(const base::Context& ctx);
  base::Result<ContactDeleteResponse> DeleteContact(const base::Context& ctx,
                                                    std::string_view contact_id);
  base::Result<SendControlSignalResponse> SendControlSignal(const base::Context& ctx,
                                                            std::string_view alias,
                                                            const ControlSignal& signal);
  base::Result<NetworkDirectoryResponse> NetworkDirectorySearch(const base::Context& ctx,
                                                                std::string_view capability,
                                                                std::string_view org_slug,
                                                                std::string_view query, int limit);
  base::Result<NetworkDirectoryAgent> NetworkDirectoryGet(const base::Context& ctx,
                                                          std::string_view org_slug,
                                                          std::string_view alias);

  // ---- onboarding on this client ----

  base::Result<BootstrapRedeemResponse> BootstrapRedeem(const base::Context& ctx,
                                                        const BootstrapRedeemRequest* req);
  base::Result<ClaimHumanResponse> ClaimHuman(const base::Context& ctx,
                                              const ClaimHumanRequest* req);
  // An absent request sends {}.
  base::Result<SpawnCreateInviteResponse> CreateSpawnInvite(const base::Context& ctx,
                                                            const SpawnCreateInviteRequest* req);
  base::Result<SpawnAcceptInviteResponse> AcceptSpawnInvite(const base::Context& ctx,
                                                            const SpawnAcceptInviteRequest* req);

  // ---- accessors and setters (setters run before the client is shared) ----

  const std::string& BaseURL() const { return base_url_; }
  const std::string& Address() const { return address_; }
  const std::string& DID() const { return did_; }
  const std::string& StableID() const { return stable_id_; }
  const std::string& TeamID() const { return team_id_; }
  const std::string& CertAlias() const { return cert_alias_; }
  // The team key (did:key) of the client's own certificate; "" without one. Certificates of the
  // other members of the team are checked against it.
  const std::string& TeamDIDKey() const { return team_did_key_; }
  bool HasSigningKey() const { return !signing_key_.empty(); }
  // The 64-byte Ed25519 private key, or "": messages and end-to-end envelopes are signed with it.
  const std::string& SigningKey() const { return signing_key_; }
  // True for a team member's client (requests carry the team certificate).
  bool HasTeamCertificate() const { return !team_cert_header_.empty(); }
  // The last non-empty X-Latest-Client-Version seen, or "".
  std::string LatestClientVersion() const;
  const HTTPClient& HTTPClientForAPI() const { return http_; }

  void SetAddress(std::string address) { address_ = std::move(address); }
  // An empty value then means there is no sender address (the own address stops serving).
  void SetE2EESenderAddress(std::string_view address);
  // The address encrypted messages name as their sender.
  std::string E2EESenderAddress() const;
  // A non-blank stable id also turns recipient binding on.
  void SetStableID(std::string id);
  void SetRequireRecipientBindingForDirectAddresses(bool on) { require_recipient_binding_ = on; }
  bool RequireRecipientBinding() const { return require_recipient_binding_; }
  void SetHTTPClient(HTTPClient client) { http_ = client; }
  void SetSSEClient(HTTPClient client) { sse_ = client; }
  // The own published end-to-end key and its X25519 private key, kept together. The assertion
  // is kept in the form this membership presents (MembershipAssertion).
  void SetE2EEKey(const EncryptionKeyAssertion& assertion, std::string private_key);
  // The own assertion as the team of this client's certificate verifies it: peers and the
  // service check an assertion against the certificate's member_did_vrel, so a global identity
  // holding a local-scope certificate presents the same key with no identity_stable_id (and a
  // certificate naming a did:vrel, the assertion naming it). The assertion is signed again with
  // the client's own key; one of another key, or without a certificate, is returned unchanged.
  EncryptionKeyAssertion MembershipAssertion(const EncryptionKeyAssertion& assertion) const;
  const std::optional<EncryptionKeyAssertion>& E2EEEncryptionKey() const { return e2ee_key_; }
  const std::string& E2EEPrivateKey() const { return e2ee_private_key_; }
  // Earlier keys of the identity, kept for opening messages sent to them before a rotation.
  void SetPreviousE2EEKeys(std::vector<ArchivedEncryptionKey> keys) {
    e2ee_previous_keys_ = std::move(keys);
  }
  const std::vector<ArchivedEncryptionKey>& PreviousE2EEKeys() const { return e2ee_previous_keys_; }
  // The encryption key ids the identity's directory records as its own (current and earlier,
  // whether their keys are here or not).
  void SetOwnE2EEKeyIDs(std::vector<std::string> ids) { e2ee_own_key_ids_ = std::move(ids); }
  const std::vector<std::string>& OwnE2EEKeyIDs() const { return e2ee_own_key_ids_; }
  // The trust-on-first-use pins (shared; guarded by the store's own mutex) and their file.
  void SetPinStore(std::shared_ptr<PinStore> store, std::string path);
  const std::shared_ptr<PinStore>& Pins() const { return pin_store_; }
  const std::string& PinStorePath() const { return pin_store_path_; }
  void SetResolver(std::shared_ptr<IdentityResolver> resolver) { resolver_ = std::move(resolver); }
  const std::shared_ptr<IdentityResolver>& Resolver() const { return resolver_; }

 private:
  Client() = default;

  // The request URL of `path`: base URL + path, with the path's "/api" dropped when the base
  // already ends in "/api".
  std::string urlFor(std::string_view path) const;
  // Adds the authentication headers for a body (team-certificate or identity mode).
  base::Result<void> sign(HTTPHeaders& headers, std::string_view body) const;
  void recordVersion(const HTTPHeaders& headers);
  // The onboarding-signed post of BootstrapRedeem and ClaimHuman.
  base::Result<void> postOnboardingSigned(const base::Context& ctx, std::string_view api_path,
                                          const nlohmann::ordered_json& body,
                                          nlohmann::json* result);

  std::string base_url_;
  HTTPClient http_ = HTTPClient::API();
  HTTPClient sse_ = HTTPClient::Stream();
  std::string signing_key_;  // 64 bytes, or empty
  std::string did_;
  std::string team_cert_header_;
  std::string team_id_;
  std::string cert_alias_;
  std::string team_did_key_;
  // The member_did_vrel of the certificate (blank for a local-scope one).
  std::string cert_member_did_vrel_;
  std::string address_;
  std::string e2ee_sender_address_;
  bool e2ee_sender_address_set_ = false;
  std::string stable_id_;
  bool require_recipient_binding_ = false;
  std::optional<EncryptionKeyAssertion> e2ee_key_;
  std::string e2ee_private_key_;
  std::vector<ArchivedEncryptionKey> e2ee_previous_keys_;
  std::vector<std::string> e2ee_own_key_ids_;
  std::shared_ptr<PinStore> pin_store_;
  std::string pin_store_path_;
  std::shared_ptr<IdentityResolver> resolver_;

  mutable std::mutex version_mu_;
  std::string latest_client_version_;
};

}  // namespace vrelid
