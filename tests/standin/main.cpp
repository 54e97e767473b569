// standin-server [--port N]: the stand-ins with the demo data, for trying the
// plugin by hand and for benchmarks. Prints "listening <base>" and runs until
// stdin (a pipe or a terminal) closes or SIGTERM/SIGINT arrives.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "standin.h"

int main(int argc, char** argv) {
  standin::options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      o.port = std::atoi(argv[++i]);
    } else {
      std::cerr << "usage: standin-server [--port N]\n";
      return 2;
    }
  }
  // Wait for the stop signals synchronously instead of in a handler.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // inherited by the server's threads

  standin::server s(o);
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
  for (;;) {
    pollfd in{watchStdin ? STDIN_FILENO : -1, POLLIN, 0};
    int r = poll(&in, 1, 200);
    if (r > 0) {
      char buf[256];
      if (read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
    } else if (r < 0 && errno != EINTR) {
      break;
    }
    timespec zero{0, 0};
    if (sigtimedwait(&stop, nullptr, &zero) > 0) break;
  }
  return 0;
}
