#include "trace.h"

#include "text.h"
#include "url.h"

namespace stripePlugin {

namespace {

// A text from outside as one word of a trace line: printable ASCII only, no
// space, quote or backslash (each other byte becomes "?"), and at most max
// bytes, so that it can neither end the line, forge another field nor steer
// a terminal.
std::string traceWord(std::string_view text, std::size_t max, bool spaces = false) {
  std::string out;
  for (unsigned char c : text.substr(0, max)) {
    bool keep = c > 0x20 && c < 0x7f && c != '"' && c != '\\';
    out += keep || (spaces && c == ' ') ? static_cast<char>(c) : '?';
  }
  if (text.size() > max) out += "...";
  return out;
}

// The path of an address, without its query or fragment.
std::string pathOf(std::string_view url) {
  if (auto parts = parseURL(url)) return parts->path;
  return std::string(url.substr(0, url.find_first_of("?#")));
}

}  // namespace

std::string traceLine(const httpExchange& x, const secretList& secrets) {
  // Scrubbed whole first: a secret cut in two, or with a byte replaced, would
  // no longer be found.
  auto word = [&secrets](std::string_view text, std::size_t max, bool spaces = false) {
    return traceWord(secrets.scrub(text), max, spaces);
  };
  std::string line = "stripe-plugin trace service=" + word(x.service, 16) +
                     " method=" + word(x.method, 16) + " path=" + word(pathOf(x.url), 512);
  if (x.status != 0) {
    line += " status=" + str(x.status);
  } else {
    line += " status=none cause=\"" + word(x.cause, 200, true) + "\"";
  }
  line += " ms=" + str(x.milliseconds) + " bytes=" + str(static_cast<std::int64_t>(x.bytes));
  if (!x.protocol.empty()) line += " proto=" + word(x.protocol, 16);
  if (!x.requestId.empty()) line += " request_id=" + word(x.requestId, 64);
  return line;
}

}  // namespace stripePlugin
