/*
 * Decides whether a message's verification status stands once its sender is held against the
 * registry and against the key pinned for its address, and keeps those pins up to date.
 * NormalizeSenderTrust runs the full path: canonical address, cached metadata, registry check,
 * then the pin check, with an early return as soon as one step settles the answer.
 * recordDerivedSender serves a sender already established elsewhere and overwrites the pin instead
 * of questioning it. Both change the client's shared PinStore with its mutex held, and the pin
 * file is re-read before the decision and saved after it. A PinBatch around several such calls
 * replaces their separate file reads and saves with one of each.
 */
#include "telvo/sender_trust.h"

#include <fmt/format.h>

#include "base/file_lock.h"
#include "base/strings.h"
#include "base/time.h"
#include "telvo/addressing.h"
#include "telvo/internal/addressing.h"
#include "telvo/internal/sender_trust.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/identity/pin_store.h"
#include "vrelid/service/service_client.h"

namespace telvo {

namespace {

using vrelid::VerificationStatus;

constexpr std::string_view kEphemeral = "ephemeral";

// Holds the pin file's lock and brings the shared store up to date with the file, so that a
// decision made now sees what other processes saved; the caller holds the store's mutex.
// Changes of this process not yet saved stay over what the file holds. Inside a PinBatch the
// batch holds the lock, has read the file and saves at its end: nothing to do here.
// Without a path there is nothing to share and nothing is locked.
class PinFileSession {
 public:
  // Dereferences client.Pins() when there is a path, so callers check the store for null before
  // they create a session.
  explicit PinFileSession(const vrelid::Client& client) : client_(client) {
    const std::string& path = client.PinStorePath();
    if (path.empty() || client.Pins()->deferred_saves > 0) return;
    auto lock = base::LockExclusive(path + ".lock");
    // Without the lock the decision still runs on the in-memory store, as it would for a
    // client whose store has no file: a lock error must not make mail unreadable.
    if (lock) lock_ = std::move(*lock);
    // Reading after the lock is taken means no other process that honours the lock can save
    // between this read and the Save that follows the decision.
    refreshPinStore(*client.Pins(), path);
  }
  // Saves while both locks are held; a failed save leaves the change marked unsaved, kept over
  // later re-reads, and the next successful save writes it.
  void Save() {
    const std::string& path = client_.PinStorePath();
    vrelid::PinStore& store = *client_.Pins();
    // During a batch the change stays in memory, marked unsaved, until PinBatch::Finish writes it.
    if (path.empty() || store.deferred_saves > 0) return;
    savePinStore(store, path);
  }

  // When the file cannot be loaded the in-memory store is left as it is, and decisions go on with
  // the pins it already has.
  static void refreshPinStore(vrelid::PinStore& store, const std::string& path) {
    auto disk = vrelid::LoadPinStore(path);
    if (disk) store.ReplaceKeepingUnsaved(std::move(**disk));
  }
  static void savePinStore(vrelid::PinStore& store, const std::string& path) {
    // Leaves before touching the disk when nothing changed, so a batch that only read pins ends
    // without a write.
    if (!store.HasUnsavedChanges()) return;
    // A file that cannot be read now (a torn write, a hand edit) holds pins this store may not
    // have: it is left for the user to repair, never replaced. The change stays unsaved.
    if (!vrelid::LoadPinStore(path)) return;
    if (store.Save(path)) store.MarkSaved();  // a failure is kept for the next save, see above
  }

