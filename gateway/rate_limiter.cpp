// Fixed-window rate limiting per key. A window that has closed says nothing more than a new key
// would, so closed windows are dropped now and then instead of being kept for the process's life.
#include "gateway/rate_limiter.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/strings.h"

namespace gateway {

base::Result<RateLimit> ParseRateLimit(std::string_view text) {
  std::string s = base::Trimmed(text);
  if (s.empty()) return RateLimit{};
  auto pieces = base::Split(s, "/");
  if (pieces.size() != 2) return base::Fail("rate limit must be N/s, N/m, or N/h");
  std::string_view count_text = base::TrimSpace(pieces[0]);
  if (count_text.empty()) return base::Fail("rate limit count is missing (N/s, N/m, or N/h)");
  // Only decimal digits, with an optional sign: "1e3" or "0x10" would otherwise read as the
  // digits before the letter, and "1_000" as nothing.
  std::string_view digits = count_text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) {
    size_t dot = digits.find('.');
    bool fraction =
        dot != std::string_view::npos && digits.size() > 1 &&
        digits.find('.', dot + 1) == std::string_view::npos &&
        std::all_of(digits.begin(), digits.end(), [&](char c) { return c == '.' || isDigit(c); });
    // "0.5/m" would read as 0 (no requests at all) or as no limit; neither is what was meant.
    if (fraction) return base::Fail("rate limit count must be a whole number");
    return base::Fail(fmt::format("rate limit count {} is not a whole number in decimal digits",
                                  base::Quote(count_text)));
  }
  if (negative) return base::Fail("rate limit count must be positive");
  int64_t count = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (ec == std::errc::result_out_of_range) {
    // A count past what the limiter can hold is no limit it could keep, nor a count below one.
    return base::Fail(fmt::format("rate limit count {} is out of range", digits));
  }
  if (ec != std::errc() || end != digits.data() + digits.size() || count < 1) {
    return base::Fail("rate limit count must be positive");
  }
  pieces[1] = base::ToLowerASCII(pieces[1]);
  std::string_view unit = base::TrimSpace(pieces[1]);
  Duration window{0};
  if (unit == "s" || unit == "sec" || unit == "second") {
    window = std::chrono::seconds(1);
  } else if (unit == "m" || unit == "min" || unit == "minute") {
    window = std::chrono::minutes(1);
  } else if (unit == "h" || unit == "hour") {
    window = std::chrono::hours(1);
  } else {
    return base::Fail("rate limit window must be s, m, or h");
  }
  return RateLimit{count, window};
}

RateLimiter::RateLimiter(base::NowFunc now) : now_(now ? std::move(now) : base::SystemNow) {}

base::Result<bool> RateLimiter::Allow(std::string_view key, std::string_view limit_text) {
  RateLimit limit = TRY(ParseRateLimit(limit_text));
  if (limit.count == 0) return true;
  SysTime now = now_();
  std::lock_guard lock(mu_);
  if (now >= next_sweep_) {
    std::erase_if(windows_, [&](const auto& kv) {
      return now >= base::AddSaturating(kv.second.start, kv.second.length);
    });
    next_sweep_ = now + std::chrono::minutes(1);
  }
  Window& w = windows_[std::string(key)];
  if (w.start == SysTime{} || now >= base::AddSaturating(w.start, limit.window)) {
    w.start = now;
    w.count = 0;
  }
  w.length = limit.window;
  if (w.count < limit.count) {
    ++w.count;
    return true;
  }
  return false;
}

size_t RateLimiter::Windows() {
  std::lock_guard lock(mu_);
  return windows_.size();
}

}  // namespace gateway
