/*
 * Answers two questions about identities: what the current directory's identity is and whether its
 * registry holds it, and whether the log a registry keeps for a given DID replays correctly. Both
 * entry points run under a ten-second limit derived from the caller's context. Failing to pick the
 * identity or the registry to ask is returned as an error in most paths, while a failed registry
 * query is recorded in the result, so a successful return still needs its status read.
 */
#include "workspace/identity_show.h"

#include <chrono>

#include "base/cli_error.h"
#include "base/strings.h"
#include "base/time.h"
#include "clientsetup/selection.h"
#include "vrelid/identity/did_log.h"
#include "workspace/identity_registry.h"

namespace workspace {

namespace {

// Whether the identity's registry holds it, and the key it holds.
void checkRegistry(const base::Context& ctx, const vrelconfig::ResolvedIdentity& id,
                   IdentityShowResult& out) {
  // Failures to find the client or the URL end here too, in which case registry_url is still
  // empty.
  auto unreachable = [&](const base::Error& err) {
    out.registry_status = "unreachable";
    out.registry_error = err.Message();
  };
  auto client = ResolveIdentityRegistryClient(&id);
  if (!client) return unreachable(client.error());
  auto url = CurrentIdentityRegistryURL(ctx, &id, &*client);
  if (!url) return unreachable(url.error());
  out.registry_url = *url;
  auto resolved = client->ResolveKeyAt(ctx, *url, id.stable_id);
  if (resolved) {
    out.registry_status = "registered";
    out.registry_current_did_key = base::Trimmed(resolved->current_did_key);
  } else if (IsRegistryStatus(resolved.error(), 404)) {
    // A 404 is an answer from a registry that was reached, so registry_error stays empty.
    out.registry_status = "not_registered";
  } else {
    unreachable(resolved.error());
  }
}

}  // namespace

base::Result<IdentityShowResult> ShowIdentity(const base::Context& parent) {
  base::Context ctx = parent.WithTimeout(std::chrono::seconds(10));
  vrelconfig::ResolvedIdentity id = TRY(clientsetup::ResolveIdentityForDir(""));
  IdentityShowResult out;
  out.alias = id.handle;
  out.address = id.address;
  out.did_vrel = id.stable_id;
  out.did_key = id.did;
  out.custody = id.custody;
  out.lifetime = id.lifetime;
  // For other identities no registry is asked and the status keeps its default, "not_applicable".
  if (id.lifetime == "persistent" && !id.stable_id.empty()) checkRegistry(ctx, id, out);
  return out;
}

base::Result<IdentityVerifyResult> VerifyIdentityLog(const base::Context& parent,
                                                     std::string_view arg) {
  base::Context ctx = parent.WithTimeout(std::chrono::seconds(10));
  LookupClient lc = TRY(ResolveRegistryClientForLookup(""));
  std::string did = base::Trimmed(arg);
  if (!did.starts_with("did:vrel:")) {
    return base::Fail(base::UsageErrorf("did_vrel must start with did:vrel:"));
  }
  // Points into `lc`, which must outlive it; null when the lookup found no local identity.
  const vrelconfig::ResolvedIdentity* self = lc.identity ? &*lc.identity : nullptr;
  std::string url = TRY(RegistryLookupURL(ctx, &lc.client, self, did));
  IdentityVerifyResult out{did, url, "", 0, "", ""};
  auto entries = lc.client.GetDIDLog(ctx, url, did);
  if (!entries) {
    out.status = "UNREACHABLE";
    out.error = entries.error().Message();
  } else if (auto head = vrelid::VerifyDidLogEntries(did, *entries, base::SystemNow()); !head) {
    out.status = "BROKEN";
    // Counts the entries fetched, not those that passed before the replay failed.
    out.entry_count = static_cast<int64_t>(entries->size());
    out.error = head.error().Message();
  } else {
    out.status = "OK";
    out.entry_count = static_cast<int64_t>(entries->size());
    out.current_did_key = head->current_did_key;
  }
  return out;
}

}  // namespace workspace
