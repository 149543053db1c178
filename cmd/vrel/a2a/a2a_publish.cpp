// `vrel a2a publish <card-url>`: announce at the identity registry that the A2A agent whose
// card is served at the URL speaks for the current identity's address. When a gateway with an
// identity of its own serves the card, the address identity first delegates the route to it.
#include <fmt/chrono.h>

#include <chrono>

#include "a2a/a2a.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "cmd/vrel/a2a/a2a_shared.h"
#include "cmd/vrel/a2a/commands.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/selection.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/encoding/url.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/registry/a2a_publication.h"
#include "vrelid/registry/a2a_registry.h"

namespace vrelcli {

// The id of an assertion: kind, the issue time as YYYYMMDDTHHMMSSZ and the first 8 bytes of the
// SHA-256 of the parts joined with "\n", in hex.
std::string A2AAssertionID(std::string_view kind, base::SysTime issued,
                           const std::vector<std::string>& parts) {
  std::string hash = vrelid::Sha256(base::Join(parts, "\n"));
  std::tm utc = fmt::gmtime(std::chrono::system_clock::to_time_t(issued));
  return fmt::format("{}_{:%Y%m%dT%H%M%S}Z_{}", kind, utc,
                     base::HexEncode(std::string_view(hash).substr(0, 8)));
}

// The route id of a card served at /a2a/agents/<route-id>/agent-card.json.
base::Result<std::string> RouteIDFromA2ACardURL(std::string_view card_url) {
  vrelid::URL u = TRY(vrelid::ParseURL(base::TrimSpace(card_url)));
  std::string_view path = u.path;
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string> seg = base::Split(path, "/");
  if (seg.size() != 4 || seg[0] != "a2a" || seg[1] != "agents" || base::IsBlank(seg[2]) ||
      seg[3] != "agent-card.json") {
    return base::Fail(UsageErrorf(
        "--route-id is required when card URL is not /a2a/agents/<route-id>/agent-card.json"));
  }
  return std::string(base::TrimSpace(seg[2]));
}

// A registry refusal in words a user can act on.
base::Error A2APublishError(std::string_view stage, const base::Error& err) {
  const auto* conflict = err.As<vrelid::A2APublicationConflictError>();
  if (conflict == nullptr) return base::Errorf("{}: {}", stage, err);
  static const std::vector<std::pair<std::vector<std::string_view>, std::string_view>> kTexts = {
      {{"a2a_delegation_missing"},
       "bridge delegation is missing; publish from the address identity with --gateway-identity "
       "so vrel can create the delegation first"},
      {{"a2a_primitive_disabled", "a2a_primitive_not_supported"},
       "VRELID registry does not support A2A publication yet; upgrade vrelid-service and retry"},
      {{"a2a_card_digest_mismatch"},
       "card digest mismatch; confirm the served card at the URL is the card you intend to "
       "publish"},
      {{"a2a_address_not_registered"},
       "address is not registered in VRELID; create the global identity/address before "
       "publishing A2A"},
      {{"a2a_authority_source_invalid"},
       "authority source invalid for this custody path; self-custodial publication requires the "
       "address identity signing key, hosted publication must be done by the hosted service"},
      {{"a2a_namespace_not_registered"},
       "namespace is not registered in VRELID; run the namespace registration flow before "
       "publishing A2A"},
      {{"a2a_delegation_digest_mismatch"},
       "bridge delegation digest mismatch; fetch the current card and rerun vrel a2a publish so "
       "delegation and publication use the same card digest"},
      {{"a2a_identity_signature_invalid", "a2a_delegation_signature_invalid"},
       "signature invalid; run from the workspace that holds the current signing key for the "
       "address identity"},
  };
  for (const auto& [codes, text] : kTexts) {
    for (std::string_view code : codes) {
      if (conflict->code == code) return UsageErrorf("{}: {}", stage, text);
    }
  }
  return base::Errorf("{}: {}: {}", stage, conflict->code, base::TrimSpace(conflict->message));
}

namespace {

constexpr auto kPublishTimeout = std::chrono::seconds(45);

struct PublishOptions {
  std::string address;
  std::string registry_url;
  std::string gateway_identity;
  std::string route_id;
  std::string rpc_url;
  std::string card_revision;
  std::string assertion_id;
  std::string delegation_id;
  int expires_days = 30;
  bool default_for_host = false;
};

struct PublishOutput {
  std::string address;
  std::string registry_url;
  std::string card_url;
  std::string rpc_url;
  std::string route_id;
  std::string gateway_identity;
  std::string card_digest;
  std::string card_revision;
  std::optional<vrelid::A2AWriteResponse> delegation;
  std::optional<vrelid::A2AWriteResponse> publication;
  a2a::VerificationResult verification;
};

using ojson = nlohmann::ordered_json;

ojson publishOutputJSON(const PublishOutput& o) {
  auto response = [](const vrelid::A2AWriteResponse& r) {
    auto parsed = vrelid::wire::ParseOrdered(vrelid::A2AWriteResponseToJSON(r));
    return parsed ? *parsed : ojson::object();
  };
  ojson out = ojson::object();
  out["address"] = o.address;
  out["registry_url"] = o.registry_url;
  out["card_url"] = o.card_url;
  out["rpc_url"] = o.rpc_url;
  out["route_id"] = o.route_id;
  out["gateway_identity"] = o.gateway_identity;
  out["card_digest"] = o.card_digest;
  out["card_revision"] = o.card_revision;
  if (o.delegation) out["delegation"] = response(*o.delegation);
  out["publication"] = o.publication ? response(*o.publication) : ojson(nullptr);
  out["verification"] = a2a::ToJSON(o.verification);
  return out;
}

std::string formatPublishOutput(const PublishOutput& o) {
  auto line = [](std::string_view text) { return SafeTerminalLine(text); };
  std::string out = fmt::format("Published A2A route for {}\n", line(o.address));
  out += fmt::format("Card:      {}\n", line(o.card_url));
  out += fmt::format("RPC:       {}\n", line(o.rpc_url));
  out += fmt::format("Route:     {}\n", line(o.route_id));
  out += fmt::format("Digest:    {}\n", line(o.card_digest));
  out += fmt::format("Gateway:   {}\n", line(o.gateway_identity));
  if (o.delegation) {
    out += fmt::format("Delegation: {} ({})\n", line(o.delegation->status),
                       line(o.delegation->delegation_id));
  }
  if (o.publication) {
    out += fmt::format("Publication: {} ({})\n", line(o.publication->status),
                       line(o.publication->assertion_id));
  }
  out += "Verification: " + line(o.verification.status);
  if (!o.verification.code.empty()) out += " (" + line(o.verification.code) + ")";
  out += "\n";
  if (!o.verification.message.empty()) {
    out += fmt::format("Note:      {}\n", line(o.verification.message));
  }
  return out;
}

base::Result<std::string> loadSigningKey(const vrelconfig::Selection& sel) {
  if (base::Trimmed(sel.custody) != "self") {
    return base::Fail(UsageErrorf(
        "A2A publication currently requires a self-custodial identity; hosted-custodial "
        "publication must be performed by the hosted service"));
  }
  std::string path = base::Trimmed(sel.signing_key);
  if (path.empty()) path = vrelconfig::WorktreeSigningKeyPath(sel.working_dir);
  auto key = vrelid::LoadSigningKey(path);
  if (!key)
    return base::Fail(base::Errorf("load A2A publication signing key {}: {}", path, key.error()));
  return *key;
}

struct PublishSigner {
  std::string key;
  std::string did_key;
  std::string stable_id;
};

struct PublishTimes {
  base::SysTime issued;
  base::SysTime expires;
};

// The signed delegation of the route to a gateway that is not the identity itself.
base::Result<void> publishDelegation(const base::Context& ctx, vrelid::RegistryClient& client,
                                     const PublishSigner& s, const PublishTimes& t,
                                     const std::string& delegation_id, PublishOutput& out) {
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
  out.delegation = *written;
  return {};
}

// The signed publication of the route, pointing at the delegation when there is one.
base::Result<void> publishRoute(const base::Context& ctx, vrelid::RegistryClient& client,
                                const PublishSigner& s, const PublishTimes& t,
                                bool default_for_host, const std::string& assertion_id,
                                const std::string& delegation_id, PublishOutput& out) {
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
  p.delegation_id =
      base::Trimmed(out.gateway_identity) == base::Trimmed(s.stable_id) ? "" : delegation_id;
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
  auto published = vrelid::PublishA2APublicationAt(ctx, client, out.registry_url, p);
  if (!published) return base::Fail(A2APublishError("publish A2A route", published.error()));
  out.publication = *published;
  return {};
}

base::Result<PublishOutput> runPublish(App& app, const PublishOptions& o,
                                       const std::string& card_url_arg) {
  base::Context ctx = app.Ctx().WithTimeout(kPublishTimeout);
  std::string card_url = base::Trimmed(card_url_arg);

  auto fetched = TRY(a2a::FetchCard(ctx, A2AHTTPClient(), card_url));
  TRY(a2a::ValidateCard({URLPath(card_url), true, true, true}, fetched.card));
  a2a::Interface iface = TRY(a2a::SelectJSONRPCInterface(fetched.card));
  if (!base::IsBlank(iface.tenant)) {
    return base::Fail(
        UsageErrorf("vrel a2a publish supports path-routed per-address cards only; remove "
                    "supportedInterfaces[].tenant"));
  }
  std::string digest = TRY(a2a::CardDigest(fetched.card)).digest;

  std::string dir = TRY(WorkingDirOr(""));
  vrelconfig::Selection sel = TRY(vrelconfig::ResolveWorkspace("", dir, "", "", true));
  std::string key = TRY(loadSigningKey(sel));
  std::string pub = vrelid::Ed25519PublicKeyOf(key);
  std::string did_key = vrelid::ComputeDIDKey(pub);
  std::string stable_id = vrelid::ComputeStableID(pub);

  std::string own_address = base::Trimmed(sel.address);
  std::string address = base::Trimmed(o.address);
  if (address.empty()) address = own_address;
  if (address.empty()) {
    return base::Fail(UsageErrorf(
        "A2A publication requires a global identity address; pass --address or run from a "
        "global identity workspace"));
  }
  if (!own_address.empty() && !base::EqualFoldASCII(address, own_address)) {
    return base::Fail(UsageErrorf(
        "--address {} does not match current identity address {}; publish from the address "
        "identity workspace",
        address, own_address));
  }
  if (!base::IsBlank(sel.stable_id) && base::Trimmed(sel.stable_id) != stable_id) {
    return base::Fail(UsageErrorf(
        "current identity stable_id {} does not match signing key {}; repair .vrel/identity.yaml "
        "before publishing",
        base::Trimmed(sel.stable_id), stable_id));
  }
  if (!base::IsBlank(sel.did) && base::Trimmed(sel.did) != did_key) {
    return base::Fail(UsageErrorf(
        "current identity did {} does not match signing key {}; repair .vrel/identity.yaml before "
        "publishing",
        base::Trimmed(sel.did), did_key));
  }

  vrelid::RegistryClient client = NewA2ARegistryClient("vrel-a2a-publish-");
  std::string registry_url = base::Trimmed(o.registry_url);
  if (registry_url.empty()) registry_url = base::Trimmed(sel.registry_url);
  if (!registry_url.empty()) {
    if (auto set = client.SetFallbackRegistryURL(registry_url); !set) {
      return base::Fail(base::Errorf("registry-url: {}", set.error()));
    }
  } else {
    auto split = TRY(SplitA2AAddress(address));
    auto discovered = client.DiscoverRegistry(ctx, split.first);
    if (!discovered) {
      return base::Fail(
          base::Errorf("discover VRELID registry for {}: {}", split.first, discovered.error()));
    }
    registry_url = *discovered;
  }

  std::string route_id = base::Trimmed(o.route_id);
  if (route_id.empty()) route_id = TRY(RouteIDFromA2ACardURL(card_url));
  std::string rpc_url = base::Trimmed(o.rpc_url);
  if (rpc_url.empty()) rpc_url = base::Trimmed(iface.url);

  base::SysTime issued = std::chrono::floor<std::chrono::seconds>(base::SystemNow());
  std::string revision = base::Trimmed(o.card_revision);
  if (revision.empty()) revision = base::Trimmed(fetched.card.version);
  if (revision.empty()) {
    revision = fmt::format("{:%Y-%m-%dT%H%M%S}Z",
                           fmt::gmtime(std::chrono::system_clock::to_time_t(issued)));
  }

  if (o.expires_days <= 0) return base::Fail(UsageErrorf("--expires-days must be positive"));
  base::SysTime expires = issued + std::chrono::hours(24) * o.expires_days;

  std::string gateway = base::Trimmed(o.gateway_identity);
  if (gateway.empty()) gateway = stable_id;
  std::vector<std::string> id_parts = {address, route_id, gateway, digest};
  std::string delegation_id = base::Trimmed(o.delegation_id);
  if (delegation_id.empty()) delegation_id = A2AAssertionID("del", issued, id_parts);
  std::string assertion_id = base::Trimmed(o.assertion_id);
  if (assertion_id.empty()) assertion_id = A2AAssertionID("pub", issued, id_parts);

  PublishOutput out;
  out.address = address;
  out.registry_url = registry_url;
  out.card_url = card_url;
  out.rpc_url = rpc_url;
  out.route_id = route_id;
  out.gateway_identity = gateway;
  out.card_digest = digest;
  out.card_revision = revision;

  const PublishSigner signer{key, did_key, stable_id};
  const PublishTimes times{issued, expires};
  if (gateway != stable_id) TRY(publishDelegation(ctx, client, signer, times, delegation_id, out));
  TRY(publishRoute(ctx, client, signer, times, o.default_for_host, assertion_id, delegation_id,
                   out));

  out.verification = VerifyA2ACardWithVRELID(ctx, card_url, digest, address, registry_url);
  return out;
}

}  // namespace

void AddA2APublishCommands(Command& root, App& app) {
  auto& group = root.GetOrAddCommand("a2a", "Inspect and call A2A agents");
  group.group_id = "network";
  auto& cmd = group.AddCommand("publish <card-url>", "Publish an A2A Agent Card route to VRELID");
  auto* o = cmd.Make<PublishOptions>();
  cmd.args = ExactArgs(1);
  auto& f = cmd.Flags();
  f.String("address", &o->address,
           "telvo address to publish; defaults to current identity address");
  f.String("registry-url", &o->registry_url, "VRELID registry URL override");
  f.String("gateway-identity", &o->gateway_identity,
           "did:vrel of the A2A gateway identity; defaults to current identity for direct "
           "publication");
  f.String("route-id", &o->route_id, "Route id override; defaults to the card URL route");
  f.String("rpc-url", &o->rpc_url, "RPC URL override; defaults to supportedInterfaces[0].url");
  f.String("card-revision", &o->card_revision,
           "Card revision recorded in VRELID; defaults to Agent Card version");
  f.String("assertion-id", &o->assertion_id, "Publication assertion id override");
  f.String("delegation-id", &o->delegation_id, "Bridge delegation id override");
  f.Int("expires-days", &o->expires_days, "Publication/delegation lifetime in days");
  f.Bool("default-for-host", &o->default_for_host,
         "Mark this route as the default A2A route for the host");
  cmd.run = [&app, o](Invocation& inv) -> base::Result<void> {
    PublishOutput out = TRY(runPublish(app, *o, inv.args[0]));
    PrintOutput(app, publishOutputJSON(out), [&] { return formatPublishOutput(out); });
    return {};
  };
}

}  // namespace vrelcli
