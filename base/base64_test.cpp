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

TEST(Base64Test, LongTextAndErrorPlace) {
  EXPECT_EQ(Base64Encode("The quick brown fox jumps over the lazy dog"),
            "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZw==");
  EXPECT_EQ(Base64Decode("VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZw==").value(),
            "The quick brown fox jumps over the lazy dog");
  EXPECT_EQ(Base64Decode("YWJjZG!l", Base64::kStdRaw).error().Message(),
            "illegal base64 data at input byte 6");
  EXPECT_EQ(Base64Decode("YWJjZGV!", Base64::kStdRaw).error().Message(),
            "illegal base64 data at input byte 7");
}

// Encoding and decoding in place give what the ordinary forms give, for every tail length and
// for bytes on both sides of 0x80.
TEST(Base64Test, InPlaceMatchesOrdinary) {
  for (Base64 form : {Base64::kStd, Base64::kStdRaw, Base64::kURL, Base64::kURLRaw}) {
    for (size_t n = 0; n < 14; ++n) {
      std::string bytes;
      for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i * 37 + 250));
      const std::string text = Base64Encode(bytes, form);
      ASSERT_EQ(text.size(), Base64EncodedSize(n, form));
      std::string buf = bytes;
      buf.resize(text.size());
      Base64EncodeInPlace(buf.data(), n, form);
      EXPECT_EQ(buf, text) << n;
      EXPECT_EQ(Base64Decode(text, form).value(), bytes) << n;
      size_t got = Base64DecodeTo(buf, form, buf.data()).value();
      EXPECT_EQ(buf.substr(0, got), bytes) << n;
    }
  }
}

}  // namespace
}  // namespace base
