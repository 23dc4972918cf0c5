// Login and password change.
#include "admin/admin_common.h"
#include "admin/admin_handler.h"
#include "core/logger.h"
#include "core/neighbour.h"
#include "core/password.h"
#include "core/schema.h"
#include "core/tokens.h"
#include "core/json_body.h"

namespace quenlark::admin {
namespace {

constexpr std::string_view kPasswordHashKey = "admin_password_hash";

// "too many login attempts, please try again in 12 seconds", with the
// same wait in Retry-After for programs.
void RefuseAttempt(web::Response& res, const LoginAttempts::Refusal& refusal) {
  const int64_t secs = refusal.retry_after.count();
  res.headers.Set("Retry-After", std::to_string(secs));
  web::WriteError(res, 429,
                  "too many login attempts, please try again in " + std::to_string(secs) +
                      (secs == 1 ? " second" : " seconds"));
}

}  // namespace

std::string KernelNeighbourMACOrNone(const std::string& ip) { return KernelNeighbourMAC(ip).value_or(""); }

void AdminHandler::Login(web::Request& req, web::Response& res) {
  // The TCP peer and its neighbour entry, never a forwarded-for header: a
  // guesser must not choose the phone its attempts are counted against.
  const std::string host = req.RemoteHost();
  const auto begun = attempts_.Begin(GuessingPhone(options_.neighbourMAC(host), host));
  if (const auto* refusal = std::get_if<LoginAttempts::Refusal>(&begun)) return RefuseAttempt(res, *refusal);
  const auto* attempt = &std::get<LoginAttempts::Attempt>(begun);

  std::string password;
  JsonBody body(req.body);
  body.Text("password", password);
  if (!body.ok()) {
    attempts_.Forget(*attempt);
    return WriteInvalidBody(res);
  }

  auto hash = GetSetting(db_, kPasswordHashKey);
  if (!hash) {
    attempts_.Forget(*attempt);
    return web::WriteFailure(res, hash.error(), "admin: failed to read password setting", "internal error");
  }

  // A wrong password keeps its attempt counted; nothing else does.
  ConfigData config = config_.Snapshot();
  if (!hash->empty()) {
    if (!CheckPassword(password, *hash)) return web::WriteError(res, 401, "invalid password");
  } else if (config.Admin.Password.empty()) {
    attempts_.Forget(*attempt);
    return web::writeJSON(res, 401,
                          SortedDict({{"error", "no password configured — please complete the setup wizard first"},
                                      {"redirect", "/setup"}}));
  } else if (EqualConstantTime(password, config.Admin.Password)) {
    DefaultLog().Warn("admin: login via plaintext config password — set a proper password via the setup wizard");
  } else {
    return web::WriteError(res, 401, "invalid password");
  }

  attempts_.Succeeded(*attempt);
  auto token = GenerateToken("admin", config.Admin.Secret);
  if (!token) {
    return web::WriteFailure(res, token.error(), "admin: failed to generate token", "failed to generate token");
  }
  DefaultLog().Info("admin: login successful");
  web::writeJSON(res, 200, SortedDict({{"token", *token}}));
}

void AdminHandler::ChangePassword(web::Request& req, web::Response& res) {
  std::string current;
  std::string next;
  JsonBody body(req.body);
  body.Text("current", current);
  body.Text("new", next);
  if (!body.ok()) return WriteInvalidBody(res);
  if (next.empty()) return web::WriteError(res, 400, "new password is required");
  if (auto strong = ValidateNewPassword(next); !strong) return web::WriteError(res, 400, strong.error().message());

  // A failed read counts as no hash: the configured password then decides.
  const std::string hash = GetSetting(db_, kPasswordHashKey).value_or("");
  const bool matches = hash.empty() ? EqualConstantTime(current, config_.Snapshot().Admin.Password)
                                    : CheckPassword(current, hash);
  if (!matches) return web::WriteError(res, 401, "current password is incorrect");

  auto hashed = HashPassword(next);
  if (!hashed) {
    return web::WriteFailure(res, hashed.error(), "admin: failed to hash password", "failed to hash password");
  }
  // A new password ends every login made with the old one (a lost phone, a
  // shared one): the token secret is rotated, so every token signed before
  // is refused, and the device making the change gets a token under the new
  // secret in the answer.
  const std::string secret = GenerateUUID();
  if (auto rotated = config_.Edit([&](ConfigData& c) { c.Admin.Secret = secret; }); !rotated) {
    return web::WriteFailure(res, rotated.error(), "admin: failed to save config", "failed to save config");
  }
  if (auto saved = SetSetting(db_, kPasswordHashKey, *hashed, "auth"); !saved) {
    return web::WriteFailure(res, saved.error(), "admin: failed to save password", "failed to save password");
  }
  auto token = GenerateToken("admin", secret);
  if (!token) {
    return web::WriteFailure(res, token.error(), "admin: failed to generate token", "failed to generate token");
  }
  DefaultLog().Info("admin: password changed");
  web::writeJSON(res, 200, SortedDict({{"success", "true"}, {"token", *token}}));
}

}  // namespace quenlark::admin
