// Shared pieces of the session tests: a migrated database in a temporary
// directory, recording firewall and shaper fakes, traffic counters set by
// hand, a clock moved by hand, an event recorder and a capture of the
// default log.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/database.h"
#include "core/json_text.h"
#include "core/logger.h"
#include "core/record_store.h"
#include "core/schema.h"
#include "core/thread_annotations.h"
#include "network/client_access.h"
#include "sessions/session_manager.h"
#include "sessions/wall_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/wait_until.h"

namespace quenlark::testing {

// Records every call as a line ("allow AA:.. 10.0.0.2", with " data
// USED/LIMIT" when either is set, "block ...", "shape AA:.. 10.0.0.2 512
// 1024", "unshape AA:..") and fails the calls whose line starts with a
// prefix the test set.
class RecordingAccess final : public ClientFirewall, public ClientShaper {
 public:
  Result<void> AllowClient(const std::string& mac, const std::string& ip, const ClientData& data = {}) override {
    std::string line = "allow " + mac + " " + ip;
    if (data.used > 0 || data.limit > 0) line += " data " + std::to_string(data.used) + "/" + std::to_string(data.limit);
    return Record(line);
  }
  Result<void> BlockClient(const std::string& mac, const std::string& ip) override {
    return Record("block " + mac + " " + ip);
  }
  Result<void> AddClientShaping(const std::string& mac, const std::string& ip, int64_t up, int64_t down) override {
    return Record("shape " + mac + " " + ip + " " + std::to_string(up) + " " + std::to_string(down));
  }
  Result<void> RemoveClientShaping(const std::string& mac) override { return Record("unshape " + mac); }

  void FailWhen(std::string prefix) {
    MutexLock lock(mu_);
    fail_prefixes_.push_back(std::move(prefix));
  }
  std::vector<std::string> Calls() const {
    MutexLock lock(mu_);
    return calls_;
  }
  void Clear() {
    MutexLock lock(mu_);
    calls_.clear();
  }

 private:
  Result<void> Record(std::string line) {
    MutexLock lock(mu_);
    calls_.push_back(line);
    for (const auto& prefix : fail_prefixes_) {
      if (line.starts_with(prefix)) return Fail("refused: " + line);
    }
    return {};
  }

  mutable Mutex mu_;
  std::vector<std::string> calls_ QL_GUARDED_BY(mu_);
  std::vector<std::string> fail_prefixes_ QL_GUARDED_BY(mu_);
};

// Traffic counters the test sets by hand, keyed by MAC as the firewall's are.
class FakeCounters final : public ClientTrafficCounters {
 public:
  Result<std::map<std::string, ClientTraffic>> ReadClientTraffic() override {
    MutexLock lock(mu_);
    ++reads_;
    if (failing_) return Fail("refused");
    return counts_;
  }
  void Set(const std::string& mac, uint64_t up, uint64_t down) {
    MutexLock lock(mu_);
    counts_[mac] = {up, down};
  }
  void Remove(const std::string& mac) {
    MutexLock lock(mu_);
    counts_.erase(mac);
  }
  void Failing(bool failing) {
    MutexLock lock(mu_);
    failing_ = failing;
  }
  std::map<std::string, ClientTraffic> EarlierRunTraffic() const override {
    MutexLock lock(mu_);
    return earlier_;
  }
  // What an earlier run is to have left counted.
  void SetEarlier(const std::string& mac, uint64_t up, uint64_t down) {
    MutexLock lock(mu_);
    earlier_[mac] = {up, down};
  }
  int Reads() {
    MutexLock lock(mu_);
    return reads_;
  }

