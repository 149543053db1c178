/*
 * Plays one run of a fake agent program: it keeps numbered sessions on disk, notes how it was
 * called and prints a script whose lines may also be directives. A program's main fills a Call,
 * calls PlayBeforePrompt and ReadStdin if the prompt comes from standard input, then OpenSession,
 * and last Play with the session it got. Nothing is shared in memory between runs; a later run
 * finds an earlier one only through the files in the state directory. Settings come from
 * environment variables, and a failure in the fixture itself ends the process through Die.
 */
#include "tests/fakes/fake_agent.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

#include "base/json.h"
#include "base/process.h"

namespace fake_agent {

namespace {

// An unset variable and one set to nothing both give "", so callers treat an empty FAKE_AGENT_*
// value as not set.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Each program gets its own subdirectory, so sessions of different fakes never mix.
std::string stateDir(const std::string& program) {
  std::string dir = env("FAKE_AGENT_STATE_DIR");
  if (dir.empty()) {
    std::string home = env("HOME");
    if (home.empty()) Die(program, "neither FAKE_AGENT_STATE_DIR nor HOME is set");
    dir = home + "/.fake-agents";
  }
  dir += "/" + program;
  std::string partial;
  for (size_t i = 0; i <= dir.size(); ++i) {
    // Creates the directory one level at a time: for "/h/.fake-agents/claude" it makes "/h", then
    // "/h/.fake-agents", then the whole path. The test i > 0 skips the empty prefix before a
    // leading slash. EEXIST is accepted, both for levels that were there before and for those
    // another run has just made.
    if (i == dir.size() || (dir[i] == '/' && i > 0)) {
      partial = dir.substr(0, i);
      if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
        Die(program, "cannot create " + partial);
      }
    }
  }
  return dir;
}

// Two lowercase digits per byte, so "/a" becomes "2f61". The result holds no slash, which lets
// OpenSession use a whole directory path as part of one file name. The loop variable is unsigned
// so that bytes from 0x80 up give a valid index after the shift.
std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// `ok` tells only whether the file could be opened. An empty file gives "" with `ok` true, so a
// caller that needs content must check for that as well.
std::string readFile(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes beside the target and renames over it, so a run reading at the same moment sees the old
// content or the new, not half of it. The process id in the temporary name keeps runs that write
// the same file at once apart. The inner scope closes the stream, and so flushes it, before the
// rename.
void writeFile(const std::string& program, const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out) Die(program, "cannot write " + tmp);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) Die(program, "cannot write " + path);
}

// The text of a JSON string without its quotes, for use inside a JSON string of a script line.
std::string escaped(const std::string& s) {
  // By default dump throws on text that is not valid UTF-8; with `replace` a prompt holding stray
  // bytes still yields a usable line.
  std::string quoted =
      nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

// Replaces each "{{name}}" found in `vars`. In "a {{turn}} b" the braces open at 2 and close at 8,
// so the name is the 4 characters from 4 and the scan goes on at 10. An unknown name is copied
// with its braces, and an opening without a close ends the search. Inserted values are not scanned
// again, so a prompt that itself contains "{{cwd}}" is shown as written.
std::string substitute(const std::string& line, const std::map<std::string, std::string>& vars) {
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    size_t open = line.find("{{", i);
    if (open == std::string::npos) break;
    size_t close = line.find("}}", open + 2);
    if (close == std::string::npos) break;
    out.append(line, i, open - i);
    auto it = vars.find(line.substr(open + 2, close - open - 2));
    if (it != vars.end()) {
      out += it->second;
    } else {
      out.append(line, open, close + 2 - open);
    }
    i = close + 2;
  }
  out.append(line, i, std::string::npos);
  return out;
}

void record(const Call& call, const Session& session) {
  std::string path = env("FAKE_AGENT_ARGS_FILE");
  if (path.empty()) return;
  nlohmann::json rec = {{"program", call.program},
                        {"args", call.args},
                        {"cwd", call.cwd},
                        {"prompt", call.prompt},
                        {"session_id", session.id},
                        {"resumed", session.resumed},
                        {"pid", static_cast<int>(getpid())}};
  std::string line = rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // With O_APPEND and a single write for the whole line, runs that share the file add their
  // records at its end rather than over one another.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) Die(call.program, "cannot open " + path);
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    Die(call.program, "cannot write " + path);
  }
  close(fd);
}

}  // namespace

