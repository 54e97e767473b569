#include "early.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace stripePlugin {

namespace {

// A kept connection older than this is left alone: a server may have let it
// go idle, and a request on it would fail where a new one would not.
constexpr auto keptFor = std::chrono::seconds(20);
constexpr long connectLimitMs = 10000;

// The same host and port, as two socket addresses name them.
bool sameAddress(const sockaddr* a, socklen_t aLength, const sockaddr* b, socklen_t bLength) {
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET && aLength >= sizeof(sockaddr_in) &&
      bLength >= sizeof(sockaddr_in)) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6 && aLength >= sizeof(sockaddr_in6) &&
      bLength >= sizeof(sockaddr_in6)) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
    return x->sin6_port == y->sin6_port && x->sin6_scope_id == y->sin6_scope_id &&
           std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

// Nothing arrived on it and it has not closed: a server speaks first on
// none of these connections, so anything at all means it is not fit.
bool quiet(int fd) {
  pollfd p{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace

earlyConnections::~earlyConnections() {
  for (const kept& k : kept_) ::close(k.fd);
}

std::vector<CURL*> earlyConnections::handles() const {
  std::vector<CURL*> out;
  for (const auto& [h, origin] : opening_) out.push_back(h);
  return out;
}

CURL* earlyConnections::open(const std::string& origin) {
  // Only https origins are opened early (plain http is the harness's), and
  // then only the TCP connection, which the address "http://host:port" asks
  // curl for.
  constexpr std::string_view https = "https://";
  if (!origin.starts_with(https) || asked_.contains(origin)) return nullptr;
  // Through a proxy a request's connection goes to the proxy, by rules of
  // curl's own; none is guessed at.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return nullptr;
  }
  asked_.insert(origin);
  CURL* h = curl_easy_init();
  if (h == nullptr) return nullptr;
  const std::string address = "http://" + origin.substr(https.size()) + "/";
  bool set = true;
  auto opt = [&set](CURLcode rc) { set = set && rc == CURLE_OK; };
  opt(curl_easy_setopt(h, CURLOPT_URL, address.c_str()));
  opt(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http"));
  opt(curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L));
  // Straight to the host, as the requests go without https_proxy: an
  // http_proxy set beside them must not take this connection.
  opt(curl_easy_setopt(h, CURLOPT_PROXY, ""));
  opt(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectLimitMs));
  opt(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  if (!set) {
    curl_easy_cleanup(h);
    return nullptr;
  }
  opening_.emplace(h, origin);
  return h;
}

bool earlyConnections::opening(std::string_view origin) const {
  return std::any_of(opening_.begin(), opening_.end(),
                     [origin](const auto& o) { return o.second == origin; });
}

void earlyConnections::opened(CURL* h, CURLcode rc) {
  auto it = opening_.find(h);
  if (it == opening_.end()) return;
  opening_.erase(it);
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (rc == CURLE_OK && curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK &&
      fd != CURL_SOCKET_BAD) {
    // Its own descriptor: the handle's goes with the handle.
    kept k;
    k.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    k.length = sizeof(k.peer);
    if (k.fd >= 0 && ::getpeername(k.fd, reinterpret_cast<sockaddr*>(&k.peer), &k.length) == 0) {
      k.since = std::chrono::steady_clock::now();
      kept_.push_back(k);
    } else if (k.fd >= 0) {
      ::close(k.fd);
    }
  }
}

bool earlyConnections::offer(CURL* h) {
  if (kept_.empty()) return true;
  return curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, socketOptions) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, this) == CURLE_OK;
}

curl_socket_t earlyConnections::take(const curl_sockaddr& address) {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (!sameAddress(reinterpret_cast<const sockaddr*>(&it->peer), it->length, &address.addr,
                     address.addrlen))
      continue;
    const int fd = it->fd;
    const bool fit = now - it->since < keptFor && quiet(fd);
    kept_.erase(it);
    if (!fit) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    handed_.insert(fd);
    return fd;
  }
  return CURL_SOCKET_BAD;
}

curl_socket_t earlyConnections::openSocket(void* self, curlsocktype purpose,
                                           curl_sockaddr* address) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    curl_socket_t fd = static_cast<earlyConnections*>(self)->take(*address);
    if (fd != CURL_SOCKET_BAD) return fd;
  }
  curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  // A number handed out before and closed unused by curl is free again; this
  // socket is new, and must be connected.
  static_cast<earlyConnections*>(self)->handed_.erase(fd);
  return fd;
}

int earlyConnections::socketOptions(void* self, curl_socket_t fd, curlsocktype) {
  auto& early = *static_cast<earlyConnections*>(self);
  return early.handed_.erase(fd) > 0 ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
}

}  // namespace stripePlugin
