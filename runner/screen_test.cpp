// The inline screen: its input editor fed directly, and the whole screen on a real
// pseudo-terminal (raw mode, bracketed paste, the footer's control sequences, resize, a long
// paste, and the terminal mode given back on stop and on a signal).
#include "runner/screen.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "runner/text_width.h"
#include "tests/support/scoped_env.h"

namespace runner {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A pseudo-terminal pair; the screen gets the terminal side, the test plays the user on the
// other.
struct Pty {
  Pty(unsigned short cols = 40) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave, 0);
    Resize(cols);
  }
  ~Pty() {
    ::close(slave);
    ::close(master);
  }
  void Resize(unsigned short cols) {
    struct winsize ws {};
    ws.ws_col = cols;
    ws.ws_row = 24;
    EXPECT_EQ(::ioctl(master, TIOCSWINSZ, &ws), 0);
  }
  int master = -1, slave = -1;
};

// Everything the screen writes, read off the terminal on a task of its own so that the screen
// never waits for room.
class Drain {
 public:
  explicit Drain(int fd) : task_([this, fd](std::stop_token stop) { run(fd, stop); }) {}
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool WaitFor(std::string_view needle, std::chrono::seconds limit = 15s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return text_.find(needle) != std::string::npos; });
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return text_.size();
  }

 private:
  void run(int fd, std::stop_token stop) {
    char buf[65536];
    while (!stop.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) continue;
      {
        std::lock_guard lock(mu_);
        text_.append(buf, static_cast<size_t>(n));
      }
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::jthread task_;
};

std::vector<ControlEvent> drainEvents(ScreenController& s) {
  std::vector<ControlEvent> out;
  while (auto e = s.Events().TryReceive()) out.push_back(*e);
  return out;
}

ControlEvent ev(std::string_view type, std::string text = "") {
  return {std::string(type), std::move(text)};
}

// Waits for the next event of `type`, skipping others.
std::optional<ControlEvent> nextOfType(ScreenController& s, std::string_view type) {
  auto ctx = base::Context::Background().WithTimeout(15s);
  while (auto e = s.Events().Receive(ctx)) {
    if (e->type == type) return e;
  }
  return std::nullopt;
}

class EditorTest : public ::testing::Test {
 protected:
  Pty pty_;
  Drain drain_{pty_.master};
  ScreenController screen_{pty_.slave, pty_.slave};
};

TEST_F(EditorTest, TypingAndSubmitting) {
  screen_.HandleInput("a");
  EXPECT_THAT(drainEvents(screen_),
              ElementsAre(ev(kControlTypingStarted), ev(kControlBufferUpdated, "a")));
  screen_.HandleInput("b");
  EXPECT_THAT(drainEvents(screen_), ElementsAre(ev(kControlBufferUpdated, "ab")));
  EXPECT_TRUE(screen_.HasPendingInput());
  screen_.HandleInput("\x7f\x08\x08");  // backspaces; the last one has nothing to delete
  EXPECT_THAT(drainEvents(screen_),
              ElementsAre(ev(kControlBufferUpdated, "")));  // consecutive updates coalesce
  EXPECT_FALSE(screen_.HasPendingInput());

  // A line of blanks is cleared and nothing else happens; it is not kept in the history.
  screen_.HandleInput("   ");
  (void)drainEvents(screen_);
  screen_.HandleInput("\r");
  EXPECT_THAT(drainEvents(screen_), ElementsAre(ev(kControlBufferUpdated, "")));
  screen_.HandleInput("\33[A");
  EXPECT_TRUE(drainEvents(screen_).empty());

  screen_.HandleInput("/wait \r");
  // The submission comes before the emptied buffer, which alone would resume a paused loop.
  EXPECT_THAT(drainEvents(screen_), ElementsAre(ev(kControlTypingStarted), ev(kControlWait),
                                                ev(kControlBufferUpdated, "")));
  screen_.HandleInput("fix it");
  screen_.HandleInput("\r");
  EXPECT_THAT(drainEvents(screen_),
              ElementsAre(ev(kControlTypingStarted), ev(kControlBufferUpdated, "fix it"),
                          ev(kControlPrompt, "fix it"), ev(kControlBufferUpdated, "")));
  screen_.HandleInput("fix it\r");
  (void)drainEvents(screen_);
  // The same text twice is kept once: Up shows it, a second Up has nowhere to go.
  screen_.HandleInput("\33[A");
  EXPECT_THAT(drainEvents(screen_), ElementsAre(ev(kControlBufferUpdated, "fix it")));
  screen_.HandleInput("\33[A");
  EXPECT_THAT(drainEvents(screen_), ElementsAre(ev(kControlBufferUpdated, "/wait ")));
  screen_.HandleInput("\33[A");
  EXPECT_TRUE(drainEvents(screen_).empty());
}

