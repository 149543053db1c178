// The gateway's YAML configuration file (an unknown top-level key fails, unknown keys below it
// are ignored, a value of the wrong kind fails), the environment-only hosted mode, and the
// conversion into the engine's configuration.
#include "cmd/telvo-a2a-gw/file_config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "base/strings.h"
#include "gateway/cards.h"
#include "gateway/request.h"
#include "vrelconfig/yaml_doc.h"

namespace gwprog {

namespace yd = vrelconfig::yamldoc;

// The list order is the order of precedence, so callers put the literal setting before its
// environment variable. The arguments are all evaluated before the call, so an EnvValue lookup
// runs even when an earlier value wins. The result is a trimmed copy, so it may outlive the
// temporaries the views point to.
std::string FirstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    if (!base::IsBlank(v)) return base::Trimmed(v);
  }
  return "";
}

std::string StripTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// An unset variable and a blank one both come back as "", so callers cannot tell them apart. A
// blank name, meaning no *_env setting was given, returns before the environment is consulted.
std::string EnvValue(std::string_view name) {
  if (base::IsBlank(name)) return "";
  const char* v = std::getenv(base::Trimmed(name).c_str());
  return v == nullptr ? "" : base::Trimmed(v);
}

// Blank text gives zero, the same result as text that parses to zero, so callers cannot tell
// "unset" from an explicit zero. The accepted range is 0 to max, both included. Errors start with
// key, which lets convertRoute put the route's name in front.
base::Result<Duration> ParseOptionalDuration(std::string_view key, std::string_view text,
                                             Duration max) {
  std::string t = base::Trimmed(text);
  if (t.empty()) return Duration{0};
  auto d = base::ParseDuration(t);
  if (!d) return base::Fail(base::Errorf("{}: {}", key, d.error()));
  if (*d < Duration::zero()) {
    return base::Fail(fmt::format("{}: {} is negative", key, gateway::ShownText(t)));
  }
  if (*d > max) {
    return base::Fail(fmt::format("{}: {} is above {}, the most it may be", key,
                                  gateway::ShownText(t), base::FormatDuration(max)));
  }
  return *d;
}

// Anything below one second gives "", which ParseOptionalDuration reads back as unset.
std::string SecondsDuration(int64_t seconds) {
  if (seconds < 1) return "";
  // Seconds past what nanoseconds hold would wrap; callers check their ranges first.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  // The cap is 9223372036 seconds, the int64 maximum divided by a billion and rounded down; a
  // larger count is formatted as that cap.
  return base::FormatDuration(std::chrono::seconds(std::min(seconds, kMaxSeconds)));
}

// Any one of the three URLs turns TC-managed mode on. A gateway_id or bearer token without a URL
// does not.
bool TCConfigEnabled(const TCConfig& tc) {
  return !base::IsBlank(tc.url) || !base::IsBlank(tc.base_url) || !base::IsBlank(tc.bridge_url);
}

// The token written in the configuration beats the one from the environment. The variable is read
// again at each call, and an empty result means that neither source gave a token.
std::string TCBearerToken(const TCConfig& tc) {
  return FirstNonEmpty({tc.bearer_token, EnvValue(tc.bearer_token_env)});
}

// Call this only after TCBearerToken has returned an empty string: it does not check for a token
// itself, it just picks the message. With a variable name configured, the error shows that name so
// the operator knows what to set.
base::Error TCBearerTokenMissing(const TCConfig& tc) {
  if (base::IsBlank(tc.bearer_token_env)) {
    return base::Error::New("tc_config bearer token is required");
  }
  return base::Error::New(fmt::format(
      "tc_config bearer token is required: tc_config.bearer_token_env names the environment "
      "variable {}, which is unset or blank",
      gateway::ShownText(base::Trimmed(tc.bearer_token_env))));
}

// A default SysTime{} means there is no expiry to report: either TC-managed mode is off or the
// runtime config is still being fetched. In the other cases expires_at must hold an RFC 3339 time,
// or the call fails.
base::Result<SysTime> TCAcceptNewTasksUntil(const FileConfig& cfg) {
  if (!TCConfigEnabled(cfg.tc_config)) return SysTime{};
  std::string at = base::Trimmed(cfg.tc_runtime.expires_at);
  if (at.empty()) {
    // The status matters only while expires_at is blank; a time that is present gets parsed
    // whatever the status says. The comparison is exact, so "Pending" or a padded value does not
    // count.
    if (cfg.tc_runtime.fetch_status == "pending") return SysTime{};
    return base::Fail("TC runtime config expires_at is required in TC-managed mode");
  }
  auto t = base::ParseRFC3339(at);
  if (!t) return base::Fail(base::Errorf("TC runtime config expires_at: {}", t.error()));
  return *t;
}

