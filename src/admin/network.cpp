// Network set-up, settings and the two access lists (walled garden and
// blocked sites).
#include <algorithm>
#include <functional>

#include "admin/admin_common.h"
#include "admin/admin_handler.h"
#include "core/logger.h"
#include "core/network_validation.h"
#include "core/record_store.h"
#include "core/schema.h"
#include "core/time_zone.h"
#include "core/json_body.h"
#include "core/number.h"
#include "sessions/away_detector.h"

namespace quenlark::admin {
namespace {

// Settings the owner may not write here: the password hash and the wizard's mark.
// The portal's pictures are shown here but set only by their upload.
bool IsProtectedSetting(std::string_view key) {
  return key == "admin_password_hash" || key == "first_boot_complete" || key == "portal_logo" ||
         key == "portal_background" || key == kClockMarkSetting;
}

// Settings keys mirrored into the configuration. Each value passes the same
// check as where the value is set elsewhere (the network form's for the
// SSID) before anything is saved: a bad value written here would reach the
// network script at the next boot. Each setter reports whether it changed a
// field.
struct SettingMirror {
  std::string_view key;
  std::function<bool(ConfigData&, const std::string&)> set;
  std::function<Result<void>(const std::string&)> check;
};

Result<void> CheckKbps(const std::string& value) {
  const auto n = ParseInteger(value);
  if (!n || *n < 0 || *n > 10'000'000) return Fail("speeds must be a number of kbit/s from 0 to 10000000");
  return {};
}

// A name shown to people (the portal title, the machine's name): one line of
// at most 100 bytes. `what` names it in the refusal.
std::function<Result<void>(const std::string&)> CheckShownName(std::string what) {
  return [what = std::move(what)](const std::string& value) -> Result<void> {
    if (value.size() > 100) return Fail(what + " must be at most 100 characters");
    for (char c : value) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return Fail(what + " contains a control character");
    }
    return {};
  };
}

Result<void> CheckSwitch(const std::string& value) {
  if (value != "true" && value != "false") return Fail("portal switches must be true or false");
  return {};
}

bool SetKbps(int64_t& field, const std::string& value) {
  auto n = ParseInteger(value);
  if (!n) return false;
  field = *n;
  return true;
}

const std::vector<SettingMirror>& SettingMirrors() {
  static const std::vector<SettingMirror> mirrors = {
      {"portal_name", [](ConfigData& c, const std::string& v) { return c.Portal.Title = v, true; },
       CheckShownName("portal name")},
      {"machine_name", [](ConfigData& c, const std::string& v) { return c.Machine.Name = v, true; },
       CheckShownName("machine name")},
      {"portal_show_rates", [](ConfigData& c, const std::string& v) { return c.Portal.ShowRates = v == "true", true; },
       CheckSwitch},
      {"portal_show_voucher",
       [](ConfigData& c, const std::string& v) { return c.Portal.ShowVoucher = v == "true", true; }, CheckSwitch},
      {"ssid", [](ConfigData& c, const std::string& v) { return c.Network.Hotspot.SSID = v, true; },
       [](const std::string& v) { return validateSSID(v); }},
      {"global_up_kbps", [](ConfigData& c, const std::string& v) { return SetKbps(c.Bandwidth.DefaultUpKbps, v); },
       CheckKbps},
      {"default_user_up_kbps", [](ConfigData& c, const std::string& v) { return SetKbps(c.Bandwidth.DefaultUpKbps, v); },
       CheckKbps},
      {"global_down_kbps",
       [](ConfigData& c, const std::string& v) { return SetKbps(c.Bandwidth.DefaultDownKbps, v); }, CheckKbps},
      {"default_user_down_kbps",
       [](ConfigData& c, const std::string& v) { return SetKbps(c.Bandwidth.DefaultDownKbps, v); }, CheckKbps},
      {"timezone", [](ConfigData& c, const std::string& v) { return c.Machine.Timezone = v, true; },
       [](const std::string& v) { return ValidateTimeZone(v); }},
  };
  return mirrors;
}

}  // namespace

