// The stand-in's small helpers: JSON values, form decoding, parameter checks
// and the error answers the payments API gives.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <random>

#include "internal.h"
#include "text.h"

using namespace stripePlugin;

namespace standin {

jv jv::str(std::string v) {
  jv j;
  j.type = t::string;
  j.s = std::move(v);
  return j;
}
// Turns an empty string into JSON null, for fields where "not set" is shown as null.
jv jv::strOrNull(std::string v) {
  return v.empty() ? jv{} : str(std::move(v));
}
// Numbers are kept as their decimal text in s, so no digit is lost between reading and writing.
jv jv::num(std::int64_t v) {
  jv j;
  j.type = t::number;
  j.s = std::to_string(v);
  return j;
}
jv jv::boolean(bool v) {
  jv j;
  j.type = t::boolean;
  j.b = v;
  return j;
}
jv jv::object() {
  jv j;
  j.type = t::object;
  return j;
}
jv jv::array() {
  jv j;
  j.type = t::array;
  return j;
}

// Makes the value an object and replaces a member of the same name where it stands, otherwise
// appends. Members are written in insertion order: setting a, b, then a again still writes a
// first. Returning *this allows chained calls.
jv& jv::set(std::string_view name, jv v) {
  type = t::object;
  for (auto& [k, val] : obj)
    if (k == name) {
      val = std::move(v);
      return *this;
    }
  obj.emplace_back(std::string(name), std::move(v));
  return *this;
}

// Returns null when this is not an object or the name is missing. The pointer goes into obj, so
// adding members can invalidate it.
const jv* jv::get(std::string_view name) const {
  if (type != t::object) return nullptr;
  for (auto& [k, val] : obj)
    if (k == name) return &val;
  return nullptr;
}

jv& jv::push(jv v) {
  type = t::array;
  arr.push_back(std::move(v));
  return *this;
}

// A missing member and one of another type both give an empty string, so callers need no check of
// their own.
std::string jv::text(std::string_view name) const {
  auto* v = get(name);
  return v && v->type == t::string ? v->s : std::string();
}

// Reads the leading integer of the stored text: "12.5" gives 12. A missing member, another type or
// a value too large for 64 bits gives 0, because from_chars leaves out untouched on failure.
std::int64_t jv::integer(std::string_view name) const {
  auto* v = get(name);
  std::int64_t out = 0;
  if (v && v->type == t::number) std::from_chars(v->s.data(), v->s.data() + v->s.size(), out);
  return out;
}

namespace {

void writeString(std::string& out, std::string_view s) {
  out += '"';
  // The bytes must be unsigned: as signed chars, the bytes of multi-byte UTF-8 would be negative
  // and pass the c < 0x20 test below. They are copied through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Appends v to out and recurses into arrays and objects. Number text goes out exactly as stored,
// so whoever fills s for a number must put a valid JSON number there.
void writeValue(std::string& out, const jv& v) {
  switch (v.type) {
    case jv::t::null:
      out += "null";
      break;
    case jv::t::boolean:
      out += v.b ? "true" : "false";
      break;
    case jv::t::number:
      out += v.s;
      break;
    case jv::t::string:
      writeString(out, v.s);
      break;
    case jv::t::array:
      out += '[';
      for (std::size_t i = 0; i < v.arr.size(); ++i) {
        if (i) out += ',';
        writeValue(out, v.arr[i]);
      }
      out += ']';
      break;
    case jv::t::object:
      out += '{';
      for (std::size_t i = 0; i < v.obj.size(); ++i) {
        if (i) out += ',';
        writeString(out, v.obj[i].first);
        out += ':';
        writeValue(out, v.obj[i].second);
      }
      out += '}';
      break;
  }
}

// A recursive-descent JSON reader with one shared position. Each method moves at past what it
// accepted. After a failure at may stand anywhere and the output may be partly filled, so the
// whole parse has to be given up.
struct reader {
  std::string_view in;
  std::size_t at = 0;
  int depth = 0;

  void space() {
    while (at < in.size() && (in[at] == ' ' || in[at] == '\t' || in[at] == '\n' || in[at] == '\r'))
      ++at;
  }
  // Steps over word if the input continues with it. substr clamps at the end of input, so a
  // cut-off "tru" simply does not match.
  bool literal(std::string_view word) {
    if (in.substr(at, word.size()) != word) return false;
    at += word.size();
    return true;
  }

  // Reads four hex digits, shifting in four bits for each: "00e9" becomes 0xE9. Fewer than four
  // remaining characters, or another character among them, fail.
  bool hex4(std::uint32_t& cp) {
    if (at + 4 > in.size()) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      char c = in[at++];
      cp <<= 4;
      if (c >= '0' && c <= '9')
        cp |= c - '0';
      else if (c >= 'a' && c <= 'f')
        cp |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        cp |= c - 'A' + 10;
      else
        return false;
    }
    return true;
  }
  // Reads a quoted string and appends its decoded content to out, so out should start empty. Raw
  // control characters, unknown escapes and a missing closing quote are refused.
  bool string(std::string& out) {
    if (at >= in.size() || in[at] != '"') return false;
    ++at;
    while (at < in.size()) {
      unsigned char c = in[at++];
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at >= in.size()) return false;
      char e = in[at++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && in.substr(at, 2) == "\\u") {
            at += 2;
            std::uint32_t lo;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          appendRune(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  // Reads one value of whatever kind, choosing by its first character. v should be a fresh jv,
  // since strings are appended to v.s and the type is set in place.
  bool value(jv& v) {
    // Bounds the recursion, so deeply nested input fails instead of exhausting the stack: the
    // 201st nested level is refused. The early returns need not restore depth because a failure
    // ends the whole parse.
    if (++depth > 200) return false;
    space();
    if (at >= in.size()) return false;
    char c = in[at];
    bool ok = false;
    if (c == '{') {
      ++at;
      v = jv::object();
      space();
      if (at < in.size() && in[at] == '}') {
        ++at;
        ok = true;
      } else {
        while (true) {
          space();
          std::string name;
          // A name is required here, so a comma followed by a closing brace fails.
          if (!string(name)) break;
          space();
          if (at >= in.size() || in[at] != ':') break;
          ++at;
          jv member;
          if (!value(member)) break;
          // Appends without looking for an earlier member of the same name. Both are kept, and
          // get() finds the first.
          v.obj.emplace_back(std::move(name), std::move(member));
          space();
          if (at < in.size() && in[at] == ',') {
            ++at;
            continue;
          }
          if (at < in.size() && in[at] == '}') {
            ++at;
            ok = true;
          }
          break;
        }
      }
    } else if (c == '[') {
      ++at;
      v = jv::array();
      space();
      if (at < in.size() && in[at] == ']') {
        ++at;
        ok = true;
      } else {
        while (true) {
          jv item;
          // A closing bracket straight after a comma is not a value, so "[1,]" fails here.
          if (!value(item)) break;
          v.arr.push_back(std::move(item));
          space();
          if (at < in.size() && in[at] == ',') {
            ++at;
            continue;
          }
          if (at < in.size() && in[at] == ']') {
            ++at;
            ok = true;
          }
          break;
        }
      }
    } else if (c == '"') {
      v.type = jv::t::string;
      ok = string(v.s);
    } else if (literal("true")) {
      v = jv::boolean(true);
      ok = true;
    } else if (literal("false")) {
      v = jv::boolean(false);
      ok = true;
    } else if (literal("null")) {
      v = jv{};
      ok = true;
    } else {
      // Anything else has to be a number. The characters are gathered first, and the last one must
      // be a digit, which refuses "-" and "1." as well as stray words, for which nothing is
      // gathered.
      std::size_t start = at;
      if (at < in.size() && in[at] == '-') ++at;
      while (at < in.size() && (std::isdigit(static_cast<unsigned char>(in[at])) || in[at] == '.' ||
                                in[at] == 'e' || in[at] == 'E' || in[at] == '+' || in[at] == '-'))
        ++at;
      if (at > start && std::isdigit(static_cast<unsigned char>(in[at - 1]))) {
        v.type = jv::t::number;
        v.s = std::string(in.substr(start, at - start));
        ok = true;
      }
    }
    --depth;
    return ok;
  }
};

}  // namespace

std::string jv::write() const {
  std::string out;
  writeValue(out, *this);
  return out;
}

// Accepts exactly one value with optional white space around it. The position check refuses
// leftovers, so "1 2" gives nullopt.
std::optional<jv> parseJson(std::string_view text) {
  reader r{text};
  jv v;
  if (!r.value(v)) return std::nullopt;
  r.space();
  if (r.at != text.size()) return std::nullopt;
  return v;
}

// Decodes %XX pairs, and '+' as a space when asked. A percent sign without two hex digits after it
// is kept as it is: "a%20b" becomes "a b", while "100%" stays "100%".
std::string percentDecode(std::string_view s, bool plusIsSpace) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plusIsSpace) {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits on '&' and then on the first '=' before decoding, so an encoded %26 or %3D stays part of
// its name or value. Order and repeated names are kept, empty parts are skipped, and a name
// without '=' gets an empty value: "a=1&&b" gives (a, 1) and (b, "").
std::vector<std::pair<std::string, std::string>> parseForm(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    auto amp = text.find('&');
    auto part = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos)
      out.emplace_back(percentDecode(part, true), "");
    else
      out.emplace_back(percentDecode(part.substr(0, eq), true),
                       percentDecode(part.substr(eq + 1), true));
  }
  return out;
}

// Compares without regard to letter case. The cast to unsigned char matters, as tolower is
// undefined for negative values other than EOF.
bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

namespace {
// One generator for each thread, seeded on first use, so callers need no lock around it.
std::mt19937_64& rng() {
  thread_local std::mt19937_64 g{std::random_device{}()};
  return g;
}
}  // namespace

std::string randomAlnum(std::size_t n) {
  static constexpr std::string_view chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += chars[rng()() % chars.size()];
  return out;
}

std::string randomHex(std::size_t n) {
  static constexpr std::string_view chars = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += chars[rng()() % chars.size()];
  return out;
}

// The last occurrence wins when a name is repeated. Null means the parameter was not sent, which
// differs from a pointer to an empty string. The pointer goes into params.
const std::string* call::param(std::string_view name) const {
  const std::string* found = nullptr;
  for (auto& [k, v] : params)
    if (k == name) found = &v;
  return found;
}

namespace {
// "name[]" or "name[N]" for the list parameter `name`.
bool listName(std::string_view key, std::string_view name) {
  // The two extra characters guarantee that rest holds separate first and last characters, so the
  // size minus two below cannot wrap. An empty inner part passes all_of: "expand[]" and
  // "expand[12]" match, "expand[a]" does not.
  if (key.size() < name.size() + 2 || key.substr(0, name.size()) != name) return false;
  auto rest = key.substr(name.size());
  if (rest.front() != '[' || rest.back() != ']') return false;
  auto inner = rest.substr(1, rest.size() - 2);
  return std::all_of(inner.begin(), inner.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}
}  // namespace

// Collects values in the order they were sent. The numbers in the brackets are not used for
// sorting: expand[1]=b followed by expand[0]=a gives b, a.
std::vector<std::string> call::list(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : params)
    if (listName(k, name)) out.push_back(v);
  return out;
}

answer json(int status, const jv& v) {
  return answer{status, v.write(), {}};
}

// Builds the error body that the other refusals here share. An empty code or param is left out
// rather than written as an empty string.
answer stripeFail(int status, std::string_view type, std::string_view message,
                  std::string_view code, std::string_view param) {
  jv err = jv::object();
  if (!code.empty()) err.set("code", jv::str(std::string(code)));
  err.set("message", jv::str(std::string(message)));
  if (!param.empty()) err.set("param", jv::str(std::string(param)));
  err.set("type", jv::str(std::string(type)));
  return json(status, jv::object().set("error", std::move(err)));
}

// Gives just the body text, for callers that set the status themselves.
std::string stripeError(std::string_view type, std::string_view message, std::string_view code) {
  return stripeFail(400, type, message, code).body;
}

// The other error shape: code and message under "error", with no type or param.
std::string armError(std::string_view code, std::string_view message) {
  jv err = jv::object();
  err.set("code", jv::str(std::string(code)));
  err.set("message", jv::str(std::string(message)));
  return jv::object().set("error", std::move(err)).write();
}

answer notFound(std::string_view what, std::string_view id) {
  return stripeFail(404, "invalid_request_error",
                    "No such " + std::string(what) + ": '" + std::string(id) + "'",
                    "resource_missing", "id");
}

answer badRequest(std::string_view message, std::string_view param, std::string_view code) {
  return stripeFail(400, "invalid_request_error", message, code, param);
}

// Returns a refusal for the first parameter that matches nothing in allowed, or nullopt when all
// match. An entry is an exact name, "name[]" for a list or "name[*]" for free keys. A bare
// "expand" does not match "expand[]".
std::optional<answer> unknownParams(const call& c,
                                    std::initializer_list<std::string_view> allowed) {
  for (auto& [k, v] : c.params) {
    bool ok = false;
    for (auto a : allowed) {
      if (a == k)
        ok = true;
      else if (a.ends_with("[*]") && k.starts_with(a.substr(0, a.size() - 2)) && k.ends_with("]") &&
               k.size() > a.size() - 1)
        ok = true;
      else if (a.ends_with("[]") && listName(k, a.substr(0, a.size() - 2)))
        ok = true;
      if (ok) break;
    }
    if (!ok) return badRequest("Received unknown parameter: " + k, k, "parameter_unknown");
  }
  return std::nullopt;
}

// Sets limit to 10 before anything else, so it has a usable value on each path. Returns a refusal
// for bad input.
std::optional<answer> readLimit(const call& c, int& limit) {
  limit = 10;
  auto* v = c.param("limit");
  if (!v) return std::nullopt;
  int n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // Comparing p with the end refuses trailing text: "5x" parses as 5 but stops early.
  if (ec != std::errc{} || p != v->data() + v->size() || v->empty())
    return badRequest("Invalid integer: " + *v, "limit", "parameter_invalid_integer");
  if (n < 1 || n > 100)
    return badRequest("This value must be between 1 and 100 (it currently is " + *v + ").",
                      "limit");
  limit = n;
  return std::nullopt;
}

// Leaves out untouched when the parameter was not sent, so the caller can tell "not sent" from
// false. Just the exact words true and false are accepted.
std::optional<answer> readBool(const call& c, std::string_view name, std::optional<bool>& out) {
  auto* v = c.param(name);
  if (!v) return std::nullopt;
  if (*v == "true")
    out = true;
  else if (*v == "false")
    out = false;
  else
    return badRequest("Invalid boolean: " + *v, name);
  return std::nullopt;
}

// Merges into meta instead of replacing it: keys that are not sent stay, and an empty value
// removes its key.
void applyMetadata(const call& c, std::map<std::string, std::string>& meta) {
  for (auto& [k, v] : c.params)
    if (k.starts_with("metadata[") && k.ends_with("]")) {
      // The prefix "metadata[" has 9 characters and the closing bracket is one more. For
      // "metadata[order]", 15 long, that takes 5 characters from position 9: "order".
      auto name = k.substr(9, k.size() - 10);
      if (v.empty())
        meta.erase(name);
      else
        meta[name] = v;
    }
}

// The map is sorted, so members come out in key order whatever order they were sent in.
jv metadataJson(const std::map<std::string, std::string>& meta) {
  jv j = jv::object();
  for (auto& [k, v] : meta) j.set(k, jv::str(v));
  return j;
}

// Checks each requested expansion against allowed. Repeats collapse in the set. On a refusal out
// may already hold the earlier names, so it should then be ignored.
std::optional<answer> readExpand(const call& c, std::initializer_list<std::string_view> allowed,
                                 std::set<std::string>& out) {
  for (auto& v : c.list("expand")) {
    if (std::find(allowed.begin(), allowed.end(), v) == allowed.end())
      return badRequest("This property cannot be expanded (" + v + ").", "expand");
    out.insert(v);
  }
  return std::nullopt;
}

// Wraps one page of results in the list object, keeping the order of data.
jv listJson(std::vector<jv> data, bool hasMore, std::string_view url) {
  jv list = jv::object();
  list.set("object", jv::str("list"));
  jv arr = jv::array();
  arr.arr = std::move(data);
  list.set("data", std::move(arr));
  list.set("has_more", jv::boolean(hasMore));
  list.set("url", jv::str(std::string(url)));
  return list;
}

// Cuts one page out of all, which is taken by value because it gets sorted here. The page lies in
// the half-open range from..to of the sorted list. An id in a cursor that is not in the list is
// refused.
std::optional<answer> page(const call& c, std::vector<storedObject> all, int limit,
                           std::vector<jv>& out, bool& hasMore, std::string_view what) {
  // Newest first. Objects created at the same time are ordered by seq, the higher one first, so
  // pages stay consistent between calls.
  std::stable_sort(all.begin(), all.end(), [](const storedObject& a, const storedObject& b) {
    return a.created != b.created ? a.created > b.created : a.seq > b.seq;
  });
  std::size_t from = 0, to = all.size();
  auto indexOf = [&](const std::string& id) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].id == id) return i;
    return std::nullopt;
  };
  if (auto* after = c.param("starting_after")) {
    auto i = indexOf(*after);
    if (!i)
      return stripeFail(400, "invalid_request_error",
                        "No such " + std::string(what) + ": '" + *after + "'", "resource_missing",
                        "starting_after");
    // The cursor object itself is left out. With five objects, limit 2 and a cursor at index 0,
    // the page is 1 and 2, and more follows since 1 + 2 < 5.
    from = *i + 1;
  }
  if (auto* before = c.param("ending_before")) {
    auto i = indexOf(*before);
    if (!i)
      return stripeFail(400, "invalid_request_error",
                        "No such " + std::string(what) + ": '" + *before + "'", "resource_missing",
                        "ending_before");
    to = *i;
    // Going backwards takes the objects nearest the cursor, not the start of the list: with limit
    // 3 and a cursor at index 7, from becomes 4 and the page is 4, 5, 6. The min keeps the
    // unsigned subtraction from wrapping when both cursors are given and from lies past to.
    if (to - std::min(to, from) > static_cast<std::size_t>(limit)) from = to - limit;
  }
  out.clear();
  for (std::size_t i = from; i < to && out.size() < static_cast<std::size_t>(limit); ++i)
    out.push_back(all[i].value);
  hasMore = from + out.size() < to;
  return std::nullopt;
}