// _Exit runs no destructors or exit handlers and need not flush streams, hence the explicit
// flushes; without the first, script output printed so far could be lost.
void Die(const std::string& program, const std::string& message, int code) {
  std::cout.flush();
  std::cerr << program << ": " << message << "\n";
  std::cerr.flush();
  std::_Exit(code);
}

std::string ReadStdin() {
  std::stringstream ss;
  ss << std::cin.rdbuf();
  return ss.str();
}

std::string NewUUID() {
  unsigned char b[16];
  std::random_device rd;
  for (auto& c : b) c = static_cast<unsigned char>(rd() & 0xFF);
  // The high four bits of byte 6 hold the version and the top two bits of byte 8 the variant: a
  // random 0xA7 becomes 0x47 in byte 6, and 0xFF becomes 0xBF in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string h = hex(std::string(reinterpret_cast<char*>(b), sizeof(b)));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

// Two kinds of file carry a session: "<id>.session" holds the number of its latest turn, and
// "last-<hex of cwd>" the id last used in that directory. `resume_last` wins over `resume_id` when
// both are given. A session named by id may be resumed from another directory and then becomes
// that directory's last one.
Session OpenSession(const Call& call, const std::string& resume_id, bool resume_last) {
  std::string dir = stateDir(call.program);
  std::string last_path = dir + "/last-" + hex(call.cwd);
  Session s;
  bool ok = false;
  if (resume_last) {
    s.id = readFile(last_path, &ok);
    if (!ok || s.id.empty()) Die(call.program, "no previous session to continue in " + call.cwd);
  } else if (!resume_id.empty()) {
    s.id = resume_id;
  }
  if (!s.id.empty()) {
    // Session ids become file names: refuse anything that could leave the state directory.
    if (s.id.find('/') != std::string::npos || s.id[0] == '.') {
      Die(call.program, "no session found with id " + s.id);
    }
    std::string turns = readFile(dir + "/" + s.id + ".session", &ok);
    if (!ok) Die(call.program, "no session found with id " + s.id);
    // The file holds the previous run's number: "2" makes this run turn 3.
    s.turn = std::atoi(turns.c_str()) + 1;
    s.resumed = true;
  } else {
    s.id = NewUUID();
    s.turn = 1;
  }
  // The turn is stored before the script plays, so a run that is killed or exits with an error
  // still counts, and the next resume gets a higher number.
  writeFile(call.program, dir + "/" + s.id + ".session", std::to_string(s.turn));
  writeFile(call.program, last_path, s.id);
  return s;
}

namespace {

// Answers the mail the prompt names ("vrel mail reply <id>") with `body`, through the vrel
// program (FAKE_AGENT_VREL, else "vrel" on PATH). What vrel prints is not the agent's output.
void replyMail(const Call& call, const std::string& body) {
  constexpr std::string_view kMarker = "vrel mail reply ";
  size_t at = call.prompt.find(kMarker);
  if (at == std::string::npos) return;  // nothing to answer in this run
  size_t start = at + kMarker.size();
  // The id ends at the first space or newline, or at the end of the prompt: "vrel mail reply m42
  // --body" gives "m42". For that last case npos is passed on as the length, since npos - start
  // would not mean "the rest".
  size_t end = call.prompt.find_first_of(" \n", start);
  std::string id = call.prompt.substr(start, end == std::string::npos ? end : end - start);
  std::string vrel = env("FAKE_AGENT_VREL");
  base::ProcessOptions po;
  po.args = {vrel.empty() ? "vrel" : vrel, "mail", "reply", id, "--body", body};
  po.capture_stdout = false;
  po.null_output = true;
  auto p = base::Process::Start(po);
  if (!p) Die(call.program, "@reply-mail: " + p.error().Message());
  // The run waits for the reply to be sent before it plays its next line. A command that fails or
  // is not done within 60 seconds ends the whole run with status 1.
  auto status = (*p)->Wait(base::Context::Background().WithTimeout(std::chrono::seconds(60)));
  if (!status || base::ExitCode(*status) != 0) {
    Die(call.program, "@reply-mail: vrel mail reply " + id + " failed");
  }
}

// The value of the first `"key": "value"` pair in `text` ("" when there is none): how an agent
// reads the task block of a gateway's mail out of its prompt.
std::string blockField(const std::string& text, const std::string& key) {
  // The match is literal: exactly one space after the colon, as in `"task_id": "t1"`. JSON written
  // without that space is not found.
  std::string marker = "\"" + key + "\": \"";
  size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  size_t start = at + marker.size();
  size_t end = text.find('"', start);
  return end == std::string::npos ? "" : text.substr(start, end - start);
}

// Answers the A2A task mail the prompt names with a completed a2a-reply block carrying `text`,
// for the task (and context) its a2a-task block names.
void replyA2A(const Call& call, const std::string& text) {
  std::string task = blockField(call.prompt, "task_id");
  if (task.empty()) return;  // no task in this run
  nlohmann::json reply{{"task_id", task}, {"state", "completed"}, {"text", text}};
  if (std::string context = blockField(call.prompt, "context_id"); !context.empty()) {
    reply["context_id"] = context;
  }
  // dump() writes the object on one line with newlines in the text escaped, so the text cannot
  // break the fence around the block.
  replyMail(call, "```a2a-reply\n" + reply.dump() + "\n```");
}

// Writes `n` bytes of "x" (endlessly when `n` is negative) on `fd`, with no line end; stops
// when the reader has gone.
void flood(int fd, long long n) {
  // With SIGPIPE ignored, a write to a closed pipe returns an error and the loop ends; otherwise
  // the signal would kill the process. It stays ignored for the rest of the run.
  signal(SIGPIPE, SIG_IGN);
  std::string chunk(64 * 1024, 'x');
  while (n != 0) {
    // For n = 100000 the first write asks for 65536 bytes and the second for the remaining 34464.
    // Only bytes really written are subtracted, so a short write is made up for on the next pass;
    // a negative `n` is never changed and never reaches 0.
    size_t want = n < 0 ? chunk.size() : std::min<size_t>(chunk.size(), static_cast<size_t>(n));
    ssize_t wrote = write(fd, chunk.data(), want);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    if (n > 0) n -= wrote;
  }
}

// Starts `/bin/sh -c command` as a descendant left to run on (see "@spawn").
void spawn(const std::string& program, const std::string& arg) {
  size_t space = arg.find(' ');
  std::string mode = arg.substr(0, space);
  std::string command = space == std::string::npos ? "" : arg.substr(space + 1);
  if (mode != "null" && mode != "inherit" && mode != "setsid" && mode != "setsid-inherit") {
    Die(program, "@spawn: unknown mode " + mode, 3);
  }
  std::cout.flush();
  pid_t pid = fork();
  if (pid < 0) Die(program, "@spawn: fork failed");
  if (pid == 0) {
    if (mode.starts_with("setsid")) setsid();
    // Modes ending in "inherit" keep our descriptors. A reader of our output pipe then sees no end
    // of file until the child, too, has closed it, even though this program has exited.
    if (!mode.ends_with("inherit")) {
      int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit leaves the stream buffers and exit handlers copied from
    // the parent alone.
    _exit(127);
  }
  std::string path = env("FAKE_AGENT_PIDS_FILE");
  if (path.empty()) return;
  std::string line = std::to_string(pid) + "\n";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    Die(program, "cannot write " + path);
  }
  close(fd);
}

// A script file replaces the built-in script entirely. PlayBeforePrompt and Play each read it
// anew, so it must stay the same between the two calls for their halves to fit together.
std::string scriptText(const std::string& program, const std::string& builtin_script) {
  std::string script = builtin_script;
  if (std::string path = env("FAKE_AGENT_SCRIPT"); !path.empty()) {
    bool ok = false;
    script = readFile(path, &ok);
    if (!ok) Die(program, "cannot read script " + path);
  }
  return script;
}

// Must be the whole line. With a trailing space it would not count as the marker and would end in
// the unknown directive error when played.
constexpr std::string_view kReadPrompt = "@read-prompt";

// Plays the script's lines; `before_prompt` plays those before "@read-prompt" (if there is
// one), otherwise those after it (or all).
int playLines(const Call& call, const std::string& script,
              const std::map<std::string, std::string>& vars, bool before_prompt) {
  std::istringstream lines(script);
  std::string raw;
  bool has_marker = false;
  for (std::string l; std::getline(lines, l);) has_marker = has_marker || l == kReadPrompt;
  if (before_prompt && !has_marker) return 0;
  // The search for the marker ran to the end of the text and left the stream failed; without
  // clear() the seek would do nothing and no line would be played.
  lines.clear();
  lines.seekg(0);
  bool playing = before_prompt || !has_marker;
  bool skip_next = false;
  while (std::getline(lines, raw)) {
    if (raw == kReadPrompt) {
      if (before_prompt) return 0;
      playing = true;
      continue;
    }
    if (!playing) continue;
    // Tested on the raw line and before the skip flag, so blank lines and comments between
    // "@if-prompt" and the line it governs do not use up the skip.
    if (raw.empty() || raw[0] == '#') continue;
    // Reading the flag also resets it, so exactly one line is dropped, whether output or
    // directive.
    if (std::exchange(skip_next, false)) continue;
    std::string line = substitute(raw, vars);
    if (line[0] != '@') {
      std::cout << line << "\n";
      std::cout.flush();
      continue;
    }
    // For "@sleep 50" the space is at 6, so the directive is the 5 characters "sleep" and the
    // argument "50". Placeholders have been filled in by now, in arguments too.
    size_t space = line.find(' ');
    std::string directive = line.substr(1, space == std::string::npos ? space : space - 1);
    std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (directive == "stderr") {
      std::cerr << arg << "\n";
      std::cerr.flush();
    } else if (directive == "partial") {
      std::cout << arg;
      std::cout.flush();
    } else if (directive == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg.c_str())));
    } else if (directive == "ignore-term") {
      // An ignored signal stays ignored across exec, so commands started by a later "@spawn"
      // ignore SIGTERM as well.
      signal(SIGTERM, SIG_IGN);
    } else if (directive == "wait-file") {
      while (!std::filesystem::exists(arg)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else if (directive == "hang") {
      // pause() returns after a handled signal, so it is repeated; only a signal that ends the
      // process gets out of here.
      for (;;) pause();
    } else if (directive == "exit") {
      std::cout.flush();
      return std::atoi(arg.c_str());
    } else if (directive == "reply-mail") {
      replyMail(call, arg);
    } else if (directive == "reply-a2a") {
      replyA2A(call, arg);
    } else if (directive == "if-prompt") {
      skip_next = call.prompt.find(arg) == std::string::npos;
    } else if (directive == "flood") {
      size_t sp = arg.find(' ');
      std::string stream = arg.substr(0, sp);
      std::string count = sp == std::string::npos ? "" : arg.substr(sp + 1);
      std::cout.flush();
      flood(stream == "stderr" ? 2 : 1, count == "endless" ? -1 : std::atoll(count.c_str()));
    } else if (directive == "spawn") {
      spawn(call.program, arg);
    } else {
      Die(call.program, "unknown script directive @" + directive, 3);
    }
  }
  std::cout.flush();
  return 0;
}

}  // namespace

// There is no prompt or session yet: with no variables given, placeholders are printed as they
// stand, and "@if-prompt" with a text drops its next line because the prompt is empty.
void PlayBeforePrompt(const std::string& program, const std::string& builtin_script) {
  Call call;
  call.program = program;
  std::cout.flush();
  if (int code = playLines(call, scriptText(program, builtin_script), {}, true); code != 0) {
    std::cout.flush();
    std::_Exit(code);
  }
}

int Play(const Call& call, const Session& session, const std::string& builtin_script) {
  // Recorded before the first line is played, so that a run that hangs or is killed still leaves
  // its record.
  record(call, session);
  std::string script = scriptText(call.program, builtin_script);
  std::string first_line = call.prompt.substr(0, call.prompt.find('\n'));
  // Values are escaped because the script's lines are JSON: a quote or newline in the prompt would
  // otherwise break the line it is put into.
  const std::map<std::string, std::string> vars = {
      {"session_id", escaped(session.id)},  {"cwd", escaped(call.cwd)},
      {"model", escaped(call.model)},       {"prompt", escaped(call.prompt)},
      {"prompt_line", escaped(first_line)}, {"turn", std::to_string(session.turn)},
  };
  return playLines(call, script, vars, false);
}

}  // namespace fake_agent
