// The billing engine turns money into Internet time. Coins are credited to
// the client that holds the coin slot they were dropped in and summed per
// MAC. The machine's own slot is named "" (the only one without units);
// each coin-slot unit's slot is named by the unit, and every slot keeps its
// own claim by the rules below. A phone holds one slot at a time: claiming
// another lets the first go. A claim lasts
// `coinslot_claim_secs` (a setting, 60 s by default) from the tap and from
// each coin; a coin that arrives while nobody holds the slot is stored
// unclaimed (empty MAC) for the owner to credit, never given to a phone
// that tapped long ago. A live claim is never taken over by another phone
// (the customer at the slot keeps every coin they drop); it ends when it
// lapses, when its holder says it is done, or when the purchase its coins
// made completes, so the next customer's coins never go to the last buyer.
// Coins too few for any rate stay stored under their phone ("kept") until
// more coins make a sale, or the owner credits or refunds them. An
// accumulation closes one accumulation window (3 s in production) after its
// last coin, is converted into minutes by the active rates (largest first),
// recorded as a "coin" transaction with the day's sales, and opens or
// extends the client's session through the session manager. Voucher sales
// are recorded through RecordTransaction as well.
//
// Time and data: coins buy from one kind of rate at a time, never a mix.
// A data rate (one with a data limit above zero) sells its megabytes,
// usable for its minutes; a purchase adds both up and the session ends at
// whichever runs out first. Every other rate sells minutes with no data
// limit. The kind is the one the customer chose when claiming the slot,
// else the kind of the phone's running session (data when it has a data
// limit), else time; when no active rate of that kind exists, the other
// kind. More data reaches a session that has a data limit; a session
// without one gets only the minutes and stays unlimited.
//
// Every coin is stored as a coin_credits row before it is acknowledged; the
// in-memory accumulation only times the window. A coin the database refuses
// (a full or read-only card) is held in memory, in arrival order, with its
// arrival time; StoreHeldCoins stores the held coins once writes work again
// and only then do they count towards time. Closing it converts the
// MAC's stored coins, and deletes them, records the sale and writes the
// session in one database transaction: after a crash either the coins are
// still pending (RecoverPendingCoins converts them at the next start) or the
// sale is stored with its time.
//
// Closing an accumulation (finalizeCoin) may block on a busy database or a
// slow firewall, so each closed accumulation is finalized on a worker of its
// own (up to kMaxParallelFinalizations at once): one phone's slow
// finalization never delays another phone's. Finalizations only meet inside
// the session manager, which writes their sessions one at a time and opens
// the firewall for those that arrive together in one change.
//
// Thread-safety: every public method may be called from any thread. mu_
// guards the accumulations, the pending client and the count of
// finalizations in flight, and is never held while the engine calls the
// database or the session manager.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/database.h"
#include "core/events.h"
#include "core/json_text.h"
#include "core/records.h"
#include "core/result.h"
#include "core/thread_annotations.h"
#include "core/worker_pool.h"
#include "sessions/one_shot_timers.h"
#include "sessions/session_manager.h"
#include "sessions/wall_clock.h"

