// Shared pieces of the `vrel mail` and `vrel chat` commands: the message body from a flag or a
// file, the mail target from the recipient flags, the messaging client choice, and the
// communication-log writers both families use.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace clientsetup {
struct ClientSelection;
}

namespace vrelcli {

class App;
using clientsetup::ClientSelection;

// --body, else the --body-file content without one trailing "\n".
base::Result<std::string> ResolveMailBody(std::string_view body, std::string_view body_file);

struct MailTarget {
  std::string kind;  // "alias", "did", "address" or "conversation"
  std::string value;
};
// From --to, --to-did, --to-address and --conversation-id.
base::Result<MailTarget> ResolveMailTarget(std::string_view to, std::string_view to_did,
                                           std::string_view to_address,
                                           std::string_view conversation_id);

// The team-certificate client, falling back (without --team) to the identity-level client.
base::Result<ClientSelection> ResolveMailMessagingClientSelection(App& app);

// The name a message this selection sends goes by in the logs.
std::string SelfLogLabel(const ClientSelection& cs);

}  // namespace vrelcli
