// The session manager: the in-memory table of running and paused sessions,
// one per client MAC, kept in step with the `sessions` and `clients` rows,
// the firewall's allow sets and the per-client shaping classes. It is the
// only component that opens or closes the firewall for a client.
//
// Every change is announced as a named event with a JSON object payload.
// Events are queued (at most 256 waiting; more are dropped with a warning)
// and handed in order to one callback by a delivery thread the constructor
// starts. Events emitted after Stop are dropped silently.
//
// Thread-safety: every public method may be called from any thread. One
// reader/writer lock (mu_) guards the table and the callback; operations,
// restore, save and the clock hold it for writing while they change the
// table and its rows (database statements included). Their firewall and
// shaping changes are queued under it, in the order of the changes, and run
// after it is given up (AccessQueue), joined with those of other operations
// that arrive at the same time: readers of the table never wait for a kernel
// command, and an operation returns once its own commands have run. Only the
// start-up restore, before anyone reads, runs them under the lock. The
// callback is never called under it. MACs are matched as exact text
// (callers pass the normalised upper-case form).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/database.h"
#include "core/events.h"
#include "core/json_text.h"
#include "core/records.h"
#include "core/result.h"
#include "core/thread_annotations.h"
#include "core/time.h"
#include "network/client_access.h"
#include "sessions/access_queue.h"
#include "sessions/event_queue.h"
#include "sessions/wall_clock.h"

namespace quenlark {

// Who paused a session. Only an away pause (the phone left the hotspot) is
// ended by the phone's return; the others wait for whoever made them.
enum class PauseReason { kCustomer, kOwner, kAway };
// "customer", "owner", "away": the stored and announced form.
std::string_view PauseReasonName(PauseReason reason);

// What a session was opened by.
enum class SessionType { kCoin, kVoucher, kFree, kTransfer };
// "coin", "voucher", "free", "transfer": the stored and announced form.
std::string_view SessionTypeName(SessionType type);

// Why a session ended. Only kTime and kData are announced ("session:expire"
// with "reason" "time" or "data"); the others have events of their own.
enum class EndReason { kTime, kData, kKick, kVoucher, kTransfer };
// "expire", "data", "kick", "voucher", "transfer": the logged form.
std::string_view EndReasonName(EndReason reason);
// The stored form back; anything else (rows from before the column) is the customer's.
PauseReason PauseReasonFromName(std::string_view name);

// One running or paused session. Paused exactly when PausedAt is set.
struct ActiveSession {
  uint32_t SessionID = 0;
  std::string MAC;
  std::string IP;
  Time ExpiresAt;  // informational while paused
  std::optional<Time> PausedAt;
  PauseReason PausedBy = PauseReason::kCustomer;  // meaningful while paused
  int32_t RemainingSecs = 0;  // the authoritative counter
  int32_t SpeedUp = 0;        // kbit/s, 0 = none
  int32_t SpeedDown = 0;      // kbit/s, 0 = none
  int64_t DataLimit = 0;      // bytes, 0 = none; reaching it ends the session
  int64_t DataUsed = 0;       // bytes up and down, from the traffic counters
  // Seconds of the pauses that have ended (resume moves ExpiresAt on by
  // them); they are not used time.
  int64_t PausedSecs = 0;
};

// What the firewall keeps of the entry's data: its usage so far and its limit.
inline ClientData FirewallData(const ActiveSession& s) {
  return {static_cast<uint64_t>(std::max<int64_t>(0, s.DataUsed)),
          static_cast<uint64_t>(std::max<int64_t>(0, s.DataLimit))};
}

// The data the entry may still use: at least one byte for a session with a
// limit (0 would mean none), 0 for one without.
inline int64_t DataLeft(const ActiveSession& s) {
  return s.DataLimit > 0 ? std::max<int64_t>(1, s.DataLimit - s.DataUsed) : 0;
}

// Puts the entry's live counters (seconds left, bytes used) into the stored
// row, whose copies lag behind while the session runs.
inline void ApplyLiveCounters(const ActiveSession& live, Session& row) {
  row.remainingSecs = live.RemainingSecs;
  row.dataUsedBytes = live.DataUsed;
}

// What StartSessionSecs opens, or adds to a session the MAC already has.
// Callers name the fields: most of them are numbers.
struct SessionGrant {
  std::string mac;
  std::string ip;
  int32_t secs = 0;
  SessionType type = SessionType::kCoin;
  int32_t upKbps = 0;          // 0 = none
  int32_t downKbps = 0;        // 0 = none
  int64_t dataLimitBytes = 0;  // 0 = none
  // When set, runs inside the transaction that writes the session and client
  // rows, before it commits; its error rolls the whole grant back. Lets a
  // sale be stored together with the time it buys.
  std::function<Result<void>(Connection&)> alsoInTransaction;
};

// What a power cut does to the customers' running time, as the owner chose it
// in the setting kPowerCutSetting: "runs" (or empty, the default) counts the
// time the machine was off; "stops" holds every running session's time while
// it is off, as at the moment it went off.
enum class PowerCutTime { kRuns, kStops };
inline constexpr char kPowerCutSetting[] = "power_cut_time";
// The setting as stored; anything but "stops" is the default.
PowerCutTime ReadPowerCutTime(Database& db);
// Whether the owner may store `value` under `key`: kPowerCutSetting takes
// "runs", "stops" or empty; other keys pass. The error text is the owner's.
[[nodiscard]] Result<void> CheckPowerCutSetting(std::string_view key, std::string_view value);

// The last wall time the sessions' stored times were known to agree with,
// written with them (see Start). Not for the owner to edit.
inline constexpr char kClockMarkSetting[] = "session_clock_mark";
// Sets the mark to `now` on `conn`, inside the caller's transaction.
[[nodiscard]] Result<void> WriteClockMark(Connection& conn, Time now);

// A wall clock that moves by more than this against the steady clock between
// two ticks was set; slower drift is corrected every 30 s.
inline constexpr int64_t kClockJumpSecs = 2;
// How often, while sessions are active, the clock mark is written.
inline constexpr int kClockMarkEverySecs = 60;

// Receives each event: its name ("session:start", ...) and payload object.
using SessionEventCallback = std::function<void(const std::string& event, const Json& payload)>;

inline constexpr size_t kSessionEventCapacity = 256;

// How often the clock reads the traffic counters (every second while a
// running session has a data limit, so that it ends close to the limit),
// and how often it writes the usage of sessions whose bytes moved: on an SD
// card the rows are otherwise written only at pause, end and stop.
inline constexpr int kUsageReadEverySecs = 5;
inline constexpr int kUsageSaveEverySecs = 300;

class SessionManager {
 public:
  // Starts the event-delivery thread at once; the table starts empty.
  SessionManager(Database& db, ClientFirewall& firewall, ClientShaper& shaper, WallClock now = SystemWallClock(),
                 size_t event_capacity = kSessionEventCapacity);
  // Closes the event queue (if Stop did not) and waits for the delivery thread.
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  void SetEventCallback(SessionEventCallback callback) QL_EXCLUDES(mu_);
  // The source of the running sessions' bytes (DataUsed); without one the
  // usage stays as stored. Call before Start; `counters` must outlive the
  // manager.
  void SetTrafficCounters(ClientTrafficCounters& counters) QL_EXCLUDES(mu_);

