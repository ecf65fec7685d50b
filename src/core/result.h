#pragma once
// Result<T>: a value or an error. Outcome<T>: a value and an error, for operations
// that can fail after doing something (the bridge then sends both).
//
// TRY(expr) evaluates a Result<T> or an Error; on failure it returns the error from
// the enclosing function (which returns Error, Result<U> or Outcome<U>), otherwise it
// yields the value (nothing for an Error).

#include <expected>
#include <utility>

#include "core/error.h"

namespace vel::core {

template <class T>
using Result = std::expected<T, Error>;

template <class T>
struct Outcome {
  T value{};
  Error error;
};

namespace detail {

// What TRY returns on failure: converts to whatever the enclosing function returns.
struct Failure {
  Error error;
  operator Error() const& { return error; }
  operator Error() && { return std::move(error); }
  template <class T>
  operator std::expected<T, Error>() && {
    return std::unexpected(std::move(error));
  }
  template <class T>
  operator Outcome<T>() && {
    return Outcome<T>{T{}, std::move(error)};
  }
};

inline bool failed(const Error& e) {
  return static_cast<bool>(e);
}
template <class T>
bool failed(const std::expected<T, Error>& r) {
  return !r.has_value();
}

inline Error errorOf(Error&& e) {
  return std::move(e);
}
template <class T>
Error errorOf(std::expected<T, Error>&& r) {
  return std::move(r).error();
}

inline void valueOf(Error&&) {}
template <class T>
T valueOf(std::expected<T, Error>&& r) {
  return std::move(r).value();
}
inline void valueOf(std::expected<void, Error>&&) {}

}  // namespace detail

// Wraps an error for returning from a function whose result type is Result<T>.
inline std::unexpected<Error> fail(Error e) {
  return std::unexpected(std::move(e));
}

}  // namespace vel::core

namespace vel {
using core::fail;
using core::Outcome;
using core::Result;
}  // namespace vel

#define TRY(expr)                                                    \
  ({                                                                 \
    auto&& vel_try_result_ = (expr);                                 \
    if (::vel::core::detail::failed(vel_try_result_))                \
      return ::vel::core::detail::Failure{                           \
          ::vel::core::detail::errorOf(std::move(vel_try_result_))}; \
    ::vel::core::detail::valueOf(std::move(vel_try_result_));        \
  })
