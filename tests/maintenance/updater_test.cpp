// The updater against a loopback HTTP server serving a manifest and bundles
// built here. The restart goes to a RecordingRunner.
#include <gtest/gtest.h>

#include <optional>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include "maintenance/fixtures.h"
#include "maintenance/updater.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"

namespace quenlark::maintenance {
namespace {

using testing::LogCapture;
using testing::LoopbackServer;
using testing::MakeTarGz;
using testing::RecordingRunner;
using testing::Sha256Hex;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr const char* kBase = "/storage/v1/object/public/updates";

TEST(Versions, ParseAndCompare) {
  // A leading "v" and a suffix are dropped, missing parts count as 0, a fourth part is ignored,
  // and a part that is no number becomes 0, so "x.7" reads as 0.7.0.
  EXPECT_EQ(ParseVersion("v1.2.3-beta"), (VersionNumbers{1, 2, 3}));
  EXPECT_EQ(ParseVersion("2.0"), (VersionNumbers{2, 0, 0}));
  EXPECT_EQ(ParseVersion("1.2.3.4"), (VersionNumbers{1, 2, 3}));
  EXPECT_EQ(ParseVersion("x.7"), (VersionNumbers{0, 7, 0}));
  // Parts compare as numbers, so 1.10.0 beats 1.9.9 although it sorts lower as text. "v1.2" equals
  // 1.2.0, and 1.2.3-rc1 equals 1.2.3, so neither is newer. An empty current version counts as
  // older even than 0.0.0.
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {{"1.10.0", "1.9.9", true}, {"1.9.9", "1.10.0", false}, {"v1.2", "1.2.0", false},
               {"1.2.0", "v1.2", false},  {"1.2.3-rc1", "1.2.3", false}, {"1.2.4", "1.2.3", true},
               {"0.0.1", "dev", true},    {"0.0.0", "", true},            {"2.0.0", "1.99.99", true},
               {"1.1.0", "1.1.0", false}};
  for (const auto& c : cases) EXPECT_EQ(isNewer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

TEST(DetectBoardName, FromTheDeviceTreeModel) {
  TempDir dir;
  struct Case {
    // A std::string with an explicit length, because the first model ends in a NUL, as device tree
    // strings do: 21 characters plus the NUL make 22. A plain literal would lose it.
    std::string model;
    const char* board;
  } cases[] = {{std::string("Xunlong Orange Pi One\0", 22), "orangepione"},
               {"OrangePi Zero3\n", "unknown"},
               {"Orange Pi Zero 3", "orangepizero3"},
               {"Raspberry Pi 4 Model B Rev 1.4", "rpi"},
               {"Some Other Board", "unknown"}};
  for (const auto& c : cases) {
    EXPECT_EQ(DetectBoardName(dir.Write("model", c.model)), c.board) << c.model;
  }
  LogCapture log;
  // A file that can't be read gives the same name as an unrecognised model, so the warning is what
  // tells the two apart.
  EXPECT_EQ(DetectBoardName(dir.Path("missing")), "unknown");
  EXPECT_TRUE(log.Has({"WARN", "updater: board detection failed, using unknown"}));
}

// Gives each test an installation holding "old program", an empty download directory, a loopback
// server and a recorder for the restart command. Tests publish a release, run an updater from
// Make, then look at the files, the progress record and the recorded commands. install_ and temp_
// are computed from tmp_, so tmp_ has to stay declared before them. The updaters are locals of the
// test bodies and so are gone before the server and runner they use.
class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    fs::create_directories(install_);
    fs::create_directories(temp_);
    tmp_.Write("quenlark/quenlark", "old program", 0755);
  }

  std::unique_ptr<Updater> Make(const std::string& version = "1.1.0", const std::string& board = "orangepione",
                                std::string cloud = "") {
    // The init script path names a file that doesn't exist until a test writes it, so restarts go
    // through systemctl by default. The one-second stall limit is what ends the downloads that
    // hang on purpose; raising it slows those tests by as much.
    return std::make_unique<Updater>(UpdaterOptions{.currentVersion = version,
                                                    .board = board,
                                                    .cloudUrl = cloud.empty() ? server_.URL() : cloud,
                                                    .bucket = "updates",
                                                    .installDir = install_,
                                                    .tempDir = temp_,
                                                    .initScript = tmp_.Path("init.d-quenlark"),
                                                    .limits = {.connect = std::chrono::seconds(5),
                                                               .stall = std::chrono::seconds(1)}},
                                     runner_);
  }

  // Publishes release `version` with `bundle` for orangepione.
  // `declared`: the size the manifest states, when not the bundle's own.
  void Publish(const std::string& latest, const std::string& version, const std::string& bundle,
               const std::string& min_version = "", std::string sha = "", std::optional<int64_t> declared = {},
               std::optional<size_t> stall_after = {}) {
    // By default the digest matches the bundle, so a test that passes its own `sha` is the one
    // that provokes a mismatch.
    if (sha.empty()) sha = Sha256Hex(bundle);
    // The optional keeps "not given" apart from a declared 0, which is published as it stands and
    // has a test of its own.
    const int64_t size = declared.value_or(static_cast<int64_t>(bundle.size()));
    // `latest` and the release key are separate arguments so that a manifest can announce a
    // release it doesn't contain. The rpi entry has an image but no update, which makes it a known
    // board that still can't be updated. The update's URL is relative and resolves below kBase.
    Json manifest = {
        {"latest", latest},
        {"releases",
         {{version,
           {{"date", "2024-03-01"},
            {"changelog", "faster coins"},
            {"minVersion", min_version},
            {"bundles",
             {{"orangepione",
               {{"update", {{"url", "releases/" + version + "/opi1.tar.gz"}, {"sha256", sha}, {"size", size}}},
                {"image", {{"url", "img"}, {"sha256", ""}, {"size", 1}}}}},
              {"rpi", {{"image", {{"url", "img"}, {"sha256", ""}, {"size", 1}}}}}}}}}}}};
    server_.Set(std::string(kBase) + "/manifest.json", {200, JsonText(manifest)});
    // With `stall_after` set, the server sends that many bytes and then hangs with the connection
    // open.
    server_.Set(std::string(kBase) + "/releases/" + version + "/opi1.tar.gz", {200, bundle, stall_after});
  }
  int BundleRequests(const std::string& version) const {
    return server_.Requests(std::string(kBase) + "/releases/" + version + "/opi1.tar.gz");
  }

  // Checked after successes and failures alike: an installation must remove its download however
  // it ends.
  bool TempDirEmpty() const { return fs::is_empty(temp_); }
  std::string In(const std::string& rel) const { return install_ + "/" + rel; }

  LogCapture log_;
  TempDir tmp_;
  const std::string install_ = tmp_.Path("quenlark");
  const std::string temp_ = tmp_.Path("tmp");
  LoopbackServer server_;
  RecordingRunner runner_;
};

// Two of these entries get installed: the program and web/static/app.js, both with the leading
// "bundle/" stripped. The others must leave nothing behind: the bundle's own manifest, a path that
// climbs out of the directory, and a symbolic link.
const std::string kBundle = MakeTarGz({
    {.name = "bundle/", .dir = true},
    {.name = "bundle/quenlark", .content = "new program", .mode = 0755},
    {.name = "bundle/manifest.json", .content = "{\"not\": \"installed\"}"},
    {.name = "bundle/web/static/app.js", .content = "console.log(1)"},
    {.name = "bundle/../../etc/x", .content = "escape"},
    {.name = "bundle/link", .symlink = "/etc/passwd"},
});

TEST_F(UpdaterTest, CheckReportsANewerRelease) {
  Publish("1.2.0", "1.2.0", kBundle);
  const UpdateInfo info = Make()->CheckUpdate();
  EXPECT_TRUE(info.available) << info.error;
  EXPECT_EQ(info.currentVersion, "1.1.0");
  EXPECT_EQ(info.latestVersion, "1.2.0");
  EXPECT_EQ(info.changelog, "faster coins");
  EXPECT_EQ(info.bundleSize, static_cast<int64_t>(kBundle.size()));
  // Compared as text, which fixes the member order too, and shows that a successful check carries
  // no "error" member.
  EXPECT_EQ(JsonText(ToJson(info)), "{\"available\":true,\"currentVersion\":\"1.1.0\",\"latestVersion\":\"1.2.0\","
                                    "\"changelog\":\"faster coins\",\"bundleSize\":" +
                                        std::to_string(kBundle.size()) + "}");
}

// The minimum version is inclusive: 1.1.0 meets a minimum of 1.1.0 but not 1.1.5. "dev" fails a
// minimum of 1.0.0 since it has no number to compare. Having nothing newer is not an error, so the
// first two rows expect an empty text.
TEST_F(UpdaterTest, CheckOutcomes) {
  struct Case {
    const char* current;
    const char* latest;
    const char* release;
    const char* min_version;
    const char* board;
    bool available;
    std::string error;
  } cases[] = {
      {"1.1.0", "1.1.0", "1.1.0", "", "orangepione", false, ""},
      {"1.1.0", "1.0.9", "1.0.9", "", "orangepione", false, ""},
      {"1.1.0", "1.2.0", "1.2.0", "1.1.0", "orangepione", true, ""},
      {"1.1.0", "1.2.0", "1.2.0", "1.1.5", "orangepione", false,
       "requires v1.1.5 or later (you have v1.1.0); please reflash"},
      {"dev", "1.2.0", "1.2.0", "1.0.0", "orangepione", false, "requires v1.0.0 or later (you have vdev); please reflash"},
      {"1.1.0", "1.2.0", "1.2.0", "", "unknown", false, "no update bundle for board unknown in release 1.2.0"},
      {"1.1.0", "1.2.0", "1.2.0", "", "rpi", false, "no update bundle for board rpi in release 1.2.0"},
      {"1.1.0", "1.3.0", "1.2.0", "", "orangepione", false, "release 1.3.0 not found in manifest"},
  };
  for (const auto& c : cases) {
    Publish(c.latest, c.release, kBundle, c.min_version);
    const UpdateInfo info = Make(c.current, c.board)->CheckUpdate();
    EXPECT_EQ(info.available, c.available) << c.current << " " << c.latest << " " << c.board;
    EXPECT_EQ(info.error, c.error) << c.current << " " << c.latest << " " << c.board;
    // Filled in on each outcome here, including the refusals, so a caller can still show which
    // release was announced.
    EXPECT_EQ(info.latestVersion, c.latest);
  }
}

TEST_F(UpdaterTest, CheckReportsManifestProblemsInTheRecord) {
  // Nothing has been published yet, so the server answers 404. CheckUpdate returns its failures
  // inside the record, which is why no result needs unwrapping here.
  EXPECT_EQ(Make()->CheckUpdate().error, "manifest returned 404");
  // Valid JSON with a member of the wrong type is reported under the same prefix as text that is
  // no JSON at all.
  server_.Set(std::string(kBase) + "/manifest.json", {200, "{\"latest\": 12}"});
  EXPECT_EQ(Make()->CheckUpdate().error.rfind("invalid manifest: ", 0), 0u);
  server_.Set(std::string(kBase) + "/manifest.json", {200, "not json"});
  EXPECT_EQ(Make()->CheckUpdate().error.rfind("invalid manifest: ", 0), 0u);

  // Nothing listens on port 1 of the loopback.
  EXPECT_EQ(Make("1.1.0", "orangepione", "http://127.0.0.1:1")->CheckUpdate().error.rfind("failed to fetch manifest: ", 0), 0u);
  // Plain http to anything but a loopback host is refused before connecting.
  const UpdateInfo insecure = Make("1.1.0", "orangepione", "http://updates.example.invalid")->CheckUpdate();
  EXPECT_NE(insecure.error.find("failed to fetch manifest: refusing insecure URL"), std::string::npos) << insecure.error;
  EXPECT_FALSE(insecure.available);
  // The scheme decides first: file is refused and https passes for a remote host. Plain http
  // passes for loopback hosts, whether given by name or as a bracketed IPv6 address with a port.
  EXPECT_FALSE(CheckFetchURL("file:///etc/passwd"));
  EXPECT_TRUE(CheckFetchURL("https://x.supabase.co/storage/v1/object/public/updates/manifest.json"));
  EXPECT_TRUE(CheckFetchURL("http://[::1]:8080/m.json"));
  EXPECT_TRUE(CheckFetchURL("http://localhost/m.json"));
}

TEST_F(UpdaterTest, InstallLaysTheBundleOverTheDirectoryAndRestarts) {
  Publish("1.2.0", "1.2.0", kBundle);
  auto updater = Make();
  EXPECT_EQ(JsonText(ToJson(updater->Progress())), "{\"status\":\"\",\"percent\":0,\"message\":\"\"}");
  ASSERT_TRUE(updater->InstallUpdate("1.2.0"));

  EXPECT_EQ(TempDir::Read(In("quenlark")), "new program");
  // The replaced program is kept beside the new one, and Rollback depends on it. Its mode is
  // checked below because a copy without the execute bits couldn't be started after a rollback.
  EXPECT_EQ(TempDir::Read(In("quenlark.prev")), "old program");
  struct stat st {};
  ASSERT_EQ(::stat(In("quenlark.prev").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(TempDir::Read(In("web/static/app.js")), "console.log(1)");
  EXPECT_FALSE(fs::exists(In("manifest.json")));
  EXPECT_FALSE(fs::exists(tmp_.Path("etc")));
  EXPECT_FALSE(fs::exists(In("link")));
  EXPECT_TRUE(log_.Has({"WARN", "updater: skipping path traversal", "path=bundle/../../etc/x"}));
  // Counts the program and app.js; directories and skipped entries don't add to it.
  EXPECT_TRUE(log_.Has({"updater: extracted", "files=2"}));
  EXPECT_TRUE(log_.Has({"updater: checksum verified"}));
  EXPECT_TRUE(TempDirEmpty());
  EXPECT_EQ(runner_.Lines(), std::vector<std::string>{"systemctl restart quenlark"});
  EXPECT_EQ(JsonText(ToJson(updater->Progress())), "{\"status\":\"done\",\"percent\":100,\"message\":\"Updated to v1.2.0\"}");

  // With the init script present, the restart goes through it.
  runner_.Clear();
  tmp_.Write("init.d-quenlark", "#!/bin/sh\n", 0755);
  // The same release installs a second time because the version rule compares with currentVersion
  // from the options, still 1.1.0 in this process, and not with what is on disk.
  ASSERT_TRUE(updater->InstallUpdate("1.2.0"));
  EXPECT_EQ(runner_.Lines(), std::vector<std::string>{tmp_.Path("init.d-quenlark") + " restart"});
}

TEST_F(UpdaterTest, AnUpperCaseChecksumFailsTheInstall) {
  std::string upper = Sha256Hex(kBundle);
  // Digits stay as they are and a-f become A-F. The cast to unsigned char is needed because
  // std::toupper is undefined for negative values other than EOF.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Publish("1.2.0", "1.2.0", kBundle, "", upper);
  auto updater = Make();
  auto installed = updater->InstallUpdate("1.2.0");
  ASSERT_FALSE(installed);
  // The comparison is case-sensitive: the computed digest is lower-case hex, so the same digest in
  // capitals is a mismatch. The message quotes both as they are.
  const std::string want = "checksum mismatch: expected " + upper + ", got " + Sha256Hex(kBundle);
  EXPECT_EQ(installed.error().message(), want);
  const UpdateProgress progress = updater->Progress();
  EXPECT_EQ(progress.status, "error");
  EXPECT_EQ(progress.percent, 0);
  EXPECT_EQ(progress.message, want);
  EXPECT_EQ(progress.error, want);
  EXPECT_TRUE(log_.Has({"ERROR", "updater: " + want}));
  // The checksum is verified before anything is extracted, so a mismatch leaves the old program in
  // place and triggers no restart.
  EXPECT_EQ(TempDir::Read(In("quenlark")), "old program");
  EXPECT_TRUE(TempDirEmpty());
  EXPECT_TRUE(runner_.Lines().empty());
}

TEST_F(UpdaterTest, InstallFailuresAndTheirTexts) {
  Publish("1.2.0", "1.2.0", kBundle);
  auto updater = Make();
  // 9.9.9 is newer than 1.1.0, so it passes the version rule and fails only at the lookup in the
  // manifest.
  EXPECT_EQ(updater->InstallUpdate("9.9.9").error().message(), "version 9.9.9 not found in manifest");
  EXPECT_EQ(Make("1.1.0", "rpi")->InstallUpdate("1.2.0").error().message(), "no update bundle for board rpi");

  server_.Set(std::string(kBase) + "/releases/1.2.0/opi1.tar.gz", {500, "boom"});
  EXPECT_EQ(updater->InstallUpdate("1.2.0").error().message(), "download returned 500");
  EXPECT_TRUE(TempDirEmpty());

  // Half the bundle arrives and then nothing, so the stall limit ends the transfer; the partial
  // file must be gone afterwards.
  server_.Set(std::string(kBase) + "/releases/1.2.0/opi1.tar.gz", {200, kBundle, kBundle.size() / 2});
  auto stalled = updater->InstallUpdate("1.2.0");
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message().rfind("download write failed: ", 0), 0u) << stalled.error().message();
  EXPECT_TRUE(TempDirEmpty());

  const std::string not_gzip = "plain text bundle";
  // Publish computes digest and size from this text, so both checks pass and the failure comes
  // from opening it as gzip.
  Publish("1.2.0", "1.2.0", not_gzip);
  EXPECT_EQ(updater->InstallUpdate("1.2.0").error().message().rfind("extract failed: gzip open: ", 0), 0u);

  Publish("1.2.0", "1.2.0", kBundle);
  // The bundle is good again, which leaves the restart as the step that fails. The installation
  // then counts as failed even though its files were already extracted.
  runner_.OnPrefix("systemctl", "", "exit status 5");
  auto restart = updater->InstallUpdate("1.2.0");
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().message().rfind("restart failed: systemctl [restart quenlark]", 0), 0u)
      << restart.error().message();
  EXPECT_EQ(updater->Progress().status, "error");
  EXPECT_TRUE(TempDirEmpty());

  server_.Set(std::string(kBase) + "/manifest.json", {404, "missing"});
  EXPECT_EQ(updater->InstallUpdate("1.2.0").error().message().rfind("invalid manifest: ", 0), 0u);
}

// The manifest's size is a promise the download is held to: it stops the
// moment the bundle passes it (here the server would send 1 MiB and then
// hang, so reading on would stall), and a bundle that ends short of it, or
// states none, or more than the free space, is not installed.
TEST_F(UpdaterTest, DownloadsKeepToTheDeclaredSize) {
  std::string big;
  uint32_t x = 99;
  // A fixed seed gives the same bytes on each run. The unsigned arithmetic wraps modulo 2^32,
  // which is well defined, and the shift by 24 keeps the top byte.
  for (int i = 0; i < (1 << 20); ++i) big += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  struct Case {
    std::string name;
    std::string bundle;
    std::optional<int64_t> declared;
    std::optional<size_t> stall_after;
    std::string error;
  };
  // The first bundle declares 10 bytes, and the server would hang only after 512 KiB, so the
  // expected text proves the size check fired and not the time-out. The second declares one byte
  // more than it has. 0 counts as no size, and 2^60 bytes exceeds the space of an ordinary disk.
  const Case cases[] = {
      {"larger than declared", big, 10, big.size() / 2, "download write failed: the bundle is larger than its declared 10 bytes"},
      {"shorter than declared", kBundle, static_cast<int64_t>(kBundle.size()) + 1, {},
       "download ended after " + std::to_string(kBundle.size()) + " of its declared " +
           std::to_string(kBundle.size() + 1) + " bytes"},
      {"no size", kBundle, 0, {}, "the manifest declares no size for the bundle"},
      {"more than the free space", kBundle, int64_t{1} << 60, {}, "not enough free space for the download: it needs "},
  };
  auto updater = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publish("1.2.0", "1.2.0", c.bundle, "", "", c.declared, c.stall_after);
    auto installed = updater->InstallUpdate("1.2.0");
    ASSERT_FALSE(installed);
    // A prefix test, since the free-space message goes on with figures that depend on the machine.
    EXPECT_TRUE(installed.error().message().starts_with(c.error)) << installed.error().message();
    EXPECT_EQ(updater->Progress().status, "error");
    EXPECT_EQ(TempDir::Read(In("quenlark")), "old program");
    EXPECT_TRUE(TempDirEmpty());
    EXPECT_TRUE(runner_.Lines().empty());
  }
}

// Only a newer release installs, unless the owner asks for a rollback; a
// refused one is not even downloaded.
TEST_F(UpdaterTest, AnOlderOrTheSameVersionInstallsOnlyAsARollback) {
  auto updater = Make("1.1.0");
  // Each version is published before it is tried, so the refusal comes from the version rule and
  // not from a failed lookup. "v1.1.0" shows that the prefix doesn't make the installed version
  // look different.
  for (const std::string version : {"0.0.1", "1.0.9", "1.1.0", "v1.1.0"}) {
    SCOPED_TRACE(version);
    Publish("1.2.0", version, kBundle);
    EXPECT_FALSE(updater->VersionRefusal(version, VersionRule::kNewerOnly).empty());
    auto installed = updater->InstallUpdate(version);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(), "version " + version +
                                               " is not newer than the installed v1.1.0; installing it is a rollback "
                                               "and must be asked for as one");
    EXPECT_EQ(BundleRequests(version), 0);
    EXPECT_EQ(TempDir::Read(In("quenlark")), "old program");
  }
  // An empty text means the version may be installed.
  EXPECT_EQ(updater->VersionRefusal("1.1.1", VersionRule::kNewerOnly), "");
  // Relies on the loop's last pass, which left v1.1.0 as the published release; reordering the
  // versions there would break this lookup.
  ASSERT_TRUE(updater->InstallUpdate("v1.1.0", VersionRule::kOlderToo));
  EXPECT_EQ(TempDir::Read(In("quenlark")), "new program");
}