  // Restores the active rows. Paused ones keep their stored counter. A
  // session whose phone's counts an earlier run left in the kernel
  // (EarlierRunTraffic) takes them as its usage when they are more than the
  // stored one: they started from it and count what moved after its last
  // save. A running one's time is counted to an instant: with PowerCutTime::kRuns
  // the wall clock now, but never earlier than the clock mark (or a row's
  // updated_at, when later): a clock that is behind (a board without a
  // battery, before the network time came) never gives time back, and the
  // time off then goes uncounted; with kStops, the mark itself, when the
  // machine was last seen running. A row with time left runs on; one without
  // is ended without events. Then, in one transaction, every restored row is
  // written with its counter and its end from now, ended rows inactive, and
  // the mark set to now; the firewall opens for all restored clients in one
  // change (RestoreClients, which also clears the ended ones) and the shaper
  // gives them their classes in one (RestoreClientShaping). A stop request
  // seen between these steps ends the restore there: the rows stay active
  // and the entries restored so far are saved by Stop.
  // Error: "load active sessions: %w" (the table then stays empty).
  [[nodiscard]] Result<void> Start(std::stop_token stop = {}) QL_EXCLUDES(mu_);
  // Reads the traffic counters and saves every counter and usage (sessions
  // stay active in the database), closes the
  // event queue once and waits until queued events have been delivered.
  // May be called again; it then saves again.
  void Stop() QL_EXCLUDES(mu_);

  // A detached copy of the entry for exactly this MAC text.
  std::optional<ActiveSession> GetActiveByMAC(const std::string& mac) const QL_EXCLUDES(mu_);
  // The same without waiting, for threads that must not block: nullopt while
  // an operation holds the table (ask again where waiting is allowed).
  std::optional<std::optional<ActiveSession>> TryGetActiveByMAC(const std::string& mac) const QL_EXCLUDES(mu_);
  // Copies of all entries, running and paused, in no defined order.
  std::vector<ActiveSession> GetAllActive() const QL_EXCLUDES(mu_);

