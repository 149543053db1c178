/*
 * Reads identity, address and namespace records from a registry and wraps the outcome in a report
 * that RegistryReadJSON turns into a versioned envelope. A read picks its client and registry URL,
 * gives the client a request id, queries the registry and fills the report. Bad arguments,
 * unloadable keys and failed discovery are returned as errors, while a failed registry query
 * becomes a report with a status and error code. The two reads that take an authority also state
 * whether the local controller key matches the one the registry holds for the namespace.
 */
#include "workspace/identity_registry_read.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "base/cli_error.h"
#include "base/strings.h"
#include "clientsetup/selection.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/user_state.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/did_log.h"
#include "workspace/identity_registry.h"

namespace workspace {

namespace {

using ojson = nlohmann::ordered_json;

// Shared by all calls of one read, including discovery and follow-up queries, and not granted anew
// to each.
constexpr auto kReadLimit = std::chrono::seconds(10);

ojson targetJSON(const RegistryReadTarget& t) {
  ojson j;
  j["type"] = t.type;
  j["identifier"] = t.identifier;
  if (!t.label.empty()) j["label"] = t.label;
  return j;
}

// The registry's address record; a team restriction the registry did not set is left out.
ojson addressJSON(const vrelid::RegistryAddress& a) {
  ojson j = vrelid::ToJSON(a);
  // Only an explicit null is dropped; a team id that the registry did set is kept.
  if (auto it = j.find("visible_to_team_id"); it != j.end() && it->is_null()) j.erase(it);
  return j;
}

// Digits come out lowest first, so each is inserted at the front: 71 gives "z" (35), then "1",
// hence "1z". Zero needs its own return because the loop would leave the string empty.
std::string base36(uint64_t v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  }
  return s;
}

// The id is the wall clock in nanoseconds, written in base 36 to keep it short.
std::string newRegistryReadRequestID() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return "vrel-" + base36(static_cast<uint64_t>(ns));
}

// UTC with exactly three decimals. The seconds come from the calendar conversion and the
// milliseconds from the remainder, so 1500 ms after the epoch gives 1970-01-01T00:00:01.500Z.
std::string generatedAt() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(now);
  std::time_t secs = std::chrono::system_clock::to_time_t(ms);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  int millis = static_cast<int>(ms.time_since_epoch().count() % 1000);
  if (millis < 0) millis += 1000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

// Fills what is known before the outcome is. The status and the authoritative flag keep their
// initial values, which stand for success unless withError changes them.
RegistryReadReport newReport(std::string request_id, std::string mode, std::string subject,
                             std::string registry_url, std::string operation,
                             RegistryReadTarget target) {
  RegistryReadReport e;
  e.request_id = std::move(request_id);
  e.authority_mode = base::IsBlank(mode) ? "anonymous" : std::move(mode);
  e.authority_subject = base::Trimmed(subject);
  e.registry_url = base::Trimmed(registry_url);
  e.operation = std::move(operation);
  e.generated_at = generatedAt();
  e.target = target;
  // The target appears both in the envelope and in the payload, so a later change such as the
  // label in ReadDIDKey must be made to both copies.
  e.payload_target = target;
  return e;
}

// Turns a failed query into report data. With 401, 403 and 404 the registry did answer, so the
// authoritative flag is left alone. Without a registry response, or with another status such as
// 503, nothing is known about the target: the status becomes "unknown" and the flag is cleared.
void withError(RegistryReadReport* e, const base::Error& err) {
  RegistryReadError r;
  const auto* reg = err.As<vrelid::RegistryError>();
  if (reg == nullptr) {
    e->status = "unknown";
    e->authoritative = false;
    r = {"registry.unavailable", "Registry unavailable.", ojson{{"kind", "transport"}}};
  } else if (reg->status_code == 401) {
    e->status = "blocked";
    r = {"auth.forbidden", "Registry authority rejected the request.", ojson{{"status_code", 401}}};
  } else if (reg->status_code == 403) {
    e->status = "blocked";
    r = {"auth.authority_insufficient", "Registry authority is insufficient for this request.",
         ojson{{"status_code", 403}}};
  } else if (reg->status_code == 404) {
    e->status = "fail";
    r = {"target.not_found", "Target not found.", ojson{{"status_code", 404}}};
  } else {
    e->status = "unknown";
    e->authoritative = false;
    r = {"registry.unavailable", "Registry unavailable.", ojson{{"status_code", reg->status_code}}};
  }
  e->error = std::move(r);
}

