/*
 * Splits JSON text into tokens and checks its grammar without building any values. Tokenizer::next
 * skips white space and hands back one token as a half-open byte range, leaving strings, numbers
 * and literals to their own scanners; Tokenizer::value pulls tokens from it until one complete
 * value has closed. All of them advance the shared position at_, so calls consume the text in
 * order. checkValue applies this to a whole text, while decodeString runs the tokenizer over a
 * single string token before turning its escapes into UTF-8.
 */
#include "core/json_tokens.h"

#include <vector>

#include "core/text.h"

namespace vel::core::json {

namespace {

// Exactly the four characters JSON allows between tokens; std::isspace would also accept vertical
// tab and form feed.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `at`, or -1.
int hex4(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    int d = hexValue(text[i]);
    if (d < 0) return -1;
    // Most significant digit first: "00e9" runs through 0, 0, 14 and 14 * 16 + 9 = 233.
    v = v * 16 + d;
  }
  return v;
}

// Length of the well-formed UTF-8 sequence (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF) of two or more bytes at `at`, or 0.
size_t utf8Length(std::string_view text, size_t at) {
  // Past the end this yields 0x100, which lies outside every range tested below, so a sequence cut
  // short by the end of the text fails without separate bounds checks. The cast keeps bytes from
  // 0x80 up positive where char is signed.
  auto byte = [&](size_t i) -> unsigned {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0x100;
  };
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    unsigned b = byte(i);
    return b >= lo && b <= hi;
  };
  unsigned b0 = byte(at);
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall through to 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(at + 1) ? 2 : 0;
  // A second byte below 0xA0 would be an overlong form: the first character that needs three
  // bytes, U+0800, is E0 A0 80.
  if (b0 == 0xE0) return cont(at + 1, 0xA0, 0xBF) && cont(at + 2) ? 3 : 0;
  if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    return cont(at + 1) && cont(at + 2) ? 3 : 0;
  }
  // Capping the second byte at 0x9F keeps out the surrogates, which would begin at ED A0 80
  // (U+D800).
  if (b0 == 0xED) return cont(at + 1, 0x80, 0x9F) && cont(at + 2) ? 3 : 0;
  if (b0 == 0xF0) return cont(at + 1, 0x90, 0xBF) && cont(at + 2) && cont(at + 3) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return cont(at + 1) && cont(at + 2) && cont(at + 3) ? 4 : 0;
  // U+10FFFF is F4 8F BF BF, so a second byte above 0x8F would go past the last code point.
  if (b0 == 0xF4) return cont(at + 1, 0x80, 0x8F) && cont(at + 2) && cont(at + 3) ? 4 : 0;
  return 0;
}

// Expects a code point no greater than 0x10FFFF that is not a surrogate; neither is checked here.
// U+20AC, for example, takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isHighSurrogate(int u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(int u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

bool isScalar(Token t) {
  return t == Token::string || t == Token::number || t == Token::literal;
}

}  // namespace

std::string SyntaxError::message() const {
  return format("json: %s at offset %d", what_, offset_);
}

Error Tokenizer::syntax(const char* what, size_t offset) const {
  return Error::make<SyntaxError>(what, offset);
}

Result<Lexeme> Tokenizer::next() {
  while (at_ < text_.size() && isSpace(text_[at_])) ++at_;
  // The end is an ordinary token with an empty range, not an error, and at_ stays put, so asking
  // again gives the same answer.
  if (at_ == text_.size()) return Lexeme{Token::end, at_, at_};
  size_t start = at_;
  auto single = [&](Token t) {
    ++at_;
    return Lexeme{t, start, at_};
  };
  switch (text_[at_]) {
    case '{':
      return single(Token::objectBegin);
    case '}':
      return single(Token::objectEnd);
    case '[':
      return single(Token::arrayBegin);
    case ']':
      return single(Token::arrayEnd);
    case ':':
      return single(Token::colon);
    case ',':
      return single(Token::comma);
    case '"':
      return string();
    case 't':
    case 'f':
    case 'n':
      return literal();
    default:
      if (text_[at_] == '-' || isDigit(text_[at_])) return number();
      return fail(syntax("unexpected character", at_));
  }
}

