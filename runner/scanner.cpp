#include "runner/scanner.h"

#include <fmt/format.h>

namespace runner {

namespace {
constexpr size_t kReadSize = 1024;

void dropCarriageReturn(std::string* line) {
  if (!line->empty() && line->back() == '\r') line->pop_back();
}

// The last `limit` bytes of what was collected; trimmed in batches so that appending stays
// linear.
class Tail {
 public:
  explicit Tail(size_t limit) : limit_(limit) {}
  void AddLine(std::string_view line) {
    if (limit_ == 0) return;
    if (any_) text_ += '\n';
    any_ = true;
    // Only the end of a long line can be part of the tail.
    if (line.size() > limit_) {
      line.remove_prefix(line.size() - limit_);
      cut_ = true;
    }
    text_.append(line);
    if (text_.size() > 2 * limit_) trim();
  }
  std::string Take() {
    trim();
    return cut_ ? "...\n" + text_ : text_;
  }

 private:
  void trim() {
    if (text_.size() <= limit_) return;
    text_.erase(0, text_.size() - limit_);
    cut_ = true;
  }
  size_t limit_;
  std::string text_;
  bool any_ = false;
  bool cut_ = false;
};
}  // namespace

bool ShouldEmitPartialLine(std::string_view buffered, bool json_guard) {
  if (buffered.empty()) return false;
  if (!json_guard) return true;
  size_t first = buffered.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return true;
  return buffered[first] != '{' && buffered[first] != '[';
}

base::Result<std::string> ScanCommandPipe(const ReadFunc& read, const LineFunc& on_line,
                                          const LineFunc& on_partial, const ScanOptions& options) {
  const size_t max_line = options.max_line > 0 ? options.max_line : kMaxOutputLineBytes;
  std::string line;
  bool shown_early = false;  // part of `line` already went to on_partial
  bool dropping = false;     // the current line was cut: skip to its newline
  Tail tail(options.collect_limit);
  auto finishLine = [&] {
    dropCarriageReturn(&line);
    tail.AddLine(line);
    if (shown_early) {
      on_partial("\n");
    } else if (on_line) {
      on_line(line);
    }
    line.clear();
    shown_early = false;
  };
  // Appends `piece` (no newline in it) to the unfinished line, and cuts the line once it is too
  // long. A line whose newline is still to come (not `ends_line`) may start to show early.
  auto addToLine = [&](std::string_view piece, bool ends_line) {
    if (dropping || piece.empty()) return;
    bool cut = line.size() + piece.size() > max_line;
    if (cut) piece = piece.substr(0, max_line - line.size());
    line.append(piece);
    if (on_partial) {
      // Once a line has started to show, the rest of it must follow, or the shown text would
      // have a hole; the guard only decides whether a line may start early.
      if (shown_early) {
        if (!piece.empty()) on_partial(piece);
      } else if (!ends_line && ShouldEmitPartialLine(line, options.json_guard)) {
        on_partial(line);
        shown_early = true;
      }
    }
    if (cut) {
      finishLine();
      dropping = true;
      if (options.on_cut) {
        options.on_cut(
            fmt::format("line longer than {} bytes: the rest of it is dropped", max_line));
      }
    }
  };

  char buf[kReadSize];
  for (;;) {
    size_t n = TRY(read(std::span<char>(buf, sizeof buf)));
    if (n == 0) break;
    std::string_view chunk(buf, n);
    for (size_t nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n')) {
      addToLine(chunk.substr(0, nl), true);
      if (dropping) {
        dropping = false;
      } else {
        finishLine();
      }
      chunk.remove_prefix(nl + 1);
    }
    addToLine(chunk, false);
  }
  if (!line.empty()) {
    dropCarriageReturn(&line);
    tail.AddLine(line);
    if (!shown_early && on_line) on_line(line);
  }
  return tail.Take();
}

}  // namespace runner
