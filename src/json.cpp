/*
 * Parses JSON in one forward pass over a borrowed text and writes objects back as compact text.
 * The reader's calls share a position, a nesting depth, a first-item flag and ok_: once fail()
 * clears ok_, later public reads return false without moving. A container is opened by a begin
 * call and then walked by next calls; after each 1, the caller must read or skip exactly one value
 * before asking again. Decoding, member names and skipping all use scanString, and the writer
 * takes its letter escapes from the reader's table.
 */
#include "json.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "text.h"

namespace stripePlugin {

namespace json {

namespace {

// Deep enough for any answer this program reads; bounds the recursion.
constexpr int maxDepth = 1000;

}  // namespace

void reader::ws() {
  while (pos_ < s_.size()) {
    char c = s_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

bool reader::atEnd() {
  ws();
  return ok_ && pos_ == s_.size();
}

// Looks only at the word itself, so "nullx" passes here; the leftover "x" fails at the next
// separator check or in atEnd. Callers have made sure that pos_ is inside the text, as substr
// throws past its end.
bool reader::literal(std::string_view word) {
  if (s_.substr(pos_, word.size()) != word) return fail();
  pos_ += word.size();
  return true;
}

bool reader::null() {
  if (!ok_) return false;
  ws();
  // A text that starts with n but is not null fails the reader as well as returning false, so the
  // typed read a caller tries next also returns false.
  if (pos_ < s_.size() && s_[pos_] == 'n') return literal("null");
  return false;
}

bool reader::boolean(bool& out) {
  if (!ok_) return false;
  ws();
  if (pos_ >= s_.size()) return fail();
  // The comma expression sets out only after the whole word has matched; a failed read leaves it
  // unchanged.
  if (s_[pos_] == 't') return literal("true") && (out = true, true);
  if (s_[pos_] == 'f') return literal("false") && (out = false, true);
  return fail();
}

// Checks the grammar and moves pos_ past the number without converting it; the digits lie between
// start and pos_.
bool reader::number(std::size_t& start, bool& integral) {
  start = pos_;
  integral = true;
  auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
  if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
  if (!digit()) return fail();
  // A leading zero must stand alone: "012" ends after the 0, and the "12" left over is refused by
  // whatever reads next.
  if (s_[pos_] == '0') {
    ++pos_;
  } else {
    while (digit()) ++pos_;
  }
  if (pos_ < s_.size() && s_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (!digit()) return fail();
    while (digit()) ++pos_;
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (!digit()) return fail();
    while (digit()) ++pos_;
  }
  return true;
}

bool reader::integer(std::int64_t& out) {
  if (!ok_) return false;
  ws();
  std::size_t start;
  bool integral;
  // The form decides, not the value: 1.0 and 1e3 are refused although both are whole.
  if (!number(start, integral) || !integral) return fail();
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s_.data() + start, s_.data() + pos_, v);
  // from_chars reports a value outside 64 bits through ec, so 9223372036854775808 fails instead of
  // wrapping, and out keeps its old value.
  if (ec != std::errc() || end != s_.data() + pos_) return fail();
  out = v;
  return true;
}

namespace {

// The escapes of one letter after a backslash, and the character each
// stands for. The writer never stops at "/", so it writes that one as it is.
constexpr std::pair<char, char> letterEscapes[] = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},
                                                   {'b', '\b'}, {'f', '\f'},  {'n', '\n'},
                                                   {'r', '\r'}, {'t', '\t'}};

// The letter after a backslash that the writer escapes c with, or 0. It
// reads "\/" but writes "/" as it is.
char escapeLetter(char32_t c) {
  for (auto [letter, stands] : letterEscapes) {
    if (static_cast<char32_t>(stands) == c && letter != '/') return letter;
  }
  return 0;
}

// Four hexadecimal digits at s[at], or none.
std::optional<char32_t> hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  char32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    int h = hexDigit(s[at + i]);
    if (h < 0) return std::nullopt;
    // Each digit shifts the earlier ones up four bits: "00e9" goes 0, 0, 0xe, 0xe9.
    v = (v << 4) | static_cast<char32_t>(h);
  }
  return v;
}

