// The "registry" category: the global identity as the identity registry holds it (its did:vrel,
// current key, published encryption key, audit log and domain/name address). It reads only in
// online mode, only at the explicit registry URL of the identity state, and only with plain GET
// requests; every other case still lists the nine checks with the reason they did not run.
#include "diagnostics/registry_checks.h"

#include <algorithm>
#include <chrono>
#include <variant>

#include "base/strings.h"
#include "base/time.h"
#include "diagnostics/identity_checks.h"
#include "diagnostics/runner.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/did_log.h"
#include "vrelid/registry/registry_resolver.h"

namespace diagnostics {

namespace {

using nlohmann::json;

const std::vector<std::string>& registryCheckIDs() {
  static const std::vector<std::string> kIDs = {
      "vrelid.did.resolve",
      "vrelid.did.current_key_matches_local",
      "vrelid.did.encryption_key_matches_local",
      "vrelid.did.log_verifies",
      "vrelid.address.resolve",
      "vrelid.address.matches_local_stable_id",
      "vrelid.address.current_key_matches_local",
      "vrelid.address.delivery_origin",
      "vrelid.address.reverse_listing",
  };
  return kIDs;
}

const char* const kAddressIDs[] = {
    "vrelid.address.resolve",
    "vrelid.address.matches_local_stable_id",
    "vrelid.address.current_key_matches_local",
    "vrelid.address.delivery_origin",
    "vrelid.address.reverse_listing",
};

// The registry over a RegistryClient: the "signed" reads take the key and send the same plain
// GET as the unsigned ones.
class VRELIDDoctorRegistryClient : public DoctorRegistryClient {
 public:
  explicit VRELIDDoctorRegistryClient(vrelid::RegistryClient client) : client_(std::move(client)) {}

  base::Result<std::vector<vrelid::DidKeyEvidence>> GetDIDLog(const base::Context& ctx,
                                                              std::string_view url,
                                                              std::string_view did) override {
    return client_.GetDIDLog(ctx, url, did);
  }
  base::Result<vrelid::RegistryAddress> GetNamespaceAddressAtSigned(const base::Context& ctx,
                                                                    std::string_view url,
                                                                    std::string_view domain,
                                                                    std::string_view name,
                                                                    std::string_view) override {
    return client_.GetNamespaceAddressAt(ctx, url, domain, name);
  }
  base::Result<std::vector<vrelid::RegistryAddress>> ListNamespaceAddressesAtSigned(
      const base::Context& ctx, std::string_view url, std::string_view domain,
      std::string_view) override {
    return client_.ListNamespaceAddressesAt(ctx, url, domain);
  }
  base::Result<vrelid::DidKeyResolution> ResolveKeyAt(const base::Context& ctx,
                                                      std::string_view url,
                                                      std::string_view did) override {
    return client_.ResolveKeyAt(ctx, url, did);
  }

 private:
  vrelid::RegistryClient client_;
};

DoctorHandoff withAuthority(DoctorHandoff h, const DoctorIdentityState& st) {
  IdentityCallerAuthority a = IdentityCallerAuthorityEvidence(st);
  h.caller_authority_status = a.status;
  h.caller_authority_evidence = a.evidence;
  return h;
}

class RegistryChecks {
 public:
  RegistryChecks(DoctorRunner& r, const DoctorIdentityState& st, DoctorRegistryClient& client,
                 const base::Context& ctx)
      : r_(r), st_(st), client_(client), ctx_(ctx) {}

  void run();

 private:
  // Appends the two DID checks; the resolution when both passed, else the failed check's id.
  std::variant<vrelid::DidKeyResolution, std::string> didResolve();
  void didLog(const vrelid::DidKeyResolution& res);
  void addressChecks();
  void reverseListing();
  void addressLookupFailed(const base::Error& err);

