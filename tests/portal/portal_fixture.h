// Shared pieces of the portal and hub tests: the whole portal over a real
// SQLite file (the real page templates of the source tree), a real HTTP
// server on a loopback port, and a WebSocket client.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/config.h"
#include "core/records.h"
#include "core/schema.h"
#include "portal/portal_handler.h"
#include "sessions/billing_engine.h"
#include "sessions/session_fixture.h"
#include "sessions/voucher_service.h"
#include "support/recording_runner.h"
#include "web/hub.h"
#include "web/middleware.h"
#include "web/routes.h"
#include "web/server.h"

namespace quenlark::testing {

inline constexpr char kPhoneA[] = "AA:BB:CC:00:00:0A";
inline constexpr char kPhoneB[] = "AA:BB:CC:00:00:0B";
inline constexpr char kTokenSecret[] = "portal-test-secret";

// The source tree's folder that holds web/templates/portal.
inline std::filesystem::path SourceDir() {
  const char* dir = std::getenv("QUENLARK_SOURCE_DIR");
  return dir ? dir : QUENLARK_SOURCE_DIR_FALLBACK;
}

// A request as client identification leaves it.
inline web::Request PortalRequest(std::string method, std::string path, std::string mac = kPhoneA,
                                  std::string body = "") {
  web::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.target = req.path;
  req.body = std::move(body);
  req.context.client_mac = std::move(mac);
  req.context.client_ip = "10.0.0.23";
  return req;
}

// Everything the portal handler is built from, with the manual clock.
class PortalTest : public ::testing::Test {
 protected:
  explicit PortalTest(web::HubTimings timings = {}, std::filesystem::path base_dir = SourceDir())
      : db(OpenMigrated(dir)),
        sessions(*db, access, access, clock.AsWallClock()),
        billing(*db, sessions, std::chrono::seconds(3), clock.AsWallClock()),
        vouchers(*db, clock.AsWallClock()),
        config(dir.Path("quenlark.json")),
        hub(timings) {
    sessions.SetEventCallback(hub.SessionEventCallback());
    config.EditInMemory([](ConfigData& c) {
      c.Network.LAN.IP = "10.0.0.1";
      c.Portal.Title = "Kanto Wi-Fi";
      c.Portal.ShowRates = true;
      c.Portal.ShowVoucher = true;
    });
    seedDefaults(*db, config.Snapshot(), *Logger::ToFd(LogFormat::kJson, LogLevel::kError, 2));
    portal = NewPortal(base_dir);
  }

  // The hub goes before the session manager: deliver what is queued first.
  ~PortalTest() override { sessions.Stop(); }

  std::unique_ptr<PortalHandler> NewPortal(const std::filesystem::path& base_dir) {
    return std::make_unique<PortalHandler>(*db, sessions, billing, vouchers, config, base_dir, hub,
                                           clock.AsWallClock());
  }

  void CompleteSetup() { ASSERT_TRUE(SetSetting(*db, "first_boot_complete", "true", "system")); }
  void Set(std::string_view key, std::string_view value) { ASSERT_TRUE(SetSetting(*db, key, value, "general")); }

  // Calls one handler the way the router would.
  template <class Fn>
  web::Response Call(Fn fn, web::Request req) {
    web::Response res;
    (portal.get()->*fn)(req, res);
    return res;
  }

  void AddVoucher(const std::string& code, int64_t mins, std::optional<int64_t> mb = {},
                  std::optional<int64_t> kbps = {}, double price = 20) {
    Voucher v{};
    v.code = code;
    v.durationMins = mins;
    v.dataLimitMb = mb;
    v.speedLimitKbps = kbps;
    v.pricePesos = price;
    ASSERT_TRUE(InsertRecord(*db, v));
  }

  TempDir dir;
  LogCapture logs;
  std::unique_ptr<Database> db;
  RecordingAccess access;
  TestClock clock{TestClock::Zone::kProcess};
  SessionManager sessions;
  BillingEngine billing;
  VoucherService vouchers;
  Config config;
  web::Hub hub;
  std::unique_ptr<PortalHandler> portal;
};

// The real router and server on a free loopback port; X-Test-MAC names the
// phone (development mode).
class LiveServer {
 public:
  LiveServer(PortalHandler& portal, web::Hub& hub) {
    router_ = web::SetupRouter({
        .portal = &portal,
        .hub = &hub,
        .tokenSecret = kTokenSecret,
        .auth = web::Auth(kTokenSecret),
        .clientIdentify = web::ClientIdentify(true, runner_, web::NeighbourSource::kTools),
    });
    server_ = std::make_unique<web::Server>(web::ServerOptions{.address = "127.0.0.1:0"},
                                            [this](web::Request& q, web::Response& s) { router_->Serve(q, s); });
    thread_ = std::thread([this] { (void)server_->ListenAndServe(); });
    WaitUntil([this] { return server_->port() != 0; }, "the server to listen");
  }
  ~LiveServer() {
    (void)server_->Shutdown(std::chrono::seconds(2));
    thread_.join();
  }
  unsigned short port() const { return server_->port(); }

 private:
  RecordingRunner runner_;
  std::unique_ptr<web::Router> router_;
  std::unique_ptr<web::Server> server_;
  std::thread thread_;
};

// A blocking WebSocket client for one connection.
class WsClient {
 public:
  struct Refusal {
    int status = 0;
    std::string body;
  };

  // Opens `target`; nullopt when upgraded, otherwise the HTTP answer.
  std::optional<Refusal> Connect(unsigned short port, const std::string& target, const std::string& mac = "") {
    namespace beast = boost::beast;
    boost::asio::ip::tcp::resolver resolver(ioc_);
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
    beast::get_lowest_layer(ws_).connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    ws_.set_option(beast::websocket::stream_base::decorator([mac](beast::websocket::request_type& req) {
      if (!mac.empty()) req.set("X-Test-MAC", mac);
    }));
    beast::websocket::response_type res;
    beast::error_code ec;
    ws_.handshake(res, "127.0.0.1", target, ec);
    beast::get_lowest_layer(ws_).expires_never();
    if (!ec) return std::nullopt;
    return Refusal{static_cast<int>(res.result_int()), res.body()};
  }

  // The next text frame; empty text (and a test failure) when none arrives
  // within 10 seconds.
  std::string Read() {
    namespace beast = boost::beast;
    beast::flat_buffer buffer;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
    ws_.read(buffer, ec);
    beast::get_lowest_layer(ws_).expires_never();
    if (ec) {
      ADD_FAILURE() << "websocket read: " << ec.message();
      return "";
    }
    return beast::buffers_to_string(buffer.data());
  }

  // True when the server ends the connection (within 10 seconds); frames
  // arriving before that are skipped.
  bool ClosedByServer() {
    namespace beast = boost::beast;
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
    beast::error_code ec;
    beast::flat_buffer buffer;
    while (!ec) {
      ws_.read(buffer, ec);
      buffer.consume(buffer.size());
    }
    beast::get_lowest_layer(ws_).expires_never();
    return ec != beast::error::timeout;
  }

  void Close(uint16_t code) {
    boost::beast::error_code ec;
    ws_.close(boost::beast::websocket::close_reason(code), ec);
  }

  // Leaves without a close frame.
  void Drop() {
    boost::beast::error_code ec;
    boost::beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_{ioc_};
};

}  // namespace quenlark::testing
