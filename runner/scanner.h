// Cuts a child program's output into complete lines and early chunks of unfinished lines, so
// that prose an agent prints word by word shows as it comes while machine-readable lines wait
// for their newline.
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

// Reads `read` to its end in reads of up to 1024 bytes. Complete lines (one trailing carriage
// return removed) go to `on_line`; while a line is unfinished, the bytes read so far go to
// `on_partial` when ShouldEmitPartialLine allows it, and from then on the rest of that line
// follows through `on_partial` too, ending with "\n" instead of an `on_line` call. A last line
// without newline counts as complete. Either callback may be empty. With `collect` the
// result is every line joined by "\n"; otherwise empty. A read error is returned as is.
base::Result<std::string> ScanCommandPipe(const ReadFunc& read, const LineFunc& on_line,
                                          const LineFunc& on_partial, bool collect,
                                          bool json_guard);

}  // namespace runner
