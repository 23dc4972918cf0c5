// The captive portal: the landing and status pages, the answers to the
// phones' connectivity probes, and the customer's JSON API under
// "/api/portal". Customers are identified only by the MAC and IP that client
// identification attached to the request; an empty MAC is an unidentified
// client.
//
// Pages: at construction the folder <base>/web/templates/portal is read;
// "landing.html" and "status.html" are each loaded with "base.html" (see
// PageTemplate). A page that fails to load is logged (Warn "portal: failed
// to load template") and left out; requests for it then get the plain 500
// "Internal server error".
//
// Thread-safety: every operation may run on any number of request threads at
// once. The handler keeps no mutable state of its own; the pages are built
// by the constructor and only read afterwards; the configuration is read
// under its reader lock; the collaborators guard themselves.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>

#include "core/config.h"
#include "core/database.h"
#include "core/json_text.h"
#include "core/thread_annotations.h"
#include "sessions/billing_engine.h"
#include "sessions/session_manager.h"
#include "sessions/voucher_service.h"
#include "sessions/wall_clock.h"
#include "web/http.h"
#include "web/hub.h"
#include "web/page_template.h"
#include "web/routes.h"

namespace quenlark {

// Free-time minutes used when the setting is absent, unparsable or below 1.
inline constexpr int64_t kDefaultFreeTimeMinutes = 10;

// The daily free-time offer as the settings describe it: on only when
// `free_time_enabled` is exactly "true"; minutes from `free_time_minutes`.
// Failed reads count as disabled.
struct FreeTimeOffer {
  bool enabled = false;
  int64_t minutes = 0;  // 0 when disabled
};
FreeTimeOffer ReadFreeTimeOffer(Database& db);
// `free_time_minutes` as a decimal integer; kDefaultFreeTimeMinutes when it
// does not parse or is below 1.
int64_t ParseFreeTimeMinutes(std::string_view text);

// What the phone `viewer` is told of the coin slot: {"state":"free"},
// {"state":"yours","secsLeft":N} or {"state":"busy","secsLeft":N} (another
// phone's claim; which phone is not said).
Json CoinSlotView(const CoinSlotState& slot, const std::string& viewer);

// A text read from the database, kept with the database's commit count it
// was read at: fresh until anything commits. Thread-safe.
class CommitKept {
 public:
  std::optional<std::string> Fresh(uint64_t commits) const QL_EXCLUDES(mu_);
  void Keep(uint64_t commits, std::string text) QL_EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::optional<std::pair<uint64_t, std::string>> kept_ QL_GUARDED_BY(mu_);
};

class PortalHandler final : public web::PortalRoutes {
 public:
  // `base_dir` holds web/templates/portal. `now` gives "today" for free time
  // and the elapsed time of sessions the manager no longer holds.
  PortalHandler(Database& db, SessionManager& session_mgr, BillingEngine& billing, VoucherService& vouchers,
                Config& config, std::filesystem::path base_dir, web::Hub& hub, WallClock now = SystemWallClock());

  // Sends the billing engine's events to the portal pages: the slot's
  // state to every open page (as CoinSlotView), each coin to its phone's
  // pages, unclaimed coins to the admin pages. Start-up calls it once.
  void ForwardBillingEvents();

  // Purchases (the coin slot, vouchers, free time) are answered 503 with
  // kPurchasesRefusedMessage while `accepts` says no, before anything is
  // claimed or written: a sale the card could not store is never taken.
  // Start-up calls it once, before serving; without it purchases are open.
  void RefusePurchasesUnless(std::function<bool()> accepts);
  // The coin slots a customer can pick for the asking phone (the machine's
  // own and each unit's: {"slot", "name", "online", "held", "busy",
  // "secsLeft"}); without it, or with one slot, there is only the machine's
  // own and the pages ask nothing. Start-up calls it once, before serving.
  void SetSlots(std::function<Json(const std::string& mac)> slots) { slots_ = std::move(slots); }

  // GET "/" and the API, on the client-identified group.
  void RegisterRoutes(web::RouteGroup& identified) override;
  // The connectivity probes: phones whose session runs (not paused) get each
  // operating system's "online" answer; everyone else (paused, ended,
  // unpaid) a 302 to "http://<network.lan.ip>/", as /api/captive says.
  void CaptivePortalDetect(web::Request& req, web::Response& res) override;