  // Opens a session, or adds grant.secs to the MAC's session (running or
  // paused) and grant.dataLimitBytes to its data limit when it has one (an
  // unlimited session stays so); the grant's other fields then change
  // nothing.
  // A new session is let through the firewall (and shaped) first, then its
  // rows are written in one transaction with grant.alsoInTransaction, and it
  // returns once both are done: nothing is stored (nor sold) for a phone the
  // firewall refused, and a failed transaction blocks the phone again. A
  // crash in between leaves nothing stored, and the next start lays the
  // firewall anew. Grants for one MAC that meet wait for each other; an
  // extension writes its rows first (its quota follows).
  // Errors: "create client record: %w", "create session: %w", "extend
  // session: %w", "firewall allow: %w".
  [[nodiscard]] Result<void> StartSessionSecs(const SessionGrant& grant) QL_EXCLUDES(mu_);
  // Adds minutes and data bytes (any sign) to a running or paused session;
  // data only to a session with a data limit (never taken below one byte).
  // Errors: "no active session for MAC %s", "session for MAC %s has no data
  // limit".
  [[nodiscard]] Result<void> ExtendSession(const std::string& mac, int32_t minutes, int64_t data_bytes = 0)
      QL_EXCLUDES(mu_);
  // Blocks the client and holds its time; the row keeps `reason`, and
  // "session:pause" carries it as "reason".
  // Errors: "no active session for MAC %s", "session for MAC %s is already paused".
  [[nodiscard]] Result<void> PauseSession(const std::string& mac, PauseReason reason = PauseReason::kCustomer)
      QL_EXCLUDES(mu_);
  // Resumes a pause of any kind; "session:resume" carries `by` as "reason".
  // The row and the event follow the firewall's allow.
  // Errors: "no active session for MAC %s", "session for MAC %s is not paused",
  // "firewall allow on resume: %w" (the entry is then running in memory, its
  // row still paused).
  [[nodiscard]] Result<void> ResumeSession(const std::string& mac, PauseReason by = PauseReason::kCustomer)
      QL_EXCLUDES(mu_);
  // The phone came back: resumes its session only when it is paused as
  // away (reason "away"). Returns whether it resumed; errors as ResumeSession.
  [[nodiscard]] Result<bool> ResumeAwaySession(const std::string& mac) QL_EXCLUDES(mu_);
  // Ends the session at once. Error: "no active session for MAC %s".
  [[nodiscard]] Result<void> KickSession(const std::string& mac) QL_EXCLUDES(mu_);
  // Turns the remaining time into a new voucher and ends the session.
  // Errors: "no active session for MAC %s", "session for MAC %s has no
  // remaining time", "generate voucher code: %w", "save voucher: %w".
  [[nodiscard]] Result<Voucher> SessionToVoucher(const std::string& mac) QL_EXCLUDES(mu_);
  // Ends the old MAC's session and starts (or extends) the new MAC's with its
  // remaining time. Errors: "no active session for MAC %s" (old MAC),
  // "start transferred session: %w".
  [[nodiscard]] Result<void> AutoTransferSession(const std::string& old_mac, const std::string& new_mac,
                                                 const std::string& new_ip) QL_EXCLUDES(mu_);

  // The MAC's phone now uses `ip` (a dotted IPv4 address; anything else
  // changes nothing): when its session's stored address differs, the
  // session and client rows and the entry take `ip`, and a running
  // session's firewall pair and shaping move there (AllowClient replaces the
  // pair in one transaction). Returns whether the address changed.
  // Error: "update session address: %w" (the row write; then nothing moved).
  [[nodiscard]] Result<bool> UpdateClientIP(const std::string& mac, const std::string& ip) QL_EXCLUDES(mu_);

  // One tick of the clock, `elapsed_secs` after the last (the clock thread
  // counts them on the steady clock, so a late tick takes its time and a set
  // wall clock takes none): every running entry loses them. When the wall
  // clock moved by more than kClockJumpSecs beyond them since the last tick
  // (or Start), it was set: every active row's stored times follow it in one transaction
  // (running: expires_at from now and the counter; started_at, paused_at and
  // a paused row's expires_at moved by the jump) with the clock mark. Every
  // kClockMarkEverySecs ticks with sessions active, the mark is written;
  // when the counter passes a multiple of 30 a counter that has drifted from
  // its stored end is written, the mark with it; entries reaching 0 are ended and,
  // after the write lock is given up, blocked and unshaped. Every
  // kUsageReadEverySecs (every tick while a running session has a data
  // limit) the traffic counters' growth is added to each running entry's
  // DataUsed, and an entry whose DataUsed reached its DataLimit ends the same
  // way ("session:expire" with "reason": "data"). Every kUsageSaveEverySecs
  // the usage of the entries whose bytes moved is written. The second's
  // counters go out as one event, "session:ticks" with {"ticks": [{"mac",
  // "remainingSecs", "dataUsed", "dataLimit"}, ...]}, so however many phones
  // run, a tick takes one place in the event queue. The clock thread is its
  // only caller; calls must not overlap.
  void Tick(int64_t elapsed_secs = 1) QL_EXCLUDES(mu_);

