// The registry as the rest of the stack sees it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stack {

class Registry;  // in-memory registry state, defined in registry_state.h
std::shared_ptr<Registry> NewRegistry();
// The team's registered did:key, when the team exists at the registry; the coordination
// side checks a team certificate's issuer against it.
std::optional<std::string> RegisteredTeamKey(const Registry& registry, const std::string& team_id);
// The namespace's registered controller did:key, when the namespace is registered.
std::optional<std::string> RegisteredNamespaceController(const Registry& registry,
                                                         const std::string& domain);
// When the registry holds the team's certificate and it is revoked, the time of revocation.
std::optional<std::string> CertificateRevokedAt(const Registry& registry,
                                                const std::string& team_id,
                                                const std::string& certificate_id);
// Whether the registry holds the team's certificate `certificate_id` unrevoked; nullopt when the
// registry knows no such team.
std::optional<bool> CertificateActiveAt(const Registry& registry, const std::string& team_id,
                                        const std::string& certificate_id);

// Whether the team's certificate `certificate_id` renews a certificate of member key `did_key`,
// directly or through renewals in between: each renewal was registered with the consent of the
// renewed certificate's member key, so both name the same member, whatever its keys. False when
// either is unknown.
bool RenewsCertificateOfKey(const Registry& registry, const std::string& team_id,
                            const std::string& certificate_id, const std::string& did_key);

// The member's valid certificate that renewed `certificate_id`, directly or through renewals in
// between, when there is one, with the member key of the renewed certificate.
struct RenewingCertificate {
  std::string renewed_member_did_key;
  std::string certificate_id;
  std::string member_did_key;
  std::string member_did_vrel;
  std::string alias;
};
std::optional<RenewingCertificate> CertificateRenewedBy(const Registry& registry,
                                                        const std::string& team_id,
                                                        const std::string& certificate_id);

// When the team's certificate is revoked and the team holds no other valid certificate for its
// alias (the member was removed, not moved to a newer certificate), the time of revocation.
std::optional<std::string> MemberRemovedAt(const Registry& registry, const std::string& team_id,
                                           const std::string& certificate_id);

// The alias of a member the team removed: the certificate `certificate_id` is revoked and no
// valid certificate of the team carries its alias (in any letter case).
std::optional<std::string> RemovedMemberAlias(const Registry& registry, const std::string& team_id,
                                              const std::string& certificate_id);

// The aliases of every member the team removed: each has a revoked certificate of the team and
// none valid (in any letter case). Empty when the registry does not know the team.
std::vector<std::string> RemovedMemberAliases(const Registry& registry, const std::string& team_id);

// A certificate a member presented to the coordination side, checked there (signed by the key
// it names, which is the team's registered key): when the registry holds the team but not the
// certificate (the stack restarted and the member never registered again), it is recorded as
// registered now, so that the team can find and remove that member. Nothing is recorded when
// the team is unknown, the key differs or another member holds the alias.
void RecordPresentedCertificate(Registry& registry, const std::string& team_id,
                                const std::string& certificate_id, std::string_view header);

// A team the coordination side made itself (a hosted account's team), entered at the registry
// under its key so that the certificates its members present are recorded there (see
// RecordPresentedCertificate) and their mail can be checked by its readers. Nothing changes when
// the registry has the team already under that key or with members; a team with none under
// another key (what a sign-up cut short by an older stack left) takes this key.
void RegisterHostedTeam(Registry& registry, const std::string& team_id,
                        const std::string& team_did_key);

// Told after each revocation of a certificate: the team id ("name:domain", canonical) and the
// certificate id. Runs on the revoking request's thread before its reply is sent, with the
// registry's lock released, so it may read the registry. One listener; an empty function
// removes it.
using RevocationListener =
    std::function<void(const std::string& team_id, const std::string& certificate_id)>;
void SetRevocationListener(Registry& registry, RevocationListener listener);

}  // namespace stack
