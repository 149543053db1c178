// `vrel run` decides from what is unread, whatever pattern the messages arrive in: a burst
// while the agent works, a steady trickle across runs, one chat session flooding while mail
// arrives, many sessions of one message each. Each message reaches the agent once, in batches
// (at most ceil(n/10)+1 runs for n mails and conversations), and mail never waits behind chat
// for more than one look. The agent is the fake `claude`, held at each run by a gate file the
// test opens, so the test counts runs and hand-offs, never seconds.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "telvo/chat.h"
#include "telvo/client.h"
#include "tests/e2e/session.h"
#include "vrelconfig/team_certs.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/identity/encryption_key.h"

namespace vrel_run_arrivals_e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kStreamOpen = "[debug] run: event stream open";

class RunArrivalsE2ETest : public e2e::TwoAgentSession {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(e2e::TwoAgentSession::SetUp());
    auto key = vrelid::LoadSigningKey(alice_ + "/.vrel/signing.key");
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    auto cert = vrelconfig::LoadTeamCertificateForTeam(alice_, "default:local");
    ASSERT_TRUE(cert.has_value()) << cert.error().Message();
    auto c = telvo::Client::NewWithCertificate(stack_->ServiceURL() + "/api", *key, &*cert);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    sender_.emplace(std::move(*c));
    signing_key_ = *key;
  }

  // `vrel run` in bob's directory, each run of its agent held until `<gates>/gate-<turn>`
  // exists; standard error merged into the output.
  void start(const std::string& name) {
    gates_ = work_.Join("gates-" + name);
    calls_ = work_.Join("calls-" + name + ".jsonl");
    std::filesystem::create_directories(gates_);
    std::string script = work_.Join("script-" + name + ".txt");
    std::ofstream(script)
        << "@wait-file " << gates_ << "/gate-{{turn}}\n"
        << R"({"type":"system","subtype":"init","session_id":"{{session_id}}"})"
        << "\n"
        << R"({"type":"result","subtype":"success","is_error":false,"result":"turn {{turn}}","session_id":"{{session_id}}"})"
        << "\n";
    const char* path = std::getenv("PATH");
    e2e::Env env = {
        {"PATH", std::string(VREL_FAKE_AGENTS_DIR) + ":" + (path ? path : "/usr/bin:/bin")},
        {"FAKE_AGENT_STATE_DIR", work_.Join("fake-agents-" + name)},
        {"FAKE_AGENT_ARGS_FILE", calls_},
        {"FAKE_AGENT_SCRIPT", script},
        {"VREL_DEBUG", "1"}};
    base::ProcessOptions o =
        ProcessOptions(bob_, {"run", "claude", "--base-prompt", "Work.", "--wait", "1"}, env);
    o.args.insert(o.args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"});
    o.capture_stdout = true;
    auto p = base::Process::Start(std::move(o));
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    proc_ = std::move(*p);
    auto ready = proc_->WaitForLine(base::Context::Background().WithTimeout(60s), kStreamOpen);
    ASSERT_TRUE(ready.has_value()) << ready.error().Message();
  }

  std::string stop() {
    proc_->Signal(SIGINT);
    auto out = proc_->ReadAll(base::Context::Background().WithTimeout(60s));
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    return out ? out->out : "";
  }

  void open(int turn) { std::ofstream(fmt::format("{}/gate-{}", gates_, turn)).close(); }

  std::vector<std::string> prompts() {
    std::vector<std::string> out;
    std::ifstream in(calls_);
    for (std::string line; std::getline(in, line);) {
      json call = json::parse(line, nullptr, false);
      if (call.is_discarded() || !call.is_object()) break;
      out.push_back(call.value("prompt", ""));
    }
    return out;
  }

  bool awaitCalls(size_t n) {
    return e2e::WaitUntil([&] { return prompts().size() >= n; }, 180s);
  }

  void mail(const std::string& text) {
    telvo::SendMessageRequest req;
    req.to_alias = "bob";
    req.subject = text;
    req.body = "b";
    auto sent = sender_->SendMessage(base::Context::Background().WithTimeout(30s), &req);
    ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  }
  // A new chat session toward bob with its first message; returns the session.
  std::string newChat(const std::string& text) {
    telvo::ChatCreateSessionRequest req;
    req.to_aliases = {"bob"};
    req.message = text;
    auto made = sender_->ChatCreateSession(base::Context::Background().WithTimeout(30s), &req);
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    return made ? made->session_id : "";
  }
  void chat(const std::string& session, const std::string& text) {
    telvo::ChatSendMessageRequest req;
    req.body = text;
    auto sent =
        sender_->ChatSendMessage(base::Context::Background().WithTimeout(30s), session, &req);
    ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  }

  std::optional<telvo::Client> sender_;
  std::string signing_key_;
  std::unique_ptr<base::Process> proc_;
  std::string gates_, calls_;
};