void AdminHandler::GetNetwork(web::Request&, web::Response& res) {
  auto status = network_.GetStatus();
  if (!status) {
    return web::WriteFailure(res, status.error(), "admin: failed to get network status",
                             "failed to get network status");
  }
  Json config = EncodeConfig(config_.Snapshot())["network"];
  web::writeJSON(res, 200, SortedDict({{"config", std::move(config)}, {"status", ToJson(*status)}}));
}

void AdminHandler::ApplyNetwork(web::Request& req, web::Response& res) {
  NetworkConfig net;
  JsonBody body(req.body);
  body.Text("mode", net.Mode);
  body.Object("wan", [&](const Json& o) { return DecodeWAN(o, net.WAN); });
  body.Object("lan", [&](const Json& o) { return DecodeLAN(o, net.LAN); });
  body.Object("hotspot", [&](const Json& o) { return DecodeHotspot(o, net.Hotspot); });
  if (!body.ok()) return WriteInvalidBody(res);

  // The sections are taken whole: a member left out of the body is cleared.
  auto applied = network_.ApplyChange([&](NetworkConfig& c) { c = net; });
  if (!applied) {
    // The owner sees why: the script's or the command's own words.
    return web::WriteFailure(res, applied.error(), "admin: failed to apply network config",
                             "failed to apply network config: " + applied.error().message());
  }
  DefaultLog().Info("admin: network config applied", {{"mode", net.Mode}});
  web::writeJSON(res, 200, SortedDict({{"success", "true"}, {"warnings", *applied}}));
}

void AdminHandler::GetSettings(web::Request&, web::Response& res) {
  const ConfigData c = config_.Snapshot();
  Json out = Json::object();
  out["portal_name"] = c.Portal.Title;
  out["machine_name"] = c.Machine.Name;
  out["portal_show_rates"] = c.Portal.ShowRates ? "true" : "false";
  out["portal_show_voucher"] = c.Portal.ShowVoucher ? "true" : "false";
  out["portal_logo"] = c.Portal.Logo;
  out["portal_background"] = c.Portal.Background;
  out["ssid"] = c.Network.Hotspot.SSID;
  out["global_down_kbps"] = c.Bandwidth.DefaultDownKbps;
  out["global_up_kbps"] = c.Bandwidth.DefaultUpKbps;
  out["default_user_down_kbps"] = c.Bandwidth.DefaultDownKbps;
  out["default_user_up_kbps"] = c.Bandwidth.DefaultUpKbps;

  auto rows = SelectRecords<Settings>(db_, "");
  if (!rows) {
    return web::WriteFailure(res, rows.error(), "admin: failed to list settings", "failed to list settings");
  }
  for (const auto& row : *rows) {
    if (row.key != "admin_password_hash") out[row.key] = row.value;
  }
  // The zone in effect: the wizard sets it in the configuration only.
  out["timezone"] = c.Machine.Timezone;
  SortKeys(out);
  web::writeJSON(res, 200, out);
}

namespace {

// Settings the running machine reads (not mirrored into the configuration):
// a value it could not use is refused before anything is stored.
Result<void> CheckStoredSetting(const std::string& key, const std::string& value) {
  if (key == "coinslot_claim_secs" && !value.empty()) {
    const auto secs = ParseInteger(value, IntegerSyntax::kDigitsOnly);
    if (!secs || *secs < kMinCoinSlotClaimSecs || *secs > kMaxCoinSlotClaimSecs) {
      return Fail("coinslot_claim_secs must be a number of seconds from " + std::to_string(kMinCoinSlotClaimSecs) +
                  " to " + std::to_string(kMaxCoinSlotClaimSecs));
    }
  }
  if (key == kVenueInfoURLSetting && !value.empty()) QL_CHECK(validateWebURL(value));
  QL_CHECK(CheckPowerCutSetting(key, value));
  return CheckAwayPauseSetting(key, value);
}

}  // namespace

