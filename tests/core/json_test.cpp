/*
 * Checks the JSON layer from both ends: structs and enums written to text and read back, and the
 * parser underneath. The test types describe themselves, structs through a static fields() table
 * and enums through a free enumNames() function, and the encoder and decoder work from those
 * descriptions. The parser tests look at what follows the first value and at members named twice,
 * and the last check shows that decoding refuses such duplicates as well.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace vel {
namespace {

// The name is left out when empty but the id is written even when 0, so {1, ""} becomes {"id":1}.
struct Inner {
  int64_t id = 0;
  std::string name;
  static constexpr auto fields() {
    return std::tuple{field("id", &Inner::id), field("name", &Inner::name, omitEmpty)};
  }
};

// The order of the fields() tuple is the order of the output. Members without omitEmpty, such as
// rate, are written even at their default.
struct Outer {
  bool on = false;
  std::vector<Inner> items;
  std::optional<Inner> extra;
  std::string note;
  double rate = 0;
  static constexpr auto fields() {
    return std::tuple{field("on", &Outer::on), field("items", &Outer::items),
                      field("extra", &Outer::extra, omitEmpty),
                      field("note", &Outer::note, omitEmpty), field("rate", &Outer::rate)};
  }
};

enum class Mode { token, per_call };
// The parameter's value is not used; its type selects the list for this enum. The text may differ
// from the identifier: per_call travels as "per-call".
constexpr auto enumNames(Mode) {
  return std::array{EnumName{Mode::token, "token"}, EnumName{Mode::per_call, "per-call"}};
}

// Uses one enum in three shapes, plain, optional and list, since names have to be converted and
// checked in each.
struct Moded {
  Mode mode = Mode::token;
  std::optional<Mode> other;
  std::vector<Mode> all;
  static constexpr auto fields() {
    return std::tuple{field("mode", &Moded::mode), field("other", &Moded::other, omitEmpty),
                      field("all", &Moded::all, omitEmpty)};
  }
};

TEST(Json, EnumsTravelByName) {
  Moded m{Mode::per_call, std::nullopt, {Mode::token, Mode::per_call}};
  EXPECT_EQ(json::encode(m), R"({"mode":"per-call","all":["token","per-call"]})");

  Moded back;
  ASSERT_FALSE(json::decodeText(R"({"mode":"per-call","other":"token"})", back));
  EXPECT_EQ(back.mode, Mode::per_call);
  EXPECT_EQ(back.other, Mode::token);

  struct Case {
    const char* text;
    const char* name;  // the unknown name reported, or "" for a type error
  } refused[] = {
      {R"({"mode":"Token"})", "Token"},  // names compare exactly
      {R"({"mode":""})", ""},
      {R"({"other":"video"})", "video"},
      {R"({"all":["token","video"]})", "video"},
      {R"({"mode":1})", nullptr},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    Moded out;
    Error e = json::decodeText(c.text, out);
    ASSERT_TRUE(e);
    auto* unknown = e.as<json::UnknownName>();
    // A null name marks a value of the wrong JSON type, here the number 1, whose error is not an
    // UnknownName. The empty string is different: it is a name Mode does not have, and is reported
    // as one.
    if (!c.name) {
      EXPECT_EQ(unknown, nullptr);
      continue;
    }
    ASSERT_NE(unknown, nullptr) << e.message();
    EXPECT_EQ(unknown->name(), c.name);
    EXPECT_EQ(out.mode, Mode::token);  // nothing taken from a refused value
  }
  EXPECT_EQ(nameOf(Mode::per_call), "per-call");
  EXPECT_EQ(enumFrom<Mode>("per-call"), Mode::per_call);
  // The C++ identifier is not accepted in place of the listed name.
  EXPECT_EQ(enumFrom<Mode>("per_call"), std::nullopt);
}

// An enum whose default value is named "" is left out like any other empty member.
enum class Kind { plain, special };
constexpr auto enumNames(Kind) {
  return std::array{EnumName{Kind::plain, ""}, EnumName{Kind::special, "special"}};
}
struct Kinded {
  Kind kind = Kind::plain;
  int n = 0;
  static constexpr auto fields() {
    return std::tuple{field("kind", &Kinded::kind, omitEmpty), field("n", &Kinded::n)};
  }
};

TEST(Json, AnEnumNamedEmptyIsOmitted) {
  EXPECT_EQ(json::encode(Kinded{}), R"({"n":0})");
  EXPECT_EQ(json::encode(Kinded{Kind::special, 1}), R"({"kind":"special","n":1})");
  // Starts from special, so the check below can tell that "" was really read as plain and not just
  // skipped. For Mode the same empty text is refused, because no value there has that name.
  Kinded back{Kind::special, 0};
  ASSERT_FALSE(json::decodeText(R"({"kind":"","n":2})", back));
  EXPECT_EQ(back.kind, Kind::plain);
}

TEST(Json, WritesMembersInDeclarationOrderAndOmitsEmpty) {
  Outer o;
  // The ids run 2, 1 to show that a list keeps its own order. The second name is empty and so is
  // left out.
  o.items = {{2, "b"}, {1, ""}};
  EXPECT_EQ(json::encode(o), R"({"on":false,"items":[{"id":2,"name":"b"},{"id":1}],"rate":0.0})");
  o.extra = Inner{3, "c"};
  o.note = "<&>";
  EXPECT_EQ(json::dumpEscaped(json::toValue(o)),
            R"({"on":false,"items":[{"id":2,"name":"b"},{"id":1}],"extra":{"id":3,"name":"c"},)"
            R"("note":"\u003c\u0026\u003e","rate":0.0})");
}

// Unknown members are refused or ignored as the caller asks, but a wrong type is refused even
// under ignore: 1.5 does not fit an integer, and an array is not an Outer. A null is accepted for
// the integer id.
TEST(Json, DecodingRules) {
  struct Case {
    const char* text;
    json::Unknown unknown;
    bool ok;
  } cases[] = {
      {R"({"on":true,"items":[{"id":1}]})", json::Unknown::refuse, true},
      {R"({"on":true,"other":1})", json::Unknown::ignore, true},
      {R"({"on":true,"other":1})", json::Unknown::refuse, false},
      {R"({"on":"yes"})", json::Unknown::ignore, false},
      {R"({"items":[{"id":1.5}]})", json::Unknown::ignore, false},
      {R"({"items":[{"id":null}]})", json::Unknown::ignore, true},
      {R"([])", json::Unknown::ignore, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Outer o;
    EXPECT_EQ(json::decodeText(c.text, o, c.unknown).ok(), c.ok);
  }
}

// Whitespace after the first value is fine and anything else there is extra. The brace inside the
// string "}" must not end the object, and text with no value at all is malformed.
TEST(Json, ParseFirstTellsMalformedFromExtra) {
  struct Case {
    const char* text;
    json::ParseProblem problem;
  } cases[] = {
      {"{}", json::ParseProblem::none},           {"{} \n\t", json::ParseProblem::none},
      {"{}{}", json::ParseProblem::extra},        {"{\"a\":\"}\"} x", json::ParseProblem::extra},
      {"", json::ParseProblem::malformed},        {"   ", json::ParseProblem::malformed},
      {"{\"a\":", json::ParseProblem::malformed}, {"{\"a\" 1}", json::ParseProblem::malformed},
      {"[1,2] 3", json::ParseProblem::extra},     {"12", json::ParseProblem::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::parseFirst(c.text).problem, c.problem);
  }
}

// {"m0":0,...,"m<n-1>":0} plus `extra` members: objects wide enough to be checked by
// sorting their names rather than pair by pair.
std::string wide(int n, const std::string& extra = "") {
  std::string text = "{";
  for (int i = 0; i < n; ++i) text += format("\"m%d\":0,", i);
  // The extra text has to end with its own comma, because the last member follows it directly.
  return text + extra + "\"last\":1}";
}

TEST(Json, RefusesMembersNamedTwice) {
  // The count is n numbered members, one extra and the closing one: 14 + 1 + 1 = 16 here and 15 +
  // 1 + 1 = 17 below, the two sides of the switch between methods.
  const std::string wide16 = wide(14, R"("m3":1,)");  // 16 members, checked pair by pair
  const std::string wide17 = wide(15, R"("m0":1,)");  // 17, sorted
  const std::string wide40 = wide(39, R"("last":2,)");
  const std::string wideFine = wide(40);
  struct Case {
    const char* name;
    std::string text;
    const char* duplicate;  // nullptr: the text is fine
  } cases[] = {
      {"sixteen members, the last pair", wide16, "m3"},
      {"seventeen members", wide17, "m0"},
      {"forty members, the last one twice", wide40, "last"},
      {"forty members, all different", wideFine, nullptr},
      {"top level", R"({"action":"nope","action":"logout"})", "action"},
      {"same value twice", R"({"a":1,"a":1})", "a"},
      {"spelled with an escape", R"({"a":1,"\u0061":2})", "a"},
      {"nested object", R"({"x":{"b":1,"c":2,"b":3}})", "b"},
      {"object inside an array", R"([{"id":1},{"id":2,"id":3}])", "id"},
      {"after a nested object closes", R"({"a":{"b":1},"b":2,"a":3})", "a"},
      {"one name in sibling objects", R"([{"a":1},{"a":2}])", nullptr},
      {"one name at two depths", R"({"a":{"a":{"a":1}}})", nullptr},
      {"names differing in case", R"({"a":1,"A":2})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both entry points get the same text: parseFirst reports the problem and the repeated name as
    // data, while parse turns them into an error message.
    json::Parsed p = json::parseFirst(c.text);
    auto parsed = json::parse(c.text);
    if (!c.duplicate) {
      EXPECT_EQ(p.problem, json::ParseProblem::none);
      EXPECT_TRUE(parsed);
      continue;
    }
    EXPECT_EQ(p.problem, json::ParseProblem::malformed);
    EXPECT_TRUE(p.value.is_null()) << "no value for readers to pick from";
    EXPECT_EQ(p.duplicate, c.duplicate);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), format("json: member %q named twice", c.duplicate));
  }

  // Decoding goes through the same parse, whatever it does with unknown members.
  Outer o;
  // Ignoring unknown members does not relax this rule. The second value is true, so a decoder that
  // let the last one win would leave on set.
  EXPECT_TRUE(json::decodeText(R"({"on":false,"on":true})", o, json::Unknown::ignore));
  EXPECT_FALSE(o.on);
}

}  // namespace
}  // namespace vel
