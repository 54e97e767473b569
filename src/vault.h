// Azure Key Vault through Azure Resource Manager: authenticated requests,
// paged lists, the discovery of the vaults the Microsoft account can see
// (at most once per run), and the writing and probing of secrets through the
// management plane.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "http.h"

namespace stripePlugin {

constexpr std::string_view armBase = "https://management.azure.com";

// True when the address may be followed as the next page of a list: same
// scheme and host (port included) as base, and no user information.
bool onARM(std::string_view address, std::string_view base);

struct armAnswer {
  std::int64_t status = 0;
  std::string body;
};

class vaultClient {
 public:
  vaultClient(httpClient& http, std::string token, std::string base = std::string(armBase));

  result<armAnswer> send(std::string_view method, std::string_view address,
                         const std::optional<std::string>& body);
  status list(std::string_view first, std::string_view description,
              const std::function<void(std::string_view value)>& page);
  result<std::map<std::string, std::string>> scan();
  result<std::string> idOf(std::string_view vault);

  // The new version's identifier.
  result<std::string> setSecret(std::string_view vault, std::string_view name,
                                std::string_view value, std::string_view contentType);
  status reach(std::string_view vault, std::string_view name);

  std::string token;
  bool scanned = false;
  std::optional<error> scanErr;
  std::map<std::string, std::string> ids;

 private:
  httpClient& http_;
  std::string base_;
};

}  // namespace stripePlugin
