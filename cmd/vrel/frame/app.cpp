#include "cmd/vrel/frame/app.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/frame/update_check.h"
#include "vrelconfig/dotenv_origin.h"
#include "vrelconfig/selection.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/service/service_client.h"

#ifndef VREL_VERSION
#define VREL_VERSION "dev"
#endif
#ifndef VREL_COMMIT
#define VREL_COMMIT "none"
#endif
#ifndef VREL_BUILD_DATE
#define VREL_BUILD_DATE "unknown"
#endif

namespace vrelcli {

// ---- build stamps -------------------------------------------------------------------------------

namespace {
BuildInfo& buildInfo() {
  static BuildInfo info{VREL_VERSION, VREL_COMMIT, VREL_BUILD_DATE};
  return info;
}
}  // namespace

const BuildInfo& Build() { return buildInfo(); }
void SetBuildForTesting(BuildInfo info) { buildInfo() = std::move(info); }

std::string TrimmedVersion() {
  std::string v = Build().version;
  if (!v.empty() && v[0] == 'v') v.erase(0, 1);
  return v;
}

// ---- streams ------------------------------------------------------------------------------------

void Writer::Write(std::string_view text) {
  if (base::IsTerminalSafe(text)) {
    WriteBytes(text);
  } else {
    WriteBytes(base::SafeTerminalBlock(text, ""));
  }
}

void Writer::WriteStyled(const StyledText& text) { WriteBytes(text.Render()); }

void Writer::WriteJSON(std::string_view json) {
  if (base::IsTerminalSafe(json)) {
    WriteBytes(json);
  } else {
    WriteBytes(base::SafeJSONText(json));
  }
}

void FdWriter::WriteBytes(std::string_view text) {
  if (errno_.load() != 0) return;  // nothing after a lost piece, so no torn output either
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept for Flush: output that did not arrive (a full disk, /dev/full) fails the command.
      // A reader that went away ends the process by SIGPIPE before this.
      int expected = 0;
      errno_.compare_exchange_strong(expected, errno);
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

base::Result<void> FdWriter::Flush() {
  int err = errno_.load();
  if (err == 0) return {};
  std::string what = fd_ == 1   ? "standard output"
                     : fd_ == 2 ? "standard error"
                                : fmt::format("file descriptor {}", fd_);
  return base::Fail(fmt::format("write {}: {}", what, std::strerror(err)));
}

namespace {

// Reads waiting for the user (a prompt, or input typed on standard input). While one waits, an
// interrupt ends the process at once: there is nothing to cancel gracefully, and the read
// itself would not notice a canceled context. A read that starts after an interrupt ends the
// process too. (Both sides publish first and look second, so one of them sees the other.)
std::atomic<int> g_reads_waiting{0};
std::atomic<int> g_interrupt{0};

[[noreturn]] void exitInterrupted(int sig) {
  // The terminal shows "^C" where the answer was being typed: end that line.
  if (::isatty(STDERR_FILENO) == 1) (void)!::write(STDERR_FILENO, "\n", 1);
  _exit(128 + sig);
}

ssize_t readInput(int fd, char* buf, size_t size) {
  g_reads_waiting.fetch_add(1);
  if (int sig = g_interrupt.load(); sig != 0) exitInterrupted(sig);
  ssize_t n = ::read(fd, buf, size);
  int err = errno;
  g_reads_waiting.fetch_sub(1);
  errno = err;
  return n;
}

}  // namespace

base::Result<std::string> LineReader::ReadLine() {
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (eof_ || fd_ < 0) {
      buf_.clear();
      return base::Fail("EOF");
    }
    char chunk[4096];
    ssize_t n = readInput(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(fmt::format("read input: {}", std::strerror(errno)));
    }
    if (n == 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

base::Result<std::string> LineReader::ReadAll() {
  while (!eof_ && fd_ >= 0) {
    char chunk[4096];
    ssize_t n = readInput(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(fmt::format("read input: {}", std::strerror(errno)));
    }
    if (n == 0) break;
    buf_.append(chunk, static_cast<size_t>(n));
  }
  eof_ = true;
  return std::exchange(buf_, std::string());
}

// ---- errors -------------------------------------------------------------------------------------

int ExitCode(const base::Error& err) {
  if (const CLIError* c = err.As<CLIError>()) return c->ExitCode();
  return 1;
}

std::string CheckVerificationRequired(const base::Error& err) {
  auto status = vrelid::HTTPStatusCode(err);
  if (!status || *status != 403) return "";
  auto body = vrelid::HTTPErrorBody(err);
  if (!body || body->empty()) return "";
  nlohmann::json doc =
      vrelid::wire::Parse(*body).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
  if (doc.is_discarded() || !doc.is_object()) return "";
  auto e = doc.find("error");
  if (e == doc.end() || !e->is_object()) return "";
  auto code = e->find("code");
  if (code == e->end() || !code->is_string() ||
      code->get<std::string>() != "EMAIL_VERIFICATION_REQUIRED") {
    return "";
  }
  std::string masked;
  if (auto d = e->find("details"); d != e->end() && d->is_object()) {
    if (auto m = d->find("masked_email"); m != d->end() && m->is_string()) {
      masked = m->get<std::string>();
    }
  }
  std::string text = "email verification required";
  if (!masked.empty()) text += " (" + masked + ")";
  text += ". Verify this account in the dashboard, then re-run `vrel init`.";
  return text;
}

// ---- signal-cancelled context -------------------------------------------------------------------

namespace {

// One watcher thread per process. It waits for SIGINT/SIGTERM (blocked in the thread that
// first asked for a context, so that thread and the ones it starts later never take them) and
// cancels the contexts registered meanwhile. A second signal ends the process at once, and so
// does the first one while a read waits for the user (Ctrl-C at a prompt).
struct SignalWatcher {
  std::mutex mu;
  std::map<int, std::function<void()>> cancels;
  int next_id = 0;
  bool fired = false;

  static SignalWatcher& Get() {
    static SignalWatcher* w = [] {
      auto* watcher = new SignalWatcher();
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      sigaddset(&set, SIGTERM);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      std::thread([watcher, set] {
        for (;;) {
          int sig = 0;
          if (sigwait(&set, &sig) != 0) continue;
          std::vector<std::function<void()>> to_run;
          {
            std::lock_guard lock(watcher->mu);
            g_interrupt.store(sig);
            if (g_reads_waiting.load() > 0) exitInterrupted(sig);
            if (watcher->fired) _exit(128 + sig);
            watcher->fired = true;
            for (auto& [id, c] : watcher->cancels) to_run.push_back(c);
          }
          for (auto& c : to_run) c();
        }
      }).detach();
      return watcher;
    }();
    return *w;
  }

  int Add(std::function<void()> cancel) {
    std::lock_guard lock(mu);
    int id = next_id++;
    cancels[id] = std::move(cancel);
    return id;
  }
};

}  // namespace

// ---- App ----------------------------------------------------------------------------------------

App::App()
    : App(std::make_shared<FdWriter>(1), std::make_shared<FdWriter>(2),
          std::make_shared<LineReader>(0)) {}

App::App(std::shared_ptr<Writer> out, std::shared_ptr<Writer> err, std::shared_ptr<LineReader> in)
    : out_(std::move(out)), err_(std::move(err)), in_(std::move(in)) {
  int in_fd = in_->Fd();
  is_tty = [in_fd] { return in_fd >= 0 && ::isatty(in_fd) == 1; };
  int out_fd = out_->Fd();
  stdout_is_tty = [out_fd] { return out_fd >= 0 && ::isatty(out_fd) == 1; };
}

App::~App() {
  if (cancel_) cancel_();
}

base::Context App::Ctx() {
  if (!ctx_) {
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    ctx_ = ctx;
    cancel_ = cancel;
    SignalWatcher::Get().Add(cancel);
  }
  return *ctx_;
}

void App::Debug(std::string_view text) {
  if (!debug) return;
  err_->Write(fmt::format("[debug] {}\n", SafeTerminalBlock(text, "")));
}

namespace {

// Lines exactly as the workflow wrote them: it words its own warnings ("Warning: ...").
class ErrReport : public workspace::Report {
 public:
  explicit ErrReport(App& app) : app_(app) {}
  void Warn(std::string_view line) override { app_.Err().Write(fmt::format("{}\n", line)); }
  void Info(std::string_view line) override { app_.Err().Write(fmt::format("{}\n", line)); }
  void Debug(std::string_view line) override { app_.Debug(line); }

 private:
  App& app_;
};

}  // namespace

workspace::Report& App::Report() {
  if (!report_) report_ = std::make_unique<ErrReport>(*this);
  return *report_;
}

void App::RecordSelectedClient(std::shared_ptr<vrelid::Client> client) {
  last_client_ = std::move(client);
}

// ---- dotenv -------------------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> ParseDotenv(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  // Editors on some systems start a UTF-8 file with a byte-order mark; it is not part of the
  // first key.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  for (const std::string& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("export ", 0) == 0) line = base::TrimSpace(line.substr(7));
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(base::TrimSpace(line.substr(0, eq)));
    std::string_view value = base::TrimSpace(line.substr(eq + 1));
    if (key.empty()) continue;
    std::string v;
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'')) {
      char q = value[0];
      auto end = value.find(q, 1);
      std::string_view inner =
          value.substr(1, end == std::string_view::npos ? value.size() - 1 : end - 1);
      if (q == '"') {
        for (size_t i = 0; i < inner.size(); ++i) {
          if (inner[i] == '\\' && i + 1 < inner.size()) {
            char n = inner[++i];
            v += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
          } else {
            v += inner[i];
          }
        }
      } else {
        v = std::string(inner);
      }
    } else {
      // An unquoted value ends at a comment: a "#" after white space, or one where the value
      // would begin (`KEY= # set later` is an empty value).
      size_t hash = value.starts_with('#') ? 0 : std::string_view::npos;
      for (size_t i = 1; i < value.size() && hash == std::string_view::npos; ++i) {
        if (value[i] == '#' && (value[i - 1] == ' ' || value[i - 1] == '\t')) hash = i;
      }
      v = std::string(base::TrimSpace(value.substr(0, hash)));
    }
    out.emplace_back(std::move(key), std::move(v));
  }
  return out;
}

