#include "hardware/pulse_counter.h"

#include <gtest/gtest.h>

#include <vector>

namespace quenlark {
namespace {

using std::chrono::milliseconds;
using TimePoint = PulseCounter::TimePoint;

TimePoint At(int64_t ms) { return TimePoint(milliseconds(ms)); }

struct Delivered {
  int64_t at_ms;
  Coin coin;
};

// Drives the counter as the detection loop does: each edge is followed by a
// poll at the same instant, and between edges the loop wakes every
// `wait_ms` (measured from the last wake-up) to poll.
std::vector<Delivered> RunLoop(PulseCounter& counter, const std::vector<int64_t>& edges_ms, int64_t until_ms,
                           int64_t wait_ms = 100) {
  std::vector<Delivered> out;
  auto poll = [&](int64_t t) {
    for (const Coin& c : counter.Poll(At(t))) out.push_back({t, c});
  };
  int64_t wake = 0;
  size_t next = 0;
  while (wake <= until_ms) {
    if (next < edges_ms.size() && edges_ms[next] <= wake + wait_ms) {
      wake = edges_ms[next++];
      if (counter.OnEdge(At(wake))) poll(wake);
    } else {
      wake += wait_ms;
      poll(wake);
    }
  }
  return out;
}

TEST(PulseCounter, FiveEdgesMakeOneCoinDeliveredAfterTheQuietTime) {
  // Any phase of the loop's wake-ups relative to the edges.
  for (int64_t phase = 0; phase < 100; phase += 7) {
    PulseCounter counter(1.0, milliseconds(50));
    const std::vector<int64_t> edges = {phase + 1000, phase + 1100, phase + 1200, phase + 1300, phase + 1400};
    const auto coins = RunLoop(counter, edges, 5000);
    ASSERT_EQ(coins.size(), 1u) << "phase " << phase;
    EXPECT_EQ(coins[0].coin.pulses, 5);
    EXPECT_DOUBLE_EQ(coins[0].coin.pesos, 5.0);
    const int64_t delay = coins[0].at_ms - edges.back();
    EXPECT_GT(delay, 300) << "phase " << phase;
    EXPECT_LE(delay, 400) << "phase " << phase;
  }
}

TEST(PulseCounter, QuietTimeMustBeExceeded) {
  PulseCounter counter(1.0, milliseconds(50));
  ASSERT_TRUE(counter.OnEdge(At(0)));
  EXPECT_TRUE(counter.Poll(At(300)).empty());
  const auto coins = counter.Poll(At(301));
  ASSERT_EQ(coins.size(), 1u);
  EXPECT_EQ(coins[0].pulses, 1);
  EXPECT_TRUE(counter.Poll(At(2000)).empty());  // delivered once
  EXPECT_EQ(counter.count(), 0);
}

TEST(PulseCounter, DebounceIsMeasuredFromTheLastCountedPulse) {
  struct Case {
    std::vector<int64_t> edges;
    std::vector<bool> counted;
  };
  const std::vector<Case> cases = {
      {{0, 20}, {true, false}},              // bounce within 50 ms
      {{0, 49, 50}, {true, false, true}},    // exactly the debounce time counts
      {{0, 30, 60}, {true, false, true}},    // 60 is 60 ms after the counted pulse, not 30 after the bounce
      {{0, 30, 45, 70}, {true, false, false, true}},
  };
  for (const auto& c : cases) {
    PulseCounter counter(1.0, milliseconds(50));
    std::vector<bool> counted;
    for (int64_t t : c.edges) counted.push_back(counter.OnEdge(At(t)));
    EXPECT_EQ(counted, c.counted);
  }
}

TEST(PulseCounter, TwoEdges20msApartAreOnePulse) {
  PulseCounter counter(1.0, milliseconds(50));
  const auto coins = RunLoop(counter, {500, 520}, 2000);
  ASSERT_EQ(coins.size(), 1u);
  EXPECT_EQ(coins[0].coin.pulses, 1);
  EXPECT_DOUBLE_EQ(coins[0].coin.pesos, 1.0);
}

TEST(PulseCounter, GapsUpTo300msExtendACoinLongerOnesSplit) {
  PulseCounter counter(1.0, milliseconds(50));
  // 250 ms gaps keep one coin going; then 301 ms of quiet, then a second coin.
  const auto coins = RunLoop(counter, {0, 250, 500, 750, 1051, 1301}, 4000);
  ASSERT_EQ(coins.size(), 2u);
  EXPECT_EQ(coins[0].coin.pulses, 4);
  EXPECT_EQ(coins[1].coin.pulses, 2);
  EXPECT_LE(coins[0].at_ms, 1051);
}

TEST(PulseCounter, GapOfExactly300msDoesNotSplit) {
  PulseCounter counter(1.0, milliseconds(50));
  const auto coins = RunLoop(counter, {0, 300, 600}, 3000);
  ASSERT_EQ(coins.size(), 1u);
  EXPECT_EQ(coins[0].coin.pulses, 3);
}

TEST(PulseCounter, LatePollStillSeparatesCoins) {
  // The loop was held up (no wake-up between the coins): the edge after the
  // quiet time closes the first coin instead of joining it.
  PulseCounter counter(1.0, milliseconds(50));
  counter.OnEdge(At(0));
  counter.OnEdge(At(100));
  counter.OnEdge(At(900));
  const auto first = counter.Poll(At(900));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].pulses, 2);
  EXPECT_EQ(counter.count(), 1);
  const auto second = counter.Poll(At(1201));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].pulses, 1);
}

TEST(PulseCounter, PesosArePulsesOverPulsesPerPeso) {
  struct Case {
    double pulse_per_peso;
    int pulses;
    double pesos;
  };
  for (const Case& c : {Case{2.0, 3, 1.5}, Case{1.0, 10, 10.0}, Case{0.5, 2, 4.0}, Case{4.0, 1, 0.25}}) {
    PulseCounter counter(c.pulse_per_peso, milliseconds(50));
    for (int i = 0; i < c.pulses; ++i) counter.OnEdge(At(i * 100));
    const auto coins = counter.Poll(At(c.pulses * 100 + 1000));
    ASSERT_EQ(coins.size(), 1u);
    EXPECT_EQ(coins[0].pulses, c.pulses);
    EXPECT_DOUBLE_EQ(coins[0].pesos, c.pesos);
  }
}

}  // namespace
}  // namespace quenlark