 private:
  // Tests reach the clock's late clean-up step directly.
  friend class SessionManagerTestPeer;

  // What ending a session hands back for the firewall and shaping work.
  struct expiredInfo {
    std::string mac;
    std::string ip;
    uint32_t sessionID = 0;
    int64_t dataUsed = 0;
    int32_t remainingSecs = 0;  // never negative
  };

  void drainEvents() QL_EXCLUDES(mu_);
  // Queues an event without waiting; drops it when the queue is full (with a
  // warning) or closed (silently).
  void emitLocked(Event event, Json payload) QL_REQUIRES(mu_);

  // Ends the session after a last reading of the traffic counters: row
  // inactive, client totals (used time leaves the paused seconds out; the
  // bytes are added to the client's), entry removed; kTime and kData emit
  // "session:expire". Leaves the firewall and shaper alone.
  std::optional<expiredInfo> removeSessionLocked(const std::string& mac, EndReason reason) QL_REQUIRES(mu_);
  // removeSessionLocked, then queues the client's block and the removal of
  // its shaping (0 when there was no session).
  AccessQueue::Ticket expireSessionLocked(const std::string& mac, EndReason reason) QL_REQUIRES(mu_);
  // The clock's late block and unshaping of expired clients, all queued
  // before any is awaited; skipped for a MAC that has (or is opening) a
  // session again by then. Takes the read lock itself.
  void cleanupSessionsExternal(std::span<const expiredInfo> expired) QL_EXCLUDES(mu_);
  void cleanupSessionExternal(const std::string& mac, const std::string& ip) QL_EXCLUDES(mu_);
  // Queues the client's block and the removal of its shaping, failures logged.
  AccessQueue::Ticket blockLocked(const std::string& mac, const std::string& ip) QL_REQUIRES_SHARED(mu_);
  // The opening of a new session once the MAC is marked opening and its
  // allow queued as `allowed` (see StartSessionSecs).
  Result<void> openSession(const SessionGrant& grant, AccessQueue::Ticket allowed, std::promise<void> done)
      QL_EXCLUDES(mu_);
  // A new session through the firewall, waiting to be stored; `done` and
  // `result` are written under mu_ by whoever stores it.
  struct pendingStore {
    const SessionGrant* grant = nullptr;
    bool done = false;
    Result<void> result;
  };
  // Stores every waiting new session in one transaction (a savepoint
  // each), enters those stored into the table and announces them.
  void storeWaitingLocked() QL_REQUIRES(mu_) QL_EXCLUDES(storesMu_);
  // The session and client rows of a new session, and the grant's own step,
  // on `conn` inside the caller's transaction; `row` gets the stored row.
  static Result<void> writeSessionRows(Connection& conn, const SessionGrant& grant, Session& row, Time now);
  // Writes the ends the database refused (a full or read-only card); the
  // clock calls it every kUnsavedEndRetryTicks while any wait.
  void retryUnsavedEndsLocked() QL_REQUIRES(mu_);

