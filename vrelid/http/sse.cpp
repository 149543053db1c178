/*
 * Turns the bytes of a response body into server-sent events. Next pulls lines from readLine,
 * which refills one fixed buffer from the body, and gathers fields until a blank line or the end
 * of input completes an event. Both work within size bounds: what is too large is counted instead
 * of stored, and the count takes the event's place in the result. Past the last bound the error is
 * kept in the stream, and each later Next returns it without reading.
 */
#include "vrelid/http/sse.h"

#include <fmt/format.h>

#include <charconv>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "vrelid/http/http.h"

namespace vrelid {

namespace {

// A decimal integer of at least 0, with an optional sign as strconv.Atoi takes it.
bool parseRetry(std::string_view v, long long* out) {
  if (v.empty()) return false;
  bool negative = false;
  if (v[0] == '+' || v[0] == '-') {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  // from_chars takes a '-' of its own, so a doubled sign must be refused here.
  if (v.empty() || v[0] < '0' || v[0] > '9') return false;
  long long n = 0;
  // The whole text must be digits, so "3s" is refused because parsing stops early, and a number
  // too large for long long is refused through ec.
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return false;
  if (negative) n = -n;
  // "-5" ends here, while "-0" passes as 0. On every refusal *out is left alone, so the caller
  // keeps its earlier value.
  if (n < 0) return false;
  *out = n;
  return true;
}

}  // namespace

namespace {

class HTTPStreamBody : public BodyReader {
 public:
  explicit HTTPStreamBody(std::unique_ptr<HTTPStream> stream) : stream_(std::move(stream)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    return stream_->Read(std::span<char>(buf, n));
  }
  base::Result<void> Close() override {
    stream_->Close();
    return {};
  }

 private:
  std::unique_ptr<HTTPStream> stream_;
};

}  // namespace

std::unique_ptr<BodyReader> NewHTTPStreamBody(std::unique_ptr<HTTPStream> stream) {
  return std::make_unique<HTTPStreamBody>(std::move(stream));
}

SSEStream::SSEStream(std::unique_ptr<BodyReader> body)
    : body_(std::move(body)), buf_(kBufferSize, '\0') {}

// Uses only body_, which reading does not reassign, and leaves the buffer and positions alone, so
// it can run while Next is blocked in a read.
base::Result<void> SSEStream::Close() {
  if (!body_) return {};
  return body_->Close();
}

base::Error SSEStream::failOverflow() {
  overflow_ = base::Error::New(fmt::format(
      "sse: event larger than {} bytes; the stream cannot be read past it", kMaxSkippedEventBytes));
  return *overflow_;
}

base::Result<bool> SSEStream::readLine(std::string* line, size_t* dropped) {
  line->clear();
  *dropped = 0;
  if (!body_) return false;
  for (;;) {
    if (pos_ < len_) {
      std::string_view avail(buf_.data() + pos_, len_ - pos_);
      size_t nl = avail.find('\n');
      size_t take = nl == std::string_view::npos ? avail.size() : nl + 1;
      // With 1,048,000 bytes held and 4,096 more to take, the sum passes 1,048,576: all 1,052,096
      // are counted and the line is emptied. From then on dropped alone sends each further piece
      // here.
      if (*dropped > 0 || line->size() + take > kMaxLineBytes) {
        // Too long to keep: counted, not stored, up to its line break.
        *dropped += line->size() + take;
        line->clear();
        if (*dropped > kMaxSkippedEventBytes) return base::Fail(failOverflow());
      } else {
        line->append(avail.substr(0, take));
      }
      pos_ += take;
      if (nl != std::string_view::npos) return true;
    }
    auto n = body_->Read(buf_.data(), buf_.size());
    if (!n) {
      // An unfinished line may still be in *line, but *dropped keeps its count, so the caller can
      // report an oversized last line.
      if (n.error().Is(ErrEOF())) return false;
      return base::Fail(n.error());
    }
    // Taken as the end of input; going round again on empty reads could loop without end.
    if (*n == 0) return false;
    pos_ = 0;
    len_ = *n;
  }
}

base::Result<SSEEvent> SSEStream::Next() {
  std::string name;
  std::vector<std::string> data;
  // An id or retry outlives a blank line that dispatches nothing, as both are reset only by a new
  // call: "id: 7", a blank line, then an event gives that event id 7.
  std::string id;
  long long retry = -1;

  auto dispatch = [&]() {
    SSEEvent ev;
    ev.event = name;
    ev.data = base::Join(data, "\n");
    ev.id = id;
    ev.retry = retry;
    return ev;
  };

  if (overflow_) return base::Fail(*overflow_);
  size_t data_bytes = 0;
  size_t skipped = 0;  // bytes of an event too large to carry, read past so far
  auto dispatchSkipped = [&]() {
    SSEEvent ev;
    ev.id = id;
    ev.retry = retry;
    ev.skipped_bytes = skipped;
    return ev;
  };
  std::string raw;
  for (;;) {
    size_t dropped = 0;
    auto got = readLine(&raw, &dropped);
    if (!got) return base::Fail(got.error());
    if (!*got) {
      if (skipped > 0 || dropped > 0) {
        skipped += dropped;
        return dispatchSkipped();
      }
      if (!name.empty() || !data.empty()) return dispatch();
      return base::Fail(ErrEOF());
    }
    at_start_ = at_start_ && dropped == 0;
    // Data already kept is added only when skipping starts, as skipped includes it afterwards: 10
    // bytes kept and a line of 1,048,583 give 1,048,593.
    if (dropped > 0) {
      // The rest of this event is read past too: without the dropped line it is not the event
      // that was sent.
      skipped += dropped + (skipped == 0 ? data_bytes : 0);
      if (skipped > kMaxSkippedEventBytes) return base::Fail(failOverflow());
      data.clear();
      name.clear();
      continue;
    }
    std::string_view line(raw);
    if (at_start_) {
      at_start_ = false;
      if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    // Tested after the byte-order mark is removed, so a mark alone on the first line counts as
    // blank.
    if (line.empty()) {
      if (skipped > 0) return dispatchSkipped();
      if (!name.empty() || !data.empty()) return dispatch();
      continue;
    }
    // Comes before the comment test, so comment lines inside a skipped event count towards the
    // bound too.
    if (skipped > 0) {
      skipped += raw.size();
      if (skipped > kMaxSkippedEventBytes) return base::Fail(failOverflow());
      continue;
    }
    if (line.front() == ':') continue;

    std::string_view field = line;
    std::string_view value;
    if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      field = line.substr(0, colon);
      value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    field = base::TrimSpace(field);
    if (field.empty()) continue;

    if (field == "data") {
      data_bytes += value.size() + 1;  // with the "\n" that joins it to the next
      // The count has one "\n" more than the joined text: "a" and "b" count 4 but join to 3 bytes.
      // The + 1 therefore admits data of exactly kMaxEventDataBytes.
      if (data_bytes > kMaxEventDataBytes + 1) {
        skipped = data_bytes;
        data.clear();
        name.clear();
        continue;
      }
      data.emplace_back(value);
    } else if (field == "event") {
      name = value;
    } else if (field == "id") {
      id = value;
    } else if (field == "retry") {
      long long n;
      if (parseRetry(value, &n)) retry = n;
    }
  }
}

}  // namespace vrelid