// What the running machine takes from the settings applies now, not at the next start.
void AdminHandler::applyChangedSettings(const ConfigData& before, const ConfigData& after, bool zone_sent) {
  // A new default speed reaches the phones online at the default.
  const int64_t down_kbps = after.Bandwidth.DefaultDownKbps;
  if (down_kbps != before.Bandwidth.DefaultDownKbps && options_.applyDefaultDownKbps) {
    if (auto applied = options_.applyDefaultDownKbps(down_kbps); !applied) {
      DefaultLog().Error("admin: failed to apply the default speed", {{"error", applied.error().message()}});
    }
  }
  // Applied whenever it is sent, changed or not: the zone may not have
  // applied at start (a zone database installed since, say).
  if (zone_sent) {
    const std::string& zone = after.Machine.Timezone;
    if (auto applied = SetLocalTimeZone(zone); !applied) {
      DefaultLog().Error("admin: failed to apply the time zone", {{"error", applied.error().message()}});
    } else {
      DefaultLog().Info("admin: time zone applied", {{"zone", zone}});
    }
  }
}

void AdminHandler::UpdateSettings(web::Request& req, web::Response& res) {
  JsonBody body(req.body);
  if (!body.ok()) return WriteInvalidBody(res);
  std::vector<std::pair<std::string, std::string>> settings;
  for (const auto& [key, value] : body.object().items()) {
    if (!value.is_string()) return WriteInvalidBody(res);
    if (!IsProtectedSetting(key)) settings.emplace_back(key, value.get<std::string>());
  }
  for (const auto& [key, value] : settings) {
    if (auto valid = CheckStoredSetting(key, value); !valid) return web::WriteError(res, 400, valid.error().message());
    for (const auto& mirror : SettingMirrors()) {
      if (mirror.key != key) continue;
      if (auto valid = mirror.check(value); !valid) return web::WriteError(res, 400, valid.error().message());
    }
  }

  const ConfigData before = config_.Snapshot();
  // The file is written only when a mirrored key took a value.
  auto saved = config_.EditIfChanged([&](ConfigData& data) {
    bool changed = false;
    for (const auto& [key, value] : settings) {
      for (const auto& mirror : SettingMirrors()) {
        if (mirror.key == key) changed = mirror.set(data, value) || changed;
      }
    }
    return changed;
  });
  // The settings rows are still written: the answer does not depend on the file.
  if (!saved) DefaultLog().Error("admin: failed to save config", {{"error", saved.error().message()}});
  const bool zone_sent = std::ranges::any_of(settings, [](const auto& kv) { return kv.first == "timezone"; });
  applyChangedSettings(before, config_.Snapshot(), zone_sent);

  for (const auto& [key, value] : settings) {
    if (auto stored = SetSetting(db_, key, value, "general"); !stored) {
      return web::WriteFailure(res, stored.error(), "admin: failed to update setting",
                               "failed to update setting: " + key, {{"key", key}});
    }
  }
  DefaultLog().Info("admin: settings updated", {{"count", settings.size()}});
  WriteSuccess(res);
}

void AdminHandler::GetTimeZones(web::Request&, web::Response& res) {
  web::writeJSON(res, 200, Json(ListTimeZones()));
}

// ---- Access lists ------------------------------------------------------
// The walled garden and the blocked sites differ only in table, firewall
// set and words. Error answers are their log lines without "admin: ".

struct AccessListWords {
  std::string_view listFailed;
  std::string_view addFailed;
  std::string_view fwAddFailed;
  std::string_view added;
  std::string_view deleteFailed;
  std::string_view fwRemoveFailed;
  std::string_view deleted;
  Result<void> (FirewallManager::*add)(const std::string&);
  Result<void> (FirewallManager::*remove)(const std::string&);
};

namespace {

std::string Logged(std::string_view answer) { return "admin: " + std::string(answer); }

}  // namespace

template <class Entry>
void AdminHandler::listAccess(web::Response& res, const AccessListWords& list) {
  auto rows = SelectRecords<Entry>(db_, "");
  if (!rows) {
    return web::WriteFailure(res, rows.error(), Logged(list.listFailed), list.listFailed);
  }
  web::writeJSON(res, 200, JsonList(*rows));
}

