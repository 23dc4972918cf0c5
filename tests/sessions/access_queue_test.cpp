// The firewall and shaping changes run outside the session table's lock and
// together when they arrive together. A fake firewall that can be held
// inside a command (latches, no timing) shows what waits for it and what
// does not.
#include "sessions/access_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "session_fixture.h"

namespace quenlark::testing {
namespace {

using Strings = std::vector<std::string>;

// Records each call as a line, batches as one line naming every client
// ("allow* A B", "block* A B", "shape* A B"), fails the clients named by
// FailFor (alone and in a batch), and, once Hold was called, keeps the next
// firewall call inside until Release.
class HeldAccess final : public ClientFirewall, public ClientShaper {
 public:
  Result<void> AllowClient(const std::string& mac, const std::string& ip, const ClientData&) override {
    return Call("allow " + mac + " " + ip, {mac});
  }
  Result<void> BlockClient(const std::string& mac, const std::string& ip) override {
    return Call("block " + mac + " " + ip, {mac});
  }
  Result<void> RestoreClients(std::span<const ClientAddress> allowed, std::span<const ClientAddress> ended) override {
    std::string line = allowed.empty() ? "block*" : "allow*";
    std::vector<std::string> macs;
    for (const auto& c : allowed.empty() ? ended : allowed) {
      line += " " + c.mac;
      macs.push_back(c.mac);
    }
    return Call(line, macs);
  }
  Result<void> AddClientShaping(const std::string& mac, const std::string&, int64_t, int64_t) override {
    return Record("shape " + mac, {mac});
  }
  Result<void> RemoveClientShaping(const std::string& mac) override { return Record("unshape " + mac, {}); }
  Result<void> RestoreClientShaping(std::span<const ClientRate> clients) override {
    std::string line = "shape*";
    for (const auto& c : clients) line += " " + c.mac;
    return Record(line, {});
  }

  // The next firewall call waits inside until Release; Entered returns once it is there.
  void Hold() {
    MutexLock lock(mu_);
    hold_ = true;
  }
  void Entered() { entered_.get_future().wait(); }
  void Release() { release_.set_value(); }
  void FailFor(const std::string& mac) {
    MutexLock lock(mu_);
    failing_.push_back(mac);
  }
  Strings Calls() {
    MutexLock lock(mu_);
    return calls_;
  }

 private:
  Result<void> Call(const std::string& line, const std::vector<std::string>& macs) {
    bool held = false;
    {
      MutexLock lock(mu_);
      std::swap(held, hold_);
    }
    if (held) {
      entered_.set_value();
      release_future_.wait();
    }
    return Record(line, macs);
  }
  Result<void> Record(const std::string& line, const std::vector<std::string>& macs) {
    MutexLock lock(mu_);
    calls_.push_back(line);
    for (const auto& mac : macs) {
      if (std::ranges::find(failing_, mac) != failing_.end()) return Fail("refused " + mac);
    }
    return {};
  }

  Mutex mu_;
  bool hold_ QL_GUARDED_BY(mu_) = false;
  Strings calls_ QL_GUARDED_BY(mu_);
  std::vector<std::string> failing_ QL_GUARDED_BY(mu_);
  std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_future<void> release_future_ = release_.get_future().share();
};

constexpr char kMacC[] = "AA:BB:CC:DD:EE:03";
constexpr char kMacD[] = "AA:BB:CC:DD:EE:04";

AccessChange Allow(const std::string& mac) {
  return {.kind = AccessChange::Kind::kAllow, .client = {mac, "10.0.0.9", {}}, .shaping = ClientRate{mac, "10.0.0.9", 0, 512}};
}
AccessChange Block(const std::string& mac) {
  return {.kind = AccessChange::Kind::kBlock,
          .client = {mac, "10.0.0.9", {}},
          .unshape = true,
          .firewallFailed = "test: block failed",
          .shapingFailed = "test: unshape failed"};
}

class AccessQueueTest : public ::testing::Test {
 protected:
  // Phone A's allow, run on a thread of its own and held inside the
  // firewall when this returns: what is queued now waits for the next run.
  std::future<Result<void>> HoldARun() {
    access.Hold();
    const AccessQueue::Ticket first = queue.Queue(Allow(kMacA));
    auto running = std::async(std::launch::async, [this, first] { return queue.Await(first); });
    access.Entered();
    return running;
  }

  HeldAccess access;
  AccessQueue queue{access, access};
};

// Changes queued while another run holds the firewall go out after it as
// one firewall change and one shaping batch; a MAC changed twice keeps its
// order, and each ticket gets its own result.
TEST_F(AccessQueueTest, ChangesQueuedTogetherRunTogetherInOrder) {
  auto running = HoldARun();
  const std::vector<AccessQueue::Ticket> later = {queue.Queue(Allow(kMacB)), queue.Queue(Allow(kMacC)),
                                                  queue.Queue(Allow(kMacD)), queue.Queue(Block(kMacB)),
                                                  queue.Queue(Allow(kMacB))};
  access.Release();
  EXPECT_TRUE(running.get().has_value());
  for (const AccessQueue::Ticket t : later) EXPECT_TRUE(queue.Await(t).has_value());
  EXPECT_EQ(access.Calls(), (Strings{"allow " + std::string(kMacA) + " 10.0.0.9", "shape " + std::string(kMacA),
                                     "allow* " + std::string(kMacB) + " " + kMacC + " " + kMacD,
                                     "shape* " + std::string(kMacB) + " " + kMacC + " " + kMacD,
                                     "block " + std::string(kMacB) + " 10.0.0.9", "unshape " + std::string(kMacB),
                                     "allow " + std::string(kMacB) + " 10.0.0.9", "shape " + std::string(kMacB)}));
}

// A batch the firewall refuses is tried client by client: only the client
// it refuses fails, and only its shaping is left out.
TEST_F(AccessQueueTest, ARefusedBatchGivesEachClientItsOwnAnswer) {
  auto running = HoldARun();
  access.FailFor(kMacC);
  const AccessQueue::Ticket b = queue.Queue(Allow(kMacB)), c = queue.Queue(Allow(kMacC)),
                            d = queue.Queue(Allow(kMacD));
  access.Release();
  ASSERT_TRUE(running.get().has_value());
  EXPECT_TRUE(queue.Await(b).has_value());
  auto refused = queue.Await(c);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "refused " + std::string(kMacC));
  EXPECT_TRUE(queue.Await(d).has_value());
  const Strings calls = access.Calls();
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(Strings(calls.begin() + 2, calls.end()),
            (Strings{"allow* " + std::string(kMacB) + " " + kMacC + " " + kMacD,
                     "allow " + std::string(kMacB) + " 10.0.0.9", "allow " + std::string(kMacC) + " 10.0.0.9",
                     "allow " + std::string(kMacD) + " 10.0.0.9", "shape* " + std::string(kMacB) + " " + kMacD}));
}

class HeldSessionTest : public SessionTest {
 protected:
  HeldSessionTest() : held(std::make_unique<SessionManager>(*db, fake, fake, clock.AsWallClock())) {}
  ~HeldSessionTest() override { held.reset(); }

