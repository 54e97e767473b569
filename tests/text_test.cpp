/*
 * Checks the text helpers that quote, clean, fold, decode and percent-escape strings, most of them
 * with tables of input and expected result. Expected values are written out by hand, mostly as raw
 * UTF-8 bytes, so a decoding mistake cannot hide in both sides of a comparison. The tests share no
 * state and can run in any order.
 */
#include "text.h"

#include <gtest/gtest.h>

using namespace stripePlugin;

namespace {

TEST(Text, Quote) {
  // The control-byte case passes its length of 3 because its first byte is NUL, which would
  // otherwise end the string at once. The no-break space case is split in two literals because a
  // hex escape takes every hex digit after it, and the b of "break" is one.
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
    // Quoted, so that line breaks and direction marks show up as escapes in a failure message
    // instead of acting on the terminal.
    SCOPED_TRACE(quote(c.in));
    EXPECT_EQ(shownText(c.in), c.want);
  }
}

TEST(Text, TrimLowerWords) {
  EXPECT_EQ(trim("\xC2\xA0\t a b \xE3\x80\x80\n"), "a b");
  // A byte that is not valid UTF-8 is no white space: it stops the trimming and comes through
  // unchanged, not as U+FFFD.
  EXPECT_EQ(trim(" \xFF "), "\xFF");
  // Lowering can change the length: the two-byte U+0130 becomes a plain one-byte i.
  EXPECT_EQ(lower("PRODUCT \xC3\x89t\xC3\xA9 \xC4\xB0"), "product \xC3\xA9t\xC3\xA9 i");
  EXPECT_EQ(words("a\t\tb\xC2\xA0"
                  "c  "),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(words(" \n ").empty());
  EXPECT_TRUE(foldEqual("AccessToken", "accesstoken"));
  // One sharp s has to match two letters S, so comparing code point by code point would fail here.
  EXPECT_TRUE(foldEqual("STRASSE",
                        "stra\xC3\x9F"
                        "e"));
  EXPECT_FALSE(foldEqual("access_token", "accessToken"));
  EXPECT_EQ(runeCount("\xC3\xA9\xFF"
                      "a"),
            3u);
}

// Each byte that does not start valid UTF-8 is one U+FFFD, and decoding goes
// on at the next byte: overlong forms, surrogates, code points past U+10FFFF
// and sequences cut short all come out byte by byte.
TEST(Text, InvalidUtf8) {
  const std::string bad = "\xEF\xBF\xBD";
  auto times = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += bad;
    return out;
  };
  // A replacement character already in the input is valid and stays one character, so EF BF BD FF
  // gives two: itself and one for the FF.
  struct {
    std::string in, want;
  } cases[] = {
      {"\x80", times(1)},
      {"\xBF\x80", times(2)},
      {"\xC0\x80", times(2)},
      {"\xC1\xBF", times(2)},
      {"\xE0\x80\x80", times(3)},
      {"\xE0\x9F\xBF", times(3)},
      {"\xF0\x80\x80\x80", times(4)},
      {"\xF0\x8F\xBF\xBF", times(4)},
      {"\xED\xA0\x80", times(3)},
      {"\xED\xBF\xBF", times(3)},
      {"\xED\xA0\x80\xED\xB0\x80", times(6)},
      {"\xF4\x90\x80\x80", times(4)},
      {"\xF5\x80\x80\x80", times(4)},
      {"\xF7\xBF\xBF\xBF", times(4)},
      {"\xF8\x88\x80\x80\x80", times(5)},
      {"\xFE\xFF", times(2)},
      {"\xC3", times(1)},
      {"\xE2\x82", times(2)},
      {"\xF0\x9F\x98", times(3)},
      {"a\xC3(b", "a" + times(1) + "(b"},
      {"\xE2\x82\xE2\x82\xAC", times(2) + "\xE2\x82\xAC"},
      {"\xF0\x9F\x98z\xF0\x9F\x98\x80", times(3) + "z\xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD\xFF", times(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(validUtf8(c.in), c.want);
    std::string rebuilt;
    std::size_t runes = 0;
    for (std::size_t i = 0; i < c.in.size(); ++runes) {
      rune r = decodeRune(c.in, i);
      // Stops the test on a zero width, which would leave i in place and the loop running forever.
      ASSERT_GE(r.width, 1u);
      appendRune(rebuilt, r.cp);
      i += r.width;
    }
    // Decoding and appending rune by rune must give the same text as validUtf8, and the same count
    // as runeCount.
    EXPECT_EQ(rebuilt, c.want);
    EXPECT_EQ(runeCount(c.in), runes);
  }
}

// The first and last code point of each length decode from, and encode to,
// exactly their bytes.
TEST(Text, Utf8Boundaries) {
  // The rows D7FF and E000 lie on either side of the surrogates; FFFE and FFFF are noncharacters
  // but still decode as themselves.
  struct {
    std::string bytes;
    char32_t cp;
  } cases[] = {
      {std::string(1, '\0'), 0},
      {"\x7F", 0x7F},
      {"\xC2\x80", 0x80},
      {"\xDF\xBF", 0x7FF},
      {"\xE0\xA0\x80", 0x800},
      {"\xED\x9F\xBF", 0xD7FF},
      {"\xEE\x80\x80", 0xE000},
      {"\xEF\xBF\xBE", 0xFFFE},
      {"\xEF\xBF\xBF", 0xFFFF},
      {"\xF0\x90\x80\x80", 0x10000},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.cp));
    rune r = decodeRune(c.bytes, 0);
    EXPECT_EQ(r.cp, c.cp);
    EXPECT_EQ(r.width, c.bytes.size());
    std::string encoded;
    appendRune(encoded, c.cp);
    EXPECT_EQ(encoded, c.bytes);
    EXPECT_EQ(validUtf8(c.bytes), c.bytes);
  }
}

TEST(Text, Escaping) {
  EXPECT_EQ(queryEscape("enabled_events[]"), "enabled_events%5B%5D");
  // A space becomes a plus sign in a query, so a real plus has to be written %2B.
  EXPECT_EQ(queryEscape("a b/c+d~\xC3\xA9"), "a+b%2Fc%2Bd~%C3%A9");
  // In a path a plus stands for itself, so the space becomes %20; the slash and question mark are
  // escaped so that the value stays within one segment.
  EXPECT_EQ(pathEscape("a b/c;d,e?$&+:=@~"), "a%20b%2Fc%3Bd%2Ce%3F$&+:=@~");
}

}  // namespace
