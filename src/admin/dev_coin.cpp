// The development coin: on a machine in development mode the owner can drop
// a coin without an acceptor. It takes exactly the acceptor's path, so the
// coin goes to whoever claimed the slot and is summed like a real one.
#include <cmath>

#include "admin/admin_common.h"
#include "admin/admin_handler.h"
#include "core/logger.h"
#include "core/json_body.h"
#include "core/record_store.h"

namespace quenlark::admin {

void AdminHandler::DevCoin(web::Request& req, web::Response& res) {
  double pesos = 0;
  std::string unit;  // a unit's slot, as if the unit had sent the coin
  JsonBody body(req.body);
  body.Number("pesos", pesos);
  body.Text("unit", unit);
  if (!body.ok()) return WriteInvalidBody(res);
  if (!(pesos > 0) || !std::isfinite(pesos)) return web::WriteError(res, 400, "pesos must be positive");
  if (!unit.empty()) {
    auto known = SelectRecord<Unit>(db_, "WHERE name = ?", {ToSql(unit)});
    if (!known || !*known) return web::WriteError(res, 400, "no such unit");
  }
  DefaultLog().Info("admin: dev coin inserted", {{"pesos", pesos}, {"unit", unit}});
  // Taken as the acceptor's coin is: one the card refuses is held and stored
  // later. Without an id it is never a repeat.
  (void)billing_.HandleSlotCoin(pesos, {.slot = unit});
  WriteSuccess(res);
}

}  // namespace quenlark::admin