TEST_F(EditorTest, CursorMovesAndHistory) {
  screen_.HandleInput("older\r");
  screen_.HandleInput("ab");
  screen_.HandleInput("\n");  // Ctrl+J inserts a newline
  screen_.HandleInput("cdefg");
  (void)drainEvents(screen_);
  // Up from the end of the longer second line goes to the end of "ab"; back down returns to the
  // remembered column, after "cdefg".
  screen_.HandleInput("\33[A\33[BY");
  EXPECT_THAT(drainEvents(screen_), ElementsAre(ev(kControlBufferUpdated, "ab\ncdefgY")));
  screen_.HandleInput("\33[AX");
  EXPECT_THAT(drainEvents(screen_), ElementsAre(ev(kControlBufferUpdated, "abX\ncdefgY")));
  screen_.HandleInput("\33[H<\33[C\33[C\33[3~>");  // home, right twice; Delete does nothing
  EXPECT_THAT(drainEvents(screen_), ElementsAre(ev(kControlBufferUpdated, "<ab>X\ncdefgY")));
  // Up on the first line shows the newest entry and keeps the draft; Down brings it back.
  screen_.HandleInput("\33[A");
  EXPECT_THAT(drainEvents(screen_), ElementsAre(ev(kControlBufferUpdated, "older")));
  screen_.HandleInput("\33[B");
  EXPECT_THAT(drainEvents(screen_), ElementsAre(ev(kControlBufferUpdated, "<ab>X\ncdefgY")));
  screen_.HandleInput("\33[B");  // not browsing: nothing
  EXPECT_TRUE(drainEvents(screen_).empty());
}

// A paste far larger than any prompt fills the input line up to its bound and no further;
// typing at the bound adds nothing.
TEST_F(EditorTest, InputIsBounded) {
  std::string big(kMaxInputRunes + 1000, 'p');
  screen_.HandleInput("\033[200~" + big + "\033[201~");
  screen_.HandleInput("x");
  screen_.HandleInput("\r");
  auto events = drainEvents(screen_);
  ASSERT_FALSE(events.empty());
  auto prompt = std::find_if(events.begin(), events.end(),
                             [](const ControlEvent& e) { return e.type == kControlPrompt; });
  ASSERT_NE(prompt, events.end());
  EXPECT_EQ(prompt->text, std::string(kMaxInputRunes, 'p'));
}

TEST_F(EditorTest, PastedText) {
  // Thirty bytes with a carriage return and no paste marker: pasted, not submitted.
  screen_.HandleInput("hello world, this is\rmore text");
  EXPECT_THAT(drainEvents(screen_),
              ElementsAre(ev(kControlTypingStarted),
                          ev(kControlBufferUpdated, "hello world, this is\nmore text")));
  screen_.HandleInput("\r");  // a single Enter submits
  EXPECT_THAT(drainEvents(screen_),
              ElementsAre(ev(kControlPrompt, "hello world, this is\nmore text"),
                          ev(kControlBufferUpdated, "")));

  // A bracketed paste: CR LF is one newline, tabs, DEL and other controls are dropped, and an
  // end marker split across two reads is still recognised. Nothing is sent while the paste
  // goes on; the value is updated once it ended.
  screen_.HandleInput("\033[200~one\r\ntwo\r\n\tthr\x7f\x1b[2Jee\r");
  screen_.HandleInput("\nfour\033[20");
  EXPECT_TRUE(drainEvents(screen_).empty());
  screen_.HandleInput("1~");
  EXPECT_THAT(drainEvents(screen_),
              ElementsAre(ev(kControlTypingStarted),
                          ev(kControlBufferUpdated, "one\ntwo\nthr[2Jee\nfour")));
  screen_.HandleInput("\r");
  EXPECT_THAT(drainEvents(screen_), ElementsAre(ev(kControlPrompt, "one\ntwo\nthr[2Jee\nfour"),
                                                ev(kControlBufferUpdated, "")));
  // Shift+Enter inserts a newline.
  screen_.HandleInput("a\33[13;2ub\33[27;2;13~c");
  EXPECT_THAT(drainEvents(screen_),
              ElementsAre(ev(kControlTypingStarted), ev(kControlBufferUpdated, "a\nb\nc")));
}

