/*
 * Completes an outgoing envelope in place, binds its recipient to a current did:key and signs it;
 * separate helpers work on participant and target lists. SignEnvelope fills in the sender first,
 * then sorts the recipient's identifiers, looks one up through the client's resolver when no key
 * was given, and signs last, because the signature covers what the earlier steps wrote. A failed
 * binding comes back as a RecipientResolutionError, which carries the target and type as data
 * beside the text. The list helpers keep no state and compare identifiers trimmed and without
 * regard to ASCII case.
 */
#include "telvo/addressing.h"

#include <algorithm>

#include "base/strings.h"
#include "base/time.h"
#include "telvo/internal/addressing.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/identity_resolver.h"
#include "vrelid/service/service_client.h"

namespace telvo {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

// Two blanks do not match: an identifier the caller lacks is passed as "", and would otherwise
// match the first position with a blank entry.
bool equalFoldNonBlank(std::string_view a, std::string_view b) {
  return !a.empty() && !b.empty() && base::EqualFoldASCII(a, b);
}

}  // namespace

base::Error NewRecipientResolutionError(std::string_view target, std::string_view message_type,
                                        const base::Error* cause) {
  // Only the text falls back to "message"; the detail keeps the type as it was given.
  std::string type = base::IsBlank(message_type) ? "message" : std::string(message_type);
  std::string msg = "resolve recipient " + base::Quote(target) + " for signed " + type;
  RecipientResolutionError detail{std::string(target), std::string(message_type)};
  if (cause == nullptr) return base::Error::From(std::move(detail), std::move(msg));
  msg += ": " + cause->Message();
  return base::Error::From(std::move(detail), std::move(msg), *cause);
}

// "ns/bob" and "~x" qualify, a bare alias such as "bob" does not, so SignEnvelope has nothing to
// look up for an alias.
bool isRoutableAddressTarget(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  return t.find('/') != std::string_view::npos || t.find('~') != std::string_view::npos;
}

base::Result<SignedEnvelopeResult> SignEnvelope(const base::Context& ctx,
                                                const vrelid::Client& client,
                                                vrelid::MessageEnvelope* env) {
  // Returns before the first write, so the envelope is unchanged without a key.
  if (!client.HasSigningKey()) return SignedEnvelopeResult{};

  // A sender address already set is kept, while the other sender fields are overwritten. These
  // writes remain in the envelope if a later step fails.
  if (base::IsBlank(env->from)) env->from = client.Address();
  env->from_did = client.DID();
  env->from_stable_id = client.StableID();
  env->timestamp = base::FormatRFC3339(base::SystemNow());
  env->message_id = TRY(vrelid::GenerateUUID4());

  std::string to = base::Trimmed(env->to);
  std::string to_did = base::Trimmed(env->to_did);
  // Moves a did:vrel out of to_did, since a non-empty to_did counts below as a key already given
  // and stops the lookup. A value with a comma is a list, not one identity, and stays where it is.
  if (startsWith(to_did, "did:vrel:") && to_did.find(',') == std::string::npos) {
    env->to_stable_id = to_did;
    env->to_did.clear();
  }
  if (base::IsBlank(env->to_stable_id) && startsWith(to, "did:vrel:") &&
      to.find(',') == std::string::npos) {
    env->to_stable_id = to;
  }

  std::string target;
  // A to_did that is still set leaves target empty, which turns off both the lookup and the strict
  // check below.
  if (env->to_did.empty()) {
    target = base::Trimmed(env->to_stable_id);
    if (target.empty() && isRoutableAddressTarget(to)) {
      if (env->type == "mail") {
        target = to;
      } else if (env->type == "chat" && env->to.find(',') == std::string::npos) {
        target = to;
      }
    }
  }

  bool stable = startsWith(base::Trimmed(env->to_stable_id), "did:vrel:");
  bool skip = stable && env->existing_conversation;
  // A did:vrel that opens a conversation must resolve; in an existing one it is signed as it
  // stands, without a lookup.
  bool strict = env->require_recipient_binding || (stable && !env->existing_conversation);

  const auto& resolver = client.Resolver();
  if (resolver && env->to_did.empty() && !target.empty() && !skip) {
    auto resolved = resolver->Resolve(ctx, target);
    if (!resolved) {
      // When binding is not strict, a failed lookup is dropped: an unknown "ns/eve" is signed with
      // to_did empty.
      if (strict)
        return base::Fail(NewRecipientResolutionError(target, env->type, &resolved.error()));
    } else {
      std::string did = base::Trimmed(resolved->did);
      // A lookup that succeeds without a key is an error even when binding is not strict.
      if (did.empty()) {
        base::Error cause = base::Error::New("missing current did:key");
        return base::Fail(NewRecipientResolutionError(target, env->type, &cause));
      }
      env->to_did = did;
      if (base::IsBlank(env->to_stable_id)) env->to_stable_id = base::Trimmed(resolved->stable_id);
    }
  }
  // Catches a strict recipient for which no lookup ran, for instance because the client has no
  // resolver.
  if (strict && env->to_did.empty() && !target.empty()) {
    base::Error cause = base::Error::New("missing current did:key");
    return base::Fail(NewRecipientResolutionError(target, env->type, &cause));
  }

  // Fields that belong to the signed text must be final here; changing one afterwards would make
  // verification fail.
  auto signature = vrelid::SignMessage(client.SigningKey(), *env);
  if (!signature) return base::Fail(base::Wrapf("sign message", signature.error()));
  env->signature = *signature;
  env->signing_key_id = client.DID();

  SignedEnvelopeResult out;
  out.from_did = client.DID();
  out.to_did = env->to_did;
  out.to_stable_id = env->to_stable_id;
  out.from_stable_id = client.StableID();
  out.signature = *signature;
  out.signing_key_id = client.DID();
  out.timestamp = env->timestamp;
  out.message_id = env->message_id;
  out.signed_payload = vrelid::CanonicalJSON(*env);
  return out;
}

