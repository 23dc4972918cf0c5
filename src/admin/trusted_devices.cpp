// Trusted devices: MACs the owner lets through without a session. The row
// is the record; the firewall's trusted set follows it (and is filled from
// the rows at start).
#include "admin/admin_common.h"
#include "admin/admin_handler.h"
#include "core/json_body.h"
#include "core/logger.h"
#include "core/mac.h"
#include "core/record_store.h"

namespace quenlark::admin {
namespace {

constexpr size_t kMaxNoteChars = 100;

}  // namespace

void AdminHandler::ListTrustedDevices(web::Request&, web::Response& res) {
  auto rows = SelectRecords<TrustedDevice>(db_, "ORDER BY id");
  if (!rows) {
    return web::WriteFailure(res, rows.error(), "admin: failed to list trusted devices",
                             "failed to list trusted devices");
  }
  web::writeJSON(res, 200, JsonList(*rows));
}

// Checks the input, stores the row, then updates the firewall. A firewall failure is logged as a
// warning and the answer is still 201, because the row is the lasting record.
void AdminHandler::AddTrustedDevice(web::Request& req, web::Response& res) {
  TrustedDevice device;
  JsonBody body(req.body);
  body.Text("mac", device.mac);
  body.Text("note", device.note);
  if (!body.ok()) return WriteInvalidBody(res);
  if (!IsValidMAC(device.mac)) return web::WriteError(res, 400, "invalid MAC address");
  // The returned text is both verdict and reply: empty means the note is acceptable within
  // kMaxNoteChars.
  if (const std::string fault = OwnerTextFault("note", kMaxNoteChars, device.note); !fault.empty()) {
    return web::WriteError(res, 400, fault);
  }
  // Has to happen before the lookup and the insert, so both use the same spelling of the address
  // and a known device written differently is still found.
  device.mac = NormalizeMAC(device.mac);

  // The outer test is for a query that worked, the inner one for a row that was found; both are
  // needed to report a duplicate.
  auto existing = SelectRecord<TrustedDevice>(db_, "WHERE mac = ?", {ToSql(device.mac)});
  if (existing && *existing) return web::WriteError(res, 409, "device is already trusted");
  if (auto inserted = InsertRecord(db_, device, options_.now()); !inserted) {
    return web::WriteFailure(res, inserted.error(), "admin: failed to add trusted device",
                             "failed to add trusted device");
  }
  if (auto fw = firewall_.AddTrustedMAC(device.mac); !fw) {
    DefaultLog().Warn("admin: failed to add trusted device to firewall",
                      {{"mac", device.mac}, {"error", fw.error().message()}});
  }
  DefaultLog().Info("admin: trusted device added", {{"mac", device.mac}});
  web::writeJSON(res, 201, ToJson(device));
}

// Deletes the row before touching the firewall, so when the delete fails the device keeps both its
// row and its access.
void AdminHandler::DeleteTrustedDevice(web::Request& req, web::Response& res) {
  auto id = PathID(req, res, "invalid ID");
  if (!id) return;
  // The request gives just an id, but the firewall removes by MAC. The row is therefore read while
  // it still exists.
  auto row = SelectRecord<TrustedDevice>(db_, "WHERE id = ?", {ToSql(*id)});
  if (!row || !*row) return web::WriteError(res, 404, "entry not found");
  const std::string mac = (*row)->mac;
  if (auto deleted = db_.Exec("DELETE FROM trusted_devices WHERE id = ?", {ToSql(*id)}); !deleted) {
    return web::WriteFailure(res, deleted.error(), "admin: failed to delete trusted device",
                             "failed to delete trusted device", {{"id", *id}});
  }
  // The row is already gone at this point, so a firewall failure is logged and does not turn the
  // answer into an error.
  if (auto fw = firewall_.RemoveTrustedMAC(mac); !fw) {
    DefaultLog().Warn("admin: failed to remove trusted device from firewall",
                      {{"mac", mac}, {"error", fw.error().message()}});
  }
  DefaultLog().Info("admin: trusted device removed", {{"id", *id}, {"mac", mac}});
  WriteSuccess(res);
}

}  // namespace quenlark::admin
