// The real binary against what a hostile phone or a hostile web page tries
// on the owner's side: guessing the password from many addresses, posting
// to the admin API from another site, restoring an archive that is no
// backup, and what a backup, a restore or an upload leaves after a kill -9.
// The binary runs in the gateway of a throwaway hotspot (phone, gateway and
// WAN namespaces joined by veth pairs), so a phone's addresses reach it over
// a real LAN with a real neighbour table; the test process first moves into
// a private mount namespace with /opt on a tmpfs, so the installation
// directory the binary would write is private to the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "core/json_text.h"
#include "maintenance/fixtures.h"
#include "netns/topology.h"
#include "support/binary_child.h"
#include "support/temp_dir.h"

namespace quenlark::testing {
namespace {

namespace fs = std::filesystem;
using T = HotspotTopology;

constexpr char kPassword[] = "owner-secret-1";
constexpr char kInstallDir[] = "/opt/quenlark";

class PrivateInstallDir : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "needs root for a private mount namespace: " << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    fs::create_directories("/opt");
    ASSERT_EQ(::mount("tmpfs", "/opt", "tmpfs", 0, "size=64m"), 0) << std::strerror(errno);
  }
};

[[maybe_unused]] const auto* const kPrivateInstallDir = ::testing::AddGlobalTestEnvironment(new PrivateInstallDir);

// One HTTP answer as curl gives it with -i: status, headers (lower-case
// names), body.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string raw;
  Json json() const { return Json::parse(body, nullptr, false); }
  std::string header(const std::string& lower_name) const {
    const auto found = headers.find(lower_name);
    return found == headers.end() ? "" : found->second;
  }
};

Answer ParseCurl(const Result<std::string>& out) {
  Answer a;
  if (!out) {
    a.raw = "curl failed: " + out.error().message();
    return a;
  }
  a.raw = *out;
  std::string_view rest = *out;
  // Skip interim answers ("100 Continue").
  while (rest.starts_with("HTTP/1.1 100")) rest.remove_prefix(std::min(rest.size(), rest.find("\r\n\r\n") + 4));
  const size_t end = rest.find("\r\n\r\n");
  if (!rest.starts_with("HTTP/") || end == std::string_view::npos) return a;
  const std::string_view head = rest.substr(0, end);
  a.body = std::string(rest.substr(end + 4));
  a.status = std::atoi(std::string(head.substr(head.find(' ') + 1, 3)).c_str());
  for (size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    const size_t next = head.find("\r\n", at + 2);
    const std::string_view line = head.substr(at + 2, next == std::string_view::npos ? next : next - at - 2);
    if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      a.headers[name] = std::string(value);
    }
    at = next;
  }
  return a;
}

class OwnerGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NETNS_REQUIRE();
    auto topo = T::Create();
    ASSERT_TRUE(topo) << topo.error().message();
    topo_ = std::move(*topo);
    fs::remove_all(kInstallDir);
    fs::create_directories(std::string(kInstallDir) + "/scripts");
    // Every program the binary may run for a restore or a reboot is a
    // harmless stand-in that leaves a mark.
    dir_.Write("bin/reboot", "#!/bin/sh\ntouch '" + dir_.Path("rebooted") + "'\n", 0755);
    fs::create_directories(dir_.Path("tmp"));
    const Json config = {
        {"machine", {{"name", "Guarded Vendo"}, {"timezone", "Asia/Manila"}}},
        {"network",
         {{"wan", {{"interface", T::kWanIf}, {"type", "dhcp"}}},
          {"lan", {{"interface", T::kLanIf}, {"ip", T::kGatewayLanIP}, {"netmask", "255.255.255.0"}}}}},
        {"admin", {{"password", kPassword}, {"secret", "guard-secret"}}},
    };
    dir_.Write("config/quenlark.json", JsonText(config, 2));
    Start();
  }

  void Start() {
    const std::vector<std::string> env = {
        "QUENLARK_CONFIG=" + dir_.Path("config/quenlark.json"),
        "QUENLARK_DB_DIR=" + dir_.Path("card"),
        "QUENLARK_BASE_DIR=" + std::string(QUENLARK_SOURCE_DIR),
        "QUENLARK_NETWORK_SCRIPT=" + dir_.Path("network-setup.sh"),
        "TMPDIR=" + dir_.Path("tmp"),
        "PATH=" + dir_.Path("bin") + ":/usr/sbin:/usr/bin:/sbin:/bin",
    };
    topo_->gateway().Run([&] { server_ = std::make_unique<BinaryChild>(QUENLARK_BINARY, dir_, env); });
    for (int i = 0; i < 300 && server_->Running(); ++i) {
      if (Gateway("GET", "/api/health").status == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the server did not answer: " << TempDir::Read(dir_.Path("stdout.log"));
  }

  // curl from inside `ns`; `args` go before the URL.
  static Answer Curl(Netns& ns, const std::string& method, const std::string& url, Args args) {
    Args all = {"-s", "-i", "--max-time", "20", "-X", method};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(url);
    return ParseCurl(ns.Exec("curl", all));
  }

  // A request on the gateway itself, to 127.0.0.1:3000, with the token once
  // logged in. `body` goes as JSON unless `headers` say otherwise.
  Answer Gateway(const std::string& method, const std::string& path, const std::string& body = "", Args headers = {}) {
    Args args;
    if (!token_.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token_});
    for (const auto& h : headers) args.insert(args.end(), {"-H", h});
    if (!body.empty()) {
      if (headers.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json"});
      args.insert(args.end(), {"--data-binary", body});
    }
    return Curl(topo_->gateway(), method, "http://127.0.0.1:3000" + path, args);
  }

  // A login from the phone, sent from one of its addresses.
  Answer PhoneLogin(const std::string& from, const std::string& password) {
    return Curl(topo_->phone(), "POST", std::string("http://") + T::kGatewayLanIP + ":3000/api/admin/login",
                {"--interface", from, "-H", "Content-Type: application/json", "--data-binary",
                 Json{{"password", password}}.dump()});
  }

  void LogIn() {
    const Answer login = Gateway("POST", "/api/admin/login", Json{{"password", kPassword}}.dump());
    ASSERT_EQ(login.status, 200) << login.raw;
    token_ = login.json()["token"];
  }

  // POSTs `archive` as the restore upload (a file in the test directory).
  Answer Restore(const std::string& archive) {
    const std::string file = dir_.Write("upload.tar.gz", archive);
    return Curl(topo_->gateway(), "POST", "http://127.0.0.1:3000/api/admin/system/restore",
                {"-H", "Authorization: Bearer " + token_, "-F", "backup=@" + file + ";type=application/gzip"});
  }

  // The names in the binary's temporary directory.
  std::vector<std::string> TempNames() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.Path("tmp"))) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  std::unique_ptr<HotspotTopology> topo_;
  std::unique_ptr<BinaryChild> server_;
  std::string token_;
};

// One phone that takes address after address is one phone: the gateway's
// neighbour table gives every address the same MAC, and after five wrong
// guesses the rest are refused with the wait in seconds. The owner, on
// another device, is not locked out by it.
TEST_F(OwnerGuardTest, APhoneWithThirtyAddressesGetsFiveGuesses) {
  std::vector<std::string> addresses;
  for (int i = 10; i < 40; ++i) {
    addresses.push_back("10.201.0." + std::to_string(i));
    ASSERT_TRUE(topo_->phone().Exec("ip", {"addr", "add", addresses.back() + "/24", "dev", T::kPhoneIf}));
  }
  int wrong = 0;
  int refused = 0;
  for (const auto& from : addresses) {
    const Answer a = PhoneLogin(from, "guess-" + from);
    if (a.status == 401) {
      ++wrong;
    } else if (a.status == 429) {
      ++refused;
      const int wait = std::atoi(a.header("retry-after").c_str());
      EXPECT_GT(wait, 0) << a.raw;
      EXPECT_LE(wait, 300) << a.raw;
      EXPECT_EQ(a.json()["error"], "too many login attempts, please try again in " + a.header("retry-after") + " seconds")
          << a.raw;
    } else {
      ADD_FAILURE() << "from " << from << ": " << a.raw;
    }
  }
  EXPECT_EQ(wrong, 5) << "wrong guesses let through for one phone";
  EXPECT_EQ(refused, 25);
  // The right password from the same phone waits too: it is the phone that is held.
  EXPECT_EQ(PhoneLogin(addresses.back(), kPassword).status, 429);
  // The owner's own device logs in at once.
  LogIn();
}

