/*
 * Decodes, cleans, compares, splits and escapes text that may hold invalid UTF-8. The functions
 * that work by character step through the bytes with decodeRune, whose width is at least 1, so
 * their loops end on broken input too. The percent and hexadecimal functions work on single bytes
 * instead. Nothing is kept between calls, and the strings returned are copies that do not depend
 * on the argument staying alive.
 */
#include "text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>

namespace stripePlugin {

// utf8proc refuses overlong forms, surrogates and code points past U+10FFFF
// as the text needs; where it refuses, the one byte is U+FFFD.
rune decodeRune(std::string_view s, std::size_t pos) {
  utf8proc_int32_t cp = -1;
  // pos must lie inside s: the remaining length is worked out by subtraction, and utf8proc reads a
  // negative length as "not given".
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                                        static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
  if (n <= 0) return {replacementChar, 1};
  return {static_cast<char32_t>(cp), static_cast<std::size_t>(n)};
}

void appendRune(std::string& out, char32_t cp) {
  // Four bytes hold the longest UTF-8 form. A value past U+10FFFF encodes to zero bytes, so
  // nothing is appended.
  utf8proc_uint8_t bytes[4];
  utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), bytes);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
}

std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    rune r = decodeRune(s, i);
    // ASCII was handled above, so width 1 here can only mean an invalid byte. A real U+FFFD in the
    // text is three bytes wide and is copied.
    if (r.width == 1) {
      appendRune(out, replacementChar);
    } else {
      out.append(s, i, r.width);
    }
    i += r.width;
  }
  return out;
}

namespace {

bool steers(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string shownText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    rune r = decodeRune(s, i);
    if (steers(r.cp)) {
      appendRune(out, replacementChar);
    } else {
      out.append(s, i, r.width);
    }
    i += r.width;
  }
  return out;
}

// Counts code points, not what a reader sees as characters: an "e" followed by a combining accent
// counts as 2, and each invalid byte counts as 1.
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decodeRune(s, i).width) ++n;
  return n;
}

bool isSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    rune r = decodeRune(s, start);
    if (!isSpace(r.cp)) break;
    start += r.width;
  }
  // Find the end by walking forward: UTF-8 cannot be decoded backwards reliably
  // when it holds invalid bytes.
  std::size_t end = start;
  // The end moves only past a character that is not white space, so inner spaces stay and the last
  // run is dropped: for " a b " start is 1, end becomes 2, then 4, giving "a b". Text of white
  // space alone never enters this loop and gives an empty string.
  for (std::size_t i = start; i < s.size();) {
    rune r = decodeRune(s, i);
    i += r.width;
    if (!isSpace(r.cp)) end = i;
  }
  return std::string(s.substr(start, end - start));
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    rune r = decodeRune(s, i);
    // The result can differ in length from the input: the three-byte Kelvin sign U+212A becomes a
    // one-byte "k". An invalid byte comes out as U+FFFD.
    appendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.cp))));
    i += r.width;
  }
  return out;
}

std::string fold(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s) ascii = ascii && c < 0x80;
  // For ASCII, folding and lower-casing agree, so the utf8proc call and its allocation are
  // skipped.
  if (ascii) return lower(s);
  // utf8proc_map fails on invalid UTF-8, so the text is repaired first.
  std::string valid = validUtf8(s);
  utf8proc_uint8_t* mapped = nullptr;
  // Unlike lower, folding may turn one character into several: "ß" becomes "ss", so "Straße"
  // matches "STRASSE". No normalisation is asked for, so a precomposed "é" and an "e" with a
  // combining accent stay different.
  utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                   static_cast<utf8proc_ssize_t>(valid.size()), &mapped, UTF8PROC_CASEFOLD);
  if (n < 0) return lower(valid);
  std::string out(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
  // utf8proc allocates the buffer with malloc and leaves freeing it to the caller; on the error
  // return above there is none to free.
  std::free(mapped);
  return out;
}

bool foldEqual(std::string_view a, std::string_view b) {
  return a == b || fold(a) == fold(b);
}

bool asciiCaseEqual(std::string_view a, std::string_view b) {
  auto lowerASCII = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  // Bytes outside A to Z are compared as they are, so no non-ASCII character can match an ASCII
  // letter, as the Kelvin sign matches "k" under foldEqual.
  return std::ranges::equal(a, b, {}, lowerASCII, lowerASCII);
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  // npos means that no word is open, which is why a run of white space yields no empty words.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    rune r = decodeRune(s, i);
    if (isSpace(r.cp)) {
      if (start != std::string_view::npos) out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += r.width;
  }
  // A word that reaches the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

namespace {

bool printable(char32_t cp) {
  // ASCII without the table lookup, so that ASCII text never touches
  // utf8proc's tables (pages of memory in a short-lived process).
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Works byte by byte, so "é" becomes %C3%A9. With spaceAsPlus, "a b/c" becomes "a+b%2Fc"; without
// it, "a%20b%2Fc".
std::string escape(std::string_view s, std::string_view keep, bool spaceAsPlus) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum || (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      appendHex(out, c, 2, true);
    }
  }
  return out;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    rune r = decodeRune(s, i);
    // The width tells an invalid byte, shown by its value such as \xff, from a real U+FFFD, which
    // is printable and is copied below.
    if (r.width == 1 && r.cp == replacementChar) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    char32_t c = r.cp;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          appendHex(out, c, 2);
        } else if (printable(c)) {
          out.append(s, i, r.width);
        } else if (c < 0x10000) {
          out += "\\u";
          appendHex(out, c, 4);
        } else {
          out += "\\U";
          appendHex(out, c, 8);
        }
    }
    i += r.width;
  }
  return out + "\"";
}

std::string queryEscape(std::string_view s) {
  // "+" is not kept, because in a query it would be read back as a space; it goes out as %2B.
  return escape(s, "-._~", true);
}
std::string pathEscape(std::string_view s) {
  return escape(s, "-._~$&+:=@", false);
}

// Pads with zeros and drops higher digits: 0x123 with 2 digits gives "23", and 10 with 4 gives
// "000a". digits may be at most 8, or the shift would exceed the width of v.
void appendHex(std::string& out, std::uint32_t v, int digits, bool upper) {
  constexpr std::string_view hex = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) {
    char d = hex[(v >> (4 * i)) & 0xF];
    out += upper && d > '9' ? static_cast<char>(d - 'a' + 'A') : d;
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text before either is read; hi stays -1 otherwise, and the
    // "%" is copied.
    int hi = s[i] == '%' && i + 2 < s.size() ? hexDigit(s[i + 1]) : -1;
    int lo = hi >= 0 ? hexDigit(s[i + 2]) : -1;
    if (lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      // The loop's own step passes the third character. Decoded output is not read again, so
      // "%252F" gives "%2F" and not "/".
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string str(std::int64_t n) {
  return std::to_string(n);
}

// Empty parts keep their separators: "a", "" and "b" joined with "," give "a,,b".
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}

}  // namespace stripePlugin
