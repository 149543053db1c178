// What `vrel id sign` and `vrel id request` share: the local signing identity, the JSON inputs
// and the signature over a payload's canonical text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "clientsetup/selection.h"
#include "workspace/identity_raw_json.h"

namespace workspace {

struct LocalSigningIdentity {
  std::string did_key, stable_id, signing_key, signing_key_path, working_dir, team_id, custody,
      lifetime;
};
// The identity `selection` chooses for the current directory, with its private key loaded.
base::Result<LocalSigningIdentity> ResolveLocalSigningIdentity(
    const clientsetup::SelectionOptions& selection);

// Inline text or a file's content (exactly one of them); exit 2 for both or neither.
base::Result<std::string> LoadExclusiveStringInput(std::string_view inline_text,
                                                   std::string_view file, std::string_view name);
// The input as one JSON object.
base::Result<RawJSON> LoadJSONObjectInput(std::string_view inline_text, std::string_view file,
                                          std::string_view name);

struct SignedRawPayload {
  std::string did_key, signature, timestamp, canonical;
};
// Adds "timestamp" to a copy of the object and signs its canonical text with Ed25519 (standard
// base64 without padding); "payload must not contain timestamp" when it holds one.
base::Result<SignedRawPayload> SignRawPayload(std::string_view key, const RawJSON& payload,
                                              std::string_view timestamp);

// `vrel id sign`: the payload (inline or a file) signed now by the local identity.
base::Result<SignedRawPayload> SignPayloadWithLocalIdentity(
    const clientsetup::SelectionOptions& selection, std::string_view payload,
    std::string_view payload_file);

}  // namespace workspace
