// The process's context gate: a stop waits only for the passes already
// given out, however many threads keep asking for new ones.

#include "core/context_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace corvane::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ContextGate, ANewPassWaitsBehindAWaitingCloser) {
  ContextGate gate;
  std::promise<void> release_first;
  std::atomic<bool> closer_done{false};
  std::atomic<bool> late_came_after_the_closer{false};
  std::thread first([&] {
    const auto pass = gate.enter();
    release_first.get_future().wait();
  });
  std::this_thread::sleep_for(50ms);  // the first pass is held
  std::thread closer([&] {
    const auto c = gate.close();
    std::this_thread::sleep_for(50ms);
    closer_done = true;  // still closed: a pass cannot come in before this
  });
  std::this_thread::sleep_for(100ms);  // the closer waits for the first pass
  std::thread late([&] {
    const auto pass = gate.enter();
    late_came_after_the_closer = closer_done.load();
  });
  std::this_thread::sleep_for(100ms);
  release_first.set_value();
  first.join();
  closer.join();
  late.join();
  EXPECT_TRUE(late_came_after_the_closer);
}

TEST(ContextGate, AStopIsNotHeldOffByPassesThatKeepComing) {
  ContextGate gate;
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  // Overlapping passes: at every moment some thread holds one. They give up
  // after a while, so that a gate that lets them all in first still ends.
  const auto give_up = Clock::now() + 3s;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(i));
      while (!stop && Clock::now() < give_up) {
        const auto pass = gate.enter();
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  std::this_thread::sleep_for(100ms);
  const auto began = Clock::now();
  { const auto c = gate.close(); }
  const auto took = Clock::now() - began;
  stop = true;
  for (auto& t : callers) t.join();
  EXPECT_LT(took, 1s);
}

TEST(ContextGate, AThreadHoldingAPassIsLetInAgainWhileACloserWaits) {
  ContextGate gate;
  std::promise<void> closer_waits;
  std::thread holder([&] {
    const auto outer = gate.enter();
    closer_waits.get_future().wait();
    const auto again = gate.enter();
  });
  std::thread closer([&] { const auto c = gate.close(); });
  std::this_thread::sleep_for(100ms);
  closer_waits.set_value();
  const auto began = Clock::now();
  holder.join();
  closer.join();
  EXPECT_LT(Clock::now() - began, 1s);
}

}  // namespace
}  // namespace corvane::core