TEST_F(RunArrivalsE2ETest, EachPatternIsHandedOnceInBatches) {
  struct Phase {
    // What arrives while the run before it is held; returns the texts the agent must get.
    std::function<std::vector<std::string>()> send;
  };
  struct Pattern {
    std::string name;
    std::vector<Phase> phases;
    size_t units;                    // mails and conversations
    std::vector<std::string> mails;  // texts of mail that must not wait behind chat
  };
  auto mails = [&](const std::string& tag, int n) {
    return Phase{[&, tag, n] {
      std::vector<std::string> texts;
      for (int i = 0; i < n; ++i) {
        texts.push_back(fmt::format("{}-mail-{:02}.", tag, i));
        mail(texts.back());
      }
      return texts;
    }};
  };
  std::vector<std::string> flood_mails;
  for (int i = 0; i < 5; ++i) flood_mails.push_back(fmt::format("flood-mail-{}.", i));
  const std::vector<Pattern> patterns = {
      {"burst", {mails("burst", 25)}, 25, {}},
      {"trickle", {mails("trickle-a", 7), mails("trickle-b", 7), mails("trickle-c", 6)}, 20, {}},
      {"flood",
       {Phase{[&] {
         std::vector<std::string> texts{"flood-chat-00."};
         std::string session = newChat(texts[0]);
         for (int i = 1; i <= 40; ++i) {
           texts.push_back(fmt::format("flood-chat-{:02}.", i));
           chat(session, texts.back());
           if (i % 8 == 0) {
             texts.push_back(flood_mails[i / 8 - 1]);
             mail(texts.back());
           }
         }
         return texts;
       }}},
       1 + 5,
       flood_mails},
      {"sessions",
       {Phase{[&] {
         std::vector<std::string> texts;
         for (int i = 0; i < 12; ++i) {
           texts.push_back(fmt::format("sessions-chat-{:02}.", i));
           newChat(texts.back());
         }
         return texts;
       }}},
       12,
       {}},
  };
  for (const Pattern& p : patterns) {
    SCOPED_TRACE(p.name);
    ASSERT_NO_FATAL_FAILURE(start(p.name));
    // The first run (the base prompt) is held while the first messages arrive; each later
    // phase arrives while the run that took the one before is held.
    ASSERT_TRUE(awaitCalls(1));
    std::vector<std::string> texts;
    for (size_t k = 0; k < p.phases.size(); ++k) {
      for (auto& t : p.phases[k].send()) texts.push_back(t);
      open(static_cast<int>(k) + 1);
      if (k + 1 < p.phases.size()) {
        ASSERT_TRUE(awaitCalls(k + 2));
      }
    }
    for (size_t turn = p.phases.size() + 1; turn <= p.phases.size() + 20; ++turn) {
      open(static_cast<int>(turn));
    }
    std::string all;
    bool reached = e2e::WaitUntil(
        [&] {
          all.clear();
          for (const auto& q : prompts()) all += q + "\n----\n";
          for (const auto& t : texts) {
            if (all.find(t) == std::string::npos) return false;
          }
          return true;
        },
        180s);
    // The last run has finished and cleared what it was handed before the runner stops.
    EXPECT_TRUE(e2e::WaitUntil(
        [&] { return !std::filesystem::exists(bob_ + "/.vrel/run-unfinished.txt"); }, 180s));
    std::string out = stop();
    ASSERT_TRUE(reached) << all << "\n" << out;
    std::vector<std::string> runs = prompts();
    size_t message_runs = 0;
    for (size_t i = 1; i < runs.size(); ++i) {
      bool any = false;
      for (const auto& t : texts) any = any || runs[i].find(t) != std::string::npos;
      message_runs += any;
    }
    EXPECT_LE(message_runs, (p.units + 9) / 10 + 1) << all;
    for (const auto& t : texts) {
      size_t at = all.find(t);
      EXPECT_EQ(all.find(t, at + 1), std::string::npos) << t << " handed twice";
    }
    // Mail that arrived among the chat went with the first run that took the chat.
    for (const auto& m : p.mails) {
      for (size_t i = 1; i < runs.size(); ++i) {
        if (runs[i].find(p.name + "-chat-00.") == std::string::npos) continue;
        EXPECT_NE(runs[i].find(m), std::string::npos) << m << " waited behind the chat";
      }
    }
    EXPECT_TRUE(json::parse(ok(bob_, {"mail", "inbox", "--json"}))["messages"].empty());
  }
}

