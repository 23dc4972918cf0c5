/*
 * Tests how the network status is put together: first the parsers for lease, station, neighbour
 * and access point text, then NetworkManager, with its files in a temporary directory and its
 * commands answered by a RecordingRunner. The mode decides the sources: "bridge" counts leases and
 * takes the configured SSID, while the other modes tested count `iw` stations and prefer the SSID
 * in the hostapd file. GetStatus turns a failed count into zero and a warning, where
 * GetConnectedClients returns the error. The setup script is really executed.
 */
#include "network/network_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"

namespace quenlark {
namespace {

using testing::LogCapture;
using testing::RecordingRunner;
using testing::TempDir;

TEST(NetworkParsersTest, LeaseFileCountsOnlyNonBlankLines) {
  // Lines that are empty or hold just spaces or tabs are left out, which leaves three of the six.
  // The fields are not judged: the entry that starts with 0 counts as well.
  EXPECT_EQ(CountLeaseLines("1700000000 aa:bb:cc:dd:ee:01 10.0.0.11 phone-a *\n\n   \n"
                            "1700000001 aa:bb:cc:dd:ee:02 10.0.0.12 * 01:aa\n\t\n"
                            "0 aa:bb:cc:dd:ee:03 10.0.0.13 laptop *\n"),
            3);
  EXPECT_EQ(CountLeaseLines(""), 0);
  EXPECT_EQ(CountLeaseLines(" \n\n"), 0);
}

TEST(NetworkParsersTest, StationsAreCountedByTheirHeaderLines) {
  const char* dump =
      "Station 3c:22:fb:01:02:03 (on wlan0)\n"
      "\tinactive time:\t120 ms\n\trx bytes:\t12345\n\tsignal:  \t-45 dBm\n"
      "Station 3c:22:fb:01:02:04 (on wlan0)\n"
      "\tinactive time:\t80 ms\n\ttx bitrate:\t72.2 MBit/s\n\tauthorized:\tyes\n";
  // A station has one unindented header with indented details below it, so what counts is
  // "Station" at the very start of a line.
  EXPECT_EQ(CountStations(dump), 2);
  EXPECT_EQ(CountStations(""), 0);
  EXPECT_EQ(CountStations("  Station indented does not count\n"), 0);
}

TEST(NetworkParsersTest, NeighbourMacsCountOnceEach) {
  const char* neigh =
      "10.0.0.23 lladdr 3c:22:fb:01:02:03 REACHABLE\n"
      "10.0.0.24 lladdr 3c:22:fb:01:02:03 STALE\n"
      "10.0.0.25 lladdr 3C:22:FB:01:02:05 DELAY\n"
      "10.0.0.26  FAILED\n"
      "10.0.0.27 INCOMPLETE\n"
      "fe80::1 lladdr 3c:22:fb:01:02:06 router STALE\n"
      "10.0.0.28 lladdr\n";
  // Printed text is compared as is: upper and lower case count apart.
  EXPECT_EQ(CountUniqueLladdr(neigh), 3);
  EXPECT_EQ(CountUniqueLladdr(""), 0);
}

TEST(NetworkParsersTest, SsidIsTheRestOfTheFirstSsidLine) {
  // The commented line does not begin with "ssid=" and is passed over; the first that does wins,
  // and its carriage return stays part of the value.
  EXPECT_EQ(FindSSID("interface=wlan0\n#ssid=old\nssid=Piso WiFi\r\nssid=second\n"), "Piso WiFi\r");
  // An empty SSID still counts as found, unlike a file without such a line, which gives nullopt.
  EXPECT_EQ(FindSSID("ssid=\n"), "");
  EXPECT_EQ(FindSSID("interface=wlan0\n ssid=indented\n"), std::nullopt);
}

TEST(NetworkParsersTest, MissingInterfaceIsDownWithoutAddresses) {
  // A missing interface is an ordinary result with empty fields, so a status can still be built
  // without it.
  const InterfaceInfo info = QueryInterface("ql-none0");
  EXPECT_EQ(info.ipv4, "");
  EXPECT_EQ(info.mac, "");
  EXPECT_FALSE(info.up);
}

class NetworkManagerTest : public ::testing::Test {
 protected:
  // A configuration document with the given mode; LAN "lo" exists on every
  // machine, the WAN interface does not.
  std::unique_ptr<Config> MakeConfig(const std::string& mode) {
    // Write gives back the path that ReadFile opens. The mode is pasted between two raw strings,
    // so it must not need JSON escaping.
    auto config = Config::ReadFile(dir_.Write("config.json", R"({"network":{"mode":")" + mode + R"(",
      "wan":{"interface":"ql-nowan0","gateway":"192.168.1.1","dns":"1.1.1.1"},
      "lan":{"interface":"lo"},"hotspot":{"ssid":"Configured"}}})"));
    EXPECT_TRUE(config) << config.error().message();
    return std::move(*config);
  }

