// What `vrel id sign` and `vrel id request` share: the local signing identity, the JSON inputs
// and the signature over a payload's canonical text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/vrel/identity/raw_json.h"

namespace vrelcli {

class App;

struct LocalSigningIdentity {
  std::string did_key, stable_id, signing_key, signing_key_path, working_dir, team_id, custody,
      lifetime;
};
base::Result<LocalSigningIdentity> ResolveLocalSigningIdentity(App& app);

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

}  // namespace vrelcli
