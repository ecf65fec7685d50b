#include "core/json.h"

#include <gtest/gtest.h>

namespace vel {
namespace {

struct Inner {
  int64_t id = 0;
  std::string name;
  static constexpr auto fields() {
    return std::tuple{field("id", &Inner::id), field("name", &Inner::name, omitEmpty)};
  }
};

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
constexpr auto enumNames(Mode) {
  return std::array{EnumName{Mode::token, "token"}, EnumName{Mode::per_call, "per-call"}};
}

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
  EXPECT_EQ(enumFrom<Mode>("per_call"), std::nullopt);
}

TEST(Json, WritesMembersInDeclarationOrderAndOmitsEmpty) {
  Outer o;
  o.items = {{2, "b"}, {1, ""}};
  EXPECT_EQ(json::encode(o), R"({"on":false,"items":[{"id":2,"name":"b"},{"id":1}],"rate":0.0})");
  o.extra = Inner{3, "c"};
  o.note = "<&>";
  EXPECT_EQ(json::dumpEscaped(json::toValue(o)),
            R"({"on":false,"items":[{"id":2,"name":"b"},{"id":1}],"extra":{"id":3,"name":"c"},)"
            R"("note":"\u003c\u0026\u003e","rate":0.0})");
}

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

}  // namespace
}  // namespace vel