std::string server::state::base() const {
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
}

// A counter serves as the clock: it returns the current value and moves on by one, so objects
// stamped one after another get different, rising times.
std::int64_t server::state::tick() {
  return now++;
}

// Without derived, numbers count up separately for each prefix, so a count of 7 for "we" gives
// we_SI000007. With derived, the number comes from drawn() instead.
std::string server::state::newId(std::string_view prefix) {
  char buf[16];
  if (!derived) {
    std::snprintf(buf, sizeof buf, "%06d", ++counters[std::string(prefix)]);
    return std::string(prefix) + "_SI" + buf;
  }
  for (;;) {
    std::snprintf(buf, sizeof buf, "%06d", static_cast<int>(drawn() % 1000000));
    std::string id = std::string(prefix) + "_SI" + buf;
    // Drawn numbers can repeat, so the id is kept once the set confirms it is new, and otherwise
    // another is drawn.
    if (derivedIds.insert(id).second) return id;
  }
}

// Takes characters from drawn() when derived is set, otherwise from the thread's random generator.
// hex() below makes the same choice.
std::string server::state::alnum(std::size_t n) {
  if (!derived) return randomAlnum(n);
  static constexpr std::string_view chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += chars[drawn() % chars.size()];
  return out;
}

std::string server::state::hex(std::size_t n) {
  if (!derived) return randomHex(n);
  static constexpr std::string_view chars = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += chars[drawn() % chars.size()];
  return out;
}

}  // namespace standin
