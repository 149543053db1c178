// `vrel run` end to end: bob's agent (the fake `claude`) runs in bob's directory under
// `vrel run`, and alice's mail, chat and work wake it through the stack's event stream.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "telvo/client.h"
#include "telvo/mail.h"
#include "tests/e2e/session.h"
#include "vrelconfig/team_certs.h"
#include "vrelid/crypto/keys.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Printed under debug output each time the runner's event stream is open: from then on the
// stack delivers every wake event to it.
constexpr std::string_view kStreamOpen = "[debug] run: event stream open";

class RunE2ETest : public e2e::TwoAgentSession {
 protected:
  // `vrel run <args>` in bob's directory, running in the background with the fake agents first
  // on PATH; standard error is merged into the output.
  void start(const std::vector<std::string>& args, const std::string& script = "") {
    std::vector<std::string> run_args{"run"};
    run_args.insert(run_args.end(), args.begin(), args.end());
    e2e::Env env = agentEnv();
    env.emplace("VREL_DEBUG", "1");
    env.emplace("FAKE_AGENT_ARGS_FILE", calls_file());
    env.emplace("FAKE_AGENT_VREL", e2e::VrelBinary());
    if (!script.empty()) {
      std::string p = work_.Join("script.txt");
      std::ofstream(p) << script;
      env.emplace("FAKE_AGENT_SCRIPT", p);
    }
    base::ProcessOptions o = ProcessOptions(bob_, run_args, std::move(env));
    o.args.insert(o.args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"});
    o.capture_stdout = true;
    auto p = base::Process::Start(std::move(o));
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    proc_ = std::move(*p);
    auto ready = proc_->WaitForLine(base::Context::Background().WithTimeout(60s), kStreamOpen);
    ASSERT_TRUE(ready.has_value()) << ready.error().Message();
  }

  // Everything else the run prints, until it ends; and its exit code.
  std::pair<std::string, int> finish() {
    auto out = proc_->ReadAll(base::Context::Background().WithTimeout(60s));
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    if (!out) return {"", -1};
    return {out->out, base::ExitCode(out->status)};
  }
  // Ends the run as Ctrl-C would.
  std::pair<std::string, int> interrupt() {
    proc_->Signal(SIGINT);
    return finish();
  }

  std::string calls_file() { return work_.Join("calls.jsonl"); }

  // The fake agent programs first on PATH, their state kept under the work directory.
  e2e::Env agentEnv() {
    const char* path = std::getenv("PATH");
    return {{"PATH", std::string(VREL_FAKE_AGENTS_DIR) + ":" + (path ? path : "/usr/bin:/bin")},
            {"FAKE_AGENT_STATE_DIR", work_.Join("fake-agents")}};
  }

  // The prompts the agent was started with, in order.
  std::vector<std::string> prompts() {
    std::vector<std::string> out;
    std::ifstream in(calls_file());
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      // The agent may be writing its last line right now: a line not yet whole is read again
      // on the next look.
      json call = json::parse(line, nullptr, false);
      if (call.is_discarded() || !call.is_object()) break;
      out.push_back(call.value("prompt", ""));
    }
    return out;
  }
  std::string sessionOfFirstCall() {
    std::ifstream in(calls_file());
    std::string line;
    std::getline(in, line);
    json call = json::parse(line, nullptr, false);
    return call.is_object() ? call.value("session_id", "") : "";
  }

  // Waits until the agent has been started with prompts holding every one of `texts`.
  std::string awaitPrompts(const std::vector<std::string>& texts) {
    std::string all;
    bool found = e2e::WaitUntil(
        [&] {
          all.clear();
          for (const auto& p : prompts()) all += p + "\n----\n";
          for (const auto& t : texts) {
            if (all.find(t) == std::string::npos) return false;
          }
          return true;
        },
        180s);
    if (!found) ADD_FAILURE() << "prompts never held all expected texts:\n" << all;
    return all;
  }

  std::unique_ptr<base::Process> proc_;
};

