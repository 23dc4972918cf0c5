// The event hub over real WebSocket connections on a loopback port, behind
// the real router, client identification and portal API.
#include <gtest/gtest.h>

#include "core/tokens.h"
#include "portal/portal_fixture.h"

namespace quenlark::testing {
namespace {

// A silent page is dropped quickly.
constexpr web::HubTimings kQuickPings{.pingInterval = std::chrono::milliseconds(100),
                                      .readDeadline = std::chrono::milliseconds(400)};
// A stalled write fails quickly; pages that read are never dropped.
constexpr web::HubTimings kQuickWrites{.writeDeadline = std::chrono::milliseconds(300)};

class HubTest : public PortalTest {
 protected:
  explicit HubTest(web::HubTimings timings = {}) : PortalTest(timings), server(*portal, hub) {}
  // Events still being delivered hold connections; they must be done before
  // the server (and its I/O context) goes, or a connection's last release
  // would run against a context that is gone.
  ~HubTest() override { sessions.Stop(); }

  // A connected portal page of `mac`.
  std::unique_ptr<WsClient> Portal(const std::string& mac) {
    auto c = std::make_unique<WsClient>();
    auto refused = c->Connect(server.port(), "/ws/portal", mac);
    EXPECT_FALSE(refused) << "refused: " << refused->status << " " << refused->body;
    WaitUntil([&] { return hub.PortalConnectionCount(mac) >= connected_[mac] + 1; }, "the portal page to register");
    ++connected_[mac];
    return c;
  }
  std::unique_ptr<WsClient> Admin() {
    auto token = GenerateToken("admin", kTokenSecret);
    EXPECT_TRUE(token);
    auto c = std::make_unique<WsClient>();
    auto refused = c->Connect(server.port(), "/ws/admin?token=" + *token);
    EXPECT_FALSE(refused) << "refused: " << refused->status << " " << refused->body;
    WaitUntil([&] { return hub.AdminConnectionCount() >= admins_ + 1; }, "the admin page to register");
    ++admins_;
    return c;
  }

  // POSTs to the portal API over the server as the phone `mac`.
  int Post(const std::string& path, const std::string& mac) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    boost::asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(std::chrono::seconds(10));
    stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port()));
    http::request<http::string_body> req(http::verb::post, path, 11);
    req.set(http::field::host, "127.0.0.1");
    req.set("X-Test-MAC", mac);
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res.result_int();
  }

  LiveServer server;
  std::map<std::string, size_t> connected_;
  size_t admins_ = 0;
};

std::string Frame(const std::string& event, const std::string& data) {
  return "{\"event\":\"" + event + "\",\"data\":" + data + "}";
}

TEST_F(HubTest, RefusalsBeforeTheUpgrade) {
  struct Case {
    std::string target, mac;
    int status;
    std::string body;
  };
  auto expired = GenerateTokenAt("admin", kTokenSecret, 1'000'000);
  auto foreign = GenerateToken("admin", "another-secret");
  ASSERT_TRUE(expired && foreign);
  const Case cases[] = {
      {"/ws/portal", "", 400, "unable to identify client\n"},
      {"/ws/admin", "", 401, "missing token\n"},
      {"/ws/admin?token=", "", 401, "missing token\n"},
      {"/ws/admin?token=garbage", "", 401, "invalid token\n"},
      {"/ws/admin?token=" + *expired, "", 401, "invalid token\n"},
      {"/ws/admin?token=" + *foreign, "", 401, "invalid token\n"},
  };
  for (const Case& c : cases) {
    WsClient client;
    auto refused = client.Connect(server.port(), c.target, c.mac);
    ASSERT_TRUE(refused) << c.target << " was upgraded";
    EXPECT_EQ(refused->status, c.status) << c.target;
    EXPECT_EQ(refused->body, c.body) << c.target;
  }
  EXPECT_EQ(hub.AdminConnectionCount(), 0u);
}

