// The project's one result type: either a value or one fixed text.
//
// Every operation that can fail in a way the user or a peer may see returns a Result. The text is
// the system's own message, produced by the function that fails, and is passed on unchanged or
// replaced by the caller with a text of its own. Broken invariants are not Results: they stop the
// program (see fatal.h).
//
// A Result is a plain value type: it may be copied and moved between threads like its T.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace qv {

// The failure side of a Result, kept as its own type so that `return Error{"..."}` reads plainly
// and a Result<std::string> cannot mix up its value and its error.
struct Error {
  std::string message;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const {
    assert(!ok());
    return std::get<1>(state_).message;
  }
  // Moves the failure out, to hand it on as the caller's own Result of another type.
  Error take_error() {
    assert(!ok());
    return std::get<1>(std::move(state_));
  }

 private:
  std::variant<T, Error> state_;
};

// A Result with no value: success, or one text.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : failed_(true), message_(std::move(error.message)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const {
    assert(failed_);
    return message_;
  }
  Error take_error() {
    assert(failed_);
    return Error{std::move(message_)};
  }

 private:
  bool failed_ = false;
  std::string message_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace qv

// Propagates a failure: evaluates `expr` (a Result), returns its error from the calling function
// when it failed, and otherwise continues.
#define QV_TRY_STATUS(expr)                        \
  do {                                             \
    auto qv_try_result_ = (expr);                  \
    if (!qv_try_result_.ok()) return qv_try_result_.take_error(); \
  } while (false)
