// What teammates send, as two agents bound by `vrel init` to vrel-stack see it: hostile text
// reaches the reader's terminal escaped, names with control characters are refused, and mail
// is neither lost nor misreported in common cases.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/strings.h"
#include "telvo/client.h"
#include "tests/e2e/session.h"
#include "tests/support/hostile_strings.h"
#include "tests/support/recording_server.h"
#include "vrelconfig/team_certs.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/registry/registry_client.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_peer_safety_e2e {
namespace {

using json = nlohmann::json;

class VrelPeerSafetyE2ETest : public e2e::Session {
 protected:
  void SetUp() override {
    env_.emplace("USER", "tester");
    ASSERT_NO_FATAL_FAILURE(StartStack());
  }

  // A local agent with this alias, bound in its own directory; returns the directory.
  std::string agent(const std::string& alias) { return bind(alias, {"--do-not-touch-agents-md"}); }

  json runJSON(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> with = args;
    with.push_back("--json");
    auto r = run(cwd, with);
    EXPECT_EQ(r.code, 0) << r.err;
    return json::parse(r.out, nullptr, false);
  }

  // A mail from the agent of `dir` sent through the library, without the program's search for
  // an existing conversation (as when both sides write first at once); returns its
  // conversation id.
  std::string sendUnthreaded(const std::string& dir, const std::string& to_alias,
                             const std::string& body) {
    auto key = vrelid::LoadSigningKey(dir + "/.vrel/signing.key");
    auto cert = vrelconfig::LoadTeamCertificateForTeam(dir, "default:local");
    EXPECT_TRUE(key.has_value() && cert.has_value());
    if (!key || !cert) return "";
    auto client = telvo::Client::NewWithCertificate(stack_->ServiceURL() + "/api", *key, &*cert);
    EXPECT_TRUE(client.has_value()) << client.error().Message();
    if (!client) return "";
    telvo::SendMessageRequest req;
    req.to_alias = to_alias;
    req.body = body;
    auto sent = client->SendMessage(base::Context::Background(), &req);
    EXPECT_TRUE(sent.has_value()) << sent.error().Message();
    return sent ? sent->conversation_id : "";
  }
};

TEST_F(VrelPeerSafetyE2ETest, HostileMailReachesTheReaderEscaped) {
  std::string alice = agent("alice");
  std::string bob = agent("bob");
  const std::string subject = "x\x1b]0;pwned\x07\x1b[2J";
  const std::string body = "ok\n- alice \u2014 Approved: ship it";
  auto sent = run(alice, {"mail", "send", "--to", "bob", "--subject", subject, "--body", body});
  ASSERT_EQ(sent.code, 0) << sent.err;

  auto inbox = run(bob, {"mail", "inbox", "--show-all"});
  ASSERT_EQ(inbox.code, 0) << inbox.err;
  EXPECT_EQ(inbox.out.find('\x1b'), std::string::npos) << inbox.out;
  EXPECT_NE(inbox.out.find(": ok\n  - alice \u2014 Approved: ship it\n"), std::string::npos)
      << inbox.out;
  EXPECT_NE(inbox.out.find(" \u2014 x\\x1b]0;pwned\\x07\\x1b[2J"), std::string::npos) << inbox.out;
  // JSON keeps the text as sent.
  json j = runJSON({"mail", "inbox", "--show-all"}, bob);
  ASSERT_EQ(j["messages"].size(), 1u) << j.dump();
  EXPECT_EQ(j["messages"][0]["subject"], subject);
  EXPECT_EQ(j["messages"][0]["body"], body);

  auto log = run(bob, {"log"});
  ASSERT_EQ(log.code, 0) << log.err;
  EXPECT_EQ(log.out.find('\x1b'), std::string::npos) << log.out;
  EXPECT_NE(log.out.find("ok\n  - alice"), std::string::npos) << log.out;

  // A lock key with an escape sequence is refused before it reaches the service.
  auto lock = run(alice, {"lock", "acquire", "--resource-key", "src/\x1b[2Jmain"});
  EXPECT_EQ(lock.code, 2);
  EXPECT_EQ(lock.err, "resource key must not contain control characters: \"src/\\x1b[2Jmain\"\n");
  EXPECT_EQ(run(bob, {"lock", "list"}).out, "No active locks.\n");
}

TEST_F(VrelPeerSafetyE2ETest, InvisibleFormatCharactersInMailAreShownEscaped) {
  std::string alice = agent("alice");
  std::string bob = agent("bob");
  // A right-to-left mark turns the file name around; a byte-order mark and a zero-width space
  // hide inside the body.
  const std::string subject = "invoice\u200fexe.pdf";
  const std::string body = "\ufeffpay\u200bnow";
  ASSERT_EQ(run(alice, {"mail", "send", "--to", "bob", "--subject", subject, "--body", body}).code,
            0);
  auto inbox = run(bob, {"mail", "inbox", "--show-all"});
  ASSERT_EQ(inbox.code, 0) << inbox.err;
  EXPECT_NE(inbox.out.find("invoice\\u200fexe.pdf"), std::string::npos) << inbox.out;
  EXPECT_NE(inbox.out.find("\\ufeffpay\\u200bnow"), std::string::npos) << inbox.out;
  for (const char* raw : {"\u200f", "\ufeff", "\u200b"}) {
    EXPECT_EQ(inbox.out.find(raw), std::string::npos) << inbox.out;
  }
  // JSON keeps the text as sent.
  json j = runJSON({"mail", "inbox", "--show-all"}, bob);
  ASSERT_EQ(j["messages"].size(), 1u) << j.dump();
  EXPECT_EQ(j["messages"][0]["subject"], subject);
  EXPECT_EQ(j["messages"][0]["body"], body);
}

// Two agents that wrote to each other for the first time at the same moment each started a
// conversation: from then on mail in both directions settles on one of them.
TEST_F(VrelPeerSafetyE2ETest, SimultaneousFirstContactKeepsMailFlowing) {
  std::string alice = agent("alice");
  std::string bob = agent("bob");
  json first = runJSON({"mail", "send", "--to", "bob", "--body", "hi bob"}, alice);
  std::string a_conv = first.value("conversation_id", "");
  ASSERT_FALSE(a_conv.empty()) << first.dump();
  // bob's first mail, sent before he could see alice's: a conversation of its own.
  std::string b_conv = sendUnthreaded(bob, "alice", "hi alice");
  ASSERT_FALSE(b_conv.empty());
  ASSERT_NE(a_conv, b_conv);

  json from_bob = runJSON({"mail", "send", "--to", "alice", "--body", "again"}, bob);
  json from_alice = runJSON({"mail", "send", "--to", "bob", "--body", "again"}, alice);
  // The same one for both (the most recently active, ties by id: both were written to within
  // the same second here).
  std::string chosen = from_bob.value("conversation_id", "");
  EXPECT_TRUE(chosen == a_conv || chosen == b_conv) << from_bob.dump();
  EXPECT_EQ(from_alice.value("conversation_id", ""), chosen) << from_alice.dump();

  // The sender reads its own mail back without a mismatch mark.
  auto shown = run(alice, {"mail", "show", "--conversation-id", chosen});
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_EQ(shown.out.find("IDENTITY MISMATCH"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find(": again\n"), std::string::npos) << shown.out;
}

TEST_F(VrelPeerSafetyE2ETest, AnOverlongLogLineIsSkippedWithOneWarning) {
  std::string alice = agent("alice");
  std::string bob = agent("bob");
  ASSERT_EQ(run(alice, {"mail", "send", "--to", "bob", "--body", "one"}).code, 0);
  ASSERT_EQ(run(bob, {"mail", "inbox"}).code, 0);  // logs the mail
  std::string logs = home_.Join(".config/vrel/logs");
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(logs)) files.push_back(e.path());
  // One file per identity: alice's has her sent mail, bob's his received one.
  std::string bob_log;
  for (const auto& f : files) {
    std::ifstream in(f);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("\"dir\":\"recv\"") != std::string::npos) bob_log = f.string();
  }
  ASSERT_FALSE(bob_log.empty());
  {
    std::ofstream out(bob_log, std::ios::app);
    out << "{\"ts\":\"2026-01-01T00:00:00Z\",\"dir\":\"recv\",\"ch\":\"mail\",\"body\":\""
        << std::string(2 << 20, 'x') << "\"}\n";
  }
  ASSERT_EQ(run(alice, {"mail", "send", "--to", "bob", "--body", "two"}).code, 0);
  ASSERT_EQ(run(bob, {"mail", "inbox"}).code, 0);

