#include "together.h"

#include <exception>
#include <system_error>
#include <thread>

namespace stripePlugin {

void together(std::vector<task> tasks, bool overlap) {
  std::vector<std::exception_ptr> thrown(tasks.size());
  auto carry = [&](std::size_t i) {
    try {
      tasks[i]();
    } catch (...) {
      thrown[i] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> threads;
    // The first task runs on the caller's thread, after the others have
    // started; a thread that cannot be started has its task run here too.
    std::vector<std::size_t> here;
    for (std::size_t i = 1; overlap && i < tasks.size(); ++i) {
      try {
        threads.emplace_back(carry, i);
      } catch (const std::system_error&) {
        here.push_back(i);
      }
    }
    if (!tasks.empty()) carry(0);
    if (!overlap)
      for (std::size_t i = 1; i < tasks.size(); ++i) carry(i);
    for (std::size_t i : here) carry(i);
  }  // joins
  for (auto& e : thrown)
    if (e) std::rethrow_exception(e);
}

}  // namespace stripePlugin
