/*
 * Publishes an A2A card under the worktree's identity key, in one pass that stops at the first
 * error. The card is fetched and checked, the identity and key are matched, a registry is chosen,
 * and the signed writes go out once the values are settled: a delegation if the gateway differs
 * from the signer, then the publication that quotes its digest. A2APublishOutput doubles as shared
 * state: PublishA2ACard fills in the route's values, and both write helpers read them there and
 * store their responses back. The closing registry lookup reports its outcome in the output and
 * does not fail the call.
 */
#include "workspace/a2a_publish.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <utility>
#include <vector>

#include "base/cli_error.h"
#include "base/strings.h"
#include "base/time.h"
#include "clientsetup/selection.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/selection.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/registry/a2a_publication.h"
#include "workspace/a2a_registry.h"

namespace workspace {

namespace {

// One budget for the whole publish, not per request: card fetch, registry discovery, writes and
// final lookup share the context made from it. A2AHTTPClient's 30 s limit applies as well, so a
// fetch that takes 25 s leaves about 20 s for the rest.
constexpr auto kPublishTimeout = std::chrono::seconds(45);

// Custody must read exactly "self" after trimming, so a blank value is refused along with hosted
// ones. A load failure names the path tried.
base::Result<std::string> loadSigningKey(const vrelconfig::Selection& sel) {
  if (base::Trimmed(sel.custody) != "self") {
    return base::Fail(base::UsageErrorf(
        "A2A publication currently requires a self-custodial identity; hosted-custodial "
        "publication must be performed by the hosted service"));
  }
  std::string path = base::Trimmed(sel.signing_key);
  // The key path in the selection wins; the worktree's default path is used when it is blank.
  if (path.empty()) path = vrelconfig::WorktreeSigningKeyPath(sel.working_dir);
  auto key = vrelid::LoadSigningKey(path);
  if (!key)
    return base::Fail(base::Errorf("load A2A publication signing key {}: {}", path, key.error()));
  return *key;
}

// The three values belong together: did_key and stable_id are computed from the public half of key
// in publishIdentity. The key itself goes into the signing parameters and is not copied to the
// output.
struct PublishSigner {
  std::string key;
  std::string did_key;
  std::string stable_id;
};

// One pair serves both statements, so a delegation and its publication start and end at the same
// moment.
struct PublishTimes {
  base::SysTime issued;
  base::SysTime expires;
};

// The signed delegation of the route to a gateway that is not the identity itself.
base::Result<void> publishDelegation(const base::Context& ctx, vrelid::RegistryClient& client,
                                     const PublishSigner& s, const PublishTimes& t,
                                     const std::string& delegation_id, A2APublishOutput& out) {
  // The route values come from out, so the caller must have filled in gateway, address, route id,
  // URLs and digest before this call.
  vrelid::A2ADelegationParams d;
  d.operation = std::string(vrelid::kA2ADelegationOperation);
  d.delegation_id = delegation_id;
  d.delegator_did_vrel = s.stable_id;
  d.delegator_current_did_key = s.did_key;
  d.delegated_gateway_identity = out.gateway_identity;
  d.address = out.address;
  d.route_id = out.route_id;
  d.card_url = out.card_url;
  d.rpc_url = out.rpc_url;
  d.allowed_operations = vrelid::A2AProductOperations();
  d.card_digest_alg = "sha256";
  d.card_digest = out.card_digest;
  d.custody_mode = "self_to_delegated_bridge";
  d.authority_source = "self_identity_delegation";
  d.signer_did = s.did_key;
  d.signer_kid = s.did_key + "#ed25519";
  d.issued_at = base::FormatRFC3339(t.issued);
  d.expires_at = base::FormatRFC3339(t.expires);
  d.status = "active";
  d.registry_url = out.registry_url;
  d.signing_key = s.key;
  auto written = vrelid::PublishA2ADelegationAt(ctx, client, out.registry_url, d);
  if (!written)
    return base::Fail(A2APublishError("publish A2A bridge delegation", written.error()));
  // publishRoute takes the assertion digest from this field, so it has to be stored before the
  // route is published.
  out.delegation = *written;
  return {};
}

// The signed publication of the route, pointing at the delegation when there is one.
base::Result<void> publishRoute(const base::Context& ctx, vrelid::RegistryClient& client,
                                const PublishSigner& s, const PublishTimes& t,
                                bool default_for_host, const std::string& assertion_id,
                                const std::string& delegation_id, A2APublishOutput& out) {
  vrelid::A2APublicationParams p;
  p.operation = std::string(vrelid::kA2APublicationOperation);
  p.assertion_id = assertion_id;
  p.address = out.address;
  p.did_vrel = s.stable_id;
  p.current_did_key = s.did_key;
  p.signer_did = s.did_key;
  p.signer_kid = s.did_key + "#ed25519";
  p.card_url = out.card_url;
  p.rpc_url = out.rpc_url;
  p.route_id = out.route_id;
  p.gateway_identity = out.gateway_identity;
  // The caller computes a delegation id even when the identity is its own gateway. It is blanked
  // in that case so the publication does not point at a delegation that was never written.
  p.delegation_id =
      base::Trimmed(out.gateway_identity) == base::Trimmed(s.stable_id) ? "" : delegation_id;
  // Ties the publication to the exact delegation the registry accepted; it stays empty when no
  // delegation was made.
  p.delegation_digest = out.delegation ? out.delegation->assertion_digest : "";
  p.card_digest_alg = "sha256";
  p.card_digest = out.card_digest;
  p.card_revision = out.card_revision;
  p.default_for_host = default_for_host;
  p.status = "active";
  p.published_at = base::FormatRFC3339(t.issued);
  p.expires_at = base::FormatRFC3339(t.expires);
  p.registry_url = out.registry_url;
  p.identity_custody = "self";
  p.authority_source = "self_identity_key";
  p.signing_key = s.key;
  // A failure here leaves an earlier delegation in place at the registry, since nothing in this
  // flow withdraws it.
  auto published = vrelid::PublishA2APublicationAt(ctx, client, out.registry_url, p);
  if (!published) return base::Fail(A2APublishError("publish A2A route", published.error()));
  out.publication = *published;
  return {};
}

// The card at the URL, checked, with its JSON-RPC interface and digest.
struct FetchedCard {
  a2a::Card card;
  a2a::Interface iface;
  // The same digest goes into both signed statements, the generated ids and the final
  // verification.
  std::string digest;
};

base::Result<FetchedCard> fetchPublishedCard(const base::Context& ctx,
                                             const std::string& card_url) {
  auto fetched = TRY(a2a::FetchCard(ctx, A2AHTTPClient(), card_url));
  TRY(a2a::ValidateCard({URLPath(card_url), true, true, true}, fetched.card));
  a2a::Interface iface = TRY(a2a::SelectJSONRPCInterface(fetched.card));
  // The statements written here carry a route id and URLs but no tenant, so a card whose interface
  // depends on one could not be described by them.
  if (!base::IsBlank(iface.tenant)) {
    return base::Fail(
        base::UsageErrorf("vrel a2a publish supports path-routed per-address cards only; remove "
                          "supportedInterfaces[].tenant"));
  }
  // Computed before the return below moves the card away.
  std::string digest = TRY(a2a::CardDigest(fetched.card)).digest;
  return FetchedCard{std::move(fetched.card), std::move(iface), std::move(digest)};
}

// The identity that signs, and the address it publishes for, checked against the worktree.
struct PublishIdentity {
  vrelconfig::Selection sel;
  PublishSigner signer;
  std::string address;
};

// The key is the authority here: the did and stable id are recomputed from it, and the values
// stored in the identity are merely compared with them.
base::Result<PublishIdentity> publishIdentity(const std::string& requested_address) {
  std::string dir = TRY(clientsetup::WorkingDirOr(""));
  vrelconfig::Selection sel = TRY(vrelconfig::ResolveWorkspace("", dir, "", "", true));
  std::string key = TRY(loadSigningKey(sel));
  std::string pub = vrelid::Ed25519PublicKeyOf(key);
  std::string did_key = vrelid::ComputeDIDKey(pub);
  std::string stable_id = vrelid::ComputeStableID(pub);

  std::string own_address = base::Trimmed(sel.address);
  std::string address = base::Trimmed(requested_address);
  if (address.empty()) address = own_address;
  if (address.empty()) {
    return base::Fail(base::UsageErrorf(
        "A2A publication requires a global identity address; pass --address or run from a "
        "global identity workspace"));
  }
  // Case does not count: "Acme.example/Bot" on record accepts "acme.example/bot", and the
  // requested spelling is the one published. With no address on record there is nothing to
  // compare, and the requested one stands.
  if (!own_address.empty() && !base::EqualFoldASCII(address, own_address)) {
    return base::Fail(base::UsageErrorf(
        "--address {} does not match current identity address {}; publish from the address "
        "identity workspace",
        address, own_address));
  }
  std::string identity_file = vrelconfig::WorktreeDisplayPath(vrelconfig::kIdentityFileName);
  // A blank stored value skips its check; otherwise it must equal the derived one exactly. A key
  // file replaced without updating the identity would stop here, before anything is signed under
  // the wrong identity. The did check below works the same way.
  if (!base::IsBlank(sel.stable_id) && base::Trimmed(sel.stable_id) != stable_id) {
    return base::Fail(base::UsageErrorf(
        "current identity stable_id {} does not match signing key {}; repair {} before "
        "publishing",
        base::Trimmed(sel.stable_id), stable_id, identity_file));
  }
  if (!base::IsBlank(sel.did) && base::Trimmed(sel.did) != did_key) {
    return base::Fail(base::UsageErrorf(
        "current identity did {} does not match signing key {}; repair {} before publishing",
        base::Trimmed(sel.did), did_key, identity_file));
  }
  // Moves the selection out, so reads of sel must stay above this line.
  return PublishIdentity{std::move(sel), PublishSigner{key, did_key, stable_id}, address};
}

// The registry to publish at: the flag, else the identity's, else the one the address's domain
// names.
base::Result<std::string> publishRegistryURL(const base::Context& ctx,
                                             vrelid::RegistryClient& client,
                                             const std::string& flag,
                                             const vrelconfig::Selection& sel,
                                             const std::string& address) {
  std::string registry_url = base::Trimmed(flag);
  if (registry_url.empty()) registry_url = base::Trimmed(sel.registry_url);
  if (!registry_url.empty()) {
    // A configured URL is also set as the client's fallback, and one the client rejects ends the
    // publish before any write. The trimmed text is returned as given.
    if (auto set = client.SetFallbackRegistryURL(registry_url); !set) {
      return base::Fail(base::Errorf("registry-url: {}", set.error()));
    }
    return registry_url;
  }
  // Discovery needs the network and uses just the domain half: "acme.example/bot" is looked up as
  // "acme.example".
  auto split = TRY(SplitA2AAddress(address));
  auto discovered = client.DiscoverRegistry(ctx, split.first);
  if (!discovered) {
    return base::Fail(
        base::Errorf("discover VRELID registry for {}: {}", split.first, discovered.error()));
  }
  return *discovered;
}

}  // namespace

base::Result<A2APublishOutput> PublishA2ACard(const base::Context& command_ctx,
                                              const A2APublishOptions& o) {
  base::Context ctx = command_ctx.WithTimeout(kPublishTimeout);
  std::string card_url = base::Trimmed(o.card_url);
  // Runs before the identity is resolved, so an unusable card ends the command before the signing
  // key is read.
  FetchedCard fetched = TRY(fetchPublishedCard(ctx, card_url));
  PublishIdentity id = TRY(publishIdentity(o.address));
  // These references point into id, which therefore must not be moved from or reassigned below.
  const std::string& address = id.address;
  const std::string& stable_id = id.signer.stable_id;

  vrelid::RegistryClient client = NewA2ARegistryClient("vrel-a2a-publish-");
  std::string registry_url = TRY(publishRegistryURL(ctx, client, o.registry_url, id.sel, address));

  std::string route_id = base::Trimmed(o.route_id);
  if (route_id.empty()) route_id = TRY(RouteIDFromA2ACardURL(card_url));
  std::string rpc_url = base::Trimmed(o.rpc_url);
  // Without an explicit URL, the endpoint is the one named by the card's selected JSON-RPC
  // interface.
  if (rpc_url.empty()) rpc_url = base::Trimmed(fetched.iface.url);

  // Whole seconds, because this one instant feeds the generated ids, the fallback revision and the
  // expiry, and the ids and revision show no fractions.
  base::SysTime issued = std::chrono::floor<std::chrono::seconds>(base::SystemNow());
  std::string revision = base::Trimmed(o.card_revision);
  // The revision is the option if set, else the card's version, else the issue time: 2024-05-06
  // 07:08:09 UTC gives "2024-05-06T070809Z".
  if (revision.empty()) revision = base::Trimmed(fetched.card.version);
  if (revision.empty()) {
    revision = fmt::format("{:%Y-%m-%dT%H%M%S}Z",
                           fmt::gmtime(std::chrono::system_clock::to_time_t(issued)));
  }

  // Zero or negative days would yield a statement already expired when issued. The default of 30
  // gives an expiry 720 hours after issue.
  if (o.expires_days <= 0) return base::Fail(base::UsageErrorf("--expires-days must be positive"));
  base::SysTime expires = issued + std::chrono::hours(24) * o.expires_days;

  std::string gateway = base::Trimmed(o.gateway_identity);
  // Falling back to the signer's own stable id is what makes the delegation step below
  // unnecessary.
  if (gateway.empty()) gateway = stable_id;
  // Both generated ids hash these parts in this order, so they share their hex tail and differ in
  // the "del" or "pub" prefix. A rerun with the same values gets new ids once the second has
  // changed.
  std::vector<std::string> id_parts = {address, route_id, gateway, fetched.digest};
  std::string delegation_id = base::Trimmed(o.delegation_id);
  if (delegation_id.empty()) delegation_id = A2AAssertionID("del", issued, id_parts);
  std::string assertion_id = base::Trimmed(o.assertion_id);
  if (assertion_id.empty()) assertion_id = A2AAssertionID("pub", issued, id_parts);

  // Everything the write helpers read must be set here, before either is called.
  A2APublishOutput out;
  out.address = address;
  out.registry_url = registry_url;
  out.card_url = card_url;
  out.rpc_url = rpc_url;
  out.route_id = route_id;
  out.gateway_identity = gateway;
  out.card_digest = fetched.digest;
  out.card_revision = revision;

  const PublishTimes times{issued, expires};
  // The delegation goes first: publishRoute quotes the digest from its response, and an error here
  // prevents the publication.
  if (gateway != stable_id) {
    TRY(publishDelegation(ctx, client, id.signer, times, delegation_id, out));
  }
  TRY(publishRoute(ctx, client, id.signer, times, o.default_for_host, assertion_id, delegation_id,
                   out));

  // Passes the digest of the card fetched at the start, without fetching it again. The writes have
  // succeeded by now, so a mismatch or failed lookup shows up in verification.status while the
  // call still returns its output.
  out.verification = VerifyA2ACardWithVRELID(ctx, card_url, fetched.digest, address, registry_url);
  return out;
}

}  // namespace workspace
