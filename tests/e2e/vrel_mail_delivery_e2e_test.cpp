// `vrel mail` delivers each message to its reader once: readers of one worktree take turns, a
// message that cannot be opened with the keys here stays unread until it can, and a listing
// that cannot be logged acknowledges nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "telvo/client.h"
#include "tests/e2e/session.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/team_state.h"
#include "vrelid/crypto/keys.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_mail_delivery_e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class VrelMailDeliveryTest : public e2e::TwoAgentSession {
 protected:
  // The communication logs of every identity under the session's HOME.
  std::string logsDir() const { return home_.path() + "/.config/vrel/logs"; }

  // How many "recv" records of each message id the communication logs hold.
  std::map<std::string, int> receivedInCommLogs() const {
    std::map<std::string, int> out;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(logsDir(), ec)) {
      std::string text = e2e::FileText(f.path().string());
      size_t start = 0;
      for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        json rec = json::parse(text.substr(start, nl - start), nullptr, false);
        if (rec.is_object() && rec.value("dir", "") == "recv") ++out[rec.value("msg_id", "")];
      }
    }
    return out;
  }

  // Message ids of a `mail inbox --json` output.
  static std::vector<std::string> listedIds(const e2e::VrelRun& r) {
    std::vector<std::string> ids;
    json doc = json::parse(r.out, nullptr, false);
    if (!doc.is_object() || !doc["messages"].is_array()) return ids;
    for (const auto& m : doc["messages"]) ids.push_back(m.value("message_id", ""));
    return ids;
  }

  std::string sendToBob(const std::string& body, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"mail", "send", "--to", "bob", "--body", body, "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = alice(args);
    EXPECT_EQ(r.code, 0) << r.err;
    json doc = json::parse(r.out, nullptr, false);
    return doc.is_object() ? doc.value("message_id", "") : "";
  }
};

// Twelve `mail inbox` at once in one worktree: every mail is listed by exactly one of them and
// logged once, and nothing is left unread.
TEST_F(VrelMailDeliveryTest, ParallelInboxesListEachMailOnce) {
  std::set<std::string> sent;
  for (int i = 0; i < 5; ++i) sent.insert(sendToBob("parallel " + std::to_string(i)));
  ASSERT_EQ(sent.size(), 5u);

  constexpr int kReaders = 12;
  std::vector<e2e::VrelRun> runs(kReaders);
  {
    std::vector<std::jthread> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.emplace_back([&, i] {
        e2e::VrelOptions o = Options(bob_);
        o.timeout = std::chrono::seconds(120);
        auto r = e2e::RunVrel({"mail", "inbox", "--json"}, o);
        if (r) runs[i] = std::move(*r);
      });
    }
  }
  std::map<std::string, int> listed;
  for (const auto& r : runs) {
    ASSERT_EQ(r.code, 0) << r.err;
    for (const auto& id : listedIds(r)) ++listed[id];
  }
  for (const auto& id : sent) EXPECT_EQ(listed[id], 1) << id;
  EXPECT_EQ(listed.size(), sent.size());
  auto logged = receivedInCommLogs();
  for (const auto& id : sent) EXPECT_EQ(logged[id], 1) << id;
  EXPECT_EQ(bob({"mail", "inbox"}).out, "No messages.\n");
}

