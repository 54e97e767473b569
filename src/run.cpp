#include "run.h"

#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "commands.h"
#include "plan.h"
#include "text.h"

namespace stripePlugin {

namespace {

constexpr std::string_view unreadable = "The request on stdin could not be read.";
constexpr std::string_view unexpected = "The run stopped on an unexpected error.";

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

result<std::string> keyKind(std::string_view key) {
  std::string mode(restrictedPrefix);
  if (key.empty()) {
    return refused(
        "Refused: no Stripe key is bound. A person adds an API-key connection with the Stripe "
        "preset holding a restricted key (" +
        mode +
        "...), assigns it to this team in Team settings -> Connections, and binds it to "
        "this member's stripe slot.");
  }
  if (key.size() >= 3 && key.starts_with(secretKeyPrefix)) {
    return refused("Refused: the stripe connection holds a secret key (" +
                   std::string(secretKeyPrefix) +
                   "), which can do anything in the account. Make a restricted key (" + mode +
                   ") with the permissions the README lists, put it in the connection instead "
                   "(Team settings -> Connections), and roll the secret key if it was shared. "
                   "Nothing was sent to Stripe.");
  }
  if (key.size() >= 8 && key.starts_with(restrictedTestPrefix)) return std::string("test");
  if (key.size() >= 8 && key.starts_with(restrictedLivePrefix)) return std::string("live");
  return refused(
      "Refused: the stripe connection does not hold a Stripe restricted key; it must start " +
      std::string(restrictedTestPrefix) + " or " + std::string(restrictedLivePrefix) +
      ". Nothing was sent to Stripe.");
}

namespace {

const connection* connectionIn(const request& req, const std::string& slot) {
  auto it = req.connections.find(slot);
  return it == req.connections.end() ? nullptr : &it->second;
}

// The Stripe key and the management token the clients keep; empty when
// their connection is missing.
std::string keyOf(const request& req) {
  const connection* stripe = connectionIn(req, "stripe");
  return stripe ? connectionKey(*stripe) : "";
}
std::string tokenOf(const request& req) {
  const connection* microsoft = connectionIn(req, "microsoft");
  return microsoft ? microsoft->managementToken() : "";
}

// Every field of the stripe connection and every token of the microsoft one
// is hidden, not just the ones the run uses.
void hideSecrets(output& out, const request& req) {
  if (const connection* stripe = connectionIn(req, "stripe")) {
    for (const auto& [name, value] : stripe->fields) out.hide(value);
    out.hide(connectionKey(*stripe));
  }
  if (const connection* microsoft = connectionIn(req, "microsoft")) {
    out.hide(microsoft->accessToken);
    for (const auto& [audience, t] : microsoft->tokens) out.hide(t.accessToken);
  }
}

// What the run learns before its first work item: the settings and the key's
// environment.
struct prepared {
  settings s;
  std::string environment;
};

// Settings, work items and key, in that order; the error's text is the
// run's failure. A key that is refused is also published as a refusal of the
// first command.
result<prepared> prepare(output& out, const request& req, std::string_view key) {
  result<settings> s = parseSettings(req.config);
  if (!s) return s.error();
  if (req.work.empty()) return failed(unknownCommand(""));
  result<std::string> environment = keyKind(key);
  if (!environment) {
    out.publishRefusal(0, commandName(instructionText(req.work.front())),
                       environment.error().text());
    return environment.error();
  }
  return prepared{std::move(*s), std::move(*environment)};
}

// The work items of a run in flight at most at once; each waits on its own
// requests, and the transport keeps the requests in flight within bounds.
constexpr std::size_t maxItemsAtOnce = 16;

// Runs work items as their plan lets them: each starts once the earlier
// items it waits for have finished, and waits there for its turn on an
// object. Ready items go lowest first, so that one thread runs them in item
// order and never waits for a turn. Items wait only for earlier ones, and
// the first unfinished item is always running or the next one taken, so
// threads held by turns never keep it from running. With overlap, the
// caller's thread only starts threads, as nextThreadStep says, up to a
// bound. The plan, the counts and the threads are under one lock.
class itemRunner {
 public:
  // run(n, turns) runs item n, which waits for its turns through turns; it
  // must not throw.
  using runFn = std::function<void(std::size_t item, const turnFn& turns)>;
  itemRunner(itemPlan plan, std::size_t maxThreads, runFn run)
      : plan_(std::move(plan)), max_(maxThreads), run_(std::move(run)) {}
  itemRunner(const itemRunner&) = delete;
  itemRunner& operator=(const itemRunner&) = delete;

