// %q quoting: the output is one quoted, printable, valid UTF-8 text that
// reads back to exactly the bytes that went in.
#include <utf8proc.h>

#include "check.h"

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper-case digits are never written
}

bool printable(char32_t cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

// Reads a quoted text back; fails on anything the quoting never writes, such
// as an escape for a character that could stand as itself.
bool unquote(std::string_view q, std::string& out) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  q = q.substr(1, q.size() - 2);
  for (std::size_t i = 0; i < q.size();) {
    if (q[i] != '\\') {
      rune r = decodeRune(q, i);
      if (r.width == 1 && r.cp == replacementChar) return false;
      if (r.cp == '"' || !printable(r.cp)) return false;
      out.append(q, i, r.width);
      i += r.width;
      continue;
    }
    if (++i >= q.size()) return false;
    char e = q[i++];
    std::string_view simple = "a\ab\bf\fn\nr\rt\tv\v\\\\\"\"";
    if (std::size_t at = simple.find(e); at != std::string_view::npos && at % 2 == 0) {
      out += simple[at + 1];
      continue;
    }
    std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (n == 0 || i + n > q.size()) return false;
    char32_t v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      int h = hex(q[i + k]);
      if (h < 0) return false;
      v = v << 4 | static_cast<char32_t>(h);
    }
    i += n;
    if (e == 'x') {
      // A control character, DEL, or a byte that is not UTF-8.
      if (v >= 0x20 && v < 0x7f) return false;
      out += static_cast<char>(v);
      continue;
    }
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF) || v < 0x80 || printable(v)) return false;
    if ((e == 'u') != (v < 0x10000)) return false;
    appendRune(out, v);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = asText(data, size);
  std::string q = quote(in);
  expect(isUtf8(q), "a quoted text is valid UTF-8");
  expect(q.size() >= 2 && q.front() == '"' && q.back() == '"', "a quoted text is in quotes");
  std::string back;
  expect(unquote(q, back), "a quoted text holds only printable characters and escapes");
  expect(back == in, "a quoted text reads back to the same bytes");
  return 0;
}