namespace quenlark {

// What a rate sells (see above).
enum class RateKind { kTime, kData };
RateKind KindOfRate(const TimerRate& rate);
// "time" or "data"; anything else is nullopt.
std::optional<RateKind> ParseRateKind(std::string_view text);
std::string_view RateKindName(RateKind kind);

// The coins of one client not yet converted.
struct CoinAccumulation {
  std::string MAC;
  std::string IP;  // the latest address seen for it
  double Amount = 0;
  std::optional<RateKind> Buys;  // the customer's choice, when made
  OneShotTimers::Id Timer = 0;
};

// Who holds a coin slot, and for how much longer.
struct CoinSlotState {
  std::string holder;    // the MAC; empty while the slot is free
  int64_t secsLeft = 0;  // whole seconds, rounded up
};

inline constexpr int64_t kDefaultCoinSlotClaimSecs = 60;
inline constexpr int64_t kMinCoinSlotClaimSecs = 5;
inline constexpr int64_t kMaxCoinSlotClaimSecs = 600;
// The reference_id of a sale made from unclaimed coins by the owner.
inline constexpr std::string_view kManualCreditReference = "manual-credit";

// Receives the engine's events for the portal pages:
//  - "coinslot:state" whenever a slot is taken, held longer by a coin, or
//    falls free; `mac` is the holder (empty: free), data {secsLeft}, and
//    {slot} naming a unit's slot (absent for the machine's own);
//  - "coin:inserted" for each coin credited to `mac`, data {amount,
//    totalPesos, minutes, dataMb}: the running total of the open
//    accumulation and what it buys now (minutes 0 when it buys nothing yet;
//    dataMb 0 for time);
//  - "coin:unclaimed" for a coin stored with nobody holding the slot
//    (`mac` empty), data {amount}, and {slot} for a unit's;
//  - "coin:credited" when `mac`'s coins made a sale, data {pesos, minutes,
//    dataMb, keptPesos}: what was charged and bought, and the pesos kept
//    for the next purchase (0 when none);
//  - "coin:kept" when `mac`'s coins closed a window without buying
//    anything (too few for any rate), data {keptPesos}.
// Called on the thread that made the change, never under the engine's lock.
using BillingEventCallback = std::function<void(const std::string& event, const std::string& mac, const Json& data)>;

// Where a coin came from: the slot ("" the machine's own, else a unit's
// name) and, for a unit's coin, the id the unit gave it (a coin sent again
// under a known id is not counted again).
struct CoinOrigin {
  std::string slot;
  std::string coinId;
};

// Pesos converted by the rates: whole minutes, the megabytes (data rates;
// 0 for time) and the unused pesos (centavos).
struct MinutesForAmount {
  int64_t minutes = 0;
  double remainder = 0;
  int64_t dataMb = 0;
  RateKind kind = RateKind::kTime;
};

class BillingEngine {
 public:
  static constexpr size_t kMaxParallelFinalizations = 4;

  BillingEngine(Database& db, SessionManager& sessions, std::chrono::steady_clock::duration accumulate_timeout,
                WallClock now = SystemWallClock());
  // Stops the timers, then closes what is still open and waits for every
  // finalization (FlushAccumulations); none runs after it returns.
  ~BillingEngine();
  BillingEngine(const BillingEngine&) = delete;
  BillingEngine& operator=(const BillingEngine&) = delete;

  // Set at start-up, before coins or claims arrive; set to nullptr at
  // shutdown before the listener goes: returns once no call to the old
  // callback is running.
  void SetEventCallback(BillingEventCallback callback) QL_EXCLUDES(eventMu_);

  // Makes this client the receiver of the following coins of `slot` for one
  // claim period, buying `buys` when the customer chose. The holder claiming
  // again holds it a period from now; a claim of another slot lets the
  // phone's earlier one go. Error (kConflict) "coin slot in use by another
  // customer" while another phone's claim of `slot` is live: it is not
  // displaced.
  [[nodiscard]] Result<void> SetPendingClient(const std::string& mac, const std::string& ip,
                                              std::optional<RateKind> buys = std::nullopt,
                                              const std::string& slot = "") QL_EXCLUDES(mu_);
  // The holder is done dropping coins: frees the slot it holds and closes
  // its open accumulation now instead of at the end of its window. False
  // (nothing changed) when `mac` holds no slot.
  bool ReleaseSlot(const std::string& mac) QL_EXCLUDES(mu_);
  // A slot now (a lapsed claim reads as free).
  CoinSlotState Slot(const std::string& slot = "") QL_EXCLUDES(mu_);
  // The slot `mac` holds now; nullopt when none.
  std::optional<std::string> SlotHeldBy(const std::string& mac) QL_EXCLUDES(mu_);
  // The pesos stored for `mac` that bought nothing yet (too few for any
  // rate, or a sale's remainder); 0 while its coins are still being counted
  // (a window is open) and on a failed read.
  double KeptPesos(const std::string& mac) QL_EXCLUDES(mu_);

  // The coin acceptor's entry, once per coin: credits the slot's holder and
  // holds the slot for another claim period, or when nobody holds it stores
  // the coin unclaimed (empty MAC) with a warning.
  void HandleCoinInsertAnonymous(double pesos) QL_EXCLUDES(mu_);
  // The same for a coin of `origin`'s slot. False when the coin's id was
  // stored before (it was counted then; nothing changes now).
  [[nodiscard]] bool HandleSlotCoin(double pesos, const CoinOrigin& origin) QL_EXCLUDES(mu_);
  // Stores the coin, then adds it to the client's accumulation and restarts
  // its window. Nothing to fail: a coin that cannot be stored now is held
  // (see above) and stored once the card takes writes again.
  void HandleCoinInsert(const std::string& mac, const std::string& ip, double pesos,
                        std::optional<RateKind> buys = std::nullopt) QL_EXCLUDES(mu_);

