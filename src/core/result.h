// Error values. Every fallible operation returns Result<T>; no exception
// crosses a component boundary.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quenlark {

// What kind of failure an error is, for callers that must decide what to do
// (answer 404 or 409, retry, stop quietly). The message is for people and
// logs; nothing compares message texts to decide control flow.
enum class ErrorKind {
  kInternal,     // a fault on this side: database, command, file system
  kInvalid,      // the input is malformed or out of range
  kNotFound,     // the thing named does not exist (or no longer does)
  kConflict,     // the thing is in a state that refuses the operation
  kUnavailable,  // busy or temporarily impossible: trying later may work
  kCorrupt,      // stored or received data that should be readable is not
  kClosed,       // the component was shut down on purpose: not a failure
};

// An error is its message text and its kind. Wrapping prefixes a short
// lower-case context and keeps the kind: Wrap("create session", cause)
// reads "create session: <cause>".
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kInternal)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kInternal;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kInternal) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

inline std::unexpected<Error> Wrap(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  return std::unexpected<Error>(Error(std::move(text), cause.kind()));
}

}  // namespace quenlark
// QL_CHECK(expr): for Result<void>; returns the error from the enclosing
// function when there is one.
#define QL_CHECK(expr)                                                   \
  do {                                                                   \
    auto&& ql_check_result_ = (expr);                                    \
    if (!ql_check_result_) return std::unexpected(ql_check_result_.error()); \
  } while (0)

// QL_CHECK_WRAP(context, expr): as QL_CHECK, the error wrapped with context.
#define QL_CHECK_WRAP(context, expr)                                     \
  do {                                                                   \
    auto&& ql_check_result_ = (expr);                                    \
    if (!ql_check_result_) return ::quenlark::Wrap(context, ql_check_result_.error()); \
  } while (0)

// QL_TRY(expr): evaluates a Result; on error returns it from the enclosing
// function, otherwise yields the value (statement-expression, GCC and Clang).
#define QL_TRY(expr)                                                    \
  ({                                                                    \
    auto&& ql_try_result_ = (expr);                                     \
    if (!ql_try_result_) return std::unexpected(ql_try_result_.error()); \
    std::move(*ql_try_result_);                                         \
  })

// TRY_WRAP(context, expr): as QL_TRY, but the error is wrapped with context.
#define QL_TRY_WRAP(context, expr)                                        \
  ({                                                                      \
    auto&& ql_try_result_ = (expr);                                       \
    if (!ql_try_result_) return ::quenlark::Wrap(context, ql_try_result_.error()); \
    std::move(*ql_try_result_);                                           \
  })