  // Returns once every item has run.
  void runAll() {
    if (max_ <= 1 || plan_.size() <= 1) {
      work();
      return;
    }
    std::unique_lock lock(mutex_);
    while (!plan_.done()) {
      const auto now = std::chrono::steady_clock::now();
      const threadStep step = nextThreadStep({.ready = plan_.ready().size(),
                                              .threads = threads_.size(),
                                              .max = max_,
                                              .idle = idle_,
                                              .lastStart = lastStart_},
                                             now, growWait);
      if (!step.start) {
        if (step.at) {
          changed_.wait_until(lock, *step.at);
        } else {
          changed_.wait(lock);
        }
        continue;
      }
      try {
        threads_.emplace_back([this] { work(); });
        lastStart_ = now;
      } catch (const std::system_error&) {
        // No thread more: the ready items wait for the ones there are; without
        // any, this thread runs them.
        max_ = threads_.size();
        if (threads_.empty()) {
          lock.unlock();
          work();
          lock.lock();
        }
      }
    }
    std::vector<std::jthread> threads;
    threads.swap(threads_);
    lock.unlock();
  }  // joins

 private:
  // Returns once the item's turn on the object has come.
  void awaitTurn(std::size_t item, std::string_view object) {
    std::unique_lock lock(mutex_);
    turns_.wait(lock, [&] { return plan_.turn(item, object); });
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      readyOrDone_.wait(lock, [&] { return !plan_.ready().empty() || plan_.done(); });
      --idle_;
      if (plan_.ready().empty()) return;
      const std::size_t n = plan_.start();
      lastStart_ = std::chrono::steady_clock::now();
      lock.unlock();
      run_(n, awaitTurnFn_);
      lock.lock();
      for (std::size_t i = plan_.finished(n).size(); i > 0; --i) readyOrDone_.notify_one();
      turns_.notify_all();
      if (plan_.done()) {
        readyOrDone_.notify_all();
        changed_.notify_one();
      } else if (plan_.ready().size() > idle_ + 1) {
        // More ready items than this thread and the idle ones take: the
        // caller may have to start a thread. Otherwise it sleeps on.
        changed_.notify_one();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable readyOrDone_;  // for the threads that run items
  std::condition_variable changed_;      // for the caller that starts them
  std::condition_variable turns_;        // for items waiting for a turn on an object
  itemPlan plan_;
  std::size_t idle_ = 0;  // threads waiting for a ready item
  std::chrono::steady_clock::time_point lastStart_;
  std::size_t max_;  // lowered when a thread cannot be started
  std::vector<std::jthread> threads_;
  runFn run_;
  const turnFn awaitTurnFn_ = [this](std::size_t item, std::string_view object) {
    awaitTurn(item, object);
  };
};

// One work item: its progress line, its command, and the refusal event of a
// refused one; the answer or the error for the result line.
result<std::string> runItem(output& out, services& svc, const prepared& ready, const clockFn& now,
                            std::size_t n, const std::string& text, const turnFn& turns) {
  plugin p(out, svc, ready.s, ready.environment, now, n, turns);
  std::string name = commandName(text);
  p.progress("stripe: " + name + ", mode " + p.settings().mode + ", " + p.environment() + " key");
  result<std::string> answer = dispatch(p, text);
  if (!answer && answer.error().isRefusal()) p.publishRefusal(name, answer.error().text());
  return answer;
}

// Every work item runs, even after one fails. An item starts once every
// earlier item it conflicts with has finished, or, when its command takes
// object turns and their conflicts are on objects, at once, to wait for
// them before its first request on each such object; so items that touch
// nothing in common go side by side, and those that share an object overlap
// up to it. Their lines still come out in item order. The result line
// carries them all, numbered when there are several.
int runWork(output& out, services& svc, const prepared& ready, const clockFn& now,
            const std::vector<workItem>& work) {
  const std::size_t count = work.size();
  std::vector<std::string> texts;
  std::vector<footprint> prints;
  for (const workItem& item : work) {
    texts.push_back(instructionText(item));
    prints.push_back(footprintOf(ready.s, texts.back()));
  }

  // Every instruction asks Stripe for the account first, even one it then
  // refuses.
  svc.connectEarly(count > 0, std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
                     return reachesAzure(ready.s, t);
                   }));

