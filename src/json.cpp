#include "json.h"

#include <algorithm>
#include <charconv>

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

bool reader::literal(std::string_view word) {
  if (s_.substr(pos_, word.size()) != word) return fail();
  pos_ += word.size();
  return true;
}

bool reader::null() {
  if (!ok_) return false;
  ws();
  if (pos_ < s_.size() && s_[pos_] == 'n') return literal("null");
  return false;
}

bool reader::boolean(bool& out) {
  if (!ok_) return false;
  ws();
  if (pos_ >= s_.size()) return fail();
  if (s_[pos_] == 't') return literal("true") && (out = true, true);
  if (s_[pos_] == 'f') return literal("false") && (out = false, true);
  return fail();
}

bool reader::number(std::size_t& start, bool& integral) {
  start = pos_;
  integral = true;
  auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
  if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
  if (!digit()) return fail();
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
  if (!number(start, integral) || !integral) return fail();
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s_.data() + start, s_.data() + pos_, v);
  if (ec != std::errc() || end != s_.data() + pos_) return fail();
  out = v;
  return true;
}

// Reads a string; out may be null when the text is only checked.
static bool scanString(std::string_view s, std::size_t& pos, std::string* out) {
  if (pos >= s.size() || s[pos] != '"') return false;
  ++pos;
  for (;;) {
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
    if (c < 0x20) return false;
    if (c >= 0x80) {
      rune r = decodeRune(s, pos);
      if (out) {
        if (r.width == 1) {
          appendRune(*out, replacementChar);
        } else {
          out->append(s.data() + pos, r.width);
        }
      }
      pos += r.width;
      continue;
    }
    // An escape.
    if (++pos >= s.size()) return false;
    char e = s[pos++];
    char simple = 0;
    switch (e) {
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case '/':
        simple = '/';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        return false;
    }
    if (simple) {
      if (out) *out += simple;
      continue;
    }
    auto hex4 = [&](std::size_t at, char32_t& v) {
      if (at + 4 > s.size()) return false;
      v = 0;
      for (std::size_t i = 0; i < 4; ++i) {
        int h = hexDigit(s[at + i]);
        if (h < 0) return false;
        v = (v << 4) | static_cast<char32_t>(h);
      }
      return true;
    };
    char32_t cp;
    if (!hex4(pos, cp)) return false;
    pos += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate pairs with a following low one; alone it is U+FFFD.
      char32_t low;
      if (pos + 1 < s.size() && s[pos] == '\\' && s[pos + 1] == 'u' && hex4(pos + 2, low) &&
          low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        pos += 6;
      } else {
        cp = replacementChar;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = replacementChar;
    }
    if (out) appendRune(*out, cp);
  }
}

bool reader::string(std::string& out) {
  if (!ok_) return false;
  ws();
  out.clear();
  if (!scanString(s_, pos_, &out)) return fail();
  return true;
}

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
  bool first = first_;
  first_ = false;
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
  static constexpr char hex[] = "0123456789abcdef";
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
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      rune r = decodeRune(s, i);
      if (r.width == 1) {
        appendRune(out, replacementChar);
      } else if (r.cp == 0x2028 || r.cp == 0x2029) {
        out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.data() + i, r.width);
      }
      i += r.width;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    ++i;
  }
  out += '"';
}

static void appendObject(std::string& out, const object& o) {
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
