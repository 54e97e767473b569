// Each connection is two directions, and each direction two threads: one
// reads as soon as bytes come, so that every chunk is held from the moment
// it arrived, and one writes each chunk once its time has come.
#include "delayproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

void noDelay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool sendAll(int fd, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// What was read from one socket, on its way to the other.
class direction {
 public:
  // The first bytes leave no sooner than firstExtra after the connection was
  // opened: a client connects, and may then wait before it sends, as one that
  // connects early does.
  direction(int from, int to, steady::duration hold, steady::duration firstExtra,
            steady::time_point opened)
      : from_(from), to_(to), hold_(hold), firstExtra_(firstExtra), opened_(opened) {}

  void start() {
    reader_ = std::thread([this] { readLoop(); });
    writer_ = std::thread([this] { writeLoop(); });
  }

  // The sockets are shut down first, so the reader is not left blocked.
  void stop() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
  }

 private:
  struct chunk {
    steady::time_point due;
    std::string bytes;  // empty: the end of the stream
  };

  void readLoop() {
    std::vector<char> buf(64 * 1024);
    bool first = true;
    for (;;) {
      ssize_t n = ::recv(from_, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      const auto now = steady::now();
      std::lock_guard lock(m_);
      // Never before the chunk ahead of it: the order of the bytes holds.
      const auto sent = first ? std::max(now, opened_ + firstExtra_) : now;
      last_ = std::max(last_, sent + hold_);
      first = false;
      queue_.push_back({last_, n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : ""});
      wake_.notify_all();
      if (n <= 0) return;
    }
  }

  void writeLoop() {
    std::unique_lock lock(m_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      if (wake_.wait_until(lock, queue_.front().due, [this] { return stopping_; })) return;
      chunk c = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      if (c.bytes.empty()) {
        ::shutdown(to_, SHUT_WR);
        return;
      }
      if (!sendAll(to_, c.bytes)) {
        // The far side is gone: nothing more from this side can reach it.
        ::shutdown(from_, SHUT_RD);
        return;
      }
      lock.lock();
    }
  }

  const int from_, to_;
  const steady::duration hold_, firstExtra_;
  const steady::time_point opened_;
  std::mutex m_;
  std::condition_variable wake_;
  std::deque<chunk> queue_;
  steady::time_point last_{};
  bool stopping_ = false;
  std::thread reader_, writer_;
};

struct relay {
  relay(int client, int server, steady::duration oneWay, steady::time_point opened)
      : client(client),
        server(server),
        up(client, server, oneWay, 2 * oneWay, opened),
        down(server, client, oneWay, steady::duration::zero(), opened) {}
  ~relay() {
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    up.stop();
    down.stop();
    ::close(client);
    ::close(server);
  }
  relay(const relay&) = delete;
  relay& operator=(const relay&) = delete;

  int client, server;
  direction up, down;
};

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

}  // namespace

struct delayProxy::state {
  int targetPort = 0;
  steady::duration oneWay{};
  int listenFd = -1;
  int port = 0;
  std::string problem;
  std::atomic<int> accepted = 0;
  // Made and ended by the acceptor alone, then by the destructor once the
  // acceptor is gone.
  std::vector<std::unique_ptr<relay>> relays;
  std::thread acceptor;

  void acceptLoop() {
    for (;;) {
      int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      const auto opened = steady::now();
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listening socket was shut down
      }
      ++accepted;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in target = loopback(targetPort);
      if (server < 0 ||
          ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        if (server >= 0) ::close(server);
        ::close(client);
        continue;
      }
      noDelay(client);
      noDelay(server);
      relays.push_back(std::make_unique<relay>(client, server, oneWay, opened));
      relays.back()->up.start();
      relays.back()->down.start();
    }
  }
};

delayProxy::delayProxy(int targetPort, std::chrono::microseconds roundTrip)
    : s_(std::make_unique<state>()) {
  s_->targetPort = targetPort;
  s_->oneWay = roundTrip / 2;
  s_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (s_->listenFd < 0 || ::bind(s_->listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(s_->listenFd, 64) != 0 ||
      ::getsockname(s_->listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    s_->problem = std::string("the delay proxy cannot listen: ") + std::strerror(errno);
    if (s_->listenFd >= 0) ::close(s_->listenFd);
    s_->listenFd = -1;
    return;
  }
  s_->port = ntohs(a.sin_port);
  s_->acceptor = std::thread([s = s_.get()] { s->acceptLoop(); });
}

delayProxy::~delayProxy() {
  if (s_->listenFd < 0) return;
  // Wakes the blocked accept.
  ::shutdown(s_->listenFd, SHUT_RDWR);
  s_->acceptor.join();
  ::close(s_->listenFd);
  s_->relays.clear();
}

bool delayProxy::running() const {
  return s_->listenFd >= 0;
}

const std::string& delayProxy::problem() const {
  return s_->problem;
}

int delayProxy::port() const {
  return s_->port;
}

int delayProxy::connections() const {
  return s_->accepted;
}
