// Every chat reader reads the same way: the oldest unread messages first, one page at a time,
// shown, logged and only then marked read, so that nothing beyond a page is lost and nothing
// is logged twice; a listen answers with what is unread and never with the reader's own
// message; a removed member's wait ends naming the removal.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "telvo/client.h"
#include "tests/e2e/session.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/team_state.h"
#include "vrelid/crypto/keys.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_chat_read_once_e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Lines of the file `path`, or of the files under it (recursively), that hold every one of
// `needles`.
size_t countLines(const std::string& path, const std::vector<std::string>& needles) {
  auto inFile = [&](const std::filesystem::path& file) {
    size_t n = 0;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      bool all = true;
      for (const auto& needle : needles) all = all && line.find(needle) != std::string::npos;
      n += all;
    }
    return n;
  };
  if (std::filesystem::is_regular_file(path)) return inFile(path);
  if (!std::filesystem::is_directory(path)) return 0;
  size_t n = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(path)) {
    if (f.is_regular_file()) n += inFile(f.path());
  }
  return n;
}

class VrelChatReadOnceE2ETest : public e2e::Session {
 protected:
  void SetUp() override {
    env_.emplace("VRELID_SKIP_DNS_VERIFY", "1");
    timeout_ = std::chrono::seconds(120);
    ASSERT_NO_FATAL_FAILURE(StartStack());
    alice_ = bind("alice", {"--do-not-touch-agents-md"});
    bob_ = bind("bob", {"--do-not-touch-agents-md"});
  }

  // A client of the service with the worktree's own key and certificate: many messages are
  // sent from the test itself rather than by one process each.
  std::unique_ptr<telvo::Client> clientOf(const std::string& dir) {
    auto team = vrelconfig::LoadTeamState(dir);
    EXPECT_TRUE(team.has_value());
    if (!team) return nullptr;
    auto cert = vrelconfig::LoadTeamCertificateForTeam(dir, team->active_team);
    auto key = vrelid::LoadSigningKey(dir + "/.vrel/signing.key");
    EXPECT_TRUE(cert.has_value() && key.has_value());
    if (!cert || !key) return nullptr;
    cert_ = std::make_unique<vrelid::TeamCertificate>(*cert);
    auto c = telvo::Client::NewWithCertificate(stack_->ServiceURL() + "/api", *key, cert_.get());
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    if (!c) return nullptr;
    return std::make_unique<telvo::Client>(std::move(*c));
  }

  // A new conversation from `dir` to `to` holding `count` messages "<prefix>NNNN", oldest first.
  void seed(const std::string& dir, const std::string& to, const std::string& prefix, int count) {
    auto client = clientOf(dir);
    ASSERT_NE(client, nullptr);
    base::Context ctx = base::Context::Background().WithTimeout(300s);
    auto body = [&](int i) { return fmt::format("{}{:04d}", prefix, i); };
    telvo::ChatCreateSessionRequest create;
    create.to_aliases = {to};
    create.message = body(1);
    auto created = client->ChatCreateSession(ctx, &create);
    ASSERT_TRUE(created.has_value()) << created.error().Message();
    for (int i = 2; i <= count; ++i) {
      telvo::ChatSendMessageRequest req;
      req.body = body(i);
      auto sent = client->ChatSendMessage(ctx, created->session_id, &req);
      ASSERT_TRUE(sent.has_value()) << sent.error().Message();
    }
  }

  // Records of a received message holding `needle` in both message logs (the communication
  // logs in the home, the worktrees' interaction logs).
  size_t logged(const std::string& needle) {
    return countLines(home_.Join(""), {"\"dir\":\"recv\"", needle}) +
           countLines(work_.Join(""), {"\"kind\":\"chat_in\"", needle});
  }

  std::unique_ptr<vrelid::TeamCertificate> cert_;
  std::string alice_, bob_;
};

