// The JSON reader on the answers the services give (Stripe lists, a price,
// an endpoint page, an Azure list page), and the writer's strings read back.
#include <cctype>
#include <optional>
#include <tuple>
#include <vector>

#include "check.h"
#include "endpoints.h"
#include "json.h"
#include "objects.h"
#include "reads.h"

using namespace stripePlugin;

namespace {

struct endpointPage {
  std::vector<endpoint> data;
  bool has_more = false;
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("data", &endpointPage::data),
                      json::field("has_more", &endpointPage::has_more)};
  }
};

// The elements under "value" stay undecoded in one raw member, so any JSON value there is accepted
// and checkTexts only asks that it be valid JSON.
struct azurePage {
  json::raw value;
  std::string nextLink;
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("value", &azurePage::value),
                      json::field("nextLink", &azurePage::nextLink)};
  }
};

// Every text a decoded value holds is valid UTF-8; raw members are JSON.
void checkTexts(const std::string& s) {
  expect(isUtf8(s), "a decoded text is valid UTF-8");
}
void checkTexts(const json::raw& r) {
  // A raw member that the input lacks stays empty. Empty text is not a JSON value, so it has to
  // pass separately.
  expect(r.empty() || json::valid(r.text), "a raw member is one JSON value");
}
void checkTexts(bool) {}
void checkTexts(std::int64_t) {}
// The three templates are declared before any is defined because they call each other for nested
// types, such as a vector of records that hold optionals. Lookup from inside a template would not
// find an overload in this namespace that is declared later.
template <class T>
void checkTexts(const std::optional<T>& o);
template <class T>
void checkTexts(const std::vector<T>& v);
template <json::record R>
void checkTexts(const R& r);

template <class T>
void checkTexts(const std::optional<T>& o) {
  if (o) checkTexts(*o);
}
template <class T>
void checkTexts(const std::vector<T>& v) {
  for (const auto& e : v) checkTexts(e);
}
template <json::record R>
void checkTexts(const R& r) {
  // Each entry of jsonMembers() carries a pointer to member, so a record's fields are visited
  // without naming them here, and nested records recurse.
  std::apply([&](const auto&... m) { (checkTexts(r.*(m.field)), ...); }, R::jsonMembers());
}

template <class T>
void decodeAs(std::string_view in, bool valid) {
  T value{};
  // A failed decode proves nothing, since valid JSON may have the wrong shape for T. Only success
  // is checked.
  if (!json::decode(in, value)) return;
  expect(valid, "only valid JSON decodes");
  checkTexts(value);
}

// The JSON grammar written out on its own, to compare the reader's verdict
// with. Bytes in strings are not checked as UTF-8: the reader accepts any and
// replaces what is invalid. Nesting is bounded as in the reader.
struct grammar {
  std::string_view s;
  std::size_t i = 0;
  int depth = 0;
  bool tooDeep = false;

  // The end of the input reads as '\0', which starts no value, so value() falls through to
  // number() and fails there.
  char peek() const { return i < s.size() ? s[i] : '\0'; }
  bool eat(char c) { return peek() == c && i < s.size() ? (++i, true) : false; }
  void space() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  bool digits() {
    std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  }
  bool number() {
    eat('-');
    // A leading zero stands alone: for "01" this stops after the 0, and whole() then fails with i
    // at 1 of 2.
    if (!eat('0') && !digits()) return false;
    if (eat('.') && !digits()) return false;
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }
  bool string() {
    if (!eat('"')) return false;
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (i >= s.size()) return false;
      char e = s[i++];
      if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) continue;
      // The length is checked first so that the four reads below stay inside the input. Surrogates
      // need not come in pairs here.
      if (e != 'u' || i + 4 > s.size()) return false;
      for (int k = 0; k < 4; ++k, ++i)
        if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return false;
  }
  bool literal(std::string_view w) {
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }
  // Skips white space before the value but not after it; the caller does that. On failure, i and
  // depth are left where they were, which is harmless because every caller gives up too.
  bool value() {
    space();
    switch (peek()) {
      case '{':
      case '[': {
        char close = peek() == '{' ? '}' : ']';
        bool object = close == '}';
        ++i;
        // Beyond 900 levels the verdict is no longer compared, so the reader may set its limit
        // anywhere from there up. The flag stays set when depth falls again. The stop at 1100
        // keeps this recursion from exhausting the stack.
        if (++depth > 900) tooDeep = true;
        if (depth > 1100) return false;
        space();
        if (!eat(close)) {
          // A comma must be followed by another member: in "[1,]" value() meets the ']' and fails.
          do {
            space();
            if (object && (!string() || (space(), !eat(':')))) return false;
            if (!value()) return false;
            space();
          } while (eat(','));
          if (!eat(close)) return false;
        }
        --depth;
        return true;
      }
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }
  bool whole() {
    if (!value()) return false;
    space();
    return i == s.size();
  }
};

// Strips only the four characters JSON counts as white space. For " [1] " a is 1 and the last kept
// index is 3, which leaves the 3 characters "[1]".
std::string_view trimJsonSpace(std::string_view s) {
  constexpr std::string_view space = " \t\n\r";
  std::size_t a = s.find_first_not_of(space);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(space) - a + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = asText(data, size);
  const bool valid = json::valid(in);
  grammar g{in};
  bool accepted = g.whole();
  if (!g.tooDeep) expect(valid == accepted, "the reader accepts exactly the JSON grammar");

  decodeAs<priceList>(in, valid);
  decodeAs<eventList>(in, valid);
  decodeAs<customerList>(in, valid);
  decodeAs<endpointPage>(in, valid);
  decodeAs<azurePage>(in, valid);
  decodeAs<paymentIntent>(in, valid);

  // Any value can be kept raw, exactly as written.
  json::raw raw;
  bool kept = json::decode(in, raw);
  // Unlike the typed decodes above, this holds both ways, because a raw value has no shape to
  // mismatch.
  expect(kept == valid, "a value can be kept raw exactly when it is valid");
  if (kept) expect(raw.text == trimJsonSpace(in), "a raw value is the text without white space");

  // A decoded string written again reads back unchanged, in one line of
  // text a host can embed anywhere.
  std::string s;
  if (json::decode(in, s)) {
    expect(isUtf8(s), "a decoded string is valid UTF-8");
    std::string written;
    json::appendString(written, s);
    expect(json::valid(written), "a written string is valid JSON");
    for (unsigned char c : written)
      expect(c >= 0x20 && c != '<' && c != '>' && c != '&', "a written string escapes these");
    // The byte loop cannot catch these two, as their UTF-8 bytes are all above 0x20.
    expect(
        written.find("\u2028") == std::string::npos && written.find("\u2029") == std::string::npos,
        "a written string escapes the line and paragraph separators");
    std::string back;
    // Equality can be exact because s is already valid UTF-8, so reading it back has no bytes to
    // replace.
    expect(json::decode(written, back) && back == s, "a written string reads back unchanged");
  }
  return 0;
}