TEST_F(UpdaterTest, ASecondInstallWhileOneRunsIsRefused) {
  Publish("1.2.0", "1.2.0", kBundle);
  // The bundle stalls halfway, holding the first installation in "downloading".
  server_.Set(std::string(kBase) + "/releases/1.2.0/opi1.tar.gz", {200, kBundle, kBundle.size() / 2});
  auto updater = Make();
  // std::launch::async is required: a deferred task would run only at get(), and the loop below
  // would wait forever for its request. The future is declared after `updater`, so it is destroyed
  // first and waits for the thread that uses it.
  auto first = std::async(std::launch::async, [&] { return updater->InstallUpdate("1.2.0"); });
  // Once the server has seen the request, the first installation is certain to be under way.
  // Without this wait the second call could start first and be the one that runs.
  while (server_.Requests(std::string(kBase) + "/releases/1.2.0/opi1.tar.gz") == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto second = updater->InstallUpdate("1.2.0");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "update already in progress");
  // The refused call must not overwrite the progress of the one still running.
  EXPECT_EQ(updater->Progress().status, "downloading");

  EXPECT_FALSE(first.get());  // the stall time-out ends it
  EXPECT_TRUE(TempDirEmpty());
  // Not busy any more: the next installation runs.
  server_.Set(std::string(kBase) + "/releases/1.2.0/opi1.tar.gz", {200, kBundle});
  EXPECT_TRUE(updater->InstallUpdate("1.2.0"));
}

TEST_F(UpdaterTest, RollbackPutsThePreviousExecutableBackOnce) {
  auto updater = Make();
  EXPECT_EQ(updater->Rollback().error().message(), "no previous version to rollback to");
  // The error kind lets a caller tell "nothing to go back to" from a rollback that failed, without
  // comparing texts.
  EXPECT_TRUE(updater->Rollback().error().Is(ErrorKind::kNotFound));

  Publish("1.2.0", "1.2.0", kBundle);
  ASSERT_TRUE(updater->InstallUpdate("1.2.0"));
  // Drops the restart recorded by the installation, so the one expected below belongs to the
  // rollback.
  runner_.Clear();
  ASSERT_TRUE(updater->Rollback());
  EXPECT_EQ(TempDir::Read(In("quenlark")), "old program");
  // The rollback uses up the saved program and doesn't save the one it replaces, so a second
  // rollback finds nothing to restore.
  EXPECT_FALSE(fs::exists(In("quenlark.prev")));
  EXPECT_EQ(runner_.Lines(), std::vector<std::string>{"systemctl restart quenlark"});
  EXPECT_EQ(updater->Rollback().error().message(), "no previous version to rollback to");
}

}  // namespace
}  // namespace quenlark::maintenance
