// The `vrel id` commands whose outcome depends on DNS answers or on a failure part-way through
// a local step: the command tree runs in this process, its TXT lookups go to a loopback DNS
// responder, and vrel-stack serves as the registry.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "cmd/vrel/families.h"
#include "cmd/vrel/frame/app.h"
#include "tests/e2e/session.h"
#include "tests/support/loopback_dns.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/user_state.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/registry/txt_resolver.h"

namespace id_dns_e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class IDDNSTest : public e2e::Session {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartStack());
    scoped_env_.emplace_back(std::make_unique<testsupport::ScopedEnv>("HOME", home_.path()));
    scoped_env_.emplace_back(
        std::make_unique<testsupport::ScopedEnv>("VRELID_REGISTRY_URL", stack_->RegistryURL()));
    scoped_env_.emplace_back(std::make_unique<testsupport::ScopedEnv>("VREL_NO_UPDATE_CHECK", "1"));
    resolver_ = std::make_shared<vrelid::NetTXTResolver>(dns_.Server());
  }

  struct Outcome {
    int code = -1;
    std::string out, err;
  };

  // `vrel <args>` in `dir` at a terminal that answers `input`.
  Outcome run(const std::string& dir, const std::vector<std::string>& args,
              const std::string& input = "") {
    fs::create_directories(dir);
    std::string old = fs::current_path();
    fs::current_path(dir);
    auto out = std::make_shared<vrelcli::StringWriter>();
    auto err = std::make_shared<vrelcli::StringWriter>();
    vrelcli::App app(out, err, std::make_shared<vrelcli::LineReader>(input));
    app.is_tty = [] { return true; };
    app.stdout_is_tty = [] { return false; };
    app.txt_resolver = resolver_;
    app.rotation_step_hook = rotation_step_hook_;
    int code = vrelcli::Execute(app, args, vrelcli::CommandFamilies());
    fs::current_path(old);
    return {code, out->Text(), err->Text()};
  }

  json runJSON(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), "--json");
    Outcome o = run(dir, args);
    EXPECT_EQ(o.code, 0) << o.err;
    return json::parse(o.out, nullptr, false);
  }

  // The commands' TXT lookups go to the responder below.
  std::shared_ptr<vrelid::TXTResolver> resolver_;
  // Called before each local step of a key rotation; set to interrupt one.
  std::function<base::Result<void>(std::string_view step)> rotation_step_hook_;
  // The records the responder serves, by question name.
  std::map<std::string, std::vector<std::string>> records_;
  std::mutex mu_;
  // When set, answers every question instead of records_.
  std::function<std::vector<std::string>(const std::string&)> dynamic_;
  testsupport::LoopbackDNS dns_{[this](const std::string& name) {
    std::lock_guard lock(mu_);
    if (dynamic_) return dynamic_(name);
    auto it = records_.find(name);
    return it == records_.end() ? std::vector<std::string>{} : it->second;
  }};
  void publish(const std::string& name, std::vector<std::string> values) {
    std::lock_guard lock(mu_);
    records_[name] = std::move(values);
  }

  std::vector<std::unique_ptr<testsupport::ScopedEnv>> scoped_env_;
};

TEST_F(IDDNSTest, CheckTXTAgainstPublishedRecords) {
  json prepared =
      runJSON(work_.path(), {"id", "namespace", "prepare-controller", "--domain", "Example.COM."});
  EXPECT_EQ(prepared["status"], "prepared");
  EXPECT_EQ(prepared["dns_name"], "_vrelid.example.com");
  std::string controller = prepared["controller_did"];
  EXPECT_EQ(prepared["dns_value"],
            "vrelid=v1; controller=" + controller + "; registry=" + stack_->RegistryURL() + ";");
  EXPECT_EQ(runJSON(work_.path(),
                    {"id", "namespace", "prepare-controller", "--domain", "example.com"})["status"],
            "existing");

  // The record names the controller (and another registry, which check-txt only reports).
  publish("_vrelid.example.com",
          {"vrelid=v1; controller=" + controller + "; registry=https://other.example;"});
  json matched = runJSON(work_.path(), {"id", "namespace", "check-txt", "--domain", "example.com"});
  EXPECT_EQ(matched["status"], "matched");
  EXPECT_EQ(matched["registry_url"], "https://other.example");
  EXPECT_EQ(matched["inherited"], false);

  std::string other = vrelid::ComputeDIDKey(vrelid::GenerateKeypair().value().public_key);
  publish("_vrelid.example.com", {"vrelid=v1; controller=" + other + ";"});
  Outcome wrong = run(work_.path(), {"id", "namespace", "check-txt", "--domain", "example.com"});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.err,
            "DNS controller " + other + " does not match local controller " + controller + "\n");

  publish("_vrelid.example.com",
          {"vrelid=v1; controller=" + controller + ";", "vrelid=v1; controller=" + other + ";"});
  Outcome two = run(work_.path(), {"id", "namespace", "check-txt", "--domain", "example.com"});
  EXPECT_EQ(two.code, 1);
  EXPECT_EQ(two.err,
            "lookup _vrelid.example.com: multiple vrelid TXT records found at "
            "_vrelid.example.com\n");
}

