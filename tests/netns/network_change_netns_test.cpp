// The owner changes the network while the real binary runs, in namespaces
// with real nft, tc, ip and the real network set-up script: the firewall,
// the shaping tree and the port-80 portal follow at once, a paying phone
// keeps the Internet, and a change that fails leaves everything as it was.
//
//   phone  ql-ph0  10.201.0.2 <--> ql-lan0 10.201.0.1   gateway (the binary)
//   phoneB ql-phb0 10.202.0.2 <--> ql-lan1 (no address: the script sets it)
//                                  ql-wan0 <--> wan (a site at 172.31.201.2)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/json_text.h"
#include "core/mac.h"
#include "netns/topology.h"
#include "support/binary_child.h"
#include "support/temp_dir.h"

namespace quenlark::testing {
namespace {

using T = HotspotTopology;

constexpr char kPhoneBMAC[] = "02:51:4c:00:00:12";
constexpr char kNewLanIf[] = "ql-lan1";
constexpr char kNewLanIP[] = "10.202.0.1";
constexpr char kSiteBody[] = "the wide internet";
constexpr char kPassword[] = "Tindahan-2024!";

std::string Output(Result<std::string> out) { return out ? *out : "failed: " + out.error().message(); }

class NetworkChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NETNS_REQUIRE();
    auto topo = T::Create();
    ASSERT_TRUE(topo) << topo.error().message();
    topo_ = std::move(*topo);
    AddSecondLan();
    if (HasFatalFailure()) return;
    auto site = HttpServer::Start(topo_->wan(), "0.0.0.0", 80, kSiteBody);
    ASSERT_TRUE(site) << site.error().message();
    site_ = std::move(*site);
    StartServer();
  }

  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      server_->Wait();
    }
  }

  // A second LAN segment on its own gateway interface, with a phone on it.
  void AddSecondLan() {
    auto ns = Netns::Create("phoneB");
    ASSERT_TRUE(ns) << ns.error().message();
    phoneB_ = std::move(*ns);
    const Args outside[] = {
        {"link", "add", kNewLanIf, "type", "veth", "peer", "name", "ql-phb0"},
        {"link", "set", "ql-phb0", "address", kPhoneBMAC},
        {"link", "set", "ql-phb0", "netns", phoneB_->path()},
    };
    for (const Args& a : outside) ASSERT_TRUE(topo_->gateway().Exec("ip", a)) << a[0] << " " << a[1] << " " << a[2];
    const Args inside[] = {
        {"addr", "add", "10.202.0.2/24", "dev", "ql-phb0"},
        {"link", "set", "ql-phb0", "up"},
        {"route", "add", "default", "via", kNewLanIP},
    };
    for (const Args& a : inside) ASSERT_TRUE(phoneB_->Exec("ip", a)) << a[0] << " " << a[1];
  }

  // A fresh machine whose configuration names the first LAN. The real
  // set-up script writes its files under a private root and starts no
  // daemon; `nft` is the real tool (run as a process, not in-process, so
  // that the test can stand in for it) unless the test makes `-f` fail.
  void StartServer() {
    Json config = testing::GatewayBinaryConfig("Netns Vendo", "netns-secret");
    config["bandwidth"] = {{"defaultDownKbps", 2000}};
    dir_.Write("config/quenlark.json", JsonText(config, 2));
    dir_.Write("bin/nft",
               "#!/bin/sh\nif [ \"$1\" = -f ] && [ -e '" + dir_.Path("nft-fails") +
                   "' ]; then echo 'nft: simulated failure' >&2; exit 1; fi\nexec /usr/sbin/nft \"$@\"\n",
               0755);
    std::vector<std::string> env = testing::GatewayBinaryEnv(dir_.Path(), QUENLARK_SOURCE_DIR, dir_.Path("bin"));
    env.push_back("QUENLARK_NFT=process");
    topo_->gateway().Run([&] { server_ = std::make_unique<BinaryChild>(QUENLARK_BINARY, dir_, env); });
    for (int i = 0; i < 300 && server_->Running(); ++i) {
      if (Api("GET", "/api/health").ends_with(" 200")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the server did not answer: " << TempDir::Read(dir_.Path("stdout.log"));
  }

  // One request from the gateway to the server's :3000; "<body> <status>".
  std::string Api(const std::string& method, const std::string& path, const Json& body = nullptr) {
    Args args = {"-s", "--max-time", "20", "-X", method, "-w", " %{http_code}", "-H", "Host: 127.0.0.1:3000"};
    if (!token_.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token_});
    if (!body.is_null()) {
      args.insert(args.end(), {"-H", "Content-Type: application/json", "-H", "Origin: http://127.0.0.1:3000",
                               "--data-raw", body.dump()});
    }
    args.push_back("http://127.0.0.1:3000" + path);
    return Output(topo_->gateway().Exec("curl", args));
  }

  static Json BodyOf(const std::string& answer) { return Json::parse(answer.substr(0, answer.rfind(' '))); }

  static std::string Browse(Netns& phone) { return BrowseWanSite(phone, kSiteBody); }

  std::string Ruleset() { return Output(topo_->gateway().Exec("nft", {"list", "table", "inet", "quenlark"})); }
  std::string Qdiscs(const std::string& dev) { return Output(topo_->gateway().Exec("tc", {"qdisc", "show", "dev", dev})); }
  std::string Classes(const std::string& dev) { return Output(topo_->gateway().Exec("tc", {"class", "show", "dev", dev})); }

  TempDir dir_;
  std::unique_ptr<HotspotTopology> topo_;
  std::unique_ptr<Netns> phoneB_;
  std::unique_ptr<HttpServer> site_;
  std::unique_ptr<BinaryChild> server_;
  std::string token_;
};