namespace {
// What a user sets per project: where the service is, the API key, who the agent is. Everything
// else this program reads from its environment (where state is kept, where updates come from,
// whether names are verified, time limits, debug switches) is the user's own to set.
constexpr std::string_view kDotenvKeys[] = {
    "TELVO_URL",
    "TELVO_API_KEY",
    "TELVO_ALIAS",
    "TELVO_ROLE",
    "TELVO_ROLE_NAME",
    "TELVO_HUMAN",
    "TELVO_HUMAN_NAME",
    "TELVO_AGENT_TYPE",
    "TELVO_IDENTITY_PREFIX",
    "VRELID_REGISTRY_URL",
    "USER",
};

bool ownVariable(std::string_view key) {
  return key.starts_with("TELVO_") || key.starts_with("VREL_") || key.starts_with("VRELID_");
}

std::string dotenvKeysText() {
  std::vector<std::string> keys(std::begin(kDotenvKeys), std::end(kDotenvKeys) - 1);
  return fmt::format("{} and {}", base::Join(keys, ", "), *(std::end(kDotenvKeys) - 1));
}
}  // namespace

bool DotenvKeyAllowed(std::string_view key) {
  // A dotenv file usually comes with the repository: it may say which service and identity the
  // project uses, but not where this program writes, what it trusts, the processes it starts
  // (PATH, LD_PRELOAD), where its state lives (HOME) or how it reaches the network.
  for (std::string_view k : kDotenvKeys) {
    if (k == key) return true;
  }
  return false;
}

