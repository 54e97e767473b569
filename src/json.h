// The JSON reader and writer of the host protocol and of the services'
// answers. Reading binds a text to a record whose members are declared with
// jsonMembers(); names match exactly first, then under Unicode case folding
// (except members declared with exactField); undeclared members are ignored;
// repeated members apply in order (tables merge); null empties lists, tables
// and optionals and leaves the rest; invalid UTF-8 in strings becomes U+FFFD.
// Writing is compact, with members in byte order and the protocol's escapes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace stripePlugin {

namespace json {

// The exact JSON text of a value, kept undecoded ("config" values, "payload").
struct raw {
  std::string text;
  bool empty() const { return text.empty(); }
};

// An object keyed by exact member names; a repeated table adds its entries.
template <class T>
using table = std::map<std::string, T>;

// Declares one member of a record: its JSON name and the field it fills.
// An exact member matches only its name byte for byte, never by case folding.
template <class R, class T>
struct member {
  std::string_view name;
  T R::*field;
  bool exact = false;
};
template <class R, class T>
constexpr member<R, T> field(std::string_view name, T R::*f) {
  return {name, f};
}
// For names that anyone can write next to ours (metadata keys, tags): a
// look-alike such as "Replaces_Price" must not count as the one we set.
template <class R, class T>
constexpr member<R, T> exactField(std::string_view name, T R::*f) {
  return {name, f, true};
}

// A record is any type with `static constexpr auto jsonMembers()` returning a
// tuple of members, e.g.
//   struct product { std::string id; bool active = false;
//     static constexpr auto jsonMembers() {
//       return std::tuple{json::field("id", &product::id), json::field("active",
//       &product::active)}; } };
template <class R>
concept record = requires {
  R::jsonMembers();
};

class reader;

// Decodes the whole text as one value of T (white space around it allowed).
// False on any syntax error, wrong type, or text after the value.
template <class T>
[[nodiscard]] bool decode(std::string_view text, T& out);

// True when the text is exactly one well-formed JSON value.
[[nodiscard]] bool valid(std::string_view text);

// ---- writing ----

struct node;
using object = std::vector<std::pair<std::string, node>>;
struct node {
  std::variant<std::string, bool, object> v;
  node(std::string s) : v(std::move(s)) {}
  node(const char* s) : v(std::string(s)) {}
  node(bool b) : v(b) {}
  node(object o) : v(std::move(o)) {}
};

// Compact text of the object, members of every object in byte order.
std::string encode(const object& o);
// Appends s as a JSON string with the protocol's escapes.
void appendString(std::string& out, std::string_view s);

}  // namespace json

}  // namespace stripePlugin

#include "json_read.h"