OtherParticipants OtherConversationParticipants(const std::vector<std::string>& dids,
                                                const std::vector<std::string>& addresses,
                                                std::string_view self_stable_id,
                                                std::string_view self_did,
                                                std::string_view self_address) {
  std::string_view own_addr = base::TrimSpace(self_address);
  std::string_view own_stable = base::TrimSpace(self_stable_id);
  std::string_view own_did = base::TrimSpace(self_did);
  OtherParticipants out;
  bool self_found = false;
  // The lists may differ in length; a position past the end of one counts as blank there. Since
  // blanks are skipped, the two results need not line up by index any more.
  size_t n = std::max(dids.size(), addresses.size());
  for (size_t i = 0; i < n; ++i) {
    std::string did = i < dids.size() ? base::Trimmed(dids[i]) : "";
    std::string addr = i < addresses.size() ? base::Trimmed(addresses[i]) : "";
    // Only the first match is dropped, so a second entry naming the caller stays in the result.
    if (!self_found) {
      bool self = equalFoldNonBlank(addr, own_addr) || equalFoldNonBlank(did, own_stable) ||
                  equalFoldNonBlank(did, own_did);
      if (self) {
        self_found = true;
        continue;
      }
    }
    if (!did.empty()) out.dids.push_back(did);
    if (!addr.empty()) out.addresses.push_back(addr);
  }
  return out;
}

// Drops blanks and the first entry that matches one of self_ids, keeping the order and spelling of
// the rest: {"bob", "Alice", "alice"} without "alice" gives {"bob", "alice"}.
std::vector<std::string> removeOneSelfIdentifier(const std::vector<std::string>& entries,
                                                 const std::vector<std::string>& self_ids) {
  std::vector<std::string> out;
  bool removed = false;
  for (const auto& raw : entries) {
    std::string e = base::Trimmed(raw);
    if (e.empty()) continue;
    if (!removed) {
      bool self = std::any_of(self_ids.begin(), self_ids.end(), [&](const std::string& id) {
        return equalFoldNonBlank(e, base::TrimSpace(id));
      });
      if (self) {
        removed = true;
        continue;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Sorting makes the text independent of the order of entries: {" b", "", "a"} gives "a,b".
// Duplicates are kept.
std::string deterministicTargetList(const std::vector<std::string>& entries) {
  std::vector<std::string> kept;
  for (const auto& raw : entries) {
    std::string e = base::Trimmed(raw);
    if (!e.empty()) kept.push_back(std::move(e));
  }
  std::sort(kept.begin(), kept.end());
  return base::Join(kept, ",");
}

// The part of the client's address before the first slash, "ns" for "ns/amy"; empty when there is
// no slash or nothing before it.
std::string namespaceSlug(const vrelid::Client& client) {
  const std::string& address = client.Address();
  size_t slash = address.find('/');
  if (slash == std::string::npos || slash == 0) return "";
  return address.substr(0, slash);
}

}  // namespace telvo
