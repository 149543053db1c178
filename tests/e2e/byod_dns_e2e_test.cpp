// The own-domain path of `vrel init` with its DNS check run for real: the program's command
// tree runs in this process with its TXT lookups sent to a loopback DNS responder, which
// answers with whatever record the program told the user to publish (or a wrong one), and a
// vrel-stack as service and registry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/json.h"
#include "cmd/vrel/families.h"
#include "cmd/vrel/frame/app.h"
#include "tests/e2e/session.h"
#include "tests/support/loopback_dns.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "vrelconfig/identity.h"
#include "vrelid/registry/txt_resolver.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace byod_dns_e2e {
namespace {

using json = nlohmann::json;

// The value after "  Value: " in what the program printed, or "".
std::string publishedValue(const std::string& err) {
  const std::string marker = "  Value: ";
  size_t at = err.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return err.substr(at, err.find('\n', at) - at);
}

class BYODDNSTest : public e2e::Session {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartStack());
    scoped_env_.emplace_back(std::make_unique<testsupport::ScopedEnv>("HOME", home_.path()));
    scoped_env_.emplace_back(
        std::make_unique<testsupport::ScopedEnv>("TELVO_URL", stack_->ServiceURL()));
    scoped_env_.emplace_back(
        std::make_unique<testsupport::ScopedEnv>("VRELID_REGISTRY_URL", stack_->RegistryURL()));
    scoped_env_.emplace_back(std::make_unique<testsupport::ScopedEnv>("VREL_NO_UPDATE_CHECK", "1"));
    scoped_env_.emplace_back(
        std::make_unique<testsupport::ScopedEnv>("VRELID_SKIP_DNS_VERIFY", nullptr));
  }

  struct Outcome {
    int code = -1;
    std::string out, err;
  };

  // `vrel init --byod ...` in `dir` at a terminal that answers `input`, with the TXT lookups
  // sent to `dns`.
  Outcome initAt(const std::string& dir, const std::vector<std::string>& args,
                 const std::string& input, testsupport::LoopbackDNS& dns) {
    std::filesystem::create_directories(dir);
    std::string old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    auto out = std::make_shared<vrelcli::StringWriter>();
    auto err = std::make_shared<vrelcli::StringWriter>();
    err_ = err;
    vrelcli::App app(out, err, std::make_shared<vrelcli::LineReader>(input));
    app.is_tty = [] { return true; };
    app.stdout_is_tty = [] { return false; };
    app.txt_resolver = std::make_shared<vrelid::NetTXTResolver>(dns.Server());
    int code = vrelcli::Execute(app, args, vrelcli::CommandFamilies());
    std::filesystem::current_path(old);
    return {code, out->Text(), err->Text()};
  }

  // What the program has printed on standard error so far in the current run.
  std::string printedSoFar() const {
    auto err = err_.lock();
    return err ? err->Text() : "";
  }

  std::vector<std::unique_ptr<testsupport::ScopedEnv>> scoped_env_;
  std::weak_ptr<vrelcli::StringWriter> err_;
};

TEST_F(BYODDNSTest, PublishedRecordIsVerifiedThroughDNS) {
  // The record as the program asked for it, once it has asked. A record cannot name a
  // registry on a loopback address (its parser refuses those), so the record published here
  // keeps the controller and leaves out the stack's registry.
  testsupport::LoopbackDNS dns([this](const std::string& name) -> std::vector<std::string> {
    std::string value = publishedValue(printedSoFar());
    if (name != "_vrelid.example.org" || value.empty()) return {};
    return {value.substr(0, value.find(" registry="))};
  });
  std::string dir = work_.Join("amy");
  // Verify now: yes; then no channel and no hook.
  auto r = initAt(dir,
                  {"init", "--byod", "--global", "--domain", "example.org", "--name", "amy",
                   "--do-not-touch-agents-md"},
                  "y\nn\nn\n", dns);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Create this DNS TXT record before continuing:\n"
                       "  Name:  _vrelid.example.org\n  Value: vrelid=v1; controller=did:key:"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("DNS TXT check failed"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Warning:"), std::string::npos) << r.err;
  auto questions = dns.Questions();
  EXPECT_NE(std::find(questions.begin(), questions.end(), "_vrelid.example.org"), questions.end());
  auto id = vrelconfig::ResolveIdentity(dir);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(id->address, "example.org/amy");
}

TEST_F(BYODDNSTest, RecordNamingAnotherControllerIsReportedAndNothingIsBound) {
  const std::string stranger = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";
  testsupport::LoopbackDNS dns([&](const std::string& name) -> std::vector<std::string> {
    if (name != "_vrelid.example.net") return {};
    return {"vrelid=v1; controller=" + stranger + ";"};
  });
  std::string dir = work_.Join("bob");
  // Verify now: yes (wrong record), then give up.
  auto r = initAt(dir,
                  {"init", "--byod", "--global", "--domain", "example.net", "--name", "bob",
                   "--do-not-touch-agents-md"},
                  "y\nn\n", dns);
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find("DNS TXT record names controller " + stranger + ", expected did:key:"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("publish the TXT record, check it with `vrel id namespace check-txt "
                       "example.net`, then rerun identity creation\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir + "/.vrel/identity.yaml"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/.vrel/signing.key"));
}

}  // namespace
}  // namespace byod_dns_e2e
