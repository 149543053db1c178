// A fake `claude` for runner tests: print mode with the "stream-json" output format only. It
// takes the prompt from its last argument or, without one, from standard input; `--continue`
// picks up the directory's last session and `--resume <id>` a named one, keeping its id.
#include <unistd.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

#include "tests/fakes/fake_agent.h"

namespace {

// Also the name of the state subdirectory, which keeps these sessions apart from those of the
// other fake.
constexpr const char* kProgram = "claude";

// Options that take a value; every other argument starting with "-" is a switch.
const std::set<std::string> kValued = {
    "--output-format", "--input-format",    "--resume",          "-r",
    "--allowedTools",  "--allowed-tools",   "--disallowedTools", "--model",
    "--add-dir",       "--permission-mode", "--session-id",      "--append-system-prompt",
    "--max-turns",     "--mcp-config",      "--settings",        "--fallback-model",
};

// Printed for one run: a session notice, streamed text, a tool call with its result, and the
// final result, as the real program prints them with partial messages on.
constexpr const char* kScript = R"(
{"type":"system","subtype":"init","cwd":"{{cwd}}","session_id":"{{session_id}}","tools":["Bash","Read","Edit"],"mcp_servers":[],"model":"{{model}}","permissionMode":"bypassPermissions","apiKeySource":"none","uuid":"6f1c3a52-0000-4000-8000-000000000001"}
{"type":"stream_event","event":{"type":"message_start","message":{"model":"{{model}}","id":"msg_01","type":"message","role":"assistant","content":[],"usage":{"input_tokens":3,"output_tokens":1}}},"session_id":"{{session_id}}","parent_tool_use_id":null,"uuid":"6f1c3a52-0000-4000-8000-000000000002"}
{"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}},"session_id":"{{session_id}}","parent_tool_use_id":null,"uuid":"6f1c3a52-0000-4000-8000-000000000003"}
{"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Turn {{turn}}: "}},"session_id":"{{session_id}}","parent_tool_use_id":null,"uuid":"6f1c3a52-0000-4000-8000-000000000004"}
{"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"{{prompt_line}}\n"}},"session_id":"{{session_id}}","parent_tool_use_id":null,"uuid":"6f1c3a52-0000-4000-8000-000000000005"}
{"type":"assistant","message":{"model":"{{model}}","id":"msg_01","type":"message","role":"assistant","content":[{"type":"text","text":"Turn {{turn}}: {{prompt_line}}\n"}],"stop_reason":null,"usage":{"input_tokens":3,"cache_creation_input_tokens":1200,"cache_read_input_tokens":5400,"output_tokens":12,"service_tier":"standard"}},"parent_tool_use_id":null,"session_id":"{{session_id}}","uuid":"6f1c3a52-0000-4000-8000-000000000006"}
{"type":"stream_event","event":{"type":"content_block_stop","index":0},"session_id":"{{session_id}}","parent_tool_use_id":null,"uuid":"6f1c3a52-0000-4000-8000-000000000007"}
{"type":"assistant","message":{"model":"{{model}}","id":"msg_01","type":"message","role":"assistant","content":[{"type":"tool_use","id":"toolu_01","name":"Bash","input":{"command":"ls","description":"List files"}}],"stop_reason":null,"usage":{"input_tokens":3,"cache_creation_input_tokens":1200,"cache_read_input_tokens":5400,"output_tokens":30,"service_tier":"standard"}},"parent_tool_use_id":null,"session_id":"{{session_id}}","uuid":"6f1c3a52-0000-4000-8000-000000000008"}
{"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_01","type":"tool_result","content":"README.md","is_error":false}]},"parent_tool_use_id":null,"session_id":"{{session_id}}","uuid":"6f1c3a52-0000-4000-8000-000000000009"}
{"type":"result","subtype":"success","is_error":false,"duration_ms":1234,"duration_api_ms":1100,"num_turns":2,"result":"Turn {{turn}}: {{prompt_line}}","session_id":"{{session_id}}","total_cost_usd":0.0123,"usage":{"input_tokens":6,"cache_creation_input_tokens":1200,"cache_read_input_tokens":10800,"output_tokens":42},"permission_denials":[],"uuid":"6f1c3a52-0000-4000-8000-00000000000a"}
)";

}  // namespace

// Collects the options, refuses what it does not imitate, settles the prompt, and only then opens
// the session and plays the script. That order matters: a refused call ends before OpenSession, so
// it creates no session, advances no turn and leaves no call record.
int main(int argc, char** argv) {
  fake_agent::Call call;
  call.program = kProgram;
  call.model = "claude-fake-1";
  bool print = false;
  bool verbose = false;
  bool cont = false;
  std::string output_format = "text";
  std::string resume;
  std::vector<std::string> positional;
  // Everything after the program name goes into call.args in its original order, option values
  // included, so a test can compare the full command line. Switches not known here are accepted
  // and have no other effect.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    call.args.push_back(a);
    // A lone "-" is too short to be an option and counts as a positional argument.
    if (a.size() > 1 && a[0] == '-') {
      // An option that takes a value has to be listed in kValued. If it were not, its value would
      // land among the positional arguments and could be taken for the prompt: with an unlisted
      // "--foo bar" at the end, "bar" would be the last positional and so the prompt.
      if (kValued.count(a) != 0) {
        if (i + 1 >= argc) fake_agent::Die(kProgram, "option " + a + " needs a value", 2);
        // The next argument is taken whatever it looks like, even if it starts with "-". ++i keeps
        // the loop from seeing it again as an option or a prompt.
        std::string v = argv[++i];
        call.args.push_back(v);
        if (a == "--output-format") output_format = v;
        if (a == "--resume" || a == "-r") resume = v;
        if (a == "--model") call.model = v;
      } else if (a == "-p" || a == "--print") {
        print = true;
      } else if (a == "--verbose") {
        verbose = true;
      } else if (a == "--continue" || a == "-c") {
        cont = true;
      }
      continue;
    }
    positional.push_back(a);
  }
  // Status 2 marks a mode this fake does not support or an option without its value; a missing
  // --verbose gives 1.
  if (!print) fake_agent::Die(kProgram, "only print mode (-p) is supported", 2);
  if (output_format != "stream-json") {
    fake_agent::Die(kProgram, "only --output-format stream-json is supported", 2);
  }
  if (!verbose) {
    fake_agent::Die(kProgram, "--output-format=stream-json requires --verbose in print mode", 1);
  }
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) fake_agent::Die(kProgram, "getcwd failed");
  call.cwd = cwd;
  // Needed only when the prompt comes from standard input, and it must run before ReadStdin, which
  // blocks until the writer closes its end. With a prompt argument, the script lines before
  // "@read-prompt" are not played at all.
  if (positional.empty()) fake_agent::PlayBeforePrompt(kProgram, kScript);
  // With several positional arguments the last is the prompt; the others appear only in the
  // recorded args.
  call.prompt = positional.empty() ? fake_agent::ReadStdin() : positional.back();
  // A prompt of nothing but spaces, tabs and line ends counts as missing, for example when
  // standard input is closed at once. Die uses its default status 1.
  if (call.prompt.find_first_not_of(" \t\r\n") == std::string::npos) {
    fake_agent::Die(kProgram,
                    "Input must be provided either through stdin or as a prompt argument");
  }
  // With both --continue and --resume the directory's last session is used, since OpenSession
  // looks at that flag first.
  fake_agent::Session session = fake_agent::OpenSession(call, resume, cont);
  return fake_agent::Play(call, session, kScript);
}