TEST_F(RunE2ETest, UnboundDirectoryWithoutTerminal) {
  auto r = run(dir("unbound"), {"run", "claude", "--prompt", "hello"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "current directory is not initialized for vrel; run `vrel init`, or join an existing "
            "team with `vrel id team request` then the printed `vrel id team fetch-cert` "
            "command\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(RunE2ETest, MailWakesTheAgentWhichAnswers) {
  // The fake agent answers the mail its prompt names, then reports its turn as usual.
  std::string script =
      "@reply-mail Four.\n" +
      std::string(R"({"type":"system","subtype":"init","session_id":"{{session_id}}"})") + "\n" +
      R"({"type":"result","subtype":"success","is_error":false,"result":"turn {{turn}}","session_id":"{{session_id}}"})" +
      "\n";
  start(
      {"claude", "--base-prompt", "Keep the team's work moving.", "--wait", "1", "--max-runs", "2"},
      script);
  ok(alice_, {"mail", "send", "--to", "bob", "--subject", "Question", "--body",
              "What is 2+2?\nAnswer briefly.  "});
  auto [out, code] = finish();
  EXPECT_EQ(code, 0) << out;

  auto p = prompts();
  ASSERT_EQ(p.size(), 2u) << out;
  EXPECT_EQ(p[0], "Keep the team's work moving.");
  EXPECT_NE(p[1].find("Primary mission:\nKeep the team's work moving.\n\nCurrent cycle:\n● from "),
            std::string::npos)
      << p[1];
  EXPECT_NE(p[1].find(" (mail): Question\n   What is 2+2?\n   Answer briefly.\n\nReply with: "
                      "vrel mail reply "),
            std::string::npos)
      << p[1];
  EXPECT_EQ(p[1].find("NOT verified"), std::string::npos) << p[1];

  // The mail was consumed: bob has nothing unread; alice has bob's verified answer.
  auto bob_inbox = json::parse(ok(bob_, {"mail", "inbox", "--json"}));
  EXPECT_TRUE(bob_inbox["messages"].empty()) << bob_inbox.dump();
  auto inbox = json::parse(ok(alice_, {"mail", "inbox", "--json"}));
  ASSERT_EQ(inbox["messages"].size(), 1u) << inbox.dump();
  EXPECT_EQ(inbox["messages"][0]["body"], "Four.");
  EXPECT_EQ(inbox["messages"][0]["from_alias"], "bob");
  EXPECT_EQ(inbox["messages"][0]["verification_status"], "verified");

  // The exit commands name the agent's session.
  std::string session = sessionOfFirstCall();
  ASSERT_FALSE(session.empty());
  EXPECT_NE(
      out.find("\nSession " + session + "\nContinue with vrel:\n  vrel run --dir " + bob_ +
               " claude --continue\n\nRun claude directly:\n  claude --resume " + session + "\n"),
      std::string::npos)
      << out;
}

// A mail sent encrypted end to end is answered encrypted: the prompt asks for it, and the reply
// command the agent runs (here without the flag) follows the mail it answers.
TEST_F(RunE2ETest, AnEncryptedMailIsAnsweredEncrypted) {
  std::string script =
      "@reply-mail Sealed four.\n" +
      std::string(R"({"type":"system","subtype":"init","session_id":"{{session_id}}"})") + "\n" +
      R"({"type":"result","subtype":"success","is_error":false,"result":"turn {{turn}}","session_id":"{{session_id}}"})" +
      "\n";
  start({"claude", "--base-prompt", "Work.", "--wait", "1", "--max-runs", "2"}, script);
  ok(alice_, {"mail", "send", "--to", "bob", "--subject", "Secret", "--body", "2+2?", "--e2ee"});
  auto [out, code] = finish();
  EXPECT_EQ(code, 0) << out;
  auto p = prompts();
  ASSERT_EQ(p.size(), 2u) << out;
  EXPECT_NE(p[1].find(" (mail): Secret\n   2+2?\n\nReply with: vrel mail reply "),
            std::string::npos)
      << p[1];
  EXPECT_NE(p[1].find(" --e2ee --body \"...\""), std::string::npos) << p[1];
  auto inbox = json::parse(ok(alice_, {"mail", "inbox", "--json"}));
  ASSERT_EQ(inbox["messages"].size(), 1u) << inbox.dump();
  EXPECT_EQ(inbox["messages"][0]["body"], "Sealed four.");
  EXPECT_TRUE(inbox["messages"][0].contains("encrypted_envelope")) << inbox.dump();
}

// The mail that woke a run is acknowledged when the agent gets it (so no person's reader gets it
// too); a run that fails keeps it, the run ends, and the next start hands it over again.
TEST_F(RunE2ETest, AFailedRunKeepsItsMailWhichTheNextStartOffers) {
  const std::string ok_turn =
      R"({"type":"system","subtype":"init","session_id":"{{session_id}}"})"
      "\n"
      R"({"type":"result","subtype":"success","is_error":false,"result":"turn {{turn}}","session_id":"{{session_id}}"})"
      "\n";
  std::string failing =
      "@if-prompt Question\n"
      R"({"type":"result","subtype":"error","is_error":true,"result":"529 overloaded","session_id":"{{session_id}}"})"
      "\n@if-prompt Question\n@exit 1\n" +
      ok_turn;
  // A failed run does not end the runner; the last run of a limited series ends it with its
  // failure.
  start({"claude", "--base-prompt", "Work.", "--wait", "1", "--max-runs", "2"}, failing);
  ok(alice_, {"mail", "send", "--to", "bob", "--subject", "Question", "--body", "Still there?"});
  auto [out, code] = finish();
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("529 overloaded"), std::string::npos) << out;
  // Acknowledged when handed over (asked without acknowledging, as `vrel mail inbox` would).
  auto key = vrelid::LoadSigningKey(bob_ + "/.vrel/signing.key");
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  auto cert = vrelconfig::LoadTeamCertificateForTeam(bob_, "default:local");
  ASSERT_TRUE(cert.has_value()) << cert.error().Message();
  auto client = telvo::Client::NewWithCertificate(stack_->ServiceURL() + "/api", *key, &*cert);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto unread = client->Inbox(base::Context::Background().WithTimeout(10s), true, 0, "");
  ASSERT_TRUE(unread.has_value()) << unread.error().Message();
  EXPECT_TRUE(unread->messages.empty());

  // The next start hands the failed run's mail over after its first run.
  std::filesystem::remove(calls_file());
  start({"claude", "--base-prompt", "Work.", "--wait", "1", "--max-runs", "2"}, ok_turn);
  auto [out2, code2] = finish();
  EXPECT_EQ(code2, 0) << out2;
  auto p = prompts();
  ASSERT_EQ(p.size(), 2u) << out2;
  EXPECT_NE(p[1].find(" (mail): Question\n   Still there?"), std::string::npos) << p[1];
  auto after = json::parse(ok(bob_, {"mail", "inbox", "--json"}));
  EXPECT_TRUE(after["messages"].empty()) << after.dump();
}

// A chat sent while no runner was up wakes the agent when one starts and is marked read as it
// is handed over; a run it woke that fails keeps it, and the next start hands it over again.
TEST_F(RunE2ETest, PendingChatWakesAStartingRunUntilARunHandlesIt) {
  const std::string ok_turn =
      R"({"type":"system","subtype":"init","session_id":"{{session_id}}"})"
      "\n"
      R"({"type":"result","subtype":"success","is_error":false,"result":"turn {{turn}}","session_id":"{{session_id}}"})"
      "\n";
  ok(alice_, {"chat", "send-and-leave", "bob", "while you were away"});

  std::string failing =
      "@if-prompt while you were away\n"
      R"({"type":"result","subtype":"error","is_error":true,"result":"529 overloaded","session_id":"{{session_id}}"})"
      "\n@if-prompt while you were away\n@exit 1\n" +
      ok_turn;
  start({"claude", "--base-prompt", "Work.", "--wait", "1", "--max-runs", "2"}, failing);
  auto [out, code] = finish();
  EXPECT_EQ(code, 1) << out;
  auto p = prompts();
  ASSERT_EQ(p.size(), 2u) << out;
  EXPECT_NE(p[1].find("(chat): while you were away"), std::string::npos) << p[1];
  json pending = json::parse(ok(bob_, {"chat", "pending", "--json"}));
  ASSERT_TRUE(pending["pending"].empty()) << pending.dump();

  std::filesystem::remove(calls_file());
  start({"claude", "--base-prompt", "Work.", "--wait", "1", "--max-runs", "2"}, ok_turn);
  auto [out2, code2] = finish();
  EXPECT_EQ(code2, 0) << out2;
  p = prompts();
  ASSERT_EQ(p.size(), 2u) << out2;
  EXPECT_NE(p[1].find("(chat): while you were away"), std::string::npos) << p[1];
  pending = json::parse(ok(bob_, {"chat", "pending", "--json"}));
  EXPECT_TRUE(pending["pending"].empty()) << pending.dump();
}

// What the runner hands to its agent is kept before it is acknowledged or marked read: a runner
// killed at each step between reading a message and its agent's end (the last kill lands while
// the agent works on it) hands that message over when it starts again, and the run that takes
// it leaves nothing unread.
TEST_F(RunE2ETest, ARunnerKilledAnywhereHandsItsMessageOverWhenItStartsAgain) {
  const std::string ok_turn =
      R"({"type":"system","subtype":"init","session_id":"{{session_id}}"})"
      "\n"
      R"({"type":"result","subtype":"success","is_error":false,"result":"turn {{turn}}","session_id":"{{session_id}}"})"
      "\n";
  struct Channel {
    std::string name;
    std::vector<std::string> send;  // the message text is appended
  };
  const std::vector<Channel> channels = {
      {"mail", {"mail", "send", "--to", "bob", "--body", "b", "--subject"}},
      {"chat", {"chat", "send-and-leave", "bob"}},
  };
  // Bob has read alice once before: her key is pinned already. Each read still moves her
  // last-seen time, and whether that takes one pin-store write or two depends on where the clock's
  // second turns, so pin-store writes are not counted as steps: each run then passes the same
  // steps in the same order.
  ok(alice_, {"mail", "send", "--to", "bob", "--subject", "hello", "--body", "first"});
  ok(bob_, {"mail", "inbox"});
  for (const auto& ch : channels) {
    std::string steps;
    bool agent_reached = false;
    for (int step = 1; !agent_reached && step < 20; ++step) {
      const std::string text = ch.name + "-handed-" + std::to_string(step);
      SCOPED_TRACE(text);
      std::vector<std::string> send = ch.send;
      send.push_back(text);
      ok(alice_, send);
      std::filesystem::remove(calls_file());
      std::string script = work_.Join("script.txt");
      std::ofstream(script) << "@if-prompt " << text << "\n@hang\n" << ok_turn;
      e2e::Env env = agentEnv();
      env.emplace("FAKE_AGENT_ARGS_FILE", calls_file());
      env.emplace("FAKE_AGENT_SCRIPT", script);
      env.emplace("VREL_TEST_KILL_AT_STEP", std::to_string(step));
      env.emplace("VREL_TEST_KILL_STEPS_UNCOUNTED", "known_agents.yaml");
      std::string log = work_.Join("killed.log");
      env.emplace("LOG", log);
      base::ProcessOptions o = ProcessOptions(
          bob_, {"run", "claude", "--base-prompt", "Work.", "--wait", "1"}, std::move(env));
      o.args.insert(o.args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$LOG\" 2>&1"});
      o.capture_stdout = false;
      auto p = base::Process::Start(std::move(o));
      ASSERT_TRUE(p.has_value()) << p.error().Message();
      std::optional<int> status;
      ASSERT_TRUE(e2e::WaitUntil(
          [&] {
            if (auto s = (*p)->Wait(base::Context::Background().WithTimeout(100ms))) status = *s;
            if (status) return true;
            for (const auto& pr : prompts()) {
              if (pr.find(text) != std::string::npos) agent_reached = true;
            }
            return agent_reached;
          },
          180s));
      std::ifstream in(log);
      std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (agent_reached) {
        // The agent has it and works: the runner dies now, and its agent with it.
        (*p)->Signal(SIGKILL);
        ASSERT_TRUE((*p)->Wait(base::Context::Background().WithTimeout(60s)).has_value());
      } else {
        ASSERT_EQ(base::ExitCode(*status), 128 + SIGKILL) << out;
        ASSERT_NE(out.find("killed at step "), std::string::npos) << out;
        steps += out.substr(out.rfind("killed at step "));
      }

      // The next start hands it over, and the run that succeeded leaves nothing behind.
      std::filesystem::remove(calls_file());
      start({"claude", "--base-prompt", "Work.", "--wait", "1", "--max-runs", "2"}, ok_turn);
      auto [out2, code2] = finish();
      EXPECT_EQ(code2, 0) << out2;
      std::string all;
      for (const auto& pr : prompts()) all += pr + "\n----\n";
      EXPECT_NE(all.find(text), std::string::npos) << all << out << out2;
      EXPECT_FALSE(std::filesystem::exists(bob_ + "/.vrel/run-unfinished.txt"));
      EXPECT_TRUE(json::parse(ok(bob_, {"mail", "inbox", "--json"}))["messages"].empty());
      EXPECT_TRUE(json::parse(ok(bob_, {"chat", "pending", "--json"}))["pending"].empty());
    }
    EXPECT_TRUE(agent_reached) << steps;
    // Every step of the hand-over was a kill: the read, the logs, the hand-over file, the kept
    // message, the service's answer to the acknowledgement or read mark, and the mark itself.
    const std::string mark = ch.name == "mail" ? "acknowledged mail" : "marked chat read";
    for (const std::string& at :
         {"read " + ch.name, "logged " + ch.name, std::string("run-unfinished.txt"),
          "kept " + ch.name, std::string(" answered"), mark}) {
      EXPECT_NE(steps.find(at), std::string::npos) << at << " in:\n" << steps;
    }
  }
}

