// Server-sent event framing over a body that arrives in pieces of changing size, and the agent
// events read from what it dispatches. The whole stream is consumed: framing either yields
// events until the end or fails for good, and every event's data stays within its bound.
#include "vrelid/http/sse.h"

#include <algorithm>
#include <memory>

#include "fuzz/fuzz_target.h"
#include "vrelid/http/http.h"
#include "vrelid/service/agent_event.h"

namespace {

// Hands out the input in reads of 1, 2, 3, ... up to 700 bytes and around again, so that lines
// and byte-order marks are split at every kind of place.
class PiecewiseBody : public vrelid::BodyReader {
 public:
  explicit PiecewiseBody(std::string_view data) : data_(data) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (data_.empty()) return base::Fail(vrelid::ErrEOF());
    step_ = step_ % 700 + 1;
    size_t k = std::min({n, step_, data_.size()});
    std::copy_n(data_.data(), k, buf);
    data_.remove_prefix(k);
    return k;
  }
  base::Result<void> Close() override { return {}; }

 private:
  std::string_view data_;
  size_t step_ = 0;
};

}  // namespace

VREL_FUZZ_TARGET(sse) {
  vrelid::SSEStream stream(std::make_unique<PiecewiseBody>(input));
  // Each event consumes at least one line break, so the stream ends within this many calls.
  for (size_t i = 0; i <= input.size() + 1; ++i) {
    auto event = stream.Next();
    if (!event) return;
    FUZZ_CHECK(event->data.size() <= vrelid::SSEStream::kMaxEventDataBytes, "event too large");
    (void)vrelid::ParseAgentEvent(*event);
  }
  FUZZ_CHECK(false, "the stream did not end");
}