// A missing previous key or entry hash is written as null, so these fields are present in every
// log head. The signature is not copied; ReadDIDKey lists it among the redactions.
ojson logHeadJSON(const vrelid::DidKeyEvidence& h) {
  ojson head;
  head["seq"] = h.seq;
  head["operation"] = h.operation;
  head["previous_did_key"] = h.previous_did_key ? ojson(*h.previous_did_key) : ojson(nullptr);
  head["new_did_key"] = h.new_did_key;
  head["prev_entry_hash"] = h.prev_entry_hash ? ojson(*h.prev_entry_hash) : ojson(nullptr);
  head["entry_hash"] = h.entry_hash;
  head["state_hash"] = h.state_hash;
  head["authorized_by"] = h.authorized_by;
  head["timestamp"] = h.timestamp;
  return head;
}

// What a report says about who is asking. The subject is the did:key of the loaded key and stays
// empty for an anonymous read.
struct readAuthority {
  std::string mode = "anonymous";
  std::string subject;
};

// A blank value means anonymous, and "did" is accepted as a short form of "did-key". The loaded
// key is used only to derive the subject and is not returned. The domain matters only for the
// namespace controller, whose key is stored per domain.
base::Result<readAuthority> resolveRegistryReadAuthority(std::string_view dir,
                                                         std::string_view domain,
                                                         std::string_view value) {
  std::string v = base::Trimmed(value);
  readAuthority a;
  if (v.empty() || v == "anonymous") return a;
  if (v == "did" || v == "did-key") {
    auto key = clientsetup::LoadOptionalWorktreeSigningKey(dir);
    if (!key) return base::Fail(base::Errorf("load signing key: {}", key.error()));
    // Loading can succeed and still find no key. That is a usage error naming the expected file,
    // whereas a key that fails to load is reported with its cause.
    if (!*key) {
      return base::Fail(
          base::UsageErrorf("did authority requires {}",
                            vrelconfig::WorktreeDisplayPath(vrelconfig::kSigningKeyFileName)));
    }
    a.mode = "did-key";
    // The did:key is computed from the bytes after the first 32. The key must be at least 32 bytes
    // long, because substr throws when the offset lies past the end.
    a.subject = vrelid::ComputeDIDKey(std::string_view(**key).substr(32));
    return a;
  }
  if (v == "namespace-controller") {
    auto key = vrelconfig::LoadControllerKey(domain);
    if (!key) {
      return base::Fail(
          base::Errorf("load namespace controller key for {}: {}", domain, key.error()));
    }
    a.mode = "namespace-controller";
    a.subject = vrelid::ComputeDIDKey(std::string_view(*key).substr(32));
    return a;
  }
  return base::Fail(
      base::UsageErrorf("--authority must be anonymous, did, or namespace-controller"));
}

// A namespace-controller read proves ownership only when the loaded key is the controller the
// registry holds for the namespace; the registry is asked.
bool controllerMatchesRegistry(const base::Context& ctx, vrelid::RegistryClient& client,
                               const std::string& url, const std::string& domain,
                               const readAuthority& a) {
  // Other authorities prove nothing about the namespace, so they return here without a request.
  if (a.mode != "namespace-controller" || a.subject.empty()) return false;
  auto ns = client.GetNamespaceAt(ctx, url, domain);
  // A failed namespace query counts as no proof and does not fail the read that already succeeded.
  return ns && base::Trimmed(ns->controller_did) == a.subject;
}

// Only the prefix is checked, and it is case-sensitive; whether the rest names anything is for the
// registry to answer.
base::Result<std::string> requireDIDVREL(std::string_view arg) {
  std::string did = base::Trimmed(arg);
  if (!did.starts_with("did:vrel:")) {
    return base::Fail(base::UsageErrorf("did_vrel must start with did:vrel:"));
  }
  return did;
}

