// A message whose sender cannot be checked because the registry gives no answer is not judged:
// every reader shows it as not yet checkable, warns once naming the registry, and leaves it
// unread; the first read once the registry answers again checks it and marks it read. The
// registry is reached through a relay process that is stopped and started again on its port.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "tests/e2e/session.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_unchecked_sender_e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kOkTurn =
    R"({"type":"system","subtype":"init","session_id":"{{session_id}}"})"
    "\n"
    R"({"type":"result","subtype":"success","is_error":false,"result":"turn {{turn}}","session_id":"{{session_id}}"})"
    "\n";

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class UncheckedSenderE2ETest : public e2e::Session {
 protected:
  void SetUp() override {
    env_.emplace("USER", "tester");
    ASSERT_NO_FATAL_FAILURE(StartStack());
    std::string registry = stack_->RegistryURL();
    upstream_ = registry.substr(registry.find("://") + 3);
    while (!upstream_.empty() && upstream_.back() == '/') upstream_.pop_back();
    ASSERT_NO_FATAL_FAILURE(startRelay("127.0.0.1:0"));
    // Every run reaches the registry only through the relay.
    env_.emplace("VRELID_REGISTRY_URL", relay_url_);
    alice_ = bind("alice");
    bob_ = bind("bob");
  }

  void startRelay(const std::string& listen) {
    base::ProcessOptions o;
    o.args = {std::string(VREL_FAKE_AGENTS_DIR) + "/tcp_relay", listen, upstream_};
    o.parent_death_signal = SIGKILL;
    o.new_process_group = true;
    auto p = base::Process::Start(std::move(o));
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    relay_ = std::move(*p);
    auto line = relay_->ReadLine(base::Context::Background().WithTimeout(30s));
    ASSERT_TRUE(line.has_value()) << line.error().Message();
    const std::string ready = "tcp_relay listening on ";
    ASSERT_TRUE(line->starts_with(ready)) << *line;
    relay_addr_ = base::Trimmed(line->substr(ready.size()));
    relay_url_ = "http://" + relay_addr_;
  }
  void stopRelay() {
    relay_->Stop();
    relay_.reset();
  }
  void restartRelay() { ASSERT_NO_FATAL_FAILURE(startRelay(relay_addr_)); }

  std::string noAnswer() const { return "registry " + relay_url_ + " did not answer"; }

  e2e::Env agentEnv() {
    const char* path = std::getenv("PATH");
    return {{"PATH", std::string(VREL_FAKE_AGENTS_DIR) + ":" + (path ? path : "/usr/bin:/bin")},
            {"FAKE_AGENT_STATE_DIR", work_.Join("fake-agents")},
            {"FAKE_AGENT_ARGS_FILE", work_.Join("calls.jsonl")},
            {"FAKE_AGENT_VREL", e2e::VrelBinary()},
            {"FAKE_AGENT_SCRIPT", script_}};
  }

  // `vrel run` in alice's directory in the background, its output merged.
  std::unique_ptr<base::Process> startRunner(const std::vector<std::string>& args) {
    std::vector<std::string> run_args{"run", "claude", "--base-prompt", "Work.", "--wait", "1"};
    run_args.insert(run_args.end(), args.begin(), args.end());
    std::ofstream(script_) << kOkTurn;
    base::ProcessOptions o = ProcessOptions(alice_, run_args, agentEnv());
    o.args.insert(o.args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"});
    o.capture_stdout = true;
    o.new_process_group = true;
    auto p = base::Process::Start(std::move(o));
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    return p ? std::move(*p) : nullptr;
  }

  // One reader: what it printed (output and errors), and its exit code.
  struct Read {
    std::string out, err;
    int code = 0;
  };
  Read vrel(const std::vector<std::string>& args) {
    e2e::VrelRun r = run(alice_, args);
    return {r.out, r.err, r.code};
  }

  std::string upstream_, relay_addr_, relay_url_, alice_, bob_;
  std::string script_ = work_.Join("script.txt");
  std::unique_ptr<base::Process> relay_;
};

enum class Phase { kDown, kBack, kAgain };

// Every reader on the one reading path, each reading a message bob sent before the registry
// went away: while it is away, after it is back, and once more.
TEST_F(UncheckedSenderE2ETest, EveryReaderLeavesAnUncheckableSenderUnreadUntilTheRegistryIsBack) {
  struct Reader {
    std::string name;
    bool mail;
    // Whether the reader marks what it shows read (the others only show).
    bool marks_read;
    std::function<Read(Phase, const std::string& id)> read;
  };
  auto plain = [this](std::vector<std::string> args) {
    return [this, args](Phase, const std::string&) { return vrel(args); };
  };
  const std::vector<Reader> readers = {
      {"mail inbox", true, true, plain({"mail", "inbox"})},
      {"vrel run", true, true,
       [this](Phase phase, const std::string&) -> Read {
         if (phase == Phase::kAgain) return vrel({"mail", "inbox"});
         std::filesystem::remove(work_.Join("calls.jsonl"));
         if (phase == Phase::kBack) {
           auto runner = startRunner({"--max-runs", "2"});
           if (!runner) return {};
           auto all = runner->ReadAll(base::Context::Background().WithTimeout(120s));
           if (!all) return {"", all.error().Message(), -1};
           // What the agent was handed is what this reader showed.
           return {e2e::FileText(work_.Join("calls.jsonl")), all->out, base::ExitCode(all->status)};
         }
         // Away: the runner says why it leaves the mail, and is then stopped.
         auto runner = startRunner({});
         if (!runner) return {};
         std::string seen;
         auto ctx = base::Context::Background().WithTimeout(120s);
         while (seen.find(noAnswer()) == std::string::npos) {
           auto line = runner->ReadLine(ctx);
           if (!line) break;
           seen += *line + "\n";
         }
         runner->Signal(SIGINT);
         auto rest = runner->ReadAll(base::Context::Background().WithTimeout(60s));
         if (rest) seen += rest->out;
         return {e2e::FileText(work_.Join("calls.jsonl")), seen, 0};
       }},
      {"mail show", true, false,
       [this](Phase, const std::string& id) {
         return vrel({"mail", "show", "--message-id", id});
       }},
      {"chat open", false, true, plain({"chat", "open", "bob"})},
      {"chat listen", false, true, plain({"chat", "listen", "bob", "--wait", "3"})},
      {"chat send-and-wait", false, true,
       plain({"chat", "send-and-wait", "bob", "are you there", "--wait", "0"})},
      {"chat pending", false, false, plain({"chat", "pending", "--json"})},
      {"chat show-pending", false, false, plain({"chat", "show-pending", "bob"})},
  };

  for (const auto& reader : readers) {
    SCOPED_TRACE(reader.name);
    std::string body = "for " + reader.name;
    std::string id;
    if (reader.mail) {
      json sent =
          okJSON(bob_, {"mail", "send", "--to", "alice", "--subject", "Hello", "--body", body});
      id = sent.value("message_id", "");
    } else {
      ASSERT_EQ(run(bob_, {"chat", "send-and-wait", "alice", body, "--wait", "0"}).code, 0);
    }

    stopRelay();
    Read down = reader.read(Phase::kDown, id);
    EXPECT_EQ(down.code, 0) << down.out << down.err;
    // Said once, naming the registry; the message itself is not judged.
    EXPECT_EQ(count(down.err, "Warning: the sender of"), 1u) << down.err;
    EXPECT_NE(down.err.find(noAnswer()), std::string::npos) << down.err;
    EXPECT_EQ(down.out.find("VERIFICATION FAILED"), std::string::npos) << down.out;
    EXPECT_EQ(down.out.find("IDENTITY MISMATCH"), std::string::npos) << down.out;
    if (reader.name == "vrel run") {
      EXPECT_EQ(down.out.find(body), std::string::npos) << "handed to the agent:\n" << down.out;
    } else {
      EXPECT_NE(down.out.find(body), std::string::npos) << down.out;
    }

    ASSERT_NO_FATAL_FAILURE(restartRelay());
    Read back = reader.read(Phase::kBack, id);
    EXPECT_EQ(back.code, 0) << back.out << back.err;
    EXPECT_NE(back.out.find(body), std::string::npos) << back.out << back.err;
    EXPECT_EQ(back.err.find("did not answer"), std::string::npos) << back.err;
    EXPECT_EQ(back.out.find("cannot be checked yet"), std::string::npos) << back.out;
    EXPECT_EQ(back.out.find("[unverified]"), std::string::npos) << back.out;

    if (reader.marks_read) {
      Read again = reader.read(Phase::kAgain, id);
      EXPECT_EQ(again.out.find(body), std::string::npos) << again.out << again.err;
    }
  }
}

// One sender that cannot be checked holds back nothing else: in the same read, a message whose
// sender needs no registry (the reader's own) is marked read, and only the other stays unread.
TEST_F(UncheckedSenderE2ETest, OneUncheckableSenderHoldsBackNoOtherMessage) {
  ok(bob_, {"mail", "send", "--to", "alice", "--subject", "Hi", "--body", "from bob"});
  ok(alice_, {"mail", "send", "--to", "alice", "--subject", "Note", "--body", "note to self"});
  stopRelay();
  json down = okJSON(alice_, {"mail", "inbox"});
  ASSERT_EQ(down["messages"].size(), 2u) << down.dump();
  for (const auto& m : down["messages"]) {
    if (m.value("body", "") == "from bob") {
      EXPECT_EQ(m.value("verification_status", ""), "unverified") << m.dump();
      EXPECT_NE(m.value("verification_error", "").find(noAnswer()), std::string::npos) << m.dump();
    } else {
      EXPECT_EQ(m.value("verification_status", ""), "verified") << m.dump();
    }
  }
  json still = okJSON(alice_, {"mail", "inbox"});
  ASSERT_EQ(still["messages"].size(), 1u) << still.dump();
  EXPECT_EQ(still["messages"][0].value("body", ""), "from bob");

  ASSERT_NO_FATAL_FAILURE(restartRelay());
  json back = okJSON(alice_, {"mail", "inbox"});
  ASSERT_EQ(back["messages"].size(), 1u) << back.dump();
  EXPECT_EQ(back["messages"][0].value("verification_status", ""), "verified") << back.dump();
  EXPECT_TRUE(okJSON(alice_, {"mail", "inbox"})["messages"].empty());
}

}  // namespace
}  // namespace vrel_unchecked_sender_e2e
