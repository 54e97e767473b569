#include "text.h"

#include <gtest/gtest.h>

using namespace stripePlugin;

namespace {

TEST(Text, Quote) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"bad\xff\xc3", R"("bad\xff\xc3")"},
      {"no\xC2\xA0"
       "break",
       R"("no\u00a0break")"},
      {"soft\xC2\xADhyphen", R"("soft\u00adhyphen")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

// What a renderer could take for a line break, a control or a change of
// direction becomes U+FFFD; what merely looks unusual stays.
TEST(Text, ShownText) {
  const std::string bad = "\ufffd";
  struct {
    std::string in, want;
  } cases[] = {
      {"plain caf\u00e9", "plain caf\u00e9"},
      {"a\nb\rc\td", "a" + bad + "b" + bad + "c" + bad + "d"},
      {"del\x7f c1\u0085", "del" + bad + " c1" + bad},
      {"line\u2028paragraph\u2029", "line" + bad + "paragraph" + bad},
      {"\u202eevil\u2066", bad + "evil" + bad},
      // Beside them: a hyphenation point, a narrow no-break space, a word joiner.
      {"\u2027\u202f\u2060", "\u2027\u202f\u2060"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.in));
    EXPECT_EQ(shownText(c.in), c.want);
  }
}

TEST(Text, TrimLowerWords) {
  EXPECT_EQ(trim("\xC2\xA0\t a b \xE3\x80\x80\n"), "a b");
  EXPECT_EQ(trim(" \xFF "), "\xFF");
  EXPECT_EQ(lower("PRODUCT \xC3\x89t\xC3\xA9 \xC4\xB0"), "product \xC3\xA9t\xC3\xA9 i");
  EXPECT_EQ(words("a\t\tb\xC2\xA0"
                  "c  "),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(words(" \n ").empty());
  EXPECT_TRUE(foldEqual("AccessToken", "accesstoken"));
  EXPECT_TRUE(foldEqual("STRASSE",
                        "stra\xC3\x9F"
                        "e"));
  EXPECT_FALSE(foldEqual("access_token", "accessToken"));
  EXPECT_EQ(runeCount("\xC3\xA9\xFF"
                      "a"),
            3u);
}

TEST(Text, Escaping) {
  EXPECT_EQ(queryEscape("enabled_events[]"), "enabled_events%5B%5D");
  EXPECT_EQ(queryEscape("a b/c+d~\xC3\xA9"), "a+b%2Fc%2Bd~%C3%A9");
  EXPECT_EQ(pathEscape("a b/c;d,e?$&+:=@~"), "a%20b%2Fc%3Bd%2Ce%3F$&+:=@~");
}

}  // namespace
