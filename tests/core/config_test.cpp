#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace quenlark {
namespace {

using testing::TempDir;

TEST(ConfigTest, MinimalDocumentGetsEveryDefault) {
  TempDir dir;
  auto config = Config::ReadFile(dir.Write("c.json", R"({"machine":{"name":"Shop"}})"));
  ASSERT_TRUE(config) << config.error().message();
  const ConfigData d = (*config)->Snapshot();
  EXPECT_EQ(d.Machine.Name, "Shop");
  EXPECT_EQ(d.Machine.Timezone, "Asia/Manila");
  EXPECT_EQ(d.Network.Mode, "bridge");
  EXPECT_EQ(d.Network.WAN.Interface, "eth0");
  EXPECT_EQ(d.Network.WAN.Type, "dhcp");
  EXPECT_EQ(d.Network.WAN.DNS, "8.8.8.8");
  EXPECT_EQ(d.Network.LAN.Interface, "eth1");
  EXPECT_EQ(d.Network.LAN.IP, "10.0.0.1");
  EXPECT_EQ(d.Network.LAN.Netmask, "255.255.255.0");
  EXPECT_EQ(d.Network.LAN.DHCPStart, "10.0.0.10");
  EXPECT_EQ(d.Network.LAN.DHCPEnd, "10.0.0.250");
  EXPECT_EQ(d.Coinslot.PulseValue, 1.0);
  EXPECT_EQ(d.Coinslot.DebounceMs, 50);
  EXPECT_EQ(d.Network.Hotspot.SSID, "");
  EXPECT_EQ(d.Admin.Secret, "");
}

TEST(ConfigTest, CoinslotDefaultsApplyAtOrBelowZeroOnly) {
  struct Case {
    const char* coinslot;
    double pulse;
    int64_t debounce;
  } cases[] = {
      {R"({"pulseValue":-2,"debounceMs":0})", 1.0, 50},
      {R"({"pulseValue":0.5,"debounceMs":1})", 0.5, 1},
      {R"({"pulseValue":3,"debounceMs":-7})", 3.0, 50},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto config = Config::ReadFile(dir.Write("c.json", std::string(R"({"coinslot":)") + c.coinslot + "}"));
    ASSERT_TRUE(config) << c.coinslot;
    EXPECT_EQ((*config)->Snapshot().Coinslot.PulseValue, c.pulse) << c.coinslot;
    EXPECT_EQ((*config)->Snapshot().Coinslot.DebounceMs, c.debounce) << c.coinslot;
  }
}

TEST(ConfigTest, KeysMatchWithoutCasePreferringExactName) {
  TempDir dir;
  auto config = Config::ReadFile(dir.Write(
      "c.json", R"({"MACHINE":{"NAME":"upper","name":"exact"},"Network":{"Hotspot":{"SSID":"Cafe","Channel":6}}})"));
  ASSERT_TRUE(config) << config.error().message();
  const ConfigData d = (*config)->Snapshot();
  EXPECT_EQ(d.Machine.Name, "exact");
  EXPECT_EQ(d.Network.Hotspot.SSID, "Cafe");
  EXPECT_EQ(d.Network.Hotspot.Channel, 6);
}

TEST(ConfigTest, LoadErrors) {
  TempDir dir;
  struct Case {
    const char* content;
    const char* prefix;
  } cases[] = {
      {R"({"network":{"hotspot":{"channel":"6"}}})", "parse config: "},
      {R"({"machine":{"devMode":"yes"}})", "parse config: "},
      {R"({"coinslot":{"gpioPin":3.5}})", "parse config: "},
      {R"({"machine":)", "parse config: "},
      {R"([1,2])", "parse config: "},
  };
  for (const auto& c : cases) {
    auto config = Config::ReadFile(dir.Write("c.json", c.content));
    ASSERT_FALSE(config) << c.content;
    EXPECT_TRUE(config.error().message().starts_with(c.prefix)) << config.error().message();
  }
  const std::string missing = dir.Path("absent.json");
  auto config = Config::ReadFile(missing);
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().message().starts_with("read config " + missing + ": ")) << config.error().message();
}

