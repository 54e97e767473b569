#include "output.h"

#include "text.h"
#include "trace.h"

namespace stripePlugin {

namespace {

// Scrubs every text value before encoding, so a secret is caught in its raw
// form and the line's structure is never touched. "t" and "type" carry the
// protocol's own words.
void scrubValues(const secretList& secrets, json::object& o, bool top) {
  for (auto& [name, value] : o) {
    if (auto* s = std::get_if<std::string>(&value.v)) {
      if (!(top && (name == "t" || name == "type"))) {
        *s = secrets.scrub(*s);
        // The writer turns invalid bytes into U+FFFD, which can complete a
        // secret that holds that character; the text as written is scrubbed too.
        if (std::string valid = validUtf8(*s); valid != *s) *s = secrets.scrub(valid);
      }
    } else if (auto* inner = std::get_if<json::object>(&value.v)) {
      scrubValues(secrets, *inner, false);
    }
  }
}

// The result line of a failed run, before it is scrubbed and encoded.
json::object failureResult(std::string_view error) {
  return {{"t", "result"}, {"ok", false}, {"error", std::string(error)}};
}

}  // namespace

std::string failureLine(std::string_view error) {
  return json::encode(failureResult(error)) + '\n';
}

output::output(outputFn write) : write_(std::move(write)) {}

void output::hide(std::string_view text) {
  if (text.size() <= 3) return;
  std::lock_guard lock(mu_);
  secrets_.add(text);
}

std::string output::scrub(std::string_view text) const {
  std::lock_guard lock(mu_);
  return secrets_.scrub(text);
}

secretList output::secrets() const {
  std::lock_guard lock(mu_);
  return secrets_;
}

traceHook output::tracer(outputFn write) const {
  if (!write) return {};
  return [this, write = std::move(write)](const httpExchange& x) {
    std::string line;
    {
      std::lock_guard lock(mu_);
      line = secrets_.scrub(traceLine(x, secrets_));
    }
    write(line + "\n");
  };
}

std::function<void(std::string_view)> output::noter(outputFn write) const {
  if (!write) return {};
  return [this, write = std::move(write)](std::string_view note) { write(scrub(note) + "\n"); };
}

void output::write(json::object message) {
  scrubValues(secrets_, message, true);
  std::string line = json::encode(message);
  line += '\n';
  write_(line);
}

void output::emit(std::size_t item, json::object message) {
  std::lock_guard lock(mu_);
  if (item == turn_.first()) {
    write(std::move(message));
  } else {
    held_[item].push_back(std::move(message));
  }
}

void output::progress(std::size_t item, std::string_view status) {
  emit(item, {{"t", "progress"}, {"status", std::string(status)}});
}

void output::publish(std::size_t item, std::string_view type, json::object payload) {
  emit(item, {{"t", "publish"}, {"type", std::string(type)}, {"payload", std::move(payload)}});
}

void output::publishRefusal(std::size_t item, std::string_view command, std::string_view reason) {
  publish(item, "refused", {{"command", std::string(command)}, {"reason", std::string(reason)}});
}

void output::finish(std::size_t item) {
  std::lock_guard lock(mu_);
  // The held lines of the items the turn moves past go out, and those of the
  // item it comes to, which go on at once.
  const std::size_t from = turn_.first();
  const std::size_t to = turn_.finish(item);
  for (std::size_t next = from + 1; next <= to; ++next) {
    if (auto it = held_.find(next); it != held_.end()) {
      for (json::object& m : it->second) write(std::move(m));
      held_.erase(it);
    }
  }
}

void output::succeeded(std::string_view answers) {
  std::lock_guard lock(mu_);
  write({{"t", "result"}, {"ok", true}, {"output", std::string(answers)}});
}

void output::failed(std::string_view error) {
  std::lock_guard lock(mu_);
  write(failureResult(error));
}

}  // namespace stripePlugin