TEST_F(EditorTest, ExitConfirmationKeys) {
  screen_.HandleInput("\x03");
  screen_.HandleInput("\x04");
  EXPECT_THAT(drainEvents(screen_), ElementsAre(ev(kControlInterrupt), ev(kControlExitPrompt)));
  screen_.SetExitConfirmation(true);
  screen_.HandleInput("\x03");
  screen_.HandleInput("y");
  screen_.HandleInput("\33[D\33[A");  // arrows change nothing during the question
  EXPECT_THAT(drainEvents(screen_), ElementsAre(ev(kControlExitConfirm), ev(kControlExitConfirm)));
  screen_.HandleInput("x");  // any other character withdraws the question
  screen_.HandleInput("\x03");
  EXPECT_THAT(drainEvents(screen_), ElementsAre(ev(kControlExitCancel), ev(kControlInterrupt)));
  EXPECT_FALSE(screen_.HasPendingInput());
  // Escape alone (a read that ends with it) withdraws the question.
  screen_.SetExitConfirmation(true);
  screen_.HandleInput("\33");
  EXPECT_THAT(drainEvents(screen_), ElementsAre(ev(kControlExitCancel)));
  screen_.HandleInput("q");
  EXPECT_THAT(drainEvents(screen_),
              ElementsAre(ev(kControlTypingStarted), ev(kControlBufferUpdated, "q")));
}

TEST_F(EditorTest, SubmissionIsNeverDroppedBehindAFullQueue) {
  for (size_t i = 0; i < kControlEventCapacity; ++i) {
    ASSERT_TRUE(screen_.Events().TrySend(ev("filler")));
  }
  std::vector<ControlEvent> seen;
  std::jthread reader([&] {
    std::this_thread::sleep_for(50ms);  // the queue stays full while the input arrives
    auto ctx = base::Context::Background().WithTimeout(15s);
    while (auto e = screen_.Events().Receive(ctx)) {
      seen.push_back(*e);
      if (e->type == kControlPrompt) return;
    }
  });
  screen_.HandleInput("\033[200~" + std::string(100 * 1024, 'x') + "\033[201~\r");
  reader.join();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), ev(kControlPrompt, std::string(100 * 1024, 'x')));
}

// Keys as terminals and tmux send them: recognised, never inserted as text.
TEST_F(EditorTest, EscapeSequencesAreRecognisedAndIgnored) {
  screen_.HandleInput("ab");
  screen_.HandleInput("\33[1;5D");                                 // Ctrl+Left
  screen_.HandleInput("\33[1~X");                                  // Home as tmux sends it
  screen_.HandleInput("\33[4~Y");                                  // End as tmux sends it
  screen_.HandleInput("\33OP\33b\33[15~\33[I\33]11;rgb:0/0/0\a");  // F1, Alt+b, F5, focus, answer
  screen_.HandleInput("\33OHZ");                                   // Home in application mode
  screen_.HandleInput("\33[");  // a sequence split across two reads
  screen_.HandleInput("FW");
  std::vector<ControlEvent> events = drainEvents(screen_);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), ev(kControlBufferUpdated, "ZXabYW"));
}

