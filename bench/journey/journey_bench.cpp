// A hundred phones through the whole journey at once, against the real
// binary in a gateway namespace with the real firewall: every phone is
// captured, pays with a voucher, browses the WAN site, buys more time while
// the server is killed -9 in the middle (nothing paid is lost), and is
// captured again when its time runs out; then a queue of phones pays with
// coins at the slot, one after another, while the others load the portal.
// Prints the portal's answer times while all hundred join at once (goal: p99
// under 200 ms) and those of the coin purchases, and exits non-zero when a
// phone's journey breaks or the goal is missed. Root only; bounded in time.
//
//   build/bench/journey/journey_bench
//   QUENLARK_BINARY=/other/build/src/quenlark build/bench/journey/journey_bench   (another build)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json_text.h"
#include "netns/topology.h"
#include "support/binary_child.h"
#include "support/temp_dir.h"

namespace quenlark::testing {
namespace {

using T = HotspotTopology;
using namespace std::chrono_literals;

constexpr size_t kPhones = 100;
constexpr size_t kCoinPhones = 20;  // the queue at the coin slot
constexpr char kSiteBody[] = "the wide internet";
constexpr char kPassword[] = "Tindahan-2024!";
constexpr auto kGoalP99 = 200ms;

int failures = 0;
void Check(bool ok, const std::string& what) {
  if (ok) return;
  ++failures;
  std::fprintf(stderr, "FAILED: %s\n", what.c_str());
}

std::string Output(const Result<std::string>& out) { return out ? *out : "error: " + out.error().message(); }

// Phones 1..kPhones: macvlans on the LAN link, each in a namespace of its
// own with its own MAC and address, so the gateway sees a crowd.
std::vector<std::unique_ptr<Netns>> AddPhones(HotspotTopology& topo) {
  std::vector<std::unique_ptr<Netns>> phones;
  for (size_t i = 0; i < kPhones; ++i) {
    auto ns = Netns::Create("phone" + std::to_string(i));
    if (!ns) throw std::runtime_error(ns.error().message());
    const std::string dev = "qlm" + std::to_string(i);
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:51:4d:00:%02zx:%02zx", i / 256, i % 256);
    const std::string ip = "10.201.0." + std::to_string(100 + i);
    for (const Args& a : {Args{"link", "add", "link", T::kPhoneIf, "name", dev, "address", mac, "type", "macvlan",
                               "mode", "bridge"},
                          Args{"link", "set", dev, "netns", (*ns)->path()}}) {
      if (auto ok = topo.phone().Exec("ip", a); !ok) throw std::runtime_error(ok.error().message());
    }
    for (const Args& a : {Args{"addr", "add", ip + "/24", "dev", dev}, Args{"link", "set", dev, "up"},
                          Args{"route", "add", "default", "via", T::kGatewayLanIP}}) {
      if (auto ok = (*ns)->Exec("ip", a); !ok) throw std::runtime_error(ok.error().message());
    }
    phones.push_back(std::move(*ns));
  }
  return phones;
}

// One curl from inside `ns`: the status and the time it took (curl's own).
struct Timed {
  int status = 0;
  std::string body;
  double seconds = 0;
};
Timed Curl(Netns& ns, const std::string& method, const std::string& url, const std::string& body = "",
           const std::vector<std::string>& headers = {}) {
  Args args = {"-s", "--max-time", "20", "-X", method, "-w", "\n%{http_code} %{time_total}"};
  for (const auto& h : headers) args.insert(args.end(), {"-H", h});
  if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-raw", body});
  args.push_back(url);
  const std::string out = Output(ns.Exec("curl", args));
  Timed t;
  const size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return t;
  t.body = out.substr(0, nl);
  std::sscanf(out.c_str() + nl + 1, "%d %lf", &t.status, &t.seconds);
  return t;
}

class Journey {
 public:
  Journey() {
    auto topo = T::Create();
    if (!topo) throw std::runtime_error(topo.error().message());
    topo_ = std::move(*topo);
    phones_ = AddPhones(*topo_);
    auto site = HttpServer::Start(topo_->wan(), "0.0.0.0", 80, kSiteBody);
    if (!site) throw std::runtime_error(site.error().message());
    site_ = std::move(*site);
    // The wizard sets the rest of the network.
    const Json network = {{"mode", "bridge"},
                          {"wan", {{"interface", T::kWanIf}}},
                          {"lan", {{"interface", T::kLanIf}, {"ip", T::kGatewayLanIP}}}};
    // Dev mode: a coin is dropped through the API, there being no acceptor.
    dir_.Write("config/quenlark.json", JsonText(Json{{"network", network},
                                                     {"admin", {{"secret", "journey"}}},
                                                     {"machine", {{"devMode", true}}}},
                                                2));
  }

