#pragma once

#include <chrono>
#include <thread>

namespace qor::testing {

// Waits, at most ten seconds, until a cpp-httplib server whose listen loop was
// started on another thread is running. Stopping a server before its loop has
// started does nothing, and the loop would then run for ever (and the test's
// join with it). Returns false when the server never came up.
template <typename Server>
bool WaitUntilServing(const Server& server) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!server.is_running()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace qor::testing
