// The frame every `vrel` command runs in: build stamps, the process-wide option values bound to
// the global flags, the standard streams (replaceable so tests can run the program in-process),
// the command's context (cancelled by SIGINT/SIGTERM), the CLI error type with its exit code,
// and Execute, which runs the command tree and turns the outcome into the exit status.
//
// HOW A COMMAND FAMILY IS ADDED
//   Each family lives in the folder of its area, in a file named after its command
//   (cmd/vrel/messaging/mail.cpp), and defines one entry point that adds its commands, flags and
//   hooks to the root:
//
//     void AddMailCommands(vrelcli::Command& root, vrelcli::App& app) {
//       auto& mail = root.AddCommand("mail", "Agent messaging");
//       mail.group_id = "network";
//       ...
//     }
//
//   The program's table of families (cmd/vrel/families.cpp) has one row per entry point: the
//   command's name, its area, the function and its properties. BuildRoot calls the entries in
//   table order, after the groups and global flags exist, then binds `--team` to the commands
//   whose row asks for it.
//   A command returns its failure as an error value (use CLIError for a particular exit status)
//   and prints its result through printOutput (output.h); it never prints its final error or
//   exits.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cli_error.h"
#include "base/context.h"
#include "base/error.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/style.h"
#include "workspace/report.h"

namespace vrelid {
class Client;
class TXTResolver;
}  // namespace vrelid

namespace vrelcli {

// ---- build stamps ----

struct BuildInfo {
  std::string version;  // "1.2.3" or "v1.2.3"; "dev" when unstamped
  std::string commit;   // "none" when unstamped
  std::string date;     // "unknown" when unstamped
};
const BuildInfo& Build();
// Tests replace the stamps; the program never does.
void SetBuildForTesting(BuildInfo info);
// The version without one leading "v".
std::string TrimmedVersion();

// ---- streams ----

// The program's standard output and error. Whatever a caller passes, the text is written with
// every control character but newline and tab, DEL, the C1 controls, the bidirectional overrides
// and isolates, and bytes that are not UTF-8 shown escaped (as SafeTerminalBlock shows them), so a
// formatter that forgets to escape a teammate's text still cannot put an escape sequence on the
// terminal. Colour comes only through WriteStyled; JSON through WriteJSON.
class Writer {
 public:
  virtual ~Writer() = default;
  void Write(std::string_view text);
  // Styled text: each span escaped as above, its style written as an SGR sequence.
  void WriteStyled(const StyledText& text);
  // JSON text: the characters escaped above are written as "\uNNNN" escapes, which read back as
  // the same JSON value.
  void WriteJSON(std::string_view json);
  // The file descriptor behind the writer, or -1.
  virtual int Fd() const { return -1; }
  // Whether everything written so far reached its destination: the first write error, if any
  // (after which nothing more is written). A command that must not go on unless its output was
  // delivered asks before it does; Execute asks once the command is done.
  virtual base::Result<void> Flush() { return {}; }

 protected:
  // The bytes as they leave; only the three writers above call it.
  virtual void WriteBytes(std::string_view bytes) = 0;
};

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  int Fd() const override { return fd_; }
  base::Result<void> Flush() override;

 protected:
  void WriteBytes(std::string_view bytes) override;

 private:
  int fd_;
  std::atomic<int> errno_{0};  // the first write error
};

