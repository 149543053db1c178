/*
 * Exercises error wrapping, lookup along the cause chain and the TRY macro. Small helper functions
 * fail on negative input with a wrapped sentinel, so the tests can check both the text and the
 * identity that reach the caller.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct HeldError {
  int code;
  std::string Message() const { return fmt::format("held {}", code); }
};

const Error& ErrNotFound() {
  static const Error e = Error::New("not found");
  return e;
}

Result<int> parsePositive(int v) {
  if (v < 0) return Fail(Errorf("parse {}: {}", v, ErrNotFound()));
  return v;
}

Result<int> doubled(int v) {
  int x = TRY(parsePositive(v));
  return x * 2;
}

// The error of a Result<int> leaves through a Result<void>, since TRY passes on just the error.
Result<void> checkOnly(int v) {
  TRY(parsePositive(v));
  return {};
}

TEST(ErrorTest, WrapKeepsIdentityAndDetailsThroughTheChain) {
  Error typed = Error::From(HeldError{7});
  // The string argument is only formatted; `typed` is the Error argument and becomes the cause.
  // `outer` therefore reaches the detail two links down.
  Error wrapped = Errorf("lock {}: {}", "a", typed);
  Error outer = Wrapf("acquire", wrapped);

  EXPECT_EQ(outer.Message(), "acquire: lock a: held 7");
  EXPECT_TRUE(outer.Is(typed));
  EXPECT_FALSE(outer.Is(ErrNotFound()));
  ASSERT_NE(outer.As<HeldError>(), nullptr);
  EXPECT_EQ(outer.As<HeldError>()->code, 7);
  EXPECT_EQ(Error::New("x").As<HeldError>(), nullptr);

  // Two errors with equal text are still different errors.
  EXPECT_FALSE(Error::New("not found").Is(ErrNotFound()));
  // Errorf without an Error argument wraps nothing.
  EXPECT_EQ(Errorf("plain {}", 1).Cause(), nullptr);
}

TEST(ErrorTest, TryPropagatesAndUnwraps) {
  EXPECT_EQ(doubled(4).value(), 8);
  auto r = doubled(-1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "parse -1: not found");
  EXPECT_TRUE(r.error().Is(ErrNotFound()));
  EXPECT_TRUE(checkOnly(1).has_value());
  EXPECT_FALSE(checkOnly(-2).has_value());
}

}  // namespace
}  // namespace base
