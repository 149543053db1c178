// The loop's presenter: a run's output (the claude program's lines and raw chunks) with its
// spacing on the plain writer, what it notes in the loop state, and the plain writer's escaping
// and in-place lines.
#include "runner/loop_presenter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runner/loop_test_support.h"

namespace runner {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kInit = R"({"type":"system","subtype":"init","session_id":"s-1"})";
constexpr std::string_view kToolCall =
    R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]},"session_id":"s-1"})";
constexpr std::string_view kFailed =
    R"({"type":"result","subtype":"error","is_error":true,"duration_ms":1500,"result":" quota exhausted ","session_id":"s-1","total_cost_usd":0.25})";

std::string text(std::string_view t) {
  return fmt::format(
      R"({{"type":"stream_event","event":{{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":"{}"}}}},"session_id":"s-1"}})",
      t);
}

class PresenterTest : public ::testing::Test {
 protected:
  PresenterTest() {
    auto provider = NewProvider("claude");
    EXPECT_TRUE(provider.has_value());
    loop_.provider = std::move(*provider);
    loop_.out = [this](std::string_view t) { out_ += t; };
    loop_.on_session_id = [this](const std::string& s) { sessions_.push_back(s); };
  }

  Loop loop_;
  LoopState st_;
  std::string out_;
  std::vector<std::string> sessions_;
};

TEST_F(PresenterTest, RunOutputSpacing) {
  // A step is a line of the program's standard output, or a raw chunk under a label.
  struct Step {
    std::string label;  // empty: an output line
    std::string text;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"prose, a tool call, then a line that is not the program's JSON",
       {{"", text("Looking")}, {"", std::string(kToolCall)}, {"", "not json at all"}},
       "● Looking\n\n· ls\n\nnot json at all\n"},
      {"raw chunks join their line under one label until it ends",
       {{"provider stdout", "one"}, {"provider stdout", " two\nthree"}, {"provider stderr", "x\n"}},
       "provider stdout: one two\nprovider stdout: threeprovider stderr: x\n"},
      {"prose without a line end, then standard error on a line of its own",
       {{"", text("Done.")}, {"provider stderr", "late\n"}},
       "● Done.\nprovider stderr: late\n"},
      {"a failed result after prose is its own block",
       {{"", std::string(kInit)}, {"", text("Trying")}, {"", std::string(kFailed)}},
       "● Trying\n\nerror  1.5s  $0.2500  quota exhausted\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.clear();
    LoopPresenter p(loop_, st_);
    RunOutputPresenter run(loop_, st_, p);
    run.Begin();
    for (const Step& s : c.steps) {
      if (s.label.empty()) {
        run.OutputLine(s.text);
      } else {
        run.RawChunk(s.label, s.text);
      }
    }
    EXPECT_EQ(out_, c.want);
  }
}

// The session, usage, cost and error of a run are noted in the loop state; a session id that
// repeats is announced once.
TEST_F(PresenterTest, RunOutputNotesSessionCostAndError) {
  LoopPresenter p(loop_, st_);
  RunOutputPresenter run(loop_, st_, p);
  run.Begin();
  run.OutputLine(kInit);
  run.OutputLine(text("Try"));
  run.OutputLine(text("ing"));
  run.OutputLine(kFailed);
  EXPECT_EQ(sessions_, std::vector<std::string>{"s-1"});
  EXPECT_EQ(st_.session_id, "s-1");
  EXPECT_EQ(run.RunSession(), "s-1");
  EXPECT_EQ(run.AgentText(), "Trying");
  EXPECT_EQ(st_.last_run_error, "quota exhausted");
  EXPECT_TRUE(st_.structured_out);
  EXPECT_DOUBLE_EQ(st_.cumulative_cost_usd, 0.25);

  // The next run starts clean but keeps the loop's session.
  run.Begin();
  EXPECT_EQ(run.RunSession(), "");
  EXPECT_EQ(run.AgentText(), "");
  EXPECT_EQ(st_.session_id, "s-1");
}

// The plain writer escapes what it is given; lines redrawn in place exist on a terminal only.
TEST_F(PresenterTest, PlainWriter) {
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "not a terminal");
    out_.clear();
    loop_.redraw_line = nullptr;
    if (terminal)
      loop_.redraw_line = [this](std::string_view t) { out_ += "<redraw>" + std::string(t); };
    LoopPresenter p(loop_, st_);
    p.Println("title \x1b]0;owned\x07 done");
    p.RenderIdleLine(kLabelNextRun, 3, false);
    st_.input_buffer = "half\x1b[2Jtyped";
    p.RenderIdleLine(kLabelNextRun, 2, false);
    st_.input_buffer.clear();
    EXPECT_EQ(
        out_,
        std::string("title \\x1b]0;owned\\x07 done\n") +
            (terminal ? "<redraw>next run in 3s<redraw>next run in 2s  >  half\\x1b[2Jtyped" : ""));
  }
}

// On a UI, status lines carry the identity, and the idle line sets the phase.
TEST_F(PresenterTest, StatusLineOnAUI) {
  auto ui = std::make_shared<looptest::TestUI>();
  loop_.control = ui;
  loop_.status_identity = "claude@example.org:bob";
  LoopPresenter p(loop_, st_);
  p.RefreshStatusLine();
  EXPECT_EQ(st_.run_phase, RunPhase::kWaitingForPrompt);
  p.RenderIdleLine(kLabelWaitingForWork, 7, true);
  EXPECT_EQ(st_.run_phase, RunPhase::kWaitingForWork);
  st_.paused = true;
  p.RefreshStatusLine();
  EXPECT_EQ(st_.run_phase, RunPhase::kPaused);
  p.ClearStatusLine();
  EXPECT_EQ(ui->status.Text(),
            "claude@example.org:bob · waiting for prompt|claude@example.org:bob · waiting for "
            "work in 7s|claude@example.org:bob · paused: type or clear input to "
            "resume|claude@example.org:bob|");
  EXPECT_EQ(out_, "");
}

}  // namespace
}  // namespace runner