 private:
  mutable Mutex mu_;
  std::map<std::string, ClientTraffic> counts_ QL_GUARDED_BY(mu_);
  std::map<std::string, ClientTraffic> earlier_ QL_GUARDED_BY(mu_);
  bool failing_ QL_GUARDED_BY(mu_) = false;
  int reads_ QL_GUARDED_BY(mu_) = 0;
};

struct RecordedEvent {
  std::string name;
  Json payload;
};

// Collects delivered events; Wait blocks until `count` have arrived.
class EventRecorder {
 public:
  SessionEventCallback Callback() {
    return [this](const std::string& name, const Json& payload) {
      {
        MutexLock lock(mu_);
        events_.push_back({name, payload});
      }
      arrived_.notify_all();
    };
  }
  // All events so far; fails the test when fewer than `count` arrive in 10 s.
  std::vector<RecordedEvent> Wait(size_t count) {
    MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (events_.size() < count && std::chrono::steady_clock::now() < deadline) arrived_.wait_until(mu_, deadline);
    EXPECT_GE(events_.size(), count) << "events did not arrive";
    return events_;
  }
  // The first event named `name` at or after index `from`; fails the test
  // when none arrives in 10 s. Events queued earlier may still be on their
  // way, so a count alone cannot say the one wanted has come.
  std::optional<RecordedEvent> WaitFor(const std::string& name, size_t from) {
    MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (size_t seen = from;;) {
      for (; seen < events_.size(); ++seen) {
        if (events_[seen].name == name) return events_[seen];
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      arrived_.wait_until(mu_, deadline);
    }
    ADD_FAILURE() << name << " did not arrive";
    return std::nullopt;
  }
  std::vector<RecordedEvent> Events() {
    MutexLock lock(mu_);
    return events_;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.name);
    return out;
  }

 private:
  Mutex mu_;
  CondVar arrived_;
  std::vector<RecordedEvent> events_ QL_GUARDED_BY(mu_);
};

inline std::unique_ptr<Database> OpenMigrated(const TempDir& dir) {
  auto db = Database::Open(dir.Path("quenlark.db"));
  if (!db) throw std::runtime_error(db.error().message());
  if (auto ok = autoMigrate(**db); !ok) throw std::runtime_error(ok.error().message());
  return std::move(*db);
}

// A migrated database, fakes, a manual clock and a manager over them.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : db(OpenMigrated(dir)) { sessions = NewManager(); }

  std::unique_ptr<SessionManager> NewManager() {
    auto m = std::make_unique<SessionManager>(*db, access, access, clock.AsWallClock());
    m->SetEventCallback(events.Callback());
    return m;
  }

  // The stored session row with this id.
  Session Row(int64_t id) {
    auto row = SelectRecord<Session>(*db, "WHERE id = ?", {ToSql(id)});
    EXPECT_TRUE(row && *row) << "no session row " << id;
    return row && *row ? **row : Session{};
  }
  std::vector<Session> Rows(std::string_view mac) {
    auto rows = SelectRecords<Session>(*db, "WHERE mac = ? ORDER BY id", {ToSql(mac)});
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<Session>{};
  }
  std::optional<Client> ClientRow(std::string_view mac) {
    auto row = SelectRecord<Client>(*db, "WHERE mac = ?", {ToSql(mac)});
    EXPECT_TRUE(row.has_value());
    return row ? *row : std::nullopt;
  }
  // Opens a session and fails the test when it cannot.
  ActiveSession Open(const std::string& mac, int32_t secs, const std::string& ip = "10.0.0.2") {
    auto ok = sessions->StartSessionSecs({.mac = mac, .ip = ip, .secs = secs, .type = SessionType::kCoin});
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().message());
    auto s = sessions->GetActiveByMAC(mac);
    EXPECT_TRUE(s.has_value());
    return s.value_or(ActiveSession{});
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) {
      clock.Advance(1);
      sessions->Tick();
    }
  }

  TempDir dir;
  std::unique_ptr<Database> db;
  RecordingAccess access;
  TestClock clock{TestClock::Zone::kProcess};
  EventRecorder events;
  LogCapture log;
  std::unique_ptr<SessionManager> sessions;
};

inline constexpr char kMacA[] = "AA:BB:CC:DD:EE:01";
inline constexpr char kMacB[] = "AA:BB:CC:DD:EE:02";

}  // namespace quenlark::testing
