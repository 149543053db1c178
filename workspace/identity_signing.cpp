/*
 * Turns a selected identity and a JSON payload into a detached Ed25519 signature. The selection
 * yields a key file, the payload is read from a flag or a file and parsed, and a timestamp is
 * added before the canonical text is signed. That text is returned with the signature, since it is
 * the exact byte sequence the signature covers.
 */
#include "workspace/identity_signing.h"

#include <filesystem>

#include "base/base64.h"
#include "base/cli_error.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/time.h"
#include "vrelconfig/identity.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"

namespace workspace {

base::Result<LocalSigningIdentity> ResolveLocalSigningIdentity(
    const clientsetup::SelectionOptions& selection) {
  vrelconfig::Selection sel = TRY(clientsetup::ResolveSelectionForDir(selection, ""));
  LocalSigningIdentity id;
  id.custody = base::Trimmed(sel.custody);
  // Blank custody passes as "self"; any other value is refused before a key file is looked for.
  if (!id.custody.empty() && id.custody != "self") {
    return base::Fail(base::UsageErrorf("current identity has no local signing key"));
  }
  id.working_dir = base::Trimmed(sel.working_dir);
  id.signing_key_path = base::Trimmed(sel.signing_key);
  // A key path in the selection wins. The worktree's default path is tried only when there is
  // none, and is taken only if the file exists, so a missing key gives the usage error below
  // rather than a load error.
  if (id.signing_key_path.empty() && !id.working_dir.empty()) {
    std::string candidate = vrelconfig::WorktreeSigningKeyPath(id.working_dir);
    std::error_code ec;
    if (std::filesystem::exists(candidate, ec)) id.signing_key_path = candidate;
  }
  if (id.signing_key_path.empty()) {
    return base::Fail(base::UsageErrorf("current identity has no local signing key"));
  }
  auto key = vrelid::LoadSigningKey(id.signing_key_path);
  if (!key) return base::Fail(base::Errorf("failed to load signing key: {}", key.error()));
  id.signing_key = *key;
  id.did_key = base::Trimmed(sel.did);
  // The 64-byte private key holds the seed in bytes 0 to 31 and the public key in bytes 32 to 63,
  // so substr(32) is the public half.
  if (id.did_key.empty()) id.did_key = vrelid::ComputeDIDKey(std::string_view(*key).substr(32));
  id.stable_id = base::Trimmed(sel.stable_id);
  id.team_id = base::Trimmed(sel.team_id);
  id.lifetime = base::Trimmed(sel.lifetime);
  return id;
}

// Both flags are trimmed first, so a blank one counts as not given. File content is returned
// untrimmed, and an empty file is not reported here as a missing flag.
base::Result<std::string> LoadExclusiveStringInput(std::string_view inline_text,
                                                   std::string_view file, std::string_view name) {
  std::string text = base::Trimmed(inline_text);
  std::string path = base::Trimmed(file);
  if (!text.empty() && !path.empty()) {
    return base::Fail(base::UsageErrorf("use only one of --{} or --{}-file", name, name));
  }
  if (!path.empty()) return base::ReadFile(path);
  if (!text.empty()) return text;
  return base::Fail(base::UsageErrorf("missing required flag: --{} or --{}-file", name, name));
}

base::Result<RawJSON> LoadJSONObjectInput(std::string_view inline_text, std::string_view file,
                                          std::string_view name) {
  std::string text = TRY(LoadExclusiveStringInput(inline_text, file, name));
  auto value = ParseRawJSON(text);
  if (!value) {
    return base::Fail(base::UsageErrorf("invalid {} JSON: {}", name, value.error().Message()));
  }
  // Arrays, strings and numbers are valid JSON but have no members to add a timestamp to.
  if (value->kind != RawJSON::Kind::kObject) {
    return base::Fail(base::UsageErrorf("{} must be a JSON object", name));
  }
  return *value;
}

base::Result<SignedRawPayload> SignRawPayload(std::string_view key, const RawJSON& payload,
                                              std::string_view timestamp) {
  if (key.size() != 64) return base::Fail("signing key is required");
  std::string ts = base::Trimmed(timestamp);
  if (ts.empty()) return base::Fail("timestamp is required");
  // Refused rather than overwritten, as the signed text would otherwise differ silently from what
  // the caller supplied.
  if (payload.members.contains("timestamp")) {
    return base::Fail("payload must not contain timestamp");
  }
  RawJSON copy = payload;
  copy.kind = RawJSON::Kind::kObject;
  copy.members["timestamp"] = RawJSON::String(ts);
  SignedRawPayload out;
  // Canonicalized after the timestamp is added, so the signature covers the time as well. Changing
  // the order would leave the time unsigned.
  out.canonical = CanonicalRawJSON(copy);
  std::string sig = TRY(vrelid::Ed25519Sign(key, out.canonical));
  out.signature = base::Base64Encode(sig, base::Base64::kStdRaw);
  // Derived from the signing key itself, so it names the key that made the signature whatever DID
  // the selection carried.
  out.did_key = vrelid::ComputeDIDKey(key.substr(32));
  out.timestamp = ts;
  return out;
}

base::Result<SignedRawPayload> SignPayloadWithLocalIdentity(
    const clientsetup::SelectionOptions& selection, std::string_view payload_text,
    std::string_view payload_file) {
  // The identity is resolved before the payload is read, so when both are bad the identity's error
  // is the one reported.
  LocalSigningIdentity id = TRY(ResolveLocalSigningIdentity(selection));
  RawJSON payload = TRY(LoadJSONObjectInput(payload_text, payload_file, "payload"));
  std::string ts = base::FormatRFC3339(base::SystemNow());
  return SignRawPayload(id.signing_key, payload, ts);
}

}  // namespace workspace
