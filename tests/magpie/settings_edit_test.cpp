// Editing settings.json as text: one member changes, every other byte stays.

#include "magpie/settings_edit.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json_tokens.h"

namespace vel::magpie {
namespace {

// The UTF-8 byte-order mark. It is accepted at the very start of a document and kept there by
// edits; anywhere else it makes the document invalid.
const std::string kBom = "\xEF\xBB\xBF";

// An empty value stands for removal, as it does in setKey itself, so no row can ask for a member
// holding an empty string.
struct EditCase {
  const char* name;
  std::string document;
  std::string key;
  std::string value;  // empty: remove
  std::string want;
};

// Runs each row through setKey and checks three things: the exact bytes, that the result still
// parses, and that repeating the edit changes nothing. A refused row ends the whole run, since
// ASSERT_TRUE returns from this function.
void runEdits(const std::vector<EditCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = setKey(c.document, c.key, c.value);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    // Whatever came out is one object again, and the same edit changes it no more.
    std::string body = got->starts_with(kBom) ? got->substr(kBom.size()) : *got;
    // Removing from a blank document leaves it blank, and white space alone is not a JSON value,
    // so such a result skips the parse.
    if (body.find_first_not_of(" \t\r\n") != std::string::npos) {
      EXPECT_FALSE(core::json::checkValue(body)) << body;
    }
    // A refusal on the second pass turns into a text that no row expects, so it fails the
    // comparison instead of being dereferenced.
    EXPECT_EQ(setKey(*got, c.key, c.value).value_or("(refused)"), *got);
  }
}

// A new member follows the last value directly and takes its layout from the member before it. If
// that one begins its own line, its line end and indentation are repeated; if it shares a line, a
// comma and a space are enough. What counts is where the last member starts, so a list closing on
// a later line does not mislead it. With no member to copy from, the layout is two spaces, and a
// blank document also gets a final line feed.
TEST(MagpieSettingsEdit, Inserting) {
  runEdits({
      {"one-line object gets the member on its line", R"({"port": 3425})", "imageGen", "p/m",
       R"({"port": 3425, "imageGen": "p/m"})"},
      {"pretty object gets it on its own line, indented like the member before",
       "{\n  \"port\": 3425,\n    \"theme\": \"dark\"\n}\n", "imageGen", "p/m",
       "{\n  \"port\": 3425,\n    \"theme\": \"dark\",\n    \"imageGen\": \"p/m\"\n}\n"},
      {"tabs and CR LF line ends stay the file's", "{\r\n\t\"port\": 1\r\n}\r\n", "imageGen", "p/m",
       "{\r\n\t\"port\": 1,\r\n\t\"imageGen\": \"p/m\"\r\n}\r\n"},
      {"a last member sharing its line with another", "{\n  \"a\": 1, \"b\": 2\n}", "imageGen",
       "p/m", "{\n  \"a\": 1, \"b\": 2, \"imageGen\": \"p/m\"\n}"},
      {"a last member whose value spans lines", "{\n  \"list\": [\n    1\n  ]\n}\n", "imageGen",
       "p/m", "{\n  \"list\": [\n    1\n  ],\n  \"imageGen\": \"p/m\"\n}\n"},
      {"after the value, before white space and the brace", "{\"a\": 1   }", "k", "v",
       "{\"a\": 1, \"k\": \"v\"   }"},
      {"empty object", "{}", "imageGen", "p/m", "{\n  \"imageGen\": \"p/m\"\n}"},
      {"empty object with white space inside and after", "  { \n }\n", "imageGen", "p/m",
       "  {\n  \"imageGen\": \"p/m\"\n}\n"},
      {"blank document", "", "imageGen", "p/m", "{\n  \"imageGen\": \"p/m\"\n}\n"},
      {"white space only", " \n\t", "imageGen", "p/m", "{\n  \"imageGen\": \"p/m\"\n}\n"},
      {"byte-order mark kept", kBom + R"({"port": 1})", "imageGen", "p/m",
       kBom + R"({"port": 1, "imageGen": "p/m"})"},
      {"byte-order mark before a blank document", kBom, "imageGen", "p/m",
       kBom + "{\n  \"imageGen\": \"p/m\"\n}\n"},
      {"value written without HTML escapes, quotes and controls escaped", "{}", "k",
       "a<b>&\"c\\\n\x01é", "{\n  \"k\": \"a<b>&\\\"c\\\\\\n\\u0001é\"\n}"},
      {"a key that needs escaping", "{}", "a\"b", "v", "{\n  \"a\\\"b\": \"v\"\n}"},
  });
}

TEST(MagpieSettingsEdit, Replacing) {
  runEdits({
      {"a string value", R"({"imageGen": "old/x", "port": 1})", "imageGen", "p/m",
       R"({"imageGen": "p/m", "port": 1})"},
      {"a value of another kind, braces in strings included",
       R"({"imageGen": {"deep": ["}", "\"{"]}, "port": 1})", "imageGen", "p/m",
       R"({"imageGen": "p/m", "port": 1})"},
      {"a name written with escapes is the same name", R"({"image\u0047en": "x/y"})", "imageGen",
       "p/m", R"({"image\u0047en": "p/m"})"},
      {"of a name given twice, the last counts",
       R"({"imageGen": "1/a", "p": 1, "imageGen": "2/b"})", "imageGen", "p/m",
       R"({"imageGen": "1/a", "p": 1, "imageGen": "p/m"})"},
      {"the same value leaves the bytes", "{ \"imageGen\" :\"p/m\" }", "imageGen", "p/m",
       "{ \"imageGen\" :\"p/m\" }"},
      {"white space around the colon and value stays",
       "{\n  \"imageGen\"  :  \"x/y\"  ,\n  \"a\": 1\n}", "imageGen", "p/m",
       "{\n  \"imageGen\"  :  \"p/m\"  ,\n  \"a\": 1\n}"},
      {"other members with quotes and braces in strings",
       R"({"note": "a \"}\" {", "imageGen": "x/y", "z": "\\"})", "imageGen", "p/m",
       R"({"note": "a \"}\" {", "imageGen": "p/m", "z": "\\"})"},
  });
}

