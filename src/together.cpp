#include "together.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

namespace stripePlugin {

void together(std::vector<task> tasks, const taskClients& clients, bool overlap) {
  std::vector<std::exception_ptr> thrown(tasks.size());
  // Each runner takes the next task not yet taken, so tasks start in order.
  std::atomic<std::size_t> next = 0;
  auto runner = [&] {
    for (std::size_t i = next++; i < tasks.size(); i = next++) {
      try {
        tasks[i](clients);
      } catch (...) {
        thrown[i] = std::current_exception();
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    const std::size_t helpers = overlap ? std::min(tasks.size(), maxTasksAtOnce) : 1;
    // A thread that cannot be started leaves its share to the others; the
    // caller's thread runs tasks too.
    for (std::size_t n = 1; n < helpers; ++n) {
      try {
        threads.emplace_back(runner);
      } catch (const std::system_error&) {
        break;
      }
    }
    runner();
  }  // joins
  for (auto& e : thrown)
    if (e) std::rethrow_exception(e);
}

}  // namespace stripePlugin
