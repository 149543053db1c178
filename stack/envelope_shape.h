// The shape of an end-to-end encrypted envelope as the stack keeps it for readers: every member
// it knows has the JSON type the envelope's readers decode it as. The stack never opens an
// envelope, but one stored with a member of another type would be handed to every reader of
// the conversation as a record they cannot decode, so it is refused when posted.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace stack {

// Why `envelope` (an object) is not an envelope's shape, naming the first member whose type is
// wrong ("encrypted_envelope.key_wraps must be an array"); nothing when every member it has is
// of its type. Members it does not know and members that are null are left alone, as readers
// treat them; a missing member is the reader's to judge.
std::optional<std::string> EnvelopeShapeError(const nlohmann::json& envelope);

}  // namespace stack
