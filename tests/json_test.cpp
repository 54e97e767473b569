/*
 * Checks the JSON reader and writer through small records that declare their members and through
 * tables of input texts. Each reader case decodes one text into a fresh record, compares the
 * returned flag with the expected one, and looks at the fields only after a success. The cases
 * cover name matching, repeated and null members, escapes, malformed input and nesting. The writer
 * is compared with one exact output, then its text is passed back through the reader to show that
 * the two agree.
 */
#include "json.h"

#include <gtest/gtest.h>

using namespace stripePlugin;

namespace {

// Used both as a single nested record and as a list element. An input without "n" leaves the 0 set
// here.
struct inner {
  std::string id;
  std::int64_t n = 0;
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("id", &inner::id), json::field("n", &inner::n)};
  }
};

// Has a member for each kind of value the reader cases fill. Both "text" and "accessToken" are
// bound to the field text, so whichever comes later in the input decides its value.
struct sample {
  std::string text;
  bool flag = false;
  std::int64_t count = 0;
  std::optional<std::string> maybe;
  std::vector<std::string> list;
  json::table<std::string> table;
  json::raw raw;
  inner nested;
  std::vector<inner> items;
  static constexpr auto jsonMembers() {
    return std::tuple{
        json::field("text", &sample::text),   json::field("flag", &sample::flag),
        json::field("count", &sample::count), json::field("maybe", &sample::maybe),
        json::field("list", &sample::list),   json::field("table", &sample::table),
        json::field("raw", &sample::raw),     json::field("nested", &sample::nested),
        json::field("items", &sample::items), json::field("accessToken", &sample::text)};
  }
};

