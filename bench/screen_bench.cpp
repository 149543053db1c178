// The run loop's output path on a long agent transcript: every line the agent program prints
// goes through the presenter and then either to the plain writer or through the inline screen
// on a pseudo-terminal (wrapping, styling and a footer redraw per piece of output). Each is
// measured against parsing the same lines alone, the part no presentation can skip. A paste into
// the screen is measured with the bytes it makes the screen write.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/floor.h"
#include "bench/scale.h"
#include "runner/loop.h"
#include "runner/screen.h"
#include "runner/text_width.h"

namespace {

// `turns` turns as the Claude program streams them: prose in pieces, long prose that wraps, a
// tool call with usage, a tool result.
std::vector<std::string> transcript(int turns) {
  const std::string s = R"(","session_id":"0199a213-81c0-7800-8aa1-bbab2a035a53"})";
  std::vector<std::string> lines;
  lines.push_back(R"({"type":"system","subtype":"init","model":"m)" + s);
  auto text = [&](const std::string& t) {
    lines.push_back(
        R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
        t + R"("}},"x":")" + s);
  };
  for (int t = 0; t < turns; ++t) {
    for (const char* piece :
         {"Looking at ", "the failing ", "test in ", "`store_test.go`", "...\n"}) {
      text(piece);
    }
    text(
        "The compaction job held the write lock while it called fsync, so every writer waited "
        "for the disk; it now releases the lock first and re-checks the manifest generation "
        "afterwards, which keeps readers consistent — 中文 and emoji 😀 included.\n");
    lines.push_back(
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"Bash","input":{"command":"go test ./store/... -run TestCompaction -count=1","description":"Run the compaction tests"}}],"usage":{"input_tokens":3,"output_tokens":120}},"x":")" +
        s);
    lines.push_back(
        R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":"ok"}]},"x":")" +
        s);
  }
  lines.push_back(
      R"({"type":"result","subtype":"success","is_error":false,"duration_ms":81234,"result":"Fixed.","total_cost_usd":0.4567,"x":")" +
      s);
  return lines;
}

// One run of the loop whose runner plays `lines` instead of starting a program.
void runLoop(const std::vector<std::string>& lines, const std::shared_ptr<runner::Provider>& p,
             const std::shared_ptr<runner::InputController>& control) {
  auto loop = runner::NewLoop(p, [](std::string_view) {});
  loop->control = control;
  loop->runner = [&](const base::Context&, const std::string&, const std::vector<std::string>&,
                     const runner::LineFunc& on_line,
                     const runner::CommandOutputSinks*) -> base::Result<void> {
    for (const auto& l : lines) on_line(l);
    return {};
  };
  runner::LoopOptions o;
  o.base_prompt = "work";
  o.max_runs = 1;
  o.continue_mode = true;  // no greeting
  if (!loop->Run(base::Context::Background(), o)) std::abort();
}

void parseOnly(const std::vector<std::string>& lines, const runner::Provider& p) {
  for (const auto& l : lines) benchmark::DoNotOptimize(p.ParseOutput(l));
}

void BM_PresenterPlainWriter(benchmark::State& state) {
  auto lines = transcript(static_cast<int>(state.range(0)));
  std::shared_ptr<runner::Provider> p = std::move(*runner::NewProvider("claude"));
  floorbench::RunAgainstFloor(
      state, [&] { runLoop(lines, p, nullptr); }, [&] { parseOnly(lines, *p); });
}
BENCHMARK(BM_PresenterPlainWriter)
    ->Apply([](benchmark::internal::Benchmark* b) { bench::Sizes(b, {200}, 10); })
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_PresenterInlineScreen(benchmark::State& state) {
  auto lines = transcript(static_cast<int>(state.range(0)));
  std::shared_ptr<runner::Provider> p = std::move(*runner::NewProvider("claude"));
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) std::abort();
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  struct winsize ws {};
  ws.ws_col = 100;
  ws.ws_row = 40;
  ::ioctl(master, TIOCSWINSZ, &ws);
  // The terminal's reader: everything drawn is read and thrown away.
  std::atomic<bool> done{false};
  std::thread drain([&] {
    char buf[65536];
    while (!done) {
      pollfd pfd{master, POLLIN, 0};
      if (::poll(&pfd, 1, 10) > 0) (void)!::read(master, buf, sizeof buf);
    }
  });
  auto screen = runner::NewScreenController(slave, slave);
  floorbench::RunAgainstFloor(
      state, [&] { runLoop(lines, p, screen); }, [&] { parseOnly(lines, *p); });
  screen.reset();
  done = true;
  drain.join();
  ::close(slave);
  ::close(master);
}
BENCHMARK(BM_PresenterInlineScreen)
    ->Apply([](benchmark::internal::Benchmark* b) { bench::Sizes(b, {200}, 10); })
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A paste of `range(0)` KiB into the inline screen on a pseudo-terminal, as a terminal with
// bracketed paste sends it (4 KiB reads), then Enter. Counters: what the screen wrote to the
// terminal per byte pasted. The floor is decoding the pasted text once.
void BM_PasteInlineScreen(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) * 1024;
  std::string text;
  for (int line = 0; text.size() < size; ++line) {
    text += "line " + std::to_string(line) + " of the pasted log, with some text to wrap: ";
    text += std::string(40, 'x') + "\r\n";
  }
  text.resize(size);
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) std::abort();
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  struct winsize ws {};
  ws.ws_col = 100;
  ws.ws_row = 40;
  ::ioctl(master, TIOCSWINSZ, &ws);
  std::atomic<bool> done{false};
  std::atomic<size_t> written{0};
  std::thread drain([&] {
    char buf[65536];
    while (!done) {
      pollfd pfd{master, POLLIN, 0};
      if (::poll(&pfd, 1, 10) > 0) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) written += static_cast<size_t>(n);
      }
    }
  });
  auto screen = runner::NewScreenController(slave, slave);
  if (!screen || !screen->Start()) std::abort();
  size_t before = 0;
  size_t pasted = 0;
  floorbench::RunAgainstFloor(
      state,
      [&] {
        screen->HandleInput("\033[200~");
        for (size_t off = 0; off < text.size(); off += 4096) {
          screen->HandleInput(std::string_view(text).substr(off, 4096));
        }
        screen->HandleInput("\033[201~");
        screen->HandleInput("\r");
        while (screen->Events().TryReceive()) {
        }
        pasted += text.size();
      },
      [&] { benchmark::DoNotOptimize(runner::ToRunes(text)); });
  (void)screen->Stop();
  // Let the reader take what is still in the terminal.
  for (size_t last = ~size_t{0}; last != written;) {
    last = written;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  state.counters["written_per_pasted_byte"] =
      static_cast<double>(written - before) / static_cast<double>(std::max<size_t>(pasted, 1));
  screen.reset();
  done = true;
  drain.join();
  ::close(slave);
  ::close(master);
}
BENCHMARK(BM_PasteInlineScreen)
    ->Apply([](benchmark::internal::Benchmark* b) {
      bench::Sizes(b, {100, 1024}, 8);
    })
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
