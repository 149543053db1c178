// The field lists of SignedEnvelope's members, for the wire records that embed it.
#pragma once

#include "telvo/signed_envelope.h"
#include "vrelid/encoding/wire_json.h"

namespace telvo {

// The field lists of the records that embed the envelope. The keys sit at different places in
// each record's wire form, so each list names them where they go; these two describe the runs
// that every record keeps together, in their wire order.
namespace signed_envelope_fields {

// "content_mode", "message_version", "encrypted_envelope", each left out when empty.
template <class V, class E>
void Content(V& v, E& e) {
  using vrelid::wire::Opt;
  v.Field("content_mode", e.content_mode, Opt::kOmitEmpty);
  v.Field("message_version", e.message_version, Opt::kOmitEmpty);
  v.Field("encrypted_envelope", e.encrypted, Opt::kOmitEmpty);
}

// A received message's signer fields, "from_did" to "verification_status", each left out when
// empty.
template <class V, class E>
void Received(V& v, E& e) {
  using vrelid::wire::Opt;
  v.Field("from_did", e.from_did, Opt::kOmitEmpty);
  v.Field("to_did", e.to_did, Opt::kOmitEmpty);
  v.Field("from_stable_id", e.from_stable_id, Opt::kOmitEmpty);
  v.Field("to_stable_id", e.to_stable_id, Opt::kOmitEmpty);
  v.Field("signature", e.signature, Opt::kOmitEmpty);
  v.Field("signing_key_id", e.signing_key_id, Opt::kOmitEmpty);
  v.Field("signed_payload", e.signed_payload, Opt::kOmitEmpty);
  v.Field("rotation_announcement", e.rotation_announcement, Opt::kOmitEmpty);
  v.Field("replacement_announcement", e.replacement_announcement, Opt::kOmitEmpty);
  v.Field("verification_status", e.verification_status, Opt::kOmitEmpty);
}

}  // namespace signed_envelope_fields

}  // namespace telvo