// Unlike replacing, removing takes out every occurrence at the top level; otherwise an earlier
// duplicate would become the value that counts. A member goes with the comma after it, and the
// last one with the comma before it. In {"k": 1, "k": 2, "a": 0, "k": 3} the first two go the one
// way and the third the other, leaving {"a": 0}.
TEST(MagpieSettingsEdit, Removing) {
  runEdits({
      {"the only member, on one line", R"({"imageGen": "p/m"})", "imageGen", "", "{}"},
      {"the only member, pretty", "{\n  \"imageGen\": \"p/m\"\n}\n", "imageGen", "", "{}\n"},
      {"the first of two keeps the second as it was",
       "{\n  \"imageGen\": \"p/m\",\n  \"port\":  3425\n}\n", "imageGen", "",
       "{\n  \"port\":  3425\n}\n"},
      {"a middle member", R"({"a": 1, "imageGen": "x", "b": 2})", "imageGen", "",
       R"({"a": 1, "b": 2})"},
      {"the last member takes the comma before it", "{\n  \"a\": 1,\n  \"imageGen\": \"x\"\n}",
       "imageGen", "", "{\n  \"a\": 1\n}"},
      {"every occurrence of a name given twice",
       R"({"imageGen": "1", "a": 1, "imageGen": "2", "b": 2})", "imageGen", "",
       R"({"a": 1, "b": 2})"},
      {"occurrences first and in a row", R"({"k": 1, "k": 2, "a": 0, "k": 3})", "k", "",
       R"({"a": 0})"},
      {"nothing but occurrences", R"({"k":1,"k":2})", "k", "", "{}"},
      {"an absent name leaves the bytes", "{ \"a\":1 ,\n\t\"b\" : 2 }", "imageGen", "",
       "{ \"a\":1 ,\n\t\"b\" : 2 }"},
      {"a blank document stays blank", " \n", "imageGen", "", " \n"},
      {"byte-order mark kept", kBom + R"({"imageGen": "p/m", "a": 1})", "imageGen", "",
       kBom + R"({"a": 1})"},
      {"a nested member of that name is not touched", R"({"x": {"imageGen": "n/m"}})", "imageGen",
       "", R"({"x": {"imageGen": "n/m"}})"},
  });
}