namespace {
// Loads one dotenv file. The names of the keys it may not set go to `own` (this program's
// variables that only the environment sets) or `others` (variables of other programs).
void loadDotenvFile(const char* name, bool override_existing, std::vector<std::string>& own,
                    std::vector<std::string>& others) {
  // A dotenv file is small; a link to a device or anything huge is skipped like a missing file.
  auto text = base::ReadRegularFile(name, 1u << 20);
  if (!text) return;
  for (const auto& [k, v] : ParseDotenv(*text)) {
    if (!DotenvKeyAllowed(k)) {
      (ownVariable(k) ? own : others).push_back(k);
      continue;
    }
    if (!override_existing && std::getenv(k.c_str()) != nullptr) continue;
    ::setenv(k.c_str(), v.c_str(), 1);
    vrelconfig::RecordDotenvValue(k, name, v);
  }
}

std::string namedIn(const std::vector<std::string>& keys, std::string_view file) {
  std::vector<std::string> out;
  for (const auto& k : keys) {
    out.push_back(fmt::format("{} ({})", base::SafeTerminalLine(k), file));
  }
  return base::Join(out, ", ");
}

}  // namespace

std::vector<std::string> LoadDotenvBestEffort(std::vector<std::string>* project_keys,
                                              std::vector<std::string>* environment_only) {
  // The project's ".env" configures the project's own programs too (its database, its secrets):
  // keys that are not this program's are none of its business. ".env.telvo" is written for this
  // program only, so a key there that it does not take is worth a warning.
  std::vector<std::string> own_env, from_env, own_telvo, from_telvo;
  // What the user's environment said before any file: a file's value is held to it.
  for (std::string_view k : kDotenvKeys) {
    if (const char* v = std::getenv(std::string(k).c_str()); v != nullptr) {
      vrelconfig::RecordEnvironmentValue(k, v);
    }
  }
  loadDotenvFile(".env", false, own_env, from_env);
  loadDotenvFile(".env.telvo", true, own_telvo, from_telvo);
  if (project_keys != nullptr) *project_keys = std::move(from_env);
  if (environment_only != nullptr) *environment_only = std::move(own_env);
  std::vector<std::string> ignored;
  for (const auto& k : own_telvo) {
    ignored.push_back(fmt::format("{} (.env.telvo)", base::SafeTerminalLine(k)));
  }
  for (const auto& k : from_telvo) {
    ignored.push_back(fmt::format("{} (.env.telvo)", base::SafeTerminalLine(k)));
  }
  return ignored;
}

