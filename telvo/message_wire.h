// Wire mappings of records of package vrelid that mail and chat messages embed: the two signed
// key announcements (the end-to-end envelope has its own, in e2ee_envelope.h). Declared in
// vrelid's namespace so that the field lists of telvo's records find them.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "vrelid/e2ee/e2ee_envelope.h"
#include "vrelid/identity/message_signature.h"

namespace vrelid {

nlohmann::ordered_json ToJSON(const RotationAnnouncement& announcement);
base::Result<void> FromJSON(const nlohmann::json& j, RotationAnnouncement* announcement);
nlohmann::ordered_json ToJSON(const ReplacementAnnouncement& announcement);
base::Result<void> FromJSON(const nlohmann::json& j, ReplacementAnnouncement* announcement);

}  // namespace vrelid
