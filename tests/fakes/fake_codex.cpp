// A fake `codex` for runner tests: `codex exec ... --json` only. The prompt is the last
// positional argument, read from standard input when it is "-" or missing; `resume <id>` and
// `resume --last` continue a session, keeping its thread id.
#include <unistd.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

#include "tests/fakes/fake_agent.h"

namespace {

constexpr const char* kProgram = "codex";

// Here "-c" and "-p" take a value, while the fake claude reads them as switches, so the two tables
// cannot be shared. An option missing from this set would leave its value among the positional
// arguments, where it is taken for a session id, a prompt or an unexpected argument.
const std::set<std::string> kValued = {
    "--add-dir",
    "-m",
    "--model",
    "--image",
    "-i",
    "-c",
    "--config",
    "-C",
    "--cd",
    "-s",
    "--sandbox",
    "-p",
    "--profile",
    "--color",
    "--output-last-message",
    "-o",
    "--output-schema",
};

// One turn: the thread notice, a shell command (wrapped in the login shell as the real program
// reports it) with its output, and a Markdown agent message.
constexpr const char* kScript = R"(
{"type":"thread.started","thread_id":"{{session_id}}"}
{"type":"turn.started"}
{"type":"item.completed","item":{"id":"item_0","type":"reasoning","text":"**Reading the request**"}}
{"type":"item.started","item":{"id":"item_1","type":"command_execution","command":"/bin/zsh -lc \"echo \\\"turn {{turn}}\\\"\"","aggregated_output":"","exit_code":null,"status":"in_progress"}}
{"type":"item.completed","item":{"id":"item_1","type":"command_execution","command":"/bin/zsh -lc \"echo \\\"turn {{turn}}\\\"\"","aggregated_output":"turn {{turn}}\n","exit_code":0,"status":"completed"}}
{"type":"item.completed","item":{"id":"item_2","type":"agent_message","text":"## Turn {{turn}}\n\nWorking on: {{prompt_line}}\n\n- read the code\n- **ran** `echo`"}}
{"type":"turn.completed","usage":{"input_tokens":1200,"cached_input_tokens":1000,"output_tokens":42}}
)";

}  // namespace

// Checks the command line in full before anything is stored, so a refused call changes no session
// and leaves no record.
int main(int argc, char** argv) {
  fake_agent::Call call;
  call.program = kProgram;
  call.model = "codex-fake-1";
  if (argc < 2 || std::string(argv[1]) != "exec") {
    fake_agent::Die(kProgram, "only the exec subcommand is supported", 2);
  }
  call.args.push_back("exec");
  bool json = false;
  bool resume = false;
  bool last = false;
  std::vector<std::string> positional;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    call.args.push_back(a);
    // The word is a subcommand only before any positional argument and only once: in "exec resume
    // resume" the second one is the session id.
    if (a == "resume" && !resume && positional.empty()) {
      resume = true;
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      if (kValued.count(a) != 0) {
        if (i + 1 >= argc) fake_agent::Die(kProgram, "option " + a + " needs a value", 2);
        std::string v = argv[++i];
        call.args.push_back(v);
        if (a == "-m" || a == "--model") call.model = v;
      } else if (a == "--json") {
        json = true;
      } else if (a == "--last") {
        last = true;
      }
      continue;
    }
    positional.push_back(a);
  }
  if (!json) fake_agent::Die(kProgram, "only --json output is supported", 2);
  std::string session_id;
  // In "exec resume T1 'go on' --json" the id T1 is removed from the front and "go on" is left as
  // the prompt. With --last no id is expected, so the first positional is already the prompt.
  if (resume && !last) {
    if (positional.empty()) fake_agent::Die(kProgram, "resume needs a session id or --last", 2);
    session_id = positional.front();
    positional.erase(positional.begin());
  }
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) fake_agent::Die(kProgram, "getcwd failed");
  call.cwd = cwd;
  // Has to follow the removal of the session id, which would otherwise count as a second argument.
  if (positional.size() > 1) fake_agent::Die(kProgram, "unexpected argument " + positional[1], 2);
  if (positional.empty() || positional.back() == "-") {
    // Plays the opening lines before the blocking read, so a test can see output while standard
    // input is still open.
    fake_agent::PlayBeforePrompt(kProgram, kScript);
    call.prompt = fake_agent::ReadStdin();
  } else {
    call.prompt = positional.back();
  }
  if (call.prompt.find_first_not_of(" \t\r\n") == std::string::npos) {
    fake_agent::Die(kProgram, "No prompt provided", 1);
  }
  // --last without resume starts a new session: session_id is empty then and the flag is false.
  fake_agent::Session session = fake_agent::OpenSession(call, session_id, resume && last);
  return fake_agent::Play(call, session, kScript);
}
