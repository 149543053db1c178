// The local stack's identity registry: in-memory state and the request handlers behind the
// registry listener, one file per resource (registry_identities.cpp, registry_namespaces.cpp,
// registry_teams.cpp, registry_claim.cpp; the A2A routes in registry_a2a.cpp). It checks what a
// real registry checks (audit-log entries, signatures by the current key, the namespace controller
// and the team key, claim proofs) so that a client bug shows up as a refusal. A namespace belongs
// to whoever registers it first: there is no DNS here.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "stack/registry.h"
#include "stack/service_http.h"
#include "stack/transaction.h"
#include "vrelid/identity/did_log.h"

namespace stack {

struct RegistryHandlers;
struct ClaimFields;
class Store;

class Registry {
 public:
  // How far a signed timestamp may be from the registry's clock.
  static constexpr std::chrono::seconds kMaxClockSkew{300};

  explicit Registry(base::NowFunc now = base::SystemNow) : now_(std::move(now)) {}

  // Keeps the registry's records in `store` from now on (registry_store.cpp): a request's
  // changes go to its transaction (stack/transaction.h), committed with the service's before it
  // is answered; outside a request they are committed before the registry's mutex is released,
  // and a failed commit there puts back in memory what the store still holds. Either failure
  // answers 503, refuses every later request and calls `on_failure` (which stops the stack).
  // Call before serving.
  void AttachStore(Store* store, std::function<void(const base::Error&)> on_failure);
  // Reads every record of the attached store into memory; called once, before serving. Fails,
  // naming the database, on a record it cannot read.
  base::Result<void> Load();

  // Runs one of the handlers below for a routed request: the body read as a JSON object (an
  // empty one as {}), the registry's mutex held, and anything thrown turned into a refusal.
  void Serve(Call& c, void (RegistryHandlers::*handler)());

  // The did:key registered for a team ("name:domain"), when the team exists.
  std::optional<std::string> TeamKey(const std::string& team_id) const;
  // The controller did:key of a registered namespace.
  std::optional<std::string> NamespaceController(const std::string& domain) const;
  // When the team's certificate `certificate_id` is registered and revoked, the time of its
  // revocation.
  std::optional<std::string> CertificateRevokedAt(const std::string& team_id,
                                                  const std::string& certificate_id) const;
  // Whether the team's certificate is registered and unrevoked; nullopt without the team.
  std::optional<bool> CertificateActive(const std::string& team_id,
                                        const std::string& certificate_id) const;
  // See RenewsCertificateOfKey in registry.h.
  bool RenewsKey(const std::string& team_id, const std::string& certificate_id,
                 const std::string& did_key) const;
  // See CertificateRenewedBy in registry.h.
  std::optional<RenewingCertificate> RenewedBy(const std::string& team_id,
                                               const std::string& certificate_id) const;
  // See MemberRemovedAt in registry.h.
  std::optional<std::string> MemberRemovedAt(const std::string& team_id,
                                             const std::string& certificate_id) const;
  // See RemovedMemberAlias in registry.h.
  std::optional<std::string> RemovedMemberAlias(const std::string& team_id,
                                                const std::string& certificate_id) const;
  // See RemovedMemberAliases in registry.h.
  std::vector<std::string> RemovedMembers(const std::string& team_id) const;
  // See RegisterHostedTeam in registry.h.
  void AddHostedTeam(const std::string& team_id, const std::string& team_did_key);
  // See RecordPresentedCertificate in registry.h.
  void RecordPresented(const std::string& team_id, const std::string& certificate_id,
                       std::string_view header);
  // For tests only: every bound of what callers make the registry keep divided by `divisor` (at
  // least 1), so that a test reaches them in a few hundred requests. Call before serving.
  void SetTestHoldingsDivisor(size_t divisor) {
    std::lock_guard lock(mu_);
    test_divisor_ = std::max<size_t>(1, divisor);
  }
  void SetRevocationListener(std::function<void(const std::string&, const std::string&)> f) {
    std::lock_guard lock(mu_);
    on_revoked_ = std::move(f);
  }

  // The identity behind an address "domain/name" or a did:vrel, when registered: its did:vrel,
  // current did:key and (for an address) the address.
  struct IdentityRef {
    std::string did_vrel;
    std::string did_key;
    std::string address;
  };
  std::optional<IdentityRef> LookupAddress(const std::string& address) const;
  std::optional<IdentityRef> LookupStableID(const std::string& did_vrel) const;

