// JSON read from peers and the two canonical writers: any text parses within the nesting bound
// or fails cleanly, and the canonical text of a value is a fixed point (it parses to a value
// with the same canonical text).
#include "base/json.h"

#include <string>

#include "fuzz/fuzz_target.h"
#include "vrelid/encoding/canonical_json.h"
#include "vrelid/encoding/wire_json.h"

namespace wire = vrelid::wire;

VREL_FUZZ_TARGET(json) {
  bool shallow = wire::CheckJSONDepth(input).has_value();
  auto value = wire::Parse(input);
  FUZZ_CHECK(shallow || !value, "a document past the nesting bound was parsed");
  (void)wire::ParseOrdered(input);
  (void)wire::CheckRawJSON("metadata", input);

  // The fixed-field writer's escaping is total: it accepts any bytes.
  std::string escaped = vrelid::jsonStringValue(input);
  auto as_string = wire::Parse(escaped);
  FUZZ_CHECK(as_string && as_string->is_string(), escaped);
  std::string general;
  vrelid::writeCanonicalJSONString(general, input);
  auto general_string = wire::Parse(general);
  FUZZ_CHECK(general_string && general_string->is_string(), general);

  if (!value) return;
  (void)wire::Dump(*value);
  auto canonical = vrelid::CanonicalJSONValue(*value);
  if (!canonical) return;
  auto reparsed = wire::Parse(*canonical);
  FUZZ_CHECK(reparsed.has_value(), *canonical);
  auto again = vrelid::CanonicalJSONValue(*reparsed);
  FUZZ_CHECK(again && *again == *canonical, *canonical);
}