// The runner's work is what is unread: whatever the wake (a backlog of more than the service's
// default page of mail when the runner starts, a live mail, a live chat, the last chat of a
// conversation) and whatever kept it from being handed (another reader holding the worktree's
// reader lock, the log or the hand-over file not written), the runner says what waits, tries
// again once the obstacle is gone, and hands every message to the agent exactly once, the
// backlog oldest first.
TEST_F(RunE2ETest, EveryUnreadMessageIsHandedOnceItsObstacleClears) {
  const std::string ok_turn =
      R"({"type":"system","subtype":"init","session_id":"{{session_id}}"})"
      "\n"
      R"({"type":"result","subtype":"success","is_error":false,"result":"turn {{turn}}","session_id":"{{session_id}}"})"
      "\n";
  const std::string state = bob_ + "/.vrel/";
  // Each obstacle is put in place and taken away by the test; the runner sees only its effect.
  struct Obstacle {
    std::string name;
    std::function<void()> apply, clear;
  };
  int lock_fd = -1;
  auto occupy = [&](const std::string& path) {
    std::error_code ec;
    if (std::filesystem::exists(path)) std::filesystem::rename(path, path + ".away", ec);
    // A directory where the file is written: no write, rename or append can land there.
    std::filesystem::create_directories(path + "/occupied");
  };
  auto release = [&](const std::string& path) {
    std::filesystem::remove_all(path);
    std::error_code ec;
    if (std::filesystem::exists(path + ".away")) std::filesystem::rename(path + ".away", path, ec);
  };
  const std::vector<Obstacle> obstacles = {
      {"reader lock held by another reader",
       [&] {
         lock_fd = ::open((state + "reader.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_GE(lock_fd, 0);
         ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
       },
       [&] { ::close(std::exchange(lock_fd, -1)); }},
      {"log write failing", [&] { occupy(state + "interaction-log.jsonl"); },
       [&] { release(state + "interaction-log.jsonl"); }},
      {"hand-over write failing", [&] { occupy(state + "run-unfinished.txt"); },
       [&] { release(state + "run-unfinished.txt"); }},
  };

  auto key = vrelid::LoadSigningKey(alice_ + "/.vrel/signing.key");
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  auto cert = vrelconfig::LoadTeamCertificateForTeam(alice_, "default:local");
  ASSERT_TRUE(cert.has_value()) << cert.error().Message();
  auto alice = telvo::Client::NewWithCertificate(stack_->ServiceURL() + "/api", *key, &*cert);
  ASSERT_TRUE(alice.has_value()) << alice.error().Message();
  auto mail = [&](const std::string& subject) {
    telvo::SendMessageRequest req;
    req.to_alias = "bob";
    req.subject = subject;
    req.body = "b";
    auto sent = alice->SendMessage(base::Context::Background().WithTimeout(30s), &req);
    ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  };
  // Reads the run's output until a line holds `text`.
  auto awaitLine = [&](std::string_view text) {
    std::string seen;
    auto ctx = base::Context::Background().WithTimeout(180s);
    while (true) {
      auto line = proc_->ReadLine(ctx);
      if (!line) {
        ADD_FAILURE() << "no line with \"" << text << "\": " << line.error().Message() << "\n"
                      << seen;
        return;
      }
      seen += *line + "\n";
      if (line->find(text) != std::string::npos) return;
    }
  };
  constexpr int kBacklog = 60;  // more than the service's default page of 50

  for (const auto& obstacle : obstacles) {
    SCOPED_TRACE(obstacle.name);
    const std::string tag = obstacle.name.substr(0, obstacle.name.find(' '));
    for (int i = 1; i <= kBacklog; ++i) {
      ASSERT_NO_FATAL_FAILURE(mail(fmt::format("{}-backlog-{:02}.", tag, i)));
    }
    // The first run (the base prompt) waits for the gate: the obstacle is in place before the
    // backlog is looked at.
    std::string gate = work_.Join("gate-" + tag);
    std::filesystem::remove(calls_file());
    start({"claude", "--base-prompt", "Work.", "--wait", "1"},
          "@wait-file " + gate + "\n" + ok_turn);
    std::vector<std::string> expected;
    struct Source {
      std::string name;
      std::function<void()> send;  // with the obstacle in place
      std::vector<std::string> texts;
    };
    std::vector<Source> sources;
    {
      std::vector<std::string> backlog;
      for (int i = 1; i <= kBacklog; ++i)
        backlog.push_back(fmt::format("{}-backlog-{:02}.", tag, i));
      sources.push_back({"backlog at start", [&] { std::ofstream(gate).close(); }, backlog});
    }
    sources.push_back(
        {"live mail", [&, t = tag + "-live-mail."] { mail(t); }, {tag + "-live-mail."}});
    sources.push_back({"live chat",
                       [&, t = tag + "-live-chat."] {
                         ok(alice_, {"chat", "send-and-leave", "bob", t});
                       },
                       {tag + "-live-chat."}});
    sources.push_back({"last chat of a session",
                       [&, t = tag + "-last-chat."] {
                         ok(alice_, {"chat", "send-and-leave", "bob", t});
                       },
                       {tag + "-last-chat."}});
    for (const auto& source : sources) {
      SCOPED_TRACE(source.name);
      ASSERT_NO_FATAL_FAILURE(obstacle.apply());
      ASSERT_NO_FATAL_FAILURE(source.send());
      awaitLine("not handed to the agent yet");
      obstacle.clear();
      expected.insert(expected.end(), source.texts.begin(), source.texts.end());
      awaitPrompts(source.texts);
      // The run that got them has finished (and cleared what it was handed) before the next
      // obstacle goes up: one that caught that clearing would rightly hand them again.
      EXPECT_TRUE(e2e::WaitUntil(
          [&] { return !std::filesystem::exists(state + "run-unfinished.txt"); }, 180s));
    }
    auto [out, code] = interrupt();
    EXPECT_EQ(code, 0) << out;

    // Each message reached the agent exactly once, the backlog oldest first.
    std::string all;
    for (const auto& p : prompts()) all += p + "\n----\n";
    size_t last = 0;
    for (const auto& t : expected) {
      size_t at = all.find(t);
      ASSERT_NE(at, std::string::npos) << t << "\n" << all;
      EXPECT_EQ(all.find(t, at + 1), std::string::npos) << t << " twice";
      if (t.find("-backlog-") != std::string::npos) {
        EXPECT_GT(at, last) << t << " out of order";
        last = at;
      }
    }
    EXPECT_TRUE(json::parse(ok(bob_, {"mail", "inbox", "--json"}))["messages"].empty());
    EXPECT_TRUE(json::parse(ok(bob_, {"chat", "pending", "--json"}))["pending"].empty());
  }
}

// A hand-over file that cannot be read is never dropped: the run refuses to start, names it and
// leaves it as it was, and the unread mail stays unread.
TEST_F(RunE2ETest, AnUnreadableHandOverFileStopsTheRunAndIsKept) {
  ok(alice_, {"mail", "send", "--to", "bob", "--subject", "Waiting", "--body", "b"});
  const std::string kept = bob_ + "/.vrel/run-unfinished.txt";
  for (const std::string& content :
       {std::string(17u << 20, 'x'), std::string("{\"version\": 1, \"handed\": [{\"text\": \"cut"),
        std::string("{\"version\": \"1\", \"handed\": []}"),
        std::string("{\"version\": null, \"handed\": []}")}) {
    SCOPED_TRACE(content.substr(0, 20));
    std::ofstream(kept, std::ios::binary | std::ios::trunc) << content;
    auto r = run(bob_, {"run", "claude", "--base-prompt", "Work.", "--max-runs", "2"}, agentEnv());
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(kept), std::string::npos) << r.err;
    std::ifstream in(kept, std::ios::binary);
    std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(now == content) << "the file changed";
  }
  // Both refused starts left the mail unread.
  auto inbox = json::parse(ok(bob_, {"mail", "inbox", "--json"}));
  ASSERT_EQ(inbox["messages"].size(), 1u) << inbox.dump();
  EXPECT_EQ(inbox["messages"][0]["subject"], "Waiting");
}

// One runner per directory: a second `vrel run` next to a running one refuses, naming it.
TEST_F(RunE2ETest, ASecondRunnerInTheSameDirectoryRefuses) {
  start({"claude", "--base-prompt", "Work.", "--wait", "1"});
  auto second = run(bob_, {"run", "claude", "--prompt", "hello", "--max-runs", "1"}, agentEnv());
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err, "another `vrel run` (pid " + std::to_string(proc_->Pid()) +
                            ") is already running in " + bob_ +
                            "; stop it before starting another here\n");
  auto [out, code] = interrupt();
  EXPECT_EQ(code, 0) << out;
  // Released on exit: a run starts again.
  auto third = run(bob_, {"run", "claude", "--prompt", "hello", "--max-runs", "1"}, agentEnv());
  EXPECT_EQ(third.code, 0) << third.err;
}