  ~Journey() { server_.reset(); }

  void StartServer() {
    const std::vector<std::string> env = testing::GatewayBinaryEnv(dir_.Path(), QUENLARK_SOURCE_DIR);
    const char* other = std::getenv("QUENLARK_BINARY");
    const std::string binary = other != nullptr && *other != '\0' ? other : QUENLARK_BINARY;
    topo_->gateway().Run([&] { server_ = std::make_unique<BinaryChild>(binary, dir_, env); });
    for (int i = 0; i < 600 && server_->Running(); ++i) {
      if (Api("GET", "/api/health").status == 200) return;
      std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("the server did not answer: " + TempDir::Read(dir_.Path("stdout.log")));
  }

  void KillServer() {
    server_->Signal(SIGKILL);
    server_->Wait();
  }

  Timed Api(const std::string& method, const std::string& path, const Json& body = nullptr) {
    std::vector<std::string> headers = {"Host: 127.0.0.1:3000", "Origin: http://127.0.0.1:3000"};
    if (!token_.empty()) headers.push_back("Authorization: Bearer " + token_);
    return Curl(topo_->gateway(), method, "http://127.0.0.1:3000" + path, body.is_null() ? "" : body.dump(), headers);
  }

  // The first-boot wizard and the owner's login.
  void OpenShop() {
    // The code the machine made at its first start, as the owner reads it on the console.
    const std::string setup_code = TempDir::Read(dir_.Path("config/setup-code"));
    const Json setup = {{"setupCode", setup_code},
                        {"adminPassword", kPassword},    {"networkMode", "bridge"},  {"wanInterface", T::kWanIf},
                        {"lanInterface", T::kLanIf},     {"lanIp", T::kGatewayLanIP}, {"lanNetmask", "255.255.255.0"},
                        {"dhcpStart", "10.201.0.10"},    {"dhcpEnd", "10.201.0.90"}, {"machineName", "Crowd Vendo"}};
    const Timed saved = Api("POST", "/setup", setup);
    if (saved.status != 200) throw std::runtime_error("setup: " + saved.body);
    const Timed login = Api("POST", "/api/admin/login", {{"password", kPassword}});
    if (login.status != 200) throw std::runtime_error("login: " + login.body);
    token_ = Json::parse(login.body)["token"];
  }

  // A voucher of one minute for every phone: its batch and the codes.
  std::pair<std::string, std::vector<std::string>> MakeVouchers() {
    const Timed made = Api("POST", "/api/admin/vouchers/generate",
                           {{"count", kPhones}, {"durationMins", 1}, {"pricePesos", 5}, {"speedLimitKbps", 2000}});
    if (made.status != 201) throw std::runtime_error("vouchers: " + made.body);
    std::vector<std::string> codes;
    const Json batch = Json::parse(made.body);
    for (const auto& v : batch["vouchers"]) codes.push_back(v["code"]);
    if (codes.size() != kPhones) throw std::runtime_error("vouchers: " + made.body.substr(0, 300));
    return {batch["batchId"], codes};
  }

  // Runs `step(i)` for every phone at once, a thread each, released together.
  void AllAtOnce(const std::function<void(size_t)>& step) {
    std::barrier start(static_cast<std::ptrdiff_t>(kPhones));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kPhones; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        step(i);
      });
    }
    for (auto& t : threads) t.join();
  }

  // Polls `done` for every phone until each holds or `limit` passes; how
  // many never did.
  size_t AllEventually(std::chrono::seconds limit, const std::function<bool(size_t)>& done) {
    std::vector<char> ok(kPhones, 0);
    const auto give_up = std::chrono::steady_clock::now() + limit;
    size_t left = kPhones;
    while (left > 0 && std::chrono::steady_clock::now() < give_up) {
      AllAtOnce([&](size_t i) {
        if (!ok[i]) ok[i] = done(i) ? 1 : 0;
      });
      left = static_cast<size_t>(std::ranges::count(ok, 0));
      if (left > 0) std::this_thread::sleep_for(1s);
    }
    return left;
  }

  Netns& phone(size_t i) { return *phones_[i]; }
  std::string Browse(size_t i) { return BrowseWanSite(phone(i), kSiteBody); }
  std::string Portal(const std::string& path) const { return std::string("http://") + T::kGatewayLanIP + path; }

