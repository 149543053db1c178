#include "base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64Test, EncodesAllFourForms) {
  const std::string data = "\xfb\xff\x01";
  EXPECT_EQ(Base64Encode(data, Base64::kStd), "+/8B");
  EXPECT_EQ(Base64Encode(data, Base64::kURL), "-_8B");
  EXPECT_EQ(Base64Encode("ab", Base64::kStd), "YWI=");
  EXPECT_EQ(Base64Encode("ab", Base64::kStdRaw), "YWI");
  EXPECT_EQ(Base64Encode("a", Base64::kURL), "YQ==");
  EXPECT_EQ(Base64Encode("a", Base64::kURLRaw), "YQ");
  EXPECT_EQ(Base64Encode(""), "");
}

TEST(Base64Test, DecodeIsStrictAboutForm) {
  EXPECT_EQ(Base64Decode("YWI=", Base64::kStd).value(), "ab");
  EXPECT_EQ(Base64Decode("YWI", Base64::kStdRaw).value(), "ab");
  EXPECT_EQ(Base64Decode("-_8B", Base64::kURLRaw).value(), "\xfb\xff\x01");
  struct Case {
    const char* text;
    Base64 form;
  } bad[] = {
      {"YWI=", Base64::kStdRaw},  // padding in the unpadded form
      {"YWI", Base64::kStd},      // missing padding
      {"-_8B", Base64::kStd},     // URL alphabet in the standard form
      {"+/8B", Base64::kURLRaw},  // standard alphabet in the URL form
      {"YW I", Base64::kStdRaw},  // white space
      {"Y", Base64::kStdRaw},     // impossible length
      {"YWJ", Base64::kStdRaw},   // non-zero trailing bits
  };
  for (const auto& c : bad) EXPECT_FALSE(Base64Decode(c.text, c.form).has_value()) << c.text;
}

}  // namespace
}  // namespace base