  NetworkPaths Paths() {
    // These files do not exist until a test writes them, so a test gets an unreadable file by
    // leaving it out. The lease files are tried in the order given here.
    NetworkPaths paths;
    paths.leaseFiles = {dir_.Path("a.leases"), dir_.Path("b.leases"), dir_.Path("c.leases")};
    paths.hostapdConf = dir_.Path("hostapd.conf");
    paths.setupScript = dir_.Path("network-setup.sh");
    return paths;
  }

  TempDir dir_;
  RecordingRunner runner_;
  LogCapture logs_;
};

TEST_F(NetworkManagerTest, BridgeModeWithoutLeaseFileReportsZeroAndTheConfiguredSsid) {
  auto config = MakeConfig("bridge");
  dir_.Write("hostapd.conf", "ssid=FromHostapd\n");
  runner_.OnPrefix("ip neigh show dev lo", "10.0.0.2 lladdr aa:bb:cc:dd:ee:01 REACHABLE\n");
  NetworkManager nm(*config, runner_, Paths());
  auto status = nm.GetStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->clientCount, 0);
  // The hostapd file names another SSID, which shows that bridge mode does not use it.
  EXPECT_EQ(status->ssid, "Configured");
  EXPECT_EQ(status->uniqueMacCount, 1);
  // With all three lease files missing, the warning carries the error of the last one tried.
  EXPECT_TRUE(logs_.Has({"WARN network: failed to get client count", "read dhcp leases: open " + dir_.Path("c.leases")}));
  // Bridge mode never asks iw.
  for (const auto& c : runner_.Commands()) EXPECT_NE(c.name, "iw");
}

TEST_F(NetworkManagerTest, FirstReadableLeaseFileIsCounted) {
  auto config = MakeConfig("bridge");
  // The first lease file is missing, so the search goes on to this one and stops there: two
  // entries, not the three that both files hold together.
  dir_.Write("b.leases", "1 aa:bb:cc:dd:ee:01 10.0.0.11 a *\n\n1 aa:bb:cc:dd:ee:02 10.0.0.12 b *\n");
  dir_.Write("c.leases", "1 aa:bb:cc:dd:ee:03 10.0.0.13 c *\n");
  NetworkManager nm(*config, runner_, Paths());
  auto count = nm.GetConnectedClients();
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, 2);
}

TEST_F(NetworkManagerTest, OtherModesCountStationsAndReadTheAccessPointSsid) {
  // The mode is compared with its case, so "Bridge" is not bridge mode and takes the same path as
  // "router".
  for (const std::string mode : {"router", "Bridge"}) {
    SCOPED_TRACE("mode " + mode);
    runner_.Clear();
    auto config = MakeConfig(mode);
    dir_.Write("hostapd.conf", "interface=lo\nssid=Vendo\r\n");
    // One lease and one station give the same count, so it is the recorded `iw` command below that
    // shows where the number came from.
    dir_.Write("a.leases", "1 aa:bb:cc:dd:ee:01 10.0.0.11 a *\n");
    RecordingRunner runner;
    runner.OnPrefix("iw dev lo station dump", "Station 3c:22:fb:01:02:03 (on lo)\n\tsignal: -40\n");
    NetworkManager nm(*config, runner, Paths());
    auto status = nm.GetStatus();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->mode, mode);
    EXPECT_EQ(status->clientCount, 1);
    EXPECT_EQ(status->ssid, "Vendo\r");
    EXPECT_EQ(runner.Commands().at(0).name, "iw");
    EXPECT_EQ(runner.Commands().at(0).args, (Args{"dev", "lo", "station", "dump"}));
  }
}

TEST_F(NetworkManagerTest, UnreadableAccessPointFileFallsBackToTheConfiguredSsid) {
  auto config = MakeConfig("router");
  NetworkManager nm(*config, runner_, Paths());
  EXPECT_EQ(nm.GetStatus()->ssid, "Configured");
  // A file without an ssid line leads to the same fallback as a missing file.
  dir_.Write("hostapd.conf", "interface=wlan0\nchannel=6\n");
  EXPECT_EQ(nm.GetStatus()->ssid, "Configured");
}