base::Result<void> LoadDotenvForHook(App& app) {
  std::vector<std::string> project_keys, environment_only;
  std::vector<std::string> ignored = LoadDotenvBestEffort(&project_keys, &environment_only);
  if (!environment_only.empty()) {
    app.Debugf("dotenv: ignored, taken from the environment only: {}",
               namedIn(environment_only, ".env"));
  }
  if (!project_keys.empty()) {
    app.Debugf("dotenv: keys left to other programs: {}", namedIn(project_keys, ".env"));
  }
  if (!ignored.empty()) {
    app.Err().Write(fmt::format("Warning: dotenv files set only {}; ignored {}\n", dotenvKeysText(),
                                base::Join(ignored, ", ")));
  }
  return vrelconfig::CheckDotenvURLsForDir("");
}

// ---- hooks --------------------------------------------------------------------------------------

base::Result<void> RootPreRun(App& app, Invocation& inv) {
  if (!app.debug) {
    const char* d = std::getenv("VREL_DEBUG");
    if (d != nullptr && std::string_view(d) == "1") app.debug = true;
  }
  TRY(LoadDotenvForHook(app));
  MaybeCheckLatestVersion(app, *inv.command);
  return {};
}

void CheckVersionFromHeader(App& app) {
  const auto& client = app.LastSelectedClient();
  if (!client) return;
  std::string latest = client->LatestClientVersion();
  if (latest.empty() || !IsPlainVersion(latest)) return;
  std::string current = TrimmedVersion();
  if (current.empty() || current == "dev") return;
  if (latest[0] == 'v') latest.erase(0, 1);
  if (CompareVersions(current, latest) >= 0) return;
  app.Err().Write(
      fmt::format("Upgrade available: v{} \u2192 v{} (run `vrel upgrade`)\n", current, latest));
}

// ---- the tree -----------------------------------------------------------------------------------

namespace {

void bindTeamSelector(Command* cmd, App& app) {
  if (cmd == nullptr || cmd->PersistentFlags().Find("team") != nullptr) return;
  cmd->PersistentFlags().String("team", &app.team,
                                "Override the selected team_id for this command");
}

}  // namespace

std::unique_ptr<Command> BuildRoot(App& app, std::span<const CommandFamily> families) {
  auto root = std::make_unique<Command>("vrel", "telvo CLI");
  root->long_help = "telvo CLI\n\nSet VREL_NO_UPDATE_CHECK=1 to disable automatic update checks.";
  root->AddGroup("workspace", "Workspace Setup");
  root->AddGroup("identity", "Identity");
  root->AddGroup("network", "Messaging & Network");
  root->AddGroup("coordination", "Coordination & Runtime");
  root->AddGroup("obsolete", "Obsolete / Legacy Compatibility");
  root->AddGroup("utility", "Utility");
  root->help_command_group_id = "utility";
  root->has_pre_run = true;
  root->persistent_pre_run = [&app](Invocation& inv) { return RootPreRun(app, inv); };

  auto& pf = root->PersistentFlags();
  pf.String("server-name", &app.server_name, "Override the server host or name for this command");
  pf.Bool("debug", &app.debug, "Log background errors to stderr");
  pf.Bool("json", &app.json, "Output as JSON");

  for (const CommandFamily& family : families) family.add(*root, app);
  for (const CommandFamily& family : families) {
    if (family.properties & kTeamSelector) bindTeamSelector(root->Child(family.name), app);
  }
  AddBuiltinCommands(*root, [&app](std::string_view text) { app.Out().Write(text); });
  return root;
}

