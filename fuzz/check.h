// What the fuzz targets share: a check that stops the run with a message
// (libFuzzer keeps the input that caused it), the input as text, and the
// properties every accepted setting has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "settings.h"
#include "text.h"

using namespace stripePlugin;

inline void expect(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline bool isUtf8(std::string_view s) {
  return validUtf8(s) == s;
}

// Several inputs in one: the pieces between unit separators (0x1F), at most
// `most` of them (the last piece keeps any further separators).
inline std::vector<std::string_view> pieces(std::string_view in, std::size_t most) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < most) {
    std::size_t at = in.find('\x1f');
    if (at == std::string_view::npos) break;
    out.push_back(in.substr(0, at));
    in.remove_prefix(at + 1);
  }
  out.push_back(in);
  return out;
}

inline bool isVaultName(std::string_view s) {
  auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (s.size() < 3 || s.size() > 24 || s.front() < 'a' || s.front() > 'z') return false;
  if (!lowerOrDigit(s.back())) return false;
  for (char c : s)
    if (!lowerOrDigit(c) && c != '-') return false;
  return true;
}

inline bool isAccountId(std::string_view s) {
  if (!s.starts_with("acct_") || s.size() < 6 || s.size() > 69) return false;
  for (char c : s.substr(5)) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

// Accepted settings hold only values a person could have meant; a refusal is
// a whole "Refused: " message.
inline void checkSettings(const result<settings>& r) {
  if (!r) {
    expect(r.error().isRefusal(), "a settings error is a refusal");
    expect(r.error().text().starts_with("Refused: "), "a settings refusal begins \"Refused: \"");
    expect(isUtf8(r.error().text()), "a settings refusal is valid UTF-8");
    return;
  }
  const settings& s = *r;
  expect(s.mode == "dryrun" || s.mode == "apply", "mode is dryrun or apply");
  for (const auto& v : s.keyVaults) {
    expect(isVaultName(v), "a stored vault is a bare vault name");
    auto again = normaliseVault(v);
    expect(again && *again == v, "a stored vault normalises to itself");
    expect(s.vaultAllowed(v), "a stored vault is allowed");
  }
  expect(s.expectedAccount.empty() || isAccountId(s.expectedAccount),
         "expectedAccount is empty or an account id");
}