// Mail sealed for a key bob's worktree does not hold now (its key state is away), newer than
// ordinary unread mail and older than more of it, and more of it than one listing holds: the
// ordinary mail reaches the agent once, each sealed mail is reported once (also across a
// restart) and stays unread, and once the key state is back it is handed as usual.
TEST_F(RunArrivalsE2ETest, MailThatCannotBeOpenedNeverHidesTheMailBehindIt) {
  const base::Context ctx = base::Context::Background().WithTimeout(60s);
  {
    auto x = vrelid::GenerateX25519Keypair();
    ASSERT_TRUE(x.has_value());
    auto assertion = vrelid::BuildEncryptionKeyAssertion(signing_key_, (*sender_)->DID(), "",
                                                         x->public_key, "", {});
    ASSERT_TRUE(assertion.has_value()) << assertion.error().Message();
    auto published = (*sender_)->PublishMyEncryptionKey(ctx, *assertion);
    ASSERT_TRUE(published.has_value()) << published.error().Message();
    (*sender_)->SetE2EEKey(*assertion, x->private_key);
  }
  const std::string state = bob_ + "/.vrel/encryption.yaml";
  std::filesystem::rename(state, state + ".away");
  constexpr int kSealed = 205;  // more than one listing of the runner's backlog
  std::vector<std::string> plain;
  for (int i = 0; i < 3; ++i) {
    plain.push_back(fmt::format("before-{}.", i));
    ASSERT_NO_FATAL_FAILURE(mail(plain.back()));
  }
  std::vector<std::string> sealed;
  for (int i = 0; i < kSealed; ++i) {
    telvo::SendMessageRequest req;
    req.to_alias = "bob";
    req.subject = fmt::format("sealed-{:03}.", i);
    req.body = "s";
    req.encrypt_e2ee = true;
    auto sent = sender_->SendMessage(ctx, &req);
    ASSERT_TRUE(sent.has_value()) << sent.error().Message();
    sealed.push_back(sent->message_id);
  }
  for (int i = 0; i < 3; ++i) {
    plain.push_back(fmt::format("after-{}.", i));
    ASSERT_NO_FATAL_FAILURE(mail(plain.back()));
  }
  auto reported = [&](const std::string& out) {
    std::map<std::string, int> n;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("is not handed to the agent") == std::string::npos) continue;
      for (const auto& id : sealed) {
        if (line.find("mail " + id + " ") != std::string::npos) ++n[id];
      }
    }
    return n;
  };
  auto awaitTexts = [&](const std::vector<std::string>& texts) {
    return e2e::WaitUntil(
        [&] {
          std::string all;
          for (const auto& q : prompts()) all += q;
          for (const auto& t : texts) {
            if (all.find(t) == std::string::npos) return false;
          }
          return true;
        },
        180s);
  };
  auto runs = [&](const std::string& name) {
    start(name);
    for (int turn = 1; turn <= 40; ++turn) open(turn);
  };

  ASSERT_NO_FATAL_FAILURE(runs("sealed-1"));
  EXPECT_TRUE(awaitTexts(plain));
  EXPECT_TRUE(e2e::WaitUntil(
      [&] { return !std::filesystem::exists(bob_ + "/.vrel/run-unfinished.txt"); }, 180s));
  std::string out = stop();
  std::string all;
  for (const auto& q : prompts()) all += q;
  for (const auto& t : plain) {
    size_t at = all.find(t);
    EXPECT_NE(at, std::string::npos) << t;
    EXPECT_EQ(all.find(t, at + 1), std::string::npos) << t << " handed twice";
  }
  EXPECT_EQ(all.find("sealed-"), std::string::npos);
  auto first = reported(out);
  EXPECT_EQ(first.size(), sealed.size()) << out;
  for (const auto& [id, n] : first) EXPECT_EQ(n, 1) << id;

  // Restarted: nothing new to hand, nothing reported again.
  ASSERT_NO_FATAL_FAILURE(runs("sealed-2"));
  ASSERT_NO_FATAL_FAILURE(mail("restart-probe."));
  EXPECT_TRUE(awaitTexts({"restart-probe."}));
  EXPECT_TRUE(e2e::WaitUntil(
      [&] { return !std::filesystem::exists(bob_ + "/.vrel/run-unfinished.txt"); }, 180s));
  out = stop();
  EXPECT_TRUE(reported(out).empty()) << out;

  // With the key state back, the sealed mail is handed as usual.
  std::filesystem::rename(state + ".away", state);
  ASSERT_NO_FATAL_FAILURE(runs("sealed-3"));
  std::vector<std::string> subjects;
  for (int i = 0; i < kSealed; ++i) subjects.push_back(fmt::format("sealed-{:03}.", i));
  EXPECT_TRUE(awaitTexts(subjects));
  EXPECT_TRUE(e2e::WaitUntil(
      [&] { return !std::filesystem::exists(bob_ + "/.vrel/run-unfinished.txt"); }, 180s));
  stop();
}

