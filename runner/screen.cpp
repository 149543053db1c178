#include "runner/screen.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <span>

#include "base/process.h"
#include "base/strings.h"
#include "runner/status.h"
#include "runner/text_width.h"

namespace runner {

using namespace std::chrono_literals;

// A reader of the terminal whose pending read can be cancelled from another task.
class CancellableReader {
 public:
  static base::Result<std::shared_ptr<CancellableReader>> New(int fd) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
      return base::Fail(fmt::format("cancellable reader: {}", std::strerror(errno)));
    }
    return std::shared_ptr<CancellableReader>(new CancellableReader(fd, p[0], p[1]));
  }
  ~CancellableReader() {
    ::close(cancel_r_);
    ::close(cancel_w_);
  }

  struct ReadResult {
    size_t n = 0;
    bool ended = false;  // cancelled, or the end of the input
  };
  base::Result<ReadResult> Read(std::span<char> buf) {
    for (;;) {
      if (cancelled_) return ReadResult{.ended = true};
      pollfd fds[2] = {{fd_, POLLIN, 0}, {cancel_r_, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::Fail(fmt::format("read terminal: {}", std::strerror(errno)));
      }
      if (cancelled_ || (fds[1].revents & POLLIN) != 0) return ReadResult{.ended = true};
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // A terminal that has gone away reads as an input/output error: the input has ended.
      if (n < 0 && errno == EIO) return ReadResult{.ended = true};
      if (n < 0) return base::Fail(fmt::format("read terminal: {}", std::strerror(errno)));
      if (n == 0) return ReadResult{.ended = true};
      return ReadResult{.n = static_cast<size_t>(n)};
    }
  }
  void Cancel() {
    cancelled_ = true;
    char b = 1;
    (void)!::write(cancel_w_, &b, 1);
  }

 private:
  CancellableReader(int fd, int r, int w) : fd_(fd), cancel_r_(r), cancel_w_(w) {}
  int fd_, cancel_r_, cancel_w_;
  std::atomic<bool> cancelled_{false};
};

namespace {

constexpr std::string_view kPasteStart = "\033[200~";
constexpr std::string_view kPasteEnd = "\033[201~";

bool droppable(const ControlEvent& e) {
  return e.type == kControlBufferUpdated || e.type == kControlTypingStarted;
}

// The terminal mode to put back when the process is ended by a signal while a screen is
// started. Only async-signal-safe calls are made from the handler.
constexpr int kRestoreSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
struct SignalRestore {
  std::atomic<bool> armed{false};
  int fd = -1;
  int out_fd = -1;
  struct termios mode {};
  struct sigaction previous[4] = {};
};
SignalRestore g_restore;
std::mutex g_restore_mu;

void restoreOnSignal(int sig) {
  if (g_restore.armed.exchange(false)) {
    ::tcsetattr(g_restore.fd, TCSANOW, &g_restore.mode);
    constexpr char kOff[] = "\033[?2004l\r\n";
    (void)!::write(g_restore.out_fd, kOff, sizeof(kOff) - 1);
  }
  // Hand the signal to whatever was in place before: its handler, ignoring, or the default.
  for (size_t i = 0; i < std::size(kRestoreSignals); ++i) {
    if (kRestoreSignals[i] == sig) ::sigaction(sig, &g_restore.previous[i], nullptr);
  }
  ::raise(sig);
}

void armSignalRestore(int fd, int out_fd, const struct termios& mode) {
  std::lock_guard lock(g_restore_mu);
  if (g_restore.armed) return;
  g_restore.fd = fd;
  g_restore.out_fd = out_fd;
  g_restore.mode = mode;
  struct sigaction sa {};
  sa.sa_handler = restoreOnSignal;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(kRestoreSignals); ++i) {
    ::sigaction(kRestoreSignals[i], &sa, &g_restore.previous[i]);
  }
  g_restore.armed = true;
}

void disarmSignalRestore(int fd) {
  std::lock_guard lock(g_restore_mu);
  if (!g_restore.armed || g_restore.fd != fd) return;
  g_restore.armed = false;
  for (size_t i = 0; i < std::size(kRestoreSignals); ++i) {
    struct sigaction current {};
    ::sigaction(kRestoreSignals[i], nullptr, &current);
    if (current.sa_handler == restoreOnSignal) {
      ::sigaction(kRestoreSignals[i], &g_restore.previous[i], nullptr);
    }
  }
}