// Any page the owner visits could post to the machine: the admin side grants
// no other origin, and a body that is not JSON (a form, text/plain: what a
// browser sends without asking first) never reaches the login.
TEST_F(OwnerGuardTest, AnotherSitesPageCanNeitherGuessNorReadTheAdminSide) {
  const std::string guess = Json{{"password", "guess"}}.dump();
  for (const char* type : {"text/plain", "application/x-www-form-urlencoded", "text/plain;charset=UTF-8"}) {
    SCOPED_TRACE(type);
    const Answer a = Gateway("POST", "/api/admin/login", guess,
                             {std::string("Content-Type: ") + type, "Origin: http://evil.example"});
    EXPECT_EQ(a.status, 415) << a.raw;
    EXPECT_EQ(a.headers.count("access-control-allow-origin"), 0u) << a.raw;
  }
  const Answer preflight = Gateway("OPTIONS", "/api/admin/login", "",
                                   {"Origin: http://evil.example", "Access-Control-Request-Method: POST",
                                    "Access-Control-Request-Headers: content-type"});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.headers.count("access-control-allow-origin"), 0u) << preflight.raw;
  const Answer read = Gateway("GET", "/api/admin/dashboard", "", {"Origin: http://evil.example"});
  EXPECT_EQ(read.headers.count("access-control-allow-origin"), 0u) << read.raw;
  // None of the refused posts counted as a guess: six of them would have
  // locked the owner out.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Gateway("POST", "/api/admin/login", guess, {"Content-Type: text/plain"}).status, 415);
  }
  LogIn();
  // The customer's side keeps its grant.
  const Answer captive = Gateway("GET", "/api/captive", "", {"Origin: http://other.example"});
  EXPECT_EQ(captive.header("access-control-allow-origin"), "*") << captive.raw;
}

