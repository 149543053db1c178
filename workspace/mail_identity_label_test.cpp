// The identity labels of messages.
#include "workspace/mail_identity_label.h"

#include <gtest/gtest.h>

namespace workspace {
namespace {

TEST(SenderLabel, AddressThenStableIdThenDIDThenAliasThenFallback) {
  struct Case {
    std::string alias, address, stable, did, fallback, want;
  };
  const Case cases[] = {
      {"bob", "acme/bob", "did:vrel:bob", "did:key:z6Mk", "x", "acme/bob"},
      {"bob", "  ", "did:vrel:bob", "did:key:z6Mk", "x", "did:vrel:bob"},
      {"bob", "", "", " did:key:z6Mk ", "x", "did:key:z6Mk"},
      {" bob ", "", "", "", "x", "bob"},
      {"", "", "", "", " target ", "target"},
      {"", " ", "", "\t", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PreferredIdentityDisplayLabel(c.alias, c.address, c.stable, c.did, c.fallback),
              c.want)
        << c.want;
  }
}

// A local team member goes by its alias whatever its mail's address and DID fields hold; a
// sender with a global identity, or one the service names no agent for, by the usual order.
TEST(SenderLabel, MailSenderIsOneLabelPerSender) {
  struct Case {
    std::string agent, alias, address, stable, did, want;
  };
  const Case cases[] = {
      {"a1", "gina", "gina", "", "did:key:z6Mkg", "gina"},
      {"a1", "gina", "", "", "did:key:z6Mkg", "gina"},
      {"a1", "gina", "local/gina", "", "did:key:z6Mkg", "gina"},
      {"a1", " gina ", "", "", "", "gina"},
      {"a1", "ga", "example.org/ga", "did:vrel:ga", "did:key:z6Mka", "example.org/ga"},
      {"", "example.org/ga", "example.org/ga", "did:vrel:ga", "did:key:z6Mka", "example.org/ga"},
      {"", "did:key:z6Mkx", "", "", "did:key:z6Mkx", "did:key:z6Mkx"},
      {"a1", "", "", "", "did:key:z6Mkg", "did:key:z6Mkg"},
      // The service's alias does not follow a signed address that names someone else.
      {"a1", "alice", "local/carol", "", "did:key:z6Mkc", "local/carol"},
      {"a1", "alice", "carol", "", "did:key:z6Mkc", "carol"},
      {"a1", "Carol", "local/carol", "", "did:key:z6Mkc", "Carol"},
      {"a1", "carol", "did:key:z6Mkc", "", "did:key:z6Mkc", "carol"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MailSenderLabel(c.agent, c.alias, c.address, c.stable, c.did), c.want)
        << c.alias << " " << c.address;
  }
}

TEST(SenderLabel, UniqueDIDsKeepFirstSpellingIgnoringCase) {
  EXPECT_EQ(UniqueIdentityDIDs({" did:vrel:A ", "", "did:vrel:a", "did:key:z"}),
            (std::vector<std::string>{"did:vrel:A", "did:key:z"}));
}

}  // namespace
}  // namespace workspace