// A small terminal: cursor moves, erase below, auto-wrap at the right margin and scrolling,
// keeping every line ever shown. Enough to see what a user would see of the screen's output.
class MiniTerm {
 public:
  explicit MiniTerm(int width) : width_(width) { lines_.emplace_back(); }
  void Feed(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == 0x1B && i + 1 < s.size() && s[i + 1] == '[') {
        size_t j = i + 2;
        while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E)) ++j;
        std::string params(s.substr(i + 2, j - i - 2));
        int n = params.empty() || params[0] == '?' ? 1 : std::max(std::atoi(params.c_str()), 1);
        switch (j < s.size() ? s[j] : 0) {
          case 'A':
            row_ = std::max(row_ - n, 0);
            wrap_ = false;
            break;
          case 'C':
            col_ = std::min(col_ + n, width_ - 1);
            wrap_ = false;
            break;
          case 'J':
            line().resize(std::min(line().size(), static_cast<size_t>(col_)));
            lines_.resize(static_cast<size_t>(row_) + 1);
            break;
          default:
            break;
        }
        i = j + 1;
        continue;
      }
      if (c == '\r') {
        col_ = 0;
        wrap_ = false;
        ++i;
        continue;
      }
      if (c == '\n') {
        down();
        ++i;
        continue;
      }
      DecodedRune d = DecodeRune(s.substr(i));
      int w = RuneWidth(d.rune);
      if (wrap_ || col_ + w > width_) {
        down();
        col_ = 0;
      }
      wrap_ = false;
      std::u32string& l = line();
      if (l.size() < static_cast<size_t>(col_)) l.resize(static_cast<size_t>(col_), U' ');
      l.resize(std::max(l.size(), static_cast<size_t>(col_ + w)), U' ');
      l[static_cast<size_t>(col_)] = d.rune;
      for (int k = 1; k < w; ++k) l[static_cast<size_t>(col_ + k)] = 0;  // the wide char's tail
      col_ += w;
      if (col_ >= width_) {
        col_ = width_ - 1;
        wrap_ = true;
      }
      i += d.size;
    }
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      std::u32string t;
      for (char32_t r : l) {
        if (r != 0) t.push_back(r);
      }
      while (!t.empty() && t.back() == U' ') t.pop_back();
      out.push_back(FromRunes(t));
    }
    return out;
  }

 private:
  std::u32string& line() { return lines_[static_cast<size_t>(row_)]; }
  void down() {
    ++row_;
    if (static_cast<size_t>(row_) >= lines_.size()) lines_.emplace_back();
    wrap_ = false;
  }
  int width_;
  int row_ = 0, col_ = 0;
  bool wrap_ = false;
  std::vector<std::u32string> lines_;
};

// Output streamed while the footer is up: a long URL and CJK text at width 40 end up in the
// scrollback once each, line by line, never wider than the terminal.
TEST(ScreenTest, StreamedLongWordsAppearOnce) {
  testsupport::ScopedEnv no_colour("NO_COLOR", "1");
  Pty pty(40);
  Drain drain(pty.master);
  auto screen = NewScreenController(pty.slave, pty.slave);
  ASSERT_NE(screen, nullptr);
  ASSERT_TRUE(screen->Start().has_value());
  screen->SetStatusLine("streaming");
  std::string url = "https://example.com/";
  while (url.size() < 300) url += "part" + std::to_string(url.size()) + "/";
  std::string cjk;  // no two lines alike
  for (char32_t r = 0x4E00; r < 0x4E00 + 160; ++r) cjk += EncodeRune(r);
  const std::string texts[] = {"● " + url, "● " + cjk};
  for (const auto& text : texts) {
    for (size_t off = 0; off < text.size();) {
      size_t n = std::min<size_t>(7, text.size() - off);
      while (off + n < text.size() && (static_cast<unsigned char>(text[off + n]) & 0xC0) == 0x80) {
        ++n;
      }
      screen->AppendDisplayText(DisplayKind::kAgentText, text.substr(off, n));
      off += n;
    }
    screen->AppendDisplayText(DisplayKind::kAgentText, "\n");
  }
  screen->AppendDisplayLine(DisplayKind::kPlain, "end of output");
  ASSERT_TRUE(drain.WaitFor("end of output"));
  ASSERT_TRUE(screen->Stop().has_value());
  ASSERT_TRUE(drain.WaitFor("\33[?2004l"));

  MiniTerm term(40);
  term.Feed(drain.Text());
  std::vector<std::string> shown = term.Lines();
  for (const auto& text : texts) {
    for (const auto& want : WrapScreenLine(DisplayKind::kAgentText, text, 40)) {
      if (want == "●") continue;  // both texts start with it
      EXPECT_EQ(std::count(shown.begin(), shown.end(), want), 1) << want;
    }
  }
  for (const auto& l : shown) EXPECT_LE(DisplayWidth(l), 40) << l;
}

