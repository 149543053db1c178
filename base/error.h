// Error values: a message a user can read, a cause chain, and typed details that callers
// branch on. Errors are cheap to copy (one shared node); a copy keeps the identity of the
// original, which is what Is() compares against a sentinel.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace base {

class Error {
 public:
  // A fresh error with its own identity; use it for sentinels and leaf errors.
  static Error New(std::string message);

  // `message` is the full text shown to users (it normally already includes the cause's text);
  // `cause` stays reachable through Is/As/Cause.
  static Error Wrap(std::string message, Error cause);

  // An error carrying a typed detail. T must expose `std::string Message() const`, unless a
  // message is given.
  template <class T>
  static Error From(T detail) {
    std::string msg = detail.Message();
    return From(std::move(detail), std::move(msg));
  }
  template <class T>
  static Error From(T detail, std::string message) {
    auto n = std::make_shared<Node>();
    n->message = std::move(message);
    n->detail = std::make_shared<const std::decay_t<T>>(std::move(detail));
    n->detail_type = &typeid(std::decay_t<T>);
    return Error(std::move(n));
  }
  // A typed detail that also wraps a cause: As<T>() finds the detail, Is() and Cause() the
  // cause.
  template <class T>
  static Error From(T detail, std::string message, Error cause) {
    auto n = std::make_shared<Node>();
    n->message = std::move(message);
    n->cause = std::make_shared<const Error>(std::move(cause));
    n->detail = std::make_shared<const std::decay_t<T>>(std::move(detail));
    n->detail_type = &typeid(std::decay_t<T>);
    return Error(std::move(n));
  }

  const std::string& Message() const { return node_->message; }

  // The wrapped cause, or nullptr.
  const Error* Cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // True when this error or any error in its cause chain is `target` (same identity).
  bool Is(const Error& target) const;

  // The first detail of type T along the cause chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (e->node_->detail_type != nullptr && *e->node_->detail_type == typeid(T)) {
        return static_cast<const T*>(e->node_->detail.get());
      }
    }
    return nullptr;
  }

  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const void> detail;
    const std::type_info* detail_type = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// A value or an error. [[nodiscard]]: a call whose error is dropped does not compile; a caller
// that really means to ignore one says so with `(void)`.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// Shorthand for returning an error from a function that returns a Result.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}

namespace internal {
template <class T>
constexpr bool kIsError = std::is_same_v<std::decay_t<T>, Error>;

template <class... Args>
const Error* LastError(const Args&... args) {
  const Error* found = nullptr;
  (
      [&](const auto& a) {
        if constexpr (kIsError<decltype(a)>) found = &a;
      }(args),
      ...);
  return found;
}
}  // namespace internal

// Formats a message with {fmt}. When an argument is an Error, its text is formatted in place
// and the new error wraps it (the last such argument), so callers can still find it with Is/As.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::string msg = fmt::vformat(fmt::string_view(f), fmt::make_format_args(args...));
  if (const Error* cause = internal::LastError(args...)) {
    return Error::Wrap(std::move(msg), *cause);
  }
  return Error::New(std::move(msg));
}

// Adds lower-case context in front of an error: "context: cause".
inline Error Wrapf(std::string_view context, const Error& cause) {
  return Error::Wrap(fmt::format("{}: {}", context, cause.Message()), cause);
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};

// Unwraps a Result or returns its error from the enclosing function (which must return a
// Result of any type). Evaluates to the value (or void).
#define TRY(...)                                                                 \
  ({                                                                             \
    auto _try_result = (__VA_ARGS__);                                            \
    if (!_try_result.has_value()) [[unlikely]]                                   \
      return ::std::unexpected<::base::Error>(::std::move(_try_result).error()); \
    ::base::internal_try::Take(::std::move(_try_result));                        \
  })

namespace base::internal_try {
template <class T>
T Take(std::expected<T, Error>&& r) {
  return std::move(*r);
}
inline void Take(std::expected<void, Error>&&) {}
}  // namespace base::internal_try
