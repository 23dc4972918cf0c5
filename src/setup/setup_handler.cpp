#include "setup/setup_handler.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <string_view>
#include <system_error>

#include "core/logger.h"
#include "core/network_validation.h"
#include "core/password.h"
#include "core/record_store.h"
#include "core/records.h"
#include "core/schema.h"
#include "core/time_zone.h"
#include "web/middleware.h"
#include "core/json_body.h"
#include "core/tokens.h"

namespace quenlark::setup {

namespace {

constexpr std::string_view kPageName = "setup.html";
constexpr std::string_view kPortalName = "Quenlark Setup";
constexpr std::string_view kAlreadyCompleted = "setup already completed";
// Wrong set-up codes: five per peer in 15 minutes; past twenty from all
// peers together each further one waits longer, so a stranger slows the
// owner's wizard down by seconds, never locks it for the window.
constexpr admin::LoginLimits kCodeLimits{.window = std::chrono::minutes(15), .perPhone = 5, .overallFree = 20};

// Record names that are not the document key with its first letter raised.
const std::map<std::string, std::string, std::less<>>& RecordNameExceptions() {
  static const std::map<std::string, std::string, std::less<>> names = {
      {"wan", "WAN"},           {"lan", "LAN"},         {"ip", "IP"},         {"dns", "DNS"},
      {"dhcpStart", "DHCPStart"}, {"dhcpEnd", "DHCPEnd"}, {"ssid", "SSID"},     {"gpioPin", "GPIOPin"},
      {"supabaseUrl", "SupabaseURL"},
  };
  return names;
}

std::string RecordName(const std::string& key) {
  const auto& exceptions = RecordNameExceptions();
  if (auto it = exceptions.find(key); it != exceptions.end()) return it->second;
  std::string name = key;
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

Json WithRecordNames(const Json& value) {
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& [key, member] : value.items()) out[RecordName(key)] = WithRecordNames(member);
  return out;
}

// Every *.html of the setup folder must parse; the page is setup.html inside
// the base layout. nullptr (and no error) when the folder has no setup.html:
// requests for the page then take the render-failure path.
Result<std::unique_ptr<PageTemplate>> LoadSetupPages(const std::filesystem::path& base,
                                                     const std::filesystem::path& folder, const std::string& pattern) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".html") files.push_back(it->path());
  }
  if (files.empty()) return Fail("pattern matches no files: " + pattern);
  std::sort(files.begin(), files.end());
  for (const auto& file : files) QL_CHECK(PageTemplate::Check(file));
  const auto page = folder / kPageName;
  if (std::find(files.begin(), files.end(), page) == files.end()) return nullptr;
  return PageTemplate::Load(base, page);
}

std::unique_ptr<PageTemplate> LoadPage(const std::filesystem::path& base_dir) {
  const auto templates = base_dir / "web" / "templates";
  const auto base = templates / "portal" / "base.html";
  if (auto parsed = PageTemplate::Check(base); !parsed) {
    DefaultLog().Warn("setup: failed to load base template", {{"path", base.string()}, {"error", parsed.error().message()}});
    return nullptr;
  }
  const auto folder = templates / "setup";
  const std::string pattern = (folder / "*.html").string();
  auto page = LoadSetupPages(base, folder, pattern);
  if (!page) {
    DefaultLog().Warn("setup: failed to load setup templates", {{"path", pattern}, {"error", page.error().message()}});
    return nullptr;
  }
  return std::move(*page);
}

Result<SetupTimerRate> DecodeRate(const Json& item) {
  SetupTimerRate rate;
  JsonBody fields(item);
  fields.Number("amountPesos", rate.amountPesos);
  fields.Int("durationMins", rate.durationMins);
  if (!fields.ok()) return Fail(fields.error());
  return rate;
}

// Stores the starting rates, positions counted from 1, in one transaction
// with the removal of the seeded rates when the table still holds only those.
// A rate whose price an active rate already has is left out (Warn); a
// failure rolls the whole change back and is logged. Returns how many rates
// were asked for.
size_t SetStartingRates(Database& db, const std::vector<SetupTimerRate>& rates) {
  std::vector<double> left_out;
  auto stored = db.Transaction([&](Connection& conn) -> Result<void> {
    left_out.clear();
    if (QL_TRY(HoldsOnlySeededRates(conn))) QL_CHECK(conn.Exec("DELETE FROM timer_rates"));
    const Time now = Time::Now();
    for (size_t i = 0; i < rates.size(); ++i) {
      if (QL_TRY(ActivePriceTaken(conn, rates[i].amountPesos))) {
        left_out.push_back(rates[i].amountPesos);
        continue;
      }
      TimerRate row = StartingRateRow(rates[i], static_cast<int64_t>(i + 1));
      QL_CHECK(InsertRecord(conn, row, now));
    }
    return {};
  });
  if (!stored) {
    DefaultLog().Error("setup: failed to create timer rate", {{"error", stored.error().message()}});
    return rates.size();
  }
  for (double pesos : left_out) {
    DefaultLog().Warn("setup: starting rate left out, an active rate has its price", {{"pesos", pesos}});
  }
  return rates.size();
}

}  // namespace

