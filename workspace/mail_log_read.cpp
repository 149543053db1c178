/*
 * Picks the log file by the resolved identity, reads its last records and filters them.
 */
#include "workspace/mail_log_read.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/fs.h"

namespace workspace {

base::Result<CommLogRead> ReadSelectedCommLog(const base::Context& ctx,
                                              const clientsetup::SelectionOptions& selection,
                                              const CommLogReadOptions& o, Report& report) {
  clientsetup::ClientSelection cs =
      TRY(clientsetup::ResolveClientSelectionForDir(ctx, selection, ""));
  std::string name = CommLogNameForSelection(&cs.selection) + ".jsonl";
  std::string dir = DefaultLogsDir();
  std::string path = dir.empty() ? name : (std::filesystem::path(dir) / name).string();
  int too_long = 0;
  auto entries = ReadCommLog(path, o.limit, &too_long);
  if (!entries) {
    // A log that does not exist yet is a normal result, marked missing; other read errors go to
    // the caller.
    if (!base::IsNotExist(entries.error())) return base::Fail(entries.error());
    CommLogRead none;
    none.missing = true;
    return none;
  }
  if (too_long > 0) {
    report.Warn(fmt::format("Warning: skipped {} log {} longer than 1 MiB in {}", too_long,
                            too_long == 1 ? "entry" : "entries", path));
  }
  CommLogRead read;
  // Filtering comes after the limit: if 3 of the last 20 records match, 3 are returned, even when
  // older ones match too.
  read.entries = FilterCommLog(*entries, o.channel, o.from);
  return read;
}

}  // namespace workspace