class StringWriter : public Writer {
 public:
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 protected:
  void WriteBytes(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// A buffered line reader (4096-byte reads) over a file descriptor or a fixed text. One reader
// serves every question of a run, so answers typed ahead are not lost between prompts.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  explicit LineReader(std::string text) : buf_(std::move(text)), eof_(true) {}

  // One line without its "\n" (a "\r" before it is kept: callers trim). The end of input before
  // a newline is the error "EOF", and the partial line is dropped.
  base::Result<std::string> ReadLine();
  // Everything left, up to the end of input (a last line without "\n" included).
  base::Result<std::string> ReadAll();
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// ---- errors and exit status ----

// A failure that ends the process with a particular status (base/cli_error.h, so that the
// workflow libraries can return one too).
using base::CLIError;
using base::CLIErrorf;
using base::NewCLIError;
using base::UsageErrorf;

// The exit status for an error: the first CLIError along the chain (a code of 0 or less counts
// as 1), else 1.
int ExitCode(const base::Error& err);
// For an error of a request that could not connect: a line naming the server that did not
// answer and what to start or export ("" for any other error).
std::string NoAnswerText(const base::Error& err);

// The replacement text for an e-mail verification refusal (403 whose JSON body has
// error.code "EMAIL_VERIFICATION_REQUIRED"), or "".
std::string CheckVerificationRequired(const base::Error& err);

// The replacement text for the service's refusal of a team certificate its team revoked (401
// whose detail has code "team_certificate_revoked"): this directory's member was removed from
// the team, and how to take part again. "" for any other error.
std::string MemberRemovedText(const base::Error& err);

// ---- the application ----

class App {
 public:
  // The process's own streams.
  App();
  // Replaced streams (tests).
  App(std::shared_ptr<Writer> out, std::shared_ptr<Writer> err, std::shared_ptr<LineReader> in);
  ~App();

  Writer& Out() { return *out_; }
  Writer& Err() { return *err_; }
  LineReader& In() { return *in_; }

  // Process-wide option values, bound to the global flags.
  std::string server_name;
  bool debug = false;
  bool json = false;
  std::string team;  // --team, on the commands that take it

  // The command's context: cancelled when the process gets SIGINT or SIGTERM (the watcher starts
  // on first use, so commands that never block pay nothing).
  base::Context Ctx();

  // "[debug] <text>\n" on standard error when the debug switch is on.
  void Debug(std::string_view text);
  template <class... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) {
    if (debug) Debug(fmt::vformat(fmt::string_view(f), fmt::make_format_args(args...)));
  }

  // A workflow's report: warnings and progress on standard error, debug lines as Debug writes
  // them. Lives as long as the App.
  workspace::Report& Report();

  // The service client that client selection built last in this run (drives the upgrade hint).
  void RecordSelectedClient(std::shared_ptr<vrelid::Client> client);
  const std::shared_ptr<vrelid::Client>& LastSelectedClient() const { return last_client_; }

  // Whether standard input may be asked questions (a terminal). Replaceable for tests.
  std::function<bool()> is_tty;
  // Whether standard output is a terminal (read by the automatic update check).
  std::function<bool()> stdout_is_tty;
  // Seams for tests that run commands in this process: the resolver of the identity commands'
  // DNS TXT lookups (null: the system's), and the hook a key rotation calls before each of its
  // local steps (see workspace/identity_rotate.h). The program leaves both empty.
  std::shared_ptr<vrelid::TXTResolver> txt_resolver;
  std::function<base::Result<void>(std::string_view step)> rotation_step_hook;

 private:
  std::shared_ptr<Writer> out_;
  std::shared_ptr<Writer> err_;
  std::shared_ptr<LineReader> in_;
  std::shared_ptr<vrelid::Client> last_client_;
  std::optional<base::Context> ctx_;
  std::function<void()> cancel_;
  std::unique_ptr<workspace::Report> report_;
};

// ---- command families ----

using AddCommandsFunc = void (*)(Command& root, App& app);

// Properties of a family's top-level command, or-ed together in its table row.
enum FamilyProperty : unsigned {
  kNoProperties = 0,
  // The command and all its subcommands take the persistent `--team` selector.
  kTeamSelector = 1u << 0,
};

// One row of the program's table of command families.
struct CommandFamily {
  std::string_view name;  // the top-level command the entry point adds or extends
  std::string_view area;  // the folder under cmd/vrel/ that holds the command's file
  AddCommandsFunc add = nullptr;
  unsigned properties = kNoProperties;
};

// The whole tree: root, groups, global flags, every family of the table, `--team` on the
// commands that take it, and the built-in help and completion commands.
std::unique_ptr<Command> BuildRoot(App& app, std::span<const CommandFamily> families);

// The rows a command line needs: those of its top-level command when the line names one by its
// table name, else every row (help, completion, aliases, mistakes). A command then starts
// without building the hundreds of commands it will not run.
std::vector<CommandFamily> FamiliesFor(std::span<const CommandFamily> families,
                                       std::string_view top_level_word);

// Runs one command line (without the program name) and returns the process status. The final
// error, when there is one, is written to the app's standard error.
int Execute(App& app, std::span<const std::string> args, std::span<const CommandFamily> families);

// ---- hooks shared by the root and `init` ----

// ".env" of the working directory without overriding, then ".env.telvo" overriding. Missing or
// unreadable files are skipped silently. Only the per-project keys (DotenvKeyAllowed) are set,
// each noted as coming from its file (vrelconfig/dotenv_origin.h). The other keys of
// ".env.telvo" are returned, each as "KEY (.env.telvo)" with the key made safe for a terminal,
// for one warning; those of the project's ".env" go, by name only, to `environment_only` when
// they are this program's and to `project_keys` when they belong to the project's other
// programs.
std::vector<std::string> LoadDotenvBestEffort(std::vector<std::string>* project_keys = nullptr,
                                              std::vector<std::string>* environment_only = nullptr);
// LoadDotenvBestEffort with the warning about ignored ".env.telvo" keys on standard error and a
// debug line naming the ".env" keys left alone: for the hooks. Then a service or registry URL a
// file set is held to the environment and this directory's binding (exit 2 when it names
// another).
base::Result<void> LoadDotenvForHook(App& app);
// Whether a dotenv file may set this variable: the service URL, the API key, the alias, role,
// human and agent-type names, the identity prefix, the registry URL and USER. State paths, the
// release URL, switches and time limits come from the environment only.
bool DotenvKeyAllowed(std::string_view key);
// Parses dotenv text into ordered pairs (KEY=VALUE lines, "export " prefix, quotes, comments).
std::vector<std::pair<std::string, std::string>> ParseDotenv(std::string_view text);

// The root command's persistent pre-run hook: VREL_DEBUG, dotenv files, update check.
base::Result<void> RootPreRun(App& app, Invocation& inv);

// After every command: the upgrade hint from the last selected client's version header.
void CheckVersionFromHeader(App& app);

}  // namespace vrelcli