TEST(MagpieSettingsEdit, WhatIsNotOneObjectIsRefused) {
  // The outer object is a level of its own, so kMaxDepth arrays inside it make kMaxDepth + 1, one
  // too many. The document at the end of the test has one array less and lands exactly on the
  // limit.
  const std::string deep = "{\"a\":" + std::string(core::json::kMaxDepth, '[') +
                           std::string(core::json::kMaxDepth, ']') + "}";
  struct Case {
    const char* name;
    std::string document;
  } cases[] = {
      {"trailing comma", R"({"port": 1,})"},
      {"trailing comma in a nested array", R"({"a": [1,]})"},
      {"leading comma", R"({, "a": 1})"},
      {"two commas", R"({"a": 1,, "b": 2})"},
      {"missing comma", R"({"a": 1 "b": 2})"},
      {"line comment", "// settings\n{\"a\": 1}"},
      {"block comment", R"({"a": 1 /* port */})"},
      {"an array", R"([{"port": 1}])"},
      {"a string", R"("{}")"},
      {"a number", "3425"},
      {"content after the object", R"({"a": 1} x)"},
      {"a second object", "{} {}"},
      {"a name without a value", R"({"a"})"},
      {"a name that is not a string", "{a: 1}"},
      {"single quotes", "{'a': 1}"},
      {"an unterminated string", R"({"a": "1})"},
      {"an unclosed object", R"({"a": 1)"},
      {"a lone surrogate", R"({"a": "\ud800"})"},
      {"invalid UTF-8 in a string", "{\"a\": \"\xFF\"}"},
      {"a raw line break in a string", "{\"a\": \"x\ny\"}"},
      {"NaN", R"({"a": NaN})"},
      {"a NUL after the object", std::string("{}\0", 3)},
      {"a byte-order mark that is not at the start", " " + kBom + "{}"},
      {"nesting beyond the limit", deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removal is tried as well as writing. None of these documents may pass as "name absent,
    // nothing to do": they have to be refused before the edit is considered.
    for (const char* value : {"p/m", ""}) {
      auto got = setKey(c.document, "imageGen", value);
      ASSERT_FALSE(got) << *got;
      EXPECT_TRUE(got.error().is(errSettingsJSON())) << got.error().message();
    }
    EXPECT_FALSE(members(c.document));
  }
  // One level less is still read.
  std::string deepest = "{\"a\":" + std::string(core::json::kMaxDepth - 1, '[') +
                        std::string(core::json::kMaxDepth - 1, ']') + "}";
  EXPECT_TRUE(setKey(deepest, "imageGen", "p/m"));
}

// Braces inside the strings "}" and escaped quotes in a name must not upset the scan, and the
// offsets refer to the text as given, not to decoded names.
TEST(MagpieSettingsEdit, MembersAreFoundWithTheirOffsets) {
  std::string doc = "{ \"a\" : [1, {\"}\": 2}] ,\n  \"b\\\"c\":\"x\" }";
  auto object = members(doc);
  ASSERT_TRUE(object);
  // open is the offset just after the opening brace and close that of the closing brace, so the
  // range between them is the inside of the object.
  EXPECT_EQ(object->open, 1u);
  EXPECT_EQ(object->close, doc.size() - 1);
  ASSERT_EQ(object->members.size(), 2u);
  const auto& a = object->members[0];
  EXPECT_EQ(a.key, "a");
  EXPECT_EQ(doc.substr(a.start, 3), "\"a\"");
  // A value is the half-open range from value to end, without the white space that follows it
  // before the comma.
  EXPECT_EQ(doc.substr(a.value, a.end - a.value), "[1, {\"}\": 2}]");
  const auto& b = object->members[1];
  EXPECT_EQ(b.key, "b\"c");
  EXPECT_EQ(doc.substr(b.value, b.end - b.value), "\"x\"");

  // rawMember has two layers: the outer result fails when the document is refused, and the inner
  // optional is empty when the name is absent. The value comes back as raw JSON, quotes included.
  auto raw = rawMember(kBom + doc, "b\"c");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->value_or("(none)"), "\"x\"");
  EXPECT_EQ(rawMember(doc, "z").value_or("(refused)"), std::nullopt);
  // A blank document counts as an object without members, so asking it for a name is no error.
  EXPECT_EQ(rawMember("  ", "a").value_or("(refused)"), std::nullopt);
  EXPECT_FALSE(rawMember("[1]", "a"));
}

// The part before the slash follows the same length limit as provider IDs, 101 characters, and the
// model name may have up to 128. The row ending in a line feed matters because in some regular
// expression dialects $ also matches just before a final line feed.
TEST(MagpieSettingsEdit, ImageModelPattern) {
  struct Case {
    std::string model;
    bool valid;
  } cases[] = {
      {"vellor-u7-g3-k9/gpt-image-1", true},
      {"p/Model_1.5:latest", true},
      {"0/A", true},
      {std::string(101, 'a') + "/m", true},
      {std::string(102, 'a') + "/m", false},
      {"p/" + std::string(128, 'M'), true},
      {"p/" + std::string(129, 'M'), false},
      {"P/m", false},    // provider IDs are lower case
      {"-p/m", false},   // and begin with a letter or digit
      {"p/-m", false},   // so do model names
      {"p/m/n", false},  // one slash
      {"p", false},
      {"/m", false},
      {"p/", false},
      {"p/m n", false},
      {"p/m\n", false},
      {"p/模型", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(validImageModel(c.model), c.valid);
  }
}

}  // namespace
}  // namespace vel::magpie
