// A session whose two members, "alice" and "bob", are bound by `vrel init` and also spoken for
// through the client library, each with its own team certificate: for tests that fill the stack
// faster than commands would, then read it back through the commands.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "clientsetup/client.h"
#include "telvo/client.h"
#include "tests/e2e/session.h"

namespace e2e {

class TwoClientSession : public Session {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartWith({})); }

  // The stack (started with `stack_args`), both members bound, and their clients.
  void StartWith(const std::vector<std::string>& stack_args) {
    env_.emplace("USER", "tester");
    ASSERT_NO_FATAL_FAILURE(StartStack(stack_args));
    alice_dir_ = bind("alice");
    bob_dir_ = bind("bob");
    alice_ = clientOf(alice_dir_);
    bob_ = clientOf(bob_dir_);
    ASSERT_TRUE(alice_ && bob_);
  }

  std::unique_ptr<telvo::Client> clientOf(const std::string& dir) {
    auto c = clientsetup::ResolveCertificateClient(dir, stack_->ServiceURL(), "default:local");
    EXPECT_TRUE(c && c->has_value()) << (c ? "no workspace" : c.error().Message());
    if (!c || !c->has_value()) return nullptr;
    return std::make_unique<telvo::Client>(std::move(**c));
  }

  base::Context ctx_ = base::Context::Background();
  std::string alice_dir_, bob_dir_;
  std::unique_ptr<telvo::Client> alice_, bob_;
};

}  // namespace e2e
