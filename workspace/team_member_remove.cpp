#include "workspace/team_member_remove.h"

#include <fmt/format.h>

#include <chrono>
#include <set>
#include <vector>

#include "base/cli_error.h"
#include "base/strings.h"
#include "clientsetup/client.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/selection.h"
#include "vrelconfig/user_state.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/registry/registry_client.h"
#include "workspace/membership.h"
#include "workspace/team_alias.h"

namespace workspace {

namespace {

// The registry of --registry, else the one the directory is bound with (its identity's, else
// its active team's: a local member has no identity file), as the environment says it moved,
// else the configured one.
std::string registryURL(const TeamRemoveMemberOptions& o, vrelid::RegistryClient& client) {
  std::string url = base::Trimmed(o.registry);
  if (url.empty() && !o.dir.empty()) {
    std::string dir = vrelconfig::BoundAncestor(o.dir);
    if (dir.empty()) dir = o.dir;
    url = vrelconfig::FollowedRegistryURLIn(dir, vrelconfig::BoundRegistryURL(dir));
  }
  if (url.empty()) url = base::Trimmed(client.defaultRegistryURL());
  return url;
}

// The alias alone names a member of the team; the address must name that same member, domain
// included, so that another namespace's "alice" never revokes this team's "alice".
base::Result<void> checkMemberAddress(const vrelid::TeamMemberReference& ref,
                                      const ParsedAddress& parsed, const std::string& member,
                                      const std::string& domain, const std::string& team_id) {
  std::string ref_address = base::Trimmed(ref.member_address);
  if (!ref_address.empty()) {
    auto want = ParseMemberAddress(ref_address);
    if (!want || want->domain != parsed.domain || want->name != parsed.name) {
      return base::Fail(fmt::format("team member {} in {} has address {}, not {}", parsed.name,
                                    team_id, ref_address, member));
    }
  } else if (parsed.domain != domain) {
    return base::Fail(
        fmt::format("team member {} in {} has no address; use an address in {} to name it",
                    parsed.name, team_id, domain));
  }
  return {};
}

}  // namespace

base::Result<TeamRemoveMemberResult> RemoveTeamMember(const base::Context& parent,
                                                      const TeamRemoveMemberOptions& o) {
  std::string team = base::ToLowerASCII(base::TrimSpace(o.team));
  std::string domain = vrelconfig::NormalizeDomain(o.ns);
  std::string member = base::Trimmed(o.member);
  if (team.empty()) return base::Fail(base::UsageErrorf("--team is required"));
  if (domain.empty()) return base::Fail(base::UsageErrorf("--namespace is required"));
  if (member.empty()) return base::Fail(base::UsageErrorf("--member is required"));
  std::string team_id = vrelid::BuildTeamID(domain, team);
  auto team_key = vrelconfig::LoadTeamKey(domain, team);
  if (!team_key) {
    return base::Fail(base::Errorf("load team key for {}: {}", team_id, team_key.error()));
  }
  vrelid::RegistryClient client = TRY(clientsetup::NewConfiguredRegistryClient());
  std::string registry_url = registryURL(o, client);
  base::Context ctx = parent.WithTimeout(std::chrono::seconds(30));
  // A bare alias names the team's member under it (one alias names one member of a team); an
  // address must name that member, domain included.
  const bool bare_alias = member.find('/') == std::string::npos;
  ParsedAddress parsed = bare_alias ? ParsedAddress{domain, base::ToLowerASCII(member)}
                                    : TRY(ParseMemberAddress(member));
  auto ref = client.ResolveTeamMember(ctx, registry_url, domain, team, parsed.name);
  if (!ref) {
    // No valid certificate under the alias: when the registry lists this member's certificates
    // all revoked, an earlier run (or another admin) finished the removal.
    if (auto all = client.ListCertificates(ctx, registry_url, domain, team, false)) {
      bool seen = false, active = false;
      for (const auto& c : *all) {
        if (!base::EqualFoldASCII(base::Trimmed(c.alias), parsed.name)) continue;
        std::string addr = base::Trimmed(c.member_address);
        if (!bare_alias &&
            (addr.empty() ? parsed.domain != domain
                          : !base::EqualFoldASCII(addr, parsed.domain + "/" + parsed.name))) {
          continue;
        }
        seen = true;
        active |= base::Trimmed(c.revoked_at).empty();
      }
      if (seen && !active) return TeamRemoveMemberResult{team_id, member, true};
    }
    if (vrelid::HTTPStatusCode(ref.error()) == 404) {
      return base::Fail(base::Errorf("team {} has no member {} at the registry {}", team_id,
                                     base::Quote(parsed.name), registry_url));
    }
    return base::Fail(
        base::Errorf("resolve team member {} in {}: {}", parsed.name, team_id, ref.error()));
  }
  if (!bare_alias) TRY(checkMemberAddress(*ref, parsed, member, domain, team_id));
  // A member may hold several valid certificates under its alias (it joined twice, or was
  // added again): every one of them is revoked. Only the identity the alias names is removed:
  // a certificate of another identity under the same alias is not its to revoke.
  std::string alias = base::Trimmed(ref->alias).empty() ? parsed.name : base::Trimmed(ref->alias);
  std::set<std::string> revoked;
  auto revokeOne = [&](const std::string& id) -> base::Result<void> {
    if (revoked.contains(id)) {
      return base::Fail(fmt::format(
          "revoke certificate {}: the registry still lists it as valid after revoking it", id));
    }
    if (auto r = client.RevokeCertificate(ctx, registry_url, domain, team, id, *team_key); !r) {
      return base::Fail(base::Errorf("revoke certificate: {}", r.error()));
    }
    revoked.insert(id);
    return {};
  };
  TRY(revokeOne(base::Trimmed(ref->certificate_id)));
  constexpr int kMaxRounds = 16;
  for (int round = 0;; ++round) {
    auto active = client.ListCertificates(ctx, registry_url, domain, team, true);
    if (!active) {
      return base::Fail(base::Errorf(
          "list certificates of {} after revoking {}: {} (rerun the command to finish removing "
          "the member)",
          team_id, base::Join(std::vector<std::string>(revoked.begin(), revoked.end()), ", "),
          active.error()));
    }
    std::vector<std::string> left;
    for (const auto& c : *active) {
      if (base::ToLowerASCII(base::Trimmed(c.alias)) == base::ToLowerASCII(alias) &&
          base::Trimmed(c.revoked_at).empty() &&
          SameTeamIdentity(c.member_did_key, c.member_did_vrel, ref->member_did_key,
                           ref->member_did_vrel)) {
        left.push_back(base::Trimmed(c.certificate_id));
      }
    }
    if (left.empty()) break;
    if (round == kMaxRounds) {
      return base::Fail(fmt::format("team member {} in {} still holds valid certificates: {}",
                                    alias, team_id, base::Join(left, ", ")));
    }
    for (const auto& id : left) TRY(revokeOne(id));
  }
  std::string shown = member;
  if (bare_alias && !base::IsBlank(ref->member_address)) shown = base::Trimmed(ref->member_address);
  return TeamRemoveMemberResult{team_id, shown, false};
}

}  // namespace workspace
