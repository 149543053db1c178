// The field list of an encryption-key assertion, for its wire form (identity) and the signed
// form it takes inside an E2EE envelope (e2ee). Include from vrelid/*/*.cpp only.
#pragma once

#include "vrelid/encoding/wire_json.h"
#include "vrelid/identity/encryption_key.h"

namespace vrelid {

// Keys in sorted order: the stored and published assertions have always been written so.
WIRE_FIELDS(EncryptionKeyAssertion) {
  using wire::Opt;
  v.Field("algorithm", r.algorithm);
  v.Field("created_at", r.created_at);
  v.Field("custody", r.custody, Opt::kOmitEmpty);
  v.Field("encryption_key_id", r.encryption_key_id);
  v.Field("encryption_public_key", r.encryption_public_key);
  v.Field("expires_at", r.expires_at);
  v.Field("identity_did", r.identity_did);
  v.Field("identity_stable_id", r.identity_stable_id, Opt::kOmitEmpty);
  v.Field("not_before", r.not_before);
  v.Field("operation", r.operation);
  v.Field("previous_encryption_key_id", r.previous_encryption_key_id, Opt::kOmitEmpty);
  v.Field("signature", r.signature);
  v.Field("version", r.version);
}

}  // namespace vrelid
