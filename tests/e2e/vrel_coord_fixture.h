// A team of two agents for the coordination commands end to end: one vrel-stack, and the
// directories of "alice" and "bob" bound to it by `vrel init`, each run as the user would.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/stack_process.h"
#include "tests/e2e/vrel_runner.h"
#include "tests/support/temp_dir.h"

namespace coorde2e {

class TwoAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto stack = e2e::StackProcess::Start();
    ASSERT_TRUE(stack.has_value()) << stack.error().Message();
    stack_ = std::move(*stack);
    alice_ = bind("alice");
    bob_ = bind("bob");
  }

  // `vrel <args>` in `cwd`, with the user's home and the stack's URLs (or another service).
  e2e::VrelRun run(const std::string& cwd, const std::vector<std::string>& args,
                   const std::string& service_url = "") {
    e2e::VrelOptions o;
    o.cwd = cwd;
    o.env.emplace("HOME", home_.path());
    o.env.emplace("TELVO_URL", service_url.empty() ? stack_->ServiceURL() : service_url);
    o.env.emplace("VRELID_REGISTRY_URL", stack_->RegistryURL());
    o.env.emplace("USER", "tester");
    auto r = e2e::RunVrel(args, o);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.value_or(e2e::VrelRun{});
  }

  e2e::VrelRun alice(const std::vector<std::string>& args) { return run(alice_, args); }
  e2e::VrelRun bob(const std::vector<std::string>& args) { return run(bob_, args); }

  // Runs a command that must succeed and returns its standard output.
  std::string ok(const std::string& cwd, const std::vector<std::string>& args) {
    auto r = run(cwd, args);
    EXPECT_EQ(r.code, 0) << args[0] << " " << (args.size() > 1 ? args[1] : "") << ": " << r.err;
    return r.out;
  }

  std::string dir(const std::string& name) {
    std::string d = work_.Join(name);
    std::filesystem::create_directories(d);
    return d;
  }

  std::string bind(const std::string& alias) {
    std::string d = dir(alias);
    auto r = run(d, {"init", "--alias", alias, "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    return d;
  }

  testsupport::TempDir home_{"vrel-home"};
  testsupport::TempDir work_{"vrel-work"};
  std::unique_ptr<e2e::StackProcess> stack_;
  std::string alice_;
  std::string bob_;
};

}  // namespace coorde2e
