// The HTTPS transport shared by the Stripe and Azure clients: one libcurl
// handle per run so connections stay open, one attempt per request, a
// 30-second overall limit, answers capped at 4 MiB, no cookies, certificate
// verification always on, redirects only to https:// (plain http only when
// the harness allows it), and Authorization never sent to another host.
// Certificates are checked against the platform's store, or against the one
// CA bundle the harness names for its stand-ins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

constexpr std::size_t maxAnswerBytes = 4194304;

struct httpRequest {
  std::string method;  // sent as written ("GET", "get", "DELETE", ...)
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // none: the request has no body
};

struct httpAnswer {
  std::int64_t status = 0;
  std::string body;  // at most maxAnswerBytes; a cut or broken read keeps what arrived
};

enum class httpFailure {
  build,     // the request could not be made (bad method or address)
  noAnswer,  // connection, TLS, time limit: no answer arrived
};

class httpClient {
 public:
  // allowPlainHttp: the harness may talk to stand-ins over http://.
  // caBundle: a PEM file of the only CAs trusted instead of the platform's
  // store; empty (the product's case) keeps the platform's store.
  explicit httpClient(bool allowPlainHttp = false, std::string caBundle = {});
  ~httpClient();
  httpClient(const httpClient&) = delete;
  httpClient& operator=(const httpClient&) = delete;

  std::expected<httpAnswer, httpFailure> send(const httpRequest& req);

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};