TEST_F(NetworkManagerTest, FailingIwIsAnErrorForCountsAndZeroForStatus) {
  auto config = MakeConfig("router");
  runner_.OnPrefix("iw", "", "exit status 237");
  runner_.OnPrefix("ip", "", "exit status 1");
  NetworkManager nm(*config, runner_, Paths());
  auto count = nm.GetConnectedClients();
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message(), "iw station dump: iw [dev lo station dump]: exit status 237 (stderr: )");
  // The same failures leave the status usable: both counts become zero and the call succeeds.
  auto status = nm.GetStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->clientCount, 0);
  EXPECT_EQ(status->uniqueMacCount, 0);
  EXPECT_TRUE(logs_.Has({"WARN network: failed to get client count", "iw station dump"}));
}

TEST_F(NetworkManagerTest, InterfacesComeFromTheKernelAndWanSettingsFromTheConfiguration) {
  auto config = MakeConfig("bridge");
  NetworkManager nm(*config, runner_, Paths());
  auto status = nm.GetStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->lan.interface, "lo");
  EXPECT_EQ(status->lan.ip, "127.0.0.1");
  EXPECT_EQ(status->lan.mac, "");  // loopback's address is all zeros
  EXPECT_EQ(status->lan.status, "up");
  // This interface does not exist, so its address is empty, while gateway and DNS are still
  // reported from the configuration.
  EXPECT_EQ(status->wan.interface, "ql-nowan0");
  EXPECT_EQ(status->wan.ip, "");
  EXPECT_EQ(status->wan.gateway, "192.168.1.1");
  EXPECT_EQ(status->wan.dns, "1.1.1.1");
}

TEST(NetworkStatusTest, JsonKeepsTheDeclaredOrder) {
  NetworkStatus s{"bridge", {"eth1", "10.0.0.1", "02:00:00:00:00:01", "up"}, {"eth0", "", "192.168.1.1", "8.8.8.8"},
                  4, 3, "Vendo"};
  // The text is compared whole, which fixes the order of the keys and also that an empty "ip" is
  // written and not left out.
  EXPECT_EQ(JsonText(ToJson(s)),
            R"({"mode":"bridge","lan":{"interface":"eth1","ip":"10.0.0.1","mac":"02:00:00:00:00:01","status":"up"},)"
            R"("wan":{"interface":"eth0","ip":"","gateway":"192.168.1.1","dns":"8.8.8.8"},)"
            R"("clientCount":4,"uniqueMacCount":3,"ssid":"Vendo"})");
}

TEST_F(NetworkManagerTest, ApplyRunsTheSetupScript) {
  auto config = MakeConfig("bridge");
  NetworkManager nm(*config, runner_, Paths());
  // The script exits with 9 when it is given an argument, so success also shows that it is called
  // with none. It is run directly and so needs the executable mode.
  dir_.Write("network-setup.sh", "#!/bin/sh\n[ $# -eq 0 ] || exit 9\necho configured\n", 0755);
  EXPECT_TRUE(nm.ApplyNetworkConfig());
  EXPECT_TRUE(logs_.Has({"INFO network: applying network configuration"}));
  EXPECT_TRUE(logs_.Has({"INFO network: configuration applied successfully"}));
}

TEST_F(NetworkManagerTest, ApplyReportsTheScriptsFailureWithAllItsOutput) {
  auto config = MakeConfig("bridge");
  NetworkManager nm(*config, runner_, Paths());
  // One line goes to each output stream, and the error has to hold both in the order in which they
  // were written.
  dir_.Write("network-setup.sh", "#!/bin/sh\necho starting\necho 'no such interface' >&2\nexit 3\n", 0755);
  auto result = nm.ApplyNetworkConfig();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "network setup failed: exit status 3 (output: starting\nno such interface\n)");
  EXPECT_FALSE(logs_.Has({"configuration applied successfully"}));
}

TEST_F(NetworkManagerTest, ApplyWithoutAScriptFails) {
  auto config = MakeConfig("bridge");
  NetworkManager nm(*config, runner_, Paths());
  auto result = nm.ApplyNetworkConfig();
  ASSERT_FALSE(result);
  // Just the start is compared, as the system's own reason for the failure may follow the path.
  EXPECT_TRUE(result.error().message().starts_with("network setup failed: fork/exec " + dir_.Path("network-setup.sh")))
      << result.error().message();
}

}  // namespace
}  // namespace quenlark