  // The entry a stored row describes (paused when the row has a pause time).
  static ActiveSession entryFromRow(const Session& row);
  ActiveSession* findLocked(const std::string& mac) QL_REQUIRES(mu_);
  // Copies of all entries.
  std::vector<ActiveSession> allLocked() const QL_REQUIRES_SHARED(mu_);
  // Adds (or with a negative count takes) seconds to the counter and the
  // expiry, and bytes to the data limit, and writes them to the row. With
  // `also`, the row is written in one transaction with it and the entry
  // changes only once that commits ("extend session: %w"); without, a failed
  // write is only logged. The ticket of the quota's move (0: none).
  Result<AccessQueue::Ticket> addTimeLocked(ActiveSession& s, int64_t secs, int64_t data_bytes,
                                            const std::function<Result<void>(Connection&)>& also = nullptr)
      QL_REQUIRES(mu_);
  // Adds what each running entry's traffic counters grew by since the last
  // reading to its DataUsed. A counter smaller than the last reading (one
  // made anew without its start) counts from nothing.
  void accountUsageLocked() QL_REQUIRES(mu_);
  // Queues the allow of the entry's client within its data (and, with
  // `shape`, its shaping): its counters, when made now, start from its
  // DataUsed, and the reading goes on from there. An empty `firewall_failed`
  // hands the firewall's result to the ticket's Await.
  AccessQueue::Ticket allowLocked(const ActiveSession& s, bool shape, std::string_view firewall_failed,
                                  std::string_view shaping_failed) QL_REQUIRES(mu_);
  // Writes the usage of the entries whose bytes moved since it was last written.
  void saveMovedUsageLocked() QL_REQUIRES(mu_);
  // Emits `event` with the entry's "mac" and "remainingSecs".
  void emitRemainingLocked(Event event, const ActiveSession& s) QL_REQUIRES(mu_);
  // A resume in two steps: the entry runs and its allow is queued; once
  // that has run, the row and the event follow, when the session is still
  // the one resumed and running.
  AccessQueue::Ticket beginResumeLocked(ActiveSession& s) QL_REQUIRES(mu_);
  Result<void> finishResume(const std::string& mac, uint32_t session_id, AccessQueue::Ticket allowed, PauseReason by)
      QL_EXCLUDES(mu_);
  // Writes the given columns of one session row (and updated_at), on `conn`
  // when given (inside its transaction), otherwise on a pooled connection.
  Result<void> updateSessionRow(uint32_t id, std::initializer_list<std::pair<const char*, SqlValue>> columns,
                                Connection* conn = nullptr);

  // The stored times of every active row follow a wall clock set by `jump`
  // seconds (see Tick).
  void followClockJumpLocked(Time now, int64_t jump) QL_REQUIRES(mu_);

  Database& db_;
  ClientFirewall& firewall_;
  ClientShaper& shaper_;
  AccessQueue access_;
  const WallClock now_;
  // The wall time of the last tick (or of Start), to tell a set wall clock.
  std::optional<Time> lastTick_ QL_GUARDED_BY(mu_);

  mutable SharedMutex mu_;
  std::unordered_map<std::string, ActiveSession> sessions_ QL_GUARDED_BY(mu_);
  // The MACs whose new session waits for the firewall, each with what ends
  // the wait of another grant for it.
  std::unordered_map<std::string, std::shared_future<void>> opening_ QL_GUARDED_BY(mu_);
  // New sessions waiting for the write lock to be stored; taken all at once
  // by the first of them to get it. Held only to add or take them.
  Mutex storesMu_;
  std::vector<pendingStore*> stores_ QL_GUARDED_BY(storesMu_);
  SessionEventCallback onSessionEvent_ QL_GUARDED_BY(mu_);
  // Ended sessions whose row still says active because the write failed:
  // the phone is blocked all the same, and the row must not keep it
  // counted as online (pages, probes, reports) once the card writes again.
  // A restart before then ends such a row from its past expires_at.
  struct unsavedEnd {
    uint32_t sessionID = 0;
    int32_t remainingSecs = 0;
    int64_t dataUsed = 0;
  };
  static constexpr int64_t kUnsavedEndRetryTicks = 30;
  std::vector<unsavedEnd> unsavedEnds_ QL_GUARDED_BY(mu_);
  ClientTrafficCounters* counters_ QL_GUARDED_BY(mu_) = nullptr;
  // Per MAC: the counter total last added to the entry, and whether the
  // entry's usage moved since its row was last written.
  struct usageMark {
    uint64_t counted = 0;
    bool moved = false;
  };
  std::unordered_map<std::string, usageMark> usage_ QL_GUARDED_BY(mu_);
  // Seconds ticked so far: the grid the usage reads, usage saves and retries
  // of unsaved ends run on.
  int64_t ticks_ QL_GUARDED_BY(mu_) = 0;

  // A second's counters, turned into the "session:ticks" payload on the
  // delivery thread: the tick itself only copies them.
  struct tickCount {
    std::string mac;
    int32_t remainingSecs;
    int64_t dataUsed;
    int64_t dataLimit;
  };
  struct sessionEvent {
    Event event;
    Json data;
    std::vector<tickCount> ticks;  // for "session:ticks" only
  };
  // Queues an event; under the lock, so events keep the order of the changes.
  void push(sessionEvent ev) QL_REQUIRES(mu_);
  BoundedQueue<sessionEvent> eventCh_;
  std::once_flag stopOnce_;
  std::thread delivery_;
  std::once_flag joinOnce_;
};

}  // namespace quenlark
