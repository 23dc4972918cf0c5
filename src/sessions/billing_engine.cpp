#include "sessions/billing_engine.h"

#include "core/fleet_outbox.h"

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <limits>
#include <vector>

#include "core/logger.h"
#include "core/number.h"
#include "core/record_store.h"
#include "core/schema.h"
#include "sessions/session_math.h"

namespace quenlark {
namespace {

// Rounds pesos to whole centavos, halves away from zero.
double Centavos(double pesos) { return std::round(pesos * 100) / 100; }

// A SUM() of pesos as whole centavos: SQLite answers an integer when every
// amount was whole, nothing for no rows.
double PesosOf(const std::optional<SqlValue>& value) {
  if (!value) return 0;
  if (const double* pesos = std::get_if<double>(&*value)) return Centavos(*pesos);
  if (const int64_t* whole = std::get_if<int64_t>(&*value)) return static_cast<double>(*whole);
  return 0;
}

constexpr std::string_view kStoredPesosSql = "SELECT COALESCE(SUM(amount_pesos), 0) FROM coin_credits WHERE mac = ?";

// Workers that saw no accumulation close for this long end.
constexpr std::chrono::seconds kFinalizerIdleExit{30};

}  // namespace

RateKind KindOfRate(const TimerRate& rate) {
  return rate.dataLimitMb.value_or(0) > 0 ? RateKind::kData : RateKind::kTime;
}

std::optional<RateKind> ParseRateKind(std::string_view text) {
  if (text == "time") return RateKind::kTime;
  if (text == "data") return RateKind::kData;
  return std::nullopt;
}

std::string_view RateKindName(RateKind kind) { return kind == RateKind::kData ? "data" : "time"; }

BillingEngine::BillingEngine(Database& db, SessionManager& sessions,
                             std::chrono::steady_clock::duration accumulate_timeout, WallClock now)
    : db_(db),
      sessionMgr_(sessions),
      accumulateTimeout_(accumulate_timeout),
      now_(std::move(now)),
      finalizers_(kMaxParallelFinalizations, kFinalizerIdleExit) {}

BillingEngine::~BillingEngine() {
  timers_.Shutdown();
  FlushAccumulations();
}

void BillingEngine::SetEventCallback(BillingEventCallback callback) {
  MutexLock lock(eventMu_);
  onEvent_ = std::move(callback);
}

void BillingEngine::emit(Event event, const std::string& mac, const Json& data) {
  MutexLock lock(eventMu_);
  if (onEvent_) onEvent_(std::string(EventName(event)), mac, data);
}

std::chrono::seconds BillingEngine::claimPeriod() {
  auto text = GetSetting(db_, "coinslot_claim_secs");
  const auto secs = text ? ParseInteger(*text) : std::nullopt;
  if (!secs || *secs < kMinCoinSlotClaimSecs || *secs > kMaxCoinSlotClaimSecs) {
    return std::chrono::seconds(kDefaultCoinSlotClaimSecs);
  }
  return std::chrono::seconds(*secs);
}

CoinSlotState BillingEngine::slotLocked(const std::string& slot, Time now) const {
  const auto it = claims_.find(slot);
  if (it == claims_.end()) return {};
  const Claim& claim = it->second;
  const int64_t left_nanos = claim.until.UnixNanos() - now.UnixNanos();
  if (claim.mac.empty() || left_nanos <= 0) return {};
  return {.holder = claim.mac, .secsLeft = (left_nanos + 999'999'999) / 1'000'000'000};
}

std::optional<std::string> BillingEngine::heldByLocked(const std::string& mac, Time now) const {
  if (mac.empty()) return std::nullopt;
  for (const auto& [slot, claim] : claims_) {
    if (claim.mac == mac && slotLocked(slot, now).holder == mac) return slot;
  }
  return std::nullopt;
}

CoinSlotState BillingEngine::Slot(const std::string& slot) {
  const Time now = now_();
  MutexLock lock(mu_);
  return slotLocked(slot, now);
}

std::optional<std::string> BillingEngine::SlotHeldBy(const std::string& mac) {
  const Time now = now_();
  MutexLock lock(mu_);
  return heldByLocked(mac, now);
}

void BillingEngine::publishSlot(const std::string& slot) {
  const Time now = now_();
  CoinSlotState state;
  {
    MutexLock lock(mu_);
    state = slotLocked(slot, now);
    Claim& claim = claims_[slot];
    timers_.Cancel(claim.lapseTimer);
    claim.lapseTimer = 0;
    if (!state.holder.empty()) {
      claim.lapseTimer = timers_.After(std::chrono::seconds(state.secsLeft), [this, slot] { publishSlot(slot); });
    }
  }
  Json data = SortedDict({{"secsLeft", state.secsLeft}});
  if (!slot.empty()) data["slot"] = slot;
  emit(Event::kCoinSlotState, state.holder, data);
}

Result<void> BillingEngine::SetPendingClient(const std::string& mac, const std::string& ip,
                                             std::optional<RateKind> buys, const std::string& slot) {
  const auto period = claimPeriod();
  const Time now = now_();
  std::optional<std::string> left;
  {
    MutexLock lock(mu_);
    const CoinSlotState state = slotLocked(slot, now);
    if (!state.holder.empty() && state.holder != mac) {
      // The customer at the slot keeps it: coins they drop next are theirs.
      DefaultLog().Debug("billing: claim refused, slot held", {{"mac", mac}, {"holder", state.holder}, {"slot", slot}});
      return Fail("coin slot in use by another customer", ErrorKind::kConflict);
    }
    // A phone is at one slot at a time.
    left = heldByLocked(mac, now);
    if (left == slot) {
      left.reset();
    } else if (left) {
      claims_[*left].Free();
    }
    Claim& claim = claims_[slot];
    claim.mac = mac;
    claim.ip = ip;
    claim.buys = buys;
    claim.until = now.AddSeconds(period.count());
    ++claimCount_;
  }
  DefaultLog().Debug("billing: pending client set", {{"mac", mac}, {"ip", ip}, {"slot", slot}});
  if (left) publishSlot(*left);
  publishSlot(slot);
  return {};
}

bool BillingEngine::ReleaseSlot(const std::string& mac) {
  const Time now = now_();
  bool counting = false;
  std::string slot;
  {
    MutexLock lock(mu_);
    const auto held = heldByLocked(mac, now);
    if (!held) return false;
    slot = *held;
    claims_[slot].Free();
    if (auto it = accumulator_.find(mac); it != accumulator_.end()) {
      timers_.Cancel(it->second.Timer);
      counting = true;
    }
  }
  DefaultLog().Info("billing: coin slot released by its holder", {{"mac", mac}, {"slot", slot}});
  publishSlot(slot);
  // Done means no more coins: convert what was dropped now.
  if (counting) finalizeOnWorker(mac);
  return true;
}

void BillingEngine::endClaimAfterPurchase(const std::string& mac, uint64_t claims_before) {
  std::string slot;
  {
    MutexLock lock(mu_);
    // A tap while the sale was being made is a new claim: it stays.
    if (accumulator_.contains(mac) || claimCount_ != claims_before) return;
    auto held = std::ranges::find_if(claims_, [&](const auto& entry) { return entry.second.mac == mac; });
    if (held == claims_.end()) return;
    slot = held->first;
    held->second.Free();
  }
  publishSlot(slot);
}

bool BillingEngine::accumulating(const std::string& mac) {
  MutexLock lock(mu_);
  return accumulator_.contains(mac);
}

Result<double> BillingEngine::storedPesos(const std::string& mac) {
  auto total = db_.QueryValue(kStoredPesosSql, {ToSql(mac)});
  if (!total) return Wrap("read kept coins", total.error());
  return PesosOf(*total);
}

double BillingEngine::KeptPesos(const std::string& mac) {
  if (mac.empty() || accumulating(mac)) return 0;
  return storedPesos(mac).value_or(0);
}

Result<MinutesForAmount> BillingEngine::CreditKept(const std::string& mac, const std::string& ip) {
  if (accumulating(mac)) return Fail("coins are still being counted", ErrorKind::kConflict);
  const double pesos = QL_TRY(storedPesos(mac));
  if (!(pesos > 0)) return Fail("no kept coins", ErrorKind::kNotFound);
  // Refused before anything is written when nothing is on sale.
  QL_CHECK(cheapestPurchase(SessionRateKind(mac)));
  // The phone's newest address, for the session the credit opens; failing
  // that, the coins' own address serves, so the credit goes on.
  if (!ip.empty()) {
    if (auto moved = db_.Exec("UPDATE coin_credits SET ip = ? WHERE mac = ?", {ToSql(ip), ToSql(mac)}); !moved) {
      DefaultLog().Warn("billing: phone's address not updated for the credit",
                        {{"mac", mac}, {"error", moved.error().message()}});
    }
  }
  MinutesForAmount bought;
  if (!finalizeStored(mac, kManualCreditReference, /*cover_shortfall=*/true, &bought)) {
    return Fail("failed to credit the coins; see the log");
  }
  DefaultLog().Info("billing: kept coins credited", {{"mac", mac}, {"pesos", pesos}, {"durationMins", bought.minutes}});
  return bought;
}

Result<double> BillingEngine::RefundKept(const std::string& mac) {
  if (accumulating(mac)) return Fail("coins are still being counted", ErrorKind::kConflict);
  double refunded = 0;
  auto done = db_.Transaction([&](Connection& conn) -> Result<void> {
    auto total = conn.QueryValue(kStoredPesosSql, {ToSql(mac)});
    if (!total) return Wrap("refund coins", total.error());
    refunded = PesosOf(*total);
    if (!(refunded > 0)) return Fail("no kept coins", ErrorKind::kNotFound);
    QL_CHECK_WRAP("refund coins", conn.Exec("DELETE FROM coin_credits WHERE mac = ?", {ToSql(mac)}));
    // A record of money handed back, not a sale: no client total, no daily sales.
    Transaction tx{.type = "refund", .amountPesos = refunded, .mac = mac, .status = "refunded"};
    QL_CHECK_WRAP("refund coins", InsertRecord(conn, tx, now_()));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  DefaultLog().Info("billing: kept coins refunded", {{"mac", mac}, {"pesos", refunded}});
  emit(Event::kCoinKept, mac, SortedDict({{"keptPesos", 0}}));
  return refunded;
}

void BillingEngine::HandleCoinInsertAnonymous(double pesos) { (void)HandleSlotCoin(pesos, {}); }

bool BillingEngine::HandleSlotCoin(double pesos, const CoinOrigin& origin) {
  const auto period = claimPeriod();
  const Time now = now_();
  std::string mac;
  std::string ip;
  std::optional<RateKind> buys;
  {
    MutexLock lock(mu_);
    Claim& claim = claims_[origin.slot];
    if (!slotLocked(origin.slot, now).holder.empty()) {
      mac = claim.mac;
      ip = claim.ip;
      buys = claim.buys;
      claim.until = now.AddSeconds(period.count());  // each coin holds the slot longer
    } else {
      claim.Free();
    }
  }
  Json slot_data = SortedDict({{"amount", pesos}});
  if (!origin.slot.empty()) slot_data["slot"] = origin.slot;
  if (mac.empty()) {
    // Money in the box all the same: kept for the owner to credit, not
    // dropped and not given to a phone whose claim has lapsed.
    const Stored stored = storeOrHold({.amountPesos = pesos, .sourceVendo = origin.slot}, origin.coinId);
    if (stored == Stored::kRepeat) return false;
    DefaultLog().Warn("billing: coin inserted but no pending client, kept unclaimed",
                      {{"pesos", pesos}, {"slot", origin.slot}});
    emit(Event::kCoinUnclaimed, "", slot_data);
    return true;
  }
  const CoinCredit coin{.mac = mac,
                        .ip = ip,
                        .amountPesos = pesos,
                        .buys = buys ? std::string(RateKindName(*buys)) : "",
                        .sourceVendo = origin.slot};
  if (insertCoin(coin, origin.coinId) == Stored::kRepeat) return false;
  publishSlot(origin.slot);
  return true;
}

std::optional<BillingEngine::Stored> BillingEngine::storeCoin(const CoinCredit& coin, const std::string& coin_id, Time at) {
  CoinCredit row = coin;
  bool repeat = false;
  auto stored = db_.Transaction([&](Connection& conn) -> Result<void> {
    if (!coin_id.empty()) {
      // The id and the coin commit together: a coin sent again finds its id.
      const int64_t added = QL_TRY(conn.Exec(
          "INSERT INTO unit_coins_seen (coin_id, source_vendo, created_at) VALUES (?, ?, ?) "
          "ON CONFLICT(coin_id) DO NOTHING",
          {ToSql(coin_id), ToSql(coin.sourceVendo), ToSql(at)}));
      if (added == 0) {
        repeat = true;
        return {};
      }
    }
    QL_CHECK(InsertRecord(conn, row, at));
    if (!row.mac.empty()) return {};
    Json data = SortedDict({{"pesos", row.amountPesos}});
    if (!row.sourceVendo.empty()) data["slot"] = row.sourceVendo;
    return RecordFleetEvent(conn, fleet_event::kUnclaimedCoin, data, at);
  });
  if (!stored) {
    DefaultLog().Error("billing: failed to store coin",
                       {{"mac", coin.mac}, {"pesos", coin.amountPesos}, {"error", stored.error().message()}});
    return std::nullopt;
  }
  if (repeat) {
    DefaultLog().Info("billing: coin sent again, counted before", {{"coinId", coin_id}, {"slot", coin.sourceVendo}});
    return Stored::kRepeat;
  }
  return Stored::kNow;
}

BillingEngine::Stored BillingEngine::storeOrHold(const CoinCredit& coin, const std::string& coin_id) {
  const Time now = now_();
  {
    MutexLock lock(mu_);
    if (!held_.empty()) {
      held_.push_back({coin, coin_id, now});
      return Stored::kHeld;
    }
  }
  if (auto stored = storeCoin(coin, coin_id, now)) return *stored;
  // Paid money never vanishes: kept in memory until the card takes it.
  MutexLock lock(mu_);
  held_.push_back({coin, coin_id, now});
  DefaultLog().Warn("billing: coin held in memory until it can be stored",
                    {{"mac", coin.mac}, {"pesos", coin.amountPesos}, {"held", held_.size()}});
  return Stored::kHeld;
}

CoinAccumulation BillingEngine::accumulate(const CoinCredit& coin) {
  const std::string& mac = coin.mac;
  MutexLock lock(mu_);
  auto [it, opened] = accumulator_.try_emplace(mac);
  CoinAccumulation& acc = it->second;
  if (opened) {
    acc.MAC = mac;
    acc.Amount = coin.amountPesos;
  } else {
    timers_.Cancel(acc.Timer);
    acc.Amount += coin.amountPesos;
  }
  acc.IP = coin.ip;
  if (auto buys = ParseRateKind(coin.buys)) acc.Buys = buys;
  DefaultLog().Debug("billing: coin accumulated", {{"mac", mac}, {"added", coin.amountPesos}, {"total", acc.Amount}});
  // A finalization already under way that has not read the stored coins
  // yet takes this coin with it; the new timer then finds nothing to
  // convert.
  acc.Timer = timers_.After(accumulateTimeout_, [this, mac] { finalizeOnWorker(mac); });
  return acc;
}

void BillingEngine::HandleCoinInsert(const std::string& mac, const std::string& ip, double pesos,
                                     std::optional<RateKind> buys) {
  // A coin without an id is never a repeat.
  (void)insertCoin({.mac = mac, .ip = ip, .amountPesos = pesos, .buys = buys ? std::string(RateKindName(*buys)) : ""},
                   "");
}

BillingEngine::Stored BillingEngine::insertCoin(const CoinCredit& coin, const std::string& coin_id) {
  const std::string& mac = coin.mac;
  const double pesos = coin.amountPesos;
  const Stored stored = storeOrHold(coin, coin_id);
  if (stored == Stored::kRepeat) return stored;
  if (stored == Stored::kHeld) {
    // Seen, but it buys nothing until it is stored.
    emit(Event::kCoinInserted, mac,
         SortedDict({{"amount", pesos}, {"totalPesos", pesos}, {"minutes", 0}, {"dataMb", 0}}));
    return stored;
  }
  const CoinAccumulation acc = accumulate(coin);
  // The customer sees each coin at once, with what the running total buys:
  // every stored coin of the phone, kept pesos too, as the sale will count.
  const double total = storedPesos(mac).value_or(acc.Amount);
  auto converted = GetTotalMinutesForAmount(total, acc.Buys.value_or(SessionRateKind(mac)));
  emit(Event::kCoinInserted, mac,
       SortedDict({{"amount", pesos},
                   {"totalPesos", total},
                   {"minutes", converted ? converted->minutes : 0},
                   {"dataMb", converted ? converted->dataMb : 0}}));
  return stored;
}

RateKind BillingEngine::SessionRateKind(const std::string& mac) {
  auto session = sessionMgr_.GetActiveByMAC(mac);
  return session && session->DataLimit > 0 ? RateKind::kData : RateKind::kTime;
}

void BillingEngine::StoreHeldCoins() {
  while (true) {
    heldCoin next;
    {
      MutexLock lock(mu_);
      if (held_.empty()) break;
      next = held_.front();
    }
    auto stored = storeCoin(next.coin, next.coinId, next.at);
    if (!stored) return;
    {
      MutexLock lock(mu_);
      held_.pop_front();
    }
    if (*stored == Stored::kRepeat) continue;
    DefaultLog().Info("billing: held coin stored", {{"mac", next.coin.mac}, {"pesos", next.coin.amountPesos}});
    if (!next.coin.mac.empty()) (void)accumulate(next.coin);
  }
  if (!unconverted_.exchange(false)) return;
  auto macs = phonesWithStoredCoins();
  if (!macs) {
    unconverted_ = true;
    return;
  }
  for (const std::string& mac : *macs) {
    {
      MutexLock lock(mu_);
      if (accumulator_.contains(mac)) continue;  // its own window converts them
    }
    (void)finalizeStored(mac);
  }
}

Result<std::vector<std::string>> BillingEngine::phonesWithStoredCoins() {
  std::vector<std::string> macs;
  QL_CHECK(db_.Query("SELECT DISTINCT mac FROM coin_credits WHERE mac <> '' ORDER BY mac", {}, [&](const Row& row) {
    macs.push_back(row.Text(0));
    return true;
  }));
  return macs;
}

size_t BillingEngine::HeldCoins() {
  MutexLock lock(mu_);
  return held_.size();
}

Result<MinutesForAmount> BillingEngine::CreditUnclaimed(const std::string& mac, const std::string& ip) {
  auto total = db_.QueryValue("SELECT SUM(amount_pesos) FROM coin_credits WHERE mac = ''");
  if (!total) return Wrap("read unclaimed coins", total.error());
  const double* pesos = *total ? std::get_if<double>(&**total) : nullptr;
  if (pesos == nullptr || !(*pesos > 0)) return Fail("no unclaimed coins", ErrorKind::kNotFound);
  const MinutesForAmount converted = QL_TRY(GetTotalMinutesForAmount(*pesos, SessionRateKind(mac)));
  auto moved = db_.Exec("UPDATE coin_credits SET mac = ?, ip = ? WHERE mac = ''", {ToSql(mac), ToSql(ip)});
  if (!moved) return Wrap("save coin", moved.error());
  if (!finalizeStored(mac, kManualCreditReference)) return Fail("failed to credit the coins; see the log");
  DefaultLog().Info("billing: unclaimed coins credited", {{"mac", mac}, {"pesos", *pesos}, {"durationMins", converted.minutes}});
  return converted;
}

size_t BillingEngine::RecoverPendingCoins() {
  auto macs = phonesWithStoredCoins();
  if (!macs) {
    DefaultLog().Error("billing: failed to list stored coins", {{"error", macs.error().message()}});
    return 0;
  }
  size_t recovered = 0;
  for (const std::string& mac : *macs) {
    DefaultLog().Info("billing: recovering stored coins", {{"mac", mac}});
    if (finalizeStored(mac)) ++recovered;
  }
  return recovered;
}

void BillingEngine::FlushAccumulations() {
  std::vector<std::string> open;
  {
    MutexLock lock(mu_);
    for (auto& [mac, acc] : accumulator_) {
      timers_.Cancel(acc.Timer);
      open.push_back(mac);
    }
  }
  for (std::string& mac : open) finalizeOnWorker(std::move(mac));
  MutexLock lock(mu_);
  while (inFlight_ > 0) allFinalized_.wait(mu_);
}

void BillingEngine::finalizeOnWorker(std::string mac) {
  {
    MutexLock lock(mu_);
    ++inFlight_;
  }
  finalizers_.Submit([this, mac = std::move(mac)] {
    finalizeCoin(mac);
    MutexLock lock(mu_);
    if (--inFlight_ == 0) allFinalized_.notify_all();
  });
}

void BillingEngine::finalizeCoin(const std::string& mac) {
  uint64_t claims = 0;
  {
    MutexLock lock(mu_);
    claims = claimCount_;
    auto it = accumulator_.find(mac);
    if (it == accumulator_.end()) return;
    accumulator_.erase(it);
  }
  if (finalizeStored(mac)) endClaimAfterPurchase(mac, claims);
}

bool BillingEngine::finalizeStored(const std::string& mac, std::string_view reference, bool cover_shortfall,
                                   MinutesForAmount* bought) {
  const Logger& log = DefaultLog();
  const Time now = now_();
  // A finalization of the same MAC running alongside may take some of these
  // coins first; the delete then finds fewer rows and this one reads again.
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto coins = SelectRecords<CoinCredit>(db_, "WHERE mac = ? ORDER BY id", {ToSql(mac)});
    if (!coins) {
      log.Error("billing: failed to read stored coins", {{"mac", mac}, {"error", coins.error().message()}});
      return false;
    }
    if (coins->empty()) return false;
    double amount = 0;
    std::string ids;
    for (const CoinCredit& coin : *coins) {
      amount += coin.amountPesos;
      ids += (ids.empty() ? "" : ",") + std::to_string(coin.id);
    }
    log.Info("billing: finalizing coin insert", {{"mac", mac}, {"amount", amount}});

    // The customer's choice travels with the coins (the last one that
    // carries it), so a restart converts them the same way.
    std::optional<RateKind> chosen;
    for (const CoinCredit& coin : *coins) {
      if (auto buys = ParseRateKind(coin.buys)) chosen = buys;
    }
    const RateKind wanted = chosen.value_or(SessionRateKind(mac));
    auto converted = GetTotalMinutesForAmount(amount, wanted);
    if (!converted && cover_shortfall && converted.error().Is(ErrorKind::kInvalid)) {
      converted = cheapestPurchase(wanted);  // every kept peso pays for it: no remainder
    }
    if (!converted) {
      log.Error("billing: amount too small for any rate, coins kept",
                {{"mac", mac}, {"amount", amount}, {"error", converted.error().message()}});
      // The phone is told its coins wait for more, not left to think them eaten.
      emit(Event::kCoinKept, mac, SortedDict({{"keptPesos", Centavos(amount)}}));
      return false;
    }
    const auto [minutes, remainder, data_mb, kind] = *converted;
    // Pesos no rate can use stay the phone's, stored like a coin, and count
    // with its next coins: paid money is never dropped.
    if (remainder > 0)
      log.Info("billing: coin remainder not enough for any rate, kept for the next coins",
               {{"mac", mac}, {"remainder", remainder}});

    // Charged in whole centavos, like the remainder.
    const double charged = Centavos(amount - remainder);
    Transaction tx{.type = "coin",
                   .amountPesos = charged,
                   .durationMins = minutes,
                   .dataMb = data_mb,
                   .referenceId = std::string(reference),
                   .mac = mac,
                   .status = "completed",
                   .sourceVendo = coins->back().sourceVendo};
    const auto expected = static_cast<int64_t>(coins->size());
    auto started = sessionMgr_.StartSessionSecs(
        {.mac = mac,
         .ip = coins->back().ip,
         .secs = SecondsOfMinutes(minutes),
         .type = SessionType::kCoin,
         .dataLimitBytes = BytesOfMB(data_mb),
         .alsoInTransaction = [&](Connection& conn) -> Result<void> {
           const int64_t taken = QL_TRY(conn.Exec("DELETE FROM coin_credits WHERE id IN (" + ids + ")"));
           if (taken != expected) return Fail("coins taken by another finalization", ErrorKind::kConflict);
           QL_CHECK(RecordTransaction(conn, tx, now));
           if (remainder <= 0) return {};
           CoinCredit kept{.mac = mac,
                           .ip = coins->back().ip,
                           .amountPesos = remainder,
                           .buys = coins->back().buys,
                           .sourceVendo = coins->back().sourceVendo};
           return InsertRecord(conn, kept, now);
         }});
    if (!started && started.error().Is(ErrorKind::kConflict)) continue;
    if (!started) {
      log.Error("billing: failed to start session", {{"mac", mac}, {"error", started.error().message()}});
      // The coins stay stored; when the card refused the sale they are
      // converted once it takes writes again.
      if (db_.StorageFailure() != 0) unconverted_ = true;
      return false;
    }
    // Linked once the session stands: a start the firewall refuses deletes its
    // row, which a sale naming it would keep. The sale and its time are
    // stored either way; a missing link only leaves the sale unattributed.
    Result<int64_t> linked = 0;
    if (auto session = SelectRecord<Session>(db_, "WHERE mac = ? AND is_active = ? LIMIT 1",
                                             {ToSql(mac), ToSql(true)});
        !session) {
      linked = std::unexpected(session.error());
    } else if (*session) {
      linked = db_.Exec("UPDATE transactions SET session_id = ?, updated_at = ? WHERE id = ?",
                        {ToSql((*session)->id), ToSql(now), ToSql(tx.id)});
    }
    if (!linked) {
      log.Error("billing: sale not linked to its session",
                {{"mac", mac}, {"transaction", tx.id}, {"error", linked.error().message()}});
    }
    log.Info("billing: session started from coin", {{"mac", mac},
                                                    {"amount", charged},
                                                    {"durationMins", minutes},
                                                    {"dataMb", data_mb},
                                                    {"buys", RateKindName(kind)}});
    if (bought != nullptr) *bought = *converted;
    emit(Event::kCoinCredited, mac,
         SortedDict({{"pesos", charged}, {"minutes", minutes}, {"dataMb", data_mb}, {"keptPesos", Centavos(remainder)}}));
    return true;
  }
  log.Error("billing: stored coins kept changing, left for later", {{"mac", mac}});
  return false;
}

Result<std::pair<RateKind, std::vector<TimerRate>>> BillingEngine::ratesOfKind(RateKind wanted) {
  auto all = SelectRecords<TimerRate>(db_, "WHERE is_active = ? ORDER BY amount_pesos DESC", {ToSql(true)});
  if (!all) return Wrap("failed to fetch rates", all.error());
  if (all->empty()) return Fail("no active rates configured", ErrorKind::kUnavailable);
  // One kind per purchase: the wanted one when the table sells it.
  const RateKind kind =
      std::ranges::any_of(*all, [&](const TimerRate& r) { return KindOfRate(r) == wanted; })
          ? wanted
          : (wanted == RateKind::kData ? RateKind::kTime : RateKind::kData);
  std::vector<TimerRate> rates;
  for (TimerRate& rate : *all) {
    if (KindOfRate(rate) == kind) rates.push_back(std::move(rate));
  }
  return std::pair{kind, std::move(rates)};
}

Result<MinutesForAmount> BillingEngine::cheapestPurchase(RateKind wanted) {
  auto [kind, rates] = QL_TRY(ratesOfKind(wanted));
  // Largest first: the last one that sells anything is the cheapest.
  for (auto rate = rates.rbegin(); rate != rates.rend(); ++rate) {
    if (rate->amountPesos > 0 && rate->durationMins > 0) {
      return MinutesForAmount{.minutes = rate->durationMins,
                              .remainder = 0,
                              .dataMb = kind == RateKind::kData ? *rate->dataLimitMb : 0,
                              .kind = kind};
    }
  }
  return Fail("no active rates configured", ErrorKind::kUnavailable);
}

Result<MinutesForAmount> BillingEngine::GetTotalMinutesForAmount(double amount, RateKind wanted) {
  auto [kind, rates] = QL_TRY(ratesOfKind(wanted));

  // Counted in whole centavos, so that ten ₱0.10 rates make exactly ₱1;
  // minutes saturate, so a rate stored before amounts were checked cannot
  // wrap them.
  // Rounded down (a hair above binary noise): never more money than was paid.
  int64_t left = static_cast<int64_t>(std::floor(amount * 100 + 1e-6));
  int64_t minutes = 0;
  int64_t data_mb = 0;
  double smallest = rates.back().amountPesos;
  for (const TimerRate& rate : rates) {
    // A rate that costs nothing (or less) would never use the money up.
    if (!(rate.amountPesos > 0)) continue;
    smallest = rate.amountPesos;
    if (rate.durationMins <= 0 || rate.amountPesos * 100 > static_cast<double>(left)) continue;
    const int64_t price = std::llround(rate.amountPesos * 100);
    if (price <= 0) continue;
    const int64_t times = left / price;
    left -= times * price;
    int64_t bought = 0;
    if (__builtin_mul_overflow(times, rate.durationMins, &bought) ||
        __builtin_add_overflow(minutes, bought, &minutes)) {
      minutes = std::numeric_limits<int64_t>::max();
    }
    if (kind == RateKind::kData && (__builtin_mul_overflow(times, *rate.dataLimitMb, &bought) ||
                                    __builtin_add_overflow(data_mb, bought, &data_mb))) {
      data_mb = std::numeric_limits<int64_t>::max();
    }
  }
  const double remainder = static_cast<double>(left) / 100;
  if (minutes > 0) return MinutesForAmount{.minutes = minutes, .remainder = remainder, .dataMb = data_mb, .kind = kind};

  char text[128];
  std::snprintf(text, sizeof text, "no rate for %.2f pesos (minimum is %.2f)", amount, smallest);
  return Fail(text, ErrorKind::kInvalid);
}

Result<void> BillingEngine::RecordTransaction(Transaction& tx) {
  // The sale, the client's total and the day's sales commit together.
  return db_.Transaction([&](Connection& conn) { return RecordTransaction(conn, tx, now_()); });
}

Result<void> BillingEngine::RecordTransaction(Connection& conn, Transaction& tx, Time now) {
  QL_CHECK_WRAP("save transaction", InsertRecord(conn, tx, now));
  QL_CHECK(RecordFleetEvent(conn, fleet_event::kSale, FleetSaleData(tx.type, tx.amountPesos, tx.durationMins, tx.dataMb), now));
  // A client's total_spent is the sum of its sales rows. A phone's first sale
  // can come before its first session (a voucher is sold, then its time
  // starts), so the sale makes the client row when there is none yet.
  if (!tx.mac.empty()) {
    QL_CHECK_WRAP("save transaction",
                  conn.Exec("INSERT INTO clients (mac, ip_address, hostname, vendor, first_seen, last_seen, "
                            "total_spent, notes) VALUES (?, '', '', '', ?, ?, ?, '') ON CONFLICT(mac) DO UPDATE "
                            "SET total_spent = total_spent + excluded.total_spent, last_seen = excluded.last_seen",
                            {ToSql(tx.mac), ToSql(now), ToSql(now), ToSql(tx.amountPesos)}));
  }

  const std::string date = now.LocalDate();
  const auto share = [&](const char* type) { return ToSql(tx.type == type ? tx.amountPesos : 0.0); };
  const SqlValue amount = ToSql(tx.amountPesos);
  QL_CHECK_WRAP("save transaction", conn.Exec(
      "INSERT INTO sales_dailies (date, total_income, total_sessions, coin_total, voucher_total, gcash_total, "
      "maya_total, total_data_mb) VALUES (?, ?, 1, ?, ?, ?, ?, ?) ON CONFLICT(date) DO UPDATE SET total_income = "
      "total_income + ?, total_sessions = total_sessions + 1, coin_total = coin_total + ?, voucher_total = "
      "voucher_total + ?, gcash_total = gcash_total + ?, maya_total = maya_total + ?, total_data_mb = "
      "total_data_mb + ?",
      {ToSql(date), amount, share("coin"), share("voucher"), share("gcash"), share("maya"), ToSql(tx.dataMb), amount,
       share("coin"), share("voucher"), share("gcash"), share("maya"), ToSql(tx.dataMb)}));

  // The stored local date, not DATE(), which would shift early-morning rows
  // to the previous (UTC) day.
  QL_CHECK_WRAP("save transaction",
                conn.Exec("UPDATE sales_dailies SET total_clients = (SELECT COUNT(DISTINCT mac) FROM transactions "
                          "WHERE " + LocalDateOf("created_at") + " = ?) WHERE date = ?",
                          {ToSql(date), ToSql(date)}));
  return {};
}

}  // namespace quenlark
