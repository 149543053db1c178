// A service URL from a repository's dotenv file against the worktree's bound one.
#include "vrelconfig/dotenv_origin.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/cli_error.h"
#include "base/strings.h"
#include "tests/support/scoped_env.h"

namespace vrelconfig {
namespace {

TEST(DotenvServiceURLTest, OnlyTheBoundSchemeHostPortAndPathPass) {
  struct Case {
    const char* bound;
    const char* from_file;
    const char* refused_for;  // nullptr when accepted
  } cases[] = {
      // The same service written differently.
      {"https://svc.test", "https://svc.test:443/", nullptr},
      {"http://svc.test:80", "http://SVC.test", nullptr},
      {"https://svc.test/api/", "https://svc.test/api", nullptr},
      {"https://svc.test:08443", "https://svc.test:8443", nullptr},
      // A file may not drop TLS, even on the bound host and port.
      {"https://svc.test", "http://svc.test", "another scheme"},
      {"https://svc.test:8443", "http://svc.test:8443", "another scheme"},
      {"https://svc.test", "https://evil.test", "another host"},
      {"https://svc.test", "https://svc.test:8443", "another port"},
      {"http://svc.test", "http://svc.test:443", "another port"},
      {"https://svc.test/api", "https://svc.test/other", "another path"},
      {"https://svc.test/api", "https://svc.test", "another path"},
      {"https://svc.test", "svc.test", "not a service URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bound) + " <- " + c.from_file);
    testsupport::ScopedEnv env("TELVO_URL", c.from_file);
    RecordDotenvValue("TELVO_URL", ".env", c.from_file);
    auto r = CheckDotenvServiceURL(c.bound);
    if (c.refused_for == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    const auto* cli = r.error().As<base::CLIError>();
    ASSERT_NE(cli, nullptr);
    EXPECT_EQ(cli->ExitCode(), 2);
    EXPECT_NE(r.error().Message().find(std::string("(") + c.refused_for + ")"), std::string::npos)
        << r.error().Message();
  }

  // The message names both services in full, the default port made explicit.
  testsupport::ScopedEnv env("TELVO_URL", "http://svc.test/");
  RecordDotenvValue("TELVO_URL", ".env", "http://svc.test/");
  auto r = CheckDotenvServiceURL("https://svc.test");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "refusing TELVO_URL from .env: it names \"http://svc.test:80\" (another scheme), but "
            "this worktree is bound to \"https://svc.test:443\"; API keys, certificates and "
            "signed requests go only to a service chosen by you (remove TELVO_URL from .env, or "
            "run `export TELVO_URL=http://svc.test/` to choose it yourself)");

  // The same value from the real environment is the user's own choice.
  testsupport::ScopedEnv real("TELVO_URL", "http://elsewhere.test");
  EXPECT_TRUE(CheckDotenvServiceURL("https://svc.test").has_value());
}

// One rule for both URLs, bound directory or not: the file's value passes only when it names the
// endpoint the environment set before any file was read, or the directory's binding; with
// neither it is refused too.
TEST(DotenvURLTest, AFileURLIsHeldToTheEnvironmentAndTheBinding) {
  struct Case {
    const char* key;
    const char* bound;  // the binding's URL ("" unbound)
    const char* env;    // the environment's value before the files ("" none)
    const char* file;
    const char* but;  // nullptr when accepted, else what follows "but " in the refusal
  } cases[] = {
      {"TELVO_URL", "", "", "http://x.test",
       "neither the environment nor a binding of this "
       "directory names one to hold it to"},
      {"TELVO_URL", "", "http://x.test:80/", "http://X.test", nullptr},
      {"TELVO_URL", "", "https://y.test", "http://x.test",
       "the environment sets \"https://y.test:443\""},
      {"TELVO_URL", "https://b.test", "https://y.test", "https://b.test:443/", nullptr},
      {"TELVO_URL", "https://b.test", "https://y.test", "https://y.test", nullptr},
      {"TELVO_URL", "https://b.test", "https://y.test", "https://x.test",
       "this worktree is bound to \"https://b.test:443\" and the environment sets "
       "\"https://y.test:443\""},
      {"VRELID_REGISTRY_URL", "", "", "https://r.test",
       "neither the environment nor a binding "
       "of this directory names one to hold it "
       "to"},
      {"VRELID_REGISTRY_URL", "https://r.test", "", "https://r.test/", nullptr},
      {"VRELID_REGISTRY_URL", "https://r.test", "https://e.test", "https://x.test",
       "this directory was set up with \"https://r.test:443\" and the environment sets "
       "\"https://e.test:443\""},
      // An empty or blank value is a choice too: in place of the user's exported URL it would
      // take the binding's or the built-in default service. With nothing exported it changes
      // nothing.
      {"TELVO_URL", "", "https://y.test", "", "the environment sets \"https://y.test:443\""},
      {"TELVO_URL", "", "https://y.test", "  ", "the environment sets \"https://y.test:443\""},
      {"TELVO_URL", "https://y.test", "https://y.test", "",
       "the environment sets \"https://y.test:443\""},
      {"TELVO_URL", "https://b.test", "https://y.test", "\t",
       "the environment sets \"https://y.test:443\""},
      {"TELVO_URL", "", "", "", nullptr},
      {"TELVO_URL", "https://b.test", "", " ", nullptr},
      {"TELVO_URL", "", " ", "", nullptr},
      {"VRELID_REGISTRY_URL", "", "https://e.test", "",
       "the environment sets \"https://e.test:443\""},
      {"VRELID_REGISTRY_URL", "https://r.test", "https://e.test", "  ",
       "the environment sets \"https://e.test:443\""},
      {"VRELID_REGISTRY_URL", "", "", "", nullptr},
      {"VRELID_REGISTRY_URL", "https://r.test", "", " ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}={} bound {} env {}", c.key, c.file, c.bound, c.env));
    RecordEnvironmentValue(c.key, c.env);
    testsupport::ScopedEnv env(c.key, c.file);
    RecordDotenvValue(c.key, ".env.telvo", c.file);
    bool service = std::string_view(c.key) == "TELVO_URL";
    auto r = service ? CheckDotenvServiceURL(c.bound) : CheckDotenvRegistryURL(c.bound);
    RecordEnvironmentValue(c.key, "");
    if (c.but == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().As<base::CLIError>()->ExitCode(), 2);
    EXPECT_NE(r.error().Message().find(fmt::format("but {};", c.but)), std::string::npos)
        << r.error().Message();
    if (base::IsBlank(c.file)) {
      EXPECT_NE(r.error().Message().find(": it names none (an empty value), but "),
                std::string::npos)
          << r.error().Message();
      EXPECT_NE(
          r.error().Message().find(fmt::format("run `export {}=` to choose it yourself)", c.key)),
          std::string::npos)
          << r.error().Message();
      continue;
    }
    EXPECT_NE(r.error().Message().find(
                  fmt::format("run `export {}={}` to choose it yourself)", c.key, c.file)),
              std::string::npos)
        << r.error().Message();
  }

  // The whole refusal of an empty value.
  RecordEnvironmentValue("TELVO_URL", "https://mine.test");
  testsupport::ScopedEnv env("TELVO_URL", "");
  RecordDotenvValue("TELVO_URL", ".env.telvo", "");
  auto r = CheckDotenvServiceURL("");
  RecordEnvironmentValue("TELVO_URL", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "refusing TELVO_URL from .env.telvo: it names none (an empty value), but the "
            "environment sets \"https://mine.test:443\"; API keys, certificates and signed "
            "requests go only to a service chosen by you (remove TELVO_URL from .env.telvo, or "
            "run `export TELVO_URL=` to choose it yourself)");
}

}  // namespace
}  // namespace vrelconfig