template <class F>
struct ScopeExit {
  F f;
  ~ScopeExit() { f(); }
};

}  // namespace

// Every public operation holds the lock for its whole work and writes what it drew in one go
// when it lets go.
#define SCREEN_LOCKED                \
  std::lock_guard screen_lock_(mu_); \
  ScopeExit screen_flush_ {          \
    [this] { flushLocked(); }        \
  }

ScreenController::ScreenController(int input_fd, int output_fd)
    : input_fd_(input_fd), output_fd_(output_fd), prompt_label_(kDefaultInputPromptLabel) {
  styles_ = NewScreenStyles(TerminalBackgroundIsDark(), TerminalAllowsColour());
}

ScreenController::~ScreenController() { (void)Stop(); }

std::shared_ptr<ScreenController> NewScreenController(int input_fd, int output_fd) {
  if (input_fd < 0 || output_fd < 0 || !::isatty(input_fd) || !::isatty(output_fd)) {
    return nullptr;
  }
  return std::make_shared<ScreenController>(input_fd, output_fd);
}

void ScreenController::SetPromptLabel(std::string label) {
  SCREEN_LOCKED;
  prompt_label_ = std::move(label);
}

std::string ScreenController::labelLocked() const {
  return base::IsBlank(prompt_label_) ? std::string(kDefaultInputPromptLabel) : prompt_label_;
}

bool ScreenController::HasPendingInput() {
  std::lock_guard lock(mu_);
  return pending_;
}

bool ScreenController::HasActiveProgram() {
  std::lock_guard lock(mu_);
  return active_;
}

// ---------------------------------------------------------------------------------------------
// Life cycle

base::Result<void> ScreenController::Start() {
  {
    SCREEN_LOCKED;
    if (active_) return {};
    if (base::IsBlank(prompt_label_)) prompt_label_ = std::string(kDefaultInputPromptLabel);
    auto reader = CancellableReader::New(input_fd_);
    if (!reader) return base::Fail(reader.error());
    struct termios saved {};
    if (::tcgetattr(input_fd_, &saved) != 0) {
      return base::Fail(fmt::format("enter raw mode: {}", std::strerror(errno)));
    }
    struct termios raw = saved;
    ::cfmakeraw(&raw);
    if (::tcsetattr(input_fd_, TCSANOW, &raw) != 0) {
      return base::Fail(fmt::format("enter raw mode: {}", std::strerror(errno)));
    }
    active_ = true;
    busy_ = false;
    spinner_frame_ = 0;
    pasting_ = false;
    styles_ = NewScreenStyles(TerminalBackgroundIsDark(), TerminalAllowsColour());
    reader_ = *reader;
    saved_mode_ = saved;
    armSignalRestore(input_fd_, output_fd_, saved);
    writeLocked("\033[?2004h");
    done_ = std::make_shared<Channel<std::optional<base::Error>>>(1);
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    delivery_ctx_ = ctx;
    cancel_delivery_ = cancel;
    renderFooterLocked();
  }
  input_task_ = std::jthread([this, reader = reader_] { runInputLoop(reader); });
  spinner_task_ = std::jthread([this](std::stop_token stop) { runSpinnerLoop(stop); });
  return {};
}

base::Result<void> ScreenController::Stop() {
  std::shared_ptr<CancellableReader> reader;
  std::shared_ptr<Channel<std::optional<base::Error>>> done;
  std::optional<struct termios> saved;
  std::function<void()> cancel_delivery;
  {
    std::lock_guard lock(mu_);
    if (!active_) return {};
    active_ = pending_ = busy_ = false;
    reader = std::move(reader_);
    done = std::move(done_);
    saved = std::exchange(saved_mode_, std::nullopt);
    cancel_delivery = std::move(cancel_delivery_);
  }
  reader->Cancel();
  if (cancel_delivery) cancel_delivery();

  std::optional<base::Error> input_err;
  auto wait = base::Context::Background().WithTimeout(2s);
  if (auto r = done->Receive(wait)) input_err = *r;
  // The reader is cancelled and the delivery of events too, so the task ends promptly.
  if (input_task_.joinable()) input_task_.join();
  spinner_task_.request_stop();
  if (spinner_task_.joinable()) spinner_task_.join();

  {
    SCREEN_LOCKED;
    teardownFooterLocked();
    pasting_ = false;
    writeLocked("\033[?2004l");
  }
  disarmSignalRestore(input_fd_);
  std::optional<base::Error> restore_err;
  if (saved && ::tcsetattr(input_fd_, TCSANOW, &*saved) != 0) {
    restore_err = base::Error::New(fmt::format("restore terminal mode: {}", std::strerror(errno)));
  }
  if (input_err) return base::Fail(*input_err);
  if (restore_err) return base::Fail(*restore_err);
  return {};
}