// A resized terminal gets its footer drawn again at the new width.
TEST(ScreenTest, ResizeRedrawsTheFooter) {
  testsupport::ScopedEnv no_colour("NO_COLOR", "1");
  Pty pty(40);
  Drain drain(pty.master);
  auto screen = NewScreenController(pty.slave, pty.slave);
  ASSERT_NE(screen, nullptr);
  ASSERT_TRUE(screen->Start().has_value());
  screen->SetStatusLine("ready");
  ASSERT_TRUE(drain.WaitFor(" ready" + std::string(34, ' ')));
  pty.Resize(20);
  screen->HandleResize();
  ASSERT_TRUE(drain.WaitFor(" ready" + std::string(14, ' ') + "\33[2A"));
  ASSERT_TRUE(screen->Stop().has_value());
}

TEST(ScreenTest, NeedsTerminals) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Pty pty;
  EXPECT_EQ(NewScreenController(p[0], pty.slave), nullptr);
  EXPECT_EQ(NewScreenController(pty.slave, p[1]), nullptr);
  EXPECT_EQ(NewScreenController(-1, pty.slave), nullptr);
  EXPECT_NE(NewScreenController(pty.slave, pty.slave), nullptr);
  ::close(p[0]);
  ::close(p[1]);
}

// Every escape sequence the screen wrote is one of those it may use: bracketed paste on and off,
// cursor up and right, erase to the end of the screen, and colours.
void expectOnlyListedSequences(const std::string& out) {
  for (size_t i = out.find('\33'); i != std::string::npos; i = out.find('\33', i + 1)) {
    std::string_view rest = std::string_view(out).substr(i);
    ASSERT_TRUE(rest.starts_with("\33[")) << "at " << i;
    size_t end = 2;
    while (end < rest.size() && !(rest[end] >= 0x40 && rest[end] <= 0x7E)) ++end;
    ASSERT_LT(end, rest.size());
    std::string seq(rest.substr(0, end + 1));
    std::string params = seq.substr(2, seq.size() - 3);
    char final = seq.back();
    bool digits = !params.empty() && params.find_first_not_of("0123456789") == std::string::npos;
    bool ok = seq == "\33[?2004h" || seq == "\33[?2004l" || seq == "\33[J" ||
              ((final == 'A' || final == 'C') && digits) ||
              (final == 'm' && params.find_first_not_of("0123456789;") == std::string::npos);
    EXPECT_TRUE(ok) << "unexpected sequence " << seq.substr(1);
  }
}