// 1,050 unread messages over two opens: the first shows the oldest 1,000 and says how many are
// left, the second the other 50; each is shown once and logged once in each log.
TEST_F(VrelChatReadOnceE2ETest, OpensShowEveryUnreadMessageOnceOldestFirst) {
  ASSERT_NO_FATAL_FAILURE(seed(alice_, "bob", "PAGE-", 1050));
  auto first = run(bob_, {"chat", "open", "alice", "--json"});
  ASSERT_EQ(first.code, 0) << first.err;
  json doc = json::parse(first.out);
  ASSERT_EQ(doc["messages"].size(), 1000u);
  EXPECT_EQ(doc["messages"][0]["body"], "PAGE-0001");
  EXPECT_EQ(doc["messages"][999]["body"], "PAGE-1000");
  EXPECT_EQ(doc["remaining_unread"], 50);
  EXPECT_EQ(doc["marked_read"], 1000);

  auto second = run(bob_, {"chat", "open", "alice"});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_TRUE(contains(second.out, "Unread chat messages (50):\n")) << second.out;
  EXPECT_TRUE(contains(second.out, "PAGE-1001")) << second.out;
  EXPECT_TRUE(contains(second.out, "PAGE-1050")) << second.out;
  EXPECT_FALSE(contains(second.out, "PAGE-1000")) << second.out;
  EXPECT_FALSE(contains(second.out, "did not fit")) << second.out;
  EXPECT_TRUE(contains(second.out, "\n50 marked as read\n")) << second.out;

  auto third = run(bob_, {"chat", "open", "alice"});
  ASSERT_EQ(third.code, 0) << third.err;
  EXPECT_TRUE(contains(third.out, "No unread chat messages")) << third.out;
  for (const char* body : {"PAGE-0001\"", "PAGE-1000\"", "PAGE-1001\"", "PAGE-1050\""}) {
    EXPECT_EQ(logged(body), 2u) << body;  // one record in each log
  }
}

// A listen answers with a message that was unread before it started; a listen that then waits
// is not ended by the reader's own message sent meanwhile, only by the peer's next one.
TEST_F(VrelChatReadOnceE2ETest, ListenShowsOlderUnreadAndIgnoresItsOwnMessages) {
  ASSERT_EQ(run(alice_, {"chat", "send-and-wait", "bob", "LST-1", "--wait", "0"}).code, 0);
  auto older = run(bob_, {"chat", "listen", "alice", "--wait", "30", "--json"});
  ASSERT_EQ(older.code, 0) << older.err;
  json doc = json::parse(older.out);
  EXPECT_EQ(doc["reply"], "LST-1") << older.out;
  std::string session = doc["session_id"];

  auto listening = std::async(std::launch::async, [&] {
    return run(bob_, {"chat", "listen", "alice", "--wait", "60"});
  });
  ASSERT_EQ(run(bob_, {"chat", "send", "--session-id", session, "--body", "OWN-1"}).code, 0);
  ASSERT_EQ(run(alice_, {"chat", "send-and-wait", "bob", "LST-2", "--wait", "0"}).code, 0);
  e2e::VrelRun heard = listening.get();
  ASSERT_EQ(heard.code, 0) << heard.err;
  EXPECT_TRUE(contains(heard.out, "Body: LST-2\n")) << heard.out;
  EXPECT_FALSE(contains(heard.out, "OWN-1")) << heard.out;
  EXPECT_FALSE(contains(heard.out, "LST-1")) << heard.out;

  // Nothing is left for a later reader, and a listen that hears nothing says it sent nothing.
  auto quiet = run(bob_, {"chat", "listen", "alice", "--wait", "1"});
  ASSERT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_TRUE(contains(quiet.out, "no message from alice; nothing was sent")) << quiet.out;
  EXPECT_FALSE(contains(quiet.out, "Message sent")) << quiet.out;
}