const std::vector<SetupTimerRate>& BuiltInStartingRates() {
  static const std::vector<SetupTimerRate> rates = {{5.0, 30}, {10.0, 60}, {15.0, 120}, {20.0, 180}};
  return rates;
}

Result<SetupRequest> DecodeSetupRequest(std::string_view body) {
  JsonBody in(body);
  SetupRequest r;
  in.Text("setupCode", r.setupCode);
  in.Text("adminPassword", r.adminPassword);
  in.Text("networkMode", r.networkMode);
  in.Text("wanInterface", r.wanInterface);
  in.Text("wanType", r.wanType);
  in.Text("wanIp", r.wanIp);
  in.Text("wanGateway", r.wanGateway);
  in.Text("wanDns", r.wanDns);
  in.Text("lanInterface", r.lanInterface);
  in.Text("lanIp", r.lanIp);
  in.Text("lanNetmask", r.lanNetmask);
  in.Text("dhcpStart", r.dhcpStart);
  in.Text("dhcpEnd", r.dhcpEnd);
  in.Text("ssid", r.ssid);
  in.Text("hotspotPassword", r.hotspotPassword);
  in.Int("channel", r.channel);
  in.List("defaultRates", [&r](const Json& list) -> Result<void> {
    std::vector<SetupTimerRate> rates;
    for (const Json& item : list) rates.push_back(QL_TRY(DecodeRate(item)));
    r.defaultRates = std::move(rates);
    return {};
  });
  in.Text("machineName", r.machineName);
  in.Text("location", r.location);
  in.Text("timezone", r.timezone);
  if (!in.ok()) return Fail(std::string(kInvalidRequestBody));
  return r;
}

Result<void> ValidateSetupRequest(const SetupRequest& r) {
  QL_CHECK(validateNetworkInterface(r.lanInterface, "LAN interface"));
  QL_CHECK(validateNetworkInterface(r.wanInterface, "WAN interface"));
  QL_CHECK(validateIPv4(r.lanIp, "LAN IP"));
  QL_CHECK(validateWANAddress(r.wanIp, "WAN IP"));
  QL_CHECK(validateIP(r.wanGateway, "WAN gateway"));
  QL_CHECK(validateSSID(r.ssid));
  // The conversion of coins takes each price once: a repeated one means nothing.
  if (auto repeated = RepeatedPrice(r.defaultRates)) {
    return Fail("two starting rates have the same price (" + PriceText(*repeated) + " pesos)", ErrorKind::kInvalid);
  }
  // Empty keeps the configured zone.
  if (!r.timezone.empty()) QL_CHECK(ValidateTimeZone(r.timezone));
  return {};
}

namespace {

void CopyIfSet(const std::string& value, std::string& field) {
  if (!value.empty()) field = value;
}

}  // namespace

void ApplySetupNetwork(const SetupRequest& r, NetworkConfig& n) {
  const auto copy = CopyIfSet;
  copy(r.networkMode, n.Mode);
  copy(r.wanInterface, n.WAN.Interface);
  copy(r.wanType, n.WAN.Type);
  copy(r.wanIp, n.WAN.IP);
  copy(r.wanGateway, n.WAN.Gateway);
  copy(r.wanDns, n.WAN.DNS);
  copy(r.lanInterface, n.LAN.Interface);
  copy(r.lanIp, n.LAN.IP);
  copy(r.lanNetmask, n.LAN.Netmask);
  copy(r.dhcpStart, n.LAN.DHCPStart);
  copy(r.dhcpEnd, n.LAN.DHCPEnd);
  copy(r.ssid, n.Hotspot.SSID);
  copy(r.hotspotPassword, n.Hotspot.Password);
  if (r.channel != 0) n.Hotspot.Channel = r.channel;
}

