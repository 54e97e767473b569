// HTTP/2 fronts for the stand-ins, which speak HTTP/1.1 alone: nghttpx with
// the test CA's certificate, offering h2 (or only http/1.1), and a small
// front of our own that refuses streams without processing them, by a
// GOAWAY after a number of requests or by a REFUSED_STREAM reset. Both pass
// what they process on to a stand-in over plain http.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// nghttpx on a free loopback port, started by the constructor (which waits
// until it listens) and stopped by the destructor. It is Debian's
// nghttp2-proxy; when it is missing or does not start, running() is false and
// problem() says why.
class nghttpxFront {
 public:
  enum class offer { h2AndHttp11, http11Only };
  // backend: a stand-in's "http://127.0.0.1:PORT".
  explicit nghttpxFront(const std::string& backend, offer o = offer::h2AndHttp11);
  ~nghttpxFront();
  nghttpxFront(const nghttpxFront&) = delete;
  nghttpxFront& operator=(const nghttpxFront&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& problem() const { return problem_; }
  std::string base() const;  // "https://127.0.0.1:PORT"

  // One request as nghttpx's access log has it: the client's port names its
  // connection to the front, alpn the protocol spoken on it.
  struct request {
    int clientPort = 0;
    std::string alpn;  // "h2" or "http/1.1"
    int status = 0;
    std::string method;
    std::string path;
  };
  // The requests the front has finished, in the order it logged them;
  // waits (a few seconds at most) until there are at least `atLeast`.
  std::vector<request> log(std::size_t atLeast = 0) const;
  // The client connections those requests came on.
  int connections(std::size_t atLeast = 0) const;

 private:
  int pid_ = -1;
  int port_ = 0;
  std::string dir_;
  std::string problem_;
};

// An HTTP/2 front over TLS (h2 alone, the test CA's certificate) that refuses
// some streams without processing them and passes the others on to the
// backend one at a time, each connection on a thread of its own.
class refusingFront {
 public:
  struct rules {
    // Each connection takes this many requests; the GOAWAY goes out as the
    // last of them arrives, naming it as the last stream processed, and the
    // connection closes once those are answered. 0: no GOAWAY.
    int goawayAfter = 0;
    // The first refuseTimes requests whose path (without its query) is
    // refusePath are reset with REFUSED_STREAM as they arrive.
    std::string refusePath;
    int refuseTimes = 0;
    // The first loseTimes requests whose path is losePath are passed on and
    // carried out, then their connection closes without the answer.
    std::string losePath;
    int loseTimes = 0;
  };

  // What became of one stream.
  enum class fate { answered, refused, pastGoaway, lost };
  struct arrival {
    int connection = 0;  // 1-based, in the order accepted
    std::int32_t stream = 0;
    std::string method;
    std::string path;
    fate what = fate::answered;
  };

  refusingFront(const std::string& backend, rules r);
  ~refusingFront();
  refusingFront(const refusingFront&) = delete;
  refusingFront& operator=(const refusingFront&) = delete;

  bool running() const;
  std::string base() const;  // "https://127.0.0.1:PORT"
  // Every stream whose head the front read, in the order of arrival (once
  // its GOAWAY is out, libnghttp2 drops later streams past it unread).
  std::vector<arrival> log() const;
  int connections() const;

  struct state;

 private:
  std::unique_ptr<state> s_;
};
