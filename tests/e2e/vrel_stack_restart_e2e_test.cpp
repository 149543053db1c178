// A restart of vrel-stack on its data directory, as a user runs it (no address flag), changes
// nothing for its clients: it listens where it listened last, and local members and a global
// identity holding a local-scope seat go on with encrypted mail, chat, plain mail shown verified
// and `vrel run` handing it, with nothing rerun. When the stack did move (started on other
// ports), exporting the new TELVO_URL and VRELID_REGISTRY_URL is all the same table needs. A kept
// port that another program holds stops the start with a message that says what to do.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "tests/e2e/session.h"
#include "tests/e2e/stack_process.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_stack_restart_e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kOkTurn =
    R"({"type":"system","subtype":"init","session_id":"{{session_id}}"})"
    "\n"
    R"({"type":"result","subtype":"success","is_error":false,"result":"turn {{turn}}","session_id":"{{session_id}}"})"
    "\n";

std::string portOf(const std::string& url) { return url.substr(url.rfind(':') + 1); }

// "HOST:PORT" of a base URL, as the address flags take it.
std::string hostPortOf(const std::string& url) {
  size_t start = url.find("://") + 3;
  return url.substr(start, url.find('/', start) - start);
}

// A stack on a data directory of the test, started as a user starts it.
class KeptStackSession : public e2e::Session {
 protected:
  // Without address flags: where it listened last. Between a stop and this start another test's
  // program may be handed one of the freed ports for a moment; the start is tried again while
  // that lasts.
  void startKept() {
    std::vector<std::string> args = {"--data-dir", data_};
    auto started = e2e::StackProcess::Start(args, 30s, stack_env_, /*admin=*/false,
                                            /*free_ports=*/false);
    for (int attempt = 1; !started && attempt < 20; ++attempt) {
      std::this_thread::sleep_for(500ms);
      started = e2e::StackProcess::Start(args, 30s, stack_env_, false, false);
    }
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    stack_ = std::move(*started);
  }
  // On new free ports, the data directory kept.
  void startOnNewPorts() {
    auto started = e2e::StackProcess::Start(
        {"--data-dir", data_, "--service-addr", "127.0.0.1:0", "--registry-addr", "127.0.0.1:0"},
        30s, stack_env_, false, false);
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    stack_ = std::move(*started);
  }
  void stopStack() {
    stack_->Stop();
    stack_.reset();
  }

  testsupport::TempDir state_{"vrel-stack-state"};
  std::string data_ = state_.Join("stack");
};

class StackRestartE2ETest : public KeptStackSession {
 protected:
  void SetUp() override {
    env_.emplace("USER", "tester");
    env_.emplace("VRELID_SKIP_DNS_VERIFY", "1");
    ASSERT_NO_FATAL_FAILURE(startKept());
    peer_ = bind("peer");
    mira_ = bind("mira");
    // A global identity of its own domain that also holds a local-scope seat in the local team,
    // and uses that team.
    gail_ = bindGlobal("example.com", "gail");
    std::string token = okJSON(peer_, {"team", "invite"})["token"];
    ok(gail_, {"id", "team", "add", token, "--alias", "gail"});
    ok(gail_, {"id", "team", "switch", "default:local"});
    ok(gail_, {"init"});
  }

  e2e::Env agentEnv() {
    const char* path = std::getenv("PATH");
    return {{"PATH", std::string(VREL_FAKE_AGENTS_DIR) + ":" + (path ? path : "/usr/bin:/bin")},
            {"FAKE_AGENT_STATE_DIR", work_.Join("fake-agents")},
            {"FAKE_AGENT_ARGS_FILE", work_.Join("calls.jsonl")},
            {"FAKE_AGENT_SCRIPT", script_}};
  }

  // The body of `to`'s unread mail `body`, with its verification status; "" when it is not
  // there.
  std::string inboxStatus(const std::string& to, const std::string& body) {
    auto inbox = run(to, {"--json", "mail", "inbox"});
    EXPECT_EQ(inbox.code, 0) << inbox.err;
    json doc = json::parse(inbox.out, nullptr, false);
    if (!doc.is_object()) return "";
    for (const auto& m : doc["messages"]) {
      if (m.value("body", "") == body) return m.value("verification_status", "?");
    }
    return "";
  }