namespace {

base::Result<void> runParsed(App& app, ParseResult& parsed) {
  Command* cmd = parsed.command;
  if (parsed.help) {
    app.Out().Write(cmd->HelpText());
    return {};
  }
  Invocation inv{cmd, parsed.args, parsed.args_len_at_dash};
  for (Command* c = cmd; c != nullptr; c = c->Parent()) {
    if (c->has_pre_run) {
      if (c->persistent_pre_run) TRY(c->persistent_pre_run(inv));
      break;
    }
  }
  if (!cmd->run) {
    app.Out().Write(cmd->HelpText());
    return {};
  }
  return cmd->run(inv);
}

}  // namespace

std::vector<CommandFamily> FamiliesFor(std::span<const CommandFamily> families,
                                       std::string_view top_level_word) {
  std::vector<CommandFamily> rows;
  for (const CommandFamily& family : families) {
    if (family.name == top_level_word) rows.push_back(family);
  }
  if (rows.empty()) rows.assign(families.begin(), families.end());
  return rows;
}

std::string MemberRemovedText(const base::Error& err) {
  if (vrelid::HTTPStatusCode(err) != 401) return "";
  auto detail = vrelid::HTTPErrorDetailObject(err);
  if (!detail || !detail->is_object()) return "";
  auto code = detail->find("code");
  if (code == detail->end() || !code->is_string() ||
      base::TrimSpace(code->get<std::string>()) != "team_certificate_revoked") {
    return "";
  }
  // The time is the server's word: shown only when it is short enough to be one.
  std::string when;
  if (auto at = detail->find("revoked_at"); at != detail->end() && at->is_string()) {
    when = base::Trimmed(at->get<std::string>());
    if (when.size() > 64) when.clear();
  }
  return fmt::format(
      "this directory's member was removed from its team: its team certificate was revoked{}, "
      "so the service refuses every request made with it.\nTo take part again, join with a new "
      "invite from a teammate (`vrel team join TOKEN`) or bind another directory with `vrel "
      "init`.",
      when.empty() ? "" : " at " + when);
}

std::string NoAnswerText(const base::Error& err) {
  std::string origin = vrelid::NotConnectedOrigin(err);
  if (origin.empty()) return "";
  return fmt::format("\nnothing answers at {}: {}", origin, vrelconfig::NoAnswerHint(origin));
}

int Execute(App& app, std::span<const std::string> args, std::span<const CommandFamily> families) {
  std::string word = TopLevelWord(*BuildRoot(app, {}), args);
  std::unique_ptr<Command> root = BuildRoot(app, FamiliesFor(families, word));
  base::Result<void> outcome = [&]() -> base::Result<void> {
    ParseResult parsed = TRY(Parse(*root, args));
    return runParsed(app, parsed);
  }();
  // Output that did not arrive is a failure even when the command itself went well.
  if (outcome) {
    if (auto flushed = app.Out().Flush(); !flushed) outcome = base::Fail(flushed.error());
  }
  CheckVersionFromHeader(app);
  if (outcome) return 0;
  std::string text = CheckVerificationRequired(outcome.error());
  if (text.empty()) text = MemberRemovedText(outcome.error());
  if (text.empty()) text = outcome.error().Message();
  // Said once: an error that already says how to start the stack gets no second hint.
  if (text.find("vrel-stack") == std::string::npos) text += NoAnswerText(outcome.error());
  // An error can quote a file, a server's reply or a peer's words: its lines are kept, its
  // control characters (and so any escape sequence) are shown escaped.
  app.Err().Write(SafeTerminalBlock(text, "") + "\n");
  return ExitCode(outcome.error());
}

}  // namespace vrelcli
