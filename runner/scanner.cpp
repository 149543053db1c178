#include "runner/scanner.h"

namespace runner {

namespace {
constexpr size_t kReadSize = 1024;

void dropCarriageReturn(std::string* line) {
  if (!line->empty() && line->back() == '\r') line->pop_back();
}
}  // namespace

bool ShouldEmitPartialLine(std::string_view buffered, bool json_guard) {
  if (buffered.empty()) return false;
  if (!json_guard) return true;
  size_t first = buffered.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return true;
  return buffered[first] != '{' && buffered[first] != '[';
}

base::Result<std::string> ScanCommandPipe(const ReadFunc& read, const LineFunc& on_line,
                                          const LineFunc& on_partial, bool collect,
                                          bool json_guard) {
  std::string line;
  bool shown_early = false;  // part of `line` already went to on_partial
  std::string collected;
  bool any_collected = false;
  auto finishLine = [&] {
    dropCarriageReturn(&line);
    if (collect) {
      if (any_collected) collected += '\n';
      collected += line;
      any_collected = true;
    }
  };

  char buf[kReadSize];
  for (;;) {
    size_t n = TRY(read(std::span<char>(buf, sizeof buf)));
    if (n == 0) break;
    std::string_view chunk(buf, n);
    for (size_t nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n')) {
      std::string_view head = chunk.substr(0, nl);
      line.append(head);
      if (shown_early && !head.empty()) on_partial(head);
      finishLine();
      if (shown_early) {
        on_partial("\n");
      } else if (on_line) {
        on_line(line);
      }
      line.clear();
      shown_early = false;
      chunk.remove_prefix(nl + 1);
    }
    if (chunk.empty()) continue;
    line.append(chunk);
    if (!on_partial) continue;
    // Once a line has started to show, the rest of it must follow, or the shown text would
    // have a hole; the guard only decides whether a line may start early.
    if (shown_early) {
      on_partial(chunk);
    } else if (ShouldEmitPartialLine(line, json_guard)) {
      on_partial(chunk);
      shown_early = true;
    }
  }
  if (!line.empty()) {
    finishLine();
    if (!shown_early && on_line) on_line(line);
  }
  return collected;
}

}  // namespace runner
