/*
 * Builds and takes apart text: a printf-like formatter over typed arguments, quoting, trimming,
 * case change, splitting, joining, replacing and strict number parsing. formatArgs walks its
 * pattern once and hands each argument to appendValue, appendHex, quote or snprintf according to
 * the verb, while doubles without a floating-point verb go through formatFloat. trim scans forward
 * with isSpaceAt and backward with spaceBefore, which reuses the same test. The functions keep no
 * state between calls and return new strings rather than views into their input. The parsers
 * answer nullopt unless the whole input is a number.
 */
#include "core/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace vel::core {
namespace {

// Appends the default form of a value, whatever verb led here. The last branch takes what the
// listed types leave over and calls message() through it, so a new alternative in Value that is
// not a pointer to something with message() needs a branch of its own.
void appendValue(std::string& out, const FormatArg::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          out += formatFloat(x);
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          out += x;
        } else {
          out += x->message();
        }
      },
      v);
}

// Integers become lower-case hex without a prefix, and strings become two digits per byte, so "AZ"
// gives 415a. Other types fall back to appendValue. The buffer holds more than the 16 digits a
// 64-bit value can need, which is why ec is not looked at.
void appendHex(std::string& out, const FormatArg::Value& v) {
  char buf[32];
  if (auto* i = std::get_if<int64_t>(&v)) {
    if (*i < 0) {
      out += '-';
      // The sign is written by hand and the magnitude negated as unsigned, so -255 gives -ff and
      // the smallest int64_t, whose negation does not fit in int64_t, still comes out right.
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, -static_cast<uint64_t>(*i), 16);
      out.append(buf, p);
      return;
    }
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(*i), 16);
    out.append(buf, p);
  } else if (auto* u = std::get_if<uint64_t>(&v)) {
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, *u, 16);
    out.append(buf, p);
  } else if (auto* s = std::get_if<std::string_view>(&v)) {
    static const char digits[] = "0123456789abcdef";
    for (unsigned char c : *s) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  } else {
    appendValue(out, v);
  }
}

// Tests whether a white space character starts at byte i and stores its byte length in len. len is
// written only when the result is true, and i must be below s.size().
bool isSpaceAt(std::string_view s, size_t i, size_t& len) {
  unsigned char c = s[i];
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
    len = 1;
    return true;
  }
  // U+0085 and U+00A0 (two bytes), U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
  // U+205F, U+3000 (three bytes): the Unicode white space Go's TrimSpace removes.
  if (c == 0xC2 && i + 1 < s.size()) {
    unsigned char d = s[i + 1];
    if (d == 0x85 || d == 0xA0) {
      len = 2;
      return true;
    }
  }
  if (i + 2 < s.size()) {
    unsigned char d = s[i + 1], e = s[i + 2];
    if ((c == 0xE1 && d == 0x9A && e == 0x80) ||
        (c == 0xE2 && d == 0x80 &&
         ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF)) ||
        (c == 0xE2 && d == 0x81 && e == 0x9F) || (c == 0xE3 && d == 0x80 && e == 0x80)) {
      len = 3;
      return true;
    }
  }
  return false;
}

// Length of the white space that ends at byte `end` (exclusive), or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  // Tries a start one, two, then three bytes back. isSpaceAt sees the whole of s, not just the
  // part before `end`, so the length must equal the width: a 0xC2 just before `end` followed by
  // 0xA0 after it reports length 2 at width 1 and is refused.
  for (size_t width = 1; width <= 3 && width <= end; ++width) {
    size_t len = 0;
    if (isSpaceAt(s, end - width, len) && len == width) return width;
  }
  return 0;
}

}  // namespace

// Arguments are consumed in order, one per verb, and surplus ones are ignored. A lone % at the end
// of the pattern is copied as it is. Unknown verbs print the default form.
std::string formatArgs(std::string_view pattern, const std::vector<FormatArg>& args, Error* cause) {
  std::string out;
  out.reserve(pattern.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c != '%' || i + 1 == pattern.size()) {
      out += c;
      continue;
    }
    char verb = pattern[++i];
    int precision = -1;
    if (verb == '.') {
      precision = 0;
      // Reads the digits after the dot: "%.3f" gives 3 and "%.f" gives 0. The precision affects
      // only f and g; other verbs drop it.
      while (i + 1 < pattern.size() && pattern[i + 1] >= '0' && pattern[i + 1] <= '9') {
        precision = precision * 10 + (pattern[++i] - '0');
      }
      // A pattern that ends inside a precision, such as "%.2", is treated as the verb v.
      verb = i + 1 < pattern.size() ? pattern[++i] : 'v';
    }
    if (verb == '%') {
      out += '%';
      continue;
    }
    // A verb without an argument leaves a visible mark instead of failing: "%d" with no arguments
    // gives %!d(MISSING).
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const auto& v = args[next++].value();
    switch (verb) {
      case 'q':
        if (auto* s = std::get_if<std::string_view>(&v)) {
          out += quote(*s);
        } else {
          appendValue(out, v);
        }
        break;
      case 'x':
        appendHex(out, v);
        break;
      case 'f':
      case 'g': {
        double d = 0;
        if (auto* f = std::get_if<double>(&v))
          d = *f;
        else if (auto* i64 = std::get_if<int64_t>(&v))
          d = static_cast<double>(*i64);
        else if (auto* u64 = std::get_if<uint64_t>(&v))
          d = static_cast<double>(*u64);
        else {
          appendValue(out, v);
          break;
        }
        char buf[64];
        // Without a precision both verbs use six, as printf does: 1.5 gives 1.500000 with f and
        // 1.5 with g.
        std::snprintf(buf, sizeof buf, verb == 'f' ? "%.*f" : "%.*g", precision < 0 ? 6 : precision,
                      d);
        out += buf;
        break;
      }
      case 'w':
        // Copies the first wrapped error to the caller. A cause that is already set is kept, so
        // later %w verbs add only their text, and a null cause means the caller does not want it.
        if (auto* e = std::get_if<const Error*>(&v); e && cause && !*cause) *cause = **e;
        appendValue(out, v);
        break;
      default:
        appendValue(out, v);
    }
  }
  return out;
}

