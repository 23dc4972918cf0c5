// The owner's JSON API under "/api/admin": login and password (auth.cpp),
// sessions and clients (sessions.cpp), rates, vouchers, sales and dashboard
// (catalog.cpp), network, settings and access lists (network.cpp), trusted
// devices (trusted_devices.cpp), and the
// development coin (dev_coin.cpp). Every route but the login sits behind the
// admin-token middleware. The schedule and update routes belong to the
// maintenance component, which hands in a registrar that adds them at their
// place in the table.
//
// Every answer goes through web::writeJSON: errors as {"error": text},
// plain successes as {"success":"true"} (text). Log lines start "admin: ".
//
// Thread-safety: handlers run on the server's worker threads, many at once.
// The handler's own mutable state is the login attempt table (its own
// mutex); the configuration is read and edited under its lock, never across
// a command or a network call.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "admin/device_names.h"
#include "admin/login_attempts.h"
#include "core/config.h"
#include "core/database.h"
#include "core/result.h"
#include "network/firewall.h"
#include "network/network_manager.h"
#include "sessions/billing_engine.h"
#include "sessions/session_manager.h"
#include "sessions/voucher_service.h"
#include "sessions/wall_clock.h"
#include "web/routes.h"

namespace quenlark::admin {

// The addresses of a host name, in the resolver's order; empty when it
// cannot be resolved.
using Resolver = std::function<std::vector<std::string>(const std::string& host)>;
// The system resolver (getaddrinfo, no time-out of its own).
std::vector<std::string> SystemResolve(const std::string& host);

// The walled garden's and the blocked sites' words and firewall calls (network.cpp).
struct AccessListWords;

// Adds routes to the token-checked group "/api/admin" (relative patterns).
using RouteRegistrar = std::function<void(web::RouteGroup& admin)>;

// The kernel's neighbour entry for `ip` (KernelNeighbourMAC), "" when there
// is none or it cannot be read.
std::string KernelNeighbourMACOrNone(const std::string& ip);

struct AdminOptions {
  // machine.devMode: enables POST "/dev/coin".
  bool devMode = false;
  // The schedule and update routes ("/schedules", "/update/..."); none when empty.
  RouteRegistrar maintenanceRoutes;
  // Gives running sessions at the default speed a new default download
  // rate when the settings change it; nothing happens when empty.
  std::function<Result<void>(int64_t down_kbps)> applyDefaultDownKbps;
  // Login lock-out (login_attempts.h).
  LoginLimits loginLimits;
  // The MAC the neighbour table holds for a peer's IP ("" when none): login
  // attempts are counted per phone.
  std::function<std::string(const std::string& ip)> neighbourMAC = KernelNeighbourMACOrNone;
  SteadyClock steadyNow = [] { return std::chrono::steady_clock::now(); };
  // Today's date for sales and dashboard, the revocation time.
  WallClock now = SystemWallClock();
  Resolver resolve = SystemResolve;
  // Where the portal's pictures are kept (branding.h); no picture routes when empty.
  std::string brandingDir;
  // The dashboard's "storage" member: whether the data card takes writes
  // ({"state", "freeBytes", "message"}); null when empty.
  std::function<Json()> storage;
  // Where the phones' names (DHCP leases) and makers (IEEE prefix list) are read.
  DeviceNames::Paths deviceNames;
  // The dashboard's "fleet" member: the link to the fleet's broker; null when empty.
  std::function<Json()> fleet;
};

class AdminHandler final : public web::AdminRoutes {
 public:
  // Holds every collaborator by reference; they must outlive the handler.
  AdminHandler(Database& db, SessionManager& sessionMgr, BillingEngine& billing, VoucherService& vouchers,
               NetworkManager& network, FirewallManager& firewall, Config& config, AdminOptions options = {});

  void RegisterRoutes(web::Router& router, const web::Middleware& auth) override;

  // auth.cpp
  void Login(web::Request& req, web::Response& res);
  void ChangePassword(web::Request& req, web::Response& res);

  // sessions.cpp
  void ListSessions(web::Request& req, web::Response& res);
  void KickSession(web::Request& req, web::Response& res);
  void PauseSession(web::Request& req, web::Response& res);
  void ResumeSession(web::Request& req, web::Response& res);
  void ExtendSession(web::Request& req, web::Response& res);
  void SessionToVoucher(web::Request& req, web::Response& res);
  void TransferSession(web::Request& req, web::Response& res);
  void ListClients(web::Request& req, web::Response& res);
  void BlockClient(web::Request& req, web::Response& res);
  void UnblockClient(web::Request& req, web::Response& res);
  // PUT /clients/{mac}/label {"label": "..."}: the owner's own name for the
  // phone (at most 60 characters; empty clears it). 404 for an unknown phone.
  void SetClientLabel(web::Request& req, web::Response& res);

