// RFC 3339 timestamps in UTC and Go-style duration text ("1h30m", "250ms", "1.5s").
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using SysTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// A replaceable source of the current time.
using NowFunc = std::function<SysTime()>;
SysTime SystemNow();

// "2006-01-02T15:04:05Z": whole seconds, UTC.
std::string FormatRFC3339(SysTime t);
// "2006-01-02T15:04:05.999999999Z": UTC with the fraction's trailing zeros removed (and no
// fraction at all when it is zero).
std::string FormatRFC3339Nano(SysTime t);
// Accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)"; "t" and "z" are accepted as well.
Result<SysTime> ParseRFC3339(std::string_view text);

// Go's time.ParseDuration: a sequence of decimal numbers with units ns, us, µs, ms, s, m, h,
// with an optional sign; "0" alone is allowed.
Result<Duration> ParseDuration(std::string_view text);
// Go's Duration.String(): "30s", "1m30s", "1h0m0s", "250ms", "1.5µs", "0s".
std::string FormatDuration(Duration d);

// a - b, held at plus or minus Duration::max() (never Duration::min(), so the result can be
// negated): two times a peer may send can lie up to 584 years apart, twice what a Duration
// counts.
Duration SubSaturating(SysTime a, SysTime b);

// t + d, held at the clock's first or last instant instead of overflowing: a duration read from
// the environment or a peer can reach 292 years, past the end of a nanosecond clock.
template <class Clock>
std::chrono::time_point<Clock, Duration> AddSaturating(std::chrono::time_point<Clock, Duration> t,
                                                       Duration d) {
  using Point = std::chrono::time_point<Clock, Duration>;
  Duration::rep sum;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) {
    return d.count() > 0 ? Point::max() : Point::min();
  }
  return Point(Duration(sum));
}

}  // namespace base