  // While the storage takes writes again: stores the held coins in their
  // order (stopping at the first the database still refuses) and opens or
  // extends their phones' accumulations; then converts stored coins whose
  // conversion failed for the same reason, for phones with no window open.
  // Cheap when nothing waits.
  void StoreHeldCoins() QL_EXCLUDES(mu_);
  // How many coins are held in memory now.
  size_t HeldCoins() QL_EXCLUDES(mu_);

  // Gives every unclaimed coin to `mac`: one sale (reference "manual-credit")
  // and its time, as a coin window closing. Errors: "no unclaimed coins",
  // "save coin: %w", and the conversion's ("no rate for ...").
  [[nodiscard]] Result<MinutesForAmount> CreditUnclaimed(const std::string& mac, const std::string& ip) QL_EXCLUDES(mu_);

  // The owner settles `mac`'s kept pesos (KeptPesos). Credit: one sale
  // (reference "manual-credit") of all of them, converted by the rates, or,
  // when they are too few for any rate, buying the cheapest rate of the
  // phone's kind: the owner's goodwill makes up the difference. Refund: the
  // coins are handed back; a "refund" transaction (status "refunded", not a
  // sale) records them and they leave the coin box's count. Errors: "no kept
  // coins" (kNotFound), "coins are still being counted" (kConflict, a window
  // is open), "read kept coins: %w", the conversion's ("no active rates
  // configured"), "refund coins: %w".
  [[nodiscard]] Result<MinutesForAmount> CreditKept(const std::string& mac, const std::string& ip) QL_EXCLUDES(mu_);
  [[nodiscard]] Result<double> RefundKept(const std::string& mac) QL_EXCLUDES(mu_);

  // Converts every MAC's stored coins left by a crash, one sale and session
  // per MAC; unclaimed coins stay stored. Start-up calls it once the sessions
  // are restored. Returns how many MACs got their sale.
  size_t RecoverPendingCoins();

  // Greedy conversion with the active rates of one kind (`wanted` when
  // the table sells it, else the other), largest amount first; rates whose
  // amount is not above zero are skipped. Errors: "failed to fetch rates:
  // %w", "no active rates configured", "no rate for %.2f pesos (minimum is
  // %.2f)".
  [[nodiscard]] Result<MinutesForAmount> GetTotalMinutesForAmount(double amount,
                                                                  RateKind wanted = RateKind::kTime);
  // The kind `mac`'s coins buy when the customer did not choose: that of
  // its session (data when it has a data limit), else time.
  RateKind SessionRateKind(const std::string& mac);

  // Stores the transaction (its id and stamps are written back into it), adds
  // it to its client's total_spent (making the client row for a MAC that has
  // none yet) and to the day's sales, in one database transaction that fails
  // whole: "save transaction: %w".
  [[nodiscard]] Result<void> RecordTransaction(Transaction& tx);
  // The same on `conn`, stamped `now`, inside the caller's transaction.
  [[nodiscard]] static Result<void> RecordTransaction(Connection& conn, Transaction& tx, Time now);

  // Closes every open accumulation now instead of at the end of its window,
  // so coins already paid are converted before shutdown, and returns once
  // those and every finalization already under way have ended. Start-up's
  // stop sequence calls it after the coin task has ended.
  void FlushAccumulations() QL_EXCLUDES(mu_);

