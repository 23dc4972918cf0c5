// Login and password change.
#include "admin/admin_common.h"
#include "admin/admin_handler.h"
#include "core/logger.h"
#include "core/password.h"
#include "core/schema.h"
#include "core/tokens.h"
#include "web/request_body.h"

namespace quenlark::admin {
namespace {

constexpr std::string_view kPasswordHashKey = "admin_password_hash";

}  // namespace

void AdminHandler::Login(web::Request& req, web::Response& res) {
  // The TCP peer, never a forwarded-for header: a guesser must not choose
  // the host its failures are counted against.
  const std::string host = req.RemoteHost();
  if (attempts_.checkLoginRateLimit(host)) {
    return web::WriteError(res, 429, "too many login attempts, please try again later");
  }

  std::string password;
  web::JsonBody body(req.body);
  body.Text("password", password);
  if (!body.ok()) return WriteInvalidBody(res);

  auto hash = GetSetting(db_, kPasswordHashKey);
  if (!hash) {
    DefaultLog().Error("admin: failed to read password setting", {{"error", hash.error().message()}});
    return web::WriteError(res, 500, "internal error");
  }

  ConfigData config = config_.Snapshot();
  if (!hash->empty()) {
    if (!CheckPassword(password, *hash)) {
      attempts_.recordLoginFailure(host);
      return web::WriteError(res, 401, "invalid password");
    }
  } else if (config.Admin.Password.empty()) {
    return web::writeJSON(res, 401,
                          SortedDict({{"error", "no password configured — please complete the setup wizard first"},
                                      {"redirect", "/setup"}}));
  } else if (EqualConstantTime(password, config.Admin.Password)) {
    DefaultLog().Warn("admin: login via plaintext config password — set a proper password via the setup wizard");
  } else {
    attempts_.recordLoginFailure(host);
    return web::WriteError(res, 401, "invalid password");
  }

  attempts_.clearLoginAttempts(host);
  auto token = GenerateToken("admin", config.Admin.Secret);
  if (!token) {
    DefaultLog().Error("admin: failed to generate token", {{"error", token.error().message()}});
    return web::WriteError(res, 500, "failed to generate token");
  }
  DefaultLog().Info("admin: login successful");
  web::writeJSON(res, 200, SortedDict({{"token", *token}}));
}

void AdminHandler::ChangePassword(web::Request& req, web::Response& res) {
  std::string current;
  std::string next;
  web::JsonBody body(req.body);
  body.Text("current", current);
  body.Text("new", next);
  if (!body.ok()) return WriteInvalidBody(res);
  if (next.empty()) return web::WriteError(res, 400, "new password is required");

  // A failed read counts as no hash: the configured password then decides.
  const std::string hash = GetSetting(db_, kPasswordHashKey).value_or("");
  const bool matches = hash.empty() ? EqualConstantTime(current, config_.Snapshot().Admin.Password)
                                    : CheckPassword(current, hash);
  if (!matches) return web::WriteError(res, 401, "current password is incorrect");

  auto hashed = HashPassword(next);
  if (!hashed) {
    DefaultLog().Error("admin: failed to hash password", {{"error", hashed.error().message()}});
    return web::WriteError(res, 500, "failed to hash password");
  }
  if (auto saved = SetSetting(db_, kPasswordHashKey, *hashed, "auth"); !saved) {
    DefaultLog().Error("admin: failed to save password", {{"error", saved.error().message()}});
    return web::WriteError(res, 500, "failed to save password");
  }
  DefaultLog().Info("admin: password changed");
  WriteSuccess(res);
}

}  // namespace quenlark::admin