// A message logged but left unread (show-pending logs what it shows and marks nothing) is shown
// again after 250 other records were logged, and is still logged once.
TEST_F(VrelChatReadOnceE2ETest, AMessageLoggedLongAgoIsNotLoggedAgain) {
  ASSERT_EQ(run(alice_, {"chat", "send-and-wait", "bob", "KEEP-1", "--wait", "0"}).code, 0);
  auto pending = run(bob_, {"chat", "show-pending", "alice"});
  ASSERT_EQ(pending.code, 0) << pending.err;
  ASSERT_EQ(logged("KEEP-1\""), 2u);

  // 250 records in between, from a newer conversation with the same peer (opened first).
  ASSERT_NO_FATAL_FAILURE(seed(alice_, "bob", "FILL-", 250));
  auto filler = run(bob_, {"chat", "open", "alice"});
  ASSERT_EQ(filler.code, 0) << filler.err;
  ASSERT_TRUE(contains(filler.out, "Unread chat messages (250):")) << filler.out;

  auto again = run(bob_, {"chat", "open", "alice"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_TRUE(contains(again.out, "KEEP-1")) << again.out;
  EXPECT_EQ(logged("KEEP-1\""), 2u);
}

// A log that cannot be written (here a file-size limit) acknowledges nothing: the message is
// shown, stays unread with a warning, and the next open shows it again and logs it once.
TEST_F(VrelChatReadOnceE2ETest, AFailedLogWriteLeavesTheMessageUnread) {
  ASSERT_EQ(run(alice_, {"chat", "send-and-wait", "bob", "first, small", "--wait", "0"}).code, 0);
  ASSERT_EQ(run(bob_, {"chat", "open", "alice"}).code, 0);
  std::string log;
  for (const auto& f : std::filesystem::recursive_directory_iterator(home_.Join(""))) {
    if (f.is_regular_file() && f.path().extension() == ".jsonl" &&
        countLines(f.path().string(), {"\"dir\":\"recv\"", "first, small"}) == 1) {
      log = f.path().string();
    }
  }
  ASSERT_FALSE(log.empty());
  std::string before = e2e::FileText(log);
  std::string big = "BIG-" + std::string(300 * 1024, 'x');
  ASSERT_NO_FATAL_FAILURE(seed(alice_, "bob", big, 1));

  size_t blocks = (before.size() + 64 * 1024) / 512;
  base::ProcessOptions o = ProcessOptions(bob_, {"chat", "open", "alice"});
  std::vector<std::string> args = {"/bin/sh", "-c",
                                   "ulimit -f " + std::to_string(blocks) + "; exec \"$0\" \"$@\""};
  args.insert(args.end(), o.args.begin(), o.args.end());
  o.args = args;
  o.capture_stdout = true;
  o.capture_stderr = true;
  auto proc = base::Process::Start(o);
  ASSERT_TRUE(proc.has_value()) << proc.error().Message();
  auto out = (*proc)->ReadAll(base::Context::Background().WithTimeout(60s));
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(base::ExitCode(out->status), 0) << out->err;
  EXPECT_TRUE(contains(out->out, "BIG-xxxx")) << out->out.substr(0, 200);
  EXPECT_FALSE(contains(out->out, "marked as read")) << out->out.substr(0, 200);
  EXPECT_TRUE(
      contains(out->err, "communication log not written: write " + log + ": file too large"))
      << out->err;
  EXPECT_TRUE(contains(out->err, "Warning: the 1 chat messages shown stay unread")) << out->err;
  EXPECT_EQ(e2e::FileText(log), before) << "the log changed";

  auto again = run(bob_, {"chat", "open", "alice"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_TRUE(contains(again.out, "BIG-xxxx"));
  EXPECT_TRUE(contains(again.out, "\n1 marked as read\n")) << again.err;
  EXPECT_EQ(logged("BIG-xxxx"), 2u);
  EXPECT_TRUE(contains(run(bob_, {"chat", "open", "alice"}).out, "No unread chat messages"));
}

// Recipients are names given to this program: a control character is refused as a usage error.
TEST_F(VrelChatReadOnceE2ETest, ControlCharactersInARecipientAreAUsageError) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"chat", "send-and-wait", "bo\x1b[2Jb", "hi", "--wait", "0"},
        std::vector<std::string>{"chat", "open", "bo\nb"},
        std::vector<std::string>{"chat", "listen", "bo\tb", "--wait", "0"}}) {
    auto r = run(alice_, args);
    EXPECT_EQ(r.code, 2) << args[1] << ": " << r.err;
    EXPECT_TRUE(contains(r.err, "must not contain control characters")) << r.err;
  }
}

