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

TEST(SenderLabel, UniqueDIDsKeepFirstSpellingIgnoringCase) {
  EXPECT_EQ(UniqueIdentityDIDs({" did:vrel:A ", "", "did:vrel:a", "did:key:z"}),
            (std::vector<std::string>{"did:vrel:A", "did:key:z"}));
}

}  // namespace
}  // namespace workspace
