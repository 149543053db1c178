/*
 * Loads, merges, checks and saves the runner's settings. LoadUserConfig reads the user file and
 * lays the worktree file over it while fields can still be unset, and ResolveSettings then fills
 * the gaps and checks ranges. A loaded UserConfig may therefore still hold a negative wait until
 * it has been resolved. InitUserConfig runs the path in the other direction: it resolves the given
 * configuration, asks for new values, takes the services from disk and writes the user file last,
 * so an earlier failure leaves that file alone.
 */
#include "runner/config.h"

#include <charconv>
#include <istream>
#include <ostream>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/layout.h"
#include "vrelid/encoding/atomic_file.h"
#include "vrelid/encoding/wire_json.h"

namespace runner {

namespace {

using vrelid::wire::json;
using vrelid::wire::ojson;

base::Result<std::string> resolveDir(std::string_view dir) {
  if (base::IsBlank(dir)) return vrelconfig::CurrentDir();
  return std::string(dir);
}

}  // namespace

WIRE_FIELDS(ServiceConfig) {
  v.Field("name", r.name);
  v.Field("command", r.command);
  v.Field("description", r.description);
}
WIRE_RECORD(ServiceConfig, "ServiceConfig")

// Every member of the file is written, an unset one as null.
WIRE_FIELDS(UserConfig) {
  // These calls also fix the order of the keys in the written file.
  v.Field("base_prompt", r.base_prompt);
  v.Field("work_prompt_suffix", r.work_prompt_suffix);
  v.Field("comms_prompt_suffix", r.comms_prompt_suffix);
  v.Field("wait_seconds", r.wait_seconds);
  v.Field("idle_wait_seconds", r.idle_wait_seconds);
  v.Field("services", r.services);
}

base::Result<std::string> DefaultConfigPath() { return vrelconfig::UserRunConfigFile(); }

base::Result<std::string> FindLocalConfigPath(std::string_view dir) {
  // Resolved here as well, so direct callers may pass a blank dir; LoadUserConfig hands over a
  // path that passes through unchanged.
  std::string d = TRY(resolveDir(dir));
  // Only beside the worktree's context file.
  TRY(vrelconfig::FindWorktreeContextPath(d));
  // The returned file itself may be missing: only the context file was looked up, and
  // LoadConfigFile reads a missing file as an empty configuration.
  return vrelconfig::WorktreeRunConfigFile(d);
}

base::Result<UserConfig> DecodeUserConfig(std::string_view text) {
  json j = TRY(vrelid::wire::Parse(text));
  // Rejects valid JSON of another shape, such as [1], before the fields are looked up.
  TRY(vrelid::wire::ExpectObject(j, "UserConfig"));
  UserConfig c;
  TRY(vrelid::wire::DecodeFields(j, "UserConfig", &c));
  return c;
}

std::string EncodeUserConfig(const UserConfig& config) {
  return vrelid::wire::EncodeFields(config).dump(2, ' ', false, ojson::error_handler_t::replace) +
         "\n";
}

base::Result<UserConfig> LoadConfigFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    // Only absence counts as empty. Any other read failure, such as a directory at this path, is
    // passed on without the "parsing" prefix.
    if (base::IsNotExist(text.error())) return UserConfig{};
    return base::Fail(text.error());
  }
  auto c = DecodeUserConfig(*text);
  if (!c) return base::Fail(base::Errorf("parsing {}: {}", path, c.error()));
  return c;
}

base::Result<UserConfig> LoadUserConfig(std::string_view dir) {
  std::string d = TRY(resolveDir(dir));
  std::string user_path = TRY(DefaultConfigPath());
  UserConfig merged = TRY(LoadConfigFile(user_path));
  auto local_path = FindLocalConfigPath(d);
  if (!local_path) {
    // No context file means that no worktree settings apply; any other lookup error stops the
    // load.
    if (vrelconfig::IsNotExist(local_path.error())) return merged;
    return base::Fail(local_path.error());
  }
  UserConfig local = TRY(LoadConfigFile(*local_path));
  // Tests presence, not content: a local "" or 0 replaces the user's value, while null or a
  // missing key leaves it. User wait_seconds 5 with local 0 gives 0.
  if (local.base_prompt) merged.base_prompt = local.base_prompt;
  if (local.work_prompt_suffix) merged.work_prompt_suffix = local.work_prompt_suffix;
  if (local.comms_prompt_suffix) merged.comms_prompt_suffix = local.comms_prompt_suffix;
  if (local.wait_seconds) merged.wait_seconds = local.wait_seconds;
  if (local.idle_wait_seconds) merged.idle_wait_seconds = local.idle_wait_seconds;
  // The list is replaced as a whole, not merged by name, so a local [] removes all the user's
  // services.
  if (local.services) merged.services = local.services;
  return merged;
}

