// Shared machinery of the fake agent programs (`claude` and `codex`) that runner tests start in
// place of the real ones. A fake records how it was called, keeps sessions on disk so that a
// follow-up run can resume one, and plays a script of output lines in the real program's format.
//
// Environment:
//   FAKE_AGENT_ARGS_FILE  append one JSON line per call: {"program","args","cwd","prompt",
//                         "session_id","resumed","pid"}
//   FAKE_AGENT_SCRIPT     a script file to play instead of the built-in one
//   FAKE_AGENT_STATE_DIR  where sessions are kept (default: $HOME/.fake-agents)
//
// A script is played line by line. "{{name}}" placeholders are replaced by JSON-escaped values
// (session_id, cwd, model, prompt, prompt_line (the prompt's first line), turn); lines starting
// with "#" and empty lines are skipped; lines starting with "@" are directives:
//   @stderr <text>   print a line on standard error
//   @partial <text>  print text without a line end, flushed
//   @sleep <ms>      pause
//   @ignore-term     ignore SIGTERM from here on
//   @hang            sleep until killed
//   @wait-file <p>   wait until the file <p> exists (a test holds the run with it)
//   @exit <code>     end with that exit status
//   @reply-mail <b>  answer the mail the prompt names ("vrel mail reply <id>") with body <b>,
//                    through FAKE_AGENT_VREL (else "vrel" on PATH); nothing when it names none
//   @reply-a2a <t>   answer the A2A task mail the prompt names the same way, with a completed
//                    a2a-reply block for the task its a2a-task block names and the text <t>
//   @if-prompt <t>   the next line is played only when the prompt contains <t>
//   @flood <stream> <n>  write <n> bytes ("x") on "stdout" or "stderr" with no line end;
//                    <n> "endless" writes until the reader goes away
//   @spawn <mode> <command>  start `/bin/sh -c <command>` and go on without waiting for it:
//                    mode "null" sends its output to /dev/null, "inherit" shares ours, "setsid"
//                    puts it in a new session with its output to /dev/null, "setsid-inherit"
//                    in a new session sharing our output; its pid is appended
//                    (one line) to FAKE_AGENT_PIDS_FILE when that is set
//   @read-prompt     the lines before it are played before the prompt is read from standard
//                    input (without the session placeholders); the rest after it
// Every other line is printed on standard output and flushed.
#pragma once

#include <string>
#include <vector>

namespace fake_agent {

struct Session {
  std::string id;
  int turn = 0;  // this run's number within the session, from 1
  bool resumed = false;
};

struct Call {
  std::string program;  // "claude" or "codex"
  std::vector<std::string> args;
  std::string cwd;
  std::string model;
  std::string prompt;
};

// Prints "<program>: <message>" on standard error and exits with `code`.
[[noreturn]] void Die(const std::string& program, const std::string& message, int code = 1);

// Everything on standard input, up to its end.
std::string ReadStdin();

// Plays the part of the script before its "@read-prompt" line, if it has one: what the program
// does before it reads its prompt.
void PlayBeforePrompt(const std::string& program, const std::string& builtin_script);

// A new session, or the one named by `resume_id`, or with `resume_last` the most recent one of
// the working directory. Dies when the session to resume does not exist.
Session OpenSession(const Call& call, const std::string& resume_id, bool resume_last);

// A random version-4 UUID in its usual text form.
std::string NewUUID();

// Records the call (FAKE_AGENT_ARGS_FILE), then plays FAKE_AGENT_SCRIPT or `builtin_script`;
// returns the exit status.
int Play(const Call& call, const Session& session, const std::string& builtin_script);

}  // namespace fake_agent
