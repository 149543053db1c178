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
#include "base/terminal_text.h"
#include "runner/status.h"
#include "runner/text_width.h"

namespace runner {

using namespace std::chrono_literals;

// A reader of the terminal whose pending read can be cancelled from another task.
class CancellableReader {
 public:
  static base::Result<std::shared_ptr<CancellableReader>> New(int fd) {
    int p[2], w[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
      return base::Fail(fmt::format("cancellable reader: {}", std::strerror(errno)));
    }
    if (::pipe2(w, O_CLOEXEC | O_NONBLOCK) != 0) {
      int code = errno;
      ::close(p[0]);
      ::close(p[1]);
      return base::Fail(fmt::format("cancellable reader: {}", std::strerror(code)));
    }
    return std::shared_ptr<CancellableReader>(new CancellableReader(fd, p[0], p[1], w[0], w[1]));
  }
  ~CancellableReader() {
    ::close(cancel_r_);
    ::close(cancel_w_);
    ::close(resize_r_);
    ::close(resize_w_);
  }

  struct ReadResult {
    size_t n = 0;
    bool ended = false;    // cancelled, or the end of the input
    bool resized = false;  // the terminal changed its size; nothing was read
  };
  base::Result<ReadResult> Read(std::span<char> buf) {
    for (;;) {
      if (cancelled_) return ReadResult{.ended = true};
      pollfd fds[3] = {{fd_, POLLIN, 0}, {cancel_r_, POLLIN, 0}, {resize_r_, POLLIN, 0}};
      int r = ::poll(fds, 3, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::Fail(fmt::format("read terminal: {}", std::strerror(errno)));
      }
      if (cancelled_ || (fds[1].revents & POLLIN) != 0) return ReadResult{.ended = true};
      if ((fds[2].revents & POLLIN) != 0) {
        char drain[64];
        while (::read(resize_r_, drain, sizeof(drain)) > 0) {
        }
        return ReadResult{.resized = true};
      }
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
  // More input is waiting to be read right now.
  bool Ready() const {
    pollfd fd = {fd_, POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
  }
  // Written to from the SIGWINCH handler.
  int ResizeFd() const { return resize_w_; }

 private:
  CancellableReader(int fd, int r, int w, int rr, int rw)
      : fd_(fd), cancel_r_(r), cancel_w_(w), resize_r_(rr), resize_w_(rw) {}
  int fd_, cancel_r_, cancel_w_, resize_r_, resize_w_;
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

// Terminal size changes reach the input task through a pipe; the handler only writes to it.
std::atomic<int> g_resize_fd{-1};

// A stop (Ctrl-Z, SIGTSTP) gives the terminal its mode back before the process stops, and sets
// the screen's mode up again once it continues; the resize pipe then has the footer redrawn.
struct sigaction g_previous_tstp {};

void onStop(int) {
  int saved_errno = errno;
  struct termios screen_mode {};
  bool restored = false;
  if (g_restore.armed.load() && ::tcgetattr(g_restore.fd, &screen_mode) == 0) {
    ::tcsetattr(g_restore.fd, TCSANOW, &g_restore.mode);
    constexpr char kOff[] = "\033[?2004l\r\n";
    (void)!::write(g_restore.out_fd, kOff, sizeof(kOff) - 1);
    restored = true;
  }
  // Stop now, with the default action, and carry on here once continued.
  struct sigaction dfl {
  }, ours{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGTSTP, &dfl, &ours);
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  ::pthread_sigmask(SIG_UNBLOCK, &tstp, nullptr);
  ::raise(SIGTSTP);
  ::sigaction(SIGTSTP, &ours, nullptr);
  if (restored && g_restore.armed.load()) {
    ::tcsetattr(g_restore.fd, TCSANOW, &screen_mode);
    constexpr char kOn[] = "\033[?2004h";
    (void)!::write(g_restore.out_fd, kOn, sizeof(kOn) - 1);
    int fd = g_resize_fd.load();
    if (fd >= 0) {
      char b = 1;
      (void)!::write(fd, &b, 1);
    }
  }
  errno = saved_errno;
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
  struct sigaction stop {};
  stop.sa_handler = onStop;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = SA_RESTART;
  ::sigaction(SIGTSTP, &stop, &g_previous_tstp);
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
  struct sigaction current {};
  ::sigaction(SIGTSTP, nullptr, &current);
  if (current.sa_handler == onStop) ::sigaction(SIGTSTP, &g_previous_tstp, nullptr);
}
struct sigaction g_previous_winch {};

void onWinch(int) {
  int fd = g_resize_fd.load();
  if (fd >= 0) {
    char b = 1;
    (void)!::write(fd, &b, 1);
  }
}

void watchResize(int fd) {
  g_resize_fd = fd;
  struct sigaction sa {};
  sa.sa_handler = onWinch;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &sa, &g_previous_winch);
}

void unwatchResize() {
  g_resize_fd = -1;
  ::sigaction(SIGWINCH, &g_previous_winch, nullptr);
}

// Rows one drawn line of `width` columns takes on a terminal `columns` wide that rewraps it.
int rowsAt(int width, int columns) {
  if (columns <= 0 || width <= columns) return 1;
  return (width + columns - 1) / columns;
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
    watchResize(reader_->ResizeFd());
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

void ScreenController::HandleResize() {
  SCREEN_LOCKED;
  if (!active_) return;
  const int width = terminalWidthLocked();
  if (footer_lines_ > 0) {
    // A terminal that rewraps its lines on a resize has moved the cursor by as many rows as the
    // drawn footer lines now take.
    int up = 0;
    for (int i = 0; i < footer_cursor_line_ && i < static_cast<int>(footer_widths_.size()); ++i) {
      up += rowsAt(footer_widths_[static_cast<size_t>(i)], width);
    }
    if (width > 0) up += footer_cursor_col_ / width;
    writeLocked("\r");
    if (up > 0) writeLocked(fmt::format("\33[{}A", up));
    writeLocked("\033[J");
    footer_lines_ = footer_cursor_line_ = footer_cursor_col_ = 0;
  }
  renderFooterLocked();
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
  unwatchResize();
  spinner_cv_.notify_all();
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
    paste_buf_.clear();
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
    if (r->resized) {
      HandleResize();
      continue;
    }
    HandleInput(std::string_view(buf.data(), r->n), reader->Ready());
  }
}

void ScreenController::runSpinnerLoop(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested()) {
    // While nothing spins the task sleeps until the screen turns busy: no timer wakes it.
    if (!spinner_cv_.wait(lk, stop, [&] { return active_ && busy_; })) return;
    if (spinner_cv_.wait_for(lk, stop, 120ms, [&] { return !(active_ && busy_); })) continue;
    if (stop.stop_requested()) return;
    spinner_frame_ = (spinner_frame_ + 1) % 10;
    renderFooterLocked();
    flushLocked();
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
  std::string stripped;
  stripped.reserve(raw.size());
  for (char c : raw) {
    if (c != '\r') stripped += c;
  }
  // Escaped here, where everything shown enters the screen: agent output that echoes a peer's
  // escape sequences cannot retitle, clear or switch the terminal. Colours are added later, by
  // the styles, around text that is already safe.
  std::string escaped = EscapeTerminalControls(stripped);
  // A tab is four columns wherever it is measured; written raw, the terminal would move to its
  // next tab stop instead and the line would take more room than counted.
  std::string text;
  text.reserve(escaped.size());
  for (char c : escaped) {
    if (c == '\t') {
      text += "    ";
    } else {
      text += c;
    }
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
  std::u32string value = ToRunes(InputValueFromLine(line, labelLocked()));
  // The loop echoes every buffer update back: the value it already has keeps its cursor and
  // costs no redraw.
  if (value == value_) return;
  value_ = std::move(value);
  valueChangedLocked();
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
  std::string line = base::SafeTerminalLine(text);
  if (line == status_line_) return;
  status_line_ = std::move(line);
  renderFooterLocked();
}

void ScreenController::ClearStatusLine() { SetStatusLine(""); }

void ScreenController::SetBusy(bool busy) {
  SCREEN_LOCKED;
  if (busy_ == busy) return;
  busy_ = busy;
  if (!busy) spinner_frame_ = 0;
  spinner_cv_.notify_all();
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

int ScreenController::terminalRowsLocked() const {
  struct winsize ws {};
  if (::ioctl(output_fd_, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0) return 24;
  return ws.ws_row;
}

const PromptLayout& ScreenController::promptLayoutLocked(int width) {
  std::string label = labelLocked();
  if (!layout_ || layout_version_ != value_version_ || layout_width_ != width ||
      layout_label_ != label) {
    layout_ = BuildPromptLayout(label, value_, 0, width);
    layout_version_ = value_version_;
    layout_width_ = width;
    layout_label_ = std::move(label);
  }
  return *layout_;
}

void ScreenController::renderFooterLocked() {
  if (!active_) return;
  const int width = terminalWidthLocked();
  const int rows = terminalRowsLocked();
  std::vector<std::string> lines;
  std::vector<int> widths;
  auto add = [&](std::string line, int w) {
    lines.push_back(std::move(line));
    widths.push_back(w);
  };

  // The footer never takes more rows than the terminal has: moving up to redraw it could not
  // reach lines scrolled off the top, and they would stay behind as copies. The partial output
  // line shows its last rows, the prompt the rows around the cursor.
  const int fixed = 2;  // the blank line and the status bar
  const bool separator = committed_any_ || !current_.text.empty();
  const int room = std::max(rows - 1 - fixed - (separator ? 1 : 0), 1);
  if (!current_.text.empty()) {
    // Only the tail of a very long partial line can be shown; wrap no more than that.
    std::string_view text = current_.text;
    const size_t keep = static_cast<size_t>(std::max(width, 1)) * 4 * static_cast<size_t>(rows);
    if (text.size() > keep) {
      size_t from = text.size() - keep;
      while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
      text.remove_prefix(from);
    }
    std::vector<std::string> wrapped = WrapScreenLine(current_.kind, text, width);
    const int max_partial = std::max(room / 3, room > 1 ? 1 : 0);
    size_t first = wrapped.size() > static_cast<size_t>(max_partial)
                       ? wrapped.size() - static_cast<size_t>(max_partial)
                       : 0;
    for (size_t i = first; i < wrapped.size(); ++i) {
      add(StyleWrappedScreenLine(wrapped[i], current_.kind, static_cast<int>(i), styles_),
          DisplayWidth(wrapped[i]));
    }
  }
  if (separator) add("", 0);

  const PromptLayout& layout = promptLayoutLocked(width);
  const int cursor = std::clamp(cursor_, 0, static_cast<int>(value_.size()));
  const PromptCursorPos pos = layout.positions[static_cast<size_t>(cursor)];
  const int total = static_cast<int>(layout.lines.size());
  const int window = std::max(room - static_cast<int>(lines.size()) + (separator ? 1 : 0), 1);
  int from = 0;
  if (total > window) from = std::clamp(pos.line - (window - 1), 0, total - window);
  const int to = std::min(total, from + window);
  const int cursor_line = pos.line - from + static_cast<int>(lines.size());
  for (int i = from; i < to; ++i) {
    const std::string& l = layout.lines[static_cast<size_t>(i)];
    add(l, DisplayWidth(l));
  }
  add("", 0);
  add(RenderStatusBar(status_line_, busy_, spinner_frame_, width, styles_), std::max(width, 1));

  clearFooterLocked();
  writeLocked(ScreenLinesText(lines));
  footer_lines_ = static_cast<int>(lines.size());
  footer_widths_ = std::move(widths);
  footer_cursor_line_ = cursor_line;
  footer_cursor_col_ = std::min(pos.column, std::max(width - 1, 0));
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
  if (collecting_) {
    if (exit_confirm_) cancelExitConfirmationLocked();
    if (value_.size() + paste_buf_.size() < kMaxInputRunes) paste_buf_.push_back(rune);
    return;
  }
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
  if (value_.size() >= kMaxInputRunes) return;
  cursor_ = std::clamp(cursor_, 0, static_cast<int>(value_.size()));
  value_.insert(value_.begin() + cursor_, rune);
  valueChangedLocked();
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
  valueChangedLocked();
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
  // A buffer update still waiting in this chunk is superseded by the submission.
  if (lazy_value_ && !chunk_events_.empty() && chunk_events_.back().type == kControlBufferUpdated) {
    chunk_events_.pop_back();
    lazy_value_ = false;
  }
  std::u32string value = std::exchange(value_, {});
  valueChangedLocked();
  pasting_ = last_was_cr_ = pending_ = false;
  cursor_ = 0;
  desired_column_ = history_index_ = -1;
  redraw_ = true;
  std::string text = FromRunes(value);
  if (base::IsBlank(text)) {
    sendLocked(kControlBufferUpdated, "");
    return;
  }
  if (history_.empty() || history_.back() != value) history_.push_back(value);
  // The submission goes before the emptied buffer: in a paused loop the empty buffer alone
  // means "resume", and a wake waiting there would run before the prompt was read.
  ControlEvent event = ParseControlSubmission(text);
  sendLocked(event.type, std::move(event.text));
  sendLocked(kControlBufferUpdated, "");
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
  const PromptLayout& layout = promptLayoutLocked(terminalWidthLocked());
  const PromptCursorPos pos =
      layout
          .positions[static_cast<size_t>(std::clamp(cursor_, 0, static_cast<int>(value_.size())))];
  const int last = static_cast<int>(layout.visual.size()) - 1;
  const bool at_edge = delta < 0 ? pos.line <= 0 : pos.line >= last;
  if (at_edge) {
    if (navigateHistoryLocked(delta)) redraw_ = true;
    return;
  }
  int target = pos.line + delta;
  if (target < 0 || target > last) return;
  if (desired_column_ == -1) {
    desired_column_ = std::max(pos.column - layout.label_width, 0);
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

void ScreenController::flushPasteLocked() {
  if (paste_buf_.empty()) return;
  cursor_ = std::clamp(cursor_, 0, static_cast<int>(value_.size()));
  value_.insert(static_cast<size_t>(cursor_), paste_buf_);
  valueChangedLocked();
  cursor_ += static_cast<int>(paste_buf_.size());
  paste_buf_.clear();
  bool was_pending = pending_;
  pending_ = !value_.empty();
  desired_column_ = history_index_ = -1;
  if (!was_pending) sendLocked(kControlTypingStarted);
  SEND_VALUE_UPDATE();
  redraw_ = true;
}

void ScreenController::setInputValueLocked(std::u32string value) {
  value_ = std::move(value);
  valueChangedLocked();
  pending_ = !value_.empty();
  cursor_ = static_cast<int>(value_.size());
  desired_column_ = -1;
  SEND_VALUE_UPDATE();
  redraw_ = true;
}

size_t ScreenController::handleEscapeLocked(std::string_view rest, bool chunk_ends_here) {
  // Sequences that end in the next read are kept for it, up to a bound: a stray "ESC [" with
  // no final byte must not swallow the input forever.
  constexpr size_t kMaxPending = 64;
  auto incomplete = [&]() -> size_t {
    if (rest.size() >= kMaxPending) return 1;  // give up on it: drop the escape byte alone
    return 0;
  };
  if (rest.size() == 1) {
    // A lone Escape key (a sequence is written in one piece).
    if (!chunk_ends_here) return 0;
    cancelExitConfirmationLocked();
    return 1;
  }
  const char kind = rest[1];
  if (kind == '[') {
    // CSI: parameters (0x30-0x3F), intermediates (0x20-0x2F), one final byte (0x40-0x7E).
    size_t i = 2;
    while (i < rest.size() && rest[i] >= 0x30 && rest[i] <= 0x3F) ++i;
    const std::string_view params = rest.substr(2, i - 2);
    while (i < rest.size() && rest[i] >= 0x20 && rest[i] <= 0x2F) ++i;
    if (i >= rest.size()) return incomplete();
    const char final = rest[i];
    if (final < 0x40 || final > 0x7E) return 2;  // malformed: drop "ESC [", read on
    const size_t taken = i + 1;
    std::string_view first = params.substr(0, params.find(';'));
    switch (final) {
      case 'A':
      case 'B':
        moveVerticalLocked(final == 'A' ? -1 : 1);
        break;
      case 'C':
      case 'D':
      case 'H':
      case 'F':
        // Modifiers (Ctrl, Shift, Alt: "1;5D") move the same way.
        moveHorizontalLocked(final);
        break;
      case '~':
        if (first == "200") {
          pasting_ = true;
        } else if (first == "1" || first == "7") {
          moveHorizontalLocked('H');
        } else if (first == "4" || first == "8") {
          moveHorizontalLocked('F');
        } else if (params == "27;2;13") {
          insertRuneLocked('\n');  // Shift+Enter
        }
        break;
      case 'u':
        if (params == "13;2") insertRuneLocked('\n');  // Shift+Enter
        break;
      default:
        break;  // function keys, focus reports, answers to queries: recognised, ignored
    }
    return taken;
  }
  if (kind == 'O') {
    // SS3: arrows, Home and End in application mode, F1-F4.
    if (rest.size() < 3) return incomplete();
    switch (rest[2]) {
      case 'A':
      case 'B':
        moveVerticalLocked(rest[2] == 'A' ? -1 : 1);
        break;
      case 'C':
      case 'D':
      case 'H':
      case 'F':
        moveHorizontalLocked(rest[2]);
        break;
      default:
        break;
    }
    return 3;
  }
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
    // A string (an answer to a query): up to BEL or ESC \.
    for (size_t i = 2; i < rest.size(); ++i) {
      if (rest[i] == '\a') return i + 1;
      if (rest[i] == '\33' && i + 1 < rest.size() && rest[i + 1] == '\\') return i + 2;
    }
    return incomplete();
  }
  // Alt+key: the escape byte and the whole character after it.
  if (static_cast<unsigned char>(kind) < 0x20) return 1;  // ESC then a control: take ESC only
  return 1 + DecodeRune(rest.substr(1)).size;
}

void ScreenController::HandleInput(std::string_view chunk, bool more_pending) {
  {
    SCREEN_LOCKED;
    std::string data = std::exchange(pending_bytes_, {});
    data.append(chunk);
    const std::string_view d = data;
    // Text pasted by a terminal without bracketed paste arrives as one long read with carriage
    // returns in it: those are line breaks, not Enter.
    const bool pasted = !pasting_ && d.size() >= 20 && d.find('\r') != std::string_view::npos &&
                        d.find(kPasteStart) == std::string_view::npos;
    collecting_ = pasted || pasting_;
    size_t i = 0;
    while (i < d.size()) {
      const std::string_view rest = d.substr(i);
      size_t taken = pasting_ ? pasteStepLocked(rest) : typedStepLocked(rest, pasted);
      if (taken == 0) {
        pending_bytes_ = std::string(rest);
        break;
      }
      i += taken;
    }
    collecting_ = false;
    // A paste in progress is put into the value when it ends.
    if (!pasting_) flushPasteLocked();
    sendChunkEventsLocked(more_pending);
  }
  deliverOverflow();
}

size_t ScreenController::pasteStepLocked(std::string_view rest) {
  const unsigned char c = static_cast<unsigned char>(rest[0]);
  collecting_ = true;
  if (c == 0x1B && rest.size() < kPasteEnd.size() && kPasteEnd.starts_with(rest)) return 0;
  if (rest.starts_with(kPasteEnd)) {
    pasting_ = last_was_cr_ = collecting_ = false;
    flushPasteLocked();
    return kPasteEnd.size();
  }
  if (c == '\r') {
    insertRuneLocked('\n');
    if (rest.size() > 1 && rest[1] == '\n') return 2;
    last_was_cr_ = true;
    return 1;
  }
  if (c == '\n') {
    if (last_was_cr_) {
      last_was_cr_ = false;
    } else {
      insertRuneLocked('\n');
    }
    return 1;
  }
  last_was_cr_ = false;
  DecodedRune r = DecodeRune(rest);
  // Control characters (a tab too), DEL and C1 controls are not text: a paste never carries
  // them into the prompt.
  if (r.rune < 0x20 || (r.rune >= 0x7F && r.rune < 0xA0)) return r.size;
  insertRuneLocked(r.rune);
  return r.size;
}

size_t ScreenController::typedStepLocked(std::string_view rest, bool pasted) {
  const unsigned char c = static_cast<unsigned char>(rest[0]);
  if (c == 0x1B) {
    if (rest.starts_with(kPasteStart)) {
      pasting_ = collecting_ = true;
      return kPasteStart.size();
    }
    flushPasteLocked();
    return handleEscapeLocked(rest, true);
  }
  switch (c) {
    case 3:
      flushPasteLocked();
      sendLocked(exit_confirm_ ? kControlExitConfirm : kControlInterrupt);
      return 1;
    case 4:
      flushPasteLocked();
      sendLocked(exit_confirm_ ? kControlExitConfirm : kControlExitPrompt);
      return 1;
    case 8:
    case 127:
      flushPasteLocked();
      backspaceLocked();
      return 1;
    case '\n':
      insertRuneLocked('\n');
      return 1;
    case '\r':
      if (pasted) {
        insertRuneLocked('\n');
        return rest.size() > 1 && rest[1] == '\n' ? 2 : 1;
      }
      flushPasteLocked();
      submitLocked();
      return 1;
    default:
      break;
  }
  if (c < 32) return 1;
  DecodedRune r = DecodeRune(rest);
  if (r.rune >= 0x7F && r.rune < 0xA0) return r.size;
  insertRuneLocked(r.rune);
  return r.size;
}

void ScreenController::sendChunkEventsLocked(bool more_pending) {
  // While a paste goes on, or more input is already waiting, the value is sent and the footer
  // drawn later, once: a long paste makes one update, not one per read.
  const bool defer = pasting_ || more_pending;
  if (lazy_value_ && !defer) {
    chunk_events_.back().text = FromRunes(value_);
    lazy_value_ = false;
  }
  const size_t ready = chunk_events_.size() - (lazy_value_ ? 1 : 0);
  // Buffer updates and typing marks may be dropped when the loop's queue is full; what the
  // user submitted or pressed waits for room, in order.
  for (size_t k = 0; k < ready; ++k) {
    ControlEvent& e = chunk_events_[k];
    if (!overflow_.empty() || !events_.TrySend(e)) {
      if (!droppable(e) || !overflow_.empty()) overflow_.push_back(std::move(e));
    }
  }
  chunk_events_.erase(chunk_events_.begin(), chunk_events_.begin() + static_cast<long>(ready));
  if (redraw_ && !defer) {
    renderFooterLocked();
    redraw_ = false;
  }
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
