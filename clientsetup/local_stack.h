// Where the local stack (`vrel-stack`) listens, as it keeps it in its data directory: a start
// without address flags listens where the last one did, so the file names the stack a user
// started here, running or about to be started again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace clientsetup {

struct LocalStackAddresses {
  std::string file;          // the addresses file read
  std::string service_url;   // http://HOST:PORT
  std::string registry_url;  // http://HOST:PORT
};

// The addresses file of the stack's default data directory: $XDG_STATE_HOME/vrel-stack/addresses
// (XDG_STATE_HOME absolute), else ~/.local/state/vrel-stack/addresses; "" without a HOME.
std::string LocalStackAddressesFile();

// The addresses kept there; nothing when there is no such file or it is not one the stack
// wrote (bounded, both lines present, each a loopback HOST:PORT).
std::optional<LocalStackAddresses> ReadLocalStackAddresses();

// Whether `url` names the same listener as `kept` (scheme, host and port; a trailing "/" aside).
bool SameLocalListener(std::string_view url, std::string_view kept);

}  // namespace clientsetup
