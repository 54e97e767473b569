// The member settings: a "config" table built from the input, and vault
// names and addresses on their own.
#include "settings.h"

#include "check.h"
#include "json.h"

using namespace stripePlugin;

namespace {

std::string jsonString(std::string_view s) {
  std::string out;
  json::appendString(out, s);
  return out;
}

// A piece that is JSON stands as written; other text becomes a string, and
// for keyVaults a list of the comma-separated names, so that any text reaches
// the checks behind the decoding.
std::string rawValue(std::string_view piece, bool list) {
  if (json::valid(piece)) return std::string(piece);
  if (!list) return jsonString(piece);
  std::string out = "[";
  for (bool first = true;; first = false) {
    std::size_t comma = piece.find(',');
    if (!first) out += ',';
    out += jsonString(piece.substr(0, comma));
    if (comma == std::string_view::npos) break;
    piece.remove_prefix(comma + 1);
  }
  return out + "]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = asText(data, size);

  auto v = normaliseVault(in);
  std::string lowered = lower(trim(in));
  expect(v.has_value() == isVaultName(vaultAddressName(lowered)),
         "a vault is accepted exactly when its name is valid");
  if (v) {
    auto again = normaliseVault(*v);
    expect(again && *again == *v, "a normalised vault stays as it is");
  } else {
    expect(v.error().isRefusal() && v.error().text() == "Refused: " + quote(in) +
                                                            " is not a Key Vault name (3 to 24 "
                                                            "letters, digits and hyphens).",
           "a refused vault is named as written");
  }

  // The first byte says which keys are present; the rest holds their values.
  if (in.empty()) return 0;
  unsigned present = static_cast<unsigned char>(in.front());
  auto values = pieces(in.substr(1), 3);
  constexpr std::string_view keys[] = {"mode", "keyVaults", "expectedAccount"};
  json::table<json::raw> config;
  for (std::size_t i = 0; i < 3 && i < values.size(); ++i) {
    if (present & (1u << i)) config[std::string(keys[i])] = {rawValue(values[i], i == 1)};
  }
  // Keys differing only in case are other settings, and ignored.
  if (present & 8u) config["Mode"] = {"\"apply\""};
  checkSettings(parseSettings(config));
  return 0;
}
