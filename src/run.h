// The run driver and the host protocol: the request read from stdin, the
// Stripe key taken from its connection and classified, and run, which takes a
// request to its result line and exit status.
#pragma once

#include <istream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json.h"
#include "plugin.h"

namespace stripePlugin {

struct apiToken {
  std::string accessToken;
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("accessToken", &apiToken::accessToken)};
  }
};

struct connection {
  std::string provider;
  std::string kind;
  std::string accessToken;
  json::table<apiToken> tokens;  // keyed by audience
  json::table<std::string> fields;

  // The access token for Azure Resource Manager, or empty.
  std::string managementToken() const;

  static constexpr auto jsonMembers() {
    return std::tuple{
        json::field("provider", &connection::provider), json::field("kind", &connection::kind),
        json::field("accessToken", &connection::accessToken),
        json::field("tokens", &connection::tokens), json::field("fields", &connection::fields)};
  }
};

struct workItem {
  std::optional<std::string> instruction;
  json::raw payload;
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("instruction", &workItem::instruction),
                      json::field("payload", &workItem::payload)};
  }
};

struct request {
  std::vector<workItem> work;
  json::table<json::raw> config;
  json::table<connection> connections;
  std::string workingDirectory;
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("work", &request::work), json::field("config", &request::config),
                      json::field("connections", &request::connections),
                      json::field("workingDirectory", &request::workingDirectory)};
  }
};

std::optional<request> decodeRequest(std::string_view text);
std::string instructionText(const workItem& item);

// The Stripe key in a connection's "key" or "apiKey" field, trimmed; or empty.
std::string connectionKey(const connection& c);

// The key's environment, "test" or "live"; a refusal for a missing key, a
// secret key or anything else that is not a restricted key.
result<std::string> keyKind(std::string_view key);

// What the entry points do first, before the request is read: no core dump
// and no dumpable process, no TLS key log for libcurl to write, and one
// malloc arena for every thread.
void guardProcess();

// input: the request as read from stdin; none when reading it failed.
int run(std::optional<std::string_view> input, outputFn out, clockFn now, const options& opts = {});

// The same with the request read from a stream first (for tests).
inline int run(std::istream& in, outputFn out, clockFn now, const options& opts = {}) {
  std::string input(std::istreambuf_iterator<char>(in), {});
  return run(in.bad() ? std::nullopt : std::optional<std::string_view>(input), std::move(out),
             std::move(now), opts);
}

}  // namespace stripePlugin