TEST_F(HubTest, TicksReachThePhonesPagesAndEveryAdminOnly) {
  auto a1 = Portal(kPhoneA), a2 = Portal(kPhoneA), b = Portal(kPhoneB);
  auto admin1 = Admin(), admin2 = Admin();
  EXPECT_TRUE(logs.Contains("ws: portal client connected mac=AA:BB:CC:00:00:0A"));
  EXPECT_TRUE(logs.Contains("ws: admin client connected"));

  // Through the session manager's own event path: one batch a second, each
  // phone's pages get their own tick, the admin pages the whole batch.
  ASSERT_TRUE(sessions.StartSessionSecs({.mac = kPhoneA, .ip = "10.0.0.23", .secs = 600, .type = SessionType::kCoin}));
  ASSERT_TRUE(sessions.StartSessionSecs({.mac = kPhoneB, .ip = "10.0.0.24", .secs = 60, .type = SessionType::kCoin}));
  sessions.Tick();
  const std::string tick_a = R"({"dataLimit":0,"dataUsed":0,"mac":"AA:BB:CC:00:00:0A","remainingSecs":599})";
  const std::string tick_b = R"({"dataLimit":0,"dataUsed":0,"mac":"AA:BB:CC:00:00:0B","remainingSecs":59})";
  for (auto* c : {a1.get(), a2.get()}) {
    EXPECT_NE(c->Read().find("\"event\":\"session:start\""), std::string::npos);
    EXPECT_EQ(c->Read(), Frame("session:tick", tick_a));
  }
  EXPECT_NE(b->Read().find("\"event\":\"session:start\""), std::string::npos);
  EXPECT_EQ(b->Read(), Frame("session:tick", tick_b));
  for (auto* c : {admin1.get(), admin2.get()}) {
    EXPECT_NE(c->Read().find("\"event\":\"session:start\""), std::string::npos);
    EXPECT_NE(c->Read().find("\"event\":\"session:start\""), std::string::npos);
    const Json batch = Json::parse(c->Read());
    EXPECT_EQ(batch["event"], "session:ticks");
    std::vector<Json> ticks = batch["data"]["ticks"].get<std::vector<Json>>();
    std::ranges::sort(ticks, {}, [](const Json& t) { return t["mac"].get<std::string>(); });
    EXPECT_EQ(Json(ticks), Json::parse("[" + tick_a + "," + tick_b + "]"));
  }
  // Phone B's page saw nothing of phone A's: the next frame it gets is its own.
  hub.BroadcastToPortal(kPhoneB, "marker", nullptr);
  EXPECT_EQ(b->Read(), Frame("marker", "null"));
}

TEST_F(HubTest, EnvelopeSortsDictionaryPayloads) {
  auto a = Portal(kPhoneA);
  auto admin = Admin();
  Json payload = Json::object();  // declared order: z, mac, a
  payload["zeta"] = 1;
  payload["mac"] = kPhoneA;
  payload["alpha"] = Json::array({3, 1});
  hub.DeliverSessionEvent("session:pause", payload);
  const std::string expected = Frame("session:pause", R"({"alpha":[3,1],"mac":"AA:BB:CC:00:00:0A","zeta":1})");
  EXPECT_EQ(a->Read(), expected);
  EXPECT_EQ(admin->Read(), expected);

  // Without a text "mac" member an event goes to admin pages only.
  hub.DeliverSessionEvent("session:odd", SortedDict({{"mac", 7}}));
  EXPECT_EQ(admin->Read(), Frame("session:odd", R"({"mac":7})"));
  hub.BroadcastToPortal(kPhoneA, "marker", Json::array({1}));
  EXPECT_EQ(a->Read(), Frame("marker", "[1]"));

  // A payload JSON cannot carry is sent to nobody.
  hub.BroadcastToPortal(kPhoneA, "bad", SortedDict({{"x", std::nan("")}}));
  EXPECT_TRUE(logs.Contains("ERROR ws: failed to marshal portal message event=bad")) << logs.All();
  hub.BroadcastToPortal(kPhoneA, "marker", nullptr);
  EXPECT_EQ(a->Read(), Frame("marker", "null"));
}

// A live claim stays its holder's: another phone's claim is refused, and
// every open page hears each change of the slot, the holder's "Done" too.
TEST_F(HubTest, AHeldSlotRefusesOtherPhonesAndEveryPageHearsItsChanges) {
  portal->ForwardBillingEvents();
  auto a = Portal(kPhoneA), b = Portal(kPhoneB);
  ASSERT_EQ(Post("/api/portal/claim-coinslot", kPhoneA), 200);
  EXPECT_EQ(a->Read(), Frame("coinslot:state", R"({"secsLeft":60,"state":"yours"})"));
  EXPECT_EQ(b->Read(), Frame("coinslot:state", R"({"secsLeft":60,"state":"busy"})"));
  EXPECT_EQ(Post("/api/portal/claim-coinslot", kPhoneB), 409);
  EXPECT_EQ(billing.Slot().holder, kPhoneA);
  ASSERT_EQ(Post("/api/portal/release-coinslot", kPhoneB), 200);  // not B's to end
  EXPECT_EQ(billing.Slot().holder, kPhoneA);
  ASSERT_EQ(Post("/api/portal/release-coinslot", kPhoneA), 200);
  EXPECT_EQ(a->Read(), Frame("coinslot:state", R"({"state":"free"})"));
  EXPECT_EQ(b->Read(), Frame("coinslot:state", R"({"state":"free"})"));
  ASSERT_EQ(Post("/api/portal/claim-coinslot", kPhoneB), 200);
  EXPECT_EQ(a->Read(), Frame("coinslot:state", R"({"secsLeft":60,"state":"busy"})"));
  EXPECT_EQ(b->Read(), Frame("coinslot:state", R"({"secsLeft":60,"state":"yours"})"));
  EXPECT_TRUE(logs.Contains("portal: coin slot claim refused, in use mac=AA:BB:CC:00:00:0B secsLeft=60")) << logs.All();
  billing.SetEventCallback(nullptr);  // no event reaches the hub once it goes
}

