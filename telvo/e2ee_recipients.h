// Where the key of an end-to-end encrypted message's recipient comes from: for a teammate named
// by its alias, the did:key a certificate signed by the team key binds to that alias and the
// encryption key that did:key signed (the roster only points at them); for a global identity,
// the registry's current record of the address or did:vrel the sender named; for a local-only
// peer without a published key, the key its own envelope carried. A recipient whose key is not
// bound to the name the sender gave is refused, naming the recipient and why; there is no
// plaintext fallback. Used by mail and chat when preparing an encrypted message.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "vrelid/e2ee/e2ee_envelope.h"
#include "vrelid/service/service_records.h"

namespace vrelid {
class Client;
}

namespace telvo {

class Client;

// How the sender named a recipient (any of the fields may be blank): the key used must be bound
// to this name, whatever the roster entry found for it says.
struct NamedRecipient {
  std::string alias;      // a team alias
  std::string address;    // a registry address
  std::string stable_id;  // a did:vrel
  std::string did;        // a did:key
  // The name as the sender gave it, for messages.
  std::string Describe() const;
};

// The recipient for a roster entry found for `named`: the global path when the entry has a
// did:vrel, else the entry's own key assertion, which must be signed by a did:key a team
// certificate binds to the named alias (or be the named did:key).
base::Result<vrelid::E2EERecipientKey> e2eeRecipientFromAgent(const base::Context& ctx,
                                                              const Client& client,
                                                              const vrelid::AgentView& agent,
                                                              const NamedRecipient& named);

// A global agent's key as the registry publishes it for the named address (else the entry's):
// the address must resolve to the entry's did:vrel and to the named did:vrel / did:key, and a
// teammate named by alias must have that key bound to the alias by a team certificate.
base::Result<vrelid::E2EERecipientKey> e2eeGlobalRecipientFromAgent(const base::Context& ctx,
                                                                    const Client& client,
                                                                    const vrelid::AgentView& agent,
                                                                    const NamedRecipient& named);

struct LearnedRecipient {
  vrelid::E2EERecipientKey recipient;
  bool learned = false;
};
// The key a local-only did:key peer embedded in an envelope it sent; nothing is learned from
// the client's own envelopes or from senders with an address. An unusable embedded key is an
// error ("local-only E2E reply target ... cannot be used: ...").
base::Result<LearnedRecipient> learnedE2EERecipientFromEnvelope(
    const vrelid::Client& client, const vrelid::E2EEMessageEnvelope* envelope);

}  // namespace telvo
