// Fixed-window rate limiting per key.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace gateway {

using base::Duration;
using base::SysTime;

struct RateLimit {
  int64_t count = 0;
  base::Duration window{0};
};
// "N/s", "N/m", "N/h" and their long forms; empty gives count 0 (no limit).
base::Result<RateLimit> ParseRateLimit(std::string_view text);

class RateLimiter {
 public:
  explicit RateLimiter(base::NowFunc now = nullptr);
  base::Result<bool> Allow(std::string_view key, std::string_view limit);
  size_t Windows();

 private:
  struct Window {
    base::SysTime start{};
    base::Duration length{0};
    int64_t count = 0;
  };
  std::mutex mu_;
  base::NowFunc now_;
  std::map<std::string, Window, std::less<>> windows_;
  base::SysTime next_sweep_{};
};

}  // namespace gateway