// A member removed while it waits: its listen ends at once, naming the revocation.
class RemovedListenerE2ETest : public e2e::TwoAgentSession {};

TEST_F(RemovedListenerE2ETest, ARemovedMembersListenEndsNamingTheRevocation) {
  std::string team = vrelconfig::LoadTeamState(alice_).value().active_team;
  std::string domain = team.substr(team.find(':') + 1);
  std::string carol = dir("carol");
  std::string token = okJSON(alice_, {"team", "invite"})["token"];
  ok(carol, {"team", "join", token, "--alias", "carol"});
  ok(carol, {"init"});
  ok(alice_, {"chat", "send-and-wait", "carol", "hello", "--wait", "0"});
  ok(carol, {"chat", "open", "alice"});
  auto listening = std::async(std::launch::async, [&] {
    return run(carol, {"chat", "listen", "alice", "--wait", "50"});
  });
  auto waiting = std::async(std::launch::async, [&] {
    return run(carol, {"chat", "send-and-wait", "alice", "still there?", "--wait", "50"});
  });
  // Whether the removal comes before a wait has its stream or after, the wait ends with the
  // reason, well before its own time.
  ASSERT_FALSE(
      e2e::WaitUntil([&] { return listening.wait_for(0s) == std::future_status::ready; }, 2s));
  ok(alice_, {"team", "remove-agent", domain + "/carol"});
  for (auto* wait : {&listening, &waiting}) {
    e2e::VrelRun ended = wait->get();
    EXPECT_NE(ended.code, 0) << ended.out;
    EXPECT_TRUE(contains(ended.err, "team certificate was revoked at")) << ended.err;
    EXPECT_FALSE(contains(ended.out, "no reply")) << ended.out;
  }
}

