// standin-server [--port N] [--cert FILE --key FILE] [--delay MS]: the
// stand-ins with the demo data, for trying the plugin by hand and for
// benchmarks; https with the PEM certificate and key given, every answer held
// MS milliseconds after its request arrived. Prints "listening <base>" and runs until
// stdin (a pipe or a terminal) closes or SIGTERM/SIGINT arrives.
//
// Lines on stdin drive it from a script: "clear" empties the request log;
// "log PATH" writes the log to PATH, one request per line with the fields
// method, path (with "?" and the query when one was sent), body, and the
// Authorization, Content-Type, Idempotency-Key and Stripe-Version headers,
// separated by tabs. Each command is answered with "ok" on stdout.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "standin.h"

namespace {

void command(standin::server& s, const std::string& line) {
  if (line == "clear") {
    s.clearLog();
  } else if (line.rfind("log ", 0) == 0) {
    std::ofstream f(line.substr(4), std::ios::binary | std::ios::trunc);
    for (const auto& r : s.log()) {
      f << r.method << '\t' << r.path << (r.hasQuery ? "?" + r.query : "") << '\t' << r.body;
      for (const char* h : {"Authorization", "Content-Type", "Idempotency-Key", "Stripe-Version"})
        f << '\t' << r.header(h);
      f << '\n';
    }
  } else {
    std::cout << "unknown command\n" << std::flush;
    return;
  }
  std::cout << "ok" << std::endl;
}

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

int main(int argc, char** argv) {
  standin::options o;
  std::string certFile, keyFile;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      o.port = std::atoi(argv[++i]);
    } else if (a == "--cert" && i + 1 < argc) {
      certFile = argv[++i];
    } else if (a == "--key" && i + 1 < argc) {
      keyFile = argv[++i];
    } else if (a == "--delay" && i + 1 < argc) {
      o.delayMs = std::atoi(argv[++i]);
    } else {
      std::cerr << "usage: standin-server [--port N] [--cert FILE --key FILE] [--delay MS]\n";
      return 2;
    }
  }
  if (certFile.empty() != keyFile.empty()) {
    std::cerr << "standin-server: --cert and --key go together\n";
    return 2;
  }
  if (!certFile.empty()) {
    standin::certificate c{readAll(certFile), readAll(keyFile)};
    if (c.pem.empty() || c.keyPem.empty()) {
      std::cerr << "standin-server: cannot read " << certFile << " or " << keyFile << "\n";
      return 1;
    }
    o.tls = true;
    o.cert = std::move(c);
  }
  // Wait for the stop signals synchronously instead of in a handler.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // inherited by the server's threads

  standin::server s(o);
  if (o.tls && !s.base().starts_with("https://")) {
    std::cerr << "standin-server: the certificate or key cannot be used\n";
    return 1;
  }
  if (s.port() <= 0) {
    std::cerr << "standin-server: cannot listen on port " << o.port << "\n";
    return 1;
  }
  s.seedDemo();
  std::cout << "listening " << s.base() << std::endl;

  // Only a pipe or a terminal can "close"; a background start in a script
  // gets /dev/null as stdin and then runs until a signal.
  struct stat st {};
  bool watchStdin = fstat(STDIN_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || isatty(STDIN_FILENO));
  std::string pending;
  for (;;) {
    pollfd in{watchStdin ? STDIN_FILENO : -1, POLLIN, 0};
    int r = poll(&in, 1, 200);
    if (r > 0) {
      char buf[256];
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        command(s, pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    } else if (r < 0 && errno != EINTR) {
      break;
    }
    timespec zero{0, 0};
    if (sigtimedwait(&stop, nullptr, &zero) > 0) break;
  }
  return 0;
}
