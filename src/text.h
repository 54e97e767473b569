// Text helpers shared by every unit: UTF-8 decoding, Unicode white space,
// lower-casing and case folding, word splitting, %q quoting, and the two
// escapings used in addresses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace stripePlugin {

constexpr char32_t replacementChar = 0xFFFD;

// One decoded character: its code point and how many bytes it took. A byte
// that does not start valid UTF-8 decodes as U+FFFD with width 1.
struct rune {
  char32_t cp;
  std::size_t width;
};
rune decodeRune(std::string_view s, std::size_t pos);
void appendRune(std::string& out, char32_t cp);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string validUtf8(std::string_view s);
std::size_t runeCount(std::string_view s);

bool isSpace(char32_t cp);  // Unicode White_Space
std::string trim(std::string_view s);
std::string lower(std::string_view s);  // Unicode lower case of every character
std::string fold(std::string_view s);   // Unicode case folding
bool foldEqual(std::string_view a, std::string_view b);
// Equal when only the case of ASCII letters differs (schemes and host names).
bool asciiCaseEqual(std::string_view a, std::string_view b);
std::vector<std::string> words(std::string_view s);  // split at runs of white space

// %q: the text in double quotes with Go-style escapes for what is not printable.
std::string quote(std::string_view s);

// A text from a service's answer as an answer shows it: each control
// character (U+0000 to U+001F, U+007F to U+009F), the line and paragraph
// separators (U+2028, U+2029), which many renderers break lines at, and each
// bidirectional control (U+202A to U+202E, U+2066 to U+2069) becomes U+FFFD,
// so that the text can neither forge a line nor steer a terminal. Other
// texts are unchanged.
std::string shownText(std::string_view s);

// Query-component escaping: keeps letters, digits and -._~, a space becomes +.
std::string queryEscape(std::string_view s);
// Path-segment escaping: keeps letters, digits, -._~ and $&+:=@.
std::string pathEscape(std::string_view s);
// Appends the last `digits` hexadecimal digits of v, in lower case unless upper.
void appendHex(std::string& out, std::uint32_t v, int digits, bool upper = false);
// The value of a hexadecimal digit, or -1.
int hexDigit(char c);
// Undoes %XX escapes; a "%" without two hexadecimal digits stays as it is.
std::string percentDecode(std::string_view s);

std::string str(std::int64_t n);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool startsWith(std::string_view s, std::string_view prefix);

}  // namespace stripePlugin