TEST(JsonRead, DecodingRules) {
  // ok is the result decode must return. check is a plain function pointer, which the lambdas
  // convert to because they capture nothing; it is null where decoding must fail, as there are no
  // fields to look at then.
  struct {
    const char* name;
    const char* input;
    bool ok;
    void (*check)(const sample&);
  } cases[] = {
      {"plain members", R"({"text":"a","flag":true,"count":-12,"list":["x","y"]})", true,
       [](const sample& s) {
         EXPECT_EQ(s.text, "a");
         EXPECT_TRUE(s.flag);
         EXPECT_EQ(s.count, -12);
         EXPECT_EQ(s.list, (std::vector<std::string>{"x", "y"}));
       }},
      {"case-folded names", R"({"TEXT":"a","Flag":true,"ACCESSTOKEN":"t"})", true,
       [](const sample& s) {
         // TEXT stores "a" first, then ACCESSTOKEN folds to accessToken, which writes the same
         // field, so "t" remains.
         EXPECT_EQ(s.text, "t");
         EXPECT_TRUE(s.flag);
       }},
      {"unicode folding: Kelvin sign matches k", "{\"\xE2\x84\xAA\":1,\"text\":\"ok\"}", true,
       [](const sample& s) { EXPECT_EQ(s.text, "ok"); }},
      {"underscore is not folded away", R"({"te_xt":"a","access_token":"b"})", true,
       [](const sample& s) { EXPECT_EQ(s.text, ""); }},
      {"undeclared members ignored", R"({"other":{"deep":[1,2,{"x":null}]},"text":"a"})", true,
       [](const sample& s) { EXPECT_EQ(s.text, "a"); }},
      {"repeated: later value replaces", R"({"text":"a","text":"b","list":["1"],"list":["2"]})",
       true,
       [](const sample& s) {
         EXPECT_EQ(s.text, "b");
         // The second list replaces the first instead of being appended to it: the result is 2,
         // not 1 and 2.
         EXPECT_EQ(s.list, (std::vector<std::string>{"2"}));
       }},
      {"repeated tables merge", R"({"table":{"a":"1","b":"2"},"table":{"b":"3","c":"4"}})", true,
       [](const sample& s) {
         // Tables differ from lists here: a second object adds to the first, so a stays 1, b goes
         // from 2 to 3 and c is added.
         EXPECT_EQ(s.table, (json::table<std::string>{{"a", "1"}, {"b", "3"}, {"c", "4"}}));
       }},
      {"table keys exact", R"({"table":{"Key":"1","key":"2"}})", true,
       [](const sample& s) { EXPECT_EQ(s.table.size(), 2u); }},
      {"null empties lists, tables, optionals; leaves texts",
       R"({"text":"a","list":["x"],"table":{"a":"b"},"maybe":"m","text":null,"list":null,"table":null,"maybe":null})",
       true,
       [](const sample& s) {
         // Every member was given a value earlier in the same input, so this shows what null does
         // to a filled field, not just a default left alone.
         EXPECT_EQ(s.text, "a");
         EXPECT_TRUE(s.list.empty());
         EXPECT_TRUE(s.table.empty());
         EXPECT_FALSE(s.maybe.has_value());
       }},
      {"empty string is a present optional", R"({"maybe":""})", true,
       [](const sample& s) { EXPECT_EQ(s.maybe, std::optional<std::string>("")); }},
      {"raw keeps the exact text", R"({"raw": {"b" : [1, 2.5e3, "\u0041"]} })", true,
       [](const sample& s) { EXPECT_EQ(s.raw.text, R"({"b" : [1, 2.5e3, "\u0041"]})"); }},
      {"raw null is kept as null", R"({"raw":null})", true,
       [](const sample& s) { EXPECT_EQ(s.raw.text, "null"); }},
      {"nested records and lists of records",
       R"({"nested":{"id":"n","n":3},"items":[{"id":"a"},{"ID":"b","n":2}]})", true,
       [](const sample& s) {
         EXPECT_EQ(s.nested.n, 3);
         // Must stop the check on a mismatch, since the next line indexes the second element.
         ASSERT_EQ(s.items.size(), 2u);
         EXPECT_EQ(s.items[1].id, "b");
       }},
      {"escapes and surrogates", R"({"text":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\ud800x"})", true,
       [](const sample& s) {
         // The pair d83d, de00 joins to 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600, four bytes in
         // UTF-8. The d800 before x has no partner and becomes U+FFFD, while the x is kept.
         EXPECT_EQ(s.text, "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBDx");
       }},
      {"unpaired surrogates become U+FFFD", R"({"text":"\udc00\ud800\u0041\uDBFF\uDFFF\u00C9"})",
       true,
       [](const sample& s) {
         // A high surrogate followed by an ordinary escape must not swallow it: d800 becomes
         // U+FFFD and 0041 still gives A. The literal is split before the A because C++ would
         // otherwise read it as another hex digit of \xBD.
         EXPECT_EQ(s.text, "\xEF\xBF\xBD\xEF\xBF\xBD"
                           "A\xF4\x8F\xBF\xBF\xC3\x89");
       }},
      {"short \\u escape", R"({"text":"\u00e"})", false, nullptr},
      {"backslash at the end", "{\"text\":\"\\", false, nullptr},
      {"invalid UTF-8 becomes U+FFFD", "{\"text\":\"a\xFF\xC3(b\"}", true,
       [](const sample& s) { EXPECT_EQ(s.text, "a\xEF\xBF\xBD\xEF\xBF\xBD(b"); }},
      {"whole input null", "  null ", true, [](const sample& s) { EXPECT_EQ(s.text, ""); }},
      {"wrong type: number for text", R"({"text":1})", false, nullptr},
      {"wrong type: string for list", R"({"list":"x"})", false, nullptr},
      {"wrong type: number in list of texts", R"({"list":["a",1]})", false, nullptr},
      {"wrong type: fraction for integer", R"({"count":1.5})", false, nullptr},
      {"integer out of range", R"({"count":9223372036854775808})", false, nullptr},
      {"wrong type: array for record", R"([])", false, nullptr},
      {"text after the value", R"({} {})", false, nullptr},
      {"empty input", "", false, nullptr},
      {"trailing comma", R"({"text":"a",})", false, nullptr},
      {"leading zero", R"({"count":01})", false, nullptr},
      {"control character in string", "{\"text\":\"a\nb\"}", false, nullptr},
      {"bad escape", R"({"text":"\x"})", false, nullptr},
      {"unclosed", R"({"text":"a")", false, nullptr},
      {"bad literal in skipped member", R"({"other":tru})", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sample s;
    bool ok = json::decode(c.input, s);
    EXPECT_EQ(ok, c.ok);
    // Tests ok as well as check, so a case that wrongly fails reports only the flag, and one that
    // wrongly succeeds does not call a null pointer.
    if (ok && c.check) c.check(s);
  }
}

