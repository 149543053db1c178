// Who sent a received message, computed from the key that signed it and from sources the
// service cannot forge: a certificate signed by the team key that binds the key to an alias, or
// the registry's audit log of a did:vrel that held the key when the message was recorded. The
// names the service or the sender put beside the message are only candidates to check (which
// did:vrel or address to ask the registry about); they never decide whether a check runs, and a
// registry answer that is not a clear yes leaves the sender unknown.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace telvo {

class Client;

struct DerivedSender {
  std::string did_key;  // the key that signed
  // From a valid team certificate of the reader's team: the alias, and the address it has in
  // the reader's namespace ("ns/alias", or the alias alone without a namespace).
  std::string alias;
  std::string team_address;
  // From the registry: the did:vrel whose audit log held the key at the message's time, and
  // the address the registry says that identity answers to ("" when none was confirmed).
  std::string stable_id;
  std::string address;
  // Whether the key is the identity's current one (by its certificate or the registry's record)
  // rather than one it held only at the message's time.
  bool current = false;
  // A key its holder no longer holds now: when, and how ("revoked" with its team certificate,
  // "rotated out" of the identity's audit log). "" while the key is still held.
  std::string retired_at;
  std::string retired_how;
  // Why nobody is known to hold the key, when neither source names one.
  std::string reason;
  // Why the registry refused a did:vrel named beside the message, when it did.
  std::string refused_stable_id;
  std::string refusal;
  // A registry that gave no answer while the sender was derived: a sender left unknown, or any
  // check that then fails, is undecided until it answers.
  std::string no_answer_from;
  std::string no_answer_why;  // what it did instead, for a person (vrelid::NoAnswerReason)

  bool Known() const { return !alias.empty() || !stable_id.empty(); }
  // How the sender is shown: a global identity by its address (else its did:vrel), a team
  // member by its alias, anyone else by the key.
  std::string Label() const;
  // Whether `name` (an alias, address, did:vrel or did:key from outside) names this sender. A
  // blank name names nobody in particular and agrees.
  bool Names(std::string_view name) const;
};

// The did:vrel values and addresses a message offers as who sent it; asked about, never
// believed.
struct SenderCandidates {
  std::vector<std::string> stable_ids;
  std::vector<std::string> addresses;
};

// Derives the sender of a message signed by `did_key` and recorded at `at` (RFC 3339).
DerivedSender DeriveSender(const base::Context& ctx, const Client& reader, std::string_view did_key,
                           std::string_view at, const SenderCandidates& candidates);

// Why a message addressed to `to_did` / `to_stable_id` was not addressed to the reader, or ""
// when it was: a did:key the reader's own audit log (or its team's certificates for its alias)
// held at `at` is the reader's, as is its current key. A registry that gave no answer on the
// way is named in `no_answer_from` (when not null).
std::string RecipientMismatch(const base::Context& ctx, const Client& reader,
                              std::string_view to_did, std::string_view to_stable_id,
                              std::string_view at, std::string* no_answer_from = nullptr);

}  // namespace telvo
