// The session clock's tick over many running sessions, and how many coin
// purchases per second the billing engine can close, both on a real
// database file (firewall and shaper do nothing).
//
//   cmake -S . -B build-bench -G Ninja -DQUENLARK_BENCH=ON
//   ninja -C build-bench sessions_bench && build-bench/bench/sessions/sessions_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/database.h"
#include "core/logger.h"
#include "core/record_store.h"
#include "core/schema.h"
#include "sessions/billing_engine.h"
#include "sessions/session_manager.h"

namespace quenlark {
namespace {

class NoAccess final : public ClientFirewall, public ClientShaper {
 public:
  Result<void> AllowClient(const std::string&, const std::string&, const ClientData&) override { return {}; }
  Result<void> BlockClient(const std::string&, const std::string&) override { return {}; }
  Result<void> AddClientShaping(const std::string&, const std::string&, int64_t, int64_t) override { return {}; }
  Result<void> RemoveClientShaping(const std::string&) override { return {}; }
};

// A migrated database in a fresh temporary directory, removed afterwards.
class BenchDb {
 public:
  BenchDb() {
    std::string pattern = std::filesystem::temp_directory_path() / "quenlark-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    auto db = Database::Open(dir_ / "quenlark.db");
    if (!db) throw std::runtime_error(db.error().message());
    db_ = std::move(*db);
    if (auto ok = autoMigrate(*db_); !ok) throw std::runtime_error(ok.error().message());
  }
  ~BenchDb() {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  Database& db() { return *db_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Database> db_;
};

// Log lines are formatted (their cost is part of the work) but not written.
void QuietLogs() {
  SetDefaultLog(std::make_shared<Logger>(LogFormat::kText, LogLevel::kInfo, [](std::string_view) {}));
}

std::string MacOf(int64_t i) {
  char mac[18];
  std::snprintf(mac, sizeof mac, "02:00:00:%02X:%02X:%02X", static_cast<unsigned>(i >> 16 & 0xFF),
                static_cast<unsigned>(i >> 8 & 0xFF), static_cast<unsigned>(i & 0xFF));
  return mac;
}

// Stores `n` running sessions in one commit; counters kLong, kLong+1, ...
// spread the periodic row writes over the ticks.
constexpr int64_t kLong = 1'000'000;  // no session ends during a run

Result<void> StoreRunningSessions(Database& db, int64_t n) {
  const Time now = Time::Now();
  return db.Transaction([&](Connection& conn) -> Result<void> {
    for (int64_t i = 0; i < n; ++i) {
      Client client{.mac = MacOf(i), .ipAddress = "10.0.0.2"};
      QL_CHECK(InsertRecord(conn, client, now));
      Session row{.clientId = client.id,
                  .mac = client.mac,
                  .ipAddress = client.ipAddress,
                  .type = "coin",
                  .startedAt = now,
                  .expiresAt = now.AddSeconds(kLong + i),
                  .remainingSecs = kLong + i};
      QL_CHECK(InsertRecord(conn, row, now));
    }
    return {};
  });
}

// range(0) sessions; range(1) wall-clock seconds that pass per tick: 1 is a
// board keeping time, 0 a clock ticking faster than the wall (every counter
// drifts, so each is rewritten at its next multiple of 30: the worst case).
void BM_Tick(benchmark::State& state) {
  QuietLogs();
  BenchDb bench;
  NoAccess access;
  const int64_t n = state.range(0);
  const int64_t wall_secs_per_tick = state.range(1);
  if (!StoreRunningSessions(bench.db(), n)) {
    state.SkipWithError("could not store the sessions");
    return;
  }
  std::atomic<int64_t> nanos{Time::Now().UnixNanos()};
  SessionManager sessions(bench.db(), access, access, [&nanos] { return Time::FromUnixNanos(nanos.load()); });
  sessions.SetEventCallback([](const std::string&, const Json&) {});
  if (!sessions.Start() || sessions.GetAllActive().size() != static_cast<size_t>(n)) {
    state.SkipWithError("could not restore the sessions");
    return;
  }
  for (auto _ : state) {
    nanos += wall_secs_per_tick * 1'000'000'000;
    sessions.Tick();
  }
  // Rows whose counter was written during the run (stored as kLong + id - 1).
  auto rewritten = bench.db().QueryValue("SELECT COUNT(*) FROM sessions WHERE remaining_secs != ? + id - 1",
                                         {ToSql(kLong)});
  if (rewritten && *rewritten) state.counters["rows_rewritten"] = static_cast<double>(std::get<int64_t>(**rewritten));
  state.counters["sessions"] = static_cast<double>(n);
  sessions.Stop();
}
BENCHMARK(BM_Tick)
    ->ArgsProduct({{100, 1'000, 10'000}, {1, 0}})
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One closed accumulation per iteration: rates read, transaction and daily
// sales written, session opened (or extended) and linked.
void BM_FinalizeCoin(benchmark::State& state) {
  QuietLogs();
  BenchDb bench;
  for (auto [pesos, minutes] : {std::pair{1.0, 10}, {5.0, 60}, {10.0, 130}, {20.0, 300}}) {
    TimerRate rate{.amountPesos = pesos, .durationMins = minutes};
    if (!InsertRecord(bench.db(), rate)) {
      state.SkipWithError("could not insert a rate");
      return;
    }
  }
  NoAccess access;
  SessionManager sessions(bench.db(), access, access);
  BillingEngine billing(bench.db(), sessions, std::chrono::hours(1));
  const int64_t clients = state.range(0);
  int64_t i = 0;
  for (auto _ : state) {
    billing.HandleCoinInsert(MacOf(i++ % clients), "10.0.0.2", 5);
    billing.FlushAccumulations();
  }
  state.SetItemsProcessed(state.iterations());
  sessions.Stop();
}
BENCHMARK(BM_FinalizeCoin)->Arg(1)->Arg(200)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quenlark
