// RFC 3339 times and Go-style durations: parsing any text fails cleanly, and whatever parses
// formats to a text that parses back to the same value.
#include "base/time.h"

#include "fuzz/fuzz_target.h"
#include "vrelid/identity/did_log.h"
#include "vrelid/identity/encryption_key.h"

VREL_FUZZ_TARGET(time) {
  auto t = base::ParseRFC3339(input);
  if (t) {
    auto again = base::ParseRFC3339(base::FormatRFC3339Nano(*t));
    FUZZ_CHECK(again && *again == *t, base::FormatRFC3339Nano(*t));
    auto secs = base::ParseRFC3339(base::FormatRFC3339(*t));
    FUZZ_CHECK(secs.has_value(), base::FormatRFC3339(*t));
    (void)base::SubSaturating(*t, base::SysTime::min());
    (void)base::SubSaturating(base::SysTime::max(), *t);
  }
  (void)vrelid::parseContractTime(input);
  (void)vrelid::requireCanonicalLogTimestamp(input);

  if (auto d = base::ParseDuration(input)) {
    std::string text = base::FormatDuration(*d);
    auto again = base::ParseDuration(text);
    FUZZ_CHECK(again && *again == *d, text);
    if (t) (void)base::AddSaturating(*t, *d);
  }
}
