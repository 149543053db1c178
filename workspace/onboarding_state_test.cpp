// A new signing key's file: kept whenever the other side may hold the key.
#include "workspace/onboarding_state.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/temp_dir.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http_errors.h"

namespace workspace {
namespace {

// Each case saves a key in a fresh directory, replays its steps and passes its error to Failed,
// then checks whether the file survived and what the returned error says.
TEST(NewSigningKeyFileTest, RemovedOnlyWhenNothingCanHoldTheKey) {
  const std::string key(64, '\x01');
  auto refused = base::Error::From(vrelid::RegistryError{409, "taken", "", ""}, "http 409: taken");
  auto down = vrelid::NewAPIError(503, "");
  auto lost = base::Error::New("Post \"http://x/signup\": connection reset by peer");
  struct Case {
    const char* name;
    std::vector<char> steps;  // 's' Sending, 'b' Bound, 'r' Refused
    base::Error err;
    bool kept;
  } cases[] = {
      {"failed before any step", {}, lost, false},
      {"step refused outright", {'s'}, refused, false},
      {"reply lost", {'s'}, lost, true},
      {"server error", {'s'}, down, true},
      {"refused, then a local failure", {'s', 'r'}, lost, false},
      {"bound, then a refusal", {'s', 'b', 's'}, refused, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    auto f = NewSigningKeyFile::Save(dir.path(), key);
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    EXPECT_EQ(f->path(), dir.Join(".vrel/signing.key"));
    EXPECT_EQ(dir.Mode(".vrel/signing.key"), 0600u);
    for (char step : c.steps) {
      if (step == 's') f->Sending();
      if (step == 'b') f->Bound();
      if (step == 'r') f->Refused();
    }
    base::Error out = f->Failed(c.err);
    EXPECT_EQ(dir.Exists(".vrel/signing.key"), c.kept);
    if (c.kept) {
      EXPECT_EQ(out.Message(), c.err.Message() + " (the new signing key stays in " +
                                   dir.Join(".vrel/signing.key") + ": the other side may hold it)");
      // The file stores the seed, so the comparison covers the first 32 of the 64 bytes.
      EXPECT_EQ(vrelid::LoadSigningKey(dir.Join(".vrel/signing.key")).value().substr(0, 32),
                key.substr(0, 32));
    } else {
      EXPECT_EQ(out.Message(), c.err.Message());
    }
    // Adding the path to the message must not lose the status, which callers can still read from
    // the returned error.
    EXPECT_EQ(vrelid::HTTPStatusCode(out), vrelid::HTTPStatusCode(c.err));
  }
}

}  // namespace
}  // namespace workspace
