// Cuts a child program's output into complete lines and early chunks of unfinished lines, so
// that prose an agent prints word by word shows as it comes while machine-readable lines wait
// for their newline. Nothing a program prints can make the reader keep more than one bounded
// line: a longer line is cut and the rest of it dropped.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace runner {

// Receives one complete line (without its line end) or one chunk of text.
using LineFunc = std::function<void(std::string_view)>;

// Reads up to buf.size() bytes; returns their count, or 0 at the end of the input.
using ReadFunc = std::function<base::Result<size_t>(std::span<char>)>;

// Whether the unfinished line `buffered` may be shown before its newline: never when empty;
// always without `json_guard`; with it, unless the line (after leading blanks, tabs and carriage
// returns) starts with "{" or "[".
bool ShouldEmitPartialLine(std::string_view buffered, bool json_guard);

// The longest output line the runner keeps, and the most of a program's collected text it keeps.
inline constexpr size_t kMaxOutputLineBytes = size_t{4} << 20;
inline constexpr size_t kMaxCollectedBytes = 4096;

struct ScanOptions {
  bool json_guard = false;
  // Collect the lines (joined by "\n") for the result, keeping only the last `collect_limit`
  // bytes; 0 collects nothing.
  size_t collect_limit = 0;
  // Lines longer than this are cut: the first `max_line` bytes count as the line and the rest,
  // up to its newline, is dropped.
  size_t max_line = kMaxOutputLineBytes;
  // Told once for each line that was cut, after its kept part was delivered.
  LineFunc on_cut = {};
};

// Reads `read` to its end in reads of up to 1024 bytes. Complete lines (one trailing carriage
// return removed) go to `on_line`; while a line is unfinished, the bytes read so far go to
// `on_partial` when ShouldEmitPartialLine allows it, and from then on the rest of that line
// follows through `on_partial` too, ending with "\n" instead of an `on_line` call. A last line
// without newline counts as complete. Either callback may be empty. The result is the
// collected tail (see ScanOptions), prefixed with "...\n" when earlier text was dropped. A read
// error is returned as is.
base::Result<std::string> ScanCommandPipe(const ReadFunc& read, const LineFunc& on_line,
                                          const LineFunc& on_partial, const ScanOptions& options);

}  // namespace runner
