// The HTTPS transport shared by the Stripe and Azure clients: one libcurl
// handle per run so connections stay open, one attempt per request, a
// 30-second overall limit, answers capped at 4 MiB, no cookies, certificate
// verification always on, TLS 1.2 at least, https only (plain http only when
// the harness allows it), and redirects followed only within the origin
// (scheme, host and port): any other redirect is itself the answer.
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
  build,     // the request could not be made (bad method or address, plain http)
  noAnswer,  // connection, TLS, time limit: no answer arrived
};

class httpClient {
 public:
  // allowPlainHttp: the harness may talk to stand-ins over http://.
  explicit httpClient(bool allowPlainHttp = false);
  ~httpClient();
  httpClient(const httpClient&) = delete;
  httpClient& operator=(const httpClient&) = delete;

  std::expected<httpAnswer, httpFailure> send(const httpRequest& req);

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};
