/*
 * Supplies the clients, checks and texts that A2A registry work has in common. Verification is a
 * chain of tests in which the first failure ends the run with its own code and message, and the
 * verified status is set after the last one passes. The publication helpers derive ids and route
 * ids from their inputs alone, and turn registry conflicts into advice. Clients are built anew on
 * each call; the table of advice texts is what persists between calls.
 */
#include "workspace/a2a_registry.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>

#include "base/cli_error.h"
#include "base/strings.h"
#include "base/time.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/encoding/url.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/registry/a2a_publication.h"
#include "vrelid/registry/a2a_registry.h"
#include "vrelid/registry/registry_resolver.h"

namespace workspace {

vrelid::HTTPClient A2AHTTPClient() {
  return vrelid::HTTPClient::API().WithTimeout(std::chrono::seconds(30));
}

vrelid::RegistryClient NewA2ARegistryClient(std::string_view prefix) {
  vrelid::RegistryClient client;
  client.resolver = vrelid::RegistryResolver::NewRegistryResolver(A2AHTTPClient());
  // The resolver and the client hold separately made HTTP clients with the same settings, so
  // discovery and registry requests are under the same 30 s limit.
  client.http_client = A2AHTTPClient();
  // The instant is read once and split into whole seconds and a remainder. Two clock readings
  // could straddle a second and give an id whose parts disagree.
  auto now = std::chrono::floor<std::chrono::nanoseconds>(base::SystemNow());
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  std::tm utc = fmt::gmtime(std::chrono::system_clock::to_time_t(secs));
  // The remainder is padded to nine digits: 5 ms past the second prints as ".005000000". Without
  // the padding it would read ".5000000", which looks like half a second.
  client.request_id = fmt::format("{}{:%Y%m%dT%H%M%S}.{:09d}", prefix, utc, (now - secs).count());
  return client;
}

// Verification shows this error's text as its message, while publishRegistryURL passes the error
// up and ends the publish.
base::Result<std::pair<std::string, std::string>> SplitA2AAddress(std::string_view address) {
  vrelid::NetworkAddress parsed = vrelid::ParseNetworkAddress(address);
  if (!parsed.ok) return base::Fail("address must be domain/name");
  return std::make_pair(parsed.domain, parsed.name);
}

std::string RedactedRegistryError(const base::Error& err) {
  if (const auto* reg = err.As<vrelid::RegistryError>()) {
    // The code is preferred because it is more specific than the status: a 503 with a blank code
    // becomes "registry http 503".
    if (!base::IsBlank(reg->code)) return std::string(base::TrimSpace(reg->code));
    return fmt::format("registry http {}", reg->status_code);
  }
  return err.Message();
}

// A parse failure is folded into the empty string, so fetchPublishedCard leaves it to card
// validation to judge the path.
std::string URLPath(std::string_view url) {
  auto u = vrelid::ParseURL(base::TrimSpace(url));
  return u ? u->path : std::string();
}

a2a::VerificationResult VerifyA2ACardWithVRELID(const base::Context& ctx, std::string_view card_url,
                                                std::string_view digest, std::string_view address,
                                                std::string_view registry_url) {
  // Tier and digest are set before the first check, so a failed result carries them too.
  a2a::VerificationResult out;
  out.tier = 2;
  out.digest = std::string(digest);
  // Fills the shared result and returns a copy, which lets each check below end the function in
  // one statement.
  auto failed = [&](std::string code, std::string message) {
    out.status = "failed";
    out.code = std::move(code);
    out.message = std::move(message);
    return out;
  };
  auto split = SplitA2AAddress(address);
  if (!split) return failed("a2a_address_invalid", split.error().Message());

  vrelid::RegistryClient client = NewA2ARegistryClient("vrel-a2a-");
  // A blank URL leaves the client's own registry resolution as it is; one that the client refuses
  // is reported as a result, like the other failures.
  if (!base::IsBlank(registry_url)) {
    if (auto set = client.SetFallbackRegistryURL(base::TrimSpace(registry_url)); !set) {
      return failed("a2a_registry_url_invalid", set.error().Message());
    }
  }
  auto lookup = vrelid::GetA2APublication(ctx, client, split->first, split->second);
  if (!lookup.value) {
    return failed("vrelid_lookup_failed", RedactedRegistryError(lookup.value.error()));
  }
  // The answer must speak of the address asked and carry everything the verification rests on:
  // a missing status, verification, card URL or digest is not a yes.
  vrelid::NetworkAddress named = vrelid::ParseNetworkAddress(lookup.value->address);
  // Domain and name are compared separately and without regard to case: asked for
  // "acme.example/bot", an answer for "Acme.example/Bot" passes and one for "acme.example/bot2"
  // does not.
  if (!named.ok || !base::EqualFoldASCII(named.domain, split->first) ||
      !base::EqualFoldASCII(named.name, split->second)) {
    return failed("a2a_registry_answer_mismatch",
                  "VRELID answered for another address than the one asked.");
  }
  // The registry did answer for this address, so this gets a different code from a failed lookup.
  if (!lookup.value->a2a) {
    return failed("a2a_publication_missing",
                  "VRELID has no active A2A publication for this address.");
  }
  const vrelid::A2APublicationLookupA2A& pub = *lookup.value->a2a;
  // The match is exact after trimming, so "Active" or a blank status fails. This and the next
  // check share a code and differ in the message.
  if (base::TrimSpace(pub.status) != "active") {
    return failed("a2a_publication_unavailable", "VRELID A2A publication is not active.");
  }
  if (base::TrimSpace(pub.verification) != "vrelid_publication_available") {
    return failed("a2a_publication_unavailable", "VRELID publication is not available.");
  }
  // The blank test comes first because an empty published digest would otherwise equal an empty
  // digest from the caller. Unlike the status and URL, the digest is compared untrimmed.
  if (base::IsBlank(pub.card_digest) || pub.card_digest != digest) {
    return failed("a2a_card_digest_mismatch",
                  "Served card digest does not match active VRELID publication.");
  }
  std::string published_url(base::TrimSpace(pub.card_url));
  // A textual comparison after trimming: a trailing slash or different letter case in the host
  // counts as a mismatch, even if both URLs reach the same card.
  if (published_url.empty() || published_url != base::TrimSpace(card_url)) {
    return failed("a2a_card_url_mismatch",
                  "Served card URL does not match active VRELID publication.");
  }
  out.status = "vrelid_verified";
  out.code = "vrelid_publication_verified";
  out.message = "VRELID publication active; served card digest matches.";
  return out;
}

// The id of an assertion: kind, the issue time as YYYYMMDDTHHMMSSZ and the first 8 bytes of the
// SHA-256 of the parts joined with "\n", in hex.
std::string A2AAssertionID(std::string_view kind, base::SysTime issued,
                           const std::vector<std::string>& parts) {
  // The order of the parts matters, since they are joined before hashing; the same kind, second
  // and parts give the same id again.
  std::string hash = vrelid::Sha256(base::Join(parts, "\n"));
  std::tm utc = fmt::gmtime(std::chrono::system_clock::to_time_t(issued));
  // Eight bytes become 16 hex digits, so "pub" issued at 2024-05-06 07:08:09 UTC starts
  // "pub_20240506T070809Z_" and ends with those digits.
  return fmt::format("{}_{:%Y%m%dT%H%M%S}Z_{}", kind, utc,
                     base::HexEncode(std::string_view(hash).substr(0, 8)));
}

// The route id of a card served at /a2a/agents/<route-id>/agent-card.json.
base::Result<std::string> RouteIDFromA2ACardURL(std::string_view card_url) {
  vrelid::URL u = TRY(vrelid::ParseURL(base::TrimSpace(card_url)));
  // A view into u, so u has to stay alive and unchanged while path is in use.
  std::string_view path = u.path;
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  // With the outer slashes gone, "/a2a/agents/r1/agent-card.json" gives four segments and the
  // route id "r1". A path with a prefix, such as "/x/a2a/agents/r1/agent-card.json", gives five
  // and is refused.
  std::vector<std::string> seg = base::Split(path, "/");
  if (seg.size() != 4 || seg[0] != "a2a" || seg[1] != "agents" || base::IsBlank(seg[2]) ||
      seg[3] != "agent-card.json") {
    return base::Fail(base::UsageErrorf(
        "--route-id is required when card URL is not /a2a/agents/<route-id>/agent-card.json"));
  }
  return std::string(base::TrimSpace(seg[2]));
}

// A registry refusal in words a user can act on.
base::Error A2APublishError(std::string_view stage, const base::Error& err) {
  const auto* conflict = err.As<vrelid::A2APublicationConflictError>();
  // Errors that are not publication conflicts have no code to look up, so they keep their own text
  // behind the stage name.
  if (conflict == nullptr) return base::Errorf("{}: {}", stage, err);
  // Built on the first call and reused. A row may list several codes for one text, and the views
  // it holds point at string literals, which live as long as the program.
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
      // Codes must match exactly; the advice replaces the registry's message, and the code is left
      // out of the text.
      if (conflict->code == code) return base::UsageErrorf("{}: {}", stage, text);
    }
  }
  // A code the table does not know is shown with the registry's trimmed message, so the user still
  // has something to go on.
  return base::Errorf("{}: {}: {}", stage, conflict->code, base::TrimSpace(conflict->message));
}

}  // namespace workspace
