// Local-stack init (the identity registry on this machine).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "vrelid/registry/registry_client.h"
#include "workspace/init_connect.h"

namespace workspace {

struct LocalInitOptions {
  std::string dir;
  std::string service_url;
  std::string registry_url;
  std::string alias;  // required
  std::string role;
  std::string human_name;
  std::string agent_type;
  std::string start_hint;  // how to start the local stack, named when it is not reachable
  // The flags this run was given that a rerun needs too (the URLs), after `--alias <alias>`.
  std::vector<std::string> rerun_flags;
};
// An agent key, the namespace "local" and its team "default" (keys in the user's store), a
// certificate, then the connect.
base::Result<ConnectOutput> RunImplicitLocalInit(const base::Context& ctx,
                                                 const LocalInitOptions& o, Report& report);

// Before a bound directory connects again to a local stack: when this HOME holds the key of the
// certificate's team and of its namespace, what the registry lacks (after the stack restarted it
// knows nothing) is registered again: the namespace, the team pinned to the same key and the
// directory's own certificate. Nothing is registered when the team key is elsewhere.
base::Result<void> RestoreLocalRegistration(const base::Context& ctx, std::string_view dir,
                                            std::string_view registry_url, Report& report);

// The directory's global identity at the registry `url` as the directory knows it: registered
// again from the log it kept (with a rotation cut short after its key became the active one)
// when the registry lost it, its log brought up to date when the registry holds an earlier part
// of it, its address registered when missing. An error says why the registry's log cannot be
// brought to the directory's. Nothing happens for a directory without a self-held global
// identity whose namespace key is in this HOME.
base::Result<void> RestoreGlobalIdentity(const base::Context& ctx, std::string_view dir,
                                         vrelid::RegistryClient& registry, const std::string& url,
                                         Report& report);

}  // namespace workspace