TEST_F(HubTest, ClosingPagesLogsAndEmptiesTheTable) {
  auto normal = Portal(kPhoneA), away = Portal(kPhoneA), policy = Portal(kPhoneB);
  normal->Close(1000);
  away->Close(1001);
  // The entry goes under the hub's lock; its log line follows just after.
  WaitUntil([&] { return logs.Contains("ws: portal client disconnected mac=AA:BB:CC:00:00:0A"); },
            "phone A's removal to be logged");
  WaitUntil([&] { return !hub.HasPortalEntry(kPhoneA); }, "phone A's entry to go");
  EXPECT_FALSE(logs.Contains("read error")) << logs.All();

  policy->Close(1008);
  WaitUntil([&] { return !hub.HasPortalEntry(kPhoneB); }, "phone B's entry to go");
  EXPECT_TRUE(logs.Contains("WARN ws: portal client read error mac=AA:BB:CC:00:00:0B error=")) << logs.All();
}

// A page opened again and again (or a script on the LAN) cannot pile up
// sockets: past eight for one phone its oldest is closed, and events still
// reach the rest.
TEST_F(HubTest, APhoneHoldsAtMostEightPortalSockets) {
  std::vector<std::unique_ptr<WsClient>> pages;
  for (int i = 0; i < 8; ++i) pages.push_back(Portal(kPhoneA));
  WsClient ninth;
  ASSERT_FALSE(ninth.Connect(server.port(), "/ws/portal", kPhoneA));
  EXPECT_TRUE(pages[0]->ClosedByServer()) << "the oldest page made room";
  WaitUntil([&] { return hub.PortalConnectionCount(kPhoneA) == 8; }, "eight sockets for phone A");
  auto other = Portal(kPhoneB);
  EXPECT_EQ(hub.PortalConnectionCount(kPhoneB), 1u) << "another phone is not affected";
  hub.BroadcastToPortal(kPhoneA, "session:tick", Json{{"mac", kPhoneA}});
  EXPECT_EQ(ninth.Read(), Frame("session:tick", R"({"mac":"AA:BB:CC:00:00:0A"})"));
  EXPECT_EQ(pages[7]->Read(), Frame("session:tick", R"({"mac":"AA:BB:CC:00:00:0A"})"));
}

class QuickPingsTest : public HubTest {
 protected:
  QuickPingsTest() : HubTest(kQuickPings) {}
};
class QuickWritesTest : public HubTest {
 protected:
  QuickWritesTest() : HubTest(kQuickWrites) {}
};

TEST_F(QuickPingsTest, APageThatStopsAnsweringPingsIsDroppedQuietly) {
  // This client never reads, so it never answers a ping.
  auto silent = Portal(kPhoneA);
  WaitUntil([&] { return logs.Contains("ws: portal client disconnected mac=AA:BB:CC:00:00:0A"); },
            "the silent page's removal to be logged");
  EXPECT_FALSE(hub.HasPortalEntry(kPhoneA));
  EXPECT_FALSE(logs.Contains("WARN")) << logs.All();
}

TEST_F(QuickWritesTest, ASlowPageHoldsUpNobody) {
  auto stuck = Portal(kPhoneA), fast = Portal(kPhoneB);
  auto admin = Admin();
  // Far more than the socket buffers hold: writes to the page that never
  // reads stall, and the broadcasts must return anyway.
  const std::string big(256 * 1024, 'x');
  for (int i = 0; i < 64; ++i) hub.BroadcastToPortal(kPhoneA, "bulk", big);
  for (int i = 0; i < 3; ++i) hub.DeliverSessionEvent("session:tick", SortedDict({{"mac", kPhoneB}, {"n", i}}));
  for (int i = 0; i < 3; ++i) {
    const std::string frame = Frame("session:tick", R"({"mac":"AA:BB:CC:00:00:0B","n":)" + std::to_string(i) + "}");
    EXPECT_EQ(fast->Read(), frame);
    EXPECT_EQ(admin->Read(), frame);
  }
  // The deadline closes the socket, which also ends the page's read loop; that
  // removal may be logged before the failed write is, so wait for both.
  WaitUntil([&] { return logs.Contains("WARN ws: failed to write to portal client mac=AA:BB:CC:00:00:0A"); },
            "the failed write to be logged");
  WaitUntil([&] { return !hub.HasPortalEntry(kPhoneA); }, "the stalled page to be dropped");
}

}  // namespace
}  // namespace quenlark::testing