 private:
  // Held by reference: the client has to outlive the session.
  const vrelid::Client& client_;
  base::FileLock lock_;
};

// The pin update after an accepted sighting.
void storePin(vrelid::PinStore& store, PinFileSession& file, const std::string& pin_key,
              const std::string& canonical, std::string_view stable_id, std::string_view did) {
  // Needs the store's mutex held by the caller, and pin_key must be the stable id when there is
  // one, otherwise the did:key itself.
  store.StorePin(pin_key, canonical, "", "");
  // A pin filed under a stable id does not show its key, so the key is written into the pin. Later
  // sightings compare against that did_key to notice a rotation.
  if (!stable_id.empty()) {
    vrelid::Pin& pin = store.pins[pin_key];
    if (pin.stable_id != stable_id || pin.did_key != did) {
      pin.stable_id = std::string(stable_id);
      pin.did_key = std::string(did);
      // The fields were edited directly through the reference, so the store has to be told, or the
      // edit would not count as unsaved.
      store.MarkPinChanged(pin_key);
    }
  }
  file.Save();
}

}  // namespace

// Opens a span in which pin changes gather in memory. deferred_saves counts open batches: two
// nested ones take it from 0 to 1 to 2, and only the first locks and reads the file. Without a
// store or a path it returns before active_ is set.
PinBatch::PinBatch(const vrelid::Client& client) : client_(client) {
  const std::shared_ptr<vrelid::PinStore>& store = client.Pins();
  const std::string& path = client.PinStorePath();
  if (!store || path.empty()) return;
  // The mutex is held for the constructor only, not for the life of the batch, so the trust checks
  // run inside the batch can take it themselves.
  std::lock_guard guard(store->mu);
  active_ = true;
  if (store->deferred_saves++ > 0) return;  // an outer batch holds the file already
  auto lock = base::LockExclusive(path + ".lock");
  if (lock) lock_ = std::move(*lock);
  PinFileSession::refreshPinStore(*store, path);
}

// Covers early returns and exceptions; after an explicit Finish this second call does nothing.
PinBatch::~PinBatch() { Finish(); }

void PinBatch::Finish() {
  if (!active_) return;
  // Cleared before the count is lowered, so calling Finish twice cannot take deferred_saves down
  // twice for one batch.
  active_ = false;
  vrelid::PinStore& store = *client_.Pins();
  std::lock_guard guard(store.mu);
  // Of two nested batches the first to finish goes from 2 to 1 and writes nothing; the other
  // reaches 0 and saves. The save comes before lock_ is closed, so the next process to get the
  // lock reads the finished file.
  if (--store.deferred_saves == 0) PinFileSession::savePinStore(store, client_.PinStorePath());
  (void)lock_.Close();
}

// Returns a copy, so the result stays usable after mu_ is released and another thread replaces the
// entry.
std::optional<AgentMeta> SenderMetaCache::Get(const std::string& address) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void SenderMetaCache::Put(const std::string& address, AgentMeta meta) {
  std::lock_guard lock(mu_);
  // Two threads may resolve the same address at once; the later result simply replaces the
  // earlier.
  entries_[address] = std::move(meta);
}

// Gives an address the one spelling used as key for pins and cached metadata. With the namespace
// slug "acme.test", "amy" becomes "acme.test/amy", while a value that already holds a slash or a
// tilde is only trimmed. Without a slug "amy" stays "amy", and a blank gives "".
std::string canonicalTrustAddress(const vrelid::Client& client, std::string_view address) {
  std::string a = base::Trimmed(address);
  if (a.empty()) return "";
  if (a.find('/') == std::string::npos && a.find('~') == std::string::npos) {
    std::string ns = namespaceSlug(client);
    if (!ns.empty()) return ns + "/" + a;
  }
  return a;
}

base::Result<vrelid::ResolvedIdentity> ResolveIdentity(const base::Context& ctx,
                                                       const vrelid::Client* client,
                                                       std::string_view identifier) {
  // A null client and a client without a resolver give the same error, so callers need not check
  // for either first.
  if (client == nullptr || !client->Resolver()) {
    return base::Fail("telvo: no identity resolver configured");
  }
  return client->Resolver()->Resolve(ctx, identifier);
}

std::string e2eeAddress(const vrelid::Client& client) { return client.E2EESenderAddress(); }

// Takes what follows the first slash: "acme.test/amy" gives "amy", and an address without a slash
// gives "".
std::string addressAlias(const vrelid::Client& client) {
  const std::string& address = client.Address();
  size_t slash = address.find('/');
  if (slash == std::string::npos) return "";
  return address.substr(slash + 1);
}

// Picks the sender name to put in a payload. The short alias is used only for a local alias target
// when not sending by identity, with the certificate's alias ahead of the one in the address.
// Otherwise the full address is used, and the DID when the address is blank.
std::string signedPayloadFrom(const vrelid::Client& client, bool by_identity,
                              bool local_alias_target) {
  if (!client.HasSigningKey()) return base::Trimmed(client.Address());
  if (!by_identity && local_alias_target) {
    if (client.HasTeamCertificate() && !client.CertAlias().empty()) return client.CertAlias();
    std::string alias = addressAlias(client);
    if (!alias.empty()) return alias;
  }
  if (!base::IsBlank(client.Address())) return base::Trimmed(client.Address());
  return base::Trimmed(client.DID());
}

// Only successful lookups enter the cache, so an address that failed to resolve is asked about
// again next time.
AgentMeta resolveAgentMeta(const base::Context& ctx, const vrelid::Client& client,
                           SenderMetaCache& cache, std::string_view address) {
  std::string plain = base::Trimmed(address);
  std::string canonical = canonicalTrustAddress(client, plain);
  if (canonical.empty()) return AgentMeta{};
  if (auto cached = cache.Get(canonical)) return *cached;
  if (client.Resolver()) {
    auto resolved = client.Resolver()->Resolve(ctx, canonical);
    if (resolved) {
      AgentMeta meta;
      meta.lifetime = base::IsBlank(resolved->lifetime) ? "persistent" : resolved->lifetime;
      meta.custody = base::IsBlank(resolved->custody) ? "self" : resolved->custody;
      meta.resolved = true;
      // The registry fields are filled only from an answer that came by way of the registry.
      // NormalizeSenderTrust compares registry_did with the sender's key, and an answer from
      // another source must not cause a mismatch there.
      if (resolved->resolved_via == vrelid::kResolvedViaRegistry) {
        meta.registry_did = base::Trimmed(resolved->did);
        meta.registry_stable_id = base::Trimmed(resolved->stable_id);
      }
      cache.Put(canonical, meta);
      return meta;
    }
  }
  // Reached without a resolver or after a failed lookup. An address already in canonical form is
  // taken as persistent and self-custodied, marked resolved so that pinning still applies; a name
  // that had to be expanded gets a default AgentMeta.
  if (canonical == plain) return AgentMeta{"persistent", "self", true, "", ""};
  return AgentMeta{};
}

// Can only lower a verified status to a mismatch; other statuses pass through untouched.
VerificationStatus checkRecipientBinding(const vrelid::Client& client, std::string_view status,
                                         std::string_view to_did, std::string_view to_stable_id) {
  if (status != vrelid::kStatusVerified) return std::string(status);
  std::string own_stable = base::Trimmed(client.StableID());
  std::string to_stable = base::Trimmed(to_stable_id);
  // When both stable ids are known they decide alone, so a recipient that has rotated its key
  // still matches a message naming its old one.
  if (!own_stable.empty() && !to_stable.empty()) {
    return base::EqualFoldASCII(own_stable, to_stable) ? std::string(status)
                                                       : vrelid::kStatusIdentityMismatch;
  }
  if (!to_did.empty() && !client.DID().empty()) {
    std::string did = base::Trimmed(to_did);
    // A did:vrel names an identity, not a key, so it is compared with the client's stable id and
    // never with client.DID().
    if (did.starts_with("did:vrel:")) {
      if (to_stable.empty() && !own_stable.empty() && !base::EqualFoldASCII(did, own_stable)) {
        return vrelid::kStatusIdentityMismatch;
      }
    } else if (to_did != client.DID()) {
      return vrelid::kStatusIdentityMismatch;
    }
  }
  return std::string(status);
}

// Asks the registry whether the stable id holds the signing key. A clear yes for the current key
// sets the second field, a yes for an earlier key sets the third, and a refusal gives a mismatch
// with a reason. An answer that settles nothing returns the status unconfirmed and leaves the
// decision to the pins.
RegistryCheck checkStableIdentityRegistry(const base::Context& ctx, const vrelid::Client& client,
                                          std::string_view status,
                                          std::string_view canonical_address,
                                          std::string_view sender_did,
                                          std::string_view sender_stable_id,
                                          std::string_view sent_at) {
  std::string stable = base::Trimmed(sender_stable_id);
  std::string did = base::Trimmed(sender_did);
  // A dynamic_cast of a null pointer gives null, so a client without a resolver and one whose
  // resolver cannot verify identities both skip the check.
  auto* verifier = dynamic_cast<vrelid::StableIdentityVerifier*>(client.Resolver().get());
  if (status != vrelid::kStatusVerified || !stable.starts_with("did:vrel:") || did.empty() ||
      verifier == nullptr) {
    return {std::string(status)};
  }
  // The reason built here is never empty, and NormalizeSenderTrust relies on that to stop before
  // the pins are touched.
  auto mismatch = [&](std::string why) {
    return RegistryCheck{
        vrelid::kStatusIdentityMismatch, false, false,
        fmt::format("the registry does not vouch for {} as {}: {}", did, stable, why)};
  };
  // The address may tell nothing (there is none, or it names a team member the registry has no
  // entry for): the identity is then checked by itself, never skipped.
  std::string address(canonical_address);
  auto answer = verifier->VerifyStableIdentity(ctx, address, stable);
  // Retries at most once, and only if an address was given. The cleared address also carries over
  // to the VerifyKeyHeldAt call below.
  if (answer.outcome == vrelid::kOutcomeOKDegraded && !address.empty()) {
    address.clear();
    answer = verifier->VerifyStableIdentity(ctx, address, stable);
  }
  if (answer.outcome == vrelid::kOutcomeHardError) return mismatch(answer.error);
  if (answer.outcome == vrelid::kOutcomeOKVerified) {
    std::string current = base::Trimmed(answer.current_did_key);
    if (current.empty()) return {std::string(status)};
    if (current != did) {
      // A message signed before the sender rotated its key carries the key its log held then.
      auto when = base::ParseRFC3339(base::TrimSpace(sent_at));
      // Without a readable time the log cannot be asked about the past, so a key that is not the
      // current one is refused.
      if (!when) return mismatch("its current key is " + current);
      auto held = verifier->VerifyKeyHeldAt(ctx, address, stable, did, *when);
      if (held.outcome == vrelid::kOutcomeOKVerified) return {std::string(status), false, true};
      return mismatch(held.error.empty()
                          ? "its current key is " + current
                          : fmt::format("{} at {} (its current key is {})", held.error,
                                        base::Trimmed(sent_at), current));
    }
    // Confirmed as the current key, which lets the pin check move a pin without an announcement.
    return {std::string(status), true};
  }
  return {std::string(status)};
}

// Accepts a key change that the old key itself signed. The announcement must be fresh, complete
// and about exactly this change, from old_value to new_did.
bool verifyRotationAnnouncement(const vrelid::RotationAnnouncement* a, std::string_view new_did,
                                std::string_view old_value) {
  if (a == nullptr || a->old_did.empty() || a->new_did.empty() || a->old_key_signature.empty() ||
      a->timestamp.empty() || !vrelid::isTimestampFresh(a->timestamp)) {
    return false;
  }
  // The verification key is taken from the announcement's own old_did, so this match with the
  // pinned value is what ties the signature to the pinned key.
  if (a->new_did != new_did || a->old_did != old_value) return false;
  auto pub = vrelid::ExtractPublicKey(a->old_did);
  if (!pub) return false;
  auto ok = vrelid::VerifyRotationSignature(*pub, a->old_did, a->new_did, a->timestamp,
                                            a->old_key_signature);
  // The first test says the check could be carried out, the second that the signature matched.
  return ok && *ok;
}

// Accepts a key change signed by the address's controller instead of the old key, for a holder who
// can no longer sign with it.
bool verifyReplacementAnnouncement(const base::Context& ctx, const vrelid::Client& client,
                                   std::string_view canonical_address,
                                   const vrelid::ReplacementAnnouncement* a,
                                   std::string_view new_did, std::string_view old_value) {
  if (a == nullptr || a->address.empty() || a->old_did.empty() || a->new_did.empty() ||
      a->controller_did.empty() || a->timestamp.empty() || a->controller_signature.empty() ||
      !vrelid::isTimestampFresh(a->timestamp)) {
    return false;
  }
  // The address must equal the canonical form exactly: an announcement for "amy" does not match
  // "acme.test/amy".
  if (a->address != canonical_address || a->new_did != new_did || a->old_did != old_value) {
    return false;
  }
  if (!client.Resolver()) return false;
  auto resolved = client.Resolver()->Resolve(ctx, canonical_address);
  // The controller named in the announcement counts only if the resolver names the same one;
  // otherwise anyone could sign as controller.
  if (!resolved || resolved->controller_did.empty() ||
      resolved->controller_did != a->controller_did) {
    return false;
  }
  auto pub = vrelid::ExtractPublicKey(a->controller_did);
  if (!pub) return false;
  auto ok = vrelid::VerifyReplacementSignature(*pub, a->address, a->controller_did, a->old_did,
                                               a->new_did, a->timestamp, a->controller_signature);
  return ok && *ok;
}

// Trust on first use. store.addresses maps an address to a pin key, and store.pins maps that key
// to the pin. An address without a pin is pinned as seen, a matching pin is refreshed, and a
// different identity or key needs registry confirmation or a signed announcement. A mismatch
// leaves the disputed pin in place.
VerificationStatus checkTOFUPinWithMeta(const base::Context& ctx, const vrelid::Client& client,
                                        std::string_view status, std::string_view sender_address,
                                        std::string_view canonical_address,
                                        std::string_view sender_did,
                                        std::string_view sender_stable_id,
                                        const vrelid::RotationAnnouncement* rotation,
                                        const vrelid::ReplacementAnnouncement* replacement,
                                        const std::optional<AgentMeta>& meta,
                                        bool registry_confirmed) {
  const std::shared_ptr<vrelid::PinStore>& store_ptr = client.Pins();
  bool trusted = status == vrelid::kStatusVerified || status == vrelid::kStatusVerifiedCustodial;
  // Pins neither judge nor learn from a message that failed verification or whose sender metadata
  // did not resolve; its status is returned as it came.
  if (!store_ptr || !trusted || sender_did.empty() || canonical_address.empty() || !meta ||
      !meta->resolved) {
    return std::string(status);
  }
  vrelid::PinStore& store = *store_ptr;
  const std::string canonical(canonical_address);
  const std::string did(sender_did);
  const std::string stable(sender_stable_id);

  // An ephemeral identity may give way to another under the same address, so a pin kept for it
  // would turn the next holder into a mismatch.
  if (meta->lifetime == kEphemeral) {
    std::lock_guard lock(store.mu);
    PinFileSession file(client);
    bool removed = store.RemoveAddress(canonical);
    std::string plain = base::Trimmed(sender_address);
    // The plain spelling may have an entry of its own. RemoveAddress stands left of the || so that
    // it runs even when the canonical entry was already removed.
    if (!plain.empty() && plain != canonical) removed = store.RemoveAddress(plain) || removed;
    if (removed) file.Save();
    return std::string(status);
  }

  VerificationStatus result = std::string(status);
  if (meta->custody == "custodial" && status == vrelid::kStatusVerified) {
    result = vrelid::kStatusVerifiedCustodial;
  }

  // The mutex comes before the file lock, as in recordDerivedSender. Being declared later, the
  // file session is also destroyed first, while the mutex is still held.
  std::lock_guard lock(store.mu);
  PinFileSession file(client);
  const std::string pin_key = stable.empty() ? did : stable;

  auto addr = store.addresses.find(canonical);
  // Moves a pin made before the sender had a stable id. If "acme.test/amy" maps to the very
  // did:key that signed now, its pin is refiled under the did:vrel and the address pointed there;
  // a different key is left for the checks below.
  if (!stable.empty() && addr != store.addresses.end() && addr->second == did) {
    auto old = store.pins.find(did);
    if (old != store.pins.end()) {
      // Moved out before the erase, which destroys the old entry.
      vrelid::Pin moved = std::move(old->second);
      store.pins.erase(old);
      moved.stable_id = stable;
      store.pins[stable] = std::move(moved);
      store.addresses[canonical] = stable;
      // The emptied key is marked as well, so that its removal counts as a change and a re-read of
      // the file does not bring the pin back.
      store.MarkPinChanged(did);
      store.MarkPinChanged(stable);
      store.MarkAddressChanged(canonical);
    }
  }

  addr = store.addresses.find(canonical);
  if (addr == store.addresses.end()) {
    // Nothing is pinned to compare with, so this sighting sets the pin that later messages are
    // held to.
    storePin(store, file, pin_key, canonical, stable, did);
    return result;
  }
  if (addr->second == pin_key) {
    // Without a stable id the pin key is the did:key, so equal pin keys already mean equal signing
    // keys. With one, the identity matches but its key may have changed.
    if (!stable.empty()) {
      auto pin = store.pins.find(stable);
      if (pin != store.pins.end() && !base::IsBlank(pin->second.did_key) &&
          pin->second.did_key != did) {
        const std::string old_key = pin->second.did_key;
        // The cheapest proof is tried first. The replacement check may resolve the address over
        // the network, and it does so with the mutex held.
        bool accepted =
            registry_confirmed || verifyRotationAnnouncement(rotation, did, old_key) ||
            verifyReplacementAnnouncement(ctx, client, canonical, replacement, did, old_key);
        if (!accepted) return vrelid::kStatusIdentityMismatch;
      }
    }
    storePin(store, file, pin_key, canonical, stable, did);
    return result;
  }

  // Copied, because the steps below change or remove the map entry it comes from.
  const std::string pinned = addr->second;
  // The registry vouches for this key under the new stable id, so the address moves to it without
  // an announcement.
  if (registry_confirmed && !stable.empty()) {
    store.RemoveAddress(canonical);
    storePin(store, file, pin_key, canonical, stable, did);
    return result;
  }
  bool accepted = verifyRotationAnnouncement(rotation, did, pinned) ||
                  verifyReplacementAnnouncement(ctx, client, canonical, replacement, did, pinned);
  if (!accepted) return vrelid::kStatusIdentityMismatch;
  // Here the old pin itself goes, not just the address entry, since its key has been replaced;
  // storePin then points the address at the new one.
  store.pins.erase(pinned);
  store.MarkPinChanged(pinned);
  storePin(store, file, pin_key, canonical, stable, did);
  return result;
}

// Unlike checkTOFUPinWithMeta this never answers with a mismatch: the caller has already
// established who signed, and the pin is made to follow.
DerivedTrust recordDerivedSender(const base::Context& ctx, const vrelid::Client& client,
                                 SenderMetaCache& cache, std::string_view status,
                                 std::string_view address, std::string_view stable_id,
                                 std::string_view did, bool pin) {
  DerivedTrust out{std::string(status), false};
  std::string canonical = canonicalTrustAddress(client, address);
  std::string stable = base::Trimmed(stable_id);
  // What the registry publishes of a global identity (lifetime, custody); a team member's
  // certificate says nothing of either.
  AgentMeta meta{"persistent", "self", true, "", ""};
  // The registry is asked only about a sender with a stable id; a plain team member keeps the
  // defaults above.
  if (!stable.empty() && !canonical.empty()) meta = resolveAgentMeta(ctx, client, cache, canonical);
  out.ephemeral = meta.resolved && meta.lifetime == kEphemeral;
  if (meta.resolved && meta.custody == "custodial" && status == vrelid::kStatusVerified) {
    out.status = vrelid::kStatusVerifiedCustodial;
  }
  const std::shared_ptr<vrelid::PinStore>& store_ptr = client.Pins();
  // With pin false the caller still gets the status and the ephemeral flag, but the store is not
  // touched.
  if (!pin || !store_ptr || canonical.empty() || base::IsBlank(did)) return out;
  vrelid::PinStore& store = *store_ptr;
  std::lock_guard lock(store.mu);
  PinFileSession file(client);
  if (out.ephemeral) {
    if (store.RemoveAddress(canonical)) file.Save();
    return out;
  }
  const std::string key_did = base::Trimmed(did);
  const std::string pin_key = stable.empty() ? key_did : stable;
  // The certificate or the audit log outranks whatever was pinned for this address before.
  if (auto addr = store.addresses.find(canonical);
      addr != store.addresses.end() && addr->second != pin_key) {
    // Only an entry for another identity is dropped; when the pin key is unchanged storePin just
    // refreshes it.
    store.RemoveAddress(canonical);
  }
  storePin(store, file, pin_key, canonical, stable, key_did);
  return out;
}

// Each step may only run after the one before: the registry's verdict has to be known before the
// pins are consulted, or a refused sender could be pinned on first sight.
TrustResult NormalizeSenderTrust(const base::Context& ctx, const vrelid::Client& client,
                                 SenderMetaCache& cache, std::string_view status,
                                 std::string_view sender_address, std::string_view sender_did,
                                 std::string_view sender_stable_id,
                                 const vrelid::RotationAnnouncement* rotation,
                                 const vrelid::ReplacementAnnouncement* replacement,
                                 std::optional<bool> is_contact, std::string_view sent_at) {
  if (base::IsBlank(sender_address)) return {std::string(status), is_contact};
  std::string canonical = canonicalTrustAddress(client, sender_address);
  AgentMeta meta = resolveAgentMeta(ctx, client, cache, sender_address);
  std::string stable = base::Trimmed(sender_stable_id);
  // The contact flag is kept only for a sender with a lasting identity; for one without a stable
  // id, or an ephemeral one, it becomes unknown rather than false.
  if (stable.empty() || (meta.resolved && meta.lifetime == kEphemeral)) is_contact.reset();

  auto [checked, confirmed, earlier_key, why] = checkStableIdentityRegistry(
      ctx, client, status, canonical, sender_did, sender_stable_id, sent_at);
  if (!why.empty()) return {checked, is_contact, why};
  // The pins follow the sender's current key: a message signed with a key the log held before
  // is verified by the log and leaves them alone.
  if (earlier_key) {
    // The pin check, which otherwise turns verified into verified custodial, is skipped on this
    // path, so the change is made here.
    if (meta.resolved && meta.custody == "custodial") checked = vrelid::kStatusVerifiedCustodial;
    return {checked, is_contact};
  }

  // A sender that names an address but no stable identity is still held to what the registry
  // publishes for that address: another current key there means the address is not theirs.
  if (checked == vrelid::kStatusVerified && stable.empty() && !meta.registry_did.empty() &&
      meta.registry_did != base::Trimmed(sender_did)) {
    return {vrelid::kStatusIdentityMismatch, is_contact};
  }

  // Passes on the status left by the registry check, and the confirmed flag, which decides whether
  // a changed key needs an announcement.
  VerificationStatus final_status = checkTOFUPinWithMeta(
      ctx, client, checked, sender_address, canonical, base::Trimmed(sender_did),
      sender_stable_id.empty() ? "" : base::Trimmed(sender_stable_id), rotation, replacement, meta,
      confirmed);
  return {final_status, is_contact};
}

}  // namespace telvo
