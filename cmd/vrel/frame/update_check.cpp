/*
 * Looks up the newest published release and prints an upgrade hint when the running version is
 * older. MaybeCheckLatestVersion decides whether a command should check at all, then
 * CheckLatestVersionWithCache answers from a small cache file or queries on a detached thread with
 * a bounded wait. CheckLatestVersion queries directly, without cache or thread. Both paths end in
 * PrintUpgradeHintIfNewer, which does the comparing and printing. A failed lookup prints nothing,
 * so the command's own output is undisturbed; FetchLatestRelease itself returns its errors to the
 * caller.
 */
#include "cmd/vrel/frame/update_check.h"

#include <sys/stat.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http.h"

namespace vrelcli {

namespace {
constexpr std::string_view kPublicReleaseAPI = "https://api.github.com";
constexpr std::string_view kReleaseRepo = "telvolabs/vrel";
constexpr size_t kMaxReleaseBody = 4 * 1024 * 1024;

// Trims, then drops one lowercase "v": " v1.2.3" becomes "1.2.3". Tags need this before
// CompareVersions, where a part such as "v1" is not a number and would count as 0.
std::string stripV(std::string_view v) {
  std::string s(base::TrimSpace(v));
  if (!s.empty() && s[0] == 'v') s.erase(0, 1);
  return s;
}

}  // namespace

namespace {

// A part that is missing, overflows or is not wholly digits counts as 0, so "1.2" equals "1.2.0".
// The end-pointer check matters because from_chars would otherwise accept "3-rc1" as 3.
int64_t versionPart(const std::vector<std::string>& parts, size_t i) {
  if (i >= parts.size()) return 0;
  const std::string& p = parts[i];
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (ec != std::errc() || ptr != p.data() + p.size()) return 0;
  return v;
}
}  // namespace

std::string DefaultReleaseAPIBaseURL() {
  if (const char* v = std::getenv("VREL_RELEASE_API_URL"); v != nullptr && !base::IsBlank(v)) {
    return std::string(base::TrimSpace(v));
  }
  return std::string(kPublicReleaseAPI);
}

// Compares part by part as numbers, not as text: for "1.10.0" and "1.9.3" the first parts tie,
// then 10 > 9 gives 1.
int CompareVersions(std::string_view a, std::string_view b) {
  auto pa = base::Split(a, ".");
  auto pb = base::Split(b, ".");
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = versionPart(pa, i);
    int64_t y = versionPart(pb, i);
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

// An empty api_base selects the default. Trailing slashes are dropped before the path is joined
// on, so the URL gets no double slash. Any status but 200 is an error.
base::Result<ReleaseInfo> FetchLatestRelease(int seconds, std::string_view api_base) {
  std::string base = api_base.empty() ? DefaultReleaseAPIBaseURL() : std::string(api_base);
  while (!base.empty() && base.back() == '/') base.pop_back();
  vrelid::HTTPRequest req;
  req.method = "GET";
  req.url = fmt::format("{}/repos/{}/releases/latest", base, kReleaseRepo);
  req.headers.Add("User-Agent", "vrel/" + TrimmedVersion());
  auto client = vrelid::HTTPClient::Default().WithTimeout(std::chrono::seconds(seconds));
  auto resp = client.Do(base::Context::Background(), req, kMaxReleaseBody);
  if (!resp) return base::Fail(base::Errorf("fetching latest release: {}", resp.error()));
  if (resp->status != 200) return base::Fail(fmt::format("GitHub API returned {}", resp->status));
  // A parse failure becomes a discarded value, so one check below covers both bad JSON and JSON
  // that is not an object.
  nlohmann::json doc =
      vrelid::wire::Parse(resp->body).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
  if (doc.is_discarded() || !doc.is_object()) {
    return base::Fail("parsing release info: invalid JSON");
  }
  ReleaseInfo info;
  // A missing tag_name is not an error: the tag stays empty, and the callers here then print no
  // hint.
  if (auto t = doc.find("tag_name"); t != doc.end()) {
    if (!t->is_string()) return base::Fail("parsing release info: tag_name is not a string");
    info.tag_name = t->get<std::string>();
  }
  if (auto a = doc.find("assets"); a != doc.end() && a->is_array()) {
    for (const auto& asset : *a) {
      if (!asset.is_object()) continue;
      auto name = asset.find("name");
      auto url = asset.find("browser_download_url");
      // A malformed asset is skipped rather than failing the whole release, so the tag and the
      // other assets stay usable.
      if (name == asset.end() || url == asset.end() || !name->is_string() || !url->is_string()) {
        continue;
      }
      info.assets.push_back({name->get<std::string>(), url->get<std::string>()});
    }
  }
  return info;
}

// The path is split on whitespace and a leading "vrel" dropped, so "vrel lock renew" is skipped
// while "vrel lock" and a bare "vrel" are not.
bool ShouldSkipUpdateCheck(std::string_view command_path) {
  std::vector<std::string> words;
  std::istringstream in{std::string(command_path)};
  for (std::string w; in >> w;) words.push_back(w);
  if (!words.empty() && words[0] == "vrel") words.erase(words.begin());
  if (words.empty()) return false;
  static const char* kSkip[] = {"log",     "run",     "events",    "notify",      "control",
                                "upgrade", "version", "heartbeat", "instructions"};
  for (const char* s : kSkip) {
    if (words[0] == s) return true;
  }
  return words[0] == "lock" && words.size() > 1 && words[1] == "renew";
}

// Without either variable there is no path; reading and writing the cache then both do nothing,
// and each check queries the server.
std::optional<std::string> DefaultUpdateCheckCachePath() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && !base::IsBlank(x)) {
    return (std::filesystem::path(std::string(base::TrimSpace(x))) / "vrel" / "update-check.json")
        .string();
  }
  if (const char* h = std::getenv("HOME"); h != nullptr && !base::IsBlank(h)) {
    return (std::filesystem::path(std::string(base::TrimSpace(h))) / ".config" / "vrel" /
            "update-check.json")
        .string();
  }
  return std::nullopt;
}