// This card does not pass through convertCard, so the version, input and output modes and tags
// that convertCard would fill in have to be set here.
gateway::CardText DefaultRouterCard(std::string_view host) {
  gateway::CardText c;
  c.name = "telvo A2A Gateway";
  c.description = "A2A gateway for telvo agents.";
  c.provider = {"telvo", std::string(gateway::kProductSite)};
  c.version = "1.0.0";
  c.default_input_modes = {"text/plain"};
  c.default_output_modes = {"text/plain"};
  // The initialiser goes by position: id, name, description, tags, then four members left empty.
  // Reordering the members of the skill type would silently move these texts. The trimmed host
  // becomes the second tag.
  c.skills.push_back({"route",
                      "Route A2A tasks",
                      "Route A2A tasks to configured telvo agents.",
                      {"a2a", base::Trimmed(host)},
                      {},
                      {},
                      {},
                      {}});
  return c;
}

// ---- YAML ----

namespace {

// A missing or null value reads as false. A setting that must keep another default when absent has
// to be tested by the caller first, as DecodeFileConfig does for two of its keys.
base::Result<bool> yamlBool(const YAML::Node& n, std::string_view type) {
  if (!n || n.IsNull()) return false;
  if (!n.IsScalar()) return base::Fail(yd::KindError(n, type));
  bool v = false;
  // Calling decode directly reports failure through its return value instead of an exception, so
  // the error can carry the line. Marks count lines from zero, hence the + 1. Besides true and
  // false, yaml-cpp accepts spellings such as yes/no and on/off.
  if (!YAML::convert<bool>::decode(n, v)) {
    return base::Fail(fmt::format("yaml: line {}: cannot unmarshal !!str `{}` into bool",
                                  n.Mark().line + 1, n.Scalar()));
  }
  return v;
}

// A count or size: a whole number from 0 up; the error names the key.
base::Result<int64_t> yamlInt(const YAML::Node& n, std::string_view key) {
  // A missing key gives 0, just like a written 0, so the two look the same from here on.
  if (!n || n.IsNull()) return int64_t{0};
  if (!n.IsScalar()) return base::Fail(yd::KindError(n, "int"));
  long long v = 0;
  // Decoding into a signed type lets -1 through to the clearer "is negative" message below. Text
  // such as 1.5, or a number too large for the type, fails here.
  if (!YAML::convert<long long>::decode(n, v)) {
    return base::Fail(fmt::format("yaml: line {}: {}: {} is not a whole number from 0 to {}",
                                  n.Mark().line + 1, key, base::Quote(n.Scalar()),
                                  std::numeric_limits<int64_t>::max()));
  }
  if (v < 0) {
    return base::Fail(fmt::format("yaml: line {}: {}: {} is negative", n.Mark().line + 1, key, v));
  }
  return static_cast<int64_t>(v);
}

// A lone scalar is refused: "tags: a2a" fails where "tags: [a2a]" works. Entries are not filtered
// here; for cards, defaultStrings later trims them and drops the blank ones.
base::Result<std::vector<std::string>> yamlStrings(const YAML::Node& n) {
  std::vector<std::string> out;
  if (!n || n.IsNull()) return out;
  if (!n.IsSequence()) return base::Fail(yd::KindError(n, "[]string"));
  for (const auto& item : n) out.push_back(TRY(yd::Text(item)));
  return out;
}

// Missing and null nodes pass as well, so success does not prove there is a map. Callers still
// test IsMap, or return early on null, before reading fields.
base::Result<void> checkMap(const YAML::Node& n, std::string_view type) {
  if (n && !n.IsNull() && !n.IsMap()) return base::Fail(yd::KindError(n, type));
  return {};
}

// Serves both the router card and each route's card. It stores the text as written; trimming and
// fallback values come later in convertCard, so an absent card is simply a default CardConfig.
base::Result<CardConfig> decodeCard(const YAML::Node& n) {
  CardConfig c;
  // The kind has to be checked before the lookups below, because yaml-cpp throws when a scalar is
  // indexed by key.
  TRY(checkMap(n, "cardConfig"));
  if (!n || n.IsNull()) return c;
  TRY(yd::DecodeTextFields(
      n, "cardConfig",
      {{"name", &c.name}, {"description", &c.description}, {"version", &c.version}}));
  TRY(checkMap(n["provider"], "providerConfig"));
  if (n["provider"] && n["provider"].IsMap()) {
    TRY(yd::DecodeTextFields(
        n["provider"], "providerConfig",
        {{"organization", &c.provider_organization}, {"url", &c.provider_url}}));
  }
  c.streaming = TRY(yamlBool(n["streaming"], "bool"));
  c.push_notifications = TRY(yamlBool(n["push_notifications"], "bool"));
  c.default_input_modes = TRY(yamlStrings(n["default_input_modes"]));
  c.default_output_modes = TRY(yamlStrings(n["default_output_modes"]));
  const YAML::Node skills = n["skills"];
  if (skills && !skills.IsNull()) {
    if (!skills.IsSequence()) return base::Fail(yd::KindError(skills, "[]skillYAML"));
    for (const auto& s : skills) {
      CardConfig::Skill sk;
      TRY(checkMap(s, "skillYAML"));
      // A null list item passes checkMap but is not a map, so its fields are skipped and it is
      // still appended as an empty skill.
      if (s.IsMap()) {
        TRY(yd::DecodeTextFields(
            s, "skillYAML",
            {{"id", &sk.id}, {"name", &sk.name}, {"description", &sk.description}}));
        sk.tags = TRY(yamlStrings(s["tags"]));
      }
      c.skills.push_back(std::move(sk));
    }
  }
  return c;
}

// Durations and the rate limit stay as text here. convertRoute parses the durations, because its
// errors name the route they belong to.
base::Result<RouteConfig> decodeRoute(const YAML::Node& n) {
  RouteConfig r;
  TRY(checkMap(n, "routeConfig"));
  if (!n || n.IsNull()) return r;
  TRY(yd::DecodeTextFields(n, "routeConfig",
                           {{"route_id", &r.route_id},
                            {"address", &r.address},
                            {"mode", &r.mode},
                            {"response_timeout", &r.response_timeout}}));
  r.disabled = TRY(yamlBool(n["disabled"], "bool"));
  TRY(checkMap(n["auth"], "authConfig"));
  if (n["auth"] && n["auth"].IsMap()) {
    TRY(yd::DecodeTextFields(n["auth"], "authConfig",
                             {{"mode", &r.auth.mode},
                              {"static_api_key", &r.auth.static_api_key},
                              {"static_api_key_env", &r.auth.static_api_key_env},
                              {"bearer_token", &r.auth.bearer_token},
                              {"bearer_token_env", &r.auth.bearer_token_env}}));
  }
  const YAML::Node limits = n["limits"];
  TRY(checkMap(limits, "limitsConfig"));
  if (limits && limits.IsMap()) {
    r.limits.max_message_bytes =
        TRY(yamlInt(limits["max_message_bytes"], "limits.max_message_bytes"));
    r.limits.max_concurrent_tasks =
        TRY(yamlInt(limits["max_concurrent_tasks"], "limits.max_concurrent_tasks"));
    r.limits.max_stored_tasks = TRY(yamlInt(limits["max_stored_tasks"], "limits.max_stored_tasks"));
    r.limits.max_stored_bytes = TRY(yamlInt(limits["max_stored_bytes"], "limits.max_stored_bytes"));
    TRY(yd::DecodeTextFields(
        limits, "limitsConfig",
        {{"rate_limit", &r.limits.rate_limit}, {"task_ttl", &r.limits.task_ttl}}));
  }
  r.card = TRY(decodeCard(n["card"]));
  const YAML::Node pub = n["vrelid_publication"];
  TRY(checkMap(pub, "vrelidPublicationConfig"));
  // The optional is set whenever a map is present, even an empty "{}", while a missing or null key
  // leaves it unset. convertRoute uses that difference to decide whether the route has a
  // publication expectation.
  if (pub && pub.IsMap()) {
    PublicationConfig p;
    TRY(yd::DecodeTextFields(pub, "vrelidPublicationConfig",
                             {{"address", &p.address}, {"card_digest", &p.card_digest}}));
    p.required = TRY(yamlBool(pub["required"], "bool"));
    r.vrelid_publication = p;
  }
  return r;
}

}  // namespace