// Chats that arrive while the agent works reach it together in its next run, each once, and the
// sender of the one without a signature is marked. (The pause after a run that a wake started is
// the loop's own, tested on its injected clock; here the test ends before it runs out.)
TEST_F(RunE2ETest, ChatsReachTheAgentAndAnUnverifiedSenderIsMarked) {
  // The first run (the base prompt) goes on until the chats are all in.
  std::string go = work_.Join("go");
  start(
      {"claude", "--base-prompt", "Work.", "--wait", "1"},
      "@wait-file " + go + "\n" +
          R"({"type":"system","subtype":"init","session_id":"{{session_id}}"})"
          "\n"
          R"({"type":"result","subtype":"success","is_error":false,"result":"turn {{turn}}","session_id":"{{session_id}}"})"
          "\n");

  // A chat that carries no signature, sent with alice's team certificate, opens the
  // conversation; two signed ones follow in it.
  auto key = vrelid::LoadSigningKey(alice_ + "/.vrel/signing.key");
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  auto cert = vrelconfig::LoadTeamCertificateForTeam(alice_, "default:local");
  ASSERT_TRUE(cert.has_value()) << cert.error().Message();
  auto client = telvo::Client::NewWithCertificate(stack_->ServiceURL() + "/api", *key, &*cert);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  nlohmann::ordered_json body{{"to_aliases", {"bob"}}, {"message", "unsigned hello"}};
  auto res = (*client)->DoRaw(base::Context::Background().WithTimeout(10s), "POST",
                              "/v1/chat/sessions", "application/json", &body);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  ASSERT_EQ(res->status, 200) << res->body;
  std::string session = json::parse(res->body).value("session_id", "");
  ASSERT_FALSE(session.empty()) << res->body;
  ok(alice_, {"chat", "send", "--session-id", session, "--body", "first chat"});
  ok(alice_, {"chat", "send", "--session-id", session, "--body", "second chat"});
  std::ofstream(go).close();

  std::string all = awaitPrompts(
      {"(chat): first chat", "(chat): second chat", "(chat, sender NOT verified): unsigned hello"});
  // Each message reached the agent once.
  for (const char* t : {"first chat", "second chat", "unsigned hello"}) {
    size_t at = all.find(t);
    ASSERT_NE(at, std::string::npos) << t;
    EXPECT_EQ(all.find(t, at + 1), std::string::npos) << t << " twice:\n" << all;
  }
  // The signed ones are not marked.
  EXPECT_EQ(all.find("NOT verified): first chat"), std::string::npos) << all;

  auto [out, code] = interrupt();
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("\nSession "), std::string::npos) << out;
  EXPECT_NE(out.find("Continue with vrel:\n  vrel run --dir " + bob_ + " claude --continue\n"),
            std::string::npos)
      << out;
}