// The first creation asks to check the record it printed: a record naming another registry is
// reported and asked about again; the published record lets the creation go on.
TEST_F(IDDNSTest, CreateVerifiesTheRecordItAskedFor) {
  std::string w = work_.path() + "/alice";
  // No record yet, then "n": cancelled, nothing written in the worktree.
  Outcome cancelled =
      run(w, {"id", "create", "--name", "alice", "--domain", "example.com"}, "\nn\n");
  EXPECT_EQ(cancelled.code, 2);
  EXPECT_NE(cancelled.err.find("Verify this DNS TXT record now? (y/n) [y]: "), std::string::npos);
  EXPECT_NE(cancelled.err.find("lookup _vrelid.example.com: "), std::string::npos) << cancelled.err;
  EXPECT_NE(cancelled.err.find("DNS verification cancelled; rerun after publishing the TXT "
                               "record or pass --skip-dns-verify"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(w + "/.vrel"));

  // A new domain: the record is served once the controller key exists. It names another
  // registry: the check says so and asks again, and "n" then cancels.
  std::string w2 = work_.path() + "/bob";
  std::unique_lock lock(mu_);
  dynamic_ = [](const std::string& name) -> std::vector<std::string> {
    if (name != "_vrelid.team.example") return {};
    auto meta = vrelconfig::LoadControllerMeta("team.example");
    if (!meta) return {};
    return {"vrelid=v1; controller=" + meta->controller_did +
            "; registry=https://elsewhere.example;"};
  };
  lock.unlock();
  Outcome retried =
      run(w2, {"id", "create", "--name", "bob", "--domain", "team.example"}, "y\nn\n");
  EXPECT_EQ(retried.code, 2);
  EXPECT_NE(retried.err.find("Verify this DNS TXT record now? (y/n) [y]: TXT registry "
                             "https://elsewhere.example does not match " +
                             stack_->RegistryURL() + "\nVerify this DNS TXT record now?"),
            std::string::npos)
      << retried.err;
  EXPECT_FALSE(fs::exists(w2 + "/.vrel"));
  // Any other answer ends the questions.
  Outcome maybe = run(work_.path() + "/carol",
                      {"id", "create", "--name", "c", "--domain", "c.example"}, "maybe\n");
  EXPECT_EQ(maybe.code, 2);
  EXPECT_NE(maybe.err.find("please answer y or n"), std::string::npos) << maybe.err;
}

// A rotation that stops after the registry accepted the new key, at each local step in turn:
// the rerun completes it and leaves a worktree whose identity, key and registry agree.
TEST_F(IDDNSTest, RotateKeyInterruptedAtEachStepThenRerun) {
  for (std::string step : {"archive", "promote", "identity", "keys", "state"}) {
    SCOPED_TRACE(step);
    std::string w = work_.path() + "/" + step;
    runJSON(work_.path(), {"id", "namespace", "prepare-controller", "--domain", "example.com"});
    json created = runJSON(w, {"id", "create", "--name", step, "--domain", "example.com"});
    ASSERT_EQ(created["status"], "created") << created.dump();

    rotation_step_hook_ = [step](std::string_view s) -> base::Result<void> {
      if (s == step) return base::Fail("injected failure");
      return {};
    };
    Outcome failed = run(w, {"id", "rotate-key"});
    EXPECT_EQ(failed.code, 1);
    EXPECT_NE(failed.err.find("registry rotation succeeded but local finalize failed: "),
              std::string::npos)
        << failed.err;
    EXPECT_NE(failed.err.find("injected failure (pending recovery state at " + w +
                              "/.vrel/rotation/pending/"),
              std::string::npos)
        << failed.err;
    rotation_step_hook_ = nullptr;

    json done = runJSON(w, {"id", "rotate-key"});
    EXPECT_EQ(done["status"], "rotated");
    EXPECT_EQ(done["old_did"], created["did_key"]);
    std::string new_did = done["new_did"];
    json shown = runJSON(w, {"id", "show"});
    EXPECT_EQ(shown["did_key"], new_did);
    EXPECT_EQ(shown["registry_current_did_key"], new_did);
    EXPECT_TRUE(fs::is_empty(w + "/.vrel/rotation/pending"));
    std::string old_base = created["did_key"];
    for (char& c : old_base) {
      if (c == ':') c = '-';
    }
    EXPECT_TRUE(fs::exists(w + "/.vrel/rotated/" + old_base + ".key"));
    // And the identity rotates again normally afterwards.
    json next = runJSON(w, {"id", "rotate-key"});
    EXPECT_EQ(next["old_did"], new_did);
  }
}

// rotate-controller asks the registry that DNS names, whatever the environment says: a
// broken record at the domain ends it before any request.
TEST_F(IDDNSTest, RotateControllerReadsDNS) {
  std::string a = vrelid::ComputeDIDKey(vrelid::GenerateKeypair().value().public_key);
  std::string b = vrelid::ComputeDIDKey(vrelid::GenerateKeypair().value().public_key);
  publish("_vrelid.example.com",
          {"vrelid=v1; controller=" + a + ";", "vrelid=v1; controller=" + b + ";"});
  Outcome r =
      run(work_.path(), {"id", "namespace", "rotate-controller", "--domain", "Example.com."});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "multiple vrelid TXT records found at _vrelid.example.com\n");
}

}  // namespace
}  // namespace id_dns_e2e
