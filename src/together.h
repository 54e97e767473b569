// Work of several steps that does not depend on other work of its kind (a
// vault's read, then its write), carried out side by side: each task on a
// thread, at most a bound of them at once, so that one task's requests are in
// flight beside the others'. The transport needs no thread of its own for
// that: whichever task waits drives every transfer. Single requests sent
// together need no thread at all (stripeClient::all).
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace stripePlugin {

class stripeClient;
class vaultClient;

// What a task may use: the run's clients. Nothing that writes the run's
// lines: a task runs on a thread of its own, and a line written there would
// come out of its item's order. A task hands back what it found through what
// it captured, and the item writes it afterwards.
struct taskClients {
  stripeClient& stripe;
  vaultClient& vault;
};

using task = std::function<void(const taskClients&)>;

// Tasks running at once, the caller's thread among them: as many as a
// service has requests in flight.
constexpr std::size_t maxTasksAtOnce = 8;

// Runs every task and returns when all have ended; side by side when
// overlap is on (at most maxTasksAtOnce at once, started in order), else one
// after another in order (a run of one request at a time, for the harness
// and the benchmark). A task that throws has its exception thrown again here
// once every task has ended. What the tasks share they guard themselves.
void together(std::vector<task> tasks, const taskClients& clients, bool overlap = true);

}  // namespace stripePlugin