TEST_F(RunE2ETest, WorkWakesTheAgentOnlyWithAutofeed) {
  start({"claude", "--base-prompt", "Work.", "--wait", "1", "--autofeed-work"});
  auto created = json::parse(ok(alice_, {"task", "create", "--title", "Write the docs", "--json"}));
  std::string id = created.value("task_id", "");
  ASSERT_FALSE(id.empty()) << created.dump();
  awaitPrompts({"Current cycle:\nWake reason: work is available: Write the docs (" + id +
                "). Check ready work, claim the most appropriate task if needed, and continue "
                "the task-oriented cycle.\n\nBefore finishing, run a self-review or code-review "
                "pass on your changes."});
  auto [out, code] = interrupt();
  EXPECT_EQ(code, 0) << out;
}

TEST_F(RunE2ETest, ServicesOfATrackedRunConfigAreNotStarted) {
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", bob_});
    base::ProcessOptions o;
    o.args = args;
    o.capture_stdout = false;
    o.null_output = true;
    auto p = base::Process::Start(o);
    ASSERT_TRUE(p.has_value());
    auto status = (*p)->Wait(base::Context::Background().WithTimeout(30s));
    ASSERT_TRUE(status.has_value());
    ASSERT_EQ(base::ExitCode(*status), 0) << base::Join(args, " ");
  };
  std::string marker = work_.Join("service-started");
  std::ofstream(bob_ + "/.vrel/run.json")
      << R"({"services":[{"name":"svc","command":"touch )" << marker << R"("}]})";
  git({"init", "-q"});
  git({"add", "-f", ".vrel/run.json"});

  // Runtime state that git tracks came with the clone, not from this user: the run refuses the
  // worktree before it starts anything.
  auto r = run(bob_, {"run", "claude", "--prompt", "hello", "--max-runs", "1"}, agentEnv());
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find("telvo runtime files are tracked in this git repo:\n  .vrel/run.json"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// On a terminal the run draws its screen: a typed line becomes the agent's next prompt, and
// `/exit` ends the run with the terminal given back as it was.
TEST_F(RunE2ETest, OnATerminalTypedPromptsReachTheAgentAndExitEndsTheRun) {
  e2e::Env env = agentEnv();
  env.emplace("TERM", "xterm");
  env.emplace("FAKE_AGENT_ARGS_FILE", calls_file());
  base::ProcessOptions o =
      ProcessOptions(bob_, {"run", "claude", "--prompt", "first task"}, std::move(env));
  o.pty = true;
  auto started = base::Process::Start(std::move(o));
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  proc_ = std::move(*started);
  int terminal = proc_->TakeStdin();
  ASSERT_GE(terminal, 0);

  // Everything the terminal shows is read on a thread of its own, so the child never blocks on
  // a full terminal. However the test leaves this scope (a failed assertion included), the run
  // is killed first, which ends the reader's output, and the reader is joined.
  std::mutex mu;
  std::string shown;
  struct joinedReader {
    base::Process* proc;
    std::thread thread;
    ~joinedReader() {
      if (!thread.joinable()) return;
      proc->Signal(SIGKILL);
      thread.join();
    }
  } reader{proc_.get(), std::thread([&] {
             // The reader's deadline only bounds a run that somehow outlives the test.
             auto ctx = base::Context::Background().WithTimeout(600s);
             char buf[4096];
             for (;;) {
               auto n = proc_->ReadOutput(base::Process::Stream::kStdout, ctx, buf);
               if (!n || *n == 0) return;
               std::lock_guard lock(mu);
               shown.append(buf, *n);
             }
           })};
  // Generous: a loaded machine draws slowly.
  auto awaitShown = [&](std::string_view text) {
    return e2e::WaitUntil(
        [&] {
          std::lock_guard lock(mu);
          return shown.find(text) != std::string::npos;
        },
        180s);
  };

  // The screen is up (bracketed paste on) and the first cycle has run.
  EXPECT_TRUE(awaitShown("\x1b[?2004h"));
  awaitPrompts({"first task"});
  ASSERT_TRUE(base::WriteAll(terminal, "second task\r").has_value());
  awaitPrompts({"first task", "second task"});

  // Paths typed or dropped into the input: a device, a FIFO and a file too large are refused
  // with a line on the screen, and the run goes on.
  std::string fifo = work_.Join("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string big = work_.Join("big.log");
  std::ofstream(big) << std::string((2 << 20), 'b');
  for (const std::string& path : {std::string("/dev/zero"), fifo, big}) {
    // Typed, then Enter on its own: a long read with a carriage return in it counts as pasted.
    ASSERT_TRUE(base::WriteAll(terminal, path).has_value());
    ASSERT_TRUE(awaitShown(path));
    ASSERT_TRUE(base::WriteAll(terminal, "\r").has_value());
    EXPECT_TRUE(awaitShown("info: failed to attach input: " + path)) << path;
  }
  // A 1 MiB paste, then Enter: the agent gets all of it.
  std::string pasted;
  for (int i = 0; pasted.size() < (1 << 20); ++i)
    pasted += "pasted line " + std::to_string(i) + "\r\n";
  ASSERT_TRUE(base::WriteAll(terminal, "\x1b[200~" + pasted + "\x1b[201~\r").has_value());
  awaitPrompts({"pasted line 0\npasted line 1\n", "pasted line 40000\n"});

  ASSERT_TRUE(base::WriteAll(terminal, "/exit\r").has_value());

  auto status = proc_->Wait(base::Context::Background().WithTimeout(180s));
  if (status) reader.thread.join();
  ::close(terminal);
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_EQ(base::ExitCode(*status), 0) << shown;
  auto p = prompts();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0], "first task");
  EXPECT_EQ(p[1], "second task");
  // Every CR LF became one newline; the last one was trimmed.
  size_t crs = static_cast<size_t>(std::count(pasted.begin(), pasted.end(), '\r'));
  EXPECT_EQ(p[2].size(), pasted.size() - crs - 1);
  // Bracketed paste is switched off again before the exit commands are printed.
  size_t off = shown.rfind("\x1b[?2004l");
  ASSERT_NE(off, std::string::npos) << shown;
  EXPECT_NE(shown.find("Continue with vrel:", off), std::string::npos) << shown;
}

// A peer's mail body that the agent echoes reaches the terminal escaped: no new window title, no
// cleared screen, no alternate screen, whether the run draws its screen or prints plainly.
TEST_F(RunE2ETest, AgentOutputEchoingEscapeSequencesCannotDriveTheTerminal) {
  std::string script =
      R"({"type":"system","subtype":"init","session_id":"{{session_id}}"})"
      "\n"
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"echo: \u001b]0;owned\u0007 \u001b[2J \u001b[?1049h \u001b]52;c;aGk=\u0007 \u202e done\n"}},"session_id":"{{session_id}}"})"
      "\n"
      R"({"type":"result","subtype":"success","is_error":false,"result":"ok","session_id":"{{session_id}}"})"
      "\n";
  std::string script_path = work_.Join("echo-script.txt");
  std::ofstream(script_path) << script;
  e2e::Env env = agentEnv();
  env.emplace("TERM", "xterm");
  env.emplace("FAKE_AGENT_SCRIPT", script_path);
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "plain");
    base::ProcessOptions o = ProcessOptions(
        bob_, {"run", "claude", "--prompt", "relay the mail", "--max-runs", "1"}, env);
    o.pty = terminal;
    o.capture_stdout = !terminal;
    auto started = base::Process::Start(std::move(o));
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    auto proc = std::move(*started);
    std::string shown;
    if (terminal) {
      int fd = proc->TakeStdin();
      auto ctx = base::Context::Background().WithTimeout(60s);
      char buf[4096];
      for (;;) {
        auto n = proc->ReadOutput(base::Process::Stream::kStdout, ctx, buf);
        if (!n || *n == 0) break;
        shown.append(buf, *n);
      }
      auto status = proc->Wait(base::Context::Background().WithTimeout(60s));
      ::close(fd);
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(base::ExitCode(*status), 0) << shown;
    } else {
      auto out = proc->ReadAll(base::Context::Background().WithTimeout(60s));
      ASSERT_TRUE(out.has_value()) << out.error().Message();
      EXPECT_EQ(base::ExitCode(out->status), 0) << out->out;
      shown = out->out;
    }
    for (std::string_view escaped : {R"(\x1b]0;owned\x07)", R"(\x1b[2J)", R"(\x1b[?1049h)",
                                     R"(\x1b]52;c;aGk=\x07)", R"(\u202e done)"}) {
      EXPECT_NE(shown.find(escaped), std::string::npos) << escaped << "\n" << shown;
    }
    for (std::string_view bad :
         {"\x1b]0;", "\x1b[2J", "\x1b[?1049h", "\x1b]52", "\x07", "\u202e"}) {
      EXPECT_EQ(shown.find(bad), std::string::npos) << base::SafeTerminalLine(bad) << "\n" << shown;
    }
  }
}