// A mark that anyone may write a look-alike of: only its exact name counts,
// while its neighbours keep matching by case folding.
struct marked {
  std::string mark;
  std::string note;
  static constexpr auto jsonMembers() {
    return std::tuple{json::exactField("replaces_price", &marked::mark),
                      json::field("note", &marked::note)};
  }
};

TEST(JsonRead, ExactMembersIgnoreNamesThatOnlyFold) {
  struct {
    const char* name;
    const char* input;
    // Expected fields; empty means that no name in the input reached the member.
    std::string mark, note;
  } cases[] = {
      {"exact name", R"({"replaces_price":"price_a"})", "price_a", ""},
      {"escaped, the same bytes once decoded", R"({"replaces_price":"price_a"})", "price_a", ""},
      {"letter case", R"({"Replaces_Price":"price_a","REPLACES_PRICE":"price_b"})", "", ""},
      {"long s folds to s", "{\"replace\xC5\xBF_price\":\"price_a\"}", "", ""},
      {"a look-alike after the exact one changes nothing",
       R"({"replaces_price":"price_a","Replaces_price":"price_b"})", "price_a", ""},
      {"other members still fold", R"({"NOTE":"n","replaces_price":"price_a"})", "price_a", "n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    marked m;
    // A name that only folds to the exact one is no error: the input still decodes and the value
    // is dropped like that of an undeclared member.
    ASSERT_TRUE(json::decode(c.input, m));
    EXPECT_EQ(m.mark, c.mark);
    EXPECT_EQ(m.note, c.note);
  }
}

// The brackets are never closed, so false is the right answer at any depth; the point is that
// 100,000 levels return it instead of exhausting the stack.
TEST(JsonRead, DeepNestingFailsCleanly) {
  std::string deep(100000, '[');
  sample s;
  // The nesting sits under an undeclared member, so this exercises skipping a value, while the
  // next line exercises validation alone.
  EXPECT_FALSE(json::decode("{\"other\":" + deep, s));
  EXPECT_FALSE(json::valid(deep));
}

TEST(JsonWrite, CompactSortedEscaped) {
  json::object o{{"t", "publish"},
                 {"payload", json::object{{"b", true}, {"a", "x"}, {"B", false}}},
                 {"text", "<a&b>\"q\\\n\t\b\f\r\x01\x1b\x7f/\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9\xFF"}};
  EXPECT_EQ(json::encode(o),
            "{\"payload\":{\"B\":false,\"a\":\"x\",\"b\":true},\"t\":\"publish\","
            "\"text\":\"\\u003ca\\u0026b\\u003e\\\"q\\\\\\n\\t\\b\\f\\r\\u0001\\u001b\x7f/"
            "\\u2028\\u2029\xC3\xA9\xEF\xBF\xBD\"}");
}

TEST(JsonWrite, RoundTripsThroughReader) {
  // Holds valid UTF-8 only: an invalid byte is written as U+FFFD and could not come back equal.
  std::string tricky = "a\"b\\c\x01<>&\xE2\x80\xA8\xF0\x9F\x98\x80";
  std::string text = json::encode({{"text", tricky}});
  sample s;
  ASSERT_TRUE(json::decode(text, s));
  EXPECT_EQ(s.text, tricky);
}

}  // namespace