// Turns text into a FileConfig without reading the environment or parsing durations; those steps
// wait for conversion. It stops at the first error, so a caller never receives a half-filled
// configuration.
base::Result<FileConfig> DecodeFileConfig(std::string_view yaml_text) {
  FileConfig c;
  YAML::Node root = TRY(yd::Parse(yaml_text));
  // A null document yields the defaults rather than an error.
  if (!root || root.IsNull()) return c;
  if (!root.IsMap()) return base::Fail(yd::KindError(root, "main.fileConfig"));
  // yaml-cpp signals misuse of nodes by throwing. The block turns such exceptions into the Result
  // that callers expect.
  try {
    // A misspelt top-level key ("rootes:") would otherwise leave the gateway without what the
    // key was meant to give it; keys below the top level stay lenient.
    static constexpr std::string_view kTopLevelKeys[] = {"listen",
                                                         "host",
                                                         "workspace_dir",
                                                         "team_id",
                                                         "root_card_mode",
                                                         "default_route_id",
                                                         "gateway_identity",
                                                         "registry_url",
                                                         "poll_interval",
                                                         "poll_timeout",
                                                         "use_identity_auth",
                                                         "require_verified_replies",
                                                         "allow_unverified_local_reply",
                                                         "allow_question_reply",
                                                         "router_card",
                                                         "routes",
                                                         "audit",
                                                         "tc_config",
                                                         "trusted_proxies"};
    // A new top-level setting must be added to kTopLevelKeys as well as decoded below, or every
    // file using it is rejected. The match is exact, so "Listen" is unknown.
    for (const auto& kv : root) {
      // A key that is itself a list or map becomes "", which is not in the table, so it is
      // rejected too.
      std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
      if (std::find(std::begin(kTopLevelKeys), std::end(kTopLevelKeys), key) ==
          std::end(kTopLevelKeys)) {
        return base::Fail(fmt::format("yaml: line {}: unknown top-level key {}",
                                      kv.first.Mark().line + 1, base::Quote(key)));
      }
    }
    TRY(yd::DecodeTextFields(root, "main.fileConfig",
                             {{"listen", &c.listen},
                              {"host", &c.host},
                              {"workspace_dir", &c.workspace_dir},
                              {"team_id", &c.team_id},
                              {"root_card_mode", &c.root_card_mode},
                              {"default_route_id", &c.default_route_id},
                              {"gateway_identity", &c.gateway_identity},
                              {"registry_url", &c.registry_url},
                              {"poll_interval", &c.poll_interval},
                              {"poll_timeout", &c.poll_timeout}}));
    // When one of these keys is absent or null, the field keeps the default FileConfig gave it.
    // Assigning yamlBool's result unconditionally, as the two lines after the loop do, would force
    // it to false.
    for (auto [key, out] : {std::pair{"use_identity_auth", &c.use_identity_auth},
                            std::pair{"require_verified_replies", &c.require_verified_replies}}) {
      if (root[key] && !root[key].IsNull()) *out = TRY(yamlBool(root[key], "bool"));
    }
    c.allow_unverified_local_reply = TRY(yamlBool(root["allow_unverified_local_reply"], "bool"));
    c.allow_question_reply = TRY(yamlBool(root["allow_question_reply"], "bool"));
    c.router_card = TRY(decodeCard(root["router_card"]));
    const YAML::Node routes = root["routes"];
    if (routes && !routes.IsNull()) {
      if (!routes.IsSequence()) return base::Fail(yd::KindError(routes, "[]main.routeConfig"));
      for (const auto& r : routes) c.routes.push_back(TRY(decodeRoute(r)));
    }
    c.trusted_proxies = TRY(yamlStrings(root["trusted_proxies"]));
    // The parsed networks are discarded. Parsing here only makes a malformed entry fail while the
    // file is loaded; the configuration keeps the original strings.
    if (auto nets = gateway::IPNetworks::Parse(c.trusted_proxies); !nets) {
      return base::Fail(nets.error());
    }
    const YAML::Node audit = root["audit"];
    TRY(checkMap(audit, "auditConfig"));
    if (audit && audit.IsMap()) {
      TRY(yd::DecodeTextFields(audit, "auditConfig", {{"jsonl", &c.audit_jsonl}}));
    }
    const YAML::Node tc = root["tc_config"];
    TRY(checkMap(tc, "tcConfig"));
    if (tc && tc.IsMap()) {
      TRY(yd::DecodeTextFields(tc, "tcConfig",
                               {{"base_url", &c.tc_config.base_url},
                                {"url", &c.tc_config.url},
                                {"bridge_url", &c.tc_config.bridge_url},
                                {"gateway_id", &c.tc_config.gateway_id},
                                {"bearer_token", &c.tc_config.bearer_token},
                                {"bearer_token_env", &c.tc_config.bearer_token_env}}));
    }
  } catch (const YAML::Exception& e) {
    return base::Fail(fmt::format("yaml: {}", e.what()));
  }
  return c;
}

