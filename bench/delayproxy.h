// A TCP relay on loopback that makes a link as slow as a distant one: every
// chunk of bytes is held half a round trip in either direction, and a new
// connection's first bytes from the client leave no sooner than a round trip
// after it was opened, for the TCP handshake that loopback does not charge
// (a client that connects early and sends later has paid it meanwhile).
// Whatever passes (TLS included) goes through unread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

class delayProxy {
 public:
  // Listens on a free loopback port and relays each connection it accepts
  // to 127.0.0.1:targetPort. roundTrip zero: relays without holding.
  delayProxy(int targetPort, std::chrono::microseconds roundTrip);
  // Cuts every connection still open and waits for their threads.
  ~delayProxy();
  delayProxy(const delayProxy&) = delete;
  delayProxy& operator=(const delayProxy&) = delete;

  // False when the listening socket could not be made; problem() says why.
  bool running() const;
  const std::string& problem() const;
  int port() const;
  // The client connections accepted so far.
  int connections() const;

  struct state;

 private:
  std::unique_ptr<state> s_;
};
