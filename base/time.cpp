/*
 * Converts times and durations to and from text, and subtracts times without overflow. Both
 * timestamp formatters split a time into UTC calendar fields through toCivil. Parsing a timestamp
 * goes the other way in a fixed order: layout first, then field ranges, then whether the result
 * fits SysTime. Durations are read and printed as an unsigned magnitude with the sign held apart,
 * which gives the most negative value a representation. Text that cannot be parsed comes back as a
 * failed Result, and no state is kept between calls.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>
#include <limits>

#include "base/strings.h"

namespace base {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// UTC calendar fields of one instant. `nanos` lies in 0..999999999 and counts forward from the
// second, before 1970 too.
struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;
};

Civil toCivil(SysTime t) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder. Half a
  // second before the epoch gives secs 0 and frac -500000000; the borrow makes that secs -1 and
  // frac 500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // The same borrow for days: secs -1 gives day 0 and rem -1, which become day -1 and rem 86399,
  // or 23:59:59 on 1969-12-31.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(rem / 3600),
               static_cast<unsigned>(rem % 3600 / 60),
               static_cast<unsigned>(rem % 60),
               frac};
}

std::string formatBase(const Civil& c) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

// Reads exactly `n` decimal digits at `pos`, without sign or space. It checks the bounds itself,
// and `*out` is written only on success.
bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

SysTime SystemNow() { return std::chrono::system_clock::now(); }

std::string FormatRFC3339(SysTime t) { return formatBase(toCivil(t)) + "Z"; }

std::string FormatRFC3339Nano(SysTime t) {
  Civil c = toCivil(t);
  std::string out = formatBase(c);
  if (c.nanos != 0) {
    // Leading zeros hold the place value: 5000 becomes "000005000" and is then trimmed to
    // "000005".
    std::string frac = fmt::format("{:09}", c.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

Result<SysTime> ParseRFC3339(std::string_view text) {
  auto bad = [&]() { return Fail(fmt::format("parse time {}: not RFC 3339", Quote(text))); };
  int year, month, day, hour, minute, second;
  // The size test has to come before the first direct index into `text`. Twenty characters is the
  // shortest valid form: nineteen of date and time, then "Z".
  if (!digits(text, 0, 4, &year) || text.size() < 20 || text[4] != '-' ||
      !digits(text, 5, 2, &month) || text[7] != '-' || !digits(text, 8, 2, &day) ||
      (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, &hour) || text[13] != ':' ||
      !digits(text, 14, 2, &minute) || text[16] != ':' || !digits(text, 17, 2, &second)) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (text[pos] == '.') {
    ++pos;
    size_t start = pos;
    // Weight of the next fraction digit. It reaches 0 after nine digits, so further ones are read
    // but cut, not rounded.
    int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (scale > 0) {
        nanos += (text[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  if (pos >= text.size()) return bad();
  int offset_minutes = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int oh, om;
    if (!digits(text, pos + 1, 2, &oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    // `pos` must still point at the sign here, so it moves on only afterwards.
    offset_minutes = (oh * 60 + om) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return bad();
  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                                  std::chrono::day{unsigned(day)}};
  // Refuses a day the month lacks; sys_days would carry 2026-02-30 over into March.
  if (!ymd.ok()) return bad();
  // The offset is subtracted to reach UTC: 14:34 at +02:00 is 14 hours plus 34 - 120 = -86
  // minutes, which is 12:34.
  auto tp = std::chrono::sys_days{ymd} + std::chrono::hours{hour} +
            std::chrono::minutes{minute - offset_minutes} + seconds{second};
  // SysTime counts nanoseconds in 64 bits (years 1678 to 2262); refuse what it cannot hold
  // rather than wrap around.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  int64_t secs = duration_cast<seconds>(tp.time_since_epoch()).count();
  // The bound stops a full second inside the limit, which leaves room to add `nanos` below.
  if (secs > kMaxSeconds || secs < -kMaxSeconds) {
    return Fail(fmt::format("parse time {}: out of range", Quote(text)));
  }
  return SysTime(duration_cast<SysTime::duration>(seconds{secs} + nanoseconds{nanos}));
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&]() { return Fail("time: invalid duration " + Quote(orig)); };
  // Everything is counted in unsigned nanoseconds: the magnitude of the most negative duration
  // (2^63) is one more than the largest positive one.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "+0" and "-0" need no unit either.
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalid();
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    size_t i = 0;
    uint64_t whole = 0;
    while (i < s.size() && isDigit(s[i])) {
      // Equivalent to whole * 10 + digit > kLimit, but asked before multiplying, so the product
      // cannot wrap.
      if (whole > (kLimit - (s[i] - '0')) / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
    }
    bool any = i > 0;
    std::string_view fraction;
    if (i < s.size() && s[i] == '.') {
      size_t start = ++i;
      while (i < s.size() && isDigit(s[i])) ++i;
      fraction = s.substr(start, i - start);
      any = any || !fraction.empty();
    }
    // One side of the point may be empty, as in "5.s" or ".5s", but not both.
    if (!any) return invalid();
    // The unit runs to the next digit or point, so a stray space becomes part of it: "1s " fails
    // on the unknown unit "s ".
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Fail("time: missing unit in duration " + Quote(orig));
    uint64_t mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      mult = 1'000;
    } else if (unit == "ms") {
      mult = 1'000'000;
    } else if (unit == "s") {
      mult = 1'000'000'000;
    } else if (unit == "m") {
      mult = 60'000'000'000;
    } else if (unit == "h") {
      mult = 3'600'000'000'000;
    } else {
      return Fail("time: unknown unit " + Quote(unit) + " in duration " + Quote(orig));
    }
    if (whole > kLimit / mult) return invalid();
    uint64_t value = whole * mult;
    // floor(0.fraction * mult), exactly: long multiplication of the fraction's digits by the
    // unit from the last digit up; what carries past the point is the whole nanoseconds.
    // The carry stays below `mult`, so nothing here can overflow.
    uint64_t carry = 0;
    // For ".25ms" the 5 gives 5 * 1000000 / 10 = 500000, then the 2 gives (2000000 + 500000) / 10
    // = 250000.
    for (size_t k = fraction.size(); k-- > 0;) {
      carry = (static_cast<uint64_t>(fraction[k] - '0') * mult + carry) / 10;
    }
    if (carry > kLimit - value) return invalid();
    value += carry;
    // Subtracting from the limit avoids a wrap: two parts of 2^63 would add up to 2^64, which is 0
    // in 64 bits.
    if (value > kLimit - total) return invalid();
    total += value;
    s.remove_prefix(u);
  }
  if (neg) {
    // 2^63 does not fit a positive int64_t, so it cannot be cast and negated like the other
    // magnitudes.
    if (total == kLimit) return Duration(std::numeric_limits<int64_t>::min());
    return Duration(-static_cast<int64_t>(total));
  }
  if (total == kLimit) return invalid();
  return Duration(static_cast<int64_t>(total));
}

Duration SubSaturating(SysTime a, SysTime b) {
  Duration::rep diff;
  if (__builtin_sub_overflow(a.time_since_epoch().count(), b.time_since_epoch().count(), &diff) ||
      diff == std::numeric_limits<Duration::rep>::min()) {
    // `diff` cannot be trusted for the sign after an overflow, so the order of the two times
    // decides it.
    return a > b ? Duration::max() : -Duration::max();
  }
  return Duration(diff);
}

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating the minimum would overflow. Adding 1 first gives 2^63 - 1 after negation, and the
  // unsigned + 1 restores 2^63.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  auto fraction = [](uint64_t v, int prec) {
    // v has `prec` fractional digits; drop trailing zeros.
    uint64_t p = 1;
    for (int i = 0; i < prec; ++i) p *= 10;
    std::string out = std::to_string(v / p);
    uint64_t frac = v % p;
    if (frac != 0) {
      // Padding to `prec` digits keeps the zeros after the point: 1001000 with prec 6 leaves frac
      // 1000, padded to "001000", for "1.001".
      std::string f = fmt::format("{:0{}}", frac, prec);
      while (f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out;
  };
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      out = fraction(u, 3) + "\xC2\xB5s";
    } else {
      out = fraction(u, 6) + "ms";
    }
  } else {
    uint64_t secs_ns = u % 60'000'000'000ULL;
    uint64_t mins = u / 60'000'000'000ULL;
    out = fraction(secs_ns, 9) + "s";
    if (mins > 0) {
      uint64_t hours = mins / 60;
      mins %= 60;
      // Parts are put in front from the smallest up, and zero minutes stay once there are hours:
      // 3600 seconds grows from "0s" to "0m0s" to "1h0m0s".
      out = std::to_string(mins) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace base
