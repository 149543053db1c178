// Encryption-key rotation and the message logs under faults, through the built `vrel` against
// vrel-stack: mail sent before a rotation still opens, a rotation that cannot publish keeps the
// old key active, the exact rotation record, and logs that are symbolic links, FIFOs, on a full
// disk or written by parallel listings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>

#include "base/json.h"
#include "tests/e2e/session.h"
#include "vrelconfig/encryption_state.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_enclog_e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr char kBackupWarning[] =
    "Back up .vrel/encryption-keys with this workspace. Losing archived E2E encryption keys "
    "makes old encrypted messages unrecoverable; TC/telvo cannot recover them.";

// Lines of `path` that contain `needle`.
size_t countLines(const std::string& path, const std::string& needle) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class VrelEncLogE2ETest : public e2e::TwoAgentSession {
 protected:
  std::string activeKey(const std::string& dir) {
    auto state = vrelconfig::LoadEncryptionKeyStateFrom(dir + "/.vrel/encryption.yaml");
    EXPECT_TRUE(state.has_value()) << state.error().Message();
    return state ? state->active_key_id : "";
  }

  // The communication log under HOME that holds received mail: alice's (both agents share
  // the HOME).
  std::string commLog() {
    for (const auto& f : fs::directory_iterator(home_.Join(".config/vrel/logs"))) {
      if (f.path().extension() == ".jsonl" &&
          countLines(f.path().string(), "\"dir\":\"recv\"") > 0) {
        return f.path().string();
      }
    }
    return "";
  }

  void sendE2EE(const std::string& from, const std::string& to, const std::string& body) {
    auto sent = run(from, {"mail", "send", "--to", to, "--subject", "s", "--body", body, "--e2ee"});
    ASSERT_EQ(sent.code, 0) << sent.err;
  }
};