// The lookup client with a fresh request id, the did:vrel checked, and the registry to ask.
struct didLookup {
  LookupClient lc;
  std::string did, url;
};
base::Result<didLookup> lookupDID(const base::Context& ctx, std::string_view arg) {
  didLookup d{TRY(ResolveRegistryClientForLookup("")), "", ""};
  // Set before the URL is chosen, so that a discovery made along the way runs on a client that
  // already has this id.
  d.lc.client.request_id = newRegistryReadRequestID();
  d.did = TRY(requireDIDVREL(arg));
  // Points into d and is used only for the call below, so it does not outlive the move of the
  // result.
  const vrelconfig::ResolvedIdentity* self = d.lc.identity ? &*d.lc.identity : nullptr;
  d.url = TRY(RegistryLookupURL(ctx, &d.lc.client, self, d.did));
  return d;
}

}  // namespace

// The ordered JSON type keeps insertion order, so the order of the assignments is the order of the
// output. Optional fields are omitted when unset and not written as null.
ojson RegistryReadJSON(const RegistryReadReport& e) {
  ojson j;
  j["version"] = "support-contract-v1";
  j["source"] = "vrelid";
  j["authority_mode"] = e.authority_mode;
  if (!e.authority_subject.empty()) j["authority_subject"] = e.authority_subject;
  j["authoritative"] = e.authoritative;
  j["generated_at"] = e.generated_at;
  j["request_id"] = e.request_id;
  j["target"] = targetJSON(e.target);
  j["redactions"] = e.redactions;
  ojson p;
  p["schema"] = "registry_read.v1";
  p["status"] = e.status;
  p["registry_url"] = e.registry_url;
  p["operation"] = e.operation;
  p["target"] = targetJSON(e.payload_target);
  p["ownership_proof"] = e.ownership_proof;
  if (e.did_key) p["did_key"] = *e.did_key;
  // An empty list leaves the key out, so a successful listing with no addresses is told from a
  // failed one by status and error, not by this field.
  if (!e.addresses.empty()) {
    ojson list = ojson::array();
    for (const auto& a : e.addresses) list.push_back(addressJSON(a));
    p["addresses"] = list;
  }
  if (e.address) p["address"] = addressJSON(*e.address);
  if (e.ns) p["namespace"] = vrelid::ToJSON(*e.ns);
  if (e.error) {
    ojson err;
    err["code"] = e.error->code;
    err["message"] = e.error->message;
    if (!e.error->detail.empty()) err["detail"] = e.error->detail;
    p["error"] = err;
  }
  j["payload"] = p;
  return j;
}

// Resolves the current key of a did:vrel. The key also becomes the target's label, which can be
// filled in only after the registry has answered.
base::Result<RegistryReadReport> ReadDIDKey(const base::Context& parent, std::string_view arg) {
  base::Context ctx = parent.WithTimeout(kReadLimit);
  didLookup d = TRY(lookupDID(ctx, arg));
  RegistryReadReport e =
      newReport(d.lc.client.request_id, "anonymous", "", d.url, "resolve-key", {"did", d.did, ""});
  auto resolved = d.lc.client.ResolveKeyAt(ctx, d.url, d.did);
  if (!resolved) {
    withError(&e, resolved.error());
    return e;
  }
  std::string current = base::Trimmed(resolved->current_did_key);
  e.target.label = current;
  e.payload_target.label = current;
  ojson dk;
  dk["did_vrel"] = base::Trimmed(resolved->did_vrel);
  dk["current_did_key"] = current;
  if (resolved->log_head) {
    dk["log_head"] = logHeadJSON(*resolved->log_head);
    if (!base::IsBlank(resolved->log_head->signature)) {
      // Names the withheld field by its path in the output, and only when the registry sent a
      // signature, so a reader can tell withheld from absent.
      e.redactions.push_back("payload.did_key.log_head.signature");
    }
  }
  e.did_key = dk;
  return e;
}

// The outcome is kept until the report exists, then recorded either as an error or as the address
// list.
base::Result<RegistryReadReport> ReadDIDAddresses(const base::Context& parent,
                                                  std::string_view arg) {
  base::Context ctx = parent.WithTimeout(kReadLimit);
  didLookup d = TRY(lookupDID(ctx, arg));
  auto list = d.lc.client.ListDIDAddressesAt(ctx, d.url, d.did);
  RegistryReadReport e = newReport(d.lc.client.request_id, "anonymous", "", d.url,
                                   "list-did-addresses", {"did", d.did, ""});
  if (!list) {
    withError(&e, list.error());
  } else {
    e.addresses = *list;
  }
  return e;
}

