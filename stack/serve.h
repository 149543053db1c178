// Serving the local stack: both listeners bound, the route table installed, one ready line,
// then requests until SIGINT or SIGTERM. The program's flags fill in the options.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "stack/listener.h"
#include "stack/service.h"
#include "stack/store.h"

namespace stack {

struct Address {
  std::string host;
  int port = 0;  // 0: a free port
};

// HOST:PORT (an IPv6 host in brackets, a port from 0 to 65535) into `out`; false when the text
// is not one.
bool ParseAddress(std::string_view text, Address* out);

struct ServeOptions {
  Address service_addr{"127.0.0.1", 0};
  Address registry_addr{"127.0.0.1", 0};
  // Which of the two addresses a flag chose. The others are the ones kept in `addresses_file`
  // when it names one that exists: clients bound to the stack find it where it was.
  bool service_addr_given = false;
  bool registry_addr_given = false;
  // Where the addresses the stack listens on are kept between starts (written atomically, mode
  // 0600, once both listen); empty: nothing is kept (an ephemeral stack).
  std::string addresses_file;
  ServiceOptions service;
  // Where the state is kept (a data directory, or memory alone).
  StoreOptions store;
  ListenerLimits limits;
  // Registry requests but GET whose path starts with the prefix: delayed by `slow_delay`, or
  // the first `fail_count` of them (of `fail_method` when set) answered 503.
  std::string slow_prefix;
  std::chrono::milliseconds slow_delay{0};
  std::string fail_method, fail_prefix;
  int fail_count = 0;
  // The file holding the administration credential (service.admin_token is read from it); made
  // with a fresh random token, readable by the user alone, when it does not exist. The program
  // defaults it to "admin-token" in the data directory. Empty: no credential, and the
  // administration routes answer 401.
  std::string admin_token_file;
};

// The administration token kept in `path`, made (mode 0600, a fresh random token) when there is
// no file there. A file that group or others may read is refused: whoever reads it administers
// the stack.
base::Result<std::string> LoadAdminToken(const std::string& path);

// The base URL of a listener on `a`'s host at `port` (an IPv6 host in brackets).
std::string BaseURL(const Address& a, int port);

// Opens the store and reads its state, then serves until SIGINT or SIGTERM (blocked in every
// thread and taken with sigwait); `on_ready` gets the two base URLs once both listeners are
// bound. Errors: a store that cannot be opened or read (nothing listens then); "cannot listen on
// HOST:PORT: bind: REASON" (a port another program listens on is refused, never shared; for a
// kept address the text says where it was kept and names the flags that choose others); a
// kept-addresses file that cannot be read or written; a
// commit that failed while serving (the stack stops then, as memory may hold what the store
// does not).
base::Result<void> Serve(const ServeOptions& options,
                         const std::function<void(const std::string& service_url,
                                                  const std::string& registry_url)>& on_ready);

}  // namespace stack