// Checks the string and finds its closing quote but decodes nothing; the range returned includes
// both quotes. at_ moves only on success, so after an error it still points at the opening quote.
Result<Lexeme> Tokenizer::string() {
  size_t start = at_;
  size_t i = at_ + 1;
  for (;;) {
    if (i >= text_.size()) return fail(syntax("unterminated string", start));
    unsigned char c = static_cast<unsigned char>(text_[i]);
    if (c == '"') break;
    if (c < 0x20) return fail(syntax("control character in string", i));
    if (c == '\\') {
      if (i + 1 >= text_.size()) return fail(syntax("unterminated string", start));
      char e = text_[i + 1];
      if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
          e == 't') {
        i += 2;
        continue;
      }
      if (e != 'u') return fail(syntax("invalid escape", i));
      int u = hex4(text_, i + 2);
      if (u < 0) return fail(syntax("invalid \\u escape", i));
      if (isLowSurrogate(u)) return fail(syntax("lone surrogate", i));
      if (isHighSurrogate(u)) {
        // Only the pair stands for a character.
        int low = i + 7 < text_.size() && text_[i + 6] == '\\' && text_[i + 7] == 'u'
                      ? hex4(text_, i + 8)
                      : -1;
        // hex4's -1 is no low surrogate either, so a missing or malformed second escape ends here
        // too. A valid pair is two escapes of six bytes each, hence the step of 12.
        if (!isLowSurrogate(low)) return fail(syntax("lone surrogate", i));
        i += 12;
        continue;
      }
      i += 6;
      continue;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = utf8Length(text_, i);
    if (n == 0) return fail(syntax("invalid UTF-8 in string", i));
    i += n;
  }
  at_ = i + 1;
  return Lexeme{Token::string, start, at_};
}

// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
Result<Lexeme> Tokenizer::number() {
  size_t start = at_;
  size_t i = at_;
  auto digits = [&] {
    size_t from = i;
    while (i < text_.size() && isDigit(text_[i])) ++i;
    return i > from;
  };
  if (text_[i] == '-') ++i;
  // A leading zero ends the integer part. In "01" the token is just "0", and the "1" becomes a
  // second number, which value() rejects inside a container and checkValue rejects after the
  // value.
  if (i < text_.size() && text_[i] == '0') {
    ++i;
  } else if (!digits()) {
    return fail(syntax("invalid number", start));
  }
  if (i < text_.size() && text_[i] == '.') {
    ++i;
    if (!digits()) return fail(syntax("invalid number", start));
  }
  if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
    ++i;
    if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (!digits()) return fail(syntax("invalid number", start));
  }
  at_ = i;
  return Lexeme{Token::number, start, at_};
}

Result<Lexeme> Tokenizer::literal() {
  size_t start = at_;
  for (std::string_view word : {"true", "false", "null"}) {
    if (text_.substr(at_, word.size()) == word) {
      at_ += word.size();
      return Lexeme{Token::literal, start, at_};
    }
  }
  return fail(syntax("unexpected character", at_));
}

