#pragma once
// Small text helpers and a type-safe printf-like formatter (g++ 12 has no
// std::format). Verbs: %s %v (any value), %d (integer), %q (quoted text),
// %x (lower-case hex of an integer), %.Nf (fixed decimals), %w (an Error, kept
// as the cause by errorf/wrap), %% (a percent sign).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/error.h"

namespace vel::core {

class FormatArg {
 public:
  template <class T>
  requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)&&std::is_signed_v<T> FormatArg(T v)
      : v_(static_cast<int64_t>(v)) {}
  template <class T>
  requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)&&std::is_unsigned_v<T> FormatArg(T v)
      : v_(static_cast<uint64_t>(v)) {}
  FormatArg(bool v) : v_(v) {}
  FormatArg(double v) : v_(v) {}
  FormatArg(const char* v) : v_(std::string_view(v)) {}
  FormatArg(std::string_view v) : v_(v) {}
  FormatArg(const std::string& v) : v_(std::string_view(v)) {}
  FormatArg(const Error& v) : v_(&v) {}

  using Value = std::variant<int64_t, uint64_t, bool, double, std::string_view, const Error*>;
  const Value& value() const { return v_; }

 private:
  Value v_;
};

// Formats `pattern` with `args`; the first %w argument, if any, is stored in *cause.
std::string formatArgs(std::string_view pattern, const std::vector<FormatArg>& args,
                       Error* cause = nullptr);

template <class... Args>
std::string format(std::string_view pattern, const Args&... args) {
  return formatArgs(pattern, {FormatArg(args)...});
}

// Like Go's fmt.Errorf: a %w argument becomes the new error's cause.
template <class... Args>
Error errorf(std::string_view pattern, const Args&... args) {
  Error cause;
  std::string text = formatArgs(pattern, {FormatArg(args)...}, &cause);
  return Error::make<TextError>(std::move(text), std::move(cause));
}

// wrap("已导入 Magpie，但……：%w", cause): the message with the cause's text in
// place of %w, keeping the cause in the chain.
template <class... Args>
Error wrap(std::string_view pattern, const Args&... args) {
  return errorf(pattern, args...);
}

// Go's %q: a double-quoted string with escapes.
std::string quote(std::string_view s);
// Go's %v of a float64 (shortest representation that reads back the same).
std::string formatFloat(double v);

std::string trim(std::string_view s);     // removes ASCII and Unicode white space at both ends
std::string toLower(std::string_view s);  // ASCII only
std::string toUpper(std::string_view s);  // ASCII only
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Replaces every occurrence of `from` (non-empty) with `to`.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// A whole base-10 signed 64-bit integer (optional sign, no blanks), or nullopt.
[[nodiscard]] std::optional<int64_t> parseInt64(std::string_view s);
// A whole decimal floating-point number as Go's strconv.ParseFloat(s, 64) reads
// ordinary decimal text (no blanks, no hex, no underscores), or nullopt.
[[nodiscard]] std::optional<double> parseFloat(std::string_view s);

}  // namespace vel::core

namespace vel {
using core::errorf;
using core::format;
using core::wrap;
}  // namespace vel