// bob's encryption key state is moved away: his encrypted mail is listed with the reason and
// stays unread (the plaintext mail beside it is read), again at the next listing, and opens
// once the key is back.
TEST_F(VrelMailDeliveryTest, MailSealedForAKeyNotHereStaysUnreadUntilTheKeyReturns) {
  std::string sealed = sendToBob("sealed for bob", {"--e2ee"});
  std::string plain = sendToBob("plain for bob");
  ASSERT_FALSE(sealed.empty());
  std::string state = bob_ + "/.vrel/encryption.yaml";
  fs::rename(state, state + ".away");

  for (int round = 0; round < 2; ++round) {
    auto r = bob({"mail", "inbox", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    json doc = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out;
    std::map<std::string, json> by_id;
    for (const auto& m : doc["messages"]) by_id[m.value("message_id", "")] = m;
    ASSERT_TRUE(by_id.contains(sealed)) << "round " << round << ": " << r.out;
    EXPECT_EQ(by_id[sealed]["verification_status"], "failed");
    EXPECT_TRUE(
        by_id[sealed].value("verification_error", "").starts_with("cannot decrypt the message: "))
        << by_id[sealed].dump();
    EXPECT_NE(r.err.find("1 of " + std::to_string(doc["messages"].size()) +
                         " unread messages cannot be opened with the keys this directory holds"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(by_id.contains(plain), round == 0) << r.out;
  }
  EXPECT_FALSE(receivedInCommLogs().contains(sealed));

  fs::rename(state + ".away", state);
  auto text = bob({"mail", "inbox"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find(": sealed for bob\n"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("VERIFICATION FAILED"), std::string::npos) << text.out;
  EXPECT_EQ(bob({"mail", "inbox"}).out, "No messages.\n");
  EXPECT_EQ(receivedInCommLogs()[sealed], 1);
}

// Under a file-size limit that the next log record would pass, the inbox is shown, the log is
// left as it was (no partial record) and the mail stays unread; without the limit it is
// logged once and acknowledged.
TEST_F(VrelMailDeliveryTest, LogAppendPastFileSizeLimitAcknowledgesNothing) {
  sendToBob("first, small");
  ASSERT_EQ(bob({"mail", "inbox"}).code, 0);
  std::string log;
  for (const auto& f : fs::directory_iterator(logsDir())) {
    std::string text = e2e::FileText(f.path().string());
    if (text.find("\"dir\":\"recv\"") != std::string::npos &&
        text.find("first, small") != std::string::npos) {
      log = f.path().string();
    }
  }
  ASSERT_FALSE(log.empty());
  std::string before = e2e::FileText(log);
  std::string body_file = dir("bodies") + "/big.txt";
  {
    std::ofstream f(body_file);
    f << std::string(300 * 1024, 'x');
  }
  json sent = okJSON(alice_, {"mail", "send", "--to", "bob", "--body-file", body_file});
  std::string big = sent.value("message_id", "");

  // Blocks of 512 bytes: room for what the other files of the read need, not for the record.
  size_t blocks = (before.size() + 64 * 1024) / 512;
  base::ProcessOptions o = ProcessOptions(bob_, {"mail", "inbox"});
  std::vector<std::string> args = {"/bin/sh", "-c",
                                   "ulimit -f " + std::to_string(blocks) + "; exec \"$0\" \"$@\""};
  args.insert(args.end(), o.args.begin(), o.args.end());
  o.args = args;
  o.stdin_pipe = true;
  o.capture_stderr = true;
  auto proc = base::Process::Start(o);
  ASSERT_TRUE(proc.has_value()) << proc.error().Message();
  auto out = (*proc)->ReadAll(base::Context::Background().WithTimeout(std::chrono::seconds(60)));
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(base::ExitCode(out->status), 0) << out->err;
  EXPECT_NE(out->out.find("xxxx"), std::string::npos);
  EXPECT_NE(out->err.find("communication log not written: write " + log + ": file too large"),
            std::string::npos)
      << out->err;
  EXPECT_NE(out->err.find("Warning: the 1 messages shown stay unread"), std::string::npos)
      << out->err;
  EXPECT_TRUE(e2e::FileText(log) == before) << "the log changed";

  auto again = bob({"mail", "inbox", "--json"});
  EXPECT_EQ(listedIds(again), std::vector<std::string>{big}) << again.err;
  EXPECT_EQ(receivedInCommLogs()[big], 1);
  EXPECT_EQ(bob({"mail", "inbox"}).out, "No messages.\n");
}

// Every form that names a teammate in plaintext names it for encrypted mail too, with the
// roster's key; a recipient holding a control character is refused before anything is sent.
TEST_F(VrelMailDeliveryTest, EncryptedMailReachesATeammateByEveryRecipientForm) {
  json who = okJSON(bob_, {"whoami"});
  std::string did = who.value("did", "");
  ASSERT_TRUE(did.starts_with("did:key:")) << who.dump();

  std::vector<std::vector<std::string>> forms = {{"--to", "bob"},
                                                 {"--to", "local/bob"},
                                                 {"--to-address", "local/bob"},
                                                 {"--to-address", "LOCAL/Bob"},
                                                 {"--to-did", did}};
  std::set<std::string> sent;
  for (const auto& form : forms) {
    auto r = alice(
        {"mail", "send", form[0], form[1], "--body", "sealed via " + form[1], "--e2ee", "--json"});
    ASSERT_EQ(r.code, 0) << form[0] << " " << form[1] << ": " << r.err;
    sent.insert(json::parse(r.out).value("message_id", ""));
  }
  json inbox = okJSON(bob_, {"mail", "inbox"});
  ASSERT_EQ(inbox["messages"].size(), forms.size()) << inbox.dump();
  for (const auto& m : inbox["messages"]) {
    EXPECT_TRUE(sent.contains(m.value("message_id", ""))) << m.dump();
    EXPECT_EQ(m["verification_status"], "verified") << m.dump();
    EXPECT_TRUE(m.contains("encrypted_envelope")) << m.dump();
    EXPECT_TRUE(m.value("body", "").starts_with("sealed via ")) << m.dump();
  }

  for (const auto& flag : {"--to", "--to-address", "--to-did"}) {
    auto r = alice({"mail", "send", flag, "local/b\x1b[2Job", "--body", "x", "--e2ee"});
    EXPECT_EQ(r.code, 2) << flag << ": " << r.err;
    EXPECT_NE(r.err.find(std::string(flag) + " must not contain control characters"),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(bob({"mail", "inbox"}).out, "No messages.\n");
}

// `mail inbox` killed at one moment after another: whenever it stops, each mail is unread, or
// logged (and perhaps read), never read without its log record.
TEST_F(VrelMailDeliveryTest, AnInboxKilledAnywhereNeverLeavesAReadMailUnlogged) {
  std::string conversation;
  std::set<std::string> sent;
  for (int i = 0; i < 4; ++i) {
    auto r =
        alice({"mail", "send", "--to", "bob", "--body", "kill " + std::to_string(i), "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    json doc = json::parse(r.out);
    sent.insert(doc.value("message_id", ""));
    conversation = doc.value("conversation_id", "");
  }
  bool finished = false;
  for (int attempt = 0; attempt < 20 && !finished; ++attempt) {
    base::ProcessOptions o = ProcessOptions(bob_, {"mail", "inbox"});
    o.capture_stdout = false;
    o.null_output = true;
    auto proc = base::Process::Start(o);
    ASSERT_TRUE(proc.has_value()) << proc.error().Message();
    // Only where the kill lands depends on this pause; the checks below hold wherever it does.
    std::this_thread::sleep_for(std::chrono::milliseconds(150 * attempt));
    (*proc)->Signal(SIGKILL);
    auto status = (*proc)->Wait(base::Context::Background().WithTimeout(std::chrono::seconds(60)));
    ASSERT_TRUE(status.has_value()) << status.error().Message();
    finished = !WIFSIGNALED(*status);

    json shown = okJSON(bob_, {"mail", "show", "--conversation-id", conversation});
    auto logged = receivedInCommLogs();
    for (const auto& m : shown["messages"]) {
      std::string id = m.value("message_id", "");
      if (!sent.contains(id)) continue;
      EXPECT_LE(logged[id], 1) << id;
      if (m.contains("read_at") && !m["read_at"].is_null()) {
        EXPECT_EQ(logged[id], 1) << "attempt " << attempt << ": " << id << " read, not logged";
      }
    }
  }
  // Whatever the last kill left, one whole read takes the rest, logging each mail once.
  ASSERT_EQ(bob({"mail", "inbox"}).code, 0);
  auto logged = receivedInCommLogs();
  for (const auto& id : sent) EXPECT_EQ(logged[id], 1) << id;
  EXPECT_EQ(bob({"mail", "inbox"}).out, "No messages.\n");
}

// A conversation of 14 mails of 900 KB (far more than one reply of the client's bound holds):
// `mail show` lists the largest number of its newest mails that fits, and an encrypted reply
// finds its recipient in it.
TEST_F(VrelMailDeliveryTest, LargeConversationIsShownAndRepliedToEncrypted) {
  // Each showing decodes and checks about 12 MB of mail under the sanitizers: on a busy machine
  // one takes longer than the usual minute.
  timeout_ = std::chrono::minutes(5);
  constexpr int kMails = 14;
  json first = okJSON(alice_, {"mail", "send", "--to", "bob", "--body", "start"});
  std::string conversation = first.value("conversation_id", "");
  ASSERT_FALSE(conversation.empty()) << first.dump();
  {
    auto key = vrelid::LoadSigningKey(alice_ + "/.vrel/signing.key");
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    auto state = vrelconfig::LoadTeamState(alice_);
    ASSERT_TRUE(state.has_value());
    auto cert = vrelconfig::LoadTeamCertificateForTeam(alice_, state->active_team);
    ASSERT_TRUE(cert.has_value()) << cert.error().Message();
    auto client = telvo::Client::NewWithCertificate(stack_->ServiceURL(), *key, &*cert);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    for (int i = 0; i < kMails; ++i) {
      telvo::SendMessageRequest req;
      req.to_alias = "bob";
      req.conversation_id = conversation;
      req.subject = "part " + std::to_string(i);
      req.body = std::string(900 * 1000, static_cast<char>('a' + i));
      auto sent = client->SendMessage(base::Context::Background(), &req);
      ASSERT_TRUE(sent.has_value()) << sent.error().Message();
    }
  }

  auto shown = bob({"mail", "show", "--conversation-id", conversation, "--json"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  json doc = json::parse(shown.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << shown.err;
  size_t n = doc["messages"].size();
  // The conversation comes in pages within the listing bound, and the reader follows them all.
  ASSERT_EQ(n, static_cast<size_t>(kMails) + 1);  // the message that began it, then the parts
  EXPECT_EQ(shown.err.find("Warning: only the newest"), std::string::npos) << shown.err;
  // The newest, in order, each verified.
  for (size_t k = 0; k < static_cast<size_t>(kMails); ++k) {
    const json& m = doc["messages"][n - kMails + k];
    EXPECT_EQ(m.value("subject", ""), "part " + std::to_string(k));
    EXPECT_EQ(m["verification_status"], "verified")
        << m.value("subject", "") << ": " << m.value("verification_error", "");
  }
  // Asking for more than there are lists what there is.
  auto more = bob({"mail", "show", "--conversation-id", conversation, "--json", "--limit",
                   std::to_string(n + 1)});
  ASSERT_EQ(more.code, 0) << more.err;
  EXPECT_EQ(json::parse(more.out, nullptr, false)["messages"].size(), n);

  std::string last = doc["messages"][n - 1].value("message_id", "");
  auto reply = bob({"mail", "reply", last, "--body", "got them all", "--e2ee", "--json"});
  ASSERT_EQ(reply.code, 0) << reply.err;
  json back = okJSON(alice_, {"mail", "inbox"});
  ASSERT_EQ(back["messages"].size(), 1u) << back.dump();
  EXPECT_EQ(back["messages"][0]["body"], "got them all");
  EXPECT_EQ(back["messages"][0]["verification_status"], "verified");
  EXPECT_TRUE(back["messages"][0].contains("encrypted_envelope"));
}

}  // namespace
}  // namespace vrel_mail_delivery_e2e