namespace {
// One shared instance acts as the marker for "file missing". LoadFileConfig wraps it and
// LoadConfigOrHostedEnv looks for it with Is, so the decision does not depend on message text.
const base::Error& errNotExist() {
  static const base::Error e = base::Error::New("no such file or directory");
  return e;
}
}  // namespace

namespace {

std::string_view fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

// Only a missing file carries the errNotExist marker. Permission, file kind, size and parse
// failures come back as plain errors, which keeps LoadConfigOrHostedEnv from falling back to the
// environment for them.
base::Result<FileConfig> LoadFileConfig(const std::string& path) {
  // Only a regular file is read: a directory, a named pipe or a device is refused before it is
  // opened (opening a pipe would wait for a writer, reading a device might never end).
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted, and a dangling link
  // reports ENOENT and counts as missing.
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once because the formatting below could change errno.
    int err = errno;
    if (err == ENOENT) {
      return base::Fail(base::Error::Wrap(fmt::format("open {}: no such file or directory", path),
                                          errNotExist()));
    }
    return base::Fail(fmt::format("open {}: {}", path, std::strerror(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(fmt::format("read {}: not a regular file ({})", path, fileKind(st.st_mode)));
  }
  // The path may have been replaced since stat. With O_NONBLOCK, opening a pipe for reading
  // returns at once instead of waiting for a writer. O_CLOEXEC keeps the descriptor out of
  // programs started later.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  // A configuration file is small; anything past a few MiB is not one.
  constexpr size_t kMaxConfigBytes = 8u << 20;
  std::string text;
  // Failures after the open are collected here instead of returned on the spot, so they all pass
  // the one close below.
  std::string error;
  // Checks the file that was actually opened, since the earlier stat looked only at the path.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = fmt::format("read {}: not a regular file ({})", path, fileKind(st.st_mode));
  } else {
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = fmt::format("read {}: {}", path, std::strerror(errno));
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      // The test follows the append, so text can pass the limit by at most one 64 KiB buffer
      // before reading stops. A file of exactly 8388608 bytes is still accepted.
      if (text.size() > kMaxConfigBytes) {
        error = fmt::format("read {}: file is larger than {} bytes", path, kMaxConfigBytes);
        break;
      }
    }
  }
  ::close(fd);
  if (!error.empty()) return base::Fail(error);
  return DecodeFileConfig(text);
}

// A non-blank token variable is what switches hosted mode on; the other variables only override
// defaults. Without the token the result is nullopt, even if those others are set.
std::optional<FileConfig> HostedEnvConfig() {
  if (EnvValue("TELVO_A2A_GATEWAY_CONFIG_TOKEN").empty()) return std::nullopt;
  FileConfig c;
  c.host = FirstNonEmpty({EnvValue("TELVO_A2A_GW_HOST"), kDefaultPublicHost});
  c.registry_url = FirstNonEmpty({EnvValue("TELVO_A2A_GW_REGISTRY_URL"), kDefaultRegistryURL});
  c.tc_config.base_url =
      FirstNonEmpty({EnvValue("TELVO_A2A_GW_TC_BASE_URL"), kDefaultHostedBaseURL});
  c.tc_config.gateway_id = FirstNonEmpty({EnvValue("TELVO_A2A_GW_ID"), "a2a-gateway"});
  // Stores the variable's name, not its value, so the token stays out of the FileConfig and
  // TCBearerToken reads it when needed.
  c.tc_config.bearer_token_env = "TELVO_A2A_GATEWAY_CONFIG_TOKEN";
  return c;
}

// An existing file always wins over the environment. The hosted settings are tried only when no
// path was given or the file does not exist.
base::Result<FileConfig> LoadConfigOrHostedEnv(const std::string& path) {
  if (!path.empty()) {
    auto loaded = LoadFileConfig(path);
    if (loaded) return loaded;
    // A file that exists but cannot be read or decoded is reported here. Carrying on would start
    // the gateway on hosted settings and hide the mistake.
    if (!loaded.error().Is(errNotExist())) return loaded;
  }
  if (auto hosted = HostedEnvConfig()) return *hosted;
  if (!path.empty()) {
    return base::Fail(
        fmt::format("open {}: no such file or directory; set a mounted config file or set "
                    "TELVO_A2A_GATEWAY_CONFIG_TOKEN for hosted TC-managed env config",
                    path));
  }
  return base::Fail(
      "--config or TELVO_A2A_GW_CONFIG is required unless TELVO_A2A_GATEWAY_CONFIG_TOKEN is set");
}

// The TC gateway_id is a fallback only while TC-managed mode is on. With a blank gateway_identity
// and gateway_id "gw-1", the result is "gw-1" with a TC URL set and "" without one.
std::string GatewayIdentityFromConfig(const FileConfig& cfg) {
  if (TCConfigEnabled(cfg.tc_config)) {
    return FirstNonEmpty({cfg.gateway_identity, cfg.tc_config.gateway_id});
  }
  return base::Trimmed(cfg.gateway_identity);
}

namespace {

// The defaults apply only when nothing is left after blanks are dropped: {" ", "a"} gives {"a"},
// while {" "} gives the defaults. Order and duplicates are kept.
std::vector<std::string> defaultStrings(const std::vector<std::string>& list,
                                        std::vector<std::string> defaults) {
  std::vector<std::string> out;
  for (const auto& s : list) {
    if (!base::IsBlank(s)) out.push_back(base::Trimmed(s));
  }
  return out.empty() ? defaults : out;
}

// Fills in a version, input and output modes and skill tags where they are blank, but leaves a
// blank name blank. GatewayConfigFromFile relies on the name to tell whether a router card was
// configured.
gateway::CardText convertCard(const CardConfig& c) {
  gateway::CardText t;
  t.name = base::Trimmed(c.name);
  t.description = base::Trimmed(c.description);
  t.provider = {base::Trimmed(c.provider_organization), base::Trimmed(c.provider_url)};
  t.version = base::Trimmed(c.version);
  if (t.version.empty()) t.version = "1.0.0";
  t.streaming = c.streaming;
  t.push_notifications = c.push_notifications;
  t.default_input_modes = defaultStrings(c.default_input_modes, {"text/plain"});
  t.default_output_modes = defaultStrings(c.default_output_modes, {"text/plain"});
  for (const auto& s : c.skills) {
    a2a::Skill k;
    k.id = base::Trimmed(s.id);
    k.name = base::Trimmed(s.name);
    k.description = base::Trimmed(s.description);
    k.tags = defaultStrings(s.tags, {"a2a"});
    t.skills.push_back(std::move(k));
  }
  return t;
}

// Resolves credentials from the environment at this moment, so a variable changed later has no
// effect until the configuration is converted again. The address and mode are only trimmed here.
base::Result<gateway::Route> convertRoute(const RouteConfig& r) {
  gateway::Route out;
  out.route_id = base::Trimmed(r.route_id);
  std::string name = gateway::RouteName(out.route_id);
  out.response_timeout =
      TRY(ParseOptionalDuration(fmt::format("route {}: response_timeout", name), r.response_timeout,
                                gateway::kMaxResponseTimeout));
  out.limits.task_ttl = TRY(ParseOptionalDuration(fmt::format("route {}: limits.task_ttl", name),
                                                  r.limits.task_ttl, gateway::kMaxTaskTTL));
  out.address = base::Trimmed(r.address);
  out.mode = base::Trimmed(r.mode);
  out.disabled = r.disabled;
  out.auth.mode = base::Trimmed(r.auth.mode);
  out.auth.static_api_key =
      FirstNonEmpty({r.auth.static_api_key, EnvValue(r.auth.static_api_key_env)});
  out.auth.bearer_token = FirstNonEmpty({r.auth.bearer_token, EnvValue(r.auth.bearer_token_env)});
  // A route that checks callers needs its credential; the error names what the file says (the
  // engine knows only the resolved value).
  std::string mode = base::ToLowerASCII(out.auth.mode);
  // Always fails; it only chooses the wording. If the file named a variable, the error points at
  // that variable, otherwise it lists both keys that could supply the credential.
  auto missing = [&](std::string_view key, std::string_view env_key,
                     std::string_view env_name) -> base::Result<void> {
    if (!base::IsBlank(env_name)) {
      return base::Fail(
          fmt::format("route {}: auth.{} names the environment variable {}, which "
                      "is unset or blank",
                      name, env_key, gateway::ShownText(base::Trimmed(env_name))));
    }
    return base::Fail(fmt::format("route {}: auth mode {} requires auth.{} or auth.{}", name,
                                  gateway::ShownText(mode), key, env_key));
  };
  // Disabled routes are exempt, so a parked route with an unset variable does not fail the whole
  // conversion. The comparison uses the lower-cased copy, so "Bearer" matches too, while
  // out.auth.mode keeps the spelling from the file.
  if (!r.disabled && mode == "bearer" && out.auth.bearer_token.empty()) {
    TRY(missing("bearer_token", "bearer_token_env", r.auth.bearer_token_env));
  }
  if (!r.disabled && mode == "static_api_key" && out.auth.static_api_key.empty()) {
    TRY(missing("static_api_key", "static_api_key_env", r.auth.static_api_key_env));
  }
  // These counts are copied unchanged, including the 0 that yamlInt gives for a missing key. The
  // rate limit is passed on as trimmed text without being parsed here.
  out.limits.max_message_bytes = r.limits.max_message_bytes;
  out.limits.max_concurrent_tasks = r.limits.max_concurrent_tasks;
  out.limits.max_stored_tasks = r.limits.max_stored_tasks;
  out.limits.max_stored_bytes = r.limits.max_stored_bytes;
  out.limits.rate_limit = base::Trimmed(r.limits.rate_limit);
  out.card = convertCard(r.card);
  if (r.vrelid_publication) {
    out.publication = gateway::PublicationExpectation{
        base::Trimmed(r.vrelid_publication->address),
        base::Trimmed(r.vrelid_publication->card_digest), r.vrelid_publication->required};
  }
  return out;
}

}  // namespace

// The first route that fails conversion ends the call, so the engine gets either every route,
// disabled ones included, or an error.
base::Result<gateway::Config> GatewayConfigFromFile(std::shared_ptr<gateway::Bridge> bridge,
                                                    std::shared_ptr<gateway::AuditSink> audit,
                                                    const FileConfig& cfg) {
  gateway::Config out;
  for (const auto& r : cfg.routes) out.routes.push_back(TRY(convertRoute(r)));
  std::string mode = cfg.root_card_mode;
  // With no routes and no mode given, the root card falls back to router mode. If there are
  // routes, a blank mode is passed on blank.
  if (cfg.routes.empty() && base::IsBlank(mode)) mode = "router";
  out.router_card = convertCard(cfg.router_card);
  // The name alone decides: in router mode a card without one is replaced as a whole, so a
  // description or skills set beside a blank name are not used. The match is case-sensitive after
  // trimming.
  if (base::Trimmed(mode) == "router" && base::IsBlank(cfg.router_card.name)) {
    out.router_card = DefaultRouterCard(cfg.host);
  }
  // Neither DecodeFileConfig nor HostedEnvConfig fills tc_runtime. With TC-managed mode on, it
  // must hold an expiry or the "pending" status before this call, or the conversion fails.
  out.accept_new_tasks_until = TRY(TCAcceptNewTasksUntil(cfg));
  out.host = base::Trimmed(cfg.host);
  out.root_card_mode = base::Trimmed(mode);
  out.default_route_id = base::Trimmed(cfg.default_route_id);
  out.bridge = std::move(bridge);
  out.audit = std::move(audit);
  return out;
}

}  // namespace gwprog