void ApplySetupRequest(const SetupRequest& r, ConfigData& c) {
  const auto copy = CopyIfSet;
  ApplySetupNetwork(r, c.Network);
  copy(r.machineName, c.Machine.Name);
  // No owner has chosen a portal title before the first save: the machine's
  // name greets customers until one is set in the admin app.
  copy(r.machineName, c.Portal.Title);
  copy(r.location, c.Machine.Location);
  copy(r.timezone, c.Machine.Timezone);
}

Json ConfigTemplateData(const ConfigData& config) { return WithRecordNames(EncodeConfig(config)); }

SetupHandler::SetupHandler(Database& db, Config& config, const std::filesystem::path& base_dir,
                           NetworkManager& network, SetupCode& code, admin::SteadyClock now)
    : db_(db),
      config_(config),
      network_(network),
      code_(code),
      attempts_(kCodeLimits, std::move(now)),
      page_(LoadPage(base_dir)) {}

void SetupHandler::RegisterRoutes(web::Router& router) {
  router.Get("/setup", [this](web::Request& q, web::Response& s) { SetupPage(q, s); });
  router.Post("/setup", [this](web::Request& q, web::Response& s) { SaveSetup(q, s); });
  router.Post("/setup/password", [this](web::Request& q, web::Response& s) { ResetPassword(q, s); });
}

bool SetupHandler::checkCode(web::Request& req, web::Response& res, std::string_view typed) {
  // The TCP peer, never a forwarded-for header: a guesser must not choose
  // the group its attempts are counted against.
  const auto begun = attempts_.Begin(admin::GuessingPhone("", req.RemoteHost()));
  if (const auto* refusal = std::get_if<admin::LoginAttempts::Refusal>(&begun)) {
    const int64_t secs = refusal->retry_after.count();
    res.headers.Set("Retry-After", std::to_string(secs));
    const int64_t mins = (secs + 59) / 60;
    const std::string wait = secs < 60 ? std::to_string(secs) + (secs == 1 ? " second" : " seconds")
                                       : std::to_string(mins) + (mins == 1 ? " minute" : " minutes");
    web::WriteError(res, 429, "Too many wrong set-up codes. Wait " + wait + ", then try again.");
    return false;
  }
  const auto& attempt = std::get<admin::LoginAttempts::Attempt>(begun);
  if (code_.Matches(typed)) {
    attempts_.Succeeded(attempt);
    return true;
  }
  DefaultLog().Warn("setup: wrong set-up code", {{"peer", req.RemoteHost()}});
  web::WriteError(res, 403,
                  typed.empty() ? "Type the set-up code. It is shown on the board's console and kept in " +
                                      code_.file().string() + "."
                                : "That is not this machine's set-up code. Check it on the board's console or in " +
                                      code_.file().string() + ".");
  return false;
}

void SetupHandler::SetupPage(web::Request&, web::Response& res) {
  if (!IsFirstBoot(db_)) return res.Redirect(302, "/admin/login");

  Json rates = Json::array();
  for (const auto& rate : BuiltInStartingRates()) {
    rates.push_back(SortedDict({{"AmountPesos", rate.amountPesos}, {"DurationMins", rate.durationMins}}));
  }
  Json data = Json::object();
  data["Config"] = ConfigTemplateData(config_.Snapshot());
  data["PortalName"] = kPortalName;
  // The wizard speaks English only: the page says so and offers no switch.
  data["Lang"] = "en";
  data["NoLangSwitch"] = true;
  // The form's rate table starts from the rates a save without any would add.
  data["StartingRates"] = std::move(rates);
  // Every zone the board knows: the wizard refuses any other.
  data["TimeZones"] = ListTimeZones();

  auto html = page_ ? page_->Render(data) : Result<std::string>(Fail("template \"setup.html\" is not loaded"));
  if (!html) {
    DefaultLog().Error("setup: template render failed", {{"error", html.error().message()}});
    return web::WritePlainError(res, 500, "Internal server error");
  }
  res.Send(200, "text/html; charset=utf-8", std::move(*html));
}

void SetupHandler::SaveSetup(web::Request& req, web::Response& res) {
  // Only the wizard's own page may save: another site's page can send a
  // plain-text or form post to this address, but it cannot set a JSON
  // content type without a preflight, nor forge its Origin.
  if (!web::SameOrigin(req)) return web::WriteError(res, 403, "cross-origin request refused");
  if (!web::IsJsonContentType(req.Header("Content-Type"))) {
    return web::WriteError(res, 415, "content type must be application/json");
  }
  if (!IsFirstBoot(db_)) return web::WriteError(res, 403, kAlreadyCompleted);
  MutexLock lock(save_mu_);
  // A save that waited here may have been overtaken by one that completed.
  if (!IsFirstBoot(db_)) return web::WriteError(res, 403, kAlreadyCompleted);
  saveLocked(req, res);
}

