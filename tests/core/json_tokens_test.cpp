/*
 * Checks which texts the JSON tokenizer accepts, how deep nesting may go, where tokens and values
 * begin and end, and what a string token decodes to. checkValue judges a whole text, and the Error
 * it returns is true when the text is refused. A Tokenizer moves through its text with next() for
 * one token and value() for a complete value, so those calls have to follow the order of the text.
 * decodeString works on a single token, quotes included.
 */
#include "core/json_tokens.h"

#include <gtest/gtest.h>

#include <string>

namespace vel::core::json {
namespace {

TEST(JsonTokens, ValuesTheTokenizerReadsAndRefuses) {
  struct Case {
    // A std::string keeps its own length, which the last row needs: the NUL after {} is the third
    // character and would end a C string early.
    std::string text;
    bool valid;
  } cases[] = {
      // scalars
      {"0", true},
      {"-0", true},
      {"12.5e-3", true},
      {"1E+9", true},
      {"1e999", true},  // grammar only: no number is too large to skip
      {"01", false},
      {"1.", false},
      {".5", false},
      {"-", false},
      {"1e", false},
      {"+1", false},
      {"0x10", false},
      {"NaN", false},
      {"true", true},
      {"nul", false},
      {"True", false},
      // strings
      {R"("")", true},
      {R"("a\"b\\c\/d\b\f\n\r\t")", true},
      {R"("\u00e9\uD83D\uDC26")", true},
      {R"("\ud83d")", false},        // a high surrogate alone
      {R"("\ud83d\u0041")", false},  // followed by no low one
      {R"("\udc26")", false},        // a low surrogate alone
      {R"("\u12")", false},
      {R"("\x41")", false},
      {R"("\')", false},
      {"\"tab\there\"", false},  // control characters must be escaped
      {"\"unterminated", false},
      {"\"é 🐦\"", true},
      {"\"\xC3\x28\"", false},          // broken sequence
      {"\"\xC0\xAF\"", false},          // overlong
      {"\"\xED\xA0\x80\"", false},      // an encoded surrogate
      {"\"\xF4\x90\x80\x80\"", false},  // above U+10FFFF
      {"\"\xE2\x82\"", false},          // cut short
      // containers
      {"{}", true},
      {"[]", true},
      {R"({"a":[1,{"b":null}],"c":{}})", true},
      {" \t\r\n{ \"a\" : 1 } \n", true},
      {"[1,]", false},
      {R"({"a":1,})", false},
      {"[,1]", false},
      {R"({"a" 1})", false},
      {R"({"a":})", false},
      {"{1:2}", false},
      {R"({"a":1 "b":2})", false},
      {"[1 2]", false},
      {"[1", false},
      {R"({"a":1)", false},
      {"{]", false},
      {"[}", false},
      {R"({"a":1} // note)", false},
      {R"({/* c */})", false},
      {"{} {}", false},
      {"\xEF\xBB\xBF{}", false},  // the byte-order mark is the caller's to remove
      {"", false},
      {"  ", false},
      {std::string("{}\0", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The second call runs only when the expectation fails, to print why the text was refused.
    EXPECT_EQ(!checkValue(c.text), c.valid) << checkValue(c.text).message();
  }
}

TEST(JsonTokens, NestingIsBoundedOnBothSidesOfTheLimit) {
  // The argument is the number of arrays open at the deepest point: nested(2) gives [[]].
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_FALSE(checkValue(nested(kMaxDepth)));
  Error deeper = checkValue(nested(kMaxDepth + 1));
  ASSERT_TRUE(deeper);
  EXPECT_NE(deeper.message().find("nesting too deep"), std::string::npos) << deeper.message();
  // Far beyond the limit, without recursion to run out of stack.
  EXPECT_TRUE(checkValue(std::string(1 << 20, '[')));
  // Depth already open around a value counts.
  std::string full = nested(kMaxDepth);
  Tokenizer inside(full);
  // One container counted as open plus kMaxDepth arrays makes kMaxDepth + 1, so the text that
  // passed on its own above is refused here.
  EXPECT_FALSE(inside.value(1));
}

TEST(JsonTokens, TokensAndValuesCarryTheirOffsets) {
  // The quote and brace inside the key and the bracket inside the inner string must not be taken
  // for structure.
  std::string text = R"( {"k\"}" : [1, {"x": "]"}] , "n": -2.5 } )";
  Tokenizer t(text);
  auto open = t.next();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->kind, Token::objectBegin);
  EXPECT_EQ(open->start, 1u);
  auto key = t.next();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->kind, Token::string);
  // The range is half open and includes the quotes: this key starts at 2 and ends at 8, six
  // characters with the backslash.
  EXPECT_EQ(text.substr(key->start, key->end - key->start), R"("k\"}")");
  EXPECT_EQ(t.next()->kind, Token::colon);
  // Reads the whole array in one call, so the next token is the comma after it. The 1 counts the
  // object opened above.
  auto value = t.value(1);
  ASSERT_TRUE(value);
  EXPECT_EQ(text.substr(value->start, value->end - value->start), R"([1, {"x": "]"}])");
  EXPECT_EQ(t.next()->kind, Token::comma);
  EXPECT_EQ(t.next()->kind, Token::string);
  EXPECT_EQ(t.next()->kind, Token::colon);
  auto number = t.value(1);
  ASSERT_TRUE(number);
  EXPECT_EQ(text.substr(number->start, number->end - number->start), "-2.5");
  EXPECT_EQ(t.next()->kind, Token::objectEnd);
  auto end = t.next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, Token::end);
  EXPECT_EQ(end->start, text.size());
}

TEST(JsonTokens, DecodeStringResolvesEveryEscape) {
  struct Case {
    std::string token;
    std::string want;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("q\"b\\s\/")", "q\"b\\s/"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u4e2d")", "Aé中"},
      {R"("\uD83D\uDC26")", "🐦"},
      {R"("\u0000")", std::string("\0", 1)},
      {"\"生图\"", "生图"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    // A surrogate pair becomes one character: D83D and DC26 give 0x10000 + 0xF400 + 0x26 =
    // U+1F426, written as four bytes of UTF-8.
    auto got = decodeString(c.token);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // The token must be exactly one quoted string: missing quotes, a blank after the closing quote
  // and a lone surrogate are all refused.
  for (std::string bad : {"plain", R"("a" )", R"("\ud800")", "\"a", "1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeString(bad));
  }
}

}  // namespace
}  // namespace vel::core::json
