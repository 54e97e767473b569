// nghttpx as a front for a stand-in: its certificate and key in a fresh temp
// directory, its access log there too (one line per request with the
// client's port and the protocol), and the process stopped with the front.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "front.h"
#include "standin.h"
#include "support.h"

namespace {

// Where Debian puts it, or the first on PATH.
std::string nghttpxPath() {
  std::vector<std::string> dirs = {"/usr/sbin", "/usr/bin"};
  if (const char* path = std::getenv("PATH")) {
    std::stringstream s(path);
    for (std::string d; std::getline(s, d, ':');) dirs.push_back(d);
  }
  for (const auto& d : dirs) {
    std::string p = d + "/nghttpx";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

nghttpxFront::nghttpxFront(const std::string& backend, offer o) {
  const std::string program = nghttpxPath();
  if (program.empty()) {
    problem_ =
        "nghttpx is not installed (Debian's nghttp2-proxy, which scripts/install-deps installs)";
    return;
  }
  const auto& certs = standin::testCertificates();
  dir_ = tempDir();
  if (certs.caFile.empty() || dir_.empty()) {
    problem_ = "no test certificate or temp directory for nghttpx";
    return;
  }
  writeFile(dir_ + "/cert.pem", certs.loopback.pem);
  writeFile(dir_ + "/key.pem", certs.loopback.keyPem);
  const std::string backendAddress = backend.substr(backend.find("://") + 3);
  // Another process may take the free port before nghttpx does: a few tries.
  for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) {
    port_ = freeLoopbackPort();
    std::vector<std::string> args = {
        program,
        "--conf=/dev/null",
        "--single-process",
        "-f127.0.0.1," + std::to_string(port_),
        "-b" + backendAddress.substr(0, backendAddress.rfind(':')) + "," +
            backendAddress.substr(backendAddress.rfind(':') + 1),
        o == offer::http11Only ? "--npn-list=http/1.1" : "--npn-list=h2,http/1.1",
        "--no-via",
        "--no-ocsp",
        "--accesslog-file=" + dir_ + "/access.log",
        "--accesslog-format=$remote_port $alpn $status $method $path",
        "--errorlog-file=" + dir_ + "/error.log",
        dir_ + "/key.pem",
        dir_ + "/cert.pem",
    };
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // What it says before its error log is open goes there too.
    const int out =
        ::open((dir_ + "/error.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_t pid = fork();
    if (pid == 0) {
      // It goes with the test process, however that ends.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (out >= 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
      }
      // Nothing of the test process stays open in it (a stand-in's socket).
      ::close_range(3, ~0U, 0);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (out >= 0) ::close(out);
    if (pid < 0) break;
    for (int i = 0; i < 500; ++i) {
      if (listening(port_)) {
        pid_ = pid;
        break;
      }
      if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ < 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  if (pid_ < 0) problem_ = "nghttpx did not start: " + fileText(dir_ + "/error.log");
}

nghttpxFront::~nghttpxFront() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::string nghttpxFront::base() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

std::vector<nghttpxFront::request> nghttpxFront::log(std::size_t atLeast) const {
  std::vector<request> out;
  // A request is logged once its stream is closed at the front, which may
  // be a moment after the client has the whole answer.
  for (int i = 0; i < 300; ++i) {
    out.clear();
    std::stringstream lines(fileText(dir_ + "/access.log"));
    for (std::string line; std::getline(lines, line);) {
      std::stringstream words(line);
      request r;
      words >> r.clientPort >> r.alpn >> r.status >> r.method >> r.path;
      out.push_back(std::move(r));
    }
    if (out.size() >= atLeast) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return out;
}

int nghttpxFront::connections(std::size_t atLeast) const {
  std::set<int> ports;
  for (const auto& r : log(atLeast)) ports.insert(r.clientPort);
  return static_cast<int>(ports.size());
}
