// PEM text of single blocks: a "-----BEGIN <type>-----" line, the bytes in standard base64 in
// lines of 64 characters, and the matching END line. Headers are not used.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vrelid {

struct PemBlock {
  std::string type;
  std::string bytes;
};

std::string PemEncode(std::string_view type, std::string_view bytes);

// The first well-formed block in `text`; text before it and anything after it are ignored.
// A block with headers or with a body that is not valid base64 is skipped. nullopt when there is
// no well-formed block.
std::optional<PemBlock> PemDecodeFirst(std::string_view text);

}  // namespace vrelid
