// Waiting in tests on something observable (a file's content, a process's state), never for
// a fixed time: the predicate is polled every few milliseconds until it holds or the limit
// passes.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace testing_support