base::Result<RegistryReadReport> ReadNamespace(const base::Context& parent,
                                               std::string_view domain_in, bool with_addresses) {
  base::Context ctx = parent.WithTimeout(kReadLimit);
  LookupClient lc = TRY(ResolveRegistryClientForLookup(""));
  std::string arg = base::Trimmed(domain_in);
  std::string url = TRY(lc.client.DiscoverRegistry(ctx, arg));
  lc.client.request_id = newRegistryReadRequestID();
  // The normalized form names the target in the report; the registry calls receive the trimmed
  // argument.
  std::string domain = vrelconfig::NormalizeDomain(arg);
  RegistryReadTarget target{"namespace", domain, domain};
  RegistryReadReport e =
      newReport(lc.client.request_id, "anonymous", "", url, "namespace-state", target);
  auto ns = lc.client.GetNamespaceAt(ctx, url, arg);
  if (!ns) {
    withError(&e, ns.error());
    return e;
  }
  e.ns = *ns;
  // The address listing is a second query, made only on request and only after the namespace
  // itself was found.
  if (!with_addresses) return e;
  auto list = lc.client.ListNamespaceAddressesAt(ctx, url, arg);
  if (!list) {
    // A failed listing gets a fresh report, so the operation shown is the one that failed. The
    // namespace record already read is not included in it.
    RegistryReadReport failed =
        newReport(lc.client.request_id, "anonymous", "", url, "list-addresses", target);
    withError(&failed, list.error());
    return failed;
  }
  e.addresses = *list;
  return e;
}

base::Result<RegistryReadReport> ReadNamespaceAddresses(const base::Context& parent,
                                                        const RegistryAuthorityReadOptions& o) {
  base::Context ctx = parent.WithTimeout(kReadLimit);
  LookupClient lc = TRY(ResolveRegistryClientForLookup(""));
  lc.client.request_id = newRegistryReadRequestID();
  std::string domain = vrelconfig::NormalizeDomain(o.target);
  // An empty domain is refused before a controller key is looked up under it.
  if (domain.empty()) return base::Fail(base::UsageErrorf("domain is required"));
  // Resolved before discovery, so an unknown authority or a missing key ends the read without
  // asking for the domain's registry.
  readAuthority a = TRY(resolveRegistryReadAuthority(o.dir, domain, o.authority));
  std::string url = TRY(lc.client.DiscoverRegistry(ctx, domain));
  RegistryReadReport e = newReport(lc.client.request_id, a.mode, a.subject, url, "list-addresses",
                                   {"namespace", domain, domain});
  auto list = lc.client.ListNamespaceAddressesAt(ctx, url, domain);
  if (!list) {
    withError(&e, list.error());
  } else {
    e.addresses = *list;
    // Checked only after the listing succeeded. For a namespace controller this costs one more
    // registry query within the same time limit.
    e.ownership_proof = controllerMatchesRegistry(ctx, lc.client, url, domain, a);
  }
  return e;
}

base::Result<RegistryReadReport> ReadNamespaceAddress(const base::Context& parent,
                                                      const RegistryAuthorityReadOptions& o) {
  base::Context ctx = parent.WithTimeout(kReadLimit);
  // The target is split before a client is built, so a malformed address fails at once with the
  // expected form.
  auto parts = vrelconfig::CutIdentityAddress(o.target);
  if (!parts.ok) return base::Fail(base::UsageErrorf("address must be <domain>/<name>"));
  std::string domain = vrelconfig::NormalizeDomain(parts.domain);
  std::string name = parts.name;
  LookupClient lc = TRY(ResolveRegistryClientForLookup(""));
  lc.client.request_id = newRegistryReadRequestID();
  readAuthority a = TRY(resolveRegistryReadAuthority(o.dir, domain, o.authority));
  std::string url = TRY(lc.client.DiscoverRegistry(ctx, domain));
  // Rebuilt from the normalized domain and the name as given, so the report shows the address that
  // was actually queried and not the raw argument.
  std::string ident = domain + "/" + name;
  RegistryReadReport e = newReport(lc.client.request_id, a.mode, a.subject, url, "resolve-address",
                                   {"address", ident, ident});
  auto got = lc.client.GetNamespaceAddressAt(ctx, url, domain, name);
  if (!got) {
    withError(&e, got.error());
  } else {
    e.address = *got;
    e.ownership_proof = controllerMatchesRegistry(ctx, lc.client, url, domain, a);
  }
  return e;
}

}  // namespace workspace
