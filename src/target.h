// Key Vault targets: where a signing secret is kept, read from a
// "<vault>/<secret name>" argument and held to the vaults the member's
// keyVaults lists.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "settings.h"

namespace stripePlugin {

// Where a signing secret is kept: a vault from keyVaults and a secret name.
struct vaultTarget {
  std::string vault;  // normalised, lower case
  std::string name;   // as the member wrote it

  // "<vault>/<name>".
  std::string String() const;
};

// The target named by a "<vault>/<secret name>" argument, or a refusal when
// the argument is malformed or the vault is not in keyVaults.
result<vaultTarget> parseTarget(const settings& s, std::string_view arg);

}  // namespace stripePlugin