  // The MACs of the active sessions.
  std::set<std::string> ActiveSessions() {
    std::set<std::string> macs;
    const Timed listed = Api("GET", "/api/admin/sessions");
    if (listed.status != 200) return macs;
    for (const auto& s : Json::parse(listed.body)) macs.insert(s.value("mac", ""));
    return macs;
  }

  // Code -> the MAC that used it ("" while unused), for one batch.
  std::map<std::string, std::string> VoucherUse(const std::string& batch) {
    std::map<std::string, std::string> use;
    const Timed listed = Api("GET", "/api/admin/vouchers?limit=100&batch_id=" + batch);
    if (listed.status != 200) throw std::runtime_error("vouchers: " + listed.body);
    const Json page = Json::parse(listed.body);
    for (const auto& v : page["vouchers"]) {
      use[v["code"]] = v.value("isUsed", false) ? v.value("usedByMac", "?") : "";
    }
    if (use.size() != kPhones) throw std::runtime_error("vouchers of the batch: " + listed.body.substr(0, 400));
    return use;
  }

 private:
  TempDir dir_;
  std::unique_ptr<HotspotTopology> topo_;
  std::vector<std::unique_ptr<Netns>> phones_;
  std::unique_ptr<HttpServer> site_;
  std::unique_ptr<BinaryChild> server_;
  std::string token_;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

int Run() {
  if (auto why = NetnsUnavailable()) {
    std::fprintf(stderr, "cannot run: %s\n", why->c_str());
    return 1;
  }
  const auto began = std::chrono::steady_clock::now();
  Journey j;
  j.StartServer();
  j.OpenShop();
  const std::vector<std::string> codes = j.MakeVouchers().second;

  // 1. All at once: captured, the landing page, the voucher, the session, the site.
  std::vector<std::vector<double>> times(kPhones);
  std::vector<std::string> captured(kPhones), landing(kPhones), paid(kPhones), browsed(kPhones);
  j.AllAtOnce([&](size_t i) {
    captured[i] = j.Browse(i);
    const Timed page = Curl(j.phone(i), "GET", j.Portal("/"));
    landing[i] = std::to_string(page.status);
    const Timed voucher = Curl(j.phone(i), "POST", j.Portal("/api/portal/voucher"), Json{{"code", codes[i]}}.dump());
    paid[i] = std::to_string(voucher.status) + " " + voucher.body;
    const Timed session = Curl(j.phone(i), "GET", j.Portal("/api/portal/session"));
    times[i] = {page.seconds, voucher.seconds, session.seconds};
    browsed[i] = j.Browse(i);
  });
  std::vector<double> all;
  const char* kinds[] = {"landing page", "voucher", "session"};
  for (size_t k = 0; k < std::size(kinds); ++k) {
    std::vector<double> of_kind;
    for (const auto& t : times) of_kind.push_back(t[k]);
    std::printf("  %-12s p50 %.1f ms, p99 %.1f ms\n", kinds[k], Percentile(of_kind, 0.5) * 1000,
                Percentile(of_kind, 0.99) * 1000);
  }
  for (size_t i = 0; i < kPhones; ++i) {
    Check(captured[i] == "portal", "phone " + std::to_string(i) + " captured: " + captured[i]);
    Check(landing[i] == "200", "phone " + std::to_string(i) + " landing page: " + landing[i]);
    Check(paid[i].starts_with("200 "), "phone " + std::to_string(i) + " voucher: " + paid[i]);
    Check(browsed[i] == "site", "phone " + std::to_string(i) + " browses after paying: " + browsed[i]);
    all.insert(all.end(), times[i].begin(), times[i].end());
  }
  const double p50 = Percentile(all, 0.5) * 1000, p99 = Percentile(all, 0.99) * 1000,
               slowest = Percentile(all, 1.0) * 1000;
  std::printf("100 phones joining at once: %zu portal answers, p50 %.1f ms, p99 %.1f ms (goal < %lld ms), slowest %.1f ms\n",
              all.size(), p50, p99, static_cast<long long>(kGoalP99.count()), slowest);
  Check(p99 < static_cast<double>(kGoalP99.count()), "portal p99 under the goal");
  Check(j.ActiveSessions().size() == kPhones, "a session for every phone");

  // 2. Every phone buys another minute at once, and the server is killed
  // -9 while the answers come back. Nothing is lost: a voucher answered 200
  // was used by its phone, a used voucher's phone has its session, and every
  // session is still there after the restart.
  const auto [batch, more] = j.MakeVouchers();
  std::atomic<int> answered{0};
  std::vector<int> extended(kPhones, 0);
  std::thread killer([&] {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (answered < static_cast<int>(kPhones / 4) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    j.KillServer();
  });
  j.AllAtOnce([&](size_t i) {
    extended[i] = Curl(j.phone(i), "POST", j.Portal("/api/portal/voucher"), Json{{"code", more[i]}}.dump()).status;
    if (extended[i] == 200) ++answered;
  });
  killer.join();
  j.StartServer();
  const auto use = j.VoucherUse(batch);
  const std::set<std::string> after_kill = j.ActiveSessions();
  size_t used = 0, acknowledged = 0;
  for (size_t i = 0; i < kPhones; ++i) {
    const std::string& by = use.at(more[i]);
    used += by.empty() ? 0 : 1;
    acknowledged += extended[i] == 200 ? 1 : 0;
    if (extended[i] == 200) Check(!by.empty(), "phone " + std::to_string(i) + ": voucher answered 200 but unused");
    if (!by.empty()) Check(after_kill.contains(by), "phone " + std::to_string(i) + ": voucher used, no session");
  }
  std::printf("kill -9 while buying more: %zu answered 200, %zu vouchers used, %zu sessions after the restart\n",
              acknowledged, used, after_kill.size());
  Check(after_kill.size() == kPhones, "every session survives the kill");
  // The phones whose answer the kill cut off and whose voucher is unused buy again.
  j.AllAtOnce([&](size_t i) {
    if (!use.at(more[i]).empty()) return;
    const Timed again = Curl(j.phone(i), "POST", j.Portal("/api/portal/voucher"), Json{{"code", more[i]}}.dump());
    Check(again.status == 200, "phone " + std::to_string(i) + " buys again after the restart: " + again.body);
  });
  const size_t not_browsing = j.AllEventually(20s, [&](size_t i) { return j.Browse(i) == "site"; });
  Check(not_browsing == 0, std::to_string(not_browsing) + " phones lost their session across the kill");

  // 3. The minutes run out: every phone is captured again.
  const size_t still_open = j.AllEventually(200s, [&](size_t i) { return j.Browse(i) == "portal"; });
  Check(still_open == 0, std::to_string(still_open) + " phones still browse after their time ran out");
  std::printf("sessions after expiry: %zu\n", j.ActiveSessions().size());

  // 4. A queue at the coin slot: phone after phone claims it, drops a coin
  // and says it is done, while every other phone loads the portal.
  std::vector<double> coin_answers, coin_online;
  std::atomic<bool> queue_done{false};
  std::thread crowd([&] {
    while (!queue_done) {
      j.AllAtOnce([&](size_t i) {
        if (i >= kCoinPhones) (void)Curl(j.phone(i), "GET", j.Portal("/"));
      });
    }
  });
  for (size_t i = 0; i < kCoinPhones; ++i) {
    const Timed claim = Curl(j.phone(i), "POST", j.Portal("/api/portal/claim-coinslot"), "{}");
    const Timed coin = j.Api("POST", "/api/admin/dev/coin", {{"pesos", 5}});
    const Timed done = Curl(j.phone(i), "POST", j.Portal("/api/portal/release-coinslot"), "{}");
    Check(claim.status == 200 && coin.status == 200 && done.status == 200,
          "phone " + std::to_string(i) + " pays with a coin: " + claim.body + " " + coin.body + " " + done.body);
    coin_answers.insert(coin_answers.end(), {claim.seconds, coin.seconds, done.seconds});
    // From the phone saying it is done to its session being there.
    const auto released = std::chrono::steady_clock::now();
    bool online = false;
    for (int tries = 0; tries < 500 && !online; ++tries) {
      const Timed session = Curl(j.phone(i), "GET", j.Portal("/api/portal/session"));
      online = session.status == 200 && session.body.find("\"active\":true") != std::string::npos;
      if (!online) std::this_thread::sleep_for(10ms);
    }
    Check(online, "phone " + std::to_string(i) + " online after its coin");
    coin_online.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count());
    Check(j.Browse(i) == "site", "phone " + std::to_string(i) + " browses after its coin");
  }
  queue_done = true;
  crowd.join();
  std::printf("coin slot queue of %zu phones: answers p50 %.1f ms, p99 %.1f ms; release to online p50 %.1f ms, p99 %.1f ms\n",
              kCoinPhones, Percentile(coin_answers, 0.5) * 1000, Percentile(coin_answers, 0.99) * 1000,
              Percentile(coin_online, 0.5) * 1000, Percentile(coin_online, 0.99) * 1000);

  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  std::printf("journey of %zu phones: %d failures, %lld s\n", kPhones, failures, static_cast<long long>(took.count()));
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace quenlark::testing

int main() {
  try {
    return quenlark::testing::Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "journey failed: %s\n", e.what());
    return 1;
  }
}
