// Polling for something another thread or process brings about.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

namespace quenlark::testing {

// Polls `done` until it holds; fails the test ("timed out waiting for
// <what>") after `limit_secs`. The limit is a guard against hangs, not a
// timing check.
inline void WaitUntil(const std::function<bool()>& done, std::string_view what, int limit_secs = 10) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_secs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "timed out waiting for " << what;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace quenlark::testing