// The file base of a key id, as the key and assertion files are named.
std::string keyFileBase(std::string id) {
  id = id.substr(std::string("sha256:").size());
  std::string out;
  for (char c : id) {
    bool keep = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    if (keep) {
      out += c;
    } else if (out.empty() || out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && (out.front() == '_' || out.front() == '.' || out.front() == '-')) {
    out.erase(0, 1);
  }
  while (!out.empty() && (out.back() == '_' || out.back() == '.' || out.back() == '-')) {
    out.pop_back();
  }
  return "sha256-" + out;
}

// Mail encrypted to the key before a rotation opens after it, next to mail sent to the new key;
// the rotation's record is exact.
TEST_F(VrelEncLogE2ETest, MailEncryptedBeforeARotationStillOpens) {
  ASSERT_NO_FATAL_FAILURE(sendE2EE(bob_, "alice", "before the rotation"));
  const std::string old_key = activeKey(alice_);
  ASSERT_FALSE(old_key.empty());

  auto rotated = alice({"--json", "id", "encryption-key", "rotate"});
  ASSERT_EQ(rotated.code, 0) << rotated.err;
  json doc = json::parse(rotated.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << rotated.out;
  const std::string key_id = doc.value("key_id", "");
  const std::string base = alice_ + "/.vrel/encryption-keys/" + keyFileBase(key_id);
  EXPECT_NE(key_id, old_key);
  EXPECT_EQ(activeKey(alice_), key_id);
  EXPECT_EQ(rotated.out,
            "{\n"
            "  \"status\": \"rotated\",\n"
            "  \"key_id\": \"" +
                key_id +
                "\",\n"
                "  \"public_key\": \"" +
                doc.value("public_key", "") +
                "\",\n"
                "  \"private_key_path\": \"" +
                base +
                ".x25519.key\",\n"
                "  \"state_path\": \"" +
                alice_ +
                "/.vrel/encryption.yaml\",\n"
                "  \"assertion_path\": \"" +
                base +
                ".assertion.json\",\n"
                "  \"published\": [\n"
                "    \"telvo-service\"\n"
                "  ],\n"
                "  \"publish_skipped\": [\n"
                "    \"vrelid: local identity has no did:vrel\"\n"
                "  ],\n"
                "  \"warning\": \"" +
                kBackupWarning + "\"\n}\n");

  ASSERT_NO_FATAL_FAILURE(sendE2EE(bob_, "alice", "after the rotation"));
  auto inbox = alice({"mail", "inbox", "--json"});
  ASSERT_EQ(inbox.code, 0) << inbox.err;
  json listed = json::parse(inbox.out, nullptr, false);
  ASSERT_TRUE(listed.is_object()) << inbox.out;
  ASSERT_EQ(listed["messages"].size(), 2u) << inbox.out;
  std::set<std::string> bodies;
  for (const json& m : listed["messages"]) {
    EXPECT_EQ(m["verification_status"], "verified") << m.dump();
    bodies.insert(m.value("body", ""));
  }
  EXPECT_EQ(bodies, (std::set<std::string>{"before the rotation", "after the rotation"}));

  // The show record carries no publication lists.
  auto shown = alice({"--json", "id", "encryption-key", "show"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_EQ(shown.out, "{\n  \"status\": \"present\",\n  \"key_id\": \"" + key_id +
                           "\",\n  \"public_key\": \"" + doc.value("public_key", "") +
                           "\",\n  \"private_key_path\": \"" + base +
                           ".x25519.key\",\n  \"state_path\": \"" + alice_ +
                           "/.vrel/encryption.yaml\",\n  \"assertion_path\": \"" + base +
                           ".assertion.json\",\n  \"warning\": \"" + kBackupWarning + "\"\n}\n");
}

// A rotation whose publication fails (here: a workspace binding that cannot be read) is an
// error, and the key senders know stays the active one; the new key is kept for reading.
TEST_F(VrelEncLogE2ETest, RotationThatCannotPublishKeepsTheOldKeyActive) {
  const std::string old_key = activeKey(alice_);
  ASSERT_FALSE(old_key.empty());
  const std::string workspace = alice_ + "/.vrel/workspace.yaml";
  const std::string saved = slurp(workspace);
  std::ofstream(workspace, std::ios::trunc) << "version: [unclosed\n";

  auto rotated = alice({"id", "encryption-key", "rotate"});
  EXPECT_NE(rotated.code, 0) << rotated.out;
  EXPECT_EQ(rotated.out.find("rotated"), std::string::npos) << rotated.out;
  EXPECT_NE(rotated.err.find("workspace"), std::string::npos) << rotated.err;
  EXPECT_EQ(activeKey(alice_), old_key);

  std::ofstream(workspace, std::ios::trunc) << saved;
  ASSERT_NO_FATAL_FAILURE(sendE2EE(bob_, "alice", "still to the old key"));
  auto again = alice({"--json", "id", "encryption-key", "rotate"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_NE(activeKey(alice_), old_key);
  auto inbox = alice({"mail", "inbox", "--json"});
  ASSERT_EQ(inbox.code, 0) << inbox.err;
  json listed = json::parse(inbox.out, nullptr, false);
  ASSERT_EQ(listed["messages"].size(), 1u) << inbox.out;
  EXPECT_EQ(listed["messages"][0]["body"], "still to the old key");
}

// A log name that is a symbolic link to a file elsewhere, or a FIFO: the mail goes out, nothing
// is written through the link, nothing waits on the FIFO, and a warning says why.
TEST_F(VrelEncLogE2ETest, LogsThatAreNotRegularFilesAreNeverWrittenThrough) {
  const std::string outside = work_.Join("outside.txt");
  const std::string log = alice_ + "/.vrel/interaction-log.jsonl";
  struct Fault {
    const char* name;
    std::function<void()> make;
  } faults[] = {
      {"symlink", [&] { fs::create_symlink(outside, log); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    std::ofstream(outside, std::ios::trunc) << "not yours\n";
    fs::remove(log);
    ASSERT_NO_FATAL_FAILURE(f.make());
    auto sent = alice({"mail", "send", "--to", "bob", "--body", std::string("via ") + f.name});
    EXPECT_EQ(sent.code, 0) << sent.err;
    EXPECT_EQ(sent.out.rfind("Sent mail ", 0), 0u) << sent.out;
    EXPECT_NE(sent.err.find("Warning: interaction log not written: open " + log), std::string::npos)
        << sent.err;
    EXPECT_EQ(slurp(outside), "not yours\n");
  }
  fs::remove(log);
}

// With HOME and the worktree on a full disk (a file-size limit), the listing still succeeds and
// warns; the logs stay exactly as they were, and the next record, once there is room, is whole.
TEST_F(VrelEncLogE2ETest, FullDiskLeavesTheLogsWhole) {
  ASSERT_EQ(bob({"mail", "send", "--to", "alice", "--body", "first"}).code, 0);
  ASSERT_EQ(alice({"mail", "inbox"}).code, 0);
  const std::string comm = commLog();
  const std::string interactions = alice_ + "/.vrel/interaction-log.jsonl";
  ASSERT_FALSE(comm.empty());
  // Both logs padded with whole records to 10 bytes under a 64 KiB limit: the next record
  // cannot fit.
  constexpr size_t kLimit = 64 * 1024;
  for (const std::string& path : {comm, interactions}) {
    std::string text = slurp(path);
    std::string filler = "{\"ts\":\"2026-01-01T00:00:00Z\",\"kind\":\"agent\",\"text\":\"pad\"}\n";
    while (text.size() + filler.size() <= kLimit - 10) text += filler;
    std::string last = "{\"pad\":\"" + std::string(kLimit - 10 - text.size() - 11, 'x') + "\"}\n";
    text += last;
    ASSERT_EQ(text.size(), kLimit - 10);
    std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
  }
  const std::string comm_before = slurp(comm), interactions_before = slurp(interactions);

  ASSERT_EQ(bob({"mail", "send", "--to", "alice", "--body", "second"}).code, 0);
  base::ProcessOptions opts = ProcessOptions(alice_, {"mail", "inbox"});
  opts.capture_stderr = true;
  opts.args.insert(
      opts.args.begin(),
      {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f " + std::to_string(kLimit / 512) + "; exec \"$@\"",
       "sh"});
  auto started = base::Process::Start(opts);
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  auto done =
      (*started)->ReadAll(base::Context::Background().WithTimeout(std::chrono::seconds(60)));
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(base::ExitCode(done->status), 0) << done->err;
  EXPECT_NE(done->out.find("second"), std::string::npos) << done->out;
  EXPECT_NE(done->err.find("Warning: communication log not written: write " + comm),
            std::string::npos)
      << done->err;
  EXPECT_NE(done->err.find("Warning: interaction log not written: write " + interactions),
            std::string::npos)
      << done->err;
  EXPECT_TRUE(slurp(comm) == comm_before);
  EXPECT_TRUE(slurp(interactions) == interactions_before);

  // Room again: the next mail's records are whole lines at the end of both logs.
  ASSERT_EQ(bob({"mail", "send", "--to", "alice", "--body", "third"}).code, 0);
  ASSERT_EQ(alice({"mail", "inbox"}).code, 0);
  EXPECT_EQ(countLines(comm, "\"body\":\"third\""), 1u);
  EXPECT_TRUE(slurp(comm).ends_with("}\n"));
  EXPECT_EQ(countLines(interactions, "\"text\":\"third\""), 1u);
  auto log = alice({"log", "--json"});
  ASSERT_EQ(log.code, 0) << log.err;
  EXPECT_NE(log.out.find("third"), std::string::npos) << log.out;
}

// Twelve `mail inbox` listings at once in one directory, as real processes: each of the 40
// mails lands in each log once.
TEST_F(VrelEncLogE2ETest, ParallelListingsLogEachMailOnce) {
  constexpr int kMails = 40, kListings = 12;
  for (int i = 0; i < kMails; ++i) {
    ASSERT_EQ(bob({"mail", "send", "--to", "alice", "--body", "mail " + std::to_string(i)}).code,
              0);
  }
  std::vector<std::unique_ptr<base::Process>> listings;
  for (int i = 0; i < kListings; ++i) {
    base::ProcessOptions opts = ProcessOptions(alice_, {"mail", "inbox", "--limit", "100"});
    opts.capture_stderr = true;
    auto p = base::Process::Start(opts);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    listings.push_back(std::move(*p));
  }
  for (auto& p : listings) {
    auto done = p->ReadAll(base::Context::Background().WithTimeout(std::chrono::seconds(120)));
    ASSERT_TRUE(done.has_value()) << done.error().Message();
    EXPECT_EQ(base::ExitCode(done->status), 0) << done->err;
  }
  for (int i = 0; i < kMails; ++i) {
    std::string body = "mail " + std::to_string(i) + "\"";
    EXPECT_EQ(countLines(commLog(), "\"body\":\"" + body), 1u) << body;
    EXPECT_EQ(countLines(alice_ + "/.vrel/interaction-log.jsonl", "\"text\":\"" + body), 1u)
        << body;
  }
}

// `vrel <args>` in `cwd` with files limited to `limit_blocks` × 512 bytes (a full disk, as a
// write sees it).
e2e::VrelRun runOnFullDisk(const base::ProcessOptions& base_opts, int limit_blocks) {
  base::ProcessOptions opts = base_opts;
  opts.capture_stderr = true;
  opts.args.insert(
      opts.args.begin(),
      {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f " + std::to_string(limit_blocks) + "; exec \"$@\"",
       "sh"});
  e2e::VrelRun out;
  auto started = base::Process::Start(opts);
  EXPECT_TRUE(started.has_value()) << started.error().Message();
  if (!started) return out;
  auto done =
      (*started)->ReadAll(base::Context::Background().WithTimeout(std::chrono::seconds(60)));
  EXPECT_TRUE(done.has_value()) << done.error().Message();
  if (!done) return out;
  return e2e::VrelRun{done->out, done->err, base::ExitCode(done->status)};
}

std::vector<std::string> tempFilesUnder(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".vrel-tmp.") || name.starts_with(".tmp.")) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

// `vrel init` over state files that are directories, FIFOs or dangling symbolic links, and on a
// full disk: it fails naming the file or succeeds, never waits, never writes through a link,
// and never prints success over a state it could not write; a rerun with room succeeds.
TEST_F(VrelEncLogE2ETest, InitUnderFaultsFailsClearlyOrSucceeds) {
  struct Fault {
    const char* name;
    std::function<void(const std::string& path)> make;
  } faults[] = {
      {"directory", [](const std::string& p) { fs::create_directories(p + "/inside"); }},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"dangling symlink",
       [&](const std::string& p) { fs::create_symlink(work_.Join("nothing"), p); }},
  };
  int n = 0;
  for (const char* file : {"workspace.yaml", "teams.yaml", "encryption.yaml", "signing.key"}) {
    for (const Fault& f : faults) {
      SCOPED_TRACE(std::string(file) + " as " + f.name);
      // One alias per directory: each init that succeeds makes a member of the team.
      std::string alias = "carol" + std::to_string(n++);
      std::string d = dir(alias);
      fs::create_directories(d + "/.vrel");
      ASSERT_NO_FATAL_FAILURE(f.make(d + "/.vrel/" + file));
      auto r = run(d, {"init", "--alias", alias, "--do-not-touch-agents-md"});
      if (r.code == 0) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(d + "/.vrel/" + file)));
      } else {
        EXPECT_NE(r.err.find(file), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Tell your agent"), std::string::npos) << r.out;
      }
      EXPECT_FALSE(fs::exists(work_.Join("nothing")));
    }
  }

  std::string d = dir("full");
  auto full =
      runOnFullDisk(ProcessOptions(d, {"init", "--alias", "full", "--do-not-touch-agents-md"}), 1);
  EXPECT_EQ(full.code, 1) << full.out;
  EXPECT_NE(full.err.find("file too large"), std::string::npos) << full.err;
  EXPECT_EQ(full.out.find("Tell your agent"), std::string::npos) << full.out;
  EXPECT_TRUE(tempFilesUnder(d).empty());
  auto again = run(d, {"init", "--alias", "full", "--do-not-touch-agents-md"});
  EXPECT_EQ(again.code, 0) << again.err;
  auto sent = run(d, {"mail", "send", "--to", "bob", "--body", "after a full disk", "--e2ee"});
  EXPECT_EQ(sent.code, 0) << sent.err;
}

// What a writer killed between writing its temporary file and renaming it leaves in `.vrel/` and
// `encryption-keys/` (partial key material) is removed by the next command that writes there,
// in the form of this version and of earlier ones (inside `.vrel/` every such file is vrel's).
TEST_F(VrelEncLogE2ETest, TemporaryFilesOfKilledWritersAreRemovedByTheNextWrite) {
  auto gone =
      base::Process::Start(base::ProcessOptions{.args = {"/bin/true"}, .capture_stdout = false});
  ASSERT_TRUE(gone.has_value());
  const pid_t dead = (*gone)->Pid();
  ASSERT_TRUE((*gone)->Wait(base::Context::Background().WithTimeout(std::chrono::seconds(30))));
  const std::string name = ".vrel-tmp." + std::to_string(dead) + ".Ab12Cd34Ef56";
  const std::string earlier = ".tmp." + std::to_string(dead) + ".Ab12Cd";
  const std::vector<std::string> left = {
      alice_ + "/.vrel/" + name, alice_ + "/.vrel/encryption-keys/" + name,
      alice_ + "/.vrel/" + earlier, alice_ + "/.vrel/encryption-keys/" + earlier};
  const auto now = ::time(nullptr);
  for (const std::string& p : left) {
    std::ofstream(p) << "-----BEGIN X25519 PRIVATE KEY-----\npartial";
    struct timespec times[2] = {{now - 60, 0}, {now - 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
  }
  auto rotated = alice({"id", "encryption-key", "rotate"});
  ASSERT_EQ(rotated.code, 0) << rotated.err;
  EXPECT_EQ(tempFilesUnder(alice_ + "/.vrel"), std::vector<std::string>{});
}

}  // namespace
}  // namespace vrel_enclog_e2e