template <class Entry>
void AdminHandler::addAccess(web::Request& req, web::Response& res, const AccessListWords& list) {
  Entry entry;
  JsonBody body(req.body);
  body.Text("domain", entry.domain);
  if (!body.ok()) return WriteInvalidBody(res);
  if (entry.domain.empty()) return web::WriteError(res, 400, "domain is required");
  // The name goes to the resolver and is shown back to the owner: only a host name.
  if (auto valid = validateDomainName(entry.domain); !valid) return web::WriteError(res, 400, valid.error().message());

  // Only the first address found now is ever put into the firewall.
  const std::vector<std::string> addresses = options_.resolve(entry.domain);
  entry.ip = addresses.empty() ? "" : addresses.front();
  entry.isActive = true;
  if (auto inserted = InsertRecord(db_, entry); !inserted) {
    return web::WriteFailure(res, inserted.error(), Logged(list.addFailed), list.addFailed);
  }
  if (!entry.ip.empty()) {
    if (auto fw = (firewall_.*list.add)(entry.ip); !fw) {
      DefaultLog().Warn(list.fwAddFailed, {{"ip", entry.ip}, {"error", fw.error().message()}});
    }
  }
  DefaultLog().Info(list.added, {{"domain", entry.domain}, {"ip", entry.ip}});
  web::writeJSON(res, 201, ToJson(entry));
}

template <class Entry>
void AdminHandler::deleteAccess(web::Request& req, web::Response& res, const AccessListWords& list) {
  auto id = PathID(req, res, "invalid ID");
  if (!id) return;
  auto row = SelectRecord<Entry>(db_, "WHERE id = ?", {ToSql(*id)});
  if (!row || !*row) return web::WriteError(res, 404, "entry not found");
  const Entry& entry = **row;

  if (auto deleted = db_.Exec(std::string("DELETE FROM ") + Entry::kTable + " WHERE id = ?", {ToSql(*id)}); !deleted) {
    return web::WriteFailure(res, deleted.error(), Logged(list.deleteFailed), list.deleteFailed, {{"id", *id}});
  }
  if (!entry.ip.empty()) {
    if (auto fw = (firewall_.*list.remove)(entry.ip); !fw) {
      DefaultLog().Warn(list.fwRemoveFailed, {{"ip", entry.ip}, {"error", fw.error().message()}});
    }
  }
  DefaultLog().Info(list.deleted, {{"id", *id}, {"domain", entry.domain}});
  WriteSuccess(res);
}

namespace {

const AccessListWords kWalledGarden{
    .listFailed = "failed to list walled garden",
    .addFailed = "failed to add walled garden entry",
    .fwAddFailed = "admin: failed to add walled garden IP to firewall",
    .added = "admin: walled garden entry added",
    .deleteFailed = "failed to delete walled garden entry",
    .fwRemoveFailed = "admin: failed to remove walled garden IP from firewall",
    .deleted = "admin: walled garden entry deleted",
    .add = &FirewallManager::AddWalledGardenIP,
    .remove = &FirewallManager::RemoveWalledGardenIP,
};

const AccessListWords kSiteBlocks{
    .listFailed = "failed to list site blocks",
    .addFailed = "failed to add site block",
    .fwAddFailed = "admin: failed to add blocked site IP to firewall",
    .added = "admin: site block added",
    .deleteFailed = "failed to delete site block",
    .fwRemoveFailed = "admin: failed to remove blocked site IP from firewall",
    .deleted = "admin: site block deleted",
    .add = &FirewallManager::AddBlockedDomainIP,
    .remove = &FirewallManager::RemoveBlockedDomainIP,
};

}  // namespace

void AdminHandler::ListWalledGarden(web::Request&, web::Response& res) { listAccess<WalledGarden>(res, kWalledGarden); }
void AdminHandler::AddWalledGarden(web::Request& req, web::Response& res) {
  addAccess<WalledGarden>(req, res, kWalledGarden);
}
void AdminHandler::DeleteWalledGarden(web::Request& req, web::Response& res) {
  deleteAccess<WalledGarden>(req, res, kWalledGarden);
}
void AdminHandler::ListSiteBlocks(web::Request&, web::Response& res) { listAccess<SiteBlock>(res, kSiteBlocks); }
void AdminHandler::AddSiteBlock(web::Request& req, web::Response& res) { addAccess<SiteBlock>(req, res, kSiteBlocks); }
void AdminHandler::DeleteSiteBlock(web::Request& req, web::Response& res) {
  deleteAccess<SiteBlock>(req, res, kSiteBlocks);
}

}  // namespace quenlark::admin
