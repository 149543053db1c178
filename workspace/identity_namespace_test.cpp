// The namespace rules of identity creation: the _vrelid TXT value and the domain checks.
#include "workspace/identity_namespace.h"

#include <gtest/gtest.h>

#include "base/cli_error.h"

namespace workspace {
namespace {

TEST(IdentityNamespaceTest, DNSRecordValue) {
  EXPECT_EQ(IDCreateDNSRecordValue("did:key:zA", ""), "vrelid=v1; controller=did:key:zA;");
  EXPECT_EQ(IDCreateDNSRecordValue("did:key:zA", " https://registry.telvo.dev "),
            "vrelid=v1; controller=did:key:zA;");
  EXPECT_EQ(IDCreateDNSRecordValue("did:key:zA", "https://reg.example"),
            "vrelid=v1; controller=did:key:zA; registry=https://reg.example;");
}

// The flag lets through the name "local" but not single-label names in general, so "intranet" is
// refused even with it set. The first case shows blanks, upper case and the trailing dot being
// removed.
TEST(IdentityNamespaceTest, DomainRules) {
  struct Case {
    std::string in;
    bool allow_local;
    std::string want;  // "" = refused
    std::string err;
  };
  const Case cases[] = {
      {" Example.COM. ", false, "example.com", ""},
      {"", false, "", "--domain is required"},
      {"a/b.com", false, "", "--domain must not contain '/'"},
      {"local", false, "", "--domain must be a fully qualified domain name"},
      {"local", true, "local", ""},
      {"intranet", true, "", "--domain must be a fully qualified domain name"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeIDCreateDomain(c.in, c.allow_local);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Message(), c.err);
      // Checked before the exit code is read, because As gives a null pointer when the error is of
      // another type.
      ASSERT_NE(got.error().As<base::CLIError>(), nullptr);
      EXPECT_EQ(got.error().As<base::CLIError>()->ExitCode(), 2);
    } else {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace workspace
