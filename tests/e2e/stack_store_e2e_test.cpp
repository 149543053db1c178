// The built vrel-stack and its data directory: a store it cannot trust stops it before it
// listens, with a message naming the file and what to do, and leaves the file as it was; a
// second stack on the same directory names the one that holds it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/process.h"
#include "tests/e2e/stack_process.h"
#include "tests/support/temp_dir.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace stack_store_e2e {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  int code = -1;
  std::string out, err;
};

// Runs vrel-stack with `args` to its end (it must not start serving).
Outcome runStack(const std::vector<std::string>& args) {
  base::ProcessOptions o;
  o.args = {VREL_STACK_BIN, "--service-addr", "127.0.0.1:0", "--registry-addr", "127.0.0.1:0"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.capture_stderr = true;
  o.parent_death_signal = SIGKILL;
  auto p = base::Process::Start(std::move(o));
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  if (!p) return {};
  auto out = (*p)->ReadAll(base::Context::Background().WithTimeout(120s));
  if (!out) {
    (void)(*p)->Stop(1s);
    ADD_FAILURE() << "vrel-stack started serving over a store it should refuse";
    return {};
  }
  return {base::ExitCode(out->status), out->out, out->err};
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A data directory with a store a stack made and then stopped cleanly.
void makeStore(const std::string& data) {
  auto stack = e2e::StackProcess::Start({"--data-dir", data});
  ASSERT_TRUE(stack.has_value()) << stack.error().Message();
  int status = (*stack)->Stop();
  ASSERT_EQ(base::ExitCode(status), 0);
}

TEST(StackStoreE2ETest, AStoreItCannotTrustStopsItBeforeItListens) {
  struct Case {
    std::string name;
    std::function<void(const std::string& data, const std::string& db)> damage;
    std::string says;
    bool needs_root = false;
  };
  auto chownTo = [](const std::string& path) {
    ASSERT_EQ(::chown(path.c_str(), ::geteuid() == 65534 ? 65533 : 65534, -1), 0);
  };
  const std::vector<Case> cases = {
      {"garbage",
       [](const std::string&, const std::string& db) {
         std::ofstream(db, std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
       },
       "cannot be used"},
      {"cut short",
       [](const std::string&, const std::string& db) {
         ASSERT_EQ(::truncate(db.c_str(), std::filesystem::file_size(db) / 2), 0);
       },
       "cannot be used"},
      {"newer schema",
       [](const std::string&, const std::string& db) {
         // The schema version is the big-endian word at byte 60 of the database header.
         std::fstream f(db, std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(60);
         f.write("\0\0\0\x09", 4);
       },
       "written by a newer vrel-stack (schema version 9"},
      {"a store of another user", [&](const std::string&, const std::string& db) { chownTo(db); },
       "belongs to uid", true},
      {"a data directory of another user",
       [&](const std::string& data, const std::string&) { chownTo(data); }, "belongs to uid", true},
      {"a data directory others can write",
       [](const std::string& data, const std::string&) {
         ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
       },
       "chmod go-w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // chown to another user needs root
    testsupport::TempDir tmp("vrel-stack-store");
    const std::string data = tmp.Join("state");
    const std::string db = data + "/stack.db";
    ASSERT_NO_FATAL_FAILURE(makeStore(data));
    ASSERT_NO_FATAL_FAILURE(c.damage(data, db));
    const std::string before = readFile(db);

    Outcome r = runStack({"--data-dir", data});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");  // no ready line: it never listened
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(data), std::string::npos) << r.err;
    EXPECT_EQ(readFile(db), before);  // left for the user, not replaced by an empty store
  }
}

TEST(StackStoreE2ETest, OneStackPerDataDirectory) {
  testsupport::TempDir tmp("vrel-stack-store");
  const std::string data = tmp.Join("state");
  auto first = e2e::StackProcess::Start({"--data-dir", data});
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(tmp.Mode("state"), 0700u);

  Outcome second = runStack({"--data-dir", data});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_NE(
      second.err.find("in use by another vrel-stack (pid " + std::to_string((*first)->Pid()) + ")"),
      std::string::npos)
      << second.err;

  // Other directories and memory-only stacks run beside it; once it stopped, the directory is
  // free again.
  auto beside = e2e::StackProcess::Start({"--data-dir", tmp.Join("other")});
  EXPECT_TRUE(beside.has_value()) << beside.error().Message();
  auto ephemeral = e2e::StackProcess::Start({"--ephemeral"});
  EXPECT_TRUE(ephemeral.has_value()) << ephemeral.error().Message();
  EXPECT_EQ(base::ExitCode((*first)->Stop()), 0);
  auto again = e2e::StackProcess::Start({"--data-dir", data});
  EXPECT_TRUE(again.has_value()) << again.error().Message();
}

TEST(StackStoreE2ETest, DataDirectoryFlags) {
  testsupport::TempDir tmp("vrel-stack-store");
  Outcome both = runStack({"--ephemeral", "--data-dir", tmp.Join("x")});
  EXPECT_EQ(both.code, 2);
  EXPECT_NE(both.err.find("not both"), std::string::npos) << both.err;
  EXPECT_FALSE(tmp.Exists("x"));

  // The default place is under the XDG state directory, made with mode 0700.
  base::ProcessOptions o;
  o.args = {VREL_STACK_BIN, "--service-addr", "127.0.0.1:0", "--registry-addr", "127.0.0.1:0"};
  o.env = {"XDG_STATE_HOME=" + tmp.Join("xdg"), "HOME=" + tmp.Join("home")};
  o.parent_death_signal = SIGKILL;
  auto p = base::Process::Start(std::move(o));
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  auto line = (*p)->ReadLine(base::Context::Background().WithTimeout(60s));
  ASSERT_TRUE(line.has_value()) << line.error().Message();
  EXPECT_TRUE(tmp.Exists("xdg/vrel-stack/stack.db"));
  EXPECT_EQ(tmp.Mode("xdg/vrel-stack"), 0700u);
  EXPECT_FALSE(tmp.Exists("home/.local"));
  EXPECT_EQ(base::ExitCode((*p)->Stop(10s)), 0);
}

}  // namespace
}  // namespace stack_store_e2e
