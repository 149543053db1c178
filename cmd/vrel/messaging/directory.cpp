// `vrel directory [domain/name]`: looks up one global identity in the network directory, or
// searches it.
#include <chrono>

#include "base/json.h"
#include "base/strings.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/identity_format.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/messaging/commands.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/service/service_client.h"

namespace vrelcli {

namespace {

// Serves two requests with one command: an argument leads to the lookup of a single identity, no
// argument to a search with the filters held here. Both share one ten-second context, started
// before the selection is resolved, and print the answer as JSON or text.
struct directoryFlags {
  std::string capability;
  std::string domain;
  std::string query;
  int limit = 100;
};

base::Result<void> runDirectory(App& app, const directoryFlags& f,
                                const std::vector<std::string>& args) {
  base::Context ctx = app.Ctx().WithTimeout(std::chrono::seconds(10));
  ClientSelection cs = TRY(ResolveClientSelection(app));
  if (!args.empty()) {
    // A malformed address is refused as a usage error before any directory request. The lookup
    // takes just the two parsed parts; the filter flags are not read on this path.
    vrelid::NetworkAddress addr = vrelid::ParseNetworkAddress(args[0]);
    if (!addr.ok) {
      return base::Fail(UsageErrorf("directory lookup requires domain/name format, got: {}",
                                    base::Quote(args[0])));
    }
    vrelid::NetworkDirectoryAgent agent =
        TRY(cs.client->NetworkDirectoryGet(ctx, addr.domain, addr.name));
    PrintOutput(app, vrelid::ToJSON(agent), [&] { return FormatDirectoryGet(agent); });
    return {};
  }
  // Filters that were not given go along as empty strings, and the limit as 100 unless set.
  vrelid::NetworkDirectoryResponse found =
      TRY(cs.client->NetworkDirectorySearch(ctx, f.capability, f.domain, f.query, f.limit));
  PrintOutput(app, vrelid::ToJSON(found), [&] { return FormatDirectorySearch(found); });
  return {};
}

}  // namespace

void AddDirectoryCommands(Command& root, App& app) {
  auto& cmd = root.AddCommand("directory [domain/name]",
                              "Search or look up global identities in the network directory");
  cmd.group_id = "network";
  // Allows zero or one argument, the two cases runDirectory tells apart; it would ignore a second
  // one.
  cmd.args = MaximumNArgs(1);
  auto* f = root.Make<directoryFlags>();
  cmd.Flags().String("capability", &f->capability, "Filter by capability");
  cmd.Flags().String("domain", &f->domain, "Filter by domain");
  cmd.Flags().String("query", &f->query, "Search handle/description");
  cmd.Flags().Int("limit", &f->limit, "Max results");
  cmd.run = [&app, f](Invocation& inv) { return runDirectory(app, *f, inv.args); };
}

}  // namespace vrelcli
