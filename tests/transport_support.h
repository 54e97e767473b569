// Shared by the client and vault suites: the error a case expects, checked
// whole (kind, text and the apiError fields), and an address nobody listens on.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "error.h"
#include "standin.h"
#include "support.h"

struct expectedError {
  stripePlugin::errorKind kind = stripePlugin::errorKind::plain;
  std::string text;
  std::int64_t status = 0;
  std::string code;
  std::string message;
  bool signIn = false;
};

inline expectedError plainError(std::string text) {
  return {stripePlugin::errorKind::plain, std::move(text), 0, "", "", false};
}
inline expectedError refusalError(std::string text) {
  return {stripePlugin::errorKind::refusal, std::move(text), 0, "", "", false};
}
inline expectedError apiError(std::int64_t status, std::string code, std::string message,
                              std::string text) {
  return {stripePlugin::errorKind::apiError,
          std::move(text),
          status,
          std::move(code),
          std::move(message),
          false};
}
inline expectedError signInError() {
  return {stripePlugin::errorKind::signInRefused,
          "Azure management refused the Microsoft sign-in (401); reconnect the microsoft "
          "connection from Admin, Connections",
          0,
          "",
          "",
          true};
}

inline void expectError(const stripePlugin::error& got, const expectedError& want) {
  EXPECT_EQ(got.kind(), want.kind);
  EXPECT_EQ(got.text(), want.text);
  EXPECT_EQ(got.status(), want.status);
  EXPECT_EQ(got.code(), want.code);
  EXPECT_EQ(got.message(), want.message);
  EXPECT_EQ(got.isSignInRefused(), want.signIn);
}

template <class T>
void expectOutcome(const std::expected<T, stripePlugin::error>& got,
                   const std::optional<expectedError>& want) {
  if (!want) {
    EXPECT_TRUE(got.has_value()) << got.error().text();
    return;
  }
  ASSERT_FALSE(got.has_value());
  expectError(got.error(), *want);
}

// Stand-in faults beside support's exact answer: a misbehaviour, a redirect.
inline standin::fault misbehave(standin::fault::kind k) {
  standin::fault f;
  f.k = k;
  return f;
}
inline standin::fault redirectTo(std::string location, int status = 302) {
  standin::fault f;
  f.k = standin::fault::kind::redirect;
  f.status = status;
  f.location = std::move(location);
  return f;
}

// "http://127.0.0.1:PORT" for a port that was just free: connecting is refused.
inline std::string closedBase() {
  return "http://127.0.0.1:" + std::to_string(freeLoopbackPort());
}

// A one-request server on loopback that keeps the exact bytes it received,
// for requests the stand-in's HTTP library will not take (a method in lower
// case). It answers 200 with "{}" and closes.
class rawCapture {
 public:
  rawCapture() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    worker_ = std::thread([this] { serve(); });
  }
  ~rawCapture() {
    ::shutdown(fd_, SHUT_RDWR);
    if (worker_.joinable()) worker_.join();
    ::close(fd_);
  }
  rawCapture(const rawCapture&) = delete;
  rawCapture& operator=(const rawCapture&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // Everything received; call once the client has its answer.
  const std::string& received() {
    if (worker_.joinable()) worker_.join();
    return got_;
  }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    std::size_t want = std::string::npos;
    while (want == std::string::npos || got_.size() < want) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<std::size_t>(n));
      std::size_t end = got_.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        std::size_t length = 0;
        std::size_t at = got_.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(got_.substr(at + 16));
        want = end + 4 + length;
      }
    }
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread worker_;
  std::string got_;
};
