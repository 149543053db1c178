// Where a client's background diagnostics go: a program's --debug output, or nowhere.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>

namespace clientsetup {

class DebugLog {
 public:
  DebugLog() = default;
  // No sink: every line is dropped.
  DebugLog(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  explicit DebugLog(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}

  // Formats and writes one line when there is a sink.
  template <class... Args>
  void operator()(fmt::format_string<Args...> f, Args&&... args) const {
    if (sink_) sink_(fmt::vformat(fmt::string_view(f), fmt::make_format_args(args...)));
  }

 private:
  std::function<void(std::string_view)> sink_;
};

}  // namespace clientsetup