UpdateCheckEnv DefaultUpdateCheckEnv() {
  UpdateCheckEnv env;
  env.cache_path = DefaultUpdateCheckCachePath;
  return env;
}

void PrintUpgradeHintIfNewer(Writer& w, std::string_view current, std::string_view latest) {
  // A release tag comes from a server: only a version is shown, never whatever else it holds.
  if (!IsPlainVersion(base::TrimSpace(latest))) return;
  std::string l = stripV(latest);
  // Equal or newer running versions print nothing. With current "1.9.0" and tag "v1.10.0", l is
  // "1.10.0", the comparison gives -1 and the hint is printed.
  if (l.empty() || CompareVersions(current, l) != -1) return;
  w.Write(fmt::format("Upgrade available: v{} \u2192 v{} (run `vrel upgrade`)\n", current, l));
}

namespace {

struct cacheRecord {
  base::SysTime checked_at;
  std::string latest_version;
};

// Every failure, from an unreadable file to a blank version or a zero time, gives nullopt, which
// the caller treats as no cache and queries afresh.
std::optional<cacheRecord> readCache(const UpdateCheckEnv& env) {
  auto path = env.cache_path ? env.cache_path() : std::nullopt;
  if (!path) return std::nullopt;
  // The cache is a few dozen bytes; anything else there is not ours to read.
  auto read = base::ReadRegularFile(*path, 64 * 1024);
  if (!read) return std::nullopt;
  const std::string& text = *read;
  nlohmann::json doc =
      vrelid::wire::Parse(text).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto c = doc.find("checked_at");
  auto v = doc.find("latest_version");
  if (c == doc.end() || v == doc.end() || !c->is_string() || !v->is_string()) return std::nullopt;
  auto t = base::ParseRFC3339(c->get<std::string>());
  if (!t || *t == base::SysTime{}) return std::nullopt;
  std::string version = v->get<std::string>();
  if (base::IsBlank(version)) return std::nullopt;
  return cacheRecord{*t, version};
}

// Best effort: a directory that could not be created shows up as a stream that does not open, and
// the cost is only another query next time.
void writeCache(const UpdateCheckEnv& env, base::SysTime at, const std::string& version) {
  auto path = env.cache_path ? env.cache_path() : std::nullopt;
  if (!path) return;
  std::error_code ec;
  std::filesystem::path p(*path);
  std::filesystem::create_directories(p.parent_path(), ec);
  nlohmann::ordered_json doc;
  doc["checked_at"] = base::FormatRFC3339Nano(at);
  doc["latest_version"] = version;
  std::ofstream f(*path, std::ios::binary | std::ios::trunc);
  if (!f) return;
  f << doc.dump(2);
  f.close();
  ::chmod(path->c_str(), 0644);
}

}  // namespace

