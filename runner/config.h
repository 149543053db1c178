// Standing settings of the agent runner, read from run.json: one file per user
// (~/.config/vrel/run.json) and optionally one per worktree (<dir>/.vrel/run.json, only where
// <dir>/.vrel/context exists) whose fields override the user's one by one.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vrelid/encoding/wire_record.h"

namespace runner {

// One background service run beside the agent.
struct ServiceConfig {
  std::string name;
  std::string command;      // a shell command line
  std::string description;  // shown to the agent in the prompt

  bool operator==(const ServiceConfig&) const = default;
};
WIRE_DECLARE(ServiceConfig);

// Every field is optional so that "absent" differs from "empty" or 0.
struct UserConfig {
  std::optional<std::string> base_prompt = {};
  std::optional<std::string> work_prompt_suffix = {};
  std::optional<std::string> comms_prompt_suffix = {};
  std::optional<int64_t> wait_seconds = {};
  std::optional<int64_t> idle_wait_seconds = {};
  std::optional<std::vector<ServiceConfig>> services = {};

  bool operator==(const UserConfig&) const = default;
};

inline constexpr std::string_view kDefaultWorkPromptSuffix =
    "Before finishing, run a self-review or code-review pass on your changes.";
inline constexpr int64_t kDefaultWaitSeconds = 20;
inline constexpr int64_t kDefaultIdleWaitSeconds = 30;
// The longest wait a setting may ask for: one week. Longer ones make no sense between two
// runs, and a value near the integer limit would overflow when turned into a duration.
inline constexpr int64_t kMaxWaitSeconds = 7 * 24 * 3600;

// Offered by the interactive setup only.
inline constexpr std::string_view kSuggestedBasePrompt =
    "Coordinate through telvo mail and chat. Prioritize pending communication first, then "
    "continue the best available work. Keep teammates informed, make concrete progress, and "
    "leave changes in a reviewable state.";
inline constexpr std::string_view kSuggestedCommsPromptSuffix =
    "After handling the communication, return to the best available work if more work remains.";

// ~/.config/vrel/run.json.
base::Result<std::string> DefaultConfigPath();
// <dir>/.vrel/run.json beside the worktree's context file; a not-exist error when
// <dir>/.vrel/context is missing. A blank dir is the current directory.
base::Result<std::string> FindLocalConfigPath(std::string_view dir);

// Decodes run.json text; unknown keys are ignored and null counts as absent.
base::Result<UserConfig> DecodeUserConfig(std::string_view text);
// All six keys in order, two-space indent, trailing newline; absent fields as null.
std::string EncodeUserConfig(const UserConfig& config);

// One file: a missing file is an empty configuration; "parsing <path>: <cause>" for bad JSON.
base::Result<UserConfig> LoadConfigFile(const std::string& path);

// The user file merged with the worktree file of `dir` (blank: the current directory).
base::Result<UserConfig> LoadUserConfig(std::string_view dir);

// Command-line overrides; nullopt means the option was not given.
struct SettingsOverrides {
  std::optional<std::string> base_prompt = {};
  std::optional<std::string> work_prompt_suffix = {};
  std::optional<std::string> comms_prompt_suffix = {};
  std::optional<int64_t> wait_seconds = {};
  std::optional<int64_t> idle_wait_seconds = {};
};

struct Settings {
  std::string base_prompt;
  std::string work_prompt_suffix;
  std::string comms_prompt_suffix;
  int64_t wait_seconds = 0;
  int64_t idle_wait_seconds = 0;
  std::vector<ServiceConfig> services;

  bool operator==(const Settings&) const = default;
};

// Defaults, then the configuration, then the overrides; validated.
base::Result<Settings> ResolveSettings(const UserConfig& config,
                                       const SettingsOverrides& overrides = {});

// Writes the user file atomically (0600 in a 0700 directory); returns its path.
base::Result<std::string> WriteUserConfig(const UserConfig& config);

// The interactive setup behind `vrel run --init`: asks for the five scalar settings on
// `output`, reads answers from `input`, and writes the user file. Services already listed in
// the user file are kept.
base::Result<void> InitUserConfig(std::istream& input, std::ostream& output,
                                  const UserConfig& config);

}  // namespace runner
