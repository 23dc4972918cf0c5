/*
 * Checks how external programs are run and how their text is turned into results. The first tests
 * start real processes and pin down argument passing, the exact error text and the time limit. The
 * queue tests replace the process with a fake runner, so ordering and error handling can be seen
 * without touching the system. The MAC tests cover the text rules first, then the address lookup,
 * which asks one command and falls back to a second when the first gives no usable answer.
 */
#include "core/command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/mac.h"
#include "support/recording_runner.h"

namespace quenlark {
namespace {

TEST(CommandTest, ReturnsStandardOutput) {
  // A shell would expand $HOME and end the command at the semicolon, so getting both back
  // literally shows that none stands in between.
  auto out = RunCmd("printf", {"%s|%s", "a b", "$HOME;x"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "a b|$HOME;x");  // no shell: arguments arrive unchanged
}

TEST(CommandTest, FailureNamesCommandStatusAndStderr) {
  auto out = RunCmd("sh", {"-c", "echo boom >&2; exit 1"});
  ASSERT_FALSE(out);
  // The newline that echo adds stays in the quoted stderr, so callers matching on this message
  // must expect it before the closing bracket.
  EXPECT_EQ(out.error().message(), "sh [-c echo boom >&2; exit 1]: exit status 1 (stderr: boom\n)");
}

TEST(CommandTest, MissingProgramFails) {
  auto out = RunCmd("quenlark-no-such-program", {"x"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("quenlark-no-such-program [x]: ")) << out.error().message();
}

TEST(CommandTest, LimitKillsASleeper) {
  ProcessRunner runner(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  // With exec the sleeper takes over the shell's own process, so the kill hits it directly. The
  // text echoed before the kill must still reach the error.
  auto out = runner.Run("sh", {"-c", "echo partial >&2; exec sleep 30"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "sh [-c echo partial >&2; exec sleep 30]: signal: killed (stderr: partial\n)");
  // The 20 second bound leaves room for a slow machine yet stays below the 30 second sleep, so a
  // run that merely waited for the sleeper would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(CommandTest, LimitHoldsWhenOutputsAreClosed) {
  ProcessRunner runner(std::chrono::milliseconds(300));
  // Closing both outputs gives the reader end-of-file at once while the process lives on. The
  // limit therefore has to cover waiting for the exit, not just reading the output.
  auto out = runner.Run("sh", {"-c", "exec >&- 2>&-; sleep 30"});
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("signal: killed"), std::string::npos) << out.error().message();
}

// A runner that notices overlapping calls.
class OverlapRunner final : public CommandRunner {
 public:
  Result<std::string> Run(const std::string&, const Args&) override {
    // fetch_add returns the value before the addition, so anything but 0 means another call is
    // still between here and the fetch_sub.
    if (running_.fetch_add(1) != 0) overlapped_ = true;
    // The pause widens the window in which a second caller would be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    running_.fetch_sub(1);
    return std::string();
  }
  std::atomic<int> running_{0};
  std::atomic<bool> overlapped_{false};
};

TEST(ExecQueueTest, CommandsOfOneQueueNeverOverlap) {
  OverlapRunner runner;
  ExecQueue queue(runner);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) (void)queue.Run("nft", {"list"});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(runner.overlapped_);
}

// Each thread spends at least 20 x 20 ms = 400 ms inside the runner, so two independent queues
// practically must meet. A lock shared between queues would make this fail.
TEST(ExecQueueTest, TwoQueuesMayOverlap) {
  OverlapRunner runner;
  ExecQueue firewall(runner), shaper(runner);
  std::thread a([&] {
    for (int k = 0; k < 20; ++k) (void)firewall.Run("nft", {});
  });
  std::thread b([&] {
    for (int k = 0; k < 20; ++k) (void)shaper.Run("tc", {});
  });
  a.join();
  b.join();
  EXPECT_TRUE(runner.overlapped_);
}

TEST(ExecQueueTest, RunIgnoreErrorTurnsFailureIntoEmptyText) {
  testing::RecordingRunner runner;
  runner.OnPrefix("nft delete", "", "exit status 1");
  runner.OnPrefix("nft list", "table");
  ExecQueue queue(runner);
  EXPECT_EQ(queue.RunIgnoreError("nft", {"delete", "table"}), "");
  EXPECT_EQ(queue.RunIgnoreError("nft", {"list"}), "table");
  // The same command still fails through Run, so the empty text above comes from RunIgnoreError
  // and not from the runner.
  EXPECT_FALSE(queue.Run("nft", {"delete", "table"}));
}

TEST(MacTest, NormalizeAndValidate) {
  EXPECT_EQ(NormalizeMAC(" aa-bb-cc-dd-ee-ff "), "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(NormalizeMAC("not a mac"), "NOT A MAC");
  // Separators may be mixed and surrounding white space is ignored, but there must be exactly six
  // pairs of hex digits. Dotted groups, single digits and trailing text such as ";rm" are refused.
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"aa:bb:cc:dd:ee:ff", true},   {"AA-BB-CC-DD-EE-FF", true},      {"aa:bb-cc:dd-ee:ff", true},
      {" 01:23:45:67:89:ab\n", true}, {"aa:bb:cc:dd:ee", false},        {"aa:bb:cc:dd:ee:ff:00", false},
      {"aabb.ccdd.eeff", false},      {"a:b:c:d:e:f", false},           {"gg:bb:cc:dd:ee:ff", false},
      {"aa:bb:cc:dd:ee:ff ", true},   {"aa:bb:cc:dd:ee:ff;rm", false},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidMAC(c.text), c.valid) << c.text;
}

TEST(MacTest, FromIPParsesNeighbourThenArp) {
  struct Case {
    const char* name;
    const char* neigh;
    const char* neigh_error;
    const char* arp;
    const char* arp_error;
    const char* want;
    int commands;
  } cases[] = {
      {"neighbour entry", "10.0.0.23 dev eth1 lladdr 3c:22:fb:01:02:03 REACHABLE\n", "", "", "",
       "3C:22:FB:01:02:03", 1},
      {"failed entry falls back to arp", "10.0.0.23 dev eth1 FAILED\n", "",
       "Address HWtype HWaddress Flags Mask Iface\n10.0.0.23 ether aa:bb:cc:00:11:22 C eth1\n", "",
       "AA:BB:CC:00:11:22", 2},
      {"ip fails, arp for another address", "", "exit status 1",
       "Address HWtype HWaddress Flags Mask Iface\n10.0.0.99 ether aa:bb:cc:00:11:22 C eth1\n", "", "", 2},
      {"both fail", "", "exit status 1", "", "exit status 1", "", 2},
  };
  for (const auto& c : cases) {
    testing::RecordingRunner runner;
    runner.OnPrefix("ip neigh show 10.0.0.23", c.neigh, c.neigh_error);
    runner.OnPrefix("arp -n 10.0.0.23", c.arp, c.arp_error);
    EXPECT_EQ(MACFromIP(runner, "10.0.0.23"), c.want) << c.name;
    EXPECT_EQ(runner.Commands().size(), static_cast<size_t>(c.commands)) << c.name;
  }
}

}  // namespace
}  // namespace quenlark