void CheckLatestVersionWithCache(Writer& w, std::string_view current, std::string_view api_base,
                                 const UpdateCheckEnv& env) {
  if (current.empty() || current == "dev") return;
  if (auto cached = readCache(env)) {
    // A record 59 minutes old is used without touching the network; at 60 minutes it is queried
    // again.
    if (base::SubSaturating(env.now(), cached->checked_at) < std::chrono::hours(1)) {
      PrintUpgradeHintIfNewer(w, current, cached->latest_version);
      return;
    }
  }
  // The query runs on its own thread so the wait can end after its limit; the thread keeps the
  // shared slot alive and finishes on its own HTTP limit if the waiter gives up.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> value;
  };
  auto slot = std::make_shared<Slot>();
  // The URL is copied into the thread because api_base is only a view, and the detached thread can
  // outlive this call.
  std::thread([slot, base = std::string(api_base)] {
    auto info = FetchLatestRelease(3, base);
    // Failure is published as an empty string, so the waiter wakes at once instead of sitting out
    // its full limit.
    std::string v = info ? stripV(info->tag_name) : "";
    std::lock_guard lock(slot->mu);
    slot->value = v;
    slot->cv.notify_all();
  }).detach();
  std::string latest;
  {
    std::unique_lock lock(slot->mu);
    // The predicate covers a result stored before the wait began as well as spurious wakeups. On
    // timeout nothing is cached, so a later run asks again.
    if (!slot->cv.wait_for(lock, env.wait, [&] { return slot->value.has_value(); })) return;
    latest = *slot->value;
  }
  if (latest.empty()) return;
  writeCache(env, env.now(), latest);
  PrintUpgradeHintIfNewer(w, current, latest);
}

// Runs the checks that rule out a hint before any file or network access. An unset stdout_is_tty
// counts as no terminal, and the hint goes to the error writer, keeping it out of the command's
// output.
void MaybeCheckLatestVersion(App& app, Command& cmd) {
  std::string current = TrimmedVersion();
  if (current.empty() || current == "dev") return;
  if (app.json) return;
  if (const char* v = std::getenv("VREL_NO_UPDATE_CHECK"); v != nullptr && !base::IsBlank(v)) {
    return;
  }
  if (!app.stdout_is_tty || !app.stdout_is_tty()) return;
  if (ShouldSkipUpdateCheck(cmd.CommandPath())) return;
  CheckLatestVersionWithCache(app.Err(), current, "", DefaultUpdateCheckEnv());
}

void CheckLatestVersion(Writer& w, std::string_view api_base) {
  std::string current = TrimmedVersion();
  if (current.empty() || current == "dev") return;
  // Runs on the calling thread, so the caller waits for the request, which is given a three-second
  // timeout.
  auto info = FetchLatestRelease(3, api_base);
  if (!info) return;
  PrintUpgradeHintIfNewer(w, current, stripV(info->tag_name));
}

}  // namespace vrelcli