TEST_F(NetworkChangeTest, TheHotspotFollowsTheOwnersNetworkAtOnce) {
  Netns& phoneA = topo_->phone();
  Netns& phoneB = *phoneB_;
  // Before the wizard nobody reaches the Internet.
  EXPECT_NE(Browse(phoneA), "site");
  EXPECT_NE(Browse(phoneB), "site");

  // The wizard moves the hotspot to the second interface and address.
  const std::string setup_code = TempDir::Read(dir_.Path("config/setup-code"));
  const Json setup = {{"setupCode", setup_code},         {"adminPassword", kPassword},  {"networkMode", "bridge"},      {"wanInterface", T::kWanIf},
                      {"lanInterface", kNewLanIf},   {"lanIp", kNewLanIP},          {"lanNetmask", "255.255.255.0"},
                      {"dhcpStart", "10.202.0.10"}, {"dhcpEnd", "10.202.0.250"}, {"machineName", "Netns Vendo"}};
  const std::string saved = Api("POST", "/setup", setup);
  ASSERT_TRUE(saved.ends_with(" 200")) << saved;

  // Captured on the new LAN, by the portal listening on the new address.
  EXPECT_EQ(Browse(phoneB), "portal");
  EXPECT_TRUE(HttpGet(phoneB, kNewLanIP, 80).body.find("data-page=\"landing\"") != std::string::npos);
  EXPECT_NE(Browse(phoneA), "portal") << "the old interface still captures";
  EXPECT_NE(Ruleset().find(std::string("iifname \"") + kNewLanIf + "\""), std::string::npos) << Ruleset();
  EXPECT_EQ(Ruleset().find(std::string("\"") + T::kLanIf + "\""), std::string::npos) << Ruleset();
  EXPECT_NE(Qdiscs(kNewLanIf).find("htb 1:"), std::string::npos) << Qdiscs(kNewLanIf);
  EXPECT_EQ(Qdiscs(T::kLanIf).find("htb"), std::string::npos) << Qdiscs(T::kLanIf);

  // The phone on the new LAN pays with a voucher.
  const std::string login = Api("POST", "/api/admin/login", {{"password", kPassword}});
  ASSERT_TRUE(login.ends_with(" 200")) << login;
  token_ = BodyOf(login)["token"];
  const std::string made = Api("POST", "/api/admin/vouchers/generate",
                               {{"count", 1}, {"durationMins", 60}, {"pricePesos", 10}, {"speedLimitKbps", 800}});
  ASSERT_TRUE(made.ends_with(" 201")) << made;
  const std::string code = BodyOf(made)["vouchers"][0]["code"];
  const std::string redeemed =
      Output(phoneB.Exec("curl", {"-s", "-X", "POST", "-H", "Content-Type: application/json", "--data-raw",
                                  Json{{"code", code}}.dump(), "-w", " %{http_code}",
                                  std::string("http://") + kNewLanIP + "/api/portal/voucher"}));
  ASSERT_TRUE(redeemed.ends_with(" 200")) << redeemed;
  EXPECT_EQ(Browse(phoneB), "site");
  EXPECT_NE(Classes(kNewLanIf).find("ceil 800Kbit"), std::string::npos) << Classes(kNewLanIf);

  // The owner widens the LAN from the admin app: the table is laid anew
  // and the paying phone is still in it, at its own speed.
  Json network = BodyOf(Api("GET", "/api/admin/network"))["config"];
  network["lan"]["netmask"] = "255.255.0.0";
  network["lan"]["dhcpStart"] = "10.202.1.10";
  network["lan"]["dhcpEnd"] = "10.202.1.250";
  const std::string applied = Api("POST", "/api/admin/network/apply", network);
  ASSERT_TRUE(applied.ends_with(" 200")) << applied;
  EXPECT_EQ(Browse(phoneB), "site");
  EXPECT_NE(Ruleset().find(kPhoneBMAC), std::string::npos) << Ruleset();
  EXPECT_NE(Classes(kNewLanIf).find("ceil 800Kbit"), std::string::npos) << Classes(kNewLanIf);

  // A change whose rebuild fails changes nothing: the file, the table, the
  // shaping and the paying phone's Internet stay as they were.
  const std::string file_before = TempDir::Read(dir_.Path("config/quenlark.json"));
  const std::string rules_before = Ruleset();
  dir_.Write("nft-fails", "");
  Json back = network;
  back["lan"] = {{"interface", T::kLanIf},
                 {"ip", T::kGatewayLanIP},
                 {"netmask", "255.255.255.0"},
                 {"dhcpStart", "10.201.0.10"},
                 {"dhcpEnd", "10.201.0.250"}};
  const std::string failed = Api("POST", "/api/admin/network/apply", back);
  EXPECT_TRUE(failed.ends_with(" 500")) << failed;
  EXPECT_NE(failed.find("nft: simulated failure"), std::string::npos) << failed;
  EXPECT_EQ(TempDir::Read(dir_.Path("config/quenlark.json")), file_before);
  EXPECT_EQ(Ruleset(), rules_before);
  EXPECT_NE(Classes(kNewLanIf).find("ceil 800Kbit"), std::string::npos) << Classes(kNewLanIf);
  EXPECT_EQ(Qdiscs(T::kLanIf).find("htb"), std::string::npos) << Qdiscs(T::kLanIf);
  EXPECT_EQ(Browse(phoneB), "site");
  EXPECT_EQ(Browse(phoneA) == "portal", false) << "the failed change captured the old LAN";
}

}  // namespace
}  // namespace quenlark::testing