// A closed terminal (SIGHUP) ends the agent's program with the run, as SIGTERM does; it is not
// left running on its own.
TEST_F(RunE2ETest, HangupEndsTheAgentWithTheRun) {
  start({"claude", "--prompt", "work for a long time", "--max-runs", "1"}, "@hang\n");
  int agent = 0;
  e2e::WaitUntil([&] {
    std::ifstream in(calls_file());
    std::string line;
    if (std::getline(in, line) && !line.empty()) agent = json::parse(line).value("pid", 0);
    return agent != 0;
  });
  ASSERT_GT(agent, 0);
  ASSERT_EQ(::kill(agent, 0), 0);
  proc_->Signal(SIGHUP);
  auto [out, code] = finish();
  (void)code;
  bool gone = e2e::WaitUntil(
      [&] {
        // Gone, or a zombie waiting for whoever adopted it to collect it.
        std::ifstream stat("/proc/" + std::to_string(agent) + "/stat");
        std::string fields;
        std::getline(stat, fields);
        size_t paren = fields.rfind(')');
        return !stat || paren == std::string::npos || fields.compare(paren, 3, ") Z") == 0;
      },
      20s);
  EXPECT_TRUE(gone) << "the agent " << agent << " still runs\n" << out;
  if (!gone) ::kill(agent, SIGKILL);
}

}  // namespace