  HeldAccess fake;
  std::unique_ptr<SessionManager> held;
};

// While one phone's allow is inside the firewall, the table's readers and
// another phone's extension go on; the joining phone's call returns only
// once its allow is done, with its session stored.
TEST_F(HeldSessionTest, ReadersDoNotWaitForAPhoneInTheFirewall) {
  ASSERT_TRUE(held->StartSessionSecs({.mac = kMacA, .ip = "10.0.0.2", .secs = 600, .type = SessionType::kCoin}).has_value());
  fake.Hold();
  auto joining = std::async(std::launch::async, [&] {
    return held->StartSessionSecs({.mac = kMacB, .ip = "10.0.0.3", .secs = 300, .type = SessionType::kVoucher});
  });
  fake.Entered();
  auto reading = std::async(std::launch::async, [&] {
    const bool a_found = held->GetActiveByMAC(kMacA).has_value();
    const bool b_found = held->GetActiveByMAC(kMacB).has_value();
    const size_t all = held->GetAllActive().size();
    const bool extended = held->ExtendSession(kMacA, 5).has_value();
    return a_found && !b_found && all == 1 && extended;
  });
  // A guard against a hang only: the reader either finished or is stuck
  // behind the held command, which is released either way.
  const bool read_while_held = reading.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  fake.Release();
  EXPECT_TRUE(read_while_held) << "a reader waited for the firewall";
  EXPECT_TRUE(reading.get());
  ASSERT_TRUE(joining.get().has_value());
  EXPECT_EQ(held->GetActiveByMAC(kMacB)->RemainingSecs, 300);
  EXPECT_EQ(held->GetActiveByMAC(kMacA)->RemainingSecs, 900);
  EXPECT_EQ(Rows(kMacB).size(), 1u);
}

// A second grant for a phone whose first is still in the firewall adds to
// the session the first opens: one session, one row, both grants' time.
TEST_F(HeldSessionTest, TwoGrantsForOnePhoneMakeOneSession) {
  fake.Hold();
  auto first = std::async(std::launch::async, [&] {
    return held->StartSessionSecs({.mac = kMacA, .ip = "10.0.0.2", .secs = 300, .type = SessionType::kVoucher});
  });
  fake.Entered();
  auto second = std::async(std::launch::async, [&] {
    return held->StartSessionSecs({.mac = kMacA, .ip = "10.0.0.2", .secs = 120, .type = SessionType::kCoin});
  });
  fake.Release();
  ASSERT_TRUE(first.get().has_value());
  ASSERT_TRUE(second.get().has_value());
  EXPECT_EQ(held->GetActiveByMAC(kMacA)->RemainingSecs, 420);
  EXPECT_EQ(Rows(kMacA).size(), 1u);
  EXPECT_EQ(fake.Calls(), (Strings{"allow AA:BB:CC:DD:EE:01 10.0.0.2", "shape AA:BB:CC:DD:EE:01"}))
      << "the phone was let through once";
}

// The firewall let the phone through but its rows could not be written
// (here the sale refused): the phone is blocked again and nothing stays.
using StartTest = SessionTest;
TEST_F(StartTest, AStoreThatFailsAfterTheAllowBlocksThePhoneAgain) {
  auto refused = sessions->StartSessionSecs({.mac = kMacA,
                                             .ip = "10.0.0.2",
                                             .secs = 60,
                                             .type = SessionType::kVoucher,
                                             .alsoInTransaction = [](Connection&) -> Result<void> {
                                               return Fail("voucher already used", ErrorKind::kConflict);
                                             }});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrorKind::kConflict));
  EXPECT_EQ(access.Calls(), (Strings{"allow AA:BB:CC:DD:EE:01 10.0.0.2", "shape AA:BB:CC:DD:EE:01 10.0.0.2 0 0",
                                     "block AA:BB:CC:DD:EE:01 10.0.0.2", "unshape AA:BB:CC:DD:EE:01"}));
  EXPECT_FALSE(sessions->GetActiveByMAC(kMacA).has_value());
  EXPECT_TRUE(Rows(kMacA).empty());
  EXPECT_FALSE(ClientRow(kMacA).has_value()) << "the client row rolls back with the session";

  // The next grant for the phone opens its session as a first one would.
  Open(kMacA, 60);
  EXPECT_EQ(Rows(kMacA).size(), 1u);
}

}  // namespace
}  // namespace quenlark::testing
