// Sessions and client devices. Every session change goes through the
// session manager; its refusals are answered by their kind with its own text.
#include <map>

#include "admin/admin_common.h"
#include "admin/admin_handler.h"
#include "core/logger.h"
#include "core/mac.h"
#include "core/record_store.h"
#include "core/json_body.h"
#include "sessions/session_math.h"

namespace quenlark::admin {
namespace {

// "?, ?, ?" for n parameters.
std::string Marks(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// The rows' clients, loaded with one query; a failed read leaves them unloaded.
void LoadClients(Database& db, std::vector<Session>& sessions) {
  // Without ids the query would read "IN ()", and there would be no session to fill.
  if (sessions.empty()) return;
  SqlParams ids;
  for (const auto& s : sessions) ids.push_back(ToSql(s.clientId));
  // There is one mark and one bound id per session, so both counts must stay equal. Two sessions
  // of the same client bind its id twice, which still selects the row once.
  auto clients = SelectRecords<Client>(db, "WHERE id IN (" + Marks(ids.size()) + ")", ids);
  if (!clients) return;
  std::map<int64_t, Client> by_id;
  for (auto& c : *clients) by_id.emplace(c.id, std::move(c));
  for (auto& s : sessions) {
    // The client is copied out of the map, not moved, because a later session may have the same
    // clientId.
    if (auto it = by_id.find(s.clientId); it != by_id.end()) s.client = it->second;
  }
}

}  // namespace

// Starts from the rows marked active, newest first, and attaches clients and device names. The
// session manager then decides which rows stay and supplies their counters.
void AdminHandler::ListSessions(web::Request&, web::Response& res) {
  auto sessions = SelectRecords<Session>(db_, "WHERE is_active = ? ORDER BY started_at DESC", {ToSql(true)});
  if (!sessions) {
    return web::WriteFailure(res, sessions.error(), "admin: failed to list sessions", "failed to list sessions");
  }
  LoadClients(db_, *sessions);
  // Must follow LoadClients. A session has no client here when that read failed or its client row
  // is absent, and it is then listed without a description.
  for (auto& s : *sessions) {
    if (s.client) device_names_.Describe(*s.client);
  }
  // The row holds the end a restart counts to and the bytes last saved; the
  // counters are in memory. A row the manager no longer holds has ended, its
  // write refused by a full card: the phone is offline, whatever the row says.
  std::erase_if(*sessions, [&](Session& s) {
    // The id is compared as well as the MAC: if the phone has a newer session, an older row with
    // the same MAC must not show that session's counters.
    auto live = sessionMgr_.GetActiveByMAC(s.mac);
    if (!live || live->SessionID != s.id) return true;
    ApplyLiveCounters(*live, s);
    return false;
  });
  web::writeJSON(res, 200, JsonList(*sessions));
}

// Shared body of the kick, pause and resume handlers: op gets the manager and the MAC from the
// path, and its failure is logged with failed_log and answered with public_text as the fallback
// wording. When PathMAC yields nothing, the request ends here with no further reply written.
void AdminHandler::runSessionOp(web::Request& req, web::Response& res, SessionOp op, std::string_view failed_log,
                                std::string_view public_text, std::string_view done_log) {
  auto mac = PathMAC(req, res);
  if (!mac) return;
  if (auto done = op(sessionMgr_, *mac); !done) {
    return web::WriteFailure(res, done.error(), failed_log, public_text, {{"mac", *mac}});
  }
  DefaultLog().Info(done_log, {{"mac", *mac}});
  WriteSuccess(res);
}

void AdminHandler::KickSession(web::Request& req, web::Response& res) {
  runSessionOp(req, res, &SessionManager::KickSession, "admin: kick failed", "failed to kick session",
               "admin: session kicked");
}

void AdminHandler::PauseSession(web::Request& req, web::Response& res) {
  // A lambda is needed because PauseSession also takes a reason, while op is called with just the
  // manager and the MAC. KickSession needs no extra argument and is passed directly.
  runSessionOp(
      req, res, [](SessionManager& m, const std::string& mac) { return m.PauseSession(mac, PauseReason::kOwner); },
      "admin: pause failed", "failed to pause session", "admin: session paused");
}

void AdminHandler::ResumeSession(web::Request& req, web::Response& res) {
  // Gives the same owner reason as the pause above, so the two handlers act as a pair.
  runSessionOp(
      req, res, [](SessionManager& m, const std::string& mac) { return m.ResumeSession(mac, PauseReason::kOwner); },
      "admin: resume failed", "failed to resume session", "admin: session resumed");
}

// Adds time, data or both to the session of the MAC in the path. The amounts are checked in full
// before the manager is called, so a refused request changes nothing.
void AdminHandler::ExtendSession(web::Request& req, web::Response& res) {
  auto mac = PathMAC(req, res);
  if (!mac) return;
  int32_t minutes = 0;
  int64_t data_mb = 0;
  JsonBody body(req.body);
  body.Int32("minutes", minutes);
  body.Int("dataMb", data_mb);
  if (!body.ok()) return WriteInvalidBody(res);
  // Data alone is a fine gift for a data session; otherwise time is needed.
  if (minutes < 0 || (minutes == 0 && data_mb <= 0)) return web::WriteError(res, 400, "minutes must be positive");
  // Must come before BytesOfMB, so that only amounts from 0 to kMaxDataMb are converted to bytes.
  if (data_mb < 0 || data_mb > kMaxDataMb) {
    return web::WriteError(res, 400, "data must be between 0 and 1048576 MB");
  }
  // The session counter holds seconds in 32 bits: more minutes cannot be added.
  if (minutes > INT32_MAX / 60) return WriteInvalidBody(res);

  if (auto done = sessionMgr_.ExtendSession(*mac, minutes, BytesOfMB(data_mb)); !done) {
    return web::WriteFailure(res, done.error(), "admin: extend failed", "failed to extend session",
                             {{"mac", *mac}, {"minutes", minutes}, {"dataMb", data_mb}});
  }
  DefaultLog().Info("admin: session extended", {{"mac", *mac}, {"minutes", minutes}, {"dataMb", data_mb}});
  WriteSuccess(res);
}

// Unlike the other session changes here, success is answered with the resulting voucher as JSON,
// since the owner needs its contents.
void AdminHandler::SessionToVoucher(web::Request& req, web::Response& res) {
  auto mac = PathMAC(req, res);
  if (!mac) return;
  auto voucher = sessionMgr_.SessionToVoucher(*mac);
  if (!voucher) {
    return web::WriteFailure(res, voucher.error(), "admin: session-to-voucher failed",
                             "failed to convert session to voucher", {{"mac", *mac}});
  }
  DefaultLog().Info("admin: session converted to voucher", {{"mac", *mac}});
  web::writeJSON(res, 200, ToJson(*voucher));
}

// The path names the device that has the session now, and newMac in the body the device that takes
// it over. The target's form is checked first, so a malformed address gets a 400 without reaching
// the manager.
void AdminHandler::TransferSession(web::Request& req, web::Response& res) {
  auto mac = PathMAC(req, res);
  if (!mac) return;
  std::string new_mac;
  std::string new_ip;
  JsonBody body(req.body);
  body.Text("newMac", new_mac);
  body.Text("newIp", new_ip);
  if (!body.ok()) return WriteInvalidBody(res);
  if (!IsValidMAC(new_mac)) return web::WriteError(res, 400, "invalid target MAC address");

  if (auto done = sessionMgr_.AutoTransferSession(*mac, new_mac, new_ip); !done) {
    return web::WriteFailure(res, done.error(), "admin: transfer session failed", "failed to transfer session",
                             {{"mac", *mac}, {"newMac", new_mac}});
  }
  DefaultLog().Info("admin: session transferred", {{"from", *mac}, {"to", new_mac}});
  WriteSuccess(res);
}

void AdminHandler::ListClients(web::Request& req, web::Response& res) {
  const Pagination page = parsePagination(req);
  const std::string customers = kCustomerClients;
  // The count uses the same filter as the page query below, so the total covers the whole list
  // that the pages divide up, not just the rows returned.
  const int64_t total = CountOrZero(db_, "SELECT COUNT(*) FROM clients " + customers);
  // LIMIT and OFFSET cut the page after sorting by last_seen. A client seen between two requests
  // can therefore move to another page.
  auto clients = SelectRecords<Client>(db_, customers + " ORDER BY last_seen DESC LIMIT ? OFFSET ?",
                                       {ToSql(page.limit), ToSql(page.Offset())});
  if (!clients) {
    return web::WriteFailure(res, clients.error(), "admin: failed to list clients", "failed to list clients");
  }
  for (auto& c : *clients) device_names_.Describe(c);
  web::writeJSON(res, 200, PageAnswer("clients", JsonList(*clients), total, page));
}

void AdminHandler::SetClientLabel(web::Request& req, web::Response& res) {
  auto mac = PathMAC(req, res);
  if (!mac) return;
  std::string label;
  JsonBody body(req.body);
  body.Text("label", label);
  if (!body.ok()) return WriteInvalidBody(res);
  // An empty string means the label is acceptable; otherwise the returned text is itself the 400
  // reply.
  if (const std::string fault = OwnerTextFault("name", 60, label); !fault.empty()) {
    return web::WriteError(res, 400, fault);
  }
  auto changed = db_.Exec("UPDATE clients SET label = ? WHERE mac = ?", {ToSql(label), ToSql(*mac)});
  if (!changed) {
    return web::WriteFailure(res, changed.error(), "admin: failed to save a phone's name", "failed to save the name",
                             {{"mac", *mac}});
  }
  // The update ran without error but matched no row, so this MAC has no client record. That is
  // told apart from the database failure above.
  if (*changed == 0) return web::WriteError(res, 404, "client not found");
  DefaultLog().Info("admin: client named", {{"mac", *mac}});
  WriteSuccess(res);
}

// Shared body of BlockClient and UnblockClient. The flag is saved first, and a failed write or an
// unknown MAC returns before any session is touched. Unblocking just changes the row: it starts or
// resumes no session.
void AdminHandler::setClientBlocked(web::Request& req, web::Response& res, bool blocked) {
  auto mac = PathMAC(req, res);
  if (!mac) return;
  // last_seen is set too, so a client that was just blocked or unblocked moves up in the order
  // ListClients uses.
  auto changed = db_.Exec("UPDATE clients SET is_blocked = ?, last_seen = ? WHERE mac = ?",
                          {ToSql(blocked), ToSql(options_.now()), ToSql(*mac)});
  if (!changed) {
    return web::WriteFailure(res, changed.error(),
                             blocked ? "admin: block client failed" : "admin: unblock client failed",
                             blocked ? "failed to block client" : "failed to unblock client", {{"mac", *mac}});
  }
  if (*changed == 0) return web::WriteError(res, 404, "client not found");
  // A device without a running session is simply not kicked.
  if (blocked) (void)sessionMgr_.KickSession(*mac);
  DefaultLog().Info(blocked ? "admin: client blocked" : "admin: client unblocked", {{"mac", *mac}});
  WriteSuccess(res);
}

void AdminHandler::BlockClient(web::Request& req, web::Response& res) { setClientBlocked(req, res, true); }

void AdminHandler::UnblockClient(web::Request& req, web::Response& res) { setClientBlocked(req, res, false); }

}  // namespace quenlark::admin