  // catalog.cpp
  void ListTimerRates(web::Request& req, web::Response& res);
  void CreateTimerRate(web::Request& req, web::Response& res);
  void UpdateTimerRate(web::Request& req, web::Response& res);
  void DeleteTimerRate(web::Request& req, web::Response& res);
  void ListVouchers(web::Request& req, web::Response& res);
  // The newest batches (at most kMaxListedBatches), newest first: batchId,
  // count, unused, durationMins, pricePesos, dataLimitMb, createdAt.
  void ListVoucherBatches(web::Request& req, web::Response& res);
  // GET /vouchers/cards?batch_id=&used=: a batch's vouchers (filters as the
  // list's) for printing, oldest first, each with "link" (the portal with the
  // code filled in) and "qr" (that link as an SVG QR code); "portal", "ssid"
  // and "wifiQr" (the Wi-Fi's join text as an SVG QR code, null without an
  // SSID and pass phrase). 400 without a batch.
  void VoucherCards(web::Request& req, web::Response& res);
  static constexpr int64_t kMaxListedBatches = 100;
  void GenerateVouchers(web::Request& req, web::Response& res);
  void RevokeVoucher(web::Request& req, web::Response& res);
  void SalesReport(web::Request& req, web::Response& res);
  void Dashboard(web::Request& req, web::Response& res);

  // network.cpp
  void GetNetwork(web::Request& req, web::Response& res);
  void ApplyNetwork(web::Request& req, web::Response& res);
  void GetSettings(web::Request& req, web::Response& res);
  void UpdateSettings(web::Request& req, web::Response& res);
  // The zones the settings' "timezone" accepts, as a sorted JSON array of names.
  void GetTimeZones(web::Request& req, web::Response& res);
  void ListWalledGarden(web::Request& req, web::Response& res);
  void AddWalledGarden(web::Request& req, web::Response& res);
  void DeleteWalledGarden(web::Request& req, web::Response& res);
  void ListSiteBlocks(web::Request& req, web::Response& res);
  void AddSiteBlock(web::Request& req, web::Response& res);
  void DeleteSiteBlock(web::Request& req, web::Response& res);

  // branding.cpp: POST and DELETE "/branding/{kind}" (token-checked; the
  // picture is the raw body, or the streamed file of an upload path), and
  // the public GET "/branding/{kind}" the portal shows. Errors: 404 "unknown
  // picture", 413 "image must be at most 512 KB", 400 "image must be a PNG,
  // JPEG or WebP picture". Answers {"url": BrandingURL}; the configuration
  // holds the logo's address, and the background as a CSS background value
  // ("url(<address>) center / cover no-repeat").
  void UploadBranding(web::Request& req, web::Response& res);
  void DeleteBranding(web::Request& req, web::Response& res);
  void ServeBranding(web::Request& req, web::Response& res);

  // trusted_devices.cpp: {"mac", "note"} in; the MAC is stored normalised.
  // Errors: 400 "invalid MAC address", "note must be at most 100
  // characters", "note contains a control character", "note is not valid
  // UTF-8"; 409 "device is already trusted"; 404 "entry not found".
  void ListTrustedDevices(web::Request& req, web::Response& res);
  void AddTrustedDevice(web::Request& req, web::Response& res);
  void DeleteTrustedDevice(web::Request& req, web::Response& res);

  // coin_log.cpp
  void CoinLog(web::Request& req, web::Response& res);
  void CoinLogCsv(web::Request& req, web::Response& res);
  void SalesCsv(web::Request& req, web::Response& res);
  void CreditUnclaimedCoins(web::Request& req, web::Response& res);
  // POST coin-log/held/credit and coin-log/held/refund {"mac"}: the owner
  // settles a phone's kept coins (BillingEngine::CreditKept, RefundKept).
  void CreditKeptCoins(web::Request& req, web::Response& res);
  void RefundKeptCoins(web::Request& req, web::Response& res);
  void ListCollections(web::Request& req, web::Response& res);
  void RecordCollection(web::Request& req, web::Response& res);
  void CollectionsCsv(web::Request& req, web::Response& res);

  // dev_coin.cpp
  void DevCoin(web::Request& req, web::Response& res);

 private:
  using SessionOp = std::function<Result<void>(SessionManager&, const std::string& mac)>;
  void runSessionOp(web::Request& req, web::Response& res, SessionOp op, std::string_view failed_log,
                    std::string_view public_text, std::string_view done_log);
  void setClientBlocked(web::Request& req, web::Response& res, bool blocked);
  // Puts the settings the running machine uses into effect: a changed
  // default download speed, and the time zone when `zone_sent`.
  void applyChangedSettings(const ConfigData& before, const ConfigData& after, bool zone_sent);

  template <class Entry>
  void listAccess(web::Response& res, const AccessListWords& list);
  template <class Entry>
  void addAccess(web::Request& req, web::Response& res, const AccessListWords& list);
  template <class Entry>
  void deleteAccess(web::Request& req, web::Response& res, const AccessListWords& list);

  Database& db_;
  SessionManager& sessionMgr_;
  BillingEngine& billing_;
  // Redemption belongs to the portal; the admin API writes voucher rows itself.
  [[maybe_unused]] VoucherService& vouchers_;
  NetworkManager& network_;
  FirewallManager& firewall_;
  Config& config_;
  const AdminOptions options_;
  LoginAttempts attempts_;
  DeviceNames device_names_;
};

}  // namespace quenlark::admin
