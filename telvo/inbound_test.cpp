/*
 * Pins the exact text a reader sees for senders that could not be checked, going from an
 * envelope's two unchecked fields to one reason per message, and from a read's reasons to a single
 * warning.
 */
#include "telvo/inbound.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace telvo {
namespace {

// A read's warning names what each registry did instead of answering, once, and counts every
// message left unread for it; a message whose registry gave no reason reads as not answering.
TEST(UncheckedSendersWarningTest, SaysWhatEachRegistryDid) {
  SignedEnvelope tls;
  tls.sender_unchecked_at = "https://r1.test";
  tls.sender_unchecked_why = "registry https://r1.test: SSL certificate problem: self-signed";
  SignedEnvelope team;
  team.sender_unchecked_at = "http://r2.test";
  team.sender_unchecked_why = "registry http://r2.test does not know team core:example.com";
  // With a registry but no reason set, the text has to be built from the address alone.
  SignedEnvelope silent;
  silent.sender_unchecked_at = "http://r3.test";
  SignedEnvelope checked;

  EXPECT_EQ(UncheckedReason(silent), "registry http://r3.test did not answer");
  EXPECT_EQ(UncheckedReason(checked), "");

  const struct {
    const char* name;
    // Pointers into the envelopes above, so one envelope can be listed twice to stand for two
    // messages with the same cause.
    std::vector<const SignedEnvelope*> read;
    std::string warning;
  } cases[] = {
      {"none left unread", {&checked, &checked}, ""},
      {"one, a TLS failure",
       {&checked, &tls},
       "Warning: the sender of 1 message cannot be checked yet: registry https://r1.test: SSL "
       "certificate problem: self-signed; it stays unread and will be checked again on the next "
       "read"},
      {"several, each cause named once",
       {&team, &silent, &checked, &team},
       "Warning: the sender of 3 messages cannot be checked yet: registry http://r2.test does not "
       "know team core:example.com; registry http://r3.test did not answer; they stay unread and "
       "will be checked again on the next read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> reasons;
    // Checked messages add a blank entry, which must not be counted: the last case passes four
    // reasons, one blank, and expects 3 messages but only two causes, since the team reason
    // repeats.
    for (const auto* e : c.read) reasons.push_back(UncheckedReason(*e));
    EXPECT_EQ(UncheckedSendersWarning(reasons), c.warning);
  }
}

}  // namespace
}  // namespace telvo
