// The first-boot setup wizard: GET "/setup" shows the set-up page and POST
// "/setup" takes one JSON request that sets the admin password, the
// machine's identity, the network and hotspot settings and the starting
// rates, changes the machine's network (NetworkManager::ApplyChange: the
// set-up script, then the running firewall, shaping and portal listener
// follow, or the change is undone) and marks the machine as set up
// (the setting `first_boot_complete`). Once set up, the page redirects to the
// admin login and every save is refused with 403.
//
// Every save must carry the machine's set-up code (SetupCode), and so must
// POST "/setup/password", which sets a new admin password for an owner who
// forgot it. Wrong codes are counted per guessing group (5 in 15 minutes:
// then 429 until the oldest leaves the window) and over all peers (past 20
// in 15 minutes each next attempt waits a growing delay of up to 30 s), with
// the wait in Retry-After and the message.
//
// Pages: at construction <base>/web/templates/portal/base.html is read, then
// every <base>/web/templates/setup/*.html; the page is "setup.html" inside
// the portal's base layout (see PageTemplate). A load failure is logged (Warn
// "setup: failed to load base template" or "setup: failed to load setup
// templates") and leaves the handler without a page: GET then answers 500
// "Internal server error".
//
// Thread-safety: both operations may run on any number of request threads.
// Saves are serialised by the handler's own mutex, held for the whole save
// (network script included) and re-checking first boot under it, so two
// saves sent at once cannot both complete; build one handler per process.
// The configuration's write lock is taken only while the request's values
// are copied in and the file is saved (never across the script).
//
// Nothing is stored before the network change has succeeded: a refused or
// failed change leaves the machine on first boot with its old settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/config.h"
#include "core/database.h"
#include "core/json_text.h"
#include "core/rate_table.h"
#include "core/result.h"
#include "core/thread_annotations.h"
#include "admin/login_attempts.h"
#include "network/network_manager.h"
#include "setup/setup_code.h"
#include "web/http.h"
#include "web/page_template.h"
#include "web/routes.h"

namespace quenlark::setup {

// One starting rate of the save request.
using SetupTimerRate = RatePrice;

// The save request. Every member may be absent; empty texts, a channel of 0
// and an empty rate list mean "leave as it is" (rates: use the built-in four).
// The starting rates take the place of the seeded ones while the rate table
// still holds those as seeding left them; otherwise they are added beside the
// owner's rates, leaving out any whose price an active rate already has.
struct SetupRequest {
  std::string setupCode;
  std::string adminPassword;
  std::string networkMode;
  std::string wanInterface;
  std::string wanType;
  std::string wanIp;
  std::string wanGateway;
  std::string wanDns;
  std::string lanInterface;
  std::string lanIp;
  std::string lanNetmask;
  std::string dhcpStart;
  std::string dhcpEnd;
  std::string ssid;
  std::string hotspotPassword;
  int64_t channel = 0;
  std::vector<SetupTimerRate> defaultRates;
  std::string machineName;
  std::string location;
  std::string timezone;
};

// Starting rates used when the request gives none, in this order.
const std::vector<SetupTimerRate>& BuiltInStartingRates();

// Decodes the body strictly: one JSON object; members matched by exact name,
// else without regard to letter case; unknown members ignored; null leaves a
// member as it was; a member of the wrong JSON type fails the whole body.
// Error: "invalid request body".
[[nodiscard]] Result<SetupRequest> DecodeSetupRequest(std::string_view body);

// The interface names, addresses and SSID of the request, in the wizard's
// order (LAN interface, WAN interface, LAN IP, WAN IP, WAN gateway, SSID),
// then the starting rates ("two starting rates have the same price (%.2f
// pesos)"); the first failing check's message. Empty values pass.
[[nodiscard]] Result<void> ValidateSetupRequest(const SetupRequest& request);

// Copies the request's non-empty texts (and a non-zero channel) to their
// configuration fields, the machine's name to the portal title as well;
// leaves every other field as it was.
void ApplySetupRequest(const SetupRequest& request, ConfigData& config);
// The same for the network section alone.
void ApplySetupNetwork(const SetupRequest& request, NetworkConfig& network);

// The configuration as page templates see it: sections and members under
// their record names (Machine.Name, Network.LAN.DHCPStart, Cloud.SupabaseURL).
Json ConfigTemplateData(const ConfigData& config);

class SetupHandler final : public web::SetupRoutes {
 public:
  // `base_dir` holds web/templates/portal and web/templates/setup. `db`,
  // `config`, `network` and `code` must outlive the handler. `now` is the
  // clock of the wrong-code counts.
  SetupHandler(Database& db, Config& config, const std::filesystem::path& base_dir, NetworkManager& network,
               SetupCode& code, admin::SteadyClock now = std::chrono::steady_clock::now);

  // GET and POST "/setup", POST "/setup/password", no middleware.
  void RegisterRoutes(web::Router& router) override;

  // 302 to "/admin/login" once set up; otherwise "setup.html" rendered with
  // `Config` (ConfigTemplateData) and `PortalName` "Quenlark Setup".
  void SetupPage(web::Request& req, web::Response& res);
  // The save; answers 200 {"redirect":"/admin","success":true,"warnings":[...]},
  // 403 once set up, 400 for a bad body or value, 500 when a step fails
  // (for the network change, with the script's or the command's words).
  void SaveSetup(web::Request& req, web::Response& res);
  // {"setupCode": "...", "newPassword": "..."}: the new admin password, and
  // a new token secret (every earlier login ends). 200 {"success":true},
  // 400 for a bad body or a weak password, 403 for a wrong code, 429 past the
  // limits. Allowed before and after set-up.
  void ResetPassword(web::Request& req, web::Response& res);

  bool HasPage() const { return page_ != nullptr; }

 private:
  void saveLocked(web::Request& req, web::Response& res) QL_REQUIRES(save_mu_);
  // Whether `typed` is the set-up code; writes the 403 or 429 answer when not.
  bool checkCode(web::Request& req, web::Response& res, std::string_view typed);

  Database& db_;
  Config& config_;
  NetworkManager& network_;
  SetupCode& code_;
  admin::LoginAttempts attempts_;  // wrong set-up codes
  std::unique_ptr<PageTemplate> page_;  // built by the constructor, then only read
  Mutex save_mu_;
};

}  // namespace quenlark::setup