void SetupHandler::saveLocked(web::Request& req, web::Response& res) {
  auto request = DecodeSetupRequest(req.body);
  if (!request) return web::WriteError(res, 400, request.error().message());
  if (!checkCode(req, res, request->setupCode)) return;
  if (auto valid = ValidateSetupRequest(*request); !valid) return web::WriteError(res, 400, valid.error().message());
  if (request->adminPassword.empty()) return web::WriteError(res, 400, "admin password is required");
  if (auto strong = ValidateNewPassword(request->adminPassword); !strong) {
    return web::WriteError(res, 400, strong.error().message());
  }

  auto hash = HashPassword(request->adminPassword);
  if (!hash) {
    return web::WriteFailure(res, hash.error(), "setup: failed to hash password", "failed to hash password");
  }
  // The network first: a refused or failed change must leave nothing stored.
  auto network = network_.ApplyChange([&](NetworkConfig& n) { ApplySetupNetwork(*request, n); });
  if (!network) {
    return web::WriteFailure(res, network.error(), "setup: network set-up failed",
                             "network set-up failed: " + network.error().message());
  }

  if (auto stored = SetSetting(db_, "admin_password_hash", *hash, "auth"); !stored) {
    return web::WriteFailure(res, stored.error(), "setup: failed to save password", "failed to save password");
  }

  // Written back even when nothing changed; a failed save keeps the new
  // values in memory.
  if (auto saved = config_.Edit([&](ConfigData& data) { ApplySetupRequest(*request, data); }); !saved) {
    return web::WriteFailure(res, saved.error(), "setup: failed to save config", "failed to save config");
  }
  // Local times follow the owner's zone from this save on, without a restart.
  if (!request->timezone.empty()) {
    if (auto zone = SetLocalTimeZone(request->timezone); !zone) {
      DefaultLog().Warn("setup: time zone not applied", {{"error", zone.error().message()}});
    }
  }

  const size_t rates =
      SetStartingRates(db_, request->defaultRates.empty() ? BuiltInStartingRates() : request->defaultRates);

  if (auto done = SetSetting(db_, "first_boot_complete", "true", "system"); !done) {
    return web::WriteFailure(res, done.error(), "setup: failed to set first_boot_complete",
                             "failed to complete setup");
  }

  DefaultLog().Info("setup: initial configuration complete",
                    {{"machine", request->machineName}, {"mode", request->networkMode}, {"rates", rates}});
  web::writeJSON(res, 200, SortedDict({{"redirect", "/admin"}, {"success", true}, {"warnings", *network}}));
}

void SetupHandler::ResetPassword(web::Request& req, web::Response& res) {
  if (!web::SameOrigin(req)) return web::WriteError(res, 403, "cross-origin request refused");
  if (!web::IsJsonContentType(req.Header("Content-Type"))) {
    return web::WriteError(res, 415, "content type must be application/json");
  }
  std::string typed;
  std::string next;
  JsonBody body(req.body);
  body.Text("setupCode", typed);
  body.Text("newPassword", next);
  if (!body.ok()) return web::WriteError(res, 400, std::string(kInvalidRequestBody));
  if (!checkCode(req, res, typed)) return;
  if (next.empty()) return web::WriteError(res, 400, "Type the new admin password.");
  if (auto strong = ValidateNewPassword(next); !strong) return web::WriteError(res, 400, strong.error().message());
  auto hash = HashPassword(next);
  if (!hash) {
    return web::WriteFailure(res, hash.error(), "setup: failed to hash password", "failed to hash password");
  }
  // Whoever held the old password is signed out: tokens signed before are refused.
  const std::string secret = GenerateUUID();
  if (auto rotated = config_.Edit([&](ConfigData& c) { c.Admin.Secret = secret; }); !rotated) {
    return web::WriteFailure(res, rotated.error(), "setup: failed to save config", "failed to save config");
  }
  if (auto stored = SetSetting(db_, "admin_password_hash", *hash, "auth"); !stored) {
    return web::WriteFailure(res, stored.error(), "setup: failed to save password", "failed to save password");
  }
  DefaultLog().Info("setup: admin password reset with the set-up code");
  web::writeJSON(res, 200, SortedDict({{"success", true}}));
}

}  // namespace quenlark::setup
