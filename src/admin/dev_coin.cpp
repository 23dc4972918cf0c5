// The development coin: on a machine in development mode the owner can drop
// a coin without an acceptor. It takes exactly the acceptor's path, so the
// coin goes to whoever claimed the slot and is summed like a real one.
#include <cmath>

#include "admin/admin_common.h"
#include "admin/admin_handler.h"
#include "core/logger.h"
#include "core/json_body.h"

namespace quenlark::admin {

void AdminHandler::DevCoin(web::Request& req, web::Response& res) {
  double pesos = 0;
  JsonBody body(req.body);
  body.Number("pesos", pesos);
  if (!body.ok()) return WriteInvalidBody(res);
  if (!(pesos > 0) || !std::isfinite(pesos)) return web::WriteError(res, 400, "pesos must be positive");
  DefaultLog().Info("admin: dev coin inserted", {{"pesos", pesos}});
  // Taken as the acceptor's coin is: one the card refuses is held and stored later.
  billing_.HandleCoinInsertAnonymous(pesos);
  WriteSuccess(res);
}

}  // namespace quenlark::admin