TEST(ConfigTest, DefaultPathComesFromEnvironment) {
  ::unsetenv("QUENLARK_CONFIG");
  EXPECT_EQ(ConfigPathFromEnv(), "/opt/quenlark/config/quenlark.json");
  ::setenv("QUENLARK_CONFIG", "", 1);
  EXPECT_EQ(ConfigPathFromEnv(), "/opt/quenlark/config/quenlark.json");
  ::setenv("QUENLARK_CONFIG", "/etc/q.json", 1);
  EXPECT_EQ(ConfigPathFromEnv(), "/etc/q.json");
  ::unsetenv("QUENLARK_CONFIG");
}

TEST(ConfigTest, SaveWritesWholeDocumentInTableOrder) {
  TempDir dir;
  const std::string path = dir.Write("c.json", R"({"machine":{"name":"Shop","mystery":1},"extra":true})");
  auto config = Config::ReadFile(path);
  ASSERT_TRUE(config);
  ASSERT_TRUE((*config)->Edit([](ConfigData& d) { d.Network.Hotspot.Channel = 11; }));

  const std::string text = TempDir::Read(path);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find("mystery"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_NE(text.find("\n    \"name\": \"Shop\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"pulseValue\": 1,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"channel\": 11,"), std::string::npos) << text;
  // Section order as documented.
  const char* sections[] = {"machine", "network", "bandwidth", "coinslot", "portal", "admin", "cloud"};
  size_t last = 0;
  for (const char* s : sections) {
    const size_t at = text.find(std::string("\n  \"") + s + "\": {");
    ASSERT_NE(at, std::string::npos) << s;
    EXPECT_GT(at, last) << s;
    last = at;
  }
  EXPECT_TRUE(text.starts_with("{\n  \"machine\": {\n    \"name\": \"Shop\",\n    \"location\": \"\",\n"));
  EXPECT_TRUE(text.ends_with("  \"cloud\": {\n    \"supabaseUrl\": \"\"\n  }\n}"));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // What was saved loads back to the same values.
  auto reloaded = Config::ReadFile(path);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->Snapshot().Network.Hotspot.Channel, 11);
  EXPECT_EQ((*reloaded)->Snapshot().Machine.Name, "Shop");
}

TEST(ConfigTest, EditedEmptyValueIsSavedEmpty) {
  TempDir dir;
  const std::string path = dir.Write("c.json", "{}");
  auto config = Config::ReadFile(path);
  ASSERT_TRUE(config);
  ASSERT_TRUE((*config)->Edit([](ConfigData& d) { d.Network.WAN.DNS.clear(); }));
  EXPECT_NE(TempDir::Read(path).find("\"dns\": \"\""), std::string::npos);
}

TEST(ConfigTest, FailedSaveKeepsTheRecordChanged) {
  TempDir dir;
  const std::string path = dir.Write("sub/c.json", "{}");
  auto config = Config::ReadFile(path);
  ASSERT_TRUE(config);
  std::filesystem::remove_all(dir.Path("sub"));
  auto saved = (*config)->Edit([](ConfigData& d) { d.Machine.Name = "New"; });
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message().starts_with("write temp config: ")) << saved.error().message();
  EXPECT_EQ((*config)->Snapshot().Machine.Name, "New");
}

TEST(ConfigTest, LoadKeepsTheFirstRecord) {
  TempDir dir;
  const std::string bad = dir.Path("missing.json");
  ASSERT_FALSE(Config::Load(bad));  // a failed first load leaves no record
  auto first = Config::Load(dir.Write("a.json", R"({"machine":{"name":"A"}})"));
  ASSERT_TRUE(first);
  auto second = Config::Load(dir.Write("b.json", R"({"machine":{"name":"B"}})"));
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ((*second)->Snapshot().Machine.Name, "A");
}

}  // namespace
}  // namespace quenlark
