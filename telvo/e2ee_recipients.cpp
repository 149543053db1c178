/*
 * Turns a roster entry or a received envelope into the key material for encrypting to one
 * recipient. A roster entry with a did:vrel is resolved through the registry and its roster key is
 * ignored; one without uses the key assertion it carries. Both paths hold the key against the name
 * the sender gave, check that it works for key agreement, and only then fill in the result.
 * Replies to a peer that has no address can instead learn the key from that peer's envelope.
 * Failures come back as errors that name the recipient, so callers never receive a partly checked
 * key.
 */
#include "telvo/e2ee_recipients.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/strings.h"
#include "telvo/client.h"
#include "telvo/sender_trust.h"
#include "telvo/team_certificates.h"
#include "vrelid/crypto/x25519.h"
#include "vrelid/e2ee/e2ee.h"
#include "vrelid/service/service_client.h"

namespace telvo {

namespace {

// A teammate's key must be one an agreement can use; the error names the teammate, since the
// sender only knows it by its alias.
base::Result<void> checkUsableKey(const vrelid::AgentView& agent,
                                  const vrelid::EncryptionKeyAssertion& key) {
  // The lambda catches the early return of TRY, so a decoding failure and a rejected key both end
  // up in the message below with the teammate's alias instead of leaving the function bare.
  auto usable = [&]() -> base::Result<void> {
    std::string raw =
        TRY(base::Base64Decode(base::TrimSpace(key.encryption_public_key), base::Base64::kStdRaw));
    return vrelid::X25519CheckUsablePublicKey(raw);
  }();
  if (usable) return {};
  return base::Fail(
      base::Errorf("recipient {} has an unusable E2E encryption key {}; ask them to run `vrel id "
                   "encryption-key setup` again: {}",
                   agent.alias, base::Trimmed(key.encryption_key_id), usable.error()));
}

// Whether `did_key` is the key of the recipient as named: the named did:key itself, else the
// key a certificate signed by the team key binds to the named alias now.
base::Result<void> checkBoundToName(const base::Context& ctx, const Client& client,
                                    const NamedRecipient& named, std::string_view did_key) {
  std::string did = base::Trimmed(did_key);
  std::string named_did = base::Trimmed(named.did);
  // A named did:key settles the question alone: alias, resolver and certificates are not
  // consulted. The comparison is exact because the encoded key is case-sensitive. A named DID of
  // another kind falls through to the alias.
  if (named_did.starts_with("did:key:")) {
    if (did == named_did) return {};
    return base::Fail(fmt::format("recipient {}: the key offered for it is {}, not the one named",
                                  named.Describe(), did));
  }
  std::string alias = base::Trimmed(named.alias);
  if (alias.empty()) {
    return base::Fail(
        fmt::format("recipient {}: no alias or key names it, so nothing can bind a key to it",
                    named.Describe()));
  }
  const vrelid::Client& svc = client.Service();
  // A client made without any registry resolver has opted out of the registry's checks (every
  // client the programs assemble has one): the roster's key stands as it was given.
  if (!svc.Resolver()) return {};
  if (!HasTeamCertificateSource(svc)) {
    return base::Fail(fmt::format(
        "recipient {}: no registry to read the team's certificates from, so its key {} cannot "
        "be checked",
        alias, did));
  }
  // The lookup goes from key to alias, and the answer is compared with the name the sender typed,
  // not with the roster entry's alias. A roster that pairs "ana" with another member's key
  // therefore fails below, since the certificate gives that member's alias.
  TeamBinding bound = client.TeamCertificates().Lookup(ctx, svc, did, "");
  if (bound.alias.empty()) {
    return base::Fail(
        fmt::format("recipient {}: its key {} is not bound to it: {}", alias, did, bound.reason));
  }
  if (!base::EqualFoldASCII(bound.alias, alias)) {
    return base::Fail(
        fmt::format("recipient {}: the key {} offered for it belongs to {} by its team certificate",
                    alias, did, base::Quote(bound.alias)));
  }
  return {};
}

}  // namespace

std::string NamedRecipient::Describe() const {
  // The order sets which name people see: with a blank alias and address "acme/ana", messages say
  // "acme/ana" even if DIDs are set too.
  for (const std::string* v : {&alias, &address, &stable_id, &did}) {
    if (!base::IsBlank(*v)) return base::Trimmed(*v);
  }
  return "(unnamed)";
}

base::Result<vrelid::E2EERecipientKey> e2eeRecipientFromAgent(const base::Context& ctx,
                                                              const Client& client,
                                                              const vrelid::AgentView& agent,
                                                              const NamedRecipient& named) {
  if (!base::IsBlank(agent.did_vrel)) {
    return e2eeGlobalRecipientFromAgent(ctx, client, agent, named);
  }
  auto key = agent.RequireEncryptionKey(base::SystemNow());
  if (!key) {
    // Separates a key that is present but was refused, or an error already recorded on the entry,
    // from no key at all. The first keeps its specific reason; the second gets advice on
    // publishing a key.
    if (agent.encryption_key || !agent.encryption_key_error.empty()) {
      return base::Fail(key.error());
    }
    return base::Fail(fmt::format(
        "agent {} has no E2E encryption key; local-only recipients cannot be resolved through "
        "VRELID, ask them to upgrade vrel/Qo/channel and publish one, or explicitly send a "
        "server-readable upgrade note with --plaintext",
        agent.alias));
  }
  // The assertion verified against the roster's did:key; that key must be the recipient's.
  TRY(checkBoundToName(ctx, client, named, agent.did_key));
  // Runs after the name check, so the advice to repeat key setup is not given about a key that
  // belongs to someone else.
  TRY(checkUsableKey(agent, *key));
  vrelid::E2EERecipientKey out;
  out.address = base::Trimmed(agent.address);
  out.did = base::Trimmed(agent.did_key);
  out.inbound_mode = base::Trimmed(agent.inbound_mode);
  out.encryption_key = std::move(*key);
  return out;
}

base::Result<vrelid::E2EERecipientKey> e2eeGlobalRecipientFromAgent(const base::Context& ctx,
                                                                    const Client& client,
                                                                    const vrelid::AgentView& agent,
                                                                    const NamedRecipient& named) {
  // The address the sender named wins over the roster's, so a stale roster address matters only
  // when none was named.
  std::string address = base::Trimmed(named.address);
  if (address.empty()) address = base::Trimmed(agent.address);
  if (address.empty()) {
    return base::Fail(fmt::format(
        "agent {} is global but has no address for VRELID E2E key discovery; send by address "
        "or repair the roster entry",
        agent.alias));
  }
  auto resolved = ResolveIdentity(ctx, &client.Service(), address);
  if (!resolved) {
    return base::Fail(base::Errorf("agent {} VRELID E2E key discovery for {} failed: {}",
                                   agent.alias, address, resolved.error()));
  }
  std::string roster_stable = base::Trimmed(agent.did_vrel);
  std::string resolved_stable = base::Trimmed(resolved->stable_id);
  // The address must lead to the same identity as the roster entry; otherwise a reassigned address
  // would redirect the message to its new owner.
  if (resolved_stable != roster_stable) {
    return base::Fail(fmt::format(
        "agent {} VRELID key discovery stable id mismatch: roster has {}, address {} resolved "
        "to {}",
        agent.alias, roster_stable, address, resolved_stable));
  }
  // Matching ids are not enough: an identity resolved by any route other than the registry is
  // refused.
  if (resolved->resolved_via != vrelid::kResolvedViaRegistry) {
    return base::Fail(
        fmt::format("recipient {}: the registry has no record of {}", named.Describe(), address));
  }
  if (std::string want = base::Trimmed(named.stable_id);
      !want.empty() && !base::EqualFoldASCII(want, resolved_stable)) {
    return base::Fail(fmt::format("recipient {}: address {} belongs to {} at the registry",
                                  named.Describe(), address, resolved_stable));
  }
  // A recipient named by address or did:vrel alone was already matched above. An alias or DID also
  // needs this check, which uses the DID the registry returned and not the roster's.
  if (!base::IsBlank(named.did) || !base::IsBlank(named.alias)) {
    TRY(checkBoundToName(ctx, client, named, resolved->did));
  }
  if (!resolved->encryption_key) {
    return base::Fail(fmt::format(
        "agent {} has no VRELID-published E2E encryption key; ask them to upgrade "
        "vrel/Qo/channel and publish one, or explicitly send a server-readable upgrade note "
        "with --plaintext",
        agent.alias));
  }
  TRY(checkUsableKey(agent, *resolved->encryption_key));
  vrelid::E2EERecipientKey out;
  // Address, DID and encryption key come from the registry's record; inbound_mode is the one value
  // still taken from the roster.
  out.address = base::Trimmed(resolved->address);
  out.did = base::Trimmed(resolved->did);
  out.stable_id = resolved_stable;
  out.delivery_origin = base::Trimmed(resolved->delivery_origin);
  out.inbound_mode = base::Trimmed(agent.inbound_mode);
  out.encryption_key = resolved->encryption_key;
  return out;
}

base::Result<LearnedRecipient> learnedE2EERecipientFromEnvelope(
    const vrelid::Client& client, const vrelid::E2EEMessageEnvelope* envelope) {
  // Success does not mean a key was found: a default LearnedRecipient has learned set to false, so
  // callers must test that flag before using the recipient.
  if (envelope == nullptr || base::IsBlank(envelope->from.did)) return LearnedRecipient{};
  const std::string own[] = {base::Trimmed(client.DID()), base::Trimmed(client.StableID()),
                             base::Trimmed(client.Address())};
  const std::string theirs[] = {base::Trimmed(envelope->from.did),
                                base::Trimmed(envelope->from.stable_id),
                                base::Trimmed(envelope->from.address)};
  for (const auto& o : own) {
    // Without this skip, a client that has no address would match a sender that has none either,
    // and the peer's envelope would be taken for the client's own.
    if (o.empty()) continue;
    for (const auto& t : theirs) {
      if (base::EqualFoldASCII(o, t)) return LearnedRecipient{};
    }
  }
  std::string from_did = base::Trimmed(envelope->from.did);
  // A sender with an address can be looked up, so its embedded key is not used; other DID kinds do
  // not carry the key in themselves.
  if (!base::IsBlank(envelope->from.address) || !from_did.starts_with("did:key:")) {
    return LearnedRecipient{};
  }
  auto recipient = vrelid::E2EERecipientFromEnvelopeSender(envelope, base::SystemNow());
  if (!recipient) {
    return base::Fail(base::Errorf("local-only E2E reply target {} cannot be used: {}", from_did,
                                   recipient.error()));
  }
  return LearnedRecipient{std::move(*recipient), true};
}

}  // namespace telvo