  struct Identity {
    std::string did_vrel;
    std::string current_did_key;
    base::SysTime created_at;
    base::SysTime updated_at;
    std::vector<vrelid::DidKeyEvidence> log;
    std::optional<std::string> encryption_key;  // the published assertion, as JSON text
    std::string network = {};  // the client network charged for it ("" before that was kept)
  };
  struct Namespace {
    std::string id;
    std::string domain;
    std::string controller_did;
    std::string default_delivery_origin;
    std::string created_at;
    std::string last_verified_at;
    std::string network = {};  // the client network charged for it ("" before that was kept)
  };
  struct Address {
    std::string id;
    std::string domain;
    std::string name;
    std::string did_vrel;
    std::string did_key;  // key at registration; replies show the identity's current key
    std::string created_at;
  };
  struct Certificate {
    std::string certificate_id;
    std::string team_id;
    std::string member_did_key;
    std::string member_did_vrel;
    std::string member_address;
    std::string alias;
    std::string identity_scope;
    std::string issued_at;
    std::string revoked_at;
    std::string header;  // the certificate in header form
    uint64_t order = 0;  // registration order
    // The certificate this one renewed (the member's consent, signed by that certificate's key,
    // came with its registration); empty for a certificate the team issued afresh.
    std::string renews = {};
  };
  struct Team {
    std::string team_id;
    std::string domain;
    std::string name;
    std::string display_name;
    std::string team_did_key;
    std::string visibility;
    std::string created_at;
    std::map<std::string, Certificate> certificates;  // by certificate id
  };

 private:
  friend struct RegistryHandlers;

  base::NowFunc now_;
  mutable StateMutex mu_;  // the state lock shared with the service (stack/transaction.h)
  std::map<std::string, Identity> identities_;                        // by did:vrel
  std::map<std::string, Namespace> namespaces_;                       // by canonical domain
  std::map<std::pair<std::string, std::string>, Address> addresses_;  // (domain, lower name)
  std::map<std::pair<std::string, std::string>, Team> teams_;         // (domain, lower name)
  uint64_t next_order_ = 1;
  // What callers hold, by whom it is charged to (see kHoldings): identities and namespaces by
  // client network, addresses by namespace. Kept in step by the handlers; rebuilt from the
  // records on load and when memory goes back to what the store holds. Guarded by mu_.
  std::map<std::string, size_t> identities_by_network_;
  std::map<std::string, size_t> namespaces_by_network_;
  std::map<std::string, size_t> addresses_by_domain_;
  size_t test_divisor_ = 1;
  // `most`, one of the registry's holding bounds, as this registry applies it.
  size_t bound(size_t most) const { return std::max<size_t>(1, most / test_divisor_); }
  void rebuildHoldings();
  std::function<void(const std::string&, const std::string&)> on_revoked_;

  Store* store_ = nullptr;
  std::function<void(const base::Error&)> on_store_failure_;
  // Set once a commit failed: every later request is refused.
  std::optional<base::Error> store_failure_;
  // The records the request being handled may have changed, by (table, store key): where the
  // record lives in memory and its encoding when first touched (nullopt: it did not exist).
  // Guarded by mu_.
  struct Touched {
    std::string domain, name, id;
    std::optional<std::string> before;
  };
  std::map<std::pair<std::string, std::string>, Touched> touched_;
  // Whether the request being handled may write: the registry's GET routes only read, and a
  // read-only request encodes nothing. Guarded by mu_.
  bool tracking_ = true;

  // Notes that the request may change (or add, or remove) a record; mu_ held.
  void touchIdentity(const std::string& did_vrel);
  void touchNamespace(const std::string& domain);
  void touchAddress(const std::string& domain, const std::string& name_key);
  void touchTeam(const std::string& domain, const std::string& name_key);
  // The team's own record and each of its certificates.
  void touchTeamAndCertificates(const std::string& domain, const std::string& name_key);
  void touchCertificate(const std::string& domain, const std::string& name_key,
                        const std::string& certificate_id);
  void touch(const char* table, std::string key, std::string domain, std::string name,
             std::string id);
  // The encoding of a touched record as memory holds it now; nullopt when it is absent.
  std::optional<std::string> encodeTouched(const std::string& table, const Touched& t) const;
  // Writes what changed among the touched records; on failure, memory goes back to what the
  // store holds, the registry refuses from then on and `on_store_failure_` is told. mu_ held.
  base::Result<void> commitTouched();

  // The team named by a "name:domain" id, or nullptr; the caller holds mu_.
  const Team* teamByID(const std::string& team_id) const;
  // The revoked certificate when no valid one of its team carries its alias; mu_ held.
  const Certificate* removedMember(const std::string& team_id,
                                   const std::string& certificate_id) const;
};

// One registry request being handled, with the registry's mutex held. The handlers are the
// registry's routes (see routes.cpp); each answers with Reply or refuses with Refuse or
// RefuseCode on `c.res`.
struct RegistryHandlers {
  Registry& r;
  Call& c;
  json body;  // the request body, an object
  // Certificates this request revoked, (team id, certificate id): the listener hears of them
  // once the registry's mutex is released, so that it may take locks of its own.
  std::vector<std::pair<std::string, std::string>> revoked;

