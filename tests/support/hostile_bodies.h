// Replies of a hostile peer for client tests: a JSON document nested far too deep, and a body far
// too long that is made as it is sent (never held in memory) and counts what the client took.
// Header-only; link the test with cpp-httplib.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace testsupport {

// "[[[...]]]" nested `depth` levels deep.
inline std::string DeepJSON(size_t depth = 100000) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// How many body bytes a streamed reply handed to the connection.
struct SentCounter {
  std::atomic<size_t> bytes{0};
};

inline constexpr size_t kHugeBodyBytes = size_t{512} * 1024 * 1024;

// Answers with `status` and a body of `total` bytes: `prefix`, then 'x' to the end, sent in
// 64 KiB chunks as the client reads them. A client that stops reading ends the stream early.
inline void StreamHugeBody(httplib::Response& res, int status, const std::string& prefix,
                           std::shared_ptr<SentCounter> sent, size_t total = kHugeBodyBytes) {
  res.status = status;
  res.set_content_provider(total, "application/json",
                           [prefix, sent](size_t offset, size_t length, httplib::DataSink& sink) {
                             std::string chunk(std::min<size_t>(length, 64 * 1024), 'x');
                             for (size_t i = 0; i < chunk.size() && offset + i < prefix.size();
                                  ++i) {
                               chunk[i] = prefix[offset + i];
                             }
                             if (!sink.write(chunk.data(), chunk.size())) return false;
                             sent->bytes += chunk.size();
                             return true;
                           });
}

}  // namespace testsupport