void ScreenController::runInputLoop(std::shared_ptr<CancellableReader> reader) {
  std::shared_ptr<Channel<std::optional<base::Error>>> done;
  {
    std::lock_guard lock(mu_);
    done = done_;
  }
  std::array<char, 4096> buf;
  for (;;) {
    auto r = reader->Read(buf);
    if (!r) {
      if (done) done->TrySend(r.error());
      return;
    }
    if (r->ended) {
      if (done) done->TrySend(std::nullopt);
      return;
    }
    HandleInput(std::string_view(buf.data(), r->n));
  }
}

void ScreenController::runSpinnerLoop(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  while (!cv.wait_for(lk, stop, 120ms, [] { return false; }) && !stop.stop_requested()) {
    SCREEN_LOCKED;
    if (active_ && busy_) {
      spinner_frame_ = (spinner_frame_ + 1) % 10;
      renderFooterLocked();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Output intake and loop-facing operations

void ScreenController::AppendText(std::string_view text) {
  AppendDisplayText(DisplayKind::kPlain, text);
}

void ScreenController::AppendLine(std::string_view text) {
  AppendDisplayText(DisplayKind::kPlain, std::string(text) + "\n");
}

void ScreenController::AppendDisplayLine(DisplayKind kind, std::string_view text) {
  AppendDisplayText(kind, std::string(text) + "\n");
}

void ScreenController::AppendDisplayText(DisplayKind kind, std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (char c : raw) {
    if (c != '\r') text += c;
  }
  if (text.empty()) return;
  SCREEN_LOCKED;
  std::vector<OutputLine> to_print;
  if (!current_.text.empty() && current_.kind != kind) {
    to_print.push_back(std::move(current_));
    current_ = {};
  }
  if (!current_.has_kind) {
    current_.kind = kind;
    current_.has_kind = true;
  }
  std::vector<std::string> pieces = base::Split(text, "\n");
  if (pieces.size() == 1) {
    current_.text += text;
  } else {
    to_print.push_back({current_.kind, true, current_.text + pieces[0]});
    for (size_t i = 1; i + 1 < pieces.size(); ++i) to_print.push_back({kind, true, pieces[i]});
    current_ = {};
    if (!pieces.back().empty()) current_ = {kind, true, pieces.back()};
  }
  if (!to_print.empty()) committed_any_ = true;
  if (active_) {
    clearFooterLocked();
    for (const auto& line : to_print) printOutputLineLocked(line.kind, line.text);
    renderFooterLocked();
  } else {
    for (const auto& line : to_print) {
      writeLocked(StyleWrappedScreenLine(line.text, line.kind, 0, styles_) + "\n");
    }
  }
}

void ScreenController::SetInputLine(std::string_view line) {
  SCREEN_LOCKED;
  value_ = ToRunes(InputValueFromLine(line, labelLocked()));
  pending_ = !value_.empty();
  cursor_ = static_cast<int>(value_.size());
  desired_column_ = history_index_ = -1;
  renderFooterLocked();
}

void ScreenController::ClearInputLine() {
  std::string label;
  {
    std::lock_guard lock(mu_);
    label = labelLocked();
  }
  SetInputLine(label);
}

void ScreenController::DiscardCurrentDisplayLine() {
  SCREEN_LOCKED;
  current_ = {};
  renderFooterLocked();
}

void ScreenController::SetStatusLine(std::string_view text) {
  SCREEN_LOCKED;
  status_line_ = std::string(text);
  renderFooterLocked();
}

void ScreenController::ClearStatusLine() { SetStatusLine(""); }

void ScreenController::SetBusy(bool busy) {
  SCREEN_LOCKED;
  if (busy_ == busy) return;
  busy_ = busy;
  if (!busy) spinner_frame_ = 0;
  renderFooterLocked();
}

void ScreenController::SetExitConfirmation(bool pending) {
  SCREEN_LOCKED;
  exit_confirm_ = pending;
  renderFooterLocked();
}

// ---------------------------------------------------------------------------------------------
// Drawing

void ScreenController::writeLocked(std::string_view data) { write_buffer_.append(data); }

void ScreenController::flushLocked() {
  if (write_buffer_.empty()) return;
  // A terminal that went away takes nothing more; there is no one to tell.
  (void)base::WriteAll(output_fd_, write_buffer_);
  write_buffer_.clear();
}

int ScreenController::terminalWidthLocked() const {
  struct winsize ws {};
  if (::ioctl(output_fd_, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return 80;
  return ws.ws_col;
}

void ScreenController::renderFooterLocked() {
  if (!active_) return;
  const int width = terminalWidthLocked();
  std::vector<std::string> lines;
  if (!current_.text.empty()) {
    lines = AppendWrappedStyledScreenLine(current_.kind, current_.text, width, styles_);
  }
  if (committed_any_ || !current_.text.empty()) lines.emplace_back();
  PromptLayout layout = BuildPromptLayout(labelLocked(), value_, cursor_, width);
  const int cursor_line = layout.cursor_line + static_cast<int>(lines.size());
  lines.insert(lines.end(), layout.lines.begin(), layout.lines.end());
  lines.emplace_back();
  lines.push_back(RenderStatusBar(status_line_, busy_, spinner_frame_, width, styles_));

  clearFooterLocked();
  writeLocked(ScreenLinesText(lines));
  footer_lines_ = static_cast<int>(lines.size());
  footer_cursor_line_ = cursor_line;
  footer_cursor_col_ = layout.cursor_column;
  if (cursor_line < footer_lines_ - 1) {
    writeLocked(fmt::format("\33[{}A", footer_lines_ - 1 - cursor_line));
  }
  writeLocked("\r");
  if (footer_cursor_col_ > 0) writeLocked(fmt::format("\33[{}C", footer_cursor_col_));
}

void ScreenController::clearFooterLocked() {
  // Also after the screen was marked stopped: the teardown erases the footer still drawn.
  if (footer_lines_ == 0) return;
  writeLocked("\r");
  if (footer_cursor_line_ > 0) writeLocked(fmt::format("\33[{}A", footer_cursor_line_));
  writeLocked("\033[J");
  footer_lines_ = footer_cursor_line_ = footer_cursor_col_ = 0;
}

void ScreenController::teardownFooterLocked() {
  OutputLine partial = std::exchange(current_, {});
  clearFooterLocked();
  if (!partial.text.empty()) {
    printOutputLineLocked(partial.kind, partial.text);
    committed_any_ = true;
  }
  if (!partial.text.empty() || committed_any_) writeLocked("\r");
}

void ScreenController::printOutputLineLocked(DisplayKind kind, std::string_view text) {
  writeLocked(
      ScreenLinesText(AppendWrappedStyledScreenLine(kind, text, terminalWidthLocked(), styles_)));
  writeLocked("\r\n");
}

// ---------------------------------------------------------------------------------------------
// Input

void ScreenController::sendLocked(std::string_view type, std::string text) {
  if (type == kControlBufferUpdated) {
    if (!chunk_events_.empty() && chunk_events_.back().type == kControlBufferUpdated) {
      chunk_events_.back().text = std::move(text);
    } else {
      chunk_events_.push_back({std::string(type), std::move(text)});
    }
    lazy_value_ = false;
    return;
  }
  if (lazy_value_) {
    chunk_events_.back().text = FromRunes(value_);
    lazy_value_ = false;
  }
  chunk_events_.push_back({std::string(type), std::move(text)});
}

// A buffer update whose text is the value when the chunk ends (or when the next event of
// another type is queued).
#define SEND_VALUE_UPDATE()                \
  do {                                     \
    sendLocked(kControlBufferUpdated, ""); \
    lazy_value_ = true;                    \
  } while (0)

void ScreenController::cancelExitConfirmationLocked() {
  if (!exit_confirm_) return;
  exit_confirm_ = false;
  sendLocked(kControlExitCancel);
  redraw_ = true;
}

void ScreenController::insertRuneLocked(char32_t rune) {
  if (exit_confirm_) {
    if (rune == 'y' || rune == 'Y') {
      sendLocked(kControlExitConfirm);
    } else {
      exit_confirm_ = false;
      sendLocked(kControlExitCancel);
    }
    redraw_ = true;
    return;
  }
  cursor_ = std::clamp(cursor_, 0, static_cast<int>(value_.size()));
  value_.insert(value_.begin() + cursor_, rune);
  ++cursor_;
  bool was_pending = pending_;
  pending_ = !value_.empty();
  desired_column_ = history_index_ = -1;
  if (!was_pending) sendLocked(kControlTypingStarted);
  SEND_VALUE_UPDATE();
  redraw_ = true;
}

void ScreenController::backspaceLocked() {
  if (exit_confirm_) {
    cancelExitConfirmationLocked();
    return;
  }
  cursor_ = std::clamp(cursor_, 0, static_cast<int>(value_.size()));
  if (value_.empty() || cursor_ == 0) return;
  value_.erase(value_.begin() + cursor_ - 1);
  --cursor_;
  pending_ = !value_.empty();
  desired_column_ = history_index_ = -1;
  SEND_VALUE_UPDATE();
  redraw_ = true;
}

void ScreenController::submitLocked() {
  if (exit_confirm_) {
    cancelExitConfirmationLocked();
    return;
  }
  std::u32string value = std::exchange(value_, {});
  pasting_ = last_was_cr_ = pending_ = false;
  cursor_ = 0;
  desired_column_ = history_index_ = -1;
  sendLocked(kControlBufferUpdated, "");
  redraw_ = true;
  std::string text = FromRunes(value);
  if (base::IsBlank(text)) return;
  if (history_.empty() || history_.back() != value) history_.push_back(value);
  ControlEvent event = ParseControlSubmission(text);
  sendLocked(event.type, std::move(event.text));
}

void ScreenController::moveHorizontalLocked(int key) {
  if (exit_confirm_) return;
  const int n = static_cast<int>(value_.size());
  switch (key) {
    case 'D':
      if (cursor_ <= 0) return;
      --cursor_;
      desired_column_ = -1;
      break;
    case 'C':
      if (cursor_ >= n) return;
      ++cursor_;
      desired_column_ = -1;
      break;
    case 'H':
      cursor_ = 0;
      desired_column_ = 0;
      break;
    case 'F':
      cursor_ = n;
      desired_column_ = -1;
      break;
  }
  redraw_ = true;
}

void ScreenController::moveVerticalLocked(int delta) {
  if (exit_confirm_) return;
  PromptLayout layout = BuildPromptLayout(labelLocked(), value_, cursor_, terminalWidthLocked());
  const int last = static_cast<int>(layout.visual.size()) - 1;
  const bool at_edge = delta < 0 ? layout.cursor_line <= 0 : layout.cursor_line >= last;
  if (at_edge) {
    if (navigateHistoryLocked(delta)) redraw_ = true;
    return;
  }
  int target = layout.cursor_line + delta;
  if (target < 0 || target > last) return;
  if (desired_column_ == -1) {
    desired_column_ = std::max(layout.cursor_column - layout.label_width, 0);
  }
  cursor_ = CursorIndexForLineColumn(layout, target, desired_column_);
  redraw_ = true;
}

bool ScreenController::navigateHistoryLocked(int delta) {
  const int n = static_cast<int>(history_.size());
  if (delta < 0) {
    if (n == 0) return false;
    if (history_index_ == -1) {
      history_draft_ = value_;
      history_index_ = n - 1;
    } else if (history_index_ > 0) {
      --history_index_;
    } else {
      return false;
    }
    setInputValueLocked(history_[static_cast<size_t>(history_index_)]);
    return true;
  }
  if (history_index_ == -1) return false;
  if (history_index_ >= n - 1) {
    history_index_ = -1;
    setInputValueLocked(history_draft_);
  } else {
    ++history_index_;
    setInputValueLocked(history_[static_cast<size_t>(history_index_)]);
  }
  return true;
}

void ScreenController::setInputValueLocked(std::u32string value) {
  value_ = std::move(value);
  pending_ = !value_.empty();
  cursor_ = static_cast<int>(value_.size());
  desired_column_ = -1;
  SEND_VALUE_UPDATE();
  redraw_ = true;
}

void ScreenController::HandleInput(std::string_view chunk) {
  {
    SCREEN_LOCKED;
    std::string data = std::exchange(pending_bytes_, {});
    data.append(chunk);
    const std::string_view d = data;
    // Text pasted by a terminal without bracketed paste arrives as one long read with carriage
    // returns in it: those are line breaks, not Enter.
    const bool pasted = !pasting_ && d.size() >= 20 && d.find('\r') != std::string_view::npos &&
                        d.find(kPasteStart) == std::string_view::npos;
    size_t i = 0;
    while (i < d.size()) {
      const std::string_view rest = d.substr(i);
      const unsigned char c = static_cast<unsigned char>(d[i]);
      if (c == 0x1B && rest.size() <= 5 &&
          (kPasteStart.starts_with(rest) || kPasteEnd.starts_with(rest))) {
        pending_bytes_ = std::string(rest);
        break;
      }
      if (rest.starts_with(kPasteStart)) {
        pasting_ = true;
        i += kPasteStart.size();
        continue;
      }
      if (rest.starts_with(kPasteEnd)) {
        pasting_ = last_was_cr_ = false;
        i += kPasteEnd.size();
        continue;
      }
      if (pasting_) {
        if (c == '\r') {
          insertRuneLocked('\n');
          if (rest.size() > 1 && rest[1] == '\n') {
            i += 2;
          } else {
            last_was_cr_ = true;
            ++i;
          }
        } else if (c == '\n') {
          if (last_was_cr_) {
            last_was_cr_ = false;
          } else {
            insertRuneLocked('\n');
          }
          ++i;
        } else if (c < 32) {
          last_was_cr_ = false;
          ++i;
        } else {
          last_was_cr_ = false;
          DecodedRune r = DecodeRune(rest);
          insertRuneLocked(r.rune);
          i += r.size;
        }
        continue;
      }
      if (rest.starts_with("\33[13;2u")) {
        insertRuneLocked('\n');
        i += 7;
        continue;
      }
      if (rest.starts_with("\33[27;2;13~")) {
        insertRuneLocked('\n');
        i += 10;
        continue;
      }
      switch (c) {
        case 3:
          sendLocked(exit_confirm_ ? kControlExitConfirm : kControlInterrupt);
          ++i;
          continue;
        case 4:
          sendLocked(exit_confirm_ ? kControlExitConfirm : kControlExitPrompt);
          ++i;
          continue;
        case 8:
        case 127:
          backspaceLocked();
          ++i;
          continue;
        case '\n':
          insertRuneLocked('\n');
          ++i;
          continue;
        case '\r':
          if (pasted) {
            insertRuneLocked('\n');
            i += rest.size() > 1 && rest[1] == '\n' ? 2 : 1;
          } else {
            submitLocked();
            ++i;
          }
          continue;
        case 0x1B:
          if (rest.size() >= 3 && rest[1] == '[') {
            char k = rest[2];
            if (k == 'A' || k == 'B') {
              moveVerticalLocked(k == 'A' ? -1 : 1);
              i += 3;
              continue;
            }
            if (k == 'C' || k == 'D' || k == 'F' || k == 'H') {
              moveHorizontalLocked(k);
              i += 3;
              continue;
            }
            if ((k == '3' || k == '5' || k == '6') && rest.size() >= 4 && rest[3] == '~') {
              i += 4;
              continue;
            }
          }
          // A lone Escape or a sequence we do not know: only the escape byte is taken.
          cancelExitConfirmationLocked();
          ++i;
          continue;
        default:
          break;
      }
      if (c < 32) {
        ++i;
        continue;
      }
      DecodedRune r = DecodeRune(rest);
      insertRuneLocked(r.rune);
      i += r.size;
    }

    if (lazy_value_) chunk_events_.back().text = FromRunes(value_);
    lazy_value_ = false;
    // Buffer updates and typing marks may be dropped when the loop's queue is full; what the
    // user submitted or pressed waits for room, in order.
    for (ControlEvent& e : chunk_events_) {
      if (!overflow_.empty() || !events_.TrySend(e)) {
        if (!droppable(e) || !overflow_.empty()) overflow_.push_back(std::move(e));
      }
    }
    chunk_events_.clear();
    if (redraw_) renderFooterLocked();
    redraw_ = false;
  }
  deliverOverflow();
}

void ScreenController::deliverOverflow() {
  std::lock_guard delivery(overflow_mu_);
  for (;;) {
    ControlEvent event;
    base::Context ctx = base::Context::Background();
    {
      std::lock_guard lock(mu_);
      if (overflow_.empty()) return;
      event = std::move(overflow_.front());
      overflow_.erase(overflow_.begin());
      ctx = delivery_ctx_;
    }
    if (!events_.Send(ctx, std::move(event))) return;
  }
}

}  // namespace runner
