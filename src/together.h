// Work that does not depend on each other, carried out side by side: each
// task on a thread of its own, so that requests one task sends are in flight
// beside the other tasks' requests. The transport needs no thread of its own
// for that: whichever task waits drives every transfer.
#pragma once

#include <functional>
#include <vector>

namespace stripePlugin {

using task = std::function<void()>;

// Runs every task and returns when all have ended; side by side when
// overlap is on, else one after another in order (a run of one request at a
// time, for the harness and the benchmark). A task that throws has its
// exception thrown again here once every task has ended. What the tasks
// share they guard themselves.
void together(std::vector<task> tasks, bool overlap = true);

}  // namespace stripePlugin