  DoctorRunner& r_;
  const DoctorIdentityState& st_;
  DoctorRegistryClient& client_;
  const base::Context& ctx_;
};

void RegistryChecks::run() {
  auto resolved = didResolve();
  if (auto* res = std::get_if<vrelid::DidKeyResolution>(&resolved)) {
    AddVRELIDEncryptionKeyCheck(r_, st_, *res);
    didLog(*res);
    addressChecks();
    return;
  }
  const std::string& failed = std::get<std::string>(resolved);
  bool key = failed == "vrelid.did.current_key_matches_local";
  std::string m = key ? "DID/address checks require vrelid current did:key to match local identity."
                      : "DID/address checks require a resolved global did:vrel.";
  json pre = {{"prerequisite", failed}};
  r_.Add(RegistryCheck("vrelid.did.log_verifies", kStatusBlocked, m,
                       key ? "Resolve vrelid.did.current_key_matches_local first."
                           : "Resolve vrelid.did.resolve first.",
                       pre));
  r_.Add(RegistryCheck("vrelid.did.encryption_key_matches_local", kStatusBlocked,
                       "Published encryption-key comparison requires resolved did:vrel state.",
                       "Resolve vrelid.did.resolve first.", pre));
  for (const char* id : kAddressIDs) {
    r_.Add(RegistryCheck(id, kStatusBlocked, m, "Resolve the prerequisite identity state first.",
                         pre));
  }
}

std::variant<vrelid::DidKeyResolution, std::string> RegistryChecks::didResolve() {
  const std::string& url = st_.registry_url;
  std::string did = base::Trimmed(st_.did);
  auto res = client_.ResolveKeyAt(ctx_, url, st_.stable_id);
  if (!res) {
    auto [status, known] = DoctorRegistryStatusCode(res.error());
    if (known && status == 404) {
      DoctorHandoff h = withAuthority(RegistryRepairReviewHandoff(), st_);
      if (h.caller_authority_status == "present") h.explicit_command = "vrel id register";
      r_.Add(WithHandoff(
          RegistryCheck(
              "vrelid.did.resolve", kStatusFail, "Global did:vrel was not found in vrelid.",
              "Register or repair this global identity under caller authority; do not "
              "replace it automatically.",
              {{"reason", "did_not_found"}, {"registry_url", url}, {"did_vrel", st_.stable_id}}),
          std::move(h)));
    } else if (known && status == 403) {
      r_.Add(RegistryCheck(
          "vrelid.did.resolve", kStatusBlocked, "Caller lacks visibility to resolve this did:vrel.",
          "Retry with the identity that has visibility or escalate with the "
          "support bundle.",
          {{"reason", "caller_lacks_visibility"}, {"status_code", 403}, {"registry_url", url}}));
    } else if (known && status >= 500) {
      r_.Add(RegistryCheck(
          "vrelid.did.resolve", kStatusUnknown, "vrelid is unavailable for did:vrel resolution.",
          "Retry later or include this support bundle with the registry status.",
          {{"reason", "vrelid_unavailable"}, {"status_code", status}, {"registry_url", url}}));
    } else {
      r_.Add(RegistryCheck("vrelid.did.resolve", kStatusUnknown,
                           "vrelid did:vrel resolution failed.",
                           "Retry later or include this support bundle with the registry status.",
                           {{"reason", "vrelid_unavailable"}, {"registry_url", url}}));
    }
    r_.Add(RegistryCheck("vrelid.did.current_key_matches_local", kStatusBlocked,
                         "Current-key comparison requires a resolved did:vrel.",
                         "Resolve vrelid.did.resolve first.",
                         {{"prerequisite", "vrelid.did.resolve"}}));
    return std::string("vrelid.did.resolve");
  }
  std::string reg_vrel = base::Trimmed(res->did_vrel);
  if (!reg_vrel.empty() && reg_vrel != st_.stable_id) {
    r_.Add(RegistryCheck("vrelid.did.resolve", kStatusFail,
                         "vrelid returned a different did:vrel than requested.",
                         "Escalate this registry inconsistency; do not mutate local identity "
                         "automatically.",
                         {{"reason", "did_vrel_mismatch"},
                          {"expected_did_vrel", st_.stable_id},
                          {"registry_did_vrel", reg_vrel}}));
    r_.Add(RegistryCheck("vrelid.did.current_key_matches_local", kStatusBlocked,
                         "Current-key comparison requires coherent did:vrel resolution.",
                         "Resolve vrelid.did.resolve first.",
                         {{"prerequisite", "vrelid.did.resolve"}}));
    return std::string("vrelid.did.resolve");
  }
  r_.Add(RegistryCheck("vrelid.did.resolve", kStatusOK, "Global did:vrel resolves at vrelid.", "",
                       {{"registry_url", url}, {"did_vrel", st_.stable_id}}));
  std::string current = base::Trimmed(res->current_did_key);
  if (current == did) {
    r_.Add(RegistryCheck("vrelid.did.current_key_matches_local", kStatusOK,
                         "vrelid current did:key matches local identity did.", "",
                         {{"did_key", did}}));
    return *res;
  }
  r_.Add(WithHandoff(RegistryCheck("vrelid.did.current_key_matches_local", kStatusFail,
                                   "vrelid current did:key does not match local identity did.",
                                   "Escalate key mismatch; do not replace identity automatically.",
                                   {{"local_did", did}, {"registry_current_did_key", current}}),
                     withAuthority(SuspectedKeyMismatchReviewHandoff(), st_)));
  return std::string("vrelid.did.current_key_matches_local");
}

void RegistryChecks::didLog(const vrelid::DidKeyResolution& res) {
  const char* id = "vrelid.did.log_verifies";
  auto entries = client_.GetDIDLog(ctx_, st_.registry_url, st_.stable_id);
  if (!entries) {
    auto [status, known] = DoctorRegistryStatusCode(entries.error());
    if (known && status >= 500) {
      r_.Add(RegistryCheck(id, kStatusUnknown, "vrelid is unavailable for DID log verification.",
                           "Retry later or include this support bundle with the registry status.",
                           {{"reason", "vrelid_unavailable"}, {"status_code", status}}));
    } else {
      r_.Add(RegistryCheck(id, kStatusUnknown, "DID log verification could not be completed.",
                           "Retry later or include this support bundle with the registry status.",
                           {{"reason", "vrelid_unavailable"}}));
    }
    return;
  }
  auto mismatch = [&](std::string msg, std::string reason, std::string next) {
    r_.Add(WithHandoff(RegistryCheck(id, kStatusFail, std::move(msg), std::move(next),
                                     {{"reason", std::move(reason)}}),
                       withAuthority(SuspectedKeyMismatchReviewHandoff(), st_)));
  };
  auto head = vrelid::VerifyDidLogEntries(st_.stable_id, *entries, base::SystemNow());
  if (!head) {
    mismatch("DID audit log verification failed.", "did_log_invalid",
             "Escalate the registry log inconsistency; do not mutate identity automatically.");
    return;
  }
  std::string head_key = base::Trimmed(head->current_did_key);
  if (head_key.empty()) {
    mismatch("DID audit log is missing a current key head.", "did_log_missing_head",
             "Escalate the registry log inconsistency.");
    return;
  }
  std::string current = base::Trimmed(res.current_did_key);
  if (!current.empty() && current != head_key) {
    mismatch("DID audit log head does not match resolved current did:key.",
             "did_log_current_key_mismatch", "Escalate the registry log inconsistency.");
    return;
  }
  r_.Add(RegistryCheck(
      id, kStatusOK, "DID audit log verifies.", "",
      {{"entry_count", static_cast<int64_t>(entries->size())}, {"current_did_key", head_key}}));
}

void RegistryChecks::addressChecks() {
  auto blockAll = [&](const char* msg, const char* prerequisite) {
    for (const char* id : kAddressIDs) {
      r_.Add(RegistryCheck(id, kStatusBlocked, msg,
                           "Resolve the prerequisite identity state first.",
                           {{"prerequisite", prerequisite}}));
    }
  };
  if (st_.custody != "self" || st_.signing_key.empty()) {
    blockAll("Visibility-sensitive address checks require self custody and the local signing key.",
             "identity.local.signing_key_matches_did");
    return;
  }
  if (st_.domain.empty() || st_.handle.empty()) {
    blockAll("Address checks require a local domain/name address.",
             "identity.local.address_expected");
    return;
  }
  std::string did = base::Trimmed(st_.did);
  auto addr = client_.GetNamespaceAddressAtSigned(ctx_, st_.registry_url, st_.domain, st_.handle,
                                                  st_.signing_key);
  if (!addr) {
    addressLookupFailed(addr.error());
    return;
  }
  r_.Add(RegistryCheck("vrelid.address.resolve", kStatusOK,
                       "Global address resolves under caller authority.", "",
                       {{"address", st_.address}}));
  std::string addr_vrel = base::Trimmed(addr->did_vrel);
  if (addr_vrel == st_.stable_id) {
    r_.Add(RegistryCheck("vrelid.address.matches_local_stable_id", kStatusOK,
                         "Registered address did:vrel matches local stable_id.", "",
                         {{"did_vrel", st_.stable_id}}));
  } else {
    r_.Add(WithHandoff(
        RegistryCheck("vrelid.address.matches_local_stable_id", kStatusWarn,
                      "Registered address points at a different did:vrel.",
                      "Repair address registration under namespace authority; do not replace "
                      "identity automatically.",
                      {{"local_did_vrel", st_.stable_id}, {"address_did_vrel", addr_vrel}}),
        ManagedAddressRepairReviewHandoff()));
  }
  std::string addr_key = base::Trimmed(addr->current_did_key);
  if (!addr_key.empty() && addr_key != did) {
    r_.Add(WithHandoff(
        RegistryCheck("vrelid.address.current_key_matches_local", kStatusFail,
                      "Registered address current did:key does not match local identity did.",
                      "Escalate key mismatch; repair registry state under authority only.",
                      {{"local_did", did}, {"address_current_did_key", addr_key}}),
        withAuthority(SuspectedKeyMismatchReviewHandoff(), st_)));
  } else {
    r_.Add(RegistryCheck("vrelid.address.current_key_matches_local", kStatusOK,
                         "Registered address current did:key matches local identity did.", "",
                         {{"did_key", did}}));
  }
  std::string origin = addr->delivery ? base::Trimmed(addr->delivery->origin) : "";
  if (!origin.empty()) {
    r_.Add(RegistryCheck("vrelid.address.delivery_origin", kStatusOK,
                         "Registered address has a federated delivery origin.", "",
                         {{"address", st_.address},
                          {"delivery_origin", origin},
                          {"source", base::Trimmed(addr->delivery->source)}}));
  } else {
    r_.Add(RegistryCheck("vrelid.address.delivery_origin", kStatusWarn,
                         "Registered address does not inherit a federated delivery origin.",
                         "Set the namespace default_delivery_origin before expecting other telvo "
                         "servers to start mail or chat with this address.",
                         {{"address", st_.address}, {"delivery_origin", ""}}));
  }
  reverseListing();
}

// The address did not resolve: why, and the checks that needed it.
void RegistryChecks::addressLookupFailed(const base::Error& err) {
  auto [status, known] = DoctorRegistryStatusCode(err);
  bool forbidden = known && status == 403;
  if (known && status == 404) {
    r_.Add(WithHandoff(
        RegistryCheck("vrelid.address.resolve", kStatusWarn,
                      "Global address was not found in vrelid.",
                      "Register or repair the address under caller authority; do not replace "
                      "identity automatically.",
                      {{"reason", "address_not_found"}, {"address", st_.address}}),
        ManagedAddressRepairReviewHandoff()));
  } else if (forbidden) {
    r_.Add(RegistryCheck("vrelid.address.resolve", kStatusBlocked,
                         "Caller lacks visibility to read this address.",
                         "Retry with the identity that has visibility or escalate with the "
                         "support bundle.",
                         {{"reason", "caller_lacks_visibility"}, {"status_code", 403}}));
  } else if (known && status >= 500) {
    r_.Add(RegistryCheck("vrelid.address.resolve", kStatusUnknown,
                         "vrelid is unavailable for address lookup.", "Retry later.",
                         {{"reason", "vrelid_unavailable"}, {"status_code", status}}));
  } else {
    r_.Add(RegistryCheck("vrelid.address.resolve", kStatusUnknown,
                         "Address lookup could not be completed.", "Retry later.",
                         {{"reason", "vrelid_unavailable"}}));
  }
  const std::pair<const char*, const char*> blocked[] = {
      {"vrelid.address.matches_local_stable_id",
       "Address stable-id comparison requires resolved address data."},
      {"vrelid.address.current_key_matches_local",
       "Address current-key comparison requires resolved address data."},
      {"vrelid.address.delivery_origin",
       "Address delivery-origin check requires resolved address data."},
  };
  for (const auto& [id, msg] : blocked) {
    r_.Add(RegistryCheck(id, kStatusBlocked, msg, "Resolve vrelid.address.resolve first.",
                         {{"prerequisite", "vrelid.address.resolve"}}));
  }
  if (forbidden) {
    r_.Add(RegistryCheck(
        "vrelid.address.reverse_listing", kStatusBlocked,
        "Caller lacks visibility to read this address; reverse listing was not "
        "attempted.",
        "Retry with the identity that has visibility or escalate with the "
        "support bundle.",
        {{"reason", "caller_lacks_visibility"}, {"prerequisite", "vrelid.address.resolve"}}));
    return;
  }
  reverseListing();
}

void RegistryChecks::reverseListing() {
  const char* id = "vrelid.address.reverse_listing";
  auto list =
      client_.ListNamespaceAddressesAtSigned(ctx_, st_.registry_url, st_.domain, st_.signing_key);
  if (!list) {
    auto [status, known] = DoctorRegistryStatusCode(list.error());
    if (known && status == 403) {
      r_.Add(RegistryCheck(id, kStatusBlocked,
                           "Caller lacks visibility to list namespace addresses.",
                           "Retry with the identity that has visibility or escalate with the "
                           "support bundle.",
                           {{"reason", "caller_lacks_visibility"}, {"status_code", 403}}));
    } else if (known && status >= 500) {
      r_.Add(RegistryCheck(id, kStatusUnknown, "vrelid is unavailable for reverse address listing.",
                           "Retry later.",
                           {{"reason", "vrelid_unavailable"}, {"status_code", status}}));
    } else {
      r_.Add(RegistryCheck(id, kStatusUnknown, "Reverse address listing could not be completed.",
                           "Retry later.", {{"reason", "vrelid_unavailable"}}));
    }
    return;
  }
  std::string did = base::Trimmed(st_.did);
  std::vector<std::string> matches;
  for (const auto& a : *list) {
    if (base::Trimmed(a.did_vrel) == st_.stable_id || base::Trimmed(a.current_did_key) == did) {
      matches.push_back(base::Trimmed(a.domain) + "/" + base::Trimmed(a.name));
    }
  }
  if (matches.empty()) {
    r_.Add(WithHandoff(
        RegistryCheck(id, kStatusWarn, "No registered address was visible for the local did:vrel.",
                      "Repair address registration under caller authority; do not "
                      "replace identity automatically.",
                      {{"reason", "no_registered_address_for_did"}}),
        NamespaceControllerRecoveryReviewHandoff()));
    return;
  }
  if (std::find(matches.begin(), matches.end(), st_.address) != matches.end()) {
    r_.Add(RegistryCheck(id, kStatusOK, "Reverse address listing includes the local address.", "",
                         {{"address", st_.address}}));
    return;
  }
  r_.Add(WithHandoff(
      RegistryCheck(id, kStatusWarn,
                    "Local did:vrel is registered under a different visible address.",
                    "Repair address registration under namespace authority; do not "
                    "replace identity automatically.",
                    {{"local_address", st_.address}, {"registered_addresses", matches}}),
      NamespaceControllerRecoveryReviewHandoff()));
}

}  // namespace

std::pair<int, bool> DoctorRegistryStatusCode(const base::Error& err) {
  if (const auto* reg = err.As<vrelid::RegistryError>()) return {reg->status_code, true};
  if (auto code = vrelid::HTTPStatusCode(err)) return {*code, true};
  return {0, false};
}

std::string RegistryPreconditionFailure(const DoctorIdentityState& st) {
  std::string lifetime = base::Trimmed(st.lifetime);
  if (!st.identity_exists && lifetime == "persistent") return "missing_identity_context";
  if (st.registry_url_err) return "invalid_registry_url";
  if (base::IsBlank(st.registry_url)) return "no_explicit_registry_url";
  if (lifetime != "persistent") return "global_identity_required";
  if (base::IsBlank(st.did)) return "missing_did_key";
  if (base::IsBlank(st.stable_id)) return "missing_did_vrel";
  if (!base::Trimmed(st.stable_id).starts_with("did:vrel:")) return "invalid_did_vrel";
  if (!vrelid::ExtractPublicKey(base::Trimmed(st.did))) return "invalid_did_key";
  return "";
}

void AddVRELIDEncryptionKeyCheck(DoctorRunner& r, const DoctorIdentityState& st,
                                 const vrelid::DidKeyResolution& res) {
  const char* id = "vrelid.did.encryption_key_matches_local";
  std::string local_id;
  if (st.encryption_state) {
    if (const auto* rec = st.encryption_state->ActiveRecord())
      local_id = base::Trimmed(rec->key_id);
  }
  if (!res.encryption_key) {
    r.Add(RegistryCheck(id, kStatusFail,
                        "vrelid has no published E2E encryption key assertion for this identity.",
                        "Run `vrel id encryption-key setup` before expecting to receive E2E "
                        "messages.",
                        {{"did_vrel", st.stable_id}}));
    return;
  }
  if (auto v = vrelid::VerifyEncryptionKeyAssertion(&*res.encryption_key, base::Trimmed(st.did),
                                                    base::Trimmed(st.stable_id), base::SystemNow());
      !v) {
    r.Add(RegistryCheck(id, kStatusFail,
                        "vrelid published E2E encryption-key assertion is invalid for the local "
                        "identity.",
                        "Rotate or republish the E2E encryption key; do not accept substituted "
                        "keys.",
                        {{"error", v.error().Message()}}));
    return;
  }
  std::string published = base::Trimmed(res.encryption_key->encryption_key_id);
  if (!local_id.empty() && local_id != published) {
    r.Add(RegistryCheck(
        id, kStatusFail,
        "vrelid published E2E encryption key does not match the local active "
        "private key.",
        "Run `vrel id encryption-key setup` from the identity home device or "
        "restore the matching private key.",
        {{"local_encryption_key_id", local_id}, {"published_encryption_key_id", published}}));
    return;
  }
  r.Add(RegistryCheck(id, kStatusOK,
                      "vrelid published E2E encryption key matches the local identity.", "",
                      {{"encryption_key_id", published}}));
}

void RunOnlineRegistryChecks(DoctorRunner& r, const DoctorIdentityState& st,
                             DoctorRegistryClient& client) {
  base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(10));
  RegistryChecks(r, st, client, ctx).run();
}

