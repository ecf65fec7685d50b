#pragma once
// Result<T>: a value or an error. Outcome<T>: a value and an error, for operations
// that can fail after doing something (the bridge then sends both).
//
// TRY(expr) evaluates a Result<T> or an Error; on failure it returns the error from
// the enclosing function (which returns Error, Result<U> or Outcome<U>), otherwise it
// yields the value (nothing for an Error).
//
// MUST(expr) is for calls that cannot fail unless this program is wrong (a wait on a
// context that never ends, a record that always encodes): on failure it aborts with
// the error's text, otherwise it yields the value.
//
// Errors, Results and Outcomes are [[nodiscard]]: a result that is dropped on purpose
// says why at the place it is dropped.

#include <expected>
#include <utility>

#include "core/error.h"

namespace vel::core {

template <class T>
struct Outcome;

namespace detail {

// What TRY returns on failure: converts to whatever the enclosing function returns.
struct Failure {
  Error error;
  operator Error() const& { return error; }
  operator Error() && { return std::move(error); }
  template <class T>
  operator Outcome<T>() && {
    return Outcome<T>{T{}, std::move(error)};
  }
};

}  // namespace detail

// std::expected<T, Error> that the compiler refuses to see dropped.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
  // What TRY returns on failure. A constructor rather than a conversion of Failure's
  // own, so that it wins over the value constructor of a T that takes anything.
  Result(detail::Failure&& f) : Base(std::unexpect, std::move(f.error)) {}
};

template <class T>
struct [[nodiscard]] Outcome {
  T value{};
  Error error;
};

namespace detail {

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

// Reports a MUST that failed and aborts.
[[noreturn]] void mustFailed(const char* expr, const char* file, int line, const Error& e);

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

#define MUST(expr)                                                                                \
  ({                                                                                              \
    auto&& vel_must_result_ = (expr);                                                             \
    if (::vel::core::detail::failed(vel_must_result_))                                            \
      ::vel::core::detail::mustFailed(#expr, __FILE__, __LINE__,                                  \
                                      ::vel::core::detail::errorOf(std::move(vel_must_result_))); \
    ::vel::core::detail::valueOf(std::move(vel_must_result_));                                    \
  })
