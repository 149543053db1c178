// `vrel notify` end to end: the hook record for a pending chat, the per-user cooldown, and
// silence wherever there is nothing to say or something fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json.h"
#include "tests/e2e/session.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_notify_e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class VrelNotifyE2ETest : public e2e::TwoAgentSession {
 protected:
  fs::path stampDir() { return fs::path(home_.path()) / ".config" / "vrel" / "notify"; }

  // The one stamp file there (the test's agents share one user).
  std::vector<fs::path> stamps() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(stampDir(), ec)) out.push_back(e.path());
    return out;
  }

  // Sets the stamp's time `seconds_ago` seconds back (0: now).
  void setTime(const fs::path& p, int seconds_ago) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds_ago;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  void age(const fs::path& p) { setTime(p, 30); }
  // The stamp was touched at or after `since`.
  bool touchedSince(const fs::path& p, time_t since) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && st.st_mtim.tv_sec >= since;
  }

  // `vrel notify` in bob's directory with the service URL of the binding alone.
  e2e::VrelRun notifyFromBinding() { return run(bob_, {"notify"}, {{"TELVO_URL", std::nullopt}}); }

  void expectSilent(const e2e::VrelRun& r) {
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
};

TEST_F(VrelNotifyE2ETest, PendingChatCooldownAndStamp) {
  expectSilent(bob({"notify"}));  // nothing pending
  auto files = stamps();
  ASSERT_EQ(files.size(), 1u);
  const fs::path stamp = files[0];
  EXPECT_EQ(stamp.filename().string().size(), std::string("vrel-notify-").size() + 16);
  struct stat st {};
  ASSERT_EQ(::stat(stamp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(stampDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_EQ(alice({"chat", "send-and-leave", "bob", "are you there?"}).code, 0);
  setTime(stamp, 0);
  expectSilent(bob({"notify"}));  // asked less than 10 seconds ago: no query at all

  age(stamp);
  time_t before = ::time(nullptr);
  auto shown = bob({"notify"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_EQ(shown.err, "");
  EXPECT_TRUE(touchedSince(stamp, before));
  ASSERT_FALSE(shown.out.empty());
  EXPECT_EQ(shown.out.back(), '}') << "one compact record, no newline";
  EXPECT_EQ(shown.out.find('\n'), std::string::npos) << "compact JSON";
  json record = json::parse(shown.out);
  ASSERT_EQ(record.size(), 1u);
  const json& hook = record["hookSpecificOutput"];
  EXPECT_EQ(hook["hookEventName"], "PostToolUse");
  std::string text = hook["additionalContext"];
  EXPECT_TRUE(text.starts_with("\n\u2554")) << text;
  EXPECT_NE(text.find("\u2551 \U0001F4AC Unread message from "), std::string::npos) << text;
  EXPECT_EQ(text.find("URGENT"), std::string::npos) << "the sender left";
  EXPECT_NE(text.find("\u2551 YOU MUST RUN: vrel chat pending"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\u255D\n\n")) << text;
  // alice herself has nothing pending.
  age(stamp);
  expectSilent(alice({"notify"}));
}

TEST_F(VrelNotifyE2ETest, SilentWithoutWorkspaceOrService) {
  ASSERT_EQ(alice({"chat", "send-and-leave", "bob", "ping"}).code, 0);
  expectSilent(run(dir("unbound"), {"notify"}));
  expectSilent(run(dir("unbound"), {"notify", "--team", "nope:example.org"}));

  // A service URL that does not answer the probe: silent before any query.
  expectSilent(run(bob_, {"notify"}, {{"TELVO_URL", "http://127.0.0.1:1"}}));

  // A bound service that fails the query: silent, and the cooldown starts all the same.
  EXPECT_NE(notifyFromBinding().out, "") << "the binding's own URL answers";
  auto files = stamps();
  ASSERT_EQ(files.size(), 1u);
  const std::string ws = work_.Read("bob/.vrel/workspace.yaml");
  std::string dead = ws;
  const std::string live = stack_->ServiceURL();
  ASSERT_NE(dead.find(live), std::string::npos) << dead;
  dead.replace(dead.find(live), live.size(), "http://127.0.0.1:1");
  work_.Write("bob/.vrel/workspace.yaml", dead);
  age(files[0]);
  time_t before = ::time(nullptr);
  expectSilent(notifyFromBinding());
  EXPECT_TRUE(touchedSince(files[0], before));
  work_.Write("bob/.vrel/workspace.yaml", ws);
  age(files[0]);
  EXPECT_NE(notifyFromBinding().out, "");
}

TEST_F(VrelNotifyE2ETest, StampIsNeverFollowedThroughALink) {
  expectSilent(bob({"notify"}));
  auto files = stamps();
  ASSERT_EQ(files.size(), 1u);
  const fs::path stamp = files[0];
  const std::string target = home_.Join("victim");
  home_.Write("victim", "keep me");
  fs::remove(stamp);
  fs::create_symlink(target, stamp);
  age(target);
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);

  // A link is no stamp: the service is asked, and the link's target is neither touched nor
  // emptied.
  ASSERT_EQ(alice({"chat", "send-and-leave", "bob", "ping"}).code, 0);
  EXPECT_NE(bob({"notify"}).out, "");
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(home_.Read("victim"), "keep me");
}

}  // namespace
}  // namespace vrel_notify_e2e