  // Identities and their audit logs (registry_identities.cpp).
  void registerDID();
  void rotateDID();
  void didKey();
  void didFull();
  void didLog();
  void restoreDIDLog();
  void didAddresses();
  void publishEncryptionKey();
  // Namespaces and addresses (registry_namespaces.cpp).
  void registerNamespace();
  void getNamespace();
  void updateNamespace();
  void deleteNamespace();
  void reverifyNamespace();
  void listAddresses();
  void getAddress();
  void registerAddress();
  void deleteAddress();
  // The atomic address claim (registry_claim.cpp), and its steps: each refuses the request and
  // returns false or nothing when its check fails.
  void claim();
  bool claimFields(const std::string& domain, ClaimFields* f);
  bool checkClaimSignatures(const ClaimFields& f, const Registry::Namespace& n);
  std::optional<vrelid::DidKeyEvidence> claimLogEntry(const ClaimFields& f);
  // Teams and certificates (registry_teams.cpp).
  void createTeam();
  void getTeam();
  void setVisibility();
  void deleteTeam();
  void registerCertificate();
  void fetchCertificate();
  void listCertificates();
  void member();
  void revokeCertificate();
  // The registry's health and version, as gateways probe it (registry_state.cpp).
  void health();

  // What the handlers share (registry_state.cpp).
  std::string nowText() const;
  // Whole-second RFC 3339 within the allowed clock skew; otherwise what is wrong with it.
  std::optional<std::string> checkFresh(std::string_view ts) const;
  // Refuses the request; for helpers that report failure with an empty result.
  std::nullopt_t fail(int status, std::string_view detail) const;
  template <class PayloadFor>
  std::optional<std::string> signer(PayloadFor payload_for) const;
  // A signed registry write: the canonical fields plus the request's timestamp, signed by
  // `expected` (the namespace controller or the team key). Refuses and returns false otherwise.
  bool checkMutation(std::map<std::string, std::string> fields, const std::string& expected,
                     std::string_view who) const;
  // A signed GET, by `expected`. Refuses and returns false otherwise.
  bool checkSignedGet(const std::string& expected, std::string_view who) const;
  // Checks the fields every log entry shares and returns the entry as it will be stored
  // (entry_hash computed here, exactly as the clients' verifier recomputes it); refuses and
  // returns nothing otherwise.
  std::optional<vrelid::DidKeyEvidence> logEntry(const std::string& did_vrel, const json& b,
                                                 std::string_view sig_key);
  Registry::Identity* identity(const std::string& did);
  Registry::Namespace* ns(const std::string& domain);
  Registry::Team* team(const std::string& domain, const std::string& name);
  // The client network of the caller, charged for what it registers without a credential.
  std::string network() const;
  // Whether the caller's network may register one more identity, or namespace; refuses with
  // 429 naming what the network holds otherwise.
  bool identityWithinHoldings();
  bool namespaceWithinHoldings();
  // Whether the namespace may hold one more address; refuses with 429 otherwise.
  bool addressWithinHoldings(const std::string& domain);
  // Notes a new identity, address (in `domain`), or the loss of an address.
  void heldIdentity(Registry::Identity& id);
  void heldAddress(const std::string& domain, bool added);
  json mappingJSON(const Registry::Identity& id) const;
  json namespaceJSON(const Registry::Namespace& ns) const;
  json addressJSON(const Registry::Address& a) const;
  json teamJSON(const Registry::Team& t) const;
  json certificateRowJSON(const Registry::Certificate& row) const;
};

using RegistryHandler = void (RegistryHandlers::*)();

// Helpers the registry's resource files share.
namespace registry_internal {
bool HasNonNull(const json& j, const char* key);
bool ValidDIDKey(std::string_view did);
std::string Sha256Hex(std::string_view data);
bool VerifySignature(std::string_view did_key, std::string_view payload,
                     std::string_view signature_b64);
// The audit-log payload of an entry, in the stack's own layout.
std::string DidLogPayload(std::string_view did_vrel, const vrelid::DidKeyEvidence& e);
std::string NewID(std::string_view prefix);
// A team's valid and revoked certificates.
std::pair<size_t, size_t> CertificateCounts(const Registry::Team& team);
}  // namespace registry_internal

}  // namespace stack
