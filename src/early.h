// Connections opened before the first request that needs them. A run knows
// from its instructions which services it will reach, and the second one is
// often reached only after the first has answered: its TCP handshake can be
// made meanwhile. Only the TCP connection is opened (curl resolves the name
// and connects, with nothing sent); the TLS handshake stays with the request
// that takes the connection, since curl reuses no connection it did not
// open for a request. The transport's driver owns it: every call comes from
// the thread that drives the transfers.
#pragma once

#include <curl/curl.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace stripePlugin {

class earlyConnections {
 public:
  earlyConnections() = default;
  // Closes the connections no request took; the handles are the driver's.
  ~earlyConnections();
  earlyConnections(const earlyConnections&) = delete;
  earlyConnections& operator=(const earlyConnections&) = delete;

  // A handle that connects to the origin's host and port and stops there, for
  // the driver to add to its multi handle; null when one was opened for the
  // origin already, or it cannot be made.
  CURL* open(const std::string& origin);
  // Whether h is one of those handles.
  bool owns(CURL* h) const { return opening_.contains(h); }
  // Whether a connection to the origin is still being made: its first
  // request waits for it rather than opening one more beside it.
  bool opening(std::string_view origin) const;
  // Whether any is still being made.
  bool opening() const { return !opening_.empty(); }
  // h's connection is made (or failed): kept for a request to take. h is
  // then forgotten; the driver takes it out of its multi handle and cleans
  // it up.
  void opened(CURL* h, CURLcode rc);
  // The handles still connecting, for the driver to clean up when it ends.
  std::vector<CURL*> handles() const;
  // Lets the transfer on h take a kept connection to the address it would
  // connect to, instead of making a new one.
  bool offer(CURL* h);

 private:
  struct kept {
    int fd = -1;
    sockaddr_storage peer{};
    socklen_t length = 0;
    std::chrono::steady_clock::time_point since;
  };
  static curl_socket_t openSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int socketOptions(void* self, curl_socket_t fd, curlsocktype purpose);
  curl_socket_t take(const curl_sockaddr& address);

  std::map<CURL*, std::string> opening_;  // handle, origin
  std::set<std::string, std::less<>> asked_;
  std::vector<kept> kept_;
  std::set<curl_socket_t> handed_;  // given to curl as connected, until it says
};

}  // namespace stripePlugin
