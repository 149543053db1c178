// The runner's display path on a long agent transcript: every output line of the agent program
// is parsed and turned into display lines while the agent works, and each Codex message is
// rendered as Markdown before it is shown.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "runner/claude_provider.h"
#include "runner/codex_provider.h"
#include "runner/display.h"
#include "runner/markdown.h"

namespace {

// A transcript of `turns` turns as the Claude program streams it: text pieces, a tool call with
// usage, its result, and the final result.
std::vector<std::string> claudeTranscript(int turns) {
  // The result holds 9 * turns + 2 lines: one init line, five text pieces and four message lines
  // per turn, and one result line. With 200 turns that is 1802.
  std::vector<std::string> lines;
  const std::string session = "0199a213-81c0-7800-8aa1-bbab2a035a53";
  lines.push_back(R"({"type":"system","subtype":"init","cwd":"/home/dev/project","session_id":")" +
                  session + R"(","model":"claude-x"})");
  for (int t = 0; t < turns; ++t) {
    for (const char* piece :
         {"Looking at ", "the failing ", "test in ", "`store_test.go`", "...\n"}) {
      lines.push_back(
          R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
          std::string(piece) + R"("}},"session_id":")" + session + R"("})");
    }
    lines.push_back(
        R"({"type":"assistant","message":{"model":"claude-x","content":[{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"go test ./store/... -run TestCompaction -count=1","description":"Run the compaction tests"}}],"usage":{"input_tokens":3,"cache_creation_input_tokens":1200,"cache_read_input_tokens":54000,"output_tokens":120}},"session_id":")" +
        session + R"("})");
    // Unlike the tool call before it, this record has no session_id, model or usage, so the parser
    // meets sparse records as well as full ones.
    lines.push_back(
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"vrel chat send-and-wait alice \"compaction fixed, please review\""}}]}})");
    lines.push_back(
        R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":"ok  store 0.412s"}]}})");
    // The raw string needs the j delimiter because the payload itself contains a parenthesis
    // followed by a quote, which would end a plain R"( literal early. Being raw, it also leaves \n
    // and \t as JSON escapes for the parser to decode.
    lines.push_back(
        R"j({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Edit","input":{"file_path":"/home/dev/project/store/compact.go","old_string":"mu.Lock()\n\tdefer mu.Unlock()","new_string":"mu.Lock()"}}]}})j");
  }
  lines.push_back(
      R"({"type":"result","subtype":"success","is_error":false,"duration_ms":81234,"result":"Fixed.","session_id":")" +
      session + R"(","total_cost_usd":0.4567})");
  return lines;
}

// A long Codex message: headings, paragraphs that need wrapping, lists, a table and code.
std::string codexMessage(int sections) {
  std::string md;
  for (int s = 0; s < sections; ++s) {
    // The number makes each heading differ; the rest of a section is identical, so the message
    // grows linearly with the section count.
    md += "## Section " + std::to_string(s) + "\n\n";
    md +=
        "The compaction job held the **write lock** while it called `fsync`, so every writer "
        "waited for the disk; it now releases the lock first and re-checks the manifest "
        "generation afterwards, which keeps *readers* consistent.\n\n";
    md += "- moved the fsync out of the critical section\n  - added a generation check\n";
    md += "- [x] tests for a crash between rename and fsync\n- [ ] benchmark on slow disks\n\n";
    md +=
        "| step | before | after |\n|:--|--:|--:|\n| compact | 412 ms | 95 ms |\n"
        "| write p99 | 380 ms | 12 ms |\n\n";
    // These are ordinary literals, so \n is a real newline here. The blank line after the fence
    // closes the block before the quote starts.
    md += "```go\nmu.Lock()\ngen := m.gen\nmu.Unlock()\nf.Sync()\n```\n\n";
    md += "> Note: see https://example.com/design for the design.\n\n";
  }
  return md;
}

// Times one full pass over the transcript per iteration: parse a line, then format it according to
// its event type. The transcript and the provider are built once, outside the timed loop, so one
// provider serves all iterations.
void BM_ClaudeTranscriptToDisplayLines(benchmark::State& state) {
  const auto lines = claudeTranscript(static_cast<int>(state.range(0)));
  runner::ClaudeProvider claude;
  int64_t bytes = 0;
  for (const auto& l : lines) bytes += static_cast<int64_t>(l.size());
  for (auto _ : state) {
    size_t shown = 0;
    // Reset for each pass, so that every iteration begins rendering from the same line position.
    bool starts_line = true;
    for (const auto& line : lines) {
      auto ev = claude.ParseOutput(line);
      // A line that yields no event is skipped, yet its bytes still count in the throughput
      // figure.
      if (!ev) continue;
      switch (ev->type) {
        case runner::EventType::kText: {
          std::string text = runner::RenderAssistantText("claude", ev->text, starts_line);
          // Carries the line position to the next text event, judged from the raw text and not the
          // rendered one. The empty check must come first, since back() on an empty string is
          // undefined; an empty piece therefore sets this to false.
          starts_line = !ev->text.empty() && ev->text.back() == '\n';
          shown += text.size();
          break;
        }
        case runner::EventType::kToolCall:
          for (const auto& call : ev->tool_calls) {
            // The whole display is built, but only its first line's text is added to the total.
            shown += runner::FormatToolCallDisplay(call.name, call.input)[0].text.size();
          }
          break;
        case runner::EventType::kDone:
          shown += runner::FormatDone(*ev).size();
          break;
        default:
          break;
      }
    }
    // The summed sizes exist to give the formatting a used result, so the compiler cannot drop the
    // work as dead.
    benchmark::DoNotOptimize(shown);
  }
  // bytes covers one pass, so it is multiplied by the iteration count to give input bytes per
  // second.
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["lines"] = static_cast<double>(lines.size());
}
BENCHMARK(BM_ClaudeTranscriptToDisplayLines)->Arg(200);

void BM_CodexMessageMarkdown(benchmark::State& state) {
  const std::string md = codexMessage(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The message is rendered whole in one call, so the flag is fixed at true: the text begins on
    // a fresh line.
    benchmark::DoNotOptimize(runner::RenderAssistantText("codex", md, true));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(md.size()));
}
// One section against fifty shows whether rendering time grows in step with message length.
BENCHMARK(BM_CodexMessageMarkdown)->Arg(1)->Arg(50);

void BM_CodexTranscriptParse(benchmark::State& state) {
  runner::CodexProvider codex;
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) {
    lines.push_back(
        R"({"type":"item.started","item":{"id":"item_1","type":"command_execution","command":"/bin/zsh -lc \"rg -n \\\"TODO\\\" src\"","aggregated_output":"","exit_code":null,"status":"in_progress"}})");
    lines.push_back(
        R"({"type":"item.completed","item":{"id":"item_1","type":"command_execution","aggregated_output":"src/a.go:12: TODO\n","exit_code":0,"status":"completed"}})");
  }
  for (auto _ : state) {
    size_t n = 0;
    for (const auto& line : lines) {
      auto ev = codex.ParseOutput(line);
      // Both records of a pair are parsed, but only events reported as tool calls are formatted
      // and counted.
      if (ev && ev->type == runner::EventType::kToolCall) {
        n += runner::FormatToolCallDisplay("Bash", ev->tool_calls[0].input)[0].text.size();
      }
    }
    benchmark::DoNotOptimize(n);
  }
  // 200 started/completed pairs give 400 lines per iteration.
  state.counters["lines"] = static_cast<double>(lines.size());
}
BENCHMARK(BM_CodexTranscriptParse);

}  // namespace

BENCHMARK_MAIN();
