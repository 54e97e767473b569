/*
 * Runs programs as child processes with chosen arguments, environment, input and stream
 * conditions, and builds the texts that go in and the lines expected back. A session turns its
 * settings into a command line and a JSON request; runProcess then forks, feeds the child and
 * drains its outputs, and hands back the status and the output, also split into lines.
 * startProcess is the variant that leaves the child running. The argument and environment arrays
 * are complete before either fork, so the child only rearranges descriptors, signals and limits
 * before execve. The folders from tempDir share one root, which is removed when the test process
 * exits normally.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace {

// The test process's environment with the changes applied, built before the
// fork: the child of a threaded process may not allocate.
std::vector<std::string> childEnvironment(const environmentChanges& changes) {
  // The part before the first =. For an entry without one, find gives npos and substr takes the
  // whole entry.
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool changed = std::any_of(changes.begin(), changes.end(),
                               [&](const std::string& c) { return nameOf(c) == nameOf(entry); });
    if (!changed) out.emplace_back(entry);
  }
  for (const auto& c : changes) {
    // A change with = sets a variable, and one without it only removes it: A=1 and B give the
    // child A=1 and no B.
    if (c.find('=') != std::string::npos) out.push_back(c);
  }
  return out;
}

}  // namespace

// Binding to port 0, which the zeroed address asks for, makes the kernel pick a free port, and
// getsockname reads it back. The port is free at that moment but not reserved for the caller.
int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A final newline adds no empty line: both a\nb and a\nb\n give a and b. Blank lines in between
// are kept as empty strings, and empty input gives no lines.
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(s.substr(start));
      break;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

processRun runProcess(const std::string& path, const std::vector<std::string>& args,
                      std::string_view input, const environmentChanges& env) {
  return runProcess(path, args, input, streamSetup{.env = env});
}

// Returns after both outputs have ended and the child has been reaped. status is the exit code,
// 127 if execve failed, or -1 if a signal ended the child. When the pipes cannot be made, the
// untouched default processRun comes back.
processRun runProcess(const std::string& path, const std::vector<std::string>& args,
                      std::string_view input, const streamSetup& how) {
  processRun r;
  std::vector<std::string> environment = childEnvironment(how.env);
  // The pointers reach into environment, path and args, which must stay alive and unchanged until
  // execve; each array ends with the null that execve looks for.
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int in[2], out[2], err[2];
  // O_CLOEXEC makes the child's spare pipe ends vanish at execve. If it kept its copy of in[1], it
  // would never see the end of its own input. dup2 leaves the flag off the copies at 0, 1 and 2,
  // so those survive.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return r;
  }
  // The flag belongs to the open file description, which dup2 shares, so the child's stdout
  // becomes non-blocking too. The read end is a description of its own and goes on blocking.
  if (how.out == streamSetup::slowNonBlocking) fcntl(out[1], F_SETFL, O_NONBLOCK);
  pid_t pid = fork();
  if (pid == 0) {
    // An ignored SIGPIPE would be inherited across exec; start as a host would.
    signal(SIGPIPE, SIG_DFL);
    if (how.maxFileBytes >= 0) {
      // Both the soft and the hard limit are set, so an unprivileged child cannot raise it again.
      // A write beyond it raises SIGXFSZ, or fails with EFBIG where that signal is ignored.
      const rlimit limit{static_cast<rlim_t>(how.maxFileBytes),
                         static_cast<rlim_t>(how.maxFileBytes)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (how.in == streamSetup::directory) {
      // Reading from a directory fails with EISDIR, so the child meets a read error rather than an
      // end of file.
      int d = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dup2(d, 0);
    } else if (how.in == streamSetup::closed) {
      close(0);
    } else {
      dup2(in[0], 0);
    }
    if (how.out == streamSetup::readOnly) {
      // Opened for reading only, so the child's writes to stdout fail with EBADF although the
      // descriptor is open.
      int r = open("/dev/null", O_RDONLY | O_CLOEXEC);
      dup2(r, 1);
    } else if (how.out == streamSetup::shut) {
      close(1);
    } else {
      dup2(out[1], 1);
    }
    if (how.errClosed) {
      close(2);
    } else {
      dup2(err[1], 2);
    }
    execve(path.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and static destructors copied
    // from the test process, such as the one that removes the temp root.
    _exit(127);
  }
  // The parent has to let go of the child's ends: as long as it held out[1] or err[1] itself, the
  // reads below would never reach the end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Gone before the child has read its request, so its very first line
  // meets a pipe without a reader.
  bool outOpen = true, errOpen = true;
  if (!how.outputRead) {
    close(out[0]);
    outOpen = false;
  }
  // A child that exits without reading its input now makes write fail with EPIPE instead of
  // killing the test process. The setting outlasts this call.
  signal(SIGPIPE, SIG_IGN);
  // Feed stdin and drain stdout and stderr together so a large request or
  // answer cannot deadlock.
  std::size_t sent = 0;
  bool inOpen = true;
  if (input.empty()) {
    close(in[1]);
    inOpen = false;
  }
  char buf[65536];
  const bool slow = how.out == streamSetup::slowNonBlocking;
  // Does one read from a stream that poll has reported. POLLHUP counts too, since data may still
  // be buffered after the writer has gone. An end of file or an error clears open, which takes the
  // stream out of the next poll.
  auto drain = [&buf, slow, &out](int fd, short revents, bool& open, std::string& into) {
    if (!open || !(revents & (POLLIN | POLLHUP | POLLERR))) return;
    // A slow reader takes a little at a time, so the writer keeps finding the pipe full.
    bool slowly = slow && fd == out[0];
    if (slowly) usleep(1000);
    ssize_t n = read(fd, buf, slowly ? 4096 : sizeof buf);
    if (n <= 0) {
      open = false;
      return;
    }
    into.append(buf, static_cast<std::size_t>(n));
  };
  while (outOpen || errOpen || inOpen) {
    // poll skips entries with a negative descriptor and reports no events for them, so finished
    // streams keep their place and the indexes stay fixed.
    pollfd fds[3] = {{outOpen ? out[0] : -1, POLLIN, 0},
                     {errOpen ? err[0] : -1, POLLIN, 0},
                     {inOpen ? in[1] : -1, POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0) break;
    if (inOpen && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(in[1], input.data() + sent, input.size() - sent);
      if (n > 0) sent += static_cast<std::size_t>(n);
      // Closing the pipe tells the child that its input is complete. A failed write, as when the
      // child no longer reads, ends the feeding the same way and is not reported.
      if (n <= 0 || sent == input.size()) {
        close(in[1]);
        inOpen = false;
      }
    }
    drain(out[0], fds[0].revents, outOpen, r.out);
    drain(err[0], fds[1].revents, errOpen, r.err);
  }
  // Still open only when poll failed. Without this the child could wait for more input while
  // waitpid waits for the child.
  if (inOpen) close(in[1]);
  if (how.outputRead) close(out[0]);
  close(err[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.lines = splitLines(r.out);
  return r;
}

processRun runHarness(std::string_view input, const streamSetup& how) {
  return runProcess(HARNESS_PATH, {}, input, how);
}

// Returns the pid without waiting, so the caller has to reap the child, whose outputs go to
// /dev/null. -1 means that a pipe, /dev/null, the write or the fork failed. The input must fit in
// the pipe's buffer, as nothing reads from it while it is written.
int startProcess(const std::string& path, const std::vector<std::string>& args,
                 std::string_view input, const environmentChanges& env) {
  std::vector<std::string> environment = childEnvironment(env);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  int discard = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // The whole request is in the pipe before the child starts, so nothing
  // has to be fed to it while it runs.
  bool written = write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
  close(in[1]);
  // Stays -1 when the fork is skipped, so the child's branch is not entered and the caller sees
  // the failure.
  pid_t pid = -1;
  if (written && discard >= 0) pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    dup2(in[0], 0);
    dup2(discard, 1);
    dup2(discard, 2);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  if (discard >= 0) close(discard);
  return pid;
}

std::string jsonString(std::string_view s) {
  std::string o = "\"";
  // unsigned matters: as negative chars, the bytes of UTF-8 text would fall under the test for
  // control characters instead of passing through unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else {
      o += static_cast<char>(c);
    }
  }
  return o + "\"";
}

std::string lineText(std::string_view s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        o += "\\\"";
        break;
      case '\\':
        o += "\\\\";
        break;
      case '\n':
        o += "\\n";
        break;
      case '\t':
        o += "\\t";
        break;
      case '<':
        o += "\\u003c";
        break;
      case '>':
        o += "\\u003e";
        break;
      case '&':
        o += "\\u0026";
        break;
      default:
        o += static_cast<char>(c);
    }
  }
  return o + "\"";
}

// Config values go in as they stand and must already be JSON, so a string has to arrive with its
// quotes; the other texts are quoted here. A connection is written only if its key or token is not
// empty.
std::string requestJson(const pluginRequest& request) {
  std::string o = "{\"work\":[";
  for (std::size_t i = 0; i < request.instructions.size(); ++i) {
    if (i) o += ',';
    o += "{\"instruction\":" + jsonString(request.instructions[i]) + "}";
  }
  o += "],\"config\":{";
  bool first = true;
  for (const auto& [k, v] : request.config) {
    if (!first) o += ',';
    first = false;
    o += jsonString(k) + ":" + v;
  }
  o += "},\"connections\":{";
  first = true;
  if (!request.stripeKey.empty()) {
    o += "\"stripe\":{\"provider\":\"stripe\",\"kind\":\"apiKey\",\"fields\":{\"key\":" +
         jsonString(request.stripeKey) + "}}";
    first = false;
  }
  if (!request.microsoftToken.empty()) {
    if (!first) o += ',';
    o += "\"microsoft\":{\"provider\":\"microsoft\",\"kind\":\"oauth\",\"accessToken\":" +
         jsonString(request.microsoftToken) + "}";
  }
  o += "},\"workingDirectory\":" + jsonString(request.workingDirectory) + "}";
  return o;
}

// The members stand in alphabetical order, here and in the four builders that follow, so that a
// line can be compared as plain text.
std::string progressLine(std::string_view command, bool apply) {
  return "{\"status\":" +
         lineText("stripe: " + std::string(command) + ", mode " + (apply ? "apply" : "dryrun") +
                  ", test key") +
         ",\"t\":\"progress\"}";
}

std::string refusedLine(std::string_view command, std::string_view reason) {
  return "{\"payload\":{\"command\":" + lineText(command) + ",\"reason\":" + lineText(reason) +
         "},\"t\":\"publish\",\"type\":\"refused\"}";
}

std::string changedLine(std::string_view objectType, std::string_view action, std::string_view id,
                        std::string_view lookupKey) {
  return "{\"payload\":{\"action\":" + lineText(action) +
         ",\"environment\":\"test\",\"id\":" + lineText(id) +
         ",\"lookupKey\":" + lineText(lookupKey) + ",\"objectType\":" + lineText(objectType) +
         "},\"t\":\"publish\",\"type\":\"changed\"}";
}

std::string okLine(std::string_view output) {
  return "{\"ok\":true,\"output\":" + lineText(output) + ",\"t\":\"result\"}";
}

std::string errorLine(std::string_view error) {
  return "{\"error\":" + lineText(error) + ",\"ok\":false,\"t\":\"result\"}";
}

standin::fault answer(int status, std::string body) {
  standin::fault f;
  f.k = standin::fault::kind::status;
  f.status = status;
  f.body = std::move(body);
  return f;
}

namespace {

// One folder per test process holds every folder a test asks for, and goes
// with the process, so runs leave nothing behind in the temp dir.
class tempRoot {
 public:
  // TMPDIR counts only if it is set and not empty. mkdtemp writes the chosen name over the six X
  // in place, hence the writable, null-terminated copy. On failure path_ stays empty, which
  // tempDir checks.
  tempRoot() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/stripe-plugin-test-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (const char* d = mkdtemp(buf.data())) path_ = d;
  }
  // The error_code overload reports a failed removal instead of throwing, which a destructor must
  // not do.
  ~tempRoot() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // A copy's destructor would remove the folder while the original still hands it out.
  tempRoot(const tempRoot&) = delete;
  tempRoot& operator=(const tempRoot&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

void endToEnd::addOldEndpoints(standin::server& s) {
  s.addOldEndpoints(hookURL);
}

namespace {

// The harness's command line for a session: the addresses, the clock and the CA.
std::vector<std::string> harnessArgs(const endToEnd::session& how) {
  std::vector<std::string> args;
  if (!how.base.empty()) args.insert(args.end(), {"--stripe", how.base});
  const std::string& azure = how.azure.empty() ? how.base : how.azure;
  if (!azure.empty()) args.insert(args.end(), {"--azure", azure});
  if (!how.now.empty()) args.insert(args.end(), {"--now", how.now});
  if (!how.caFile.empty()) args.insert(args.end(), {"--cacert", how.caFile});
  if (how.oneAtATime) args.push_back("--one-at-a-time");
  if (!how.realWaits) args.push_back("--no-waits");
  return args;
}

}  // namespace

std::string endToEnd::session::request(const std::vector<std::string>& instructions) const {
  pluginRequest r{.instructions = instructions,
                  .stripeKey = key,
                  .microsoftToken = microsoft ? token : "",
                  .workingDirectory = dir};
  // A setting left empty is absent from config, not sent as an empty value. The quoting happens
  // here because requestJson does not quote config values.
  if (!mode.empty()) r.config["mode"] = jsonString(mode);
  if (!expectedAccount.empty()) r.config["expectedAccount"] = jsonString(expectedAccount);
  if (!vaults.empty()) {
    std::string list;
    // Vaults a and b become ["a","b"].
    for (const auto& v : vaults) list += (list.empty() ? "" : ",") + jsonString(v);
    r.config["keyVaults"] = "[" + list + "]";
  }
  return requestJson(r);
}

processRun endToEnd::session::run(const std::vector<std::string>& instructions) const {
  streamSetup how = streams;
  // Works on a copy of streams, so the session can be run again unchanged; its own env goes in
  // front of the changes that streams brings.
  how.env.insert(how.env.begin(), env.begin(), env.end());
  return runProcess(HARNESS_PATH, harnessArgs(*this), request(instructions), how);
}

// Applies env but not streams, as startProcess sets up the three streams itself.
int endToEnd::session::start(const std::vector<std::string>& instructions) const {
  return startProcess(HARNESS_PATH, harnessArgs(*this), request(instructions), env);
}

// Makes a new empty folder on each call, below a root that the first call creates. Returns an
// empty string if either cannot be made.
std::string tempDir() {
  static const tempRoot root;
  if (root.path().empty()) return "";
  std::string templ = root.path() + "/dir-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  const char* d = mkdtemp(buf.data());
  return d ? std::string(d) : std::string();
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives one line per logged request under /v1/, leaving out /v1/account, for example POST
// /v1/products id=pro key=k1. The query, body and key parts appear only where the request had
// them.
std::vector<std::string> stripeCalls(const standin::server& s) {
  std::vector<std::string> out;
  for (const auto& r : s.log("/v1/")) {
    if (r.path == "/v1/account") continue;
    std::string line = r.method + " " + r.path;
    if (r.hasQuery) line += "?" + r.query;
    if (!r.body.empty()) line += " " + r.body;
    if (r.has("Idempotency-Key")) line += " key=" + r.header("Idempotency-Key");
    out.push_back(line);
  }
  return out;
}
