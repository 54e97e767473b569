// The run's output: every line the host reads, scrubbed of the run's secrets
// (and of anything shaped like a Stripe token) as it is written, one write a
// line. Each line belongs to a work item; a later item's lines are held until
// every item before it has finished, so items that overlap still come out in
// item order. The result line is built here and nowhere else.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http.h"
#include "json.h"
#include "plan.h"
#include "scrub.h"

namespace stripePlugin {

using outputFn = std::function<void(std::string_view line)>;

// The result line of a failed run, encoded and ended, its error as given:
// for a run that can no longer go through its output, the same bytes
// output::failed writes.
std::string failureLine(std::string_view error);

class output {
 public:
  explicit output(outputFn write);
  output(const output&) = delete;
  output& operator=(const output&) = delete;

  // Adds a text longer than 3 bytes to the secrets.
  void hide(std::string_view text);
  // The text with every secret of the run and every Stripe token replaced.
  std::string scrub(std::string_view text) const;
  // A copy of the secrets as they are now.
  secretList secrets() const;
  // A trace hook that writes each request's trace line to write, scrubbed of
  // the secrets known when the request ends; empty when write is. The
  // transport may call it on another thread than the one writing the run's
  // lines; it takes the output's lock.
  traceHook tracer(outputFn write) const;
  // The same for a trace line of the run's own (a retry and its wait):
  // scrubbed, a line feed added; empty when write is.
  std::function<void(std::string_view)> noter(outputFn write) const;

  // One line of work item `item` (numbered from 0; the lines before the first
  // item count as item 0's): written now when every earlier item has
  // finished, else held until then.
  void emit(std::size_t item, json::object message);
  void progress(std::size_t item, std::string_view status);
  void publish(std::size_t item, std::string_view type, json::object payload);
  // A "refused" event.
  void publishRefusal(std::size_t item, std::string_view command, std::string_view reason);
  // The item has written its last line; the held lines of the items after it
  // follow, up to the next one still running.
  void finish(std::size_t item);

  // The result line, written at once: called after every item has finished.
  void succeeded(std::string_view answers);
  void failed(std::string_view error);

 private:
  // Scrubs, encodes and writes one line; the lock is held.
  void write(json::object message);

  outputFn write_;
  // One lock for the secrets, the order of the items and the writer, so that
  // lines never interleave and each is scrubbed of every secret hidden
  // before it is written.
  mutable std::mutex mu_;
  secretList secrets_;
  itemTurn turn_;  // its first item writes at once
  std::map<std::size_t, std::vector<json::object>> held_;
};

}  // namespace stripePlugin
