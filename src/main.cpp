#include "main.h"

#include <iterator>

#include "commands.h"
#include "text.h"

namespace {

constexpr std::string_view unreadable = "The request on stdin could not be read.";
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

struct instructionOnly {
  std::string instruction;
  static constexpr auto jsonMembers() {
    return std::tuple{json::field("instruction", &instructionOnly::instruction)};
  }
};

std::string armAudience() {
  std::string base(armBase);
  return lower(base);
}

}  // namespace

std::optional<request> decodeRequest(std::string_view text) {
  request r;
  if (!json::decode(text, r)) return std::nullopt;
  return r;
}

std::string instructionText(const workItem& item) {
  if (item.instruction) return *item.instruction;
  if (item.payload.empty()) return "";
  instructionOnly p;
  if (!json::decode(item.payload.text, p)) return "";
  return p.instruction;
}

std::string connectionKey(const connection& c) {
  for (std::string_view name : {"key", "apiKey"}) {
    auto it = c.fields.find(std::string(name));
    if (it == c.fields.end()) continue;
    std::string v = trim(it->second);
    if (!v.empty()) return v;
  }
  return "";
}

std::string connection::managementToken() const {
  // Audiences name the public Resource Manager address, whatever base a test uses.
  std::string want = armAudience();
  for (const auto& [audience, token] : tokens) {
    std::string a = lower(audience);
    if (a.ends_with('/')) a.pop_back();
    if (a == want && !token.accessToken.empty()) return token.accessToken;
  }
  return accessToken;
}

keyClass keyKind(std::string_view key) {
  std::string mode(restrictedPrefix);
  if (key.empty()) {
    return {"",
            "Refused: no Stripe key is bound. A person adds an API-key connection with the Stripe "
            "preset holding a restricted key (" +
                mode +
                "...), assigns it to this team in Team settings -> Connections, and binds it to "
                "this member's stripe slot."};
  }
  if (key.size() >= 3 && key.starts_with(secretKeyPrefix)) {
    return {"", "Refused: the stripe connection holds a secret key (" +
                    std::string(secretKeyPrefix) +
                    "), which can do anything in the account. Make a restricted key (" + mode +
                    ") with the permissions the README lists, put it in the connection instead "
                    "(Team settings -> Connections), and roll the secret key if it was shared. "
                    "Nothing was sent to Stripe."};
  }
  if (key.size() >= 8 && key.starts_with(restrictedTestPrefix)) return {"test", ""};
  if (key.size() >= 8 && key.starts_with(restrictedLivePrefix)) return {"live", ""};
  return {"", "Refused: the stripe connection does not hold a Stripe restricted key; it must start " +
                  std::string(restrictedTestPrefix) + " or " + std::string(restrictedLivePrefix) +
                  ". Nothing was sent to Stripe."};
}

plugin::plugin(outputFn out_, clockFn now_, const options& opts, std::string key_,
               std::string managementToken_)
    : out(std::move(out_)),
      key(std::move(key_)),
      managementToken(std::move(managementToken_)),
      http(opts.allowPlainHttp, opts.caBundle),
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

bool plugin::applying() const { return settings.mode == "apply"; }

int run(std::optional<std::string_view> input, outputFn out, clockFn now, const options& opts) {
  std::optional<request> req;
  if (input) req = decodeRequest(*input);
  if (!req) {
    plugin(out, now, opts).fail(unreadable);
    return 1;
  }

  // Collect the secrets before anything else is read, so that no later
  // message, a settings refusal included, can show one.
  std::string key;
  std::string token;
  std::vector<std::string> hidden;
  if (auto it = req->connections.find("stripe"); it != req->connections.end()) {
    key = connectionKey(it->second);
    for (const auto& [name, value] : it->second.fields) hidden.push_back(value);
  }
  hidden.push_back(key);
  if (auto it = req->connections.find("microsoft"); it != req->connections.end()) {
    token = it->second.managementToken();
    hidden.push_back(it->second.accessToken);
    for (const auto& [audience, t] : it->second.tokens) hidden.push_back(t.accessToken);
  }

  plugin p(std::move(out), std::move(now), opts, key, token);
  for (const auto& h : hidden) p.hide(h);
  p.workDir = req->workingDirectory;

  settingsResult s = parseSettings(req->config);
  if (!s.refusal.empty()) {
    p.fail(s.refusal);
    return 1;
  }
  p.settings = std::move(s.value);

  if (req->work.empty()) {
    p.fail(unknownCommand(""));
    return 1;
  }

  keyClass kind = keyKind(p.key);
  if (!kind.refusal.empty()) {
    p.refuse(commandName(instructionText(req->work.front())), kind.refusal);
    p.fail(kind.refusal);
    return 1;
  }
  p.environment = kind.environment;

  std::vector<std::string> entries;
  bool failed = false;
  std::string lastError;
  const bool numbered = req->work.size() > 1;
  for (std::size_t n = 0; n < req->work.size(); ++n) {
    std::string text = instructionText(req->work[n]);
    std::string name = commandName(text);
    p.progress("stripe: " + name + ", mode " + p.settings.mode + ", " + p.environment + " key");
    result<std::string> answer = dispatch(p, text);
    std::string prefix = numbered ? str(static_cast<std::int64_t>(n + 1)) + ". " : "";
    if (!answer) {
      if (answer.error().isRefusal()) p.refuse(name, answer.error().text());
      entries.push_back(prefix + answer.error().text());
      lastError = answer.error().text();
      failed = true;
    } else {
      entries.push_back(prefix + *answer);
    }
  }

  if (!failed) {
    p.emit({{"t", "result"}, {"ok", true}, {"output", join(entries, "\n\n")}});
    return 0;
  }
  p.fail(numbered ? join(entries, "\n\n") : lastError);
  return 1;
}