// A restore takes a backup's parts and nothing else: an archive without a
// database that would replace the set-up script (which runs as root before
// every start) is refused, and so is one of twenty thousand files, before
// anything is written.
TEST_F(OwnerGuardTest, ARestoreCannotReplaceTheProgramsScriptsNorFillTheCard) {
  LogIn();
  const std::string script = std::string(kInstallDir) + "/scripts/network-setup.sh";
  const Answer no_database = Restore(MakeTarGz({{.name = "quenlark-backup/scripts/network-setup.sh",
                                                 .content = "#!/bin/sh\necho owned\n", .mode = 0755}}));
  EXPECT_EQ(no_database.status, 400) << no_database.raw;
  EXPECT_EQ(no_database.json()["error"], "invalid backup: it holds no database");
  EXPECT_FALSE(fs::exists(script));

  // A real backup of this machine, with a script and 20,000 files added.
  const Answer backup = Gateway("POST", "/api/admin/system/backup");
  ASSERT_EQ(backup.status, 200) << backup.raw.substr(0, 300);
  std::vector<TarItem> items = ReadTarGz(backup.body);
  items.push_back({.name = "quenlark-backup/scripts/network-setup.sh", .content = "#!/bin/sh\necho owned\n", .mode = 0755});
  std::vector<TarItem> crowd = items;
  for (int i = 0; i < 20000; ++i) crowd.push_back({.name = "quenlark-backup/junk/f" + std::to_string(i), .content = "x"});
  const Answer flood = Restore(MakeTarGz(crowd));
  EXPECT_EQ(flood.status, 400) << flood.raw;
  EXPECT_EQ(flood.json()["error"], "archive too large: it holds more than 2000 entries");
  EXPECT_TRUE(fs::is_empty(kInstallDir + std::string("/scripts")));
  EXPECT_FALSE(fs::exists(std::string(kInstallDir) + "/junk"));
  EXPECT_FALSE(fs::exists(dir_.Path("rebooted")));

  // The backup itself restores; the script in it is left out.
  const Answer restored = Restore(MakeTarGz(items));
  EXPECT_EQ(restored.status, 200) << restored.raw;
  EXPECT_EQ(restored.json()["filesRestored"], 2) << "the configuration and the database";
  EXPECT_FALSE(fs::exists(script));
  for (int i = 0; i < 100 && !fs::exists(dir_.Path("rebooted")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(fs::exists(dir_.Path("rebooted")));
}

// The database is in the backup wherever QUENLARK_DB_DIR puts it, and a
// backup that cannot be made is answered as an error, not as a download.
TEST_F(OwnerGuardTest, ABackupHoldsTheDatabaseOrFailsPlainly) {
  LogIn();
  const Answer backup = Gateway("POST", "/api/admin/system/backup");
  ASSERT_EQ(backup.status, 200) << backup.raw.substr(0, 300);
  EXPECT_EQ(backup.header("content-length"), std::to_string(backup.body.size()));
  bool has_database = false;
  for (const auto& item : ReadTarGz(backup.body)) {
    has_database = has_database ||
                   (item.name == "quenlark-backup/data/quenlark.db" && item.content.starts_with("SQLite format 3"));
  }
  EXPECT_TRUE(has_database) << "the database of " << dir_.Path("card");

  // The configuration file turned into a directory: the backup cannot be made.
  const std::string config = dir_.Path("config/quenlark.json");
  fs::rename(config, config + ".away");
  fs::create_directories(config);
  const Answer failed = Gateway("POST", "/api/admin/system/backup");
  fs::remove(config);
  fs::rename(config + ".away", config);
  EXPECT_EQ(failed.status, 500) << failed.raw.substr(0, 300);
  EXPECT_EQ(failed.header("content-type"), "application/json");
  EXPECT_TRUE(failed.json()["error"].get<std::string>().starts_with("backup failed: ")) << failed.body;
  EXPECT_NE(TempDir::Read(dir_.Path("stderr.log")).find("system: backup failed"), std::string::npos);
  EXPECT_TRUE(TempNames().empty()) << "nothing left in the temporary directory";
}

// An upload cut by a kill -9 leaves its file; the next start removes it, and
// only what a process that no longer runs left behind.
TEST_F(OwnerGuardTest, TemporaryFilesOfAKilledRunGoAtTheNextStart) {
  LogIn();
  // A restore upload that stops half-way: the server is streaming it to a file.
  std::atomic<bool> sending{true};
  std::thread uploader;
  topo_->gateway().Run([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(3000);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string head = "POST /api/admin/system/restore HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                             token_ + "\r\nContent-Type: application/gzip\r\nContent-Length: 10000000\r\n\r\n";
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    const std::string part(100000, 'z');
    ASSERT_EQ(::write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
    uploader = std::thread([fd, &sending] {
      while (sending) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::close(fd);
    });
  });
  std::vector<std::string> left;
  for (int i = 0; i < 200 && left.empty(); ++i) {
    left = TempNames();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string killed = std::to_string(server_->pid());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("quenlark-upload-" + killed + "-")) << left[0];
  server_->Signal(SIGKILL);
  server_->Wait();
  sending = false;
  uploader.join();
  // Beside it: what a killed snapshot and restore check left, a file of a
  // process that still runs (this test), and a file of another program.
  dir_.Write("tmp/quenlark-snapshot-" + killed + "-Ab12Cd", "half a database");
  dir_.Write("tmp/quenlark-restore-" + killed + "-Ef34Gh/data/quenlark.db", "checked");
  const std::string alive = "quenlark-upload-" + std::to_string(::getpid()) + "-Ij56Kl";
  dir_.Write("tmp/" + alive, "still being written");
  dir_.Write("tmp/other-program.txt", "not ours");
  ASSERT_EQ(TempNames().size(), 5u);

  token_.clear();
  Start();
  EXPECT_EQ(TempNames(), (std::vector<std::string>{"other-program.txt", alive}));
}

}  // namespace
}  // namespace quenlark::testing
