/*
 * Answers whether the agent has pending chats, with the modification time of a stamp file as the
 * only state kept between runs. The selection comes first because the stamp's name depends on the
 * alias. The directory is then prepared and the stamp checked, and only a stale or missing stamp
 * leads to a query, after which the stamp is touched.
 */
#include "workspace/coord_notify.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/strings.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/user_state.h"
#include "vrelid/crypto/crypto.h"

namespace workspace {

namespace {

constexpr auto kCooldown = std::chrono::seconds(10);
constexpr auto kPendingTimeout = std::chrono::seconds(5);

// The stamp's directory, made 0700 when missing; a link or another file there is refused.
base::Result<void> ensureStampDir(const std::string& dir) {
  // EEXIST also covers a link or a plain file, so the lstat below decides what is really there. An
  // existing directory keeps its mode.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(fmt::format("mkdir {}: {}", dir, std::strerror(errno)));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail(fmt::format("{} is not a directory", dir));
  }
  return {};
}

// The stamp was touched less than `cooldown` ago. Links are not followed.
bool notifyCooldownActive(const std::string& path, std::chrono::seconds cooldown) {
  struct stat st {};
  // A missing stamp means no cooldown, so the first run asks.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  auto age = std::chrono::system_clock::now() - mtime;
  // An age of 9 s is active and 10 s is not. The lower bound handles a clock that was set back: a
  // stamp 3 s in the future still counts, but one an hour ahead does not, so it cannot silence the
  // hook for that hour.
  return age < cooldown && age > -cooldown;
}

// Creates the stamp (0600) or sets its time to now; never truncates and never follows a link.
void touchNotifyStamp(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a reader when a FIFO has this name.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  // Opening an existing file without writing leaves its time alone, hence the explicit call; null
  // sets the time to now.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ::futimens(fd, nullptr);
  ::close(fd);
}

}  // namespace

std::string NotifyStampPath(std::string_view alias, std::string_view state_dir) {
  // Hashing gives a name of fixed length whatever the alias holds, so a slash in it cannot add a
  // path component.
  std::string digest = vrelid::Sha256(std::string(alias) + "\n" + std::string(state_dir));
  std::string name = "vrel-notify-" + base::HexEncode(std::string_view(digest).substr(0, 8));
  return (std::filesystem::path(std::string(state_dir)) / vrelconfig::kNotifyDirName / name)
      .string();
}

std::optional<PendingChatNotice> CheckPendingChatsForNotify(
    const base::Context& ctx, const clientsetup::SelectionOptions& selection) {
  auto cs = clientsetup::ResolveClientSelectionForDir(ctx, selection, "");
  if (!cs) return std::nullopt;
  auto state_dir = vrelconfig::DefaultUserStateDir();
  if (!state_dir) return std::nullopt;
  std::string stamp_dir = (std::filesystem::path(*state_dir) / vrelconfig::kNotifyDirName).string();
  std::error_code ec;
  // Makes the parents, as mkdir creates one level only. Its error is not read because
  // ensureStampDir fails in turn.
  std::filesystem::create_directories(*state_dir, ec);
  if (!ensureStampDir(stamp_dir)) return std::nullopt;
  std::string stamp = NotifyStampPath(cs->selection.alias, *state_dir);
  if (notifyCooldownActive(stamp, kCooldown)) return std::nullopt;

  auto pending = chat::Pending(ctx.WithTimeout(kPendingTimeout), cs->client);
  // Touched before the result is looked at, so a failed or timed-out query starts the cooldown as
  // well and a service that is down does not slow every tool call.
  touchNotifyStamp(stamp);
  if (!pending || pending->pending.empty()) return std::nullopt;
  return PendingChatNotice{
      std::move(*pending), cs->selection.alias, {cs->selection.stable_id, cs->selection.did}};
}

}  // namespace workspace
