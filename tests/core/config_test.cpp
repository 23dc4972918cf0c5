/*
 * Exercises the configuration record from loading through editing to saving, against real files in
 * a temporary directory. A document is parsed and gaps are filled with defaults. Callers then read
 * copies or run a function on the record, and some kinds of edit also rewrite the file. Further
 * tests cover what happens when a save fails, when the caller's function throws, and when readers
 * run beside a writer. The last test deals with the record shared by the whole process, which is
 * set by the first successful load.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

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
  // These two have no default and stay empty, so code using them has to cope with an empty string.
  EXPECT_EQ(d.Network.Hotspot.SSID, "");
  EXPECT_EQ(d.Admin.Secret, "");
}

// Zero and negative values count as not set: -2 becomes 1.0 and -7 becomes 50. Small positive
// values such as 0.5 and 1 are kept, so the test is on the sign and not on a sensible range.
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

// The upper-case NAME stands first, yet the exact "name" wins. Keys with no exact spelling, such
// as "Network" and "Channel", are still found.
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

// The cases cover a string where a number or a boolean belongs, a fraction for an integer, a
// document that is cut off, an array at the top and a number that overflows. A wrong type fails
// the load; it does not fall back to the default.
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
      {R"({"coinslot":{"pulseValue":1e400}})", "parse config: "},  // beyond a double
  };
  for (const auto& c : cases) {
    auto config = Config::ReadFile(dir.Write("c.json", c.content));
    ASSERT_FALSE(config) << c.content;
    EXPECT_TRUE(config.error().message().starts_with(c.prefix)) << config.error().message();
  }
  // A file that can't be read has its own prefix and names the path, which keeps it apart from a
  // file that was read but not understood.
  const std::string missing = dir.Path("absent.json");
  auto config = Config::ReadFile(missing);
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().message().starts_with("read config " + missing + ": ")) << config.error().message();
}

// The environment belongs to the whole process, so the variable is removed first and again at the
// end; otherwise the outcome would depend on the shell that started the tests, and later tests
// would inherit the value. A variable that is set but empty counts as not set.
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
  // Edit changes the record and then saves it, so the file can be inspected straight after this
  // call.
  ASSERT_TRUE((*config)->Edit([](ConfigData& d) { d.Network.Hotspot.Channel = 11; }));

  const std::string text = TempDir::Read(path);
  // The document ends at its closing brace, without a final newline.
  EXPECT_EQ(text.back(), '}');
  // Members the record has no field for are lost on the first save, at the top level as well as
  // inside a section.
  EXPECT_EQ(text.find("mystery"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_NE(text.find("\n    \"name\": \"Shop\",\n"), std::string::npos) << text;
  // The value is a floating-point 1.0 but is written without a fraction.
  EXPECT_NE(text.find("\"pulseValue\": 1,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"channel\": 11,"), std::string::npos) << text;
  // Section order as documented.
  const char* sections[] = {"machine", "network", "bandwidth", "coinslot", "portal", "admin", "cloud", "fleet", "units", "coinNode"};
  // Starting from 0 works because the match for "machine" begins at the newline after the opening
  // brace, which is index 1.
  size_t last = 0;
  for (const char* s : sections) {
    // The newline and the two-space indent tie the match to the top level, so a nested key of the
    // same name can't be mistaken for a section.
    const size_t at = text.find(std::string("\n  \"") + s + "\": {");
    ASSERT_NE(at, std::string::npos) << s;
    EXPECT_GT(at, last) << s;
    last = at;
  }
  EXPECT_TRUE(text.starts_with("{\n  \"machine\": {\n    \"name\": \"Shop\",\n    \"location\": \"\",\n"));
  EXPECT_TRUE(text.ends_with("    \"username\": \"\",\n    \"password\": \"\"\n  }\n}")) << text;
  // A leftover temporary file would mean the save did not finish by moving it into place.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the saved file. The mask drops the file type bits that stat
  // reports in the same field.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // What was saved loads back to the same values.
  auto reloaded = Config::ReadFile(path);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->Snapshot().Network.Hotspot.Channel, 11);
  EXPECT_EQ((*reloaded)->Snapshot().Machine.Name, "Shop");
}

// The DNS server has a default of 8.8.8.8. Saving must write what the record holds and not put the
// default back over a value that was cleared on purpose.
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
  // The directory goes away after the load, so the temporary file next to the document can't be
  // created and the save fails at its first step.
  std::filesystem::remove_all(dir.Path("sub"));
  auto saved = (*config)->Edit([](ConfigData& d) { d.Machine.Name = "New"; });
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message().starts_with("write temp config: ")) << saved.error().message();
  // The change is made in memory before the save and isn't rolled back. After a failed Edit the
  // record and the disk therefore differ, and the caller learns of it only from the returned
  // error.
  EXPECT_EQ((*config)->Snapshot().Machine.Name, "New");
}

// Which edits reach the file: each case edits the name and reports whether
// the document on disk took it.
TEST(ConfigTest, OnlySavingEditsWriteTheFile) {
  struct Case {
    const char* name;
    std::function<Result<void>(Config&)> edit;
    bool written;
  };
  // The EditIfChanged cases call this and then use the comma operator to yield true or false. The
  // return value alone decides about saving; the record is changed in both cases.
  const auto rename = [](ConfigData& d) { d.Machine.Name = "New"; };
  const Case cases[] = {
      {"Edit", [&](Config& c) { return c.Edit(rename); }, true},
      {"EditIfChanged true", [&](Config& c) { return c.EditIfChanged([&](ConfigData& d) { return rename(d), true; }); },
       true},
      {"EditIfChanged false",
       [&](Config& c) { return c.EditIfChanged([&](ConfigData& d) { return rename(d), false; }); }, false},
      {"EditInMemory", [&](Config& c) { return c.EditInMemory(rename), Result<void>{}; }, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string original = R"({"machine":{"name":"Old"}})";
    const std::string path = dir.Write("c.json", original);
    auto config = Config::ReadFile(path);
    ASSERT_TRUE(config) << c.name;
    ASSERT_TRUE(c.edit(**config)) << c.name;
    EXPECT_EQ((*config)->Read([](const ConfigData& d) { return d.Machine.Name; }), "New") << c.name;
    // Reading the path again builds a second record from the disk, independent of the one in
    // memory.
    auto on_disk = Config::ReadFile(path);
    ASSERT_TRUE(on_disk) << c.name;
    EXPECT_EQ((*on_disk)->Snapshot().Machine.Name, c.written ? "New" : "Old") << c.name;
    if (!c.written) {
      // Comparing bytes is stricter than comparing the name: a save would also have written out
      // the defaults and new indentation.
      EXPECT_EQ(TempDir::Read(path), original) << c.name;
    }
  }
}

// An exception from the caller's function has to pass through to the caller and release the lock
// on its way out.
TEST(ConfigTest, ThrowingEditLeavesTheRecordUsable) {
  TempDir dir;
  auto config = Config::ReadFile(dir.Write("c.json", "{}"));
  ASSERT_TRUE(config);
  EXPECT_THROW((*config)->EditInMemory([](ConfigData&) { throw std::runtime_error("edit"); }), std::runtime_error);
  EXPECT_THROW((void)(*config)->Edit([](ConfigData&) { throw std::runtime_error("edit"); }), std::runtime_error);
  EXPECT_THROW((void)(*config)->Read([](const ConfigData&) -> int { throw std::runtime_error("read"); }),
               std::runtime_error);
  // A lock left held would block here for good.
  ASSERT_TRUE((*config)->Edit([](ConfigData& d) { d.Machine.Name = "After"; }));
  EXPECT_EQ((*config)->Snapshot().Machine.Name, "After");
}

// Name and location are always edited together; a reader must never see one
// without the other.
TEST(ConfigTest, ReadersNeverSeeHalfAnEdit) {
  TempDir dir;
  auto config = Config::ReadFile(dir.Write("c.json", "{}"));
  ASSERT_TRUE(config);
  Config& shared = **config;
  constexpr int kEdits = 2000;
  std::atomic<int> torn{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // Both strings are copied within one Read call. Two separate calls could fall on either
        // side of an edit and report a mismatch that is no fault of the record.
        const auto [name, location] =
            shared.Read([](const ConfigData& d) { return std::pair(d.Machine.Name, d.Machine.Location); });
        if (name != location) torn.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < kEdits; ++i) {
    shared.EditInMemory([i](ConfigData& d) {
      d.Machine.Name = std::to_string(i);
      d.Machine.Location = std::to_string(i);
    });
  }
  // The readers loop until they see this flag, so it must be set before the joins or they would
  // never return.
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // The edits count from 0, so the last one leaves 1999.
  EXPECT_EQ(shared.Snapshot().Machine.Location, std::to_string(kEdits - 1));
}

// Load works on a record shared by the process, so the order matters: the failing call has to come
// before any success. It also means that no other test in the same process may call Load first.
TEST(ConfigTest, LoadKeepsTheFirstRecord) {
  TempDir dir;
  const std::string bad = dir.Path("missing.json");
  ASSERT_FALSE(Config::Load(bad));  // a failed first load leaves no record
  auto first = Config::Load(dir.Write("a.json", R"({"machine":{"name":"A"}})"));
  ASSERT_TRUE(first);
  auto second = Config::Load(dir.Write("b.json", R"({"machine":{"name":"B"}})"));
  ASSERT_TRUE(second);
  // Both results hold the same pointer. The second path is not used, which is why the name stays
  // "A".
  EXPECT_EQ(*first, *second);
  EXPECT_EQ((*second)->Snapshot().Machine.Name, "A");
}

}  // namespace
}  // namespace quenlark
