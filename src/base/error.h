// Errors as values: an operator-readable text, the sentinel identities it wraps and an
// optional typed payload. Never thrown across our APIs.
#pragma once

#include <fmt/format.h>

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

// A sentinel: one global object with fixed text; identity is its address.
// Declare as `inline const ErrorKind kNotFound{"not found"};` in the owning header.
struct ErrorKind {
  std::string_view text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  // The sentinel itself: text = kind.text, identity = kind.
  Error(const ErrorKind& kind)
      : message_(kind.text), kinds_{&kind} {}  // NOLINT: implicit on purpose

  const std::string& message() const { return message_; }
  const std::string& what() const { return message_; }

  // True when this error or anything it wraps is the sentinel `kind`.
  bool Is(const ErrorKind& kind) const;

  // The typed payload, when one of type T was attached (errors.As).
  template <class T>
  const T* As() const {
    return payload_ ? std::any_cast<T>(payload_.get()) : nullptr;
  }

  // Attaches a typed payload (kept by Wrap).
  template <class T>
  Error WithPayload(T value) const {
    Error e = *this;
    e.payload_ = std::make_shared<std::any>(std::move(value));
    return e;
  }

  // A new error with text `message` that keeps this error's identities and payload
  // (fmt.Errorf with %w).
  Error Rewrite(std::string message) const {
    Error e = *this;
    e.message_ = std::move(message);
    return e;
  }

  // Adds an identity without changing the text.
  Error AlsoIs(const ErrorKind& kind) const {
    Error e = *this;
    e.kinds_.push_back(&kind);
    return e;
  }

 private:
  std::string message_;
  std::vector<const ErrorKind*> kinds_;
  std::shared_ptr<std::any> payload_;
};

// A value or the error that prevented it. [[nodiscard]] so that a dropped failure is a
// compile error (the build treats unused results as errors); discard on purpose with
// `(void)`.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}        // NOLINT
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT
};
using Status = Result<void>;

// `return Fail(err);` from a function returning Result<T> or Status.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(const ErrorKind& kind) { return Fail(Error(kind)); }
template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(Error(fmt::format(f, std::forward<Args>(args)...)));
}

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// "prefix: <err text>", keeping identity.
Error Wrap(const Error& err, std::string_view prefix);
// "<kind text>: detail" with the identity of `kind`.
Error WithDetail(const ErrorKind& kind, std::string_view detail);
inline bool IsError(const Error& err, const ErrorKind& kind) { return err.Is(kind); }

inline const ErrorKind kContextCanceled{"context canceled"};
inline const ErrorKind kDeadlineExceeded{"context deadline exceeded"};

}  // namespace vesk

template <>
struct fmt::formatter<vesk::Error> : fmt::formatter<std::string_view> {
  auto format(const vesk::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

// Propagation helpers for Result/Status.
#define VESK_CONCAT_INNER(a, b) a##b
#define VESK_CONCAT(a, b) VESK_CONCAT_INNER(a, b)

#define VESK_RETURN_IF_ERROR(expr)                                \
  do {                                                            \
    auto&& vesk_status_ = (expr);                                 \
    if (!vesk_status_) return ::vesk::Fail(vesk_status_.error()); \
  } while (0)

#define VESK_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)       \
  auto tmp = (expr);                                     \
  if (!tmp) return ::vesk::Fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)

#define VESK_ASSIGN_OR_RETURN(lhs, expr) \
  VESK_ASSIGN_OR_RETURN_IMPL(VESK_CONCAT(vesk_result_, __LINE__), lhs, expr)
