#include "plugin.h"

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

// Each trace line is scrubbed like an output line, with the secrets known
// when it is written. The transport may call it on another thread than the
// one writing the run's lines, but never twice at once; the secrets' list
// locks itself, and the writer is only ever called from here.
traceHook tracing(const secretList* secrets, const outputFn& write) {
  if (!write) return {};
  return [secrets, write](const httpExchange& x) {
    write(secrets->scrub(traceLine(x, *secrets)) + "\n");
  };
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
  if (!x.requestId.empty()) line += " request_id=" + word(x.requestId, 64);
  return line;
}

plugin::plugin(outputFn out, clockFn now, const options& opts, std::string key,
               std::string managementToken, std::string workDir)
    : out_(std::move(out)),
      now_(std::move(now)),
      http_(opts.allowPlainHttp, tracing(&secrets_, opts.trace), opts.caBundle),
      stripe_(http_, std::move(key), opts.stripeBase),
      vault_(http_, std::move(managementToken), opts.azureBase),
      guard_(std::move(workDir)) {}

void plugin::configure(stripePlugin::settings s, std::string environment) {
  settings_ = std::move(s);
  environment_ = std::move(environment);
}

std::string plugin::scrub(std::string_view text) const {
  return secrets_.scrub(text);
}

namespace {

// Scrubs every text value before encoding, so a secret is caught in its raw
// form and the line's structure is never touched. "t" and "type" carry the
// protocol's own words.
void scrubValues(const plugin& p, json::object& o, bool top) {
  for (auto& [name, value] : o) {
    if (auto* s = std::get_if<std::string>(&value.v)) {
      if (!(top && (name == "t" || name == "type"))) {
        *s = p.scrub(*s);
        // The writer turns invalid bytes into U+FFFD, which can complete a
        // secret that holds that character; the text as written is scrubbed too.
        if (std::string valid = validUtf8(*s); valid != *s) *s = p.scrub(valid);
      }
    } else if (auto* inner = std::get_if<json::object>(&value.v)) {
      scrubValues(p, *inner, false);
    }
  }
}

}  // namespace

void plugin::emit(json::object message) const {
  scrubValues(*this, message, true);
  std::string line = json::encode(message);
  line += '\n';
  out_(line);
}

void plugin::progress(std::string_view status) const {
  emit({{"t", "progress"}, {"status", std::string(status)}});
}

void plugin::emitFailure(std::string_view text) const {
  emit({{"t", "result"}, {"ok", false}, {"error", std::string(text)}});
}

void plugin::publish(std::string_view type, json::object payload) const {
  emit({{"t", "publish"}, {"type", std::string(type)}, {"payload", std::move(payload)}});
}

void plugin::publishRefusal(std::string_view command, std::string_view reason) const {
  publish("refused", {{"command", std::string(command)}, {"reason", std::string(reason)}});
}

void plugin::changed(std::string_view objectType, std::string_view id, std::string_view lookupKey,
                     std::string_view action) const {
  publish("changed", {{"objectType", std::string(objectType)},
                      {"id", std::string(id)},
                      {"lookupKey", std::string(lookupKey)},
                      {"environment", environment_},
                      {"action", std::string(action)}});
}

void plugin::hide(std::string_view text) {
  if (text.size() > 3) secrets_.add(text);
}

bool plugin::applying() const {
  return settings_.mode == "apply";
}

}  // namespace stripePlugin
