// Pauses the time of a paying phone that has left the hotspot, and resumes
// it when the phone comes back: the owner's choice, off unless the
// "away_pause_enabled" setting is "true".
//
// A running session is paused as away when both hold:
//   - its bytes (DataUsed, fed by the traffic counters) have not moved for
//     "away_pause_mins" minutes (default 5), counted on a steady clock from
//     the last scan that saw them move (or first saw the session running);
//   - the neighbour table has no usable entry for its MAC. An entry that is
//     confirmed (reachable lately) means the phone is here. An unconfirmed
//     one (stale) is probed and judged on a later scan: a phone that is here
//     answers and its entry turns reachable; a gone one does not, and the
//     kernel drops the MAC. Entries without a MAC (failed, still resolving)
//     are not listed at all.
// An away pause ends when the phone is back: a request identified as its
// MAC, or a scan finding its MAC confirmed in the table (an unconfirmed
// entry of an away phone is probed, so a returning phone is found out
// without waiting for a request). The setting only governs new pauses: an
// away pause always ends on the phone's return. Pauses the customer or the
// owner made are never ended here.
//
// The settings are read at each scan, so a change applies without a restart.
//
// Thread-safety: Identified may run on any thread at any time; Scan is
// called by one background task, never overlapping itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/database.h"
#include "core/neighbour.h"
#include "core/result.h"
#include "core/thread_annotations.h"
#include "sessions/address_tracker.h"
#include "sessions/session_manager.h"

namespace quenlark {

inline constexpr int kDefaultAwayPauseMins = 5;
inline constexpr int kMinAwayPauseMins = 1;
inline constexpr int kMaxAwayPauseMins = 120;

// The owner's away settings as stored, read afresh: off unless
// "away_pause_enabled" is "true"; the minutes fall back to the default when
// empty, unreadable or out of range.
struct AwayPauseSettings {
  bool enabled = false;
  std::chrono::minutes after{kDefaultAwayPauseMins};
};
AwayPauseSettings ReadAwayPauseSettings(Database& db);

// Whether the admin may store `value` under `key`: "away_pause_enabled"
// takes "true", "false" or empty; "away_pause_mins" a whole number from
// kMinAwayPauseMins to kMaxAwayPauseMins, or empty (the default). Other keys
// pass. The error text is the owner's to read.
[[nodiscard]] Result<void> CheckAwayPauseSetting(std::string_view key, std::string_view value);

// Where the table places a MAC: confirmed at some address (here), listed
// only unconfirmed (the addresses to probe), or not listed (gone).
struct PhonePresence {
  bool confirmed = false;
  std::vector<std::string> unconfirmedIPs;
  bool Gone() const { return !confirmed && unconfirmedIPs.empty(); }
};
PhonePresence FindPhone(const std::string& mac, const std::vector<NeighbourEntry>& table);

class AwayDetector {
 public:
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

  // All three must outlive the detector. `now` counts the silences.
  AwayDetector(SessionManager& sessions, Database& db, NeighbourAccess kernel,
               SteadyNow now = [] { return std::chrono::steady_clock::now(); });

  // The phone with `mac` made a request: its away pause, if any, ends.
  // Cheap when the MAC has no session or the session is not away.
  void Identified(const std::string& mac);
  // Whether Identified(mac) would do nothing, told without waiting (false
  // while the sessions are busy).
  bool Settled(const std::string& mac) const;
  // Every session checked against the rule above (a background task calls
  // it every few seconds).
  void Scan() QL_EXCLUDES(mu_);

 private:
  // A running session's bytes, and since when they have stood still.
  struct quietSince {
    uint32_t sessionID = 0;
    int64_t dataUsed = 0;
    std::chrono::steady_clock::time_point since;
  };
  // The running sessions silent for at least `after`; the others' marks
  // are brought up to date, and marks of sessions no longer running dropped.
  std::vector<ActiveSession> silentSessions(const std::vector<ActiveSession>& all, std::chrono::minutes after)
      QL_EXCLUDES(mu_);
  // Drops the MAC's silence: it starts again at the next scan that sees it run.
  void forget(const std::string& mac) QL_EXCLUDES(mu_);
  void resume(const std::string& mac, std::string_view how) QL_EXCLUDES(mu_);

  SessionManager& sessions_;
  Database& db_;
  const NeighbourAccess kernel_;
  const SteadyNow now_;

  Mutex mu_;
  std::unordered_map<std::string, quietSince> quiet_ QL_GUARDED_BY(mu_);
};

}  // namespace quenlark
