#include "plugin.h"

#include "text.h"
#include "url.h"

namespace stripePlugin {

namespace {

constexpr std::string_view redacted = "[redacted]";

// Stripe's key prefixes and the webhook signing-secret prefix; a token is one
// of them followed by letters, digits or asterisks (masked keys).
constexpr std::string_view tokenPrefixes[] = {"sk_test_", "sk_live_", "rk_test_", "rk_live_",
                                              "pk_test_", "pk_live_", "whsec_"};

bool wordChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool tokenChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*';
}

std::string replaceAll(std::string_view text, std::string_view secret) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(secret, from)) != std::string_view::npos;) {
    out.append(text, from, at - from);
    out += redacted;
    from = at + secret.size();
  }
  if (from == 0) return std::string(text);
  out.append(text, from);
  return out;
}

std::string replaceTokens(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i > 0 && wordChar(static_cast<unsigned char>(text[i - 1]))) continue;
    for (std::string_view prefix : tokenPrefixes) {
      if (!text.substr(i).starts_with(prefix)) continue;
      std::size_t end = i + prefix.size();
      while (end < text.size() && tokenChar(static_cast<unsigned char>(text[end]))) ++end;
      if (end == i + prefix.size()) continue;
      out.append(text, copied, i - copied);
      out += redacted;
      copied = end;
      i = end - 1;
      break;
    }
  }
  if (copied == 0) return std::string(text);
  out.append(text, copied);
  return out;
}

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
// when it is written.
traceHook tracing(const plugin* p, const outputFn& write) {
  if (!write) return {};
  return [p, write](const httpExchange& x) { write(p->scrub(traceLine(x)) + "\n"); };
}

}  // namespace

std::string traceLine(const httpExchange& x) {
  std::string line = "stripe-plugin trace service=" + traceWord(x.service, 16) +
                     " method=" + traceWord(x.method, 16) +
                     " path=" + traceWord(pathOf(x.url), 512);
  if (x.status != 0) {
    line += " status=" + str(x.status);
  } else {
    line += " status=none cause=\"" + traceWord(x.cause, 200, true) + "\"";
  }
  line += " ms=" + str(x.milliseconds) + " bytes=" + str(static_cast<std::int64_t>(x.bytes));
  if (!x.requestId.empty()) line += " request_id=" + traceWord(x.requestId, 64);
  return line;
}

plugin::plugin(outputFn out_, clockFn now_, const options& opts, std::string key_,
               std::string managementToken_)
    : out(std::move(out_)),
      key(std::move(key_)),
      managementToken(std::move(managementToken_)),
      http(opts.allowPlainHttp, tracing(this, opts.trace)),
      stripe(http, key, opts.stripeBase),
      vault(http, managementToken, opts.azureBase),
      now(std::move(now_)) {}

std::string plugin::scrub(std::string_view text) const {
  std::string s(text);
  for (const auto& secret : secrets) s = replaceAll(s, secret);
  return replaceTokens(s);
}

namespace {

// Scrubs every text value before encoding, so a secret is caught in its raw
// form and the line's structure is never touched. "t" and "type" carry the
// protocol's own words.
void scrubValues(const plugin& p, json::object& o, bool top) {
  for (auto& [name, value] : o) {
    if (auto* s = std::get_if<std::string>(&value.v)) {
      if (!(top && (name == "t" || name == "type"))) *s = p.scrub(*s);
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
  out(line);
}

void plugin::progress(std::string_view status) const {
  emit({{"t", "progress"}, {"status", std::string(status)}});
}

void plugin::fail(std::string_view text) const {
  emit({{"t", "result"}, {"ok", false}, {"error", std::string(text)}});
}

void plugin::publish(std::string_view type, json::object payload) const {
  emit({{"t", "publish"}, {"type", std::string(type)}, {"payload", std::move(payload)}});
}

void plugin::refuse(std::string_view command, std::string_view reason) const {
  publish("refused", {{"command", std::string(command)}, {"reason", std::string(reason)}});
}

void plugin::changed(std::string_view objectType, std::string_view id, std::string_view lookupKey,
                     std::string_view action) const {
  publish("changed", {{"objectType", std::string(objectType)},
                      {"id", std::string(id)},
                      {"lookupKey", std::string(lookupKey)},
                      {"environment", environment},
                      {"action", std::string(action)}});
}

void plugin::hide(std::string_view text) {
  if (text.size() > 3) secrets.emplace_back(text);
}

bool plugin::applying() const {
  return settings.mode == "apply";
}

}  // namespace stripePlugin
