// Sound tests on a machine that may keep the program from running for a while: the host of a
// virtual machine takes its processors away for a tenth of a second now and then, and sound that
// breaks then breaks for reasons no player can help.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using Problems = std::vector<std::string>;

// The longest this machine kept a waiting thread from its turn while it watched.
class StallWatch {
 public:
  StallWatch() : thread_([this] { Watch(); }) {}
  ~StallWatch() {
    stop_ = true;
    thread_.join();
  }
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;
  std::chrono::milliseconds longest() const { return std::chrono::milliseconds(longest_ms_); }

 private:
  void Watch() {
    constexpr std::chrono::milliseconds kNap{2};
    while (!stop_) {
      const auto start = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(kNap);
      const auto late = std::chrono::steady_clock::now() - start - kNap;
      const auto late_ms = std::chrono::duration_cast<std::chrono::milliseconds>(late).count();
      if (late_ms > longest_ms_) longest_ms_ = late_ms;
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> longest_ms_{0};
  std::thread thread_;
};

// Runs `attempt` until it finds no problem, finds problems in a run that the machine did not
// stall in for `stall_that_counts` and that `excuse` (called after each run) finds nothing to
// excuse, or has been tried kAttempts times; the problems of the last run fail the test. A stall
// of 50 ms breaks sound that a player did not feed far enough ahead.
template <typename Attempt, typename Excuse>
inline void TryOnAMachineThatMayStall(Attempt attempt, std::chrono::milliseconds stall_that_counts,
                                      Excuse excuse) {
  constexpr int kAttempts = 4;
  for (int i = 1;; ++i) {
    Problems problems;
    std::chrono::milliseconds stall{};
    {
      const StallWatch watch;
      problems = attempt();
      stall = watch.longest();
    }
    if (problems.empty()) return;
    std::string why_not_counted;
    if (stall >= stall_that_counts) {
      why_not_counted =
          "the machine stalled for " + std::to_string(stall.count()) + " ms during it";
    } else {
      why_not_counted = excuse();
    }
    if (why_not_counted.empty() || i == kAttempts) {
      for (const std::string& problem : problems) ADD_FAILURE() << problem;
      return;
    }
    std::cerr << "run " << i << " does not count: " << why_not_counted << " (" << problems.front()
              << ")\n";
  }
}

template <typename Attempt>
inline void TryOnAMachineThatMayStall(
    Attempt attempt, std::chrono::milliseconds stall_that_counts = std::chrono::milliseconds(50)) {
  TryOnAMachineThatMayStall(attempt, stall_that_counts, [] { return std::string(); });
}
