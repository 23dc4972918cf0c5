// Wall-clock time that moves only when the test says so, from
// 2024-03-05 14:07:09+08:00. Advance lets seconds pass; Jump sets the clock
// by as much (the same move, named for a test to read); Set and SetLocal put
// it at an instant. Now() carries a fixed +08:00 offset, or the process's
// own local offset as the production clock does (Zone::kProcess).
//
// Thread-safety: any thread may read and move it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/time.h"
#include "sessions/wall_clock.h"

namespace quenlark::testing {

class TestClock {
 public:
  enum class Zone { kFixedPlus8, kProcess };
  explicit TestClock(Zone zone = Zone::kFixedPlus8) : in_process_zone_(zone == Zone::kProcess) {}

  Time Now() const {
    return in_process_zone_ ? Time::FromUnixNanos(nanos_.load()) : Time::At(nanos_.load(), 8 * 3600);
  }
  void Set(Time t) { nanos_ = t.UnixNanos(); }
  void Advance(int64_t secs) { nanos_ += secs * 1'000'000'000; }
  void Jump(int64_t secs) { Advance(secs); }
  // The instant of a wall time in the +08:00 zone.
  void SetLocal(int year, unsigned month, unsigned day, int hour = 12, int minute = 0) {
    using namespace std::chrono;
    const auto date = sys_days(std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day));
    const int64_t local = duration_cast<seconds>(date.time_since_epoch()).count() + hour * 3600 + minute * 60;
    nanos_ = (local - 8 * 3600) * 1'000'000'000;
  }
  // From now on Now() carries the process's local offset.
  void FollowProcessZone() { in_process_zone_ = true; }
  std::chrono::system_clock::time_point SysTime() const { return Now().SysTime(); }
  WallClock AsWallClock() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<int64_t> nanos_{1'709'618'829'000'000'000};
  std::atomic<bool> in_process_zone_;
};

}  // namespace quenlark::testing