TEST(ScreenTest, OnATerminal) {
  testsupport::ScopedEnv no_colour("NO_COLOR", std::nullopt), bg("COLORFGBG", std::nullopt),
      term("TERM", "xterm-256color");
  Pty pty(40);
  struct termios before {};
  ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
  Drain drain(pty.master);
  auto screen = NewScreenController(pty.slave, pty.slave);
  ASSERT_NE(screen, nullptr);
  ASSERT_TRUE(screen->Start().has_value());
  ASSERT_TRUE(screen->Start().has_value());  // a second start does nothing
  struct termios raw {};
  ASSERT_EQ(::tcgetattr(pty.slave, &raw), 0);
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
  ASSERT_TRUE(drain.WaitFor("\33[?2004h"));

  // Before any output the footer is the prompt, an empty line and the status bar.
  const std::string bar = "\33[38;5;252;48;5;236m ready" + std::string(34, ' ') + "\33[0m";
  screen->SetStatusLine("ready");
  ASSERT_TRUE(drain.WaitFor("\r\33[J\r>> \r\n\r\n" + bar + "\33[2A\r\33[3C"));

  // Keys typed on the terminal become events.
  ASSERT_GE(::write(pty.master, "hi", 2), 0);
  auto typed = nextOfType(*screen, kControlBufferUpdated);
  ASSERT_TRUE(typed);
  EXPECT_THAT(typed->text, ::testing::StartsWith("h"));
  ASSERT_GE(::write(pty.master, "\r", 1), 0);
  auto prompt = nextOfType(*screen, kControlPrompt);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->text, "hi");

  // Output is printed above the footer, wrapped for the width the terminal has now.
  pty.Resize(20);
  screen->AppendDisplayLine(DisplayKind::kAgentText, "● alpha beta gamma delta epsilon");
  ASSERT_TRUE(drain.WaitFor("\r● alpha beta gamma\r\n  delta epsilon\r\n"));
  // A partial line waits in the footer; another kind first completes it.
  screen->AppendDisplayText(DisplayKind::kAgentText, "abc");
  screen->AppendDisplayText(DisplayKind::kPlain, "def\n");
  ASSERT_TRUE(drain.WaitFor("\rabc\r\n"));
  ASSERT_TRUE(drain.WaitFor("\rdef\r\n"));
  screen->AppendDisplayText(DisplayKind::kPlain, "dropped");
  screen->DiscardCurrentDisplayLine();

  // A 100 KiB paste followed by Enter arrives whole.
  const std::string big(100 * 1024, 'p');
  std::jthread paster([&] {
    std::string keys = "\033[200~" + big + "\033[201~\r";
    for (size_t off = 0; off < keys.size();) {
      ssize_t n = ::write(pty.master, keys.data() + off, std::min<size_t>(4096, keys.size() - off));
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  });
  auto pasted = nextOfType(*screen, kControlPrompt);
  ASSERT_TRUE(pasted);
  EXPECT_EQ(pasted->text, big);
  paster.join();

  screen->SetBusy(true);
  ASSERT_TRUE(drain.WaitFor("WORKING ⠙"));  // the spinner turns while busy
  screen->SetBusy(false);

  ASSERT_TRUE(screen->Stop().has_value());
  ASSERT_TRUE(screen->Stop().has_value());  // stopping a stopped screen is fine
  ASSERT_TRUE(drain.WaitFor("\33[?2004l"));
  struct termios after {};
  ASSERT_EQ(::tcgetattr(pty.slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  expectOnlyListedSequences(drain.Text());
}

TEST(ScreenTest, SignalGivesTheTerminalModeBack) {
  Pty pty;
  struct termios before {};
  ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto screen = NewScreenController(pty.slave, pty.slave);
    if (!screen || !screen->Start()) ::_exit(3);
    ::raise(SIGTERM);
    ::_exit(4);  // not reached: the signal's default action ends the process
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  struct termios after {};
  ASSERT_EQ(::tcgetattr(pty.slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
}

// Ctrl-Z: the terminal has its own mode back while the process is stopped, and the screen's
// mode again once it continues.
TEST(ScreenTest, AStopGivesTheTerminalModeBackUntilTheProcessContinues) {
  Pty pty;
  struct termios before {};
  ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
  // Forked before any thread of this test starts: a child forked beside a running thread may
  // find a lock that thread held (the allocator's, the sanitizer's) held forever.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A group of its own, whose parent (this test) is outside it in the same session: a stop
    // signal to an orphaned group would be discarded, and how the test runner starts us decides
    // whether ours is one.
    ::setpgid(0, 0);
    auto screen = NewScreenController(pty.slave, pty.slave);
    if (!screen || !screen->Start()) ::_exit(3);
    ::raise(SIGTSTP);
    struct termios resumed {};
    if (::tcgetattr(pty.slave, &resumed) != 0 || (resumed.c_lflag & (ICANON | ECHO)) != 0) {
      ::_exit(5);
    }
    (void)screen->Stop();
    ::_exit(0);
  }
  Drain drain(pty.master);  // the pty holds what the child writes until then
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));
  struct termios stopped {};
  ASSERT_EQ(::tcgetattr(pty.slave, &stopped), 0);
  EXPECT_EQ(stopped.c_lflag, before.c_lflag);
  EXPECT_EQ(stopped.c_iflag, before.c_iflag);
  EXPECT_TRUE(drain.WaitFor("\33[?2004l"));
  ASSERT_EQ(::kill(child, SIGCONT), 0);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "5: the screen's mode was not set up again";
}

}  // namespace
}  // namespace runner
