/*
 * Maps the two signed key announcements to and from JSON: each field list pairs a wire key with a
 * member, and the record macro after it gives the type its name as text.
 */
#include "telvo/message_wire.h"

#include "vrelid/encoding/wire_json.h"

namespace vrelid {

WIRE_FIELDS(RotationAnnouncement) {
  v.Field("old_did", r.old_did);
  v.Field("new_did", r.new_did);
  v.Field("timestamp", r.timestamp);
  v.Field("old_key_signature", r.old_key_signature);
}
WIRE_RECORD(RotationAnnouncement, "RotationAnnouncement")

WIRE_FIELDS(ReplacementAnnouncement) {
  v.Field("address", r.address);
  v.Field("old_did", r.old_did);
  v.Field("new_did", r.new_did);
  v.Field("controller_did", r.controller_did);
  v.Field("timestamp", r.timestamp);
  v.Field("controller_signature", r.controller_signature);
}
WIRE_RECORD(ReplacementAnnouncement, "ReplacementAnnouncement")

}  // namespace vrelid
