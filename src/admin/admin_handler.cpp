/*
 * Sets up the admin API's handler, ties its methods to URLs and resolves host names through the
 * system. RegisterRoutes puts login and the public picture route on the router itself and
 * everything else in a group behind the auth middleware; a request then runs through a small
 * closure into the matching method. Some routes depend on the options, which are read once at
 * registration. SystemResolve stands apart from the class and is the default for its resolve
 * option.
 */
#include "admin/admin_handler.h"

#include <netdb.h>
#include <sys/socket.h>

namespace quenlark::admin {

// Moves the options into options_, from which attempts_ and device_names_ are then built. Members
// are initialised in declaration order, so options_ must stay declared above those two in the
// class.
AdminHandler::AdminHandler(Database& db, SessionManager& sessionMgr, BillingEngine& billing, VoucherService& vouchers,
                           NetworkManager& network, FirewallManager& firewall, Config& config, AdminOptions options)
    : db_(db),
      sessionMgr_(sessionMgr),
      billing_(billing),
      vouchers_(vouchers),
      network_(network),
      firewall_(firewall),
      config_(config),
      options_(std::move(options)),
      attempts_(options_.loginLimits, options_.steadyNow),
      device_names_(options_.deviceNames) {}

void AdminHandler::RegisterRoutes(web::Router& router, const web::Middleware& auth) {
  using Method = void (AdminHandler::*)(web::Request&, web::Response&);
  // Turns a method pointer into a route handler. The closure copies m but holds only a bare this
  // pointer, so the handler object must live as long as the router can call its routes.
  const auto bind = [this](Method m) {
    return [this, m](web::Request& req, web::Response& res) { (this->*m)(req, res); };
  };

  // Login stays outside the group because a caller has no token before it succeeds.
  router.Post("/api/admin/login", bind(&AdminHandler::Login));
  if (!options_.brandingDir.empty()) router.Get("/branding/{kind}", bind(&AdminHandler::ServeBranding));

  auto& g = router.Group("/api/admin", auth);
  g.Get("/dashboard", bind(&AdminHandler::Dashboard));
  g.Get("/sessions", bind(&AdminHandler::ListSessions));
  // The placeholder's name matters: PathMAC looks the variable up as "mac", and PathID looks for
  // "id".
  g.Post("/sessions/{mac}/kick", bind(&AdminHandler::KickSession));
  g.Post("/sessions/{mac}/pause", bind(&AdminHandler::PauseSession));
  g.Post("/sessions/{mac}/resume", bind(&AdminHandler::ResumeSession));
  g.Post("/sessions/{mac}/extend", bind(&AdminHandler::ExtendSession));
  g.Get("/clients", bind(&AdminHandler::ListClients));
  g.Post("/clients/{mac}/block", bind(&AdminHandler::BlockClient));
  g.Post("/clients/{mac}/unblock", bind(&AdminHandler::UnblockClient));
  g.Put("/clients/{mac}/label", bind(&AdminHandler::SetClientLabel));
  g.Get("/timer-rates", bind(&AdminHandler::ListTimerRates));
  g.Post("/timer-rates", bind(&AdminHandler::CreateTimerRate));
  g.Put("/timer-rates/{id}", bind(&AdminHandler::UpdateTimerRate));
  g.Delete("/timer-rates/{id}", bind(&AdminHandler::DeleteTimerRate));
  g.Get("/vouchers", bind(&AdminHandler::ListVouchers));
  g.Get("/vouchers/batches", bind(&AdminHandler::ListVoucherBatches));
  g.Get("/vouchers/cards", bind(&AdminHandler::VoucherCards));
  // Same condition as the public GET above, so pictures can be uploaded exactly when they can be
  // served.
  if (!options_.brandingDir.empty()) {
    g.Post("/branding/{kind}", bind(&AdminHandler::UploadBranding));
    g.Delete("/branding/{kind}", bind(&AdminHandler::DeleteBranding));
  }
  g.Post("/vouchers/generate", bind(&AdminHandler::GenerateVouchers));
  g.Post("/vouchers/{id}/revoke", bind(&AdminHandler::RevokeVoucher));
  g.Get("/sales", bind(&AdminHandler::SalesReport));
  g.Get("/sales.csv", bind(&AdminHandler::SalesCsv));
  g.Get("/coin-log", bind(&AdminHandler::CoinLog));
  g.Get("/coin-log.csv", bind(&AdminHandler::CoinLogCsv));
  g.Post("/coin-log/unclaimed/credit", bind(&AdminHandler::CreditUnclaimedCoins));
  g.Post("/coin-log/held/credit", bind(&AdminHandler::CreditKeptCoins));
  g.Post("/coin-log/held/refund", bind(&AdminHandler::RefundKeptCoins));
  g.Get("/collections", bind(&AdminHandler::ListCollections));
  g.Post("/collections", bind(&AdminHandler::RecordCollection));
  g.Get("/collections.csv", bind(&AdminHandler::CollectionsCsv));
  g.Get("/network", bind(&AdminHandler::GetNetwork));
  g.Post("/network/apply", bind(&AdminHandler::ApplyNetwork));
  g.Get("/settings", bind(&AdminHandler::GetSettings));
  g.Put("/settings", bind(&AdminHandler::UpdateSettings));
  g.Get("/settings/timezones", bind(&AdminHandler::GetTimeZones));
  // A valid token is not enough here: ChangePassword also checks the current password, and its
  // success ends the token that made the call.
  g.Post("/settings/password", bind(&AdminHandler::ChangePassword));
  g.Post("/sessions/{mac}/to-voucher", bind(&AdminHandler::SessionToVoucher));
  g.Post("/sessions/{mac}/transfer", bind(&AdminHandler::TransferSession));
  g.Get("/walled-garden", bind(&AdminHandler::ListWalledGarden));
  g.Post("/walled-garden", bind(&AdminHandler::AddWalledGarden));
  g.Delete("/walled-garden/{id}", bind(&AdminHandler::DeleteWalledGarden));
  g.Get("/site-blocks", bind(&AdminHandler::ListSiteBlocks));
  g.Post("/site-blocks", bind(&AdminHandler::AddSiteBlock));
  g.Delete("/site-blocks/{id}", bind(&AdminHandler::DeleteSiteBlock));
  g.Get("/trusted-devices", bind(&AdminHandler::ListTrustedDevices));
  g.Post("/trusted-devices", bind(&AdminHandler::AddTrustedDevice));
  g.Delete("/trusted-devices/{id}", bind(&AdminHandler::DeleteTrustedDevice));

  // Schedules and updates, in this order: GET/POST "/schedules", DELETE
  // "/schedules/{id}", GET "/update/check", POST "/update/install", GET
  // "/update/progress", POST "/update/rollback" — registered by maintenance.
  if (options_.maintenanceRoutes) options_.maintenanceRoutes(g);

  // Development machines only: without devMode the path does not exist (404).
  if (options_.devMode) g.Post("/dev/coin", bind(&AdminHandler::DevCoin));
}

// Gives numeric address texts, IPv4 and IPv6 alike, and an empty list on failure. The calling
// thread blocks until the resolver answers or gives up.
std::vector<std::string> SystemResolve(const std::string& host) {
  std::vector<std::string> out;
  // c_str() ends at the first NUL, so without this check "abc\0def" would be looked up as "abc".
  if (host.find('\0') != std::string::npos) return out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST];
    // NI_NUMERICHOST formats the address without a reverse lookup. One that cannot be formatted is
    // left out and the rest are kept.
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
      out.emplace_back(text);
    }
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace quenlark::admin
