// The runner's inline terminal screen. Output scrolls as ordinary terminal output while a small
// footer stays at the bottom: the output line still being written, the prompt being edited and
// a status bar with a spinner. The screen puts the terminal in raw mode with bracketed paste,
// reads keys and pasted text on a task of its own, edits a multi-line input value with history,
// and reports what the user does as control events for the run loop. It never uses the
// alternate screen or absolute positioning.
#pragma once

#include <termios.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "runner/channel.h"
#include "runner/loop.h"
#include "runner/screen_render.h"

namespace runner {

// The most characters the input line holds; typed or pasted text past it is dropped.
inline constexpr size_t kMaxInputRunes = size_t{1} << 20;

class CancellableReader;

class ScreenController : public UI, public StyledUI {
 public:
  // Not started; use NewScreenController.
  ScreenController(int input_fd, int output_fd);
  ~ScreenController() override;
  ScreenController(const ScreenController&) = delete;
  ScreenController& operator=(const ScreenController&) = delete;

  // Set before Start; blank means ">> ".
  void SetPromptLabel(std::string label);

  // Raw mode and bracketed paste on, the footer drawn, the input and spinner tasks started.
  // Starting a started screen does nothing.
  base::Result<void> Start() override;
  // The tasks ended, the footer torn down (a pending partial line printed), bracketed paste off
  // and the terminal mode restored. Returns the input task's read error, else a failure to
  // restore the mode.
  base::Result<void> Stop() override;

  Channel<ControlEvent>& Events() override { return events_; }
  bool HasPendingInput() override;
  bool HasActiveProgram() override;

  void AppendText(std::string_view text) override;
  void AppendLine(std::string_view text) override;
  void AppendDisplayLine(DisplayKind kind, std::string_view text) override;
  void AppendDisplayText(DisplayKind kind, std::string_view text) override;
  void SetInputLine(std::string_view line) override;
  void ClearInputLine() override;
  void DiscardCurrentDisplayLine();
  void SetStatusLine(std::string_view text) override;
  void ClearStatusLine() override;
  void SetBusy(bool busy) override;
  void SetExitConfirmation(bool pending) override;

  // One chunk of terminal input, as the input task hands it over (exposed for tests and
  // benchmarks that feed input without a terminal). With `more_pending` further input is
  // already waiting: the footer and the input value are brought up to date after it instead.
  void HandleInput(std::string_view chunk, bool more_pending = false);
  // The terminal's size changed: the footer is drawn again for the new width.
  void HandleResize();

 private:
  struct OutputLine {
    DisplayKind kind = DisplayKind::kPlain;
    bool has_kind = false;
    std::string text;
  };

  // ---- with mu_ held ----
  std::string labelLocked() const;
  int terminalWidthLocked() const;
  int terminalRowsLocked() const;
  void renderFooterLocked();
  void clearFooterLocked();
  void teardownFooterLocked();
  void printOutputLineLocked(DisplayKind kind, std::string_view text);
  void writeLocked(std::string_view data);
  void flushLocked();
  // Queues an event of this input chunk; see HandleInput for when it is sent.

  void sendLocked(std::string_view type, std::string text = "");
  void insertRuneLocked(char32_t rune);
  // Pasted text is gathered and put into the value in one piece: a paste costs time in
  // proportion to its size, not to its size times the value's.
  void flushPasteLocked();
  void valueChangedLocked() { ++value_version_; }
  const PromptLayout& promptLayoutLocked(int width);
  // Handles the escape sequence at the start of `rest`; the bytes taken, or 0 when it is not
  // complete yet.
  size_t handleEscapeLocked(std::string_view rest, bool chunk_ends_here);
  // One step of input at the start of `rest`, inside a bracketed paste or typed; the bytes
  // taken, or 0 when they are the start of a sequence that is not complete yet. `pasted`: the
  // read is a paste without brackets, whose carriage returns are line breaks.
  size_t pasteStepLocked(std::string_view rest);
  size_t typedStepLocked(std::string_view rest, bool pasted);
  // Hands the read's events to the loop (the value's last update deferred while a paste goes
  // on or more input waits) and redraws the footer.
  void sendChunkEventsLocked(bool more_pending);
  void backspaceLocked();
  void submitLocked();
  void moveHorizontalLocked(int key);
  void moveVerticalLocked(int delta);
  bool navigateHistoryLocked(int delta);
  void setInputValueLocked(std::u32string value);
  void cancelExitConfirmationLocked();

  void runInputLoop(std::shared_ptr<CancellableReader> reader);
  void runSpinnerLoop(std::stop_token stop);
  // Events the input task could not hand over without waiting, delivered once the lock is
  // released.
  void deliverOverflow();

  const int input_fd_;
  const int output_fd_;

  std::mutex mu_;
  std::string prompt_label_;
  bool committed_any_ = false;  // an output line has been committed
  OutputLine current_;
  std::string status_line_;
  std::u32string value_;
  int cursor_ = 0;
  bool pending_ = false;
  bool active_ = false;
  bool busy_ = false;
  int spinner_frame_ = 0;
  bool exit_confirm_ = false;
  std::vector<std::u32string> history_;
  int history_index_ = -1;
  std::u32string history_draft_;
  int desired_column_ = -1;
  bool pasting_ = false;
  bool collecting_ = false;  // characters go to paste_buf_ (a paste is being read)
  std::u32string paste_buf_;
  uint64_t value_version_ = 0;  // changes with every change of value_
  // The prompt's layout for value_version_, width and label; the cursor is looked up in it.
  std::optional<PromptLayout> layout_;
  uint64_t layout_version_ = 0;
  int layout_width_ = 0;
  std::string layout_label_;
  std::vector<int> footer_widths_;  // columns of each footer line as drawn
  std::condition_variable_any spinner_cv_;
  bool last_was_cr_ = false;
  std::string pending_bytes_;
  bool redraw_ = false;  // the footer is to be drawn at the end of the input chunk
  // Events of the chunk being handled. A buffer update right after another replaces it, and
  // while `lazy_value_` is set the last one takes the input value when the chunk ends, so that
  // a long paste makes one event, not one per character.
  std::vector<ControlEvent> chunk_events_;
  bool lazy_value_ = false;
  std::vector<ControlEvent> overflow_;  // events that must not be dropped, waiting for room
  int footer_lines_ = 0;
  int footer_cursor_line_ = 0;
  int footer_cursor_col_ = 0;
  ScreenStyles styles_;
  std::string write_buffer_;

  Channel<ControlEvent> events_{kControlEventCapacity};
  std::shared_ptr<CancellableReader> reader_;
  std::optional<struct termios> saved_mode_;
  std::shared_ptr<Channel<std::optional<base::Error>>> done_;
  std::jthread input_task_;
  std::jthread spinner_task_;
  std::mutex overflow_mu_;  // serialises deliveries of overflowed events
  std::function<void()> cancel_delivery_;
  base::Context delivery_ctx_ = base::Context::Background();
};

// A screen over two open terminal descriptors; null unless both are terminals.
std::shared_ptr<ScreenController> NewScreenController(int input_fd, int output_fd);

}  // namespace runner
