// The reading half of json.h: a cursor over one JSON text and the templates
// that bind values to records, lists, tables, optionals and raw texts.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace stripePlugin {

namespace json {

class reader {
 public:
  explicit reader(std::string_view text) : s_(text) {}

  // Each call skips white space first. All return false on a syntax error
  // or a value of another type, leaving the reader failed.
  [[nodiscard]] bool null();  // consumes a null and says true; false (consuming nothing) otherwise
  [[nodiscard]] bool boolean(bool& out);
  [[nodiscard]] bool integer(std::int64_t& out);  // a number without fraction or exponent, in range
  [[nodiscard]] bool string(std::string& out);    // decoded; invalid UTF-8 becomes U+FFFD
  [[nodiscard]] bool skip();                      // any well-formed value
  [[nodiscard]] bool rawValue(std::string& out);  // any well-formed value, its exact text kept

  // Objects and arrays: begin consumes the bracket; next gives 1 when a member
  // (its decoded name in `name`) or an element follows, 0 at the end, -1 on error.
  [[nodiscard]] bool beginObject();
  [[nodiscard]] int nextMember(std::string& name);
  [[nodiscard]] bool beginArray();
  [[nodiscard]] int nextElement();

  [[nodiscard]] bool atEnd();  // only white space is left
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  bool fail() { return ok_ = false; }
  void ws();
  [[nodiscard]] bool literal(std::string_view word);
  [[nodiscard]] bool number(std::size_t& start, bool& integral);
  [[nodiscard]] bool skipValue();
  [[nodiscard]] bool begin(char open);
  [[nodiscard]] int next(char close);

  std::string_view s_;
  std::size_t pos_ = 0;
  bool ok_ = true;
  bool first_ = false;  // the next member or element is the first of its container
  int depth_ = 0;
};

// Name matching of record members: exact first, then by case folding (not
// for members declared with exactField).
std::string foldName(std::string_view name);

inline bool readInto(reader& r, std::string& out) {
  if (r.null()) return true;
  return r.string(out);
}
inline bool readInto(reader& r, bool& out) {
  if (r.null()) return true;
  return r.boolean(out);
}
inline bool readInto(reader& r, std::int64_t& out) {
  if (r.null()) return true;
  return r.integer(out);
}
inline bool readInto(reader& r, raw& out) {
  return r.rawValue(out.text);
}

template <class T>
bool readInto(reader& r, std::optional<T>& out);
template <class T>
bool readInto(reader& r, std::vector<T>& out);
template <class T>
bool readInto(reader& r, std::map<std::string, T>& out);
template <record R>
bool readInto(reader& r, R& out);

template <class T>
bool readInto(reader& r, std::optional<T>& out) {
  if (r.null()) {
    out.reset();
    return true;
  }
  T v{};
  if (!readInto(r, v)) return false;
  out = std::move(v);
  return true;
}

template <class T>
bool readInto(reader& r, std::vector<T>& out) {
  if (r.null()) {
    out.clear();
    return true;
  }
  if (!r.beginArray()) return false;
  // A later array replaces an earlier one; elements decoded before a failure stay.
  out.clear();
  int more;
  while ((more = r.nextElement()) == 1) {
    T v{};
    if (!readInto(r, v)) return false;
    out.push_back(std::move(v));
  }
  return more == 0;
}

template <class T>
bool readInto(reader& r, std::map<std::string, T>& out) {
  if (r.null()) {
    out.clear();
    return true;
  }
  if (!r.beginObject()) return false;
  // A later table adds its entries to those already read.
  std::string name;
  int more;
  while ((more = r.nextMember(name)) == 1) {
    T v{};
    if (!readInto(r, v)) return false;
    out.insert_or_assign(name, std::move(v));
  }
  return more == 0;
}

namespace detail {

// The folded name of each member; none for a member matched only exactly.
template <class Members, std::size_t... I>
auto foldedNames(const Members& m, std::index_sequence<I...>) {
  return std::array<std::optional<std::string>, sizeof...(I)>{
      (std::get<I>(m).exact ? std::nullopt
                            : std::optional<std::string>(foldName(std::get<I>(m).name)))...};
}

template <class R, class Members, std::size_t... I>
bool readMember(reader& r, R& rec, const Members& m, std::size_t index, std::index_sequence<I...>) {
  bool ok = true;
  (void)((index == I ? (ok = readInto(r, rec.*(std::get<I>(m).field)), true) : false) || ...);
  return ok;
}

}  // namespace detail

template <record R>
bool readInto(reader& r, R& out) {
  if (r.null()) return true;
  if (!r.beginObject()) return false;
  static constexpr auto members = R::jsonMembers();
  constexpr std::size_t n = std::tuple_size_v<decltype(members)>;
  using seq = std::make_index_sequence<n>;
  // A later object replaces an earlier one.
  out = R{};
  std::string name;
  int more;
  while ((more = r.nextMember(name)) == 1) {
    std::size_t index = n;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((index == n && std::get<I>(members).name == name ? void(index = I) : void()), ...);
    }
    (seq{});
    if (index == n) {
      static const auto folded = detail::foldedNames(members, seq{});
      std::string f = foldName(name);
      for (std::size_t i = 0; i < n; ++i) {
        if (folded[i] && *folded[i] == f) {
          index = i;
          break;
        }
      }
    }
    if (index == n) {
      if (!r.skip()) return false;
    } else if (!detail::readMember(r, out, members, index, seq{})) {
      return false;
    }
  }
  return more == 0;
}

template <class T>
bool decode(std::string_view text, T& out) {
  reader r(text);
  return readInto(r, out) && r.atEnd();
}

}  // namespace json

}  // namespace stripePlugin