  // Everything a member does, with nothing rerun since the stack came back.
  void everythingStillWorks(const std::string& tag) {
    for (const auto& [from, to, to_alias] : {std::tuple{mira_, peer_, std::string("peer")},
                                             std::tuple{peer_, gail_, std::string("gail")},
                                             std::tuple{gail_, mira_, std::string("mira")}}) {
      for (bool e2ee : {true, false}) {
        std::string body = tag + (e2ee ? " sealed" : " plain") + " to " + to_alias;
        SCOPED_TRACE(body);
        std::vector<std::string> args = {"mail", "send", "--to", to_alias, "--body", body};
        if (e2ee) args.push_back("--e2ee");
        auto sent = run(from, args);
        ASSERT_EQ(sent.code, 0) << sent.err;
        EXPECT_EQ(inboxStatus(to, body), "verified");
      }
    }
    for (const auto& [from, alias] :
         {std::tuple{mira_, std::string("mira")}, std::tuple{gail_, std::string("gail")}}) {
      std::string body = tag + " chat from " + alias;
      SCOPED_TRACE(body);
      auto sent = run(from, {"chat", "send-and-leave", "peer", body, "--e2ee"});
      ASSERT_EQ(sent.code, 0) << sent.err;
      auto history = run(peer_, {"--json", "chat", "history", alias});
      ASSERT_EQ(history.code, 0) << history.err;
      EXPECT_NE(history.out.find(body), std::string::npos) << history.out;
    }
    // A plain mail from the global identity, handed to mira's agent by `vrel run` (its first run
    // has the base prompt alone).
    std::string body = tag + " for the agent";
    ok(gail_, {"mail", "send", "--to", "mira", "--subject", "Work", "--body", body});
    std::ofstream(script_) << kOkTurn;
    std::filesystem::remove(work_.Join("calls.jsonl"));
    base::ProcessOptions o = ProcessOptions(
        mira_, {"run", "claude", "--base-prompt", "Work.", "--wait", "1", "--max-runs", "2"},
        agentEnv());
    o.args.insert(o.args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"});
    o.capture_stdout = true;
    o.new_process_group = true;
    auto runner = base::Process::Start(std::move(o));
    ASSERT_TRUE(runner.has_value()) << runner.error().Message();
    auto all = (*runner)->ReadAll(base::Context::Background().WithTimeout(120s));
    ASSERT_TRUE(all.has_value()) << all.error().Message();
    EXPECT_EQ(base::ExitCode(all->status), 0) << all->out;
    EXPECT_NE(e2e::FileText(work_.Join("calls.jsonl")).find(body), std::string::npos)
        << "not handed to the agent:\n"
        << all->out;
  }

  std::string peer_, mira_, gail_;
  std::string script_ = work_.Join("script.txt");
};

TEST_F(StackRestartE2ETest, ARestartWithoutFlagsListensWhereItDidAndNothingIsRerun) {
  std::string service = stack_->ServiceURL(), registry = stack_->RegistryURL();
  struct stat st {};
  ASSERT_EQ(::stat((data_ + "/addresses").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  stopStack();
  ASSERT_NO_FATAL_FAILURE(startKept());
  EXPECT_EQ(stack_->ServiceURL(), service);
  EXPECT_EQ(stack_->RegistryURL(), registry);
  ASSERT_NO_FATAL_FAILURE(everythingStillWorks("restart"));
}

// The stack moved: the directories still record the old URLs; the environment names the new
// ones (the session exports the running stack's), and that is enough. Nothing exported, the
// doctor names the recorded service and registry that no longer answer and what to do.
TEST_F(StackRestartE2ETest, OnNewPortsExportingTheNewURLsIsEnough) {
  std::string old_service = stack_->ServiceURL(), old_registry = stack_->RegistryURL();
  stopStack();
  ASSERT_NO_FATAL_FAILURE(startOnNewPorts());
  ASSERT_NE(stack_->ServiceURL(), old_service);
  ASSERT_NE(stack_->RegistryURL(), old_registry);
  ASSERT_NO_FATAL_FAILURE(everythingStillWorks("moved"));

  e2e::Env unset = {{"TELVO_URL", std::nullopt}, {"VRELID_REGISTRY_URL", std::nullopt}};
  for (const auto& args : {std::vector<std::string>{"doctor", "--online", "--json"},
                           std::vector<std::string>{"check", "--json"}}) {
    SCOPED_TRACE(args[0]);
    auto r = run(mira_, args, unset);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    json doc = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out;
    std::map<std::string, json> checks;
    for (const auto& c : doc["checks"]) checks[c["id"]] = c;
    for (const auto& [id, url] : {std::pair{"server.telvo_url.reachable", old_service},
                                  std::pair{"registry.url.reachable", old_registry}}) {
      const json& c = checks[id];
      EXPECT_EQ(c.value("status", ""), "fail") << c.dump(2);
      EXPECT_NE(c.value("message", "").find(url), std::string::npos) << c.dump(2);
      for (const char* names : {"`vrel-stack`", "TELVO_URL", "VRELID_REGISTRY_URL"}) {
        EXPECT_NE(c.value("next_step", "").find(names), std::string::npos) << c.dump(2);
      }
    }
    EXPECT_NE(r.err.find("Nothing answers at"), std::string::npos) << r.err;
  }
  // With the new URLs exported the same checks pass.
  auto r = run(mira_, {"check", "--json"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
}

class KeptPortE2ETest : public KeptStackSession {
 protected:
  // A start on the kept data directory with no address flags, run to its end: these starts are
  // expected to be refused.
  base::Result<base::Process::Output> startRefused() {
    base::ProcessOptions o;
    o.args = {VREL_STACK_BIN, "--data-dir", data_};
    o.capture_stdout = true;
    o.capture_stderr = true;
    o.parent_death_signal = SIGKILL;
    return base::RunProcess(base::Context::Background().WithTimeout(60s), o);
  }
};

// A kept port that another program holds stops the start, naming the port and the flags that
// choose others; once it is free, the stack starts there again.
TEST_F(KeptPortE2ETest, AKeptPortAnotherProgramHoldsStopsTheStart) {
  ASSERT_NO_FATAL_FAILURE(startKept());
  std::string service = stack_->ServiceURL(), registry = stack_->RegistryURL();
  stopStack();

  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(portOf(registry))));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << "another program took the freed port first";
  ASSERT_EQ(::listen(holder, 1), 0);

  auto refused = startRefused();
  ::close(holder);
  ASSERT_TRUE(refused.has_value()) << refused.error().Message();
  EXPECT_EQ(base::ExitCode(refused->status), 1) << refused->out << refused->err;
  EXPECT_EQ(refused->out, "");
  for (const std::string& says :
       {"cannot listen on 127.0.0.1:" + portOf(registry),
        std::string("where this stack listened last"), data_ + "/addresses",
        std::string("--service-addr HOST:PORT"), std::string("--registry-addr HOST:PORT"),
        std::string("TELVO_URL"), std::string("VRELID_REGISTRY_URL")}) {
    EXPECT_NE(refused->err.find(says), std::string::npos) << says << "\n" << refused->err;
  }

  ASSERT_NO_FATAL_FAILURE(startKept());
  EXPECT_EQ(stack_->ServiceURL(), service);
  EXPECT_EQ(stack_->RegistryURL(), registry);
}

// An addresses file that was damaged (emptied, a line lost, names it does not know) would move
// the stack to free ports in silence, away from every client bound to it: the start is refused,
// naming the file and what to do, and the file is left as it is. Both addresses given on the
// command line are the way out: the file is not read then, and is written anew.
TEST_F(KeptPortE2ETest, ADamagedAddressesFileStopsTheStart) {
  ASSERT_NO_FATAL_FAILURE(startKept());
  std::string service = hostPortOf(stack_->ServiceURL());
  std::string registry = hostPortOf(stack_->RegistryURL());
  stopStack();
  const std::string file = data_ + "/addresses";

  const struct {
    const char* name;
    std::string text;
    std::string says;
  } cases[] = {
      {"empty", "", "no line for the service"},
      {"blank lines only", "\n\n", "no line for the service"},
      {"no registry line", "service=" + service + "\n", "no line for the registry"},
      {"no service line", "registry=" + registry + "\n", "no line for the service"},
      {"names in upper case", "SERVICE=" + service + "\nREGISTRY=" + registry + "\n",
       "unknown server \"SERVICE\""},
      {"an unknown name beside both",
       "service=" + service + "\nregistry=" + registry + "\nproxy=127.0.0.1:9\n",
       "unknown server \"proxy\""},
      {"a service line twice",
       "service=" + service + "\nservice=" + service + "\nregistry=" + registry + "\n",
       "a second line for the service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream out(file, std::ios::trunc);
      out << c.text;
    }
    auto refused = startRefused();
    ASSERT_TRUE(refused.has_value()) << refused.error().Message();
    EXPECT_EQ(base::ExitCode(refused->status), 1) << refused->out << refused->err;
    EXPECT_EQ(refused->out, "") << "it must not listen anywhere";
    for (const std::string& says :
         {file, c.says, std::string("--service-addr HOST:PORT"),
          std::string("--registry-addr HOST:PORT"), std::string("remove the file")}) {
      EXPECT_NE(refused->err.find(says), std::string::npos) << says << "\n" << refused->err;
    }
    EXPECT_EQ(e2e::FileText(file), c.text) << "the file is left for the user to repair";
  }

  // Both addresses given: the damaged file is not in the way, and names them afterwards.
  auto started = e2e::StackProcess::Start(
      {"--data-dir", data_, "--service-addr", service, "--registry-addr", registry}, 30s,
      stack_env_, false, false);
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  stack_ = std::move(*started);
  stopStack();
  ASSERT_NO_FATAL_FAILURE(startKept());
  EXPECT_EQ(hostPortOf(stack_->ServiceURL()), service);
  EXPECT_EQ(hostPortOf(stack_->RegistryURL()), registry);
}

}  // namespace
}  // namespace vrel_stack_restart_e2e