// The character of a \u escape whose digits start at pos, which moves past
// it. A high surrogate pairs with a following \u low one; a surrogate
// without its pair is U+FFFD.
std::optional<char32_t> unicodeEscape(std::string_view s, std::size_t& pos) {
  std::optional<char32_t> cp = hex4(s, pos);
  if (!cp) return std::nullopt;
  pos += 4;
  if (*cp >= 0xDC00 && *cp <= 0xDFFF) return replacementChar;
  if (*cp < 0xD800 || *cp > 0xDBFF) return cp;
  std::optional<char32_t> low = s.substr(pos, 2) == "\\u" ? hex4(s, pos + 2) : std::nullopt;
  if (!low || *low < 0xDC00 || *low > 0xDFFF) return replacementChar;
  pos += 6;
  return 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
}

// The escape after a backslash, from the letter at pos on.
bool readEscape(std::string_view s, std::size_t& pos, std::string* out) {
  if (pos >= s.size()) return false;
  const char letter = s[pos++];
  if (letter == 'u') {
    std::optional<char32_t> cp = unicodeEscape(s, pos);
    if (cp && out) appendRune(*out, *cp);
    return cp.has_value();
  }
  for (auto [l, stands] : letterEscapes) {
    if (l != letter) continue;
    if (out) *out += stands;
    return true;
  }
  return false;
}

// The character r that was decoded at s[pos], or U+FFFD for a byte that is
// not valid UTF-8.
void appendDecoded(std::string& out, std::string_view s, std::size_t pos, rune r) {
  // Valid UTF-8 needs at least two bytes for anything from 0x80 up, so a width of 1 on such a byte
  // means that decoding failed.
  if (r.width == 1 && static_cast<unsigned char>(s[pos]) >= 0x80) {
    appendRune(out, replacementChar);
  } else {
    out.append(s.data() + pos, r.width);
  }
}

// Reads a string; out may be null when the text is only checked.
bool scanString(std::string_view s, std::size_t& pos, std::string* out) {
  if (pos >= s.size() || s[pos] != '"') return false;
  ++pos;
  for (;;) {
    // Plain ASCII is copied in whole runs; only a quote, a backslash, a control character or a
    // non-ASCII byte needs a closer look.
    std::size_t run = pos;
    while (run < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    if (out) out->append(s.data() + pos, run - pos);
    pos = run;
    if (pos >= s.size()) return false;
    unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c == '"') {
      ++pos;
      return true;
    }
    // Control characters must be escaped inside a JSON string, so a raw line break or tab is an
    // error.
    if (c < 0x20) return false;
    if (c == '\\') {
      // The increment steps over the backslash first; readEscape then moves the same pos past the
      // rest of the escape.
      if (!readEscape(s, ++pos, out)) return false;
    } else {
      rune r = decodeRune(s, pos);
      if (out) appendDecoded(*out, s, pos, r);
      pos += r.width;
    }
  }
}

}  // namespace

bool reader::string(std::string& out) {
  if (!ok_) return false;
  ws();
  out.clear();
  if (!scanString(s_, pos_, &out)) return fail();
  return true;
}

// Recurses through nested containers, with begin() limiting the depth. It does not test ok_
// itself, so callers do that first.
bool reader::skipValue() {
  ws();
  if (pos_ >= s_.size()) return fail();
  switch (s_[pos_]) {
    case '"':
      return scanString(s_, pos_, nullptr) || fail();
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    case '{': {
      if (!beginObject()) return false;
      std::string name;
      int more;
      while ((more = nextMember(name)) == 1) {
        if (!skipValue()) return false;
      }
      // The loop ends on 0 at the closing bracket or on -1 after an error, and only the first is
      // success.
      return more == 0;
    }
    case '[': {
      if (!beginArray()) return false;
      int more;
      while ((more = nextElement()) == 1) {
        if (!skipValue()) return false;
      }
      return more == 0;
    }
    default: {
      std::size_t start;
      bool integral;
      return number(start, integral);
    }
  }
}