// Containers are kept on a stack of our own rather than the call stack, so the depth
// limit is the only bound on nesting.
Result<Span> Tokenizer::value(size_t depth) {
  std::vector<bool> open;  // true: an object, false: an array
  Lexeme tok = TRY(next());
  const size_t start = tok.start;
  size_t last = tok.end;
  for (;;) {
    // `tok` begins a value.
    bool closed = false;
    if (tok.kind == Token::objectBegin || tok.kind == Token::arrayBegin) {
      // `depth` counts the containers already around this value. With a limit of 2 and a depth of
      // 0, "[[[" fails at the third bracket, since 0 + 2 + 1 > 2.
      if (depth + open.size() + 1 > max_depth_) {
        return fail(syntax("nesting too deep", tok.start));
      }
      bool object = tok.kind == Token::objectBegin;
      open.push_back(object);
      tok = TRY(next());
      // An empty container may close only here, right after its opening bracket; this is what lets
      // "[]" pass while "[1,]" fails.
      if (tok.kind == (object ? Token::objectEnd : Token::arrayEnd)) {
        open.pop_back();
        last = tok.end;
        closed = true;
      } else if (object) {
        if (tok.kind != Token::string) return fail(syntax("expected a name", tok.start));
        Lexeme colon = TRY(next());
        if (colon.kind != Token::colon) return fail(syntax("expected ':'", colon.start));
        tok = TRY(next());
        continue;
      } else {
        continue;
      }
    } else if (isScalar(tok.kind)) {
      last = tok.end;
      closed = true;
    } else {
      // Also reached by a closing bracket after a comma, and by the end of the text: "[1,]" is
      // reported at offset 3.
      return fail(syntax("expected a value", tok.start));
    }
    // A value ended: close what it ends, or find the next value.
    while (closed) {
      // Returns before reading another token, so at_ stays just behind the value and the caller
      // decides what may follow.
      if (open.empty()) return Span{start, last};
      Lexeme after = TRY(next());
      if (after.kind == Token::comma) {
        tok = TRY(next());
        if (open.back()) {
          if (tok.kind != Token::string) {
            return fail(syntax("expected a name", tok.start));
          }
          Lexeme colon = TRY(next());
          if (colon.kind != Token::colon) {
            return fail(syntax("expected ':'", colon.start));
          }
          tok = TRY(next());
        }
        // Leaves the inner loop with `tok` on the next value's first token, as the outer loop
        // expects. The closing branch below keeps `closed` true instead, because the container
        // that just ended is itself a finished value of its parent.
        closed = false;
      } else if (after.kind == (open.back() ? Token::objectEnd : Token::arrayEnd)) {
        open.pop_back();
        last = after.end;
      } else {
        return fail(syntax("expected ',' or a closing bracket", after.start));
      }
    }
  }
}

// Takes the token with its quotes and nothing around it; even leading white space is refused,
// through the start check. The decoding loop relies on this validation and does not test escapes
// again.
Result<std::string> decodeString(std::string_view token) {
  Tokenizer check(token);
  auto lexeme = check.next();
  if (!lexeme || lexeme->kind != Token::string || lexeme->start != 0 ||
      lexeme->end != token.size()) {
    return fail(Error::make<SyntaxError>("not a string token", 0));
  }
  std::string out;
  // Enough for any result: an escape never decodes to more bytes than it occupies (six give at
  // most three, a pair's twelve give four).
  out.reserve(token.size());
  for (size_t i = 1; i + 1 < token.size();) {
    char c = token[i];
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    char e = token[i + 1];
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        unsigned u = static_cast<unsigned>(hex4(token, i + 2));
        if (isHighSurrogate(static_cast<int>(u))) {
          unsigned low = static_cast<unsigned>(hex4(token, i + 8));
          // Each half carries ten bits. For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          i += 12;
        } else {
          appendUtf8(out, u);
          i += 6;
        }
        continue;
      }
      default:  // " \ /
        out += e;
        break;
    }
    i += 2;
  }
  return out;
}

Error checkValue(std::string_view text, size_t maxDepth) {
  Tokenizer t(text, maxDepth);
  TRY(t.value());
  // Trailing white space is skipped by next(). "1 2" yields a number here and fails at offset 2,
  // whereas "1 x" already fails inside next().
  Lexeme rest = TRY(t.next());
  if (rest.kind != Token::end)
    return Error::make<SyntaxError>("content after the value", rest.start);
  return {};
}

}  // namespace vel::core::json
