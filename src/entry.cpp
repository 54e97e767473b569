// The plugin executable: one request on stdin, JSON lines on stdout.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string_view>
#include <unistd.h>

#include "main.h"

namespace {

void writeLine(std::string_view line) {
  // One write per line so lines never interleave; a failed write is not reported.
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  return run(std::cin, writeLine, [] { return std::chrono::system_clock::now(); });
}