// A run whose member is removed while its agent works stops once the agent is done, naming
// the removal, and exits non-zero.
TEST_F(RemovedListenerE2ETest, ARunRemovedWhileItsAgentWorksStopsNamingTheRevocation) {
  std::string team = vrelconfig::LoadTeamState(alice_).value().active_team;
  std::string domain = team.substr(team.find(':') + 1);
  std::string carol = dir("carol");
  std::string token = okJSON(alice_, {"team", "invite"})["token"];
  ok(carol, {"team", "join", token, "--alias", "carol"});
  ok(carol, {"init"});
  const char* path = std::getenv("PATH");
  std::string release = work_.Join("release"), calls = work_.Join("calls.jsonl");
  std::string script = work_.Join("script.txt");
  std::ofstream(script)
      << "@wait-file " << release << "\n"
      << R"({"type":"system","subtype":"init","session_id":"{{session_id}}"})"
      << "\n"
      << R"({"type":"result","subtype":"success","is_error":false,"result":"done","session_id":"{{session_id}}"})"
      << "\n";
  e2e::Env env{{"PATH", std::string(VREL_FAKE_AGENTS_DIR) + ":" + (path ? path : "/usr/bin:/bin")},
               {"FAKE_AGENT_STATE_DIR", work_.Join("fake-agents")},
               {"FAKE_AGENT_ARGS_FILE", calls},
               {"FAKE_AGENT_SCRIPT", script}};
  base::ProcessOptions o =
      ProcessOptions(carol, {"run", "claude", "--base-prompt", "Work.", "--wait", "1"}, env);
  o.args.insert(o.args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"});
  o.capture_stdout = true;
  auto started = base::Process::Start(std::move(o));
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  auto runner = std::move(*started);
  ASSERT_TRUE(e2e::WaitUntil([&] { return std::filesystem::exists(calls); }, 60s));
  ok(alice_, {"team", "remove-agent", domain + "/carol"});
  std::ofstream(release) << "go\n";
  auto ended = runner->ReadAll(base::Context::Background().WithTimeout(120s));
  if (!ended) runner->Signal(SIGKILL);
  ASSERT_TRUE(ended.has_value()) << ended.error().Message();
  EXPECT_EQ(base::ExitCode(ended->status), 1) << ended->out;
  EXPECT_TRUE(contains(ended->out, " was revoked at ")) << ended->out;
}

// `vrel run` and a person's readers in one worktree: every message goes to the agent or to the
// person, never to both, and none is lost.
class RunReadsOnceE2ETest : public e2e::TwoAgentSession {
 protected:
  std::string callsFile() { return work_.Join("calls.jsonl"); }

  void start(const std::vector<std::string>& args) {
    const char* path = std::getenv("PATH");
    e2e::Env env{
        {"PATH", std::string(VREL_FAKE_AGENTS_DIR) + ":" + (path ? path : "/usr/bin:/bin")},
        {"FAKE_AGENT_STATE_DIR", work_.Join("fake-agents")},
        {"FAKE_AGENT_ARGS_FILE", callsFile()},
        {"VREL_DEBUG", "1"}};
    std::vector<std::string> run_args{"run"};
    run_args.insert(run_args.end(), args.begin(), args.end());
    base::ProcessOptions o = ProcessOptions(bob_, run_args, std::move(env));
    o.args.insert(o.args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"});
    o.capture_stdout = true;
    auto p = base::Process::Start(std::move(o));
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    proc_ = std::move(*p);
    auto ready = proc_->WaitForLine(base::Context::Background().WithTimeout(60s),
                                    "[debug] run: event stream open");
    ASSERT_TRUE(ready.has_value()) << ready.error().Message();
  }

  // Every prompt the agent was started with, joined.
  std::string prompts() {
    std::string all;
    std::ifstream in(callsFile());
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) all += json::parse(line).value("prompt", "") + "\n----\n";
    }
    return all;
  }

  std::unique_ptr<base::Process> proc_;
};

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(RunReadsOnceE2ETest, EachMessageGoesToTheAgentOrToAPersonNeverBoth) {
  ASSERT_NO_FATAL_FAILURE(start({"claude", "--base-prompt", "Work.", "--wait", "1"}));
  std::mutex mu;
  std::string person;  // everything the person's readers showed
  std::atomic<bool> stop{false};
  auto readAlong = [&] {
    while (!stop.load()) {
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{"mail", "inbox", "--json"},
            std::vector<std::string>{"chat", "open", "alice"}}) {
        e2e::VrelRun r = run(bob_, args);
        std::lock_guard lock(mu);
        person += r.out;
      }
      // A person reads now and then, not in a tight loop: the run gets its share.
      std::this_thread::sleep_for(300ms);
    }
  };
  constexpr int kEach = 6;
  std::vector<std::string> bodies;
  auto send = [&](int i) {
    std::string mail = fmt::format("MAIL-BODY-{:02d}", i),
                chat = fmt::format("CHAT-BODY-{:02d}", i);
    ok(alice_, {"mail", "send", "--to", "bob", "--subject", "subject " + mail, "--body", mail});
    ok(alice_, {"chat", "send-and-wait", "bob", chat, "--wait", "0"});
    bodies.push_back(mail);
    bodies.push_back(chat);
  };
  // The first messages while only the run reads; the person joins once the agent has one.
  for (int i = 1; i <= kEach / 2; ++i) send(i);
  EXPECT_TRUE(e2e::WaitUntil([&] { return contains(prompts(), "-BODY-0"); }, 120s));
  std::thread reader(readAlong);
  for (int i = kEach / 2 + 1; i <= kEach; ++i) send(i);
  // Until every message went somewhere.
  bool all = e2e::WaitUntil(
      [&] {
        std::string agent = prompts();
        std::lock_guard lock(mu);
        for (const auto& b : bodies) {
          if (!contains(agent, b) && !contains(person, b)) return false;
        }
        return true;
      },
      120s);
  stop.store(true);
  reader.join();
  proc_->Signal(SIGINT);
  auto out = proc_->ReadAll(base::Context::Background().WithTimeout(60s));
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_TRUE(all) << "agent:\n" << prompts() << "\nperson:\n" << person;
  std::string agent = prompts();
  size_t to_agent = 0;
  for (const auto& b : bodies) {
    // A mail listing names the body in its signed payload too: its "body" field counts.
    bool mail = b.starts_with("MAIL");
    size_t by_agent = occurrences(agent, mail ? "subject " + b : b);
    size_t by_person = occurrences(person, mail ? "\"body\": \"" + b + "\"" : b);
    EXPECT_EQ(by_agent + by_person, 1u) << b << "\nagent:\n" << agent << "\nperson:\n" << person;
    to_agent += by_agent;
  }
  std::cout << to_agent << " of " << bodies.size() << " messages went to the agent\n";
  if (std::getenv("SHOW_RUN")) std::cout << out->out;
  // What the agent got is in both logs, as what the person was shown.
  for (const auto& b : bodies) {
    if (!contains(agent, b)) continue;
    EXPECT_EQ(countLines(home_.Join(""), {"\"dir\":\"recv\"", b}), 1u) << b;
    EXPECT_EQ(countLines(bob_, {"_in\"", b}), 1u) << b;
  }
}