// Wraps the text in double quotes and escapes quotes, backslashes and ASCII control characters, so
// byte 0x01 becomes \x01. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
std::string quote(std::string_view s) {
  std::string out = "\"";
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += digits[c >> 4];
          out += digits[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string formatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Shortest round-trip digits in scientific form, then laid out the way Go's %v does:
  // plain notation for exponents from -4 to 20, exponent notation otherwise.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // The text is split into sign, digits and exponent: -123.45 arrives as -1.2345e+02 and leaves
  // neg true, digits 12345 and exp 2. The decimal point belongs after digit exp + 1.
  std::string sci(buf, p);
  size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  std::string mant = sci.substr(0, e);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  std::string out = neg ? "-" : "";
  // 1e21 ends here as 1e+21, while 1e20 is written out with its twenty zeros. The exponent has at
  // least two digits.
  if (exp < -4 || exp >= 21) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
    return out;
  }
  if (exp < 0) {
    // 0.00012 has exp -4 and digits 12, so three zeros go between the point and the digits.
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    // A whole number is padded up to the units place: 1500 has digits 15 and exp 3, so two zeros
    // follow and no point is written.
    out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  return out;
}

std::string trim(std::string_view s) {
  size_t b = 0, len = 0;
  while (b < s.size() && isSpaceAt(s, b, len)) b += len;
  size_t e = s.size();
  // Stops at b, so text made only of white space gives an empty string.
  while (e > b) {
    size_t w = spaceBefore(s, e);
    if (w == 0) break;
    e -= w;
  }
  return std::string(s.substr(b, e - b));
}

// Changes ASCII letters only; other bytes, including those of UTF-8 sequences, stay as they are,
// whatever the locale.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

// Empty pieces are kept, so the result has one element more than there are separators: "a,,b"
// gives a, an empty string and b, and empty input gives one empty string. join with the same
// separator restores the input.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty `from` would match at every start without advancing, and the loop would not end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(from, start);
    if (p == std::string_view::npos) break;
    out += s.substr(start, p - start);
    out += to;
    // Continues after the match in the input, so inserted text is not searched again and matches
    // do not overlap: replacing aa by b in aaa gives ba.
    start = p + from.size();
  }
  out += s.substr(start);
  return out;
}

std::optional<int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  // from_chars takes a leading minus but no plus, so the plus is skipped here, and the next check
  // keeps "+-5" from passing as -5.
  if (s[0] == '+') i = 1;
  if (i == s.size() || (i == 1 && s[1] == '-')) return std::nullopt;
  int64_t out = 0;
  auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), out);
  // Trailing characters, as in "12a", and values outside int64_t both give nullopt. Leading white
  // space is not skipped either.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return out;
}

std::optional<double> parseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '+') ? 1 : 0;
  // One sign at most: "+-1" is no number.
  if (i == s.size() || s[i] == '+' || (i == 1 && s[i] == '-')) return std::nullopt;
  std::string_view body = s.substr(i);
  // Go accepts "inf", "infinity" and "nan" in any case; nothing else spelled out.
  std::string low = toLower(body);
  if (low == "inf" || low == "+inf" || low == "infinity") return HUGE_VAL;
  if (low == "-inf" || low == "-infinity") return -HUGE_VAL;
  if (low == "nan") return NAN;
  // from_chars also understands spellings such as nan(...), so only characters of a decimal number
  // may reach it. Their order is left to from_chars and the end check below.
  for (char c : body) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+')) {
      return std::nullopt;
    }
  }
  double out = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), out);
  // A number outside the range of double, such as 1e999, gives nullopt rather than infinity.
  if (ec != std::errc() || p != body.data() + body.size()) return std::nullopt;
  return out;
}

}  // namespace vel::core