  std::vector<std::optional<result<std::string>>> answers(count);
  std::vector<std::exception_ptr> thrown(count);
  // An item that throws still finishes, so no item waits for it forever;
  // the run then ends on the unexpected error.
  itemRunner items(itemPlan(prints), svc.overlap() ? maxItemsAtOnce : 1,
                   [&](std::size_t n, const turnFn& turns) {
                     try {
                       answers[n] = runItem(out, svc, ready, now, n, texts[n], turns);
                     } catch (...) {
                       thrown[n] = std::current_exception();
                     }
                     out.finish(n);
                     svc.guard().done(n);
                   });
  items.runAll();
  for (const auto& e : thrown)
    if (e) std::rethrow_exception(e);

  std::vector<std::string> entries;
  bool failed = false;
  std::string lastError;
  const bool numbered = count > 1;
  for (std::size_t n = 0; n < count; ++n) {
    const result<std::string>& answer = *answers[n];
    std::string prefix = numbered ? str(static_cast<std::int64_t>(n + 1)) + ". " : "";
    if (!answer) {
      entries.push_back(prefix + answer.error().text());
      lastError = answer.error().text();
      failed = true;
    } else {
      entries.push_back(prefix + *answer);
    }
  }

  if (!failed) {
    out.succeeded(join(entries, "\n\n"));
    return 0;
  }
  out.failed(numbered ? join(entries, "\n\n") : lastError);
  return 1;
}

int runRequest(std::optional<std::string_view> input, const outputFn& write, clockFn now,
               const options& opts) {
  output out(write);
  std::optional<request> req;
  if (input) req = decodeRequest(*input);
  if (!req) {
    out.failed(unreadable);
    return 1;
  }

  // The scrubber takes every secret before anything else is read, so that no
  // later message, a settings refusal included, can show one; the clients
  // take the key and the token. Nothing else keeps them for the run.
  hideSecrets(out, *req);
  std::string key = keyOf(*req), token = tokenOf(*req);
  req->connections.clear();

  result<prepared> ready = prepare(out, *req, key);
  if (!ready) {
    out.failed(ready.error().text());
    return 1;
  }
  services svc(opts, out, std::move(key), std::move(token), req->workingDirectory, now);
  return runWork(out, svc, *ready, now, req->work);
}

}  // namespace

void guardProcess() {
  // A core dump would hold the Stripe key, the Microsoft token and signing
  // secrets in the clear, and a dumpable process can be read by any process
  // of the same user.
  ::prctl(PR_SET_DUMPABLE, 0);
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  // libcurl would write every TLS session's secrets to the file this names.
  ::unsetenv("SSLKEYLOGFILE");
  // The run's threads mostly wait on the network, so they gain nothing from
  // an arena each, and each arena keeps its own pages: with one, a batch on
  // a dozen threads peaks about 500 KiB lower.
  ::mallopt(M_ARENA_MAX, 1);
}

int run(std::optional<std::string_view> input, outputFn out, clockFn now, const options& opts) {
  // A host that stops reading must not end the run half way: a write to its
  // pipe then fails (and is not reported) instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Nor must a file-size limit: the pin write then fails with its own error
  // and removes its temporary file.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    return runRequest(input, out, std::move(now), opts);
  } catch (...) {
    // Nothing escapes: the host still gets its result line and status.
    try {
      out(failureLine(unexpected));
    } catch (...) {
    }
    return 1;
  }
}

}  // namespace stripePlugin
