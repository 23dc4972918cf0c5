#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "network/bandwidth.h"
#include "support/log_capture.h"
#include "support/recording_runner.h"

namespace quenlark {
namespace {

// Sessions start, resume and end on many threads at once: no two clients
// ever hold the same class number, and every number comes back.
TEST(BandwidthConcurrencyTest, ClientsNeverShareAClassNumber) {
  testing::RecordingRunner runner;
  testing::LogCapture logs;  // keeps the many log lines off the terminal
  BandwidthManager bw(runner, "br-lan", BandwidthConfig{.DefaultUpKbps = 0, .DefaultDownKbps = 5000});
  constexpr int kThreads = 4;
  constexpr int kClientsPerThread = 30;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (int c = 0; c < kClientsPerThread; ++c) {
          const std::string mac = "t" + std::to_string(t) + "c" + std::to_string(c);
          EXPECT_TRUE(bw.AddClientShaping(mac, "10.0.0.1", 0, 1000));
          EXPECT_TRUE(bw.AddClientShaping(mac, "10.0.0.1", 0, 2000));  // a resume
        }
        for (int c = 0; c < kClientsPerThread; c += 2) {
          EXPECT_TRUE(bw.RemoveClientShaping("t" + std::to_string(t) + "c" + std::to_string(c)));
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  std::map<uint32_t, std::string> holders;
  for (int t = 0; t < kThreads; ++t) {
    for (int c = 1; c < kClientsPerThread; c += 2) {
      const std::string mac = "t" + std::to_string(t) + "c" + std::to_string(c);
      const uint32_t n = bw.ClassIDOf(mac);
      ASSERT_NE(n, 0u) << mac;
      EXPECT_TRUE(holders.emplace(n, mac).second) << "class " << n << " held twice";
    }
  }
  // With everyone gone, a new client gets one of the numbers already used:
  // none was lost, so the tree never needs more than the peak.
  for (const auto& [n, mac] : holders) ASSERT_TRUE(bw.RemoveClientShaping(mac));
  std::set<uint32_t> reused;
  for (int i = 0; i < kThreads * kClientsPerThread; ++i) {
    const std::string mac = "new" + std::to_string(i);
    ASSERT_TRUE(bw.AddClientShaping(mac, "10.0.0.2", 0, 1000));
    reused.insert(bw.ClassIDOf(mac));
  }
  EXPECT_EQ(reused.size(), static_cast<size_t>(kThreads * kClientsPerThread));
  EXPECT_LE(*reused.rbegin(), 10u + kThreads * kClientsPerThread);  // 99 skipped: 10..130 holds 120 numbers
}

}  // namespace
}  // namespace quenlark