// Every chat reader stopped after it showed and logged a message, before it marked it read,
// leaves the message unread; the next read shows it again and says it was shown before.
TEST_F(VrelChatReadOnceE2ETest, ChatShownByAStoppedReaderIsMarkedShownBefore) {
  const std::vector<std::vector<std::string>> readers = {
      {"chat", "open", "alice"},
      {"chat", "listen", "alice", "--wait", "5"},
      {"chat", "send-and-wait", "alice", "still there?", "--wait", "0"},
  };
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader[1]);
    std::string body = "AGAIN-" + reader[1];
    ASSERT_EQ(run(alice_, {"chat", "send-and-wait", "bob", body, "--wait", "0"}).code, 0);
    std::string shown;
    for (int step = 1; step < 20 && shown.empty(); ++step) {
      auto killed = run(bob_, reader, {{"VREL_TEST_KILL_AT_STEP", std::to_string(step)}});
      ASSERT_EQ(killed.code, 128 + SIGKILL) << killed.err;
      if (contains(killed.err, "mark chat read")) shown = killed.out;
    }
    ASSERT_TRUE(contains(shown, body)) << "never stopped right before the mark:\n" << shown;
    EXPECT_FALSE(contains(shown, "[shown before]")) << shown;

    json again = json::parse(run(bob_, {"chat", "open", "alice", "--json"}).out);
    bool found = false;
    for (const auto& m : again["messages"]) {
      if (m.value("body", "") != body) continue;
      found = true;
      EXPECT_TRUE(m.value("shown_before", false)) << m.dump();
    }
    EXPECT_TRUE(found) << again.dump();
    EXPECT_FALSE(contains(run(bob_, {"chat", "open", "alice"}).out, body));
  }
  // The text form says it too.
  ASSERT_EQ(run(alice_, {"chat", "send-and-wait", "bob", "AGAIN-text", "--wait", "0"}).code, 0);
  for (int step = 1; step < 20; ++step) {
    auto killed =
        run(bob_, {"chat", "open", "alice"}, {{"VREL_TEST_KILL_AT_STEP", std::to_string(step)}});
    ASSERT_EQ(killed.code, 128 + SIGKILL) << killed.err;
    if (contains(killed.err, "mark chat read")) break;
  }
  auto text = run(bob_, {"chat", "open", "alice"});
  EXPECT_TRUE(contains(text.out, "[shown before]")) << text.out;
}

}  // namespace
}  // namespace vrel_chat_read_once_e2e