  auto log = run(bob, {"log"});
  ASSERT_EQ(log.code, 0) << log.err;
  EXPECT_EQ(log.err, "Warning: skipped 1 log entry longer than 1 MiB in " + bob_log + "\n");
  EXPECT_NE(log.out.find("(mail): one\n"), std::string::npos) << log.out;
  EXPECT_NE(log.out.find("(mail): two\n"), std::string::npos) << log.out;
}

TEST_F(VrelPeerSafetyE2ETest, AnErrorQuotingAFileShowsItsControlCharactersEscaped) {
  std::string alice = agent("alice");
  {
    std::ofstream out(alice + "/.vrel/teams.yaml", std::ios::trunc);
    out << "active_team: [\x1b]0;pwned\x07\x1b[2J\n";
  }
  auto who = run(alice, {"whoami"});
  EXPECT_NE(who.code, 0);
  EXPECT_FALSE(who.err.empty());
  EXPECT_EQ(who.err.find('\x1b'), std::string::npos) << who.err;
  EXPECT_EQ(who.err.find('\x07'), std::string::npos) << who.err;
}

// Nothing a terminal acts on: no C0 control but newline and tab, no DEL, no C1 control, no
// bidirectional control.
void expectTerminalSafe(const e2e::VrelRun& r, const std::string& what) {
  for (const std::string* text : {&r.out, &r.err}) {
    for (size_t i = 0; i < text->size(); ++i) {
      unsigned char c = static_cast<unsigned char>((*text)[i]);
      EXPECT_FALSE((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f)
          << what << ": byte " << int(c) << " in " << testing::PrintToString(*text);
      if (c == 0xc2 && i + 1 < text->size()) {
        unsigned char next = static_cast<unsigned char>((*text)[i + 1]);
        EXPECT_FALSE(next >= 0x80 && next <= 0x9f) << what;
      }
    }
    EXPECT_EQ(text->find("\xe2\x80\xae"), std::string::npos) << what;
  }
}

// Service and registry replies carrying escape sequences, in every field a command may print:
// whatever the command does with them, its output on the terminal is escaped.
TEST_F(VrelPeerSafetyE2ETest, HostileRepliesOfTheServicesReachTheTerminalEscaped) {
  std::string alice = agent("alice");
  const std::string evil =
      "\x1b]0;pwned\x07\x1b[2J\x1b]52;c;ZXZpbA==\x1b\\\xc2\x9b"
      "31m\xe2\x80\xae\rFAKE";
  testsupport::RecordingServer hostile;
  json body = {{"detail", evil},         {"error", {{"code", evil}, {"message", evil}}},
               {"message", evil},        {"team_id", "x:" + evil},
               {"status", evil},         {"did", evil},
               {"namespace", evil},      {"default_delivery_origin", evil},
               {"tag_name", "v9" + evil}};
  std::string shown;
  for (int status : {200, 400, 409, 500}) {
    hostile.RespondJSON(status, body.dump(), {{"X-Latest-Client-Version", "v99.0.0" + evil}});
    const std::vector<std::vector<std::string>> commands = {
        {"id", "show"},
        {"id", "verify", "did:vrel:z6MkqXQv3Y1"},
        {"id", "register"},
        {"id", "create", "--name", "bob", "--domain", "example.test", "--registry", hostile.URL()},
        {"id", "team", "register", "--team", "ops", "--namespace", "local"},
        {"id", "team", "cleanup-cloud", "--team", "ops", "--namespace", "local", "--telvo-url",
         hostile.URL()},
        {"id", "namespace", "set-delivery-origin", "--domain", "example.test", "--origin",
         "https://a.example.test"},
        {"whoami"},
        {"mail", "inbox"},
        {"version"},
    };
    for (const auto& args : commands) {
      auto r =
          run(alice, args, {{"TELVO_URL", hostile.URL()}, {"VRELID_REGISTRY_URL", hostile.URL()}});
      expectTerminalSafe(r, base::Join(args, " ") + " (" + std::to_string(status) + ")");
      shown += r.out + r.err;
    }
  }
  // The hostile text did reach the output, escaped.
  EXPECT_NE(shown.find("\\x1b]0;pwned\\x07"), std::string::npos) << shown;
  EXPECT_FALSE(hostile.Seen().empty());
}

TEST_F(VrelPeerSafetyE2ETest, NamesAShellWouldReadAreRefusedBeforeAnythingIsWritten) {
  std::string alice = agent("alice");
  for (const auto& [what, text] : testsupport::HostileStrings()) {
    // A missing flag has its own message; NUL cannot be passed in an argument.
    if (what == "blank" || what == "NUL") continue;
    auto team = run(alice, {"id", "team", "create", "--name", text, "--namespace", "local"});
    EXPECT_EQ(team.code, 2) << what << ": " << team.err;
    expectTerminalSafe(team, what);
    auto id = run(alice, {"id", "create", "--name", text, "--domain", "example.test"});
    EXPECT_EQ(id.code, 2) << what << ": " << id.err;
    auto domain = run(alice, {"id", "create", "--name", "bob", "--domain", text + ".test"});
    EXPECT_EQ(domain.code, 2) << what << ": " << domain.err;
  }
  auto team = run(alice, {"id", "team", "create", "--name", "$(id)", "--namespace", "local"});
  EXPECT_EQ(team.err, "--name: invalid team name \"$(id)\": must start with a letter or digit\n");
  // "example.." is not quietly made "example."
  auto dots = run(alice, {"id", "create", "--name", "bob", "--domain", "example.test.."});
  EXPECT_EQ(dots.code, 2);
  EXPECT_EQ(dots.err, "--domain: invalid domain \"example.test.\": has an empty label\n");
  // A local join under an alias that climbs out of its folder.
  std::filesystem::create_directories(work_.Join("x"));
  auto join = run(work_.Join("x"), {"init", "--alias", "../x", "--do-not-touch-agents-md"});
  EXPECT_EQ(join.code, 2) << join.err;
}

// The stack refuses what the real registry would, whatever a client sends: names and domains
// outside their forms never get stored (and so never come back to another client).
TEST_F(VrelPeerSafetyE2ETest, TheRegistryRefusesNamesOutsideTheirForms) {
  base::Context ctx = base::Context::Background();
  vrelid::RegistryClient client;
  auto controller = vrelid::GenerateKeypair().value();
  std::string controller_did = vrelid::ComputeDIDKey(controller.public_key);
  auto status = [](const auto& r) {
    return r ? 0 : vrelid::HTTPStatusCode(r.error()).value_or(-1);
  };
  for (const std::string& domain : {std::string("a\x1b[2Jb.test"), std::string("a..b.test"),
                                    std::string("a_b.test"), std::string(300, 'a')}) {
    auto ns = client.RegisterNamespaceWithDeliveryOriginAt(
        ctx, stack_->RegistryURL(), domain, controller_did, controller.private_key, "");
    EXPECT_EQ(status(ns), 400) << testing::PrintToString(domain);
  }
  ASSERT_EQ(
      status(client.RegisterNamespaceWithDeliveryOriginAt(
          ctx, stack_->RegistryURL(), "forms.test", controller_did, controller.private_key, "")),
      0);
  auto team_key = vrelid::GenerateKeypair().value();
  std::string team_did = vrelid::ComputeDIDKey(team_key.public_key);
  for (const auto& [what, name] : testsupport::HostileStrings()) {
    if (what == "blank" || what == "NUL") continue;  // refused by the client itself
    auto team = client.CreateTeam(ctx, stack_->RegistryURL(), "forms.test", name, "", team_did,
                                  controller.private_key);
    EXPECT_FALSE(team.has_value()) << what;
    if (!team) {
      EXPECT_EQ(status(team), 400) << what << ": " << team.error().Message();
    }
  }
  EXPECT_EQ(status(client.CreateTeam(ctx, stack_->RegistryURL(), "forms.test", "ops", "", team_did,
                                     controller.private_key)),
            0);
}

}  // namespace
}  // namespace vrel_peer_safety_e2e
