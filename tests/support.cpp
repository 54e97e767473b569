#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

processRun runProcess(const std::string& path, const std::vector<std::string>& args,
                      std::string_view input) {
  return runProcess(path, args, input, streamSetup{});
}

processRun runProcess(const std::string& path, const std::vector<std::string>& args,
                      std::string_view input, const streamSetup& how) {
  processRun r;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    // An ignored SIGPIPE would be inherited across exec; start as a host would.
    signal(SIGPIPE, SIG_DFL);
    if (how.in == streamSetup::directory) {
      int d = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dup2(d, 0);
    } else if (how.in == streamSetup::closed) {
      close(0);
    } else {
      dup2(in[0], 0);
    }
    dup2(out[1], 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  // Gone before the child has read its request, so its very first line
  // meets a pipe without a reader.
  if (!how.outputRead) {
    close(out[0]);
    out[0] = -1;
  }
  signal(SIGPIPE, SIG_IGN);
  // Feed stdin and drain stdout together so a large request or answer cannot deadlock.
  std::size_t sent = 0;
  bool inOpen = true;
  if (input.empty()) {
    close(in[1]);
    inOpen = false;
  }
  char buf[65536];
  for (;;) {
    if (out[0] < 0 && !inOpen) break;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {inOpen ? in[1] : -1, POLLOUT, 0}};
    if (poll(fds, 2, -1) < 0) break;
    if (inOpen && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(in[1], input.data() + sent, input.size() - sent);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n <= 0 || sent == input.size()) {
        close(in[1]);
        inOpen = false;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      r.out.append(buf, static_cast<std::size_t>(n));
    }
  }
  if (inOpen) close(in[1]);
  if (out[0] >= 0) close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::size_t start = 0;
  while (start < r.out.size()) {
    std::size_t nl = r.out.find('\n', start);
    if (nl == std::string::npos) {
      r.lines.push_back(r.out.substr(start));
      break;
    }
    r.lines.push_back(r.out.substr(start, nl - start));
    start = nl + 1;
  }
  return r;
}

processRun runHarness(std::string_view input, const std::string& stripe, const std::string& azure,
                      const std::string& now) {
  return runHarness(streamSetup{}, input, stripe, azure, now);
}

processRun runHarness(const streamSetup& how, std::string_view input, const std::string& stripe,
                      const std::string& azure, const std::string& now) {
  std::vector<std::string> args;
  if (!stripe.empty()) args.insert(args.end(), {"--stripe", stripe});
  if (!azure.empty()) args.insert(args.end(), {"--azure", azure});
  if (!now.empty()) args.insert(args.end(), {"--now", now});
  return runProcess(HARNESS_PATH, args, input, how);
}

std::string jsonString(std::string_view s) {
  std::string o = "\"";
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

std::string tempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/stripe-plugin-test-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  const char* d = mkdtemp(buf.data());
  return d ? std::string(d) : std::string();
}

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