void DoctorRunner::RunRegistryDoctorChecks() {
  DoctorIdentityState st = CollectDoctorIdentityState(WorkingDir());
  std::string lifetime = base::Trimmed(st.lifetime);
  auto all = [&](std::string_view status, std::string msg, std::string next, json detail) {
    for (const auto& id : registryCheckIDs()) Add(RegistryCheck(id, status, msg, next, detail));
  };
  if (lifetime == "ephemeral") {
    all(kStatusInfo, "Public vrelid registration is not expected for local identity.", "",
        {{"reason", "local_identity_not_applicable"}});
    return;
  }
  if (!st.identity_exists && lifetime.empty()) {
    all(kStatusInfo, "No identity context is available for vrelid registry diagnostics.", "",
        {{"reason", "no_identity_context"}});
    return;
  }
  if (Mode() != kModeOnline) {
    all(kStatusUnknown, "Online vrelid check was skipped.",
        "Run `vrel doctor registry --online` to contact vrelid.",
        {{"skipped", true}, {"reason", Mode() == kModeOffline ? "offline_mode" : "auto_mode"}});
    return;
  }
  if (std::string code = RegistryPreconditionFailure(st); !code.empty()) {
    all(kStatusBlocked, "Online vrelid check is blocked by local identity preconditions.",
        "Resolve local identity checks first.", {{"reason", code}});
    return;
  }
  auto resolver = vrelid::RegistryResolver::NewRegistryResolver();
  vrelid::RegistryClient rc;
  rc.resolver = resolver;
  rc.http_client = resolver->http_client;
  VRELIDDoctorRegistryClient client(std::move(rc));
  RunOnlineRegistryChecks(*this, st, client);
}

}  // namespace diagnostics