base::Result<Settings> ResolveSettings(const UserConfig& config,
                                       const SettingsOverrides& overrides) {
  Settings s;
  // The two prompts not set here start out empty, as does the service list.
  s.work_prompt_suffix = std::string(kDefaultWorkPromptSuffix);
  s.wait_seconds = kDefaultWaitSeconds;
  s.idle_wait_seconds = kDefaultIdleWaitSeconds;

  if (config.base_prompt) s.base_prompt = *config.base_prompt;
  if (config.work_prompt_suffix) s.work_prompt_suffix = *config.work_prompt_suffix;
  if (config.comms_prompt_suffix) s.comms_prompt_suffix = *config.comms_prompt_suffix;
  if (config.wait_seconds) s.wait_seconds = *config.wait_seconds;
  if (config.idle_wait_seconds) s.idle_wait_seconds = *config.idle_wait_seconds;
  if (config.services) s.services = *config.services;

  // Services have no override, so they come from the configuration alone.
  if (overrides.base_prompt) s.base_prompt = *overrides.base_prompt;
  if (overrides.work_prompt_suffix) s.work_prompt_suffix = *overrides.work_prompt_suffix;
  if (overrides.comms_prompt_suffix) s.comms_prompt_suffix = *overrides.comms_prompt_suffix;
  if (overrides.wait_seconds) s.wait_seconds = *overrides.wait_seconds;
  if (overrides.idle_wait_seconds) s.idle_wait_seconds = *overrides.idle_wait_seconds;

  // Checked after all layers are applied, so only the winning value counts: a configured -1 passes
  // if the override is 5. When both waits are negative, wait_seconds is the one reported.
  if (s.wait_seconds < 0) return base::Fail("wait_seconds must be >= 0");
  if (s.idle_wait_seconds < 0) return base::Fail("idle_wait_seconds must be >= 0");
  // The limit itself is allowed: 604800 passes and 604801 fails.
  if (s.wait_seconds > kMaxWaitSeconds) {
    return base::Fail(fmt::format("wait_seconds must be <= {}", kMaxWaitSeconds));
  }
  if (s.idle_wait_seconds > kMaxWaitSeconds) {
    return base::Fail(fmt::format("idle_wait_seconds must be <= {}", kMaxWaitSeconds));
  }
  for (const auto& svc : s.services) {
    // The name is checked first because the message about a blank command uses it to identify the
    // service.
    if (base::IsBlank(svc.name)) return base::Fail("services.name must be non-empty");
    if (base::IsBlank(svc.command)) {
      return base::Fail(fmt::format("services[{}].command must be non-empty", svc.name));
    }
  }
  return s;
}

base::Result<std::string> WriteUserConfig(const UserConfig& config) {
  std::string path = TRY(DefaultConfigPath());
  TRY(vrelid::atomicWriteFileMode(path, EncodeUserConfig(config), 0600));
  return path;
}

namespace {

// One answer line without its line end; end of input is an empty (or partial) answer.
base::Result<std::string> readAnswer(std::istream& in) {
  std::string line;
  std::getline(in, line);
  // End of input sets other stream flags, not bad(), so a closed input answers the remaining
  // questions with empty lines, which keep the current values.
  if (in.bad()) return base::Fail("read answer: input error");
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

base::Result<std::string> askText(std::istream& in, std::ostream& out, std::string_view key,
                                  const std::string& current) {
  // Flushed because the prompt has no line end and must be visible before the read blocks.
  out << key << " [" << (base::IsBlank(current) ? "(empty)" : current) << "]: " << std::flush;
  std::string answer = TRY(readAnswer(in));
  // Both special answers must match exactly. An answer of blanks is stored as typed, and so are
  // blanks around a text.
  if (answer.empty()) return current;
  if (answer == "-") return std::string();
  return answer;
}

base::Result<int64_t> askInt(std::istream& in, std::ostream& out, std::string_view key,
                             int64_t current) {
  out << key << " [" << current << "]: " << std::flush;
  std::string raw = TRY(readAnswer(in));
  std::string_view answer = base::TrimSpace(raw);
  if (answer.empty()) return current;
  int64_t v = 0;
  std::string_view digits = answer;
  // from_chars accepts a minus sign but no plus, so one plus is removed by hand.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // `end` catches trailing characters: "1x" parses as 1 but stops at the x. A number too large for
  // int64_t is reported through `ec`, and a lone "+" leaves no digits. "-" is an error here, since
  // a number cannot be cleared.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return base::Fail(fmt::format("{} must be an integer", key));
  }
  if (v < 0) return base::Fail(fmt::format("{} must be >= 0", key));
  return v;
}

}  // namespace

base::Result<void> InitUserConfig(std::istream& input, std::ostream& output,
                                  const UserConfig& config) {
  // Resolved before the first question, so an invalid configuration fails without prompting.
  Settings cur = TRY(ResolveSettings(config));
  // A prompt that is present but empty was chosen as such, so the suggestion is offered only when
  // the field is unset.
  if (!config.base_prompt && base::IsBlank(cur.base_prompt)) {
    cur.base_prompt = std::string(kSuggestedBasePrompt);
  }
  if (!config.comms_prompt_suffix && base::IsBlank(cur.comms_prompt_suffix)) {
    cur.comms_prompt_suffix = std::string(kSuggestedCommsPromptSuffix);
  }
  output << "Configuring vrel run. Press Enter to keep the current value. Enter '-' to clear a "
            "string field.\n";

  // All five scalars end up set, so accepted defaults are written as explicit values and no longer
  // follow the built-in ones.
  UserConfig next;
  next.base_prompt = TRY(askText(input, output, "base_prompt", cur.base_prompt));
  next.work_prompt_suffix =
      TRY(askText(input, output, "work_prompt_suffix", cur.work_prompt_suffix));
  next.comms_prompt_suffix =
      TRY(askText(input, output, "comms_prompt_suffix", cur.comms_prompt_suffix));
  next.wait_seconds = TRY(askInt(input, output, "wait_seconds", cur.wait_seconds));
  next.idle_wait_seconds = TRY(askInt(input, output, "idle_wait_seconds", cur.idle_wait_seconds));

  // The setup does not ask for services: keep exactly what the user file lists (not what a
  // worktree file merged in), so that writing never drops or copies a service list.
  std::string path = TRY(DefaultConfigPath());
  // A user file that cannot be read or parsed ends the setup here, before it could be overwritten.
  UserConfig on_disk = TRY(LoadConfigFile(path));
  next.services = on_disk.services;

  std::string written = TRY(WriteUserConfig(next));
  output << "Wrote " << written << "\n" << std::flush;
  return {};
}

}  // namespace runner
