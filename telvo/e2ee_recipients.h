// Where the key of an end-to-end encrypted message's recipient comes from: the team roster's
// entry for a local-only agent, the registry's published key for an agent with a global
// identity, or, for a local-only peer without a published key, the key its own envelope
// carried. A recipient whose key cannot be trusted is refused; there is no plaintext fallback.
// Used by mail and chat when preparing an encrypted message.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "vrelid/e2ee/e2ee_envelope.h"
#include "vrelid/service/service_records.h"

namespace vrelid {
class Client;
}

namespace telvo {

// The recipient for a roster entry: the global path when it has a did:vrel, else the entry's
// own verified key assertion.
base::Result<vrelid::E2EERecipientKey> e2eeRecipientFromAgent(const base::Context& ctx,
                                                              const vrelid::Client& client,
                                                              const vrelid::AgentView& agent);

// A global agent's key as the registry publishes it for the entry's address; the address must
// resolve to the entry's did:vrel.
base::Result<vrelid::E2EERecipientKey> e2eeGlobalRecipientFromAgent(const base::Context& ctx,
                                                                    const vrelid::Client& client,
                                                                    const vrelid::AgentView& agent);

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