bool reader::skip() {
  return ok_ && skipValue();
}

// Skipping the value finds its end, and the bytes passed over are then copied: white space inside
// the value is kept, that around it is not.
bool reader::rawValue(std::string& out) {
  if (!ok_) return false;
  ws();
  std::size_t start = pos_;
  if (!skipValue()) return false;
  out.assign(s_.data() + start, pos_ - start);
  return true;
}

bool reader::begin(char open) {
  if (!ok_) return false;
  ws();
  // With maxDepth containers already open, one more fails the reader, which keeps skipValue from
  // exhausting the stack.
  if (pos_ >= s_.size() || s_[pos_] != open || depth_ >= maxDepth) return fail();
  ++pos_;
  ++depth_;
  first_ = true;
  return true;
}

bool reader::beginObject() {
  return begin('{');
}
bool reader::beginArray() {
  return begin('[');
}

int reader::next(char close) {
  if (!ok_) return -1;
  ws();
  if (pos_ >= s_.size()) return fail(), -1;
  // One flag serves all levels: it is cleared before an item is read and again when an inner
  // container closes, so in [[],1] the outer array still requires its comma after the inner one.
  bool first = first_;
  first_ = false;
  // The close is tested before the comma, which lets an empty container end at once. In "[1,]" the
  // comma is consumed and 1 returned, so the value read then fails on the bracket.
  if (s_[pos_] == close) {
    ++pos_;
    --depth_;
    return 0;
  }
  if (!first) {
    if (s_[pos_] != ',') return fail(), -1;
    ++pos_;
  }
  return 1;
}

int reader::nextMember(std::string& name) {
  int more = next('}');
  if (more != 1) return more;
  ws();
  name.clear();
  if (!scanString(s_, pos_, &name)) return fail(), -1;
  ws();
  if (pos_ >= s_.size() || s_[pos_] != ':') return fail(), -1;
  ++pos_;
  return 1;
}

int reader::nextElement() {
  return next(']');
}

std::string foldName(std::string_view name) {
  return fold(name);
}

bool valid(std::string_view text) {
  reader r(text);
  return r.skip() && r.atEnd();
}

// ---- writing ----

void appendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    rune r = decodeRune(s, i);
    if (char letter = escapeLetter(r.cp)) {
      out += '\\';
      out += letter;
    } else if (r.cp < 0x80 || r.cp == 0x2028 || r.cp == 0x2029) {
      out += "\\u";
      appendHex(out, r.cp, 4);
    } else {
      appendDecoded(out, s, i, r);
    }
    i += r.width;
  }
  out += '"';
}

static void appendObject(std::string& out, const object& o) {
  // Sorting pointers leaves the caller's object untouched and copies no nested values. The stable
  // sort keeps members of equal name in their given order, and each of them is written.
  std::vector<const std::pair<std::string, node>*> members;
  members.reserve(o.size());
  for (const auto& m : o) members.push_back(&m);
  std::stable_sort(members.begin(), members.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  out += '{';
  bool first = true;
  for (const auto* m : members) {
    if (!first) out += ',';
    first = false;
    appendString(out, m->first);
    out += ':';
    if (const auto* s = std::get_if<std::string>(&m->second.v)) {
      appendString(out, *s);
    } else if (const auto* b = std::get_if<bool>(&m->second.v)) {
      out += *b ? "true" : "false";
    } else {
      appendObject(out, std::get<object>(m->second.v));
    }
  }
  out += '}';
}

std::string encode(const object& o) {
  std::string out;
  appendObject(out, o);
  return out;
}

}  // namespace json

}  // namespace stripePlugin
