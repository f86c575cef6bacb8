#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quorvia {

// What callers need to know about a failure besides its text: the precedence and repeat rules
// of the upstream transport and the listener's cancellation handling branch on these.
enum class ErrorKind {
  Other,
  Timeout,           // a deadline or time limit passed
  Canceled,          // the request or connection was cancelled ("context canceled")
  Eof,               // clean end of a stream ("EOF")
  UnexpectedEof,     // a stream ended inside a message ("unexpected EOF")
  ServerClosedIdle,  // the upstream server closed a pooled connection while it was idle
  ClientBodyRead,    // reading the client's request body failed
  Closed,            // an operation on something already closed
};

// A failure as a value: the exact text the system reports, and a kind. Wrapping puts the
// cause after ": " and keeps the cause's kind unless told otherwise.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other)
      : text_(std::move(text)), kind_(kind) {}

  const std::string& text() const noexcept { return text_; }
  ErrorKind kind() const noexcept { return kind_; }
  bool is(ErrorKind k) const noexcept { return kind_ == k; }

  // "prefix: cause"
  Error wrap(std::string_view prefix) const {
    std::string t;
    t.reserve(prefix.size() + 2 + text_.size());
    t.append(prefix).append(": ").append(text_);
    return Error(std::move(t), kind_);
  }

  static Error eof() { return Error("EOF", ErrorKind::Eof); }
  static Error unexpectedEof() { return Error("unexpected EOF", ErrorKind::UnexpectedEof); }
  static Error canceled() { return Error("context canceled", ErrorKind::Canceled); }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::Other;
};

// Value or Error. Deliberately tiny: construct from either, test with ok(), take with value()
// or error().
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT(implicit)
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT(implicit)

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)), failed_(true) {}  // NOLINT(implicit)

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const& { assert(failed_); return err_; }
  Error&& error() && { assert(failed_); return std::move(err_); }

 private:
  Error err_;
  bool failed_ = false;
};

}  // namespace quorvia