 private:
  // What became of a coin handed to storeOrHold.
  enum class Stored { kNow, kHeld, kRepeat };
  // Stores one coin row (with its unit's coin id, when it has one); kRepeat
  // when the id was stored before. nullopt when the database refused it: the
  // cause is logged, and the caller holds the coin (nothing else can be done
  // with the error).
  std::optional<Stored> storeCoin(const CoinCredit& coin, const std::string& coin_id, Time at);
  // Stores the coin, or holds it when it cannot be stored or older coins
  // are still held (their order is kept).
  Stored storeOrHold(const CoinCredit& coin, const std::string& coin_id = "") QL_EXCLUDES(mu_);
  // HandleCoinInsert for a coin of a known origin.
  Stored insertCoin(const CoinCredit& coin, const std::string& coin_id) QL_EXCLUDES(mu_);
  // Adds a stored coin to the MAC's accumulation and restarts its window;
  // the accumulation after it.
  CoinAccumulation accumulate(const CoinCredit& coin) QL_EXCLUDES(mu_);
  // Hands the MAC's accumulation to a worker, counted in inFlight_ until its
  // finalization ends.
  void finalizeOnWorker(std::string mac) QL_EXCLUDES(mu_);
  void finalizeCoin(const std::string& mac) QL_EXCLUDES(mu_);
  // The MACs with stored coins (unclaimed ones left out), in order.
  Result<std::vector<std::string>> phonesWithStoredCoins();
  // Converts the MAC's stored coins into one sale and its session; false
  // when none was recorded (no coins, too few pesos, or a failure, logged).
  // `reference` is the sale's reference_id; `cover_shortfall` buys the
  // cheapest rate when the coins are too few for any (CreditKept); `bought`,
  // when given, gets what the sale bought.
  bool finalizeStored(const std::string& mac, std::string_view reference = "", bool cover_shortfall = false,
                      MinutesForAmount* bought = nullptr);
  // The cheapest active rate of `wanted`'s kind (else the other), bought once.
  Result<MinutesForAmount> cheapestPurchase(RateKind wanted);
  // The active rates of the kind a purchase wanting `wanted` buys (that kind
  // when the table sells it, else the other), largest amount first.
  Result<std::pair<RateKind, std::vector<TimerRate>>> ratesOfKind(RateKind wanted);
  // A sale of `mac`'s coins completed: the slot it held falls free unless
  // more of its coins are being counted or it claimed again since the sale
  // began (`claims_before`: claimCount_ then).
  void endClaimAfterPurchase(const std::string& mac, uint64_t claims_before) QL_EXCLUDES(mu_);
  // Sums `mac`'s stored coins; error on a failed read.
  Result<double> storedPesos(const std::string& mac);
  bool accumulating(const std::string& mac) QL_EXCLUDES(mu_);
  // The claim period from the settings (read at each claim and coin, so a
  // change applies at once).
  std::chrono::seconds claimPeriod();
  // Pushes a slot's state to the listener, and arms a timer that tells it
  // when the claim lapses.
  void publishSlot(const std::string& slot) QL_EXCLUDES(mu_);
  CoinSlotState slotLocked(const std::string& slot, Time now) const QL_REQUIRES(mu_);
  // The slot whose live claim `mac` holds; nullopt when none.
  std::optional<std::string> heldByLocked(const std::string& mac, Time now) const QL_REQUIRES(mu_);
  void emit(Event event, const std::string& mac, const Json& data) QL_EXCLUDES(eventMu_);

  Database& db_;
  SessionManager& sessionMgr_;
  const std::chrono::steady_clock::duration accumulateTimeout_;
  const WallClock now_;

  Mutex mu_;
  CondVar allFinalized_;  // inFlight_ reached 0
  std::unordered_map<std::string, CoinAccumulation> accumulator_ QL_GUARDED_BY(mu_);
  // Each slot's claim; a slot nobody claimed yet has none.
  struct Claim {
    std::string mac;  // empty while the slot is free
    std::string ip;
    std::optional<RateKind> buys;
    Time until;  // the holder's claim lapses then
    OneShotTimers::Id lapseTimer = 0;
    void Free() {
      mac.clear();
      ip.clear();
      buys.reset();
    }
  };
  std::map<std::string, Claim, std::less<>> claims_ QL_GUARDED_BY(mu_);
  uint64_t claimCount_ QL_GUARDED_BY(mu_) = 0;  // claims made so far
  // Held while the callback runs, so that replacing it waits for a call in
  // flight; never taken with mu_ held.
  Mutex eventMu_ QL_ACQUIRED_BEFORE(mu_);
  BillingEventCallback onEvent_ QL_GUARDED_BY(eventMu_);
  size_t inFlight_ QL_GUARDED_BY(mu_) = 0;
  struct heldCoin {
    CoinCredit coin;  // an empty MAC: nobody held the slot
    std::string coinId;
    Time at;
  };
  std::deque<heldCoin> held_ QL_GUARDED_BY(mu_);
  // A finalization failed with stored coins left behind: StoreHeldCoins
  // converts them once writes work.
  std::atomic<bool> unconverted_{false};

  // Last members, so their threads end before the members they use go away:
  // the timers (which feed the workers) first, then the workers.
  WorkerPool finalizers_;
  OneShotTimers timers_;
};

}  // namespace quenlark
