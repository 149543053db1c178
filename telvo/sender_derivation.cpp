#include "telvo/sender_derivation.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "base/strings.h"
#include "base/time.h"
#include "telvo/client.h"
#include "telvo/internal/addressing.h"
#include "telvo/team_certificates.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/identity_resolver.h"
#include "vrelid/service/service_client.h"

namespace telvo {

namespace {

bool namesDIDVrel(std::string_view s) { return s.starts_with("did:vrel:"); }

// A registry address: a namespace and a name, no DID.
bool namesAddress(std::string_view s) {
  return !s.empty() && !s.starts_with("did:") && s.find('/') != std::string_view::npos;
}

base::SysTime derivationTime(std::string_view at) {
  auto t = base::ParseRFC3339(base::TrimSpace(at));
  return t ? *t : base::SystemNow();
}

vrelid::StableIdentityVerifier* stableVerifierOf(const vrelid::Client& self) {
  return dynamic_cast<vrelid::StableIdentityVerifier*>(self.Resolver().get());
}

// The team's word on the key: a certificate signed by the team key, valid at `at`.
TeamBinding deriveFromTeam(const base::Context& ctx, const Client& reader, std::string_view at,
                           DerivedSender& d) {
  const vrelid::Client& self = reader.Service();
  if (!HasTeamCertificateSource(self)) {
    d.reason = "no registry to read the team's certificates from";
    return {};
  }
  TeamBinding bound = reader.TeamCertificates().Lookup(ctx, self, d.did_key, at);
  if (bound.alias.empty()) {
    d.reason = bound.reason;
    d.no_answer_from = bound.no_answer_from;
    d.no_answer_why = bound.no_answer_why;
    return bound;
  }
  d.alias = bound.alias;
  // A member without a global identity is addressed as "<team domain>/<alias>".
  std::string ns;
  if (auto team = vrelid::ParseTeamID(reader.TeamCertificates().TeamIDFor(self))) {
    ns = team->domain;
  }
  if (ns.empty()) ns = namespaceSlug(self);
  d.team_address = ns.empty() ? d.alias : ns + "/" + d.alias;
  TeamBinding now = reader.TeamCertificates().Lookup(ctx, self, d.did_key, "");
  d.current = base::EqualFoldASCII(now.alias, d.alias);
  if (now.alias.empty() && !now.revoked_at.empty()) {
    d.retired_at = now.revoked_at;
    d.retired_how = "revoked";
  }
  return bound;
}

// The registry's word on the key: the audit log of a did:vrel that held it at `at`. The
// candidates only say which logs to read; an address counts as the identity's only when the
// registry resolves it to that identity.
void deriveFromRegistry(const base::Context& ctx, const Client& reader, std::string_view at,
                        const SenderCandidates& candidates, DerivedSender& d) {
  const vrelid::Client& self = reader.Service();
  vrelid::StableIdentityVerifier* verifier = stableVerifierOf(self);
  if (verifier == nullptr || !self.Resolver()) return;
  // A team member the certificates named is asked about at the registry only when the message
  // names a global identity for it too.
  bool names_identity = false;
  for (const auto& s : candidates.stable_ids) names_identity |= namesDIDVrel(base::TrimSpace(s));
  if (!d.alias.empty() && !names_identity) return;
  base::SysTime when = derivationTime(at);

  struct Try {
    std::string stable_id;
    std::string address;  // "" when the did:vrel came without an address the registry confirmed
    bool current = false;
    bool named = false;  // a did:vrel the message named itself
  };
  std::vector<Try> tries;
  std::set<std::string> seen;
  for (const auto& raw : candidates.addresses) {
    std::string address = base::Trimmed(raw);
    if (!namesAddress(address) || !seen.insert(address).second) continue;
    auto resolved = self.Resolver()->Resolve(ctx, address);
    if (!resolved && d.no_answer_from.empty()) {
      d.no_answer_from = vrelid::NoAnswerRegistry(resolved.error());
      d.no_answer_why = vrelid::NoAnswerReason(resolved.error());
    }
    if (!resolved || resolved->resolved_via != vrelid::kResolvedViaRegistry ||
        !namesDIDVrel(base::TrimSpace(resolved->stable_id))) {
      continue;
    }
    std::string confirmed =
        base::IsBlank(resolved->address) ? address : base::Trimmed(resolved->address);
    tries.push_back({base::Trimmed(resolved->stable_id), confirmed,
                     base::Trimmed(resolved->did) == d.did_key, false});
  }
  for (const auto& raw : candidates.stable_ids) {
    std::string stable = base::Trimmed(raw);
    if (!namesDIDVrel(stable)) continue;
    bool had_address = false;
    for (auto& t : tries) {
      if (t.stable_id == stable) {
        t.named = true;
        had_address = true;
      }
    }
    if (!had_address && seen.insert(stable).second) tries.push_back({stable, "", false, true});
  }

  for (const Try& t : tries) {
    auto held = verifier->VerifyKeyHeldAt(ctx, t.address, t.stable_id, d.did_key, when);
    if (held.outcome == vrelid::kOutcomeOKVerified) {
      d.stable_id = t.stable_id;
      d.address = t.address;
      d.current = d.current || t.current;
      // The identity's own log says best how its key went (a rotation also revokes the
      // certificate it had).
      if (!held.replaced_at.empty()) {
        d.retired_at = held.replaced_at;
        d.retired_how = "rotated out";
      }
      d.refused_stable_id.clear();
      d.refusal.clear();
      return;
    }
    if (d.no_answer_from.empty()) {
      d.no_answer_from = held.no_answer_from;
      d.no_answer_why = held.no_answer_why;
    }
    if (t.named && d.refusal.empty()) {
      d.refused_stable_id = t.stable_id;
      d.refusal =
          held.error.empty() ? std::string("the registry could not confirm it") : held.error;
    }
  }
}

}  // namespace

std::string DerivedSender::Label() const {
  if (!stable_id.empty()) return address.empty() ? stable_id : address;
  if (!alias.empty()) return alias;
  return did_key;
}

bool DerivedSender::Names(std::string_view name) const {
  std::string_view n = base::TrimSpace(name);
  if (n.empty() || n == did_key) return true;
  if (!alias.empty() && (base::EqualFoldASCII(n, alias) || base::EqualFoldASCII(n, team_address))) {
    return true;
  }
  if (!stable_id.empty() && base::EqualFoldASCII(n, stable_id)) return true;
  if (!address.empty() && (base::EqualFoldASCII(n, address) ||
                           base::EqualFoldASCII(n, vrelid::HandleFromAddress(address)))) {
    return true;
  }
  return false;
}

DerivedSender DeriveSender(const base::Context& ctx, const Client& reader, std::string_view did_key,
                           std::string_view at, const SenderCandidates& candidates) {
  DerivedSender d;
  d.did_key = base::Trimmed(did_key);
  if (!d.did_key.starts_with("did:key:")) {
    d.reason = "the message names no signing key";
    return d;
  }
  const vrelid::Client& self = reader.Service();
  TeamBinding bound = deriveFromTeam(ctx, reader, at, d);
  // The reader's own key needs nobody's word.
  if (d.did_key == self.DID() && namesDIDVrel(base::TrimSpace(self.StableID()))) {
    d.stable_id = base::Trimmed(self.StableID());
    d.address = namesAddress(base::TrimSpace(self.Address())) ? base::Trimmed(self.Address()) : "";
    d.current = true;
    return d;
  }
  // A member with a global identity: its certificate names that identity and its address,
  // which the registry's log then confirms like any other candidate.
  SenderCandidates asked = candidates;
  if (!bound.member_did_vrel.empty()) {
    asked.stable_ids.insert(asked.stable_ids.begin(), bound.member_did_vrel);
    if (!bound.member_address.empty()) {
      asked.addresses.insert(asked.addresses.begin(), bound.member_address);
    }
  }
  deriveFromRegistry(ctx, reader, at, asked, d);
  if (d.Known()) d.reason.clear();
  if (!d.retired_at.empty()) d.current = false;
  return d;
}

std::string RecipientMismatch(const base::Context& ctx, const Client& reader,
                              std::string_view to_did, std::string_view to_stable_id,
                              std::string_view at, std::string* no_answer_from) {
  const vrelid::Client& self = reader.Service();
  std::string own_stable = base::Trimmed(self.StableID());
  std::string to_stable = base::Trimmed(to_stable_id);
  std::string did = base::Trimmed(to_did);
  if (!own_stable.empty() && !to_stable.empty()) {
    if (base::EqualFoldASCII(own_stable, to_stable)) return "";
    return fmt::format("the message is addressed to {}, not to this identity {}", to_stable,
                       own_stable);
  }
  if (did.empty() || self.DID().empty()) return "";
  if (namesDIDVrel(did)) {
    if (to_stable.empty() && !own_stable.empty() && !base::EqualFoldASCII(did, own_stable)) {
      return fmt::format("the message is addressed to {}, not to this identity {}", did,
                         own_stable);
    }
    return "";
  }
  if (did == self.DID()) return "";
  // A key this identity held before a rotation is still its own for what was sent then.
  std::string why;
  if (!own_stable.empty()) {
    if (auto* verifier = stableVerifierOf(self)) {
      std::string address =
          namesAddress(base::TrimSpace(self.Address())) ? base::Trimmed(self.Address()) : "";
      auto held = verifier->VerifyKeyHeldAt(ctx, address, own_stable, did, derivationTime(at));
      if (held.outcome == vrelid::kOutcomeOKVerified) return "";
      why = held.error;
      if (no_answer_from != nullptr && no_answer_from->empty()) {
        *no_answer_from = held.no_answer_from;
      }
    }
  }
  if (!base::IsBlank(self.CertAlias()) && HasTeamCertificateSource(self)) {
    TeamBinding bound = reader.TeamCertificates().Lookup(ctx, self, did, at);
    if (no_answer_from != nullptr && no_answer_from->empty()) {
      *no_answer_from = bound.no_answer_from;
    }
    if (!bound.alias.empty() &&
        base::EqualFoldASCII(bound.alias, base::TrimSpace(self.CertAlias())))
      return "";
  }
  return fmt::format(
      "the message is addressed to key {}, which is not this identity's (its key "
      "is {}){}",
      did, self.DID(), why.empty() ? "" : ": " + why);
}

}  // namespace telvo
