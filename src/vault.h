// Azure Key Vault through Azure Resource Manager: authenticated requests,
// paged lists, the discovery of the vaults the Microsoft account can see
// (at most once per run), and the writing and probing of secrets through the
// management plane.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "error.h"
#include "http.h"
#include "retry.h"

namespace stripePlugin {

constexpr std::string_view armBase = "https://management.azure.com";

// The clause that tells a person no Microsoft connection is bound.
constexpr std::string_view noMicrosoftBound =
    "no Microsoft connection is bound to the microsoft slot";
// The refusal to reach Key Vault without a Microsoft connection; consequence
// says what could not be done, such as "nothing can be written to Key Vault".
std::string noMicrosoftRefusal(std::string_view consequence);
// The role an account needs to write a vault's secrets through Azure
// management: "the Contributor or Key Vault Contributor role on " and what.
std::string contributorRoleOn(std::string_view what);

// True when the address may be followed as the next page of a list: same
// scheme and host (port included) as base, and no user information.
bool onARM(std::string_view address, std::string_view base);

struct armAnswer {
  std::int64_t status = 0;
  std::string body;
};

// What the read of a secret before a write saw.
struct secretOwner {
  // Missing, or tagged as written by this plugin: it may be overwritten.
  bool writable = false;
  // The newest version (the last segment of secretUriWithVersion); none when
  // the secret is missing or its answer names no version.
  std::optional<std::string> version;
};

// A write of a secret, and whether a failed one may have been stored all the
// same: it went out and no answer came, or a 5xx, or a 2xx that could not be
// read.
struct secretWrite {
  result<std::string> version;  // the new version, or the write's error
  bool unsettled = false;
};

// One client serves every work item of a run, from several threads at once:
// the discovery and the lists' bookkeeping have one owner lock, and
// everything else keeps no state.
class vaultClient {
 public:
  // token: the Microsoft connection's management token; empty when none is
  // bound, and then every vault operation is a refusal. base: Azure Resource
  // Manager's address, or a stand-in's in the harness.
  // Transient faults are retried by the run's retries.
  vaultClient(httpClient& http, retries& retry, std::string token,
              std::string base = std::string(armBase));

  // One authenticated request; a 401 becomes error::signInRefused, any other
  // status is the caller's to read.
  result<armAnswer> send(std::string_view method, std::string_view address,
                         const std::optional<std::string>& body);
  // Hands each page's "value" to page, following nextLink on this service
  // only, for at most 50 pages; description names the list in errors. An
  // address already asked in this run is not asked again, and the lists of
  // a run send at most 1,000 requests together. page is called under the
  // client's lock, so it must not call back into this client.
  status list(std::string_view first, std::string_view description,
              const std::function<void(std::string_view value)>& page);
  // Every Key Vault the account can see, lower-case name to resource id.
  result<std::map<std::string, std::string>> scan();
  // The resource id of the named vault; the scan behind it runs at most once
  // per run, and its failure is kept and given again. A caller that comes
  // while it runs waits for its result.
  result<std::string> idOf(std::string_view vault);
  // Runs the discovery behind idOf now, unless it has run or no token is
  // bound, so that it can be in flight beside other work; idOf gives its
  // result.
  void discover();

  // Writes a secret through the management plane; the new version's identifier.
  result<std::string> setSecret(std::string_view vault, std::string_view name,
                                std::string_view value, std::string_view contentType);
  // setSecret, telling a failed write that may have been stored from one that
  // was not.
  secretWrite writeSecret(std::string_view vault, std::string_view name, std::string_view value,
                          std::string_view contentType);
  // The secret's newest version, read as reach reads it; none when it is
  // missing. A 2xx answer that cannot be read, or names no version, is an
  // error, with setSecret's texts.
  result<std::optional<std::string>> newestVersion(std::string_view vault, std::string_view name);
  // Nothing when the vault's secrets can be read (a missing secret counts).
  status reach(std::string_view vault, std::string_view name);
  // Reads the secret as reach does: true when it is missing or tagged as
  // written by this plugin, false when it belongs to someone else (or its
  // answer cannot be read), so that it is never overwritten.
  result<bool> writable(std::string_view vault, std::string_view name);
  // The same read, with the version it saw.
  result<secretOwner> owner(std::string_view vault, std::string_view name);

  // Whether a management token is bound; without one every operation is a refusal.
  bool hasToken() const { return !token_.empty(); }

 private:
  // send; unsettled tells a request that may have been carried out without
  // its outcome coming back (an attempt got no answer, a cut-off one or a
  // 5xx) from one that could not be made or was plainly answered.
  result<armAnswer> exchange(std::string_view method, std::string_view address,
                             const std::optional<std::string>& body, bool& unsettled);
  // The secret's answer, 404 or 2xx; any other status is reach's error.
  result<armAnswer> readSecret(std::string_view vault, std::string_view name);
  // list, scan and discover with lock_ held.
  status listHeld(std::string_view first, std::string_view description,
                  const std::function<void(std::string_view value)>& page);
  result<std::map<std::string, std::string>> scanHeld();
  void discoverHeld();

  httpClient& http_;
  retries& retry_;
  const std::string token_;
  const std::string base_;
  // Owns everything below; held for the whole discovery, so that a second
  // caller waits for its result instead of sending its own.
  mutable std::mutex lock_;
  bool scanned_ = false;
  std::optional<error> scanErr_;
  // The lists' requests so far, the addresses they asked, and whether they
  // ran into the bound.
  int listRequests_ = 0;
  std::set<std::string> listed_;
  bool overrun_ = false;
  std::map<std::string, std::string> ids_;
};

}  // namespace stripePlugin
