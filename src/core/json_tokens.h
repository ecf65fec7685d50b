#pragma once
// A streaming JSON tokenizer that keeps byte offsets, for editing JSON documents as
// text: it reads strict RFC 8259 JSON (UTF-8 checked inside strings, surrogate
// escapes paired, no comments, no trailing commas) one token at a time and can skip a
// whole value, nesting included, without building it. Nesting is bounded and read
// without recursion, so no document can exhaust the stack.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace vel::core::json {

enum class Token {
  objectBegin,  // {
  objectEnd,    // }
  arrayBegin,   // [
  arrayEnd,     // ]
  colon,
  comma,
  string,
  number,
  literal,  // true, false, null
  end,      // nothing but white space is left
};

// One token: its kind and the bytes [start, end) of the text it covers.
struct Lexeme {
  Token kind = Token::end;
  size_t start = 0;
  size_t end = 0;
};

// The bytes [start, end) of one whole value.
struct Span {
  size_t start = 0;
  size_t end = 0;
};

// Deepest nesting of arrays and objects the tokenizer reads.
inline constexpr size_t kMaxDepth = 512;

// A text that is not JSON, with where it went wrong.
class SyntaxError : public ErrorNode {
 public:
  SyntaxError(std::string what, size_t offset) : what_(std::move(what)), offset_(offset) {}
  std::string message() const override;
  size_t offset() const { return offset_; }

 private:
  std::string what_;
  size_t offset_;
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text, size_t maxDepth = kMaxDepth)
      : text_(text), max_depth_(maxDepth) {}
  // The text is read where it lies: a temporary would be gone before the first token.
  explicit Tokenizer(std::string&&, size_t = kMaxDepth) = delete;

  // The next token after white space (space, tab, carriage return, line feed).
  Result<Lexeme> next();
  // Reads one whole value beginning with the next token. `depth` is the number of
  // arrays and objects already open around it, counted against the limit.
  Result<Span> value(size_t depth = 0);
  // Where reading goes on.
  size_t offset() const { return at_; }
  std::string_view text() const { return text_; }

 private:
  Result<Lexeme> string();
  Result<Lexeme> number();
  Result<Lexeme> literal();
  Error syntax(const char* what, size_t offset) const;

  std::string_view text_;
  size_t max_depth_;
  size_t at_ = 0;
};

// The text a string token stands for, escapes resolved (surrogate pairs become one
// character). `token` is the token's bytes, quotes included, as the tokenizer read
// them; anything else is an error.
Result<std::string> decodeString(std::string_view token);

// Checks that `text` is exactly one JSON value, white space around it allowed.
Error checkValue(std::string_view text, size_t maxDepth = kMaxDepth);

}  // namespace vel::core::json
