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
  // Acknowledged only once the coin is stored.
  if (auto stored = billing_.HandleSlotCoin(pesos, {.slot = unit}); !stored) {
    return web::WriteInternalError(res, stored.error(), "admin: dev coin not stored", "failed to store coin",
                                   {{"pesos", pesos}});
  }
  WriteSuccess(res);
}

}  // namespace quenlark::admin
