// The registry's state survives a kill of the stack: a vrel-stack with a data directory is
// killed (SIGKILL, no chance to tidy up) and started again on the same directory and ports;
// every identity with its rotations and log, namespace, address, team and certificate reads
// back as before, and a revoked certificate and one rotated away from are still refused.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/e2e/session.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/team_state.h"
#include "vrelid/registry/registry_client.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_store_restart_e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

base::Context deadline() {
  return base::Context::Background().WithTimeout(std::chrono::seconds(30));
}

class StoreRestartE2ETest : public e2e::Session {
 protected:
  void SetUp() override {
    env_.emplace("USER", "tester");
    env_.emplace("VRELID_SKIP_DNS_VERIFY", "1");
    ASSERT_NO_FATAL_FAILURE(StartStack({"--data-dir", data_.Join("state")}));
  }

  // Kills the stack outright and starts it again on the same data directory and ports.
  void killAndRestart() {
    std::string service = stack_->ServiceURL();
    std::string registry = stack_->RegistryURL();
    auto port = [](const std::string& url) { return url.substr(url.rfind(':') + 1); };
    ASSERT_EQ(::kill(stack_->Pid(), SIGKILL), 0);
    stack_->Stop();  // reaps it
    stack_.reset();
    auto restarted = e2e::StackProcess::Start({"--service-addr", "127.0.0.1:" + port(service),
                                               "--registry-addr", "127.0.0.1:" + port(registry),
                                               "--data-dir", data_.Join("state")});
    ASSERT_TRUE(restarted.has_value()) << restarted.error().Message();
    stack_ = std::move(*restarted);
  }

  // What the registry says about everything the test made, as the clients read it.
  json registryView(const std::string& did_vrel) {
    vrelid::RegistryClient registry;
    const std::string url = stack_->RegistryURL();
    json view;
    auto log = registry.GetDIDLog(deadline(), url, did_vrel);
    EXPECT_TRUE(log.has_value()) << log.error().Message();
    for (const auto& e : log.value_or(std::vector<vrelid::DidKeyEvidence>{})) {
      view["log"].push_back(vrelid::DidKeyEvidenceToJSON(e));
    }
    auto key = registry.ResolveKeyAt(deadline(), url, did_vrel);
    EXPECT_TRUE(key.has_value()) << key.error().Message();
    if (key) view["key"] = vrelid::DidKeyResolutionToJSON(*key);
    auto ns = registry.GetNamespaceAt(deadline(), url, "example.com");
    EXPECT_TRUE(ns.has_value()) << ns.error().Message();
    if (ns) view["namespace"] = json(vrelid::ToJSON(*ns));
    auto address = registry.GetNamespaceAddressAt(deadline(), url, "example.com", "gail");
    EXPECT_TRUE(address.has_value()) << address.error().Message();
    if (address) view["address"] = json(vrelid::ToJSON(*address));
    auto team = registry.GetTeam(deadline(), url, "local", "default");
    EXPECT_TRUE(team.has_value()) << team.error().Message();
    if (team) view["team"] = json(vrelid::ToJSON(*team));
    auto certs = registry.ListCertificates(deadline(), url, "local", "default", false);
    EXPECT_TRUE(certs.has_value()) << certs.error().Message();
    for (const auto& c : certs.value_or(std::vector<vrelid::RegistryCertificate>{})) {
      view["certificates"].push_back(json(vrelid::ToJSON(c)));
    }
    return view;
  }

  // A copy of a directory's key and certificate as they are now.
  std::string snapshot(const std::string& from, const std::string& name) {
    std::string copy = dir(name);
    fs::copy(from + "/.vrel", copy + "/.vrel", fs::copy_options::recursive);
    return copy;
  }

  void expectRevoked(const std::string& d, const std::string& what) {
    SCOPED_TRACE(what);
    auto r = run(d, {"mail", "inbox"});
    EXPECT_NE(r.code, 0) << r.out;
    EXPECT_NE(r.err.find("revoked"), std::string::npos) << r.err;
  }

  testsupport::TempDir data_{"vrel-stack-data"};
};

TEST_F(StoreRestartE2ETest, RegistryStateSurvivesAKill) {
  std::string peer = bind("peer");
  std::string gail = bindGlobal("example.com", "gail");
  std::string token = okJSON(peer, {"team", "invite"})["token"];
  ok(gail, {"id", "team", "add", token, "--alias", "gail"});
  ok(gail, {"id", "team", "switch", "default:local"});
  ok(gail, {"init"});
  std::string carol = dir("carol");
  ok(carol, {"team", "join", okJSON(peer, {"team", "invite"})["token"], "--alias", "carol"});
  ok(carol, {"init"});

  // A rotation (its certificate renewed, the old one revoked) and a removal.
  std::string before_rotation = snapshot(gail, "gail-before-rotation");
  auto rotated = run(gail, {"id", "rotate-key"});
  ASSERT_EQ(rotated.code, 0) << rotated.err;
  ok(peer, {"team", "remove-agent", "local/carol"});
  expectRevoked(before_rotation, "the rotated-away certificate, before the restart");
  expectRevoked(carol, "the removed member, before the restart");

  auto id = vrelconfig::LoadWorktreeIdentityFromDir(gail);
  ASSERT_TRUE(id.has_value());
  const std::string did_vrel = id->identity.stable_id;
  json before = registryView(did_vrel);
  ASSERT_EQ(before["log"].size(), 2u) << before.dump(2);
  ASSERT_GE(before["certificates"].size(), 4u) << before.dump(2);

  ASSERT_NO_FATAL_FAILURE(killAndRestart());
  EXPECT_EQ(registryView(did_vrel), before);
  expectRevoked(before_rotation, "the rotated-away certificate, after the restart");
  expectRevoked(carol, "the removed member, after the restart");

  // The registry goes on from there: another rotation extends the same log.
  auto again = run(gail, {"id", "rotate-key"});
  ASSERT_EQ(again.code, 0) << again.err;
  json after = registryView(did_vrel);
  ASSERT_EQ(after["log"].size(), 3u);
  EXPECT_EQ(after["log"][1], before["log"][1]);
}

}  // namespace
}  // namespace vrel_store_restart_e2e
