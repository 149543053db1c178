// Response bodies for stream tests: one that hands out a fixed text, one that blocks until closed.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "vrelid/http/http.h"

namespace testsupport {

// A body that hands out its text `chunk` bytes at a time, then an optional error.
class StringBody : public vrelid::BodyReader {
 public:
  explicit StringBody(std::string text, size_t chunk = 4096,
                      std::optional<base::Error> err = std::nullopt)
      : text_(std::move(text)), chunk_(chunk), err_(std::move(err)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == text_.size()) {
      if (err_) return base::Fail(*err_);
      return base::Fail(vrelid::ErrEOF());
    }
    size_t take = std::min({n, chunk_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }
  base::Result<void> Close() override { return {}; }

 private:
  std::string text_;
  size_t chunk_;
  size_t pos_ = 0;
  std::optional<base::Error> err_;
};

// A body that blocks in Read until it is closed.
class BlockingBody : public vrelid::BodyReader {
 public:
  base::Result<size_t> Read(char*, size_t) override {
    std::unique_lock lock(mu_);
    reading_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_; });
    return base::Fail("read on closed response body");
  }
  base::Result<void> Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  void WaitReading() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reading_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool reading_ = false;
  bool closed_ = false;
};

}  // namespace testsupport
