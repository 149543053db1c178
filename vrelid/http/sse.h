// Server-sent events: a line reader over a response body that yields one dispatched event per
// call. Shared by the agent event stream and the chat session stream.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace vrelid {

class HTTPStream;

// A readable, closable body. Close may be called from another thread while Read blocks; the
// blocked Read must then return (with an error or end of input).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to `n` (> 0) bytes into `buf` and returns how many (> 0); at the end of input
  // fails with ErrEOF() (vrelid/http/http.h).
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual base::Result<void> Close() = 0;
};

// A streamed HTTP response body as a BodyReader.
std::unique_ptr<BodyReader> NewHTTPStreamBody(std::unique_ptr<HTTPStream> stream);

// One dispatched server-sent event.
struct SSEEvent {
  std::string event;     // last "event" field of the block; "" when none
  std::string data;      // all "data" values joined with "\n"
  std::string id;        // last "id" field read; "" when none
  long long retry = -1;  // last valid "retry" value (milliseconds), or -1
  // More than zero: an event too large to carry was dropped here, and this record stands in for
  // it (no name, no data) with the number of bytes left unread.
  size_t skipped_bytes = 0;
};

// Reads events from a peer, so what one line or one event may hold is bounded: a line longer
// than kMaxLineBytes (its line break included) or an event whose data values add up to more
// than kMaxEventDataBytes is read past without being kept, and Next gives a record with
// skipped_bytes set in place of that event. The events around it come through as sent, so one
// oversized event does not end the stream. Only an event past kMaxSkippedEventBytes (no service
// sends one; a peer that does is not framing events) fails that Next and every later one. A
// UTF-8 byte-order mark at the very start of the stream is dropped.
class SSEStream {
 public:
  static constexpr size_t kBufferSize = 4096;
  static constexpr size_t kMaxLineBytes = 1024 * 1024;
  static constexpr size_t kMaxEventDataBytes = 4 * 1024 * 1024;
  static constexpr size_t kMaxSkippedEventBytes = 64 * 1024 * 1024;

  explicit SSEStream(std::unique_ptr<BodyReader> body);
  SSEStream(const SSEStream&) = delete;
  SSEStream& operator=(const SSEStream&) = delete;

  // The next dispatched event. At the end of input a pending event (one with a name or data)
  // is dispatched first; after that ErrEOF() of vrelid/http/http.h. Any other read error is
  // returned as is and the pending event is dropped.
  base::Result<SSEEvent> Next();

  // Closes the body; safe to call from another thread to end a blocked Next.
  base::Result<void> Close();

 private:
  // Reads one line including its "\n". Returns false at the end of input (a last line without
  // "\n" is discarded). A line longer than kMaxLineBytes is read to its end and dropped: `line`
  // is then empty and `*dropped` the bytes it held.
  base::Result<bool> readLine(std::string* line, size_t* dropped);
  // Records that the stream cannot be framed any more; returns the error every later Next gives.
  base::Error failOverflow();

  std::unique_ptr<BodyReader> body_;
  std::string buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool at_start_ = true;                 // no line read yet: a byte-order mark may come
  std::optional<base::Error> overflow_;  // an event past every bound; the stream is done
};

}  // namespace vrelid
