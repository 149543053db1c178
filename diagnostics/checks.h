// Pieces of the service categories that tests and the messaging category use directly.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "diagnostics/report.h"
#include "diagnostics/state.h"

namespace telvo {
class Client;
}

namespace diagnostics {

// The header's printable characters, cut once 80 bytes are kept.
std::string SanitizeDoctorVersionHeader(std::string_view raw);
// server.telvo_url.runtime_path from the URL alone.
DoctorCheck LocalRuntimePathCheck(std::string_view base_url);
// A failed check `id` for the `what` ("coordination service", "identity registry") at `url` where
// nothing answers (`err`): the message names the URL, the next step what to start or export.
DoctorCheck NoAnswerCheck(std::string id, std::string_view what, std::string_view url,
                          const base::Error& err);
// A failed check `id` for a server at `url` that answers, but not as the `what` it was named as
// (another server, a wrong path): `answered` says what it answered instead.
DoctorCheck WrongServerCheck(std::string id, std::string_view what, std::string_view url,
                             std::string_view answered);
// Whether a check found that every command of the directory fails: a server they need gives
// no answer they can use (nothing answers, the wrong server answers, the registry does not know
// the team), or the directory's member was removed from its team. The run then fails too.
bool FailsEveryCommand(const DoctorCheck& c);
// A certificate-authenticated team client, or the id of the check that must pass first.
std::variant<std::shared_ptr<telvo::Client>, std::string> DoctorTeamClient(
    const DoctorTelvoState& st);

}  // namespace diagnostics