  // GET "/": 302 to "/setup" before first-boot setup; otherwise
  // "status.html" for a client with an active session row, "landing.html"
  // for everyone else. A query parameter web::kOriginalURLParam that
  // web::ContinueURL accepts becomes the pages' ContinueURL and
  // ContinueHost (empty otherwise).
  // The pages are written in the phone's language (ChoosePortalLang: the
  // "lang" cookie, then Accept-Language): `Fil`, `Lang`; for a session also
  // `TimeLeft` in words, `EndsAt` (local clock time), `HasDataLimit`,
  // `DataUsedMB`, `DataLeftMB`, `SpeedDown`, `SpeedUp` (SpeedText) and
  // `SpeedLimited` (either is limited), so the
  // page reads well before its script; without one `DataUsedUp` (the latest
  // session ended with its data used up). `HasKept` and `KeptPesos`: the
  // pesos kept for the phone's next purchase (PesosText).
  void LandingPage(web::Request& req, web::Response& res);

  // GET "/api/captive", the captive-portal API (application/captive+json)
  // that DHCP option 114 announces: `captive` (false only while the phone's
  // session runs), `user-portal-url` (the portal on the LAN address),
  // `can-extend-session`, `venue-info-url` when the owner set one (setting
  // kVenueInfoURLSetting), and for a running session `seconds-remaining`
  // and, when it has a data limit, `bytes-remaining`.
  void CaptiveApi(web::Request& req, web::Response& res);

  void GetSession(web::Request& req, web::Response& res);
  void GetRates(web::Request& req, web::Response& res);
  void RedeemVoucher(web::Request& req, web::Response& res);
  void PauseSession(web::Request& req, web::Response& res);
  void ResumeSession(web::Request& req, web::Response& res);
  void InsertMoney(web::Request& req, web::Response& res);
  // POST "/api/portal/claim-coinslot" (and insert-money, which needs a
  // session): the phone holds the coin slot. While another phone's claim is
  // live: 409 {"error": "coin slot in use by another customer; free in N s",
  // "secsLeft": N}.
  void ClaimCoinslot(web::Request& req, web::Response& res);
  // POST "/api/portal/release-coinslot": the holder is done ("Done"); its
  // coins are converted now. {"success": true, "released": false} when the
  // phone did not hold the slot.
  void ReleaseCoinslot(web::Request& req, web::Response& res);
  // GET "/api/portal/coinslot": CoinSlotView for the asking phone, with
  // "keptPesos" (BillingEngine::KeptPesos).
  void GetCoinslot(web::Request& req, web::Response& res);
  void ClaimFreeTime(web::Request& req, web::Response& res);

  bool HasPage(const std::string& name) const { return pages_.contains(name); }

 private:
  // The portal's address on the LAN, as the configuration names it now.
  std::string lanAddress() const;
  void renderPage(web::Response& res, const std::string& name, const Json& data);
  // The session while it runs (not paused); nullopt otherwise.
  static std::optional<ActiveSession> Running(std::optional<ActiveSession> live);
  // The asking phone's session, running or paused (nullopt without one).
  // On an I/O thread the sessions are not waited for: false, with the
  // request sent on to a worker.
  bool lookUpSession(const web::Request& req, web::Response& res, std::optional<ActiveSession>& session) const;
  // What `kept` holds while nothing has committed since it was read, else
  // what `read` reads now (and is kept). The database is not read on an I/O
  // thread: nullopt there, with the request sent on to a worker.
  std::optional<Result<std::string>> readKept(CommitKept& kept, const web::Request& req, web::Response& res,
                                              const std::function<Result<std::string>()>& read);
  // "http://<network.lan.ip>/", where captured phones are sent.
  std::string portalURL() const;
  void claimCoinslot(web::Request& req, web::Response& res, bool require_session, std::string_view log_msg);
  // Writes the refusal and returns true while purchases are refused.
  bool refusedPurchase(web::Response& res, const std::string& mac) const;
  // Whether the MAC's latest session ended with its data used up.
  bool lastSessionUsedUpItsData(const std::string& mac);
  // Free sessions this MAC started on the current local date; 0 on failure.
  int64_t freeSessionsToday(const std::string& mac);
  // The body of GET /api/portal/rates, from the database.
  Result<std::string> readRates();

  Database& db_;
  SessionManager& sessionMgr_;
  BillingEngine& billing_;
  VoucherService& vouchers_;
  Config& config_;
  web::Hub& hub_;
  const WallClock now_;
  std::function<bool()> acceptsPurchases_;
  std::function<Json(const std::string& mac)> slots_;
  std::map<std::string, std::unique_ptr<PageTemplate>> pages_;
  // Every page of every phone asks for the rates, and every phone's captive
  // API for the venue's page: kept until the database changes.
  CommitKept rates_;
  CommitKept venue_;
};

}  // namespace quenlark