// A chat sealed for a key the runner's worktree lacks is named once and set aside, and the chat
// after it is handed; the key state put back while the runner runs is read at its next look, and
// the sealed chat is then handed, once.
TEST_F(RunArrivalsE2ETest, ChatSealedForAKeyPutBackWhileRunningIsHandedOnce) {
  const base::Context ctx = base::Context::Background().WithTimeout(60s);
  {
    auto x = vrelid::GenerateX25519Keypair();
    ASSERT_TRUE(x.has_value());
    auto assertion = vrelid::BuildEncryptionKeyAssertion(signing_key_, (*sender_)->DID(), "",
                                                         x->public_key, "", {});
    ASSERT_TRUE(assertion.has_value()) << assertion.error().Message();
    ASSERT_TRUE((*sender_)->PublishMyEncryptionKey(ctx, *assertion).has_value());
    (*sender_)->SetE2EEKey(*assertion, x->private_key);
  }
  const std::string state = bob_ + "/.vrel/encryption.yaml";
  std::filesystem::rename(state, state + ".away");
  std::string session = newChat("plain-before.");
  ASSERT_FALSE(session.empty());
  telvo::ChatSendMessageRequest sealed;
  sealed.body = "sealed-chat.";
  sealed.encrypt_e2ee = true;
  auto sent = sender_->ChatSendMessage(ctx, session, &sealed);
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  ASSERT_NO_FATAL_FAILURE(chat(session, "plain-after."));

  auto all = [&] {
    std::string text;
    for (const auto& q : prompts()) text += q + "\n";
    return text;
  };
  auto count = [](const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  ASSERT_NO_FATAL_FAILURE(start("chat-key"));
  for (int turn = 1; turn <= 20; ++turn) open(turn);
  EXPECT_TRUE(e2e::WaitUntil(
      [&] {
        std::string text = all();
        return count(text, "plain-before.") == 1 && count(text, "plain-after.") == 1;
      },
      180s));
  EXPECT_EQ(count(all(), "sealed-chat."), 0u);

  std::filesystem::rename(state + ".away", state);
  EXPECT_TRUE(e2e::WaitUntil([&] { return count(all(), "sealed-chat.") == 1; }, 180s));
  EXPECT_TRUE(e2e::WaitUntil(
      [&] { return !std::filesystem::exists(bob_ + "/.vrel/run-unfinished.txt"); }, 180s));
  std::string out = stop();
  std::string text = all();
  for (const char* part : {"plain-before.", "plain-after.", "sealed-chat."}) {
    EXPECT_EQ(count(text, part), 1u) << part << "\n" << text;
  }
  EXPECT_EQ(count(out, "chat message " + sent->message_id + " "), 1u) << out;
}

}  // namespace
}  // namespace vrel_run_arrivals_e2e
