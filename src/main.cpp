// The process entry and composition root. Run() reads the configuration and
// opens the database (a failure there ends the process); a Controller then
// holds every component as a member, declared in the order they are made, so
// each is handed collaborators already built and C++ destroys them in reverse.
// Start() and Stop() run these steps in order, each done before the next:
//
//   Start()                                 Stop()
//   1. firewall table, shaping tree,        1. the service manager is told; both
//      access lists (skipped once a stop       listeners stop accepting and drain
//      is asked)                               the requests in flight, which still
//   2. scheduler                               see every component running
//   3. sessions restored, pending coins     2. background tasks stop (scheduler,
//      recovered, storage check                clocks, scans, coin acceptor, units,
//   4. session clock, address and away         storage check); held and
//      scans                                   accumulating coins are stored; the
//   5. coin acceptor, fleet link, units        fleet link says "offline"
//   6. portal listener, admin listener,     3. sessions saved, still active for
//      I/O threads                             the next start
//   7. watchdog                             4. firewall table removed (the shaping
//                                              tree stays)
//                                           5. the WebSockets end with the I/O
//                                              threads; Run() closes the database
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/command.h"
#include "core/config.h"
#include "core/database.h"
#include "core/logger.h"
#include "core/neighbour.h"
#include "core/schema.h"
#include "core/service_notify.h"
#include "core/storage_health.h"
#include "core/temp_files.h"
#include "core/time_zone.h"
#include "core/tokens.h"
#include "core/version.h"
#include "core/watchdog.h"
#include "admin/admin_common.h"
#include "admin/admin_handler.h"
#include "fleet/fleet_link.h"
#include "hardware/coin_monitor.h"
#include "maintenance/maintenance_routes.h"
#include "maintenance/scheduler.h"
#include "maintenance/system_handler.h"
#include "maintenance/updater.h"
#include "network/access_lists.h"
#include "network/bandwidth.h"
#include "network/firewall.h"
#include "network/flow_reset.h"
#include "network/network_manager.h"
#include "network/tracked_flows.h"
#include "network/nftables_runner.h"
#include "portal/portal_handler.h"
#include "sessions/address_tracker.h"
#include "sessions/away_detector.h"
#include "sessions/billing_engine.h"
#include "sessions/session_clock.h"
#include "sessions/session_manager.h"
#include "sessions/voucher_service.h"
#include "setup/console_commands.h"
#include "setup/setup_code.h"
#include "setup/setup_handler.h"
#include "units/coin_node.h"
#include "units/unit_link.h"
#include "web/captive_redirect.h"
#include "web/hub.h"
#include "web/middleware.h"
#include "web/relocatable_server.h"
#include "web/routes.h"
#include "web/server.h"
#include "web/stop_signals.h"
#include "web/stop_watcher.h"

namespace {

using namespace quenlark;

constexpr const char* kListenAddress = ":3000";
constexpr unsigned short kListenPort = 3000;  // the port of kListenAddress
constexpr std::chrono::seconds kShutdownLimit{10};
constexpr std::chrono::seconds kCoinAccumulationWindow{3};
constexpr std::chrono::seconds kSessionTickInterval{1};
// How often the sessions' addresses are compared with the neighbour table.
constexpr std::chrono::seconds kAddressScanInterval{10};
// How often silent phones are looked for in the neighbour table (the owner's
// away setting counts whole minutes).
constexpr std::chrono::seconds kAwayScanInterval{10};
constexpr std::chrono::seconds kSchedulerInterval{60};
// The watchdog's checks: a health request must be answered, and the session
// clock must have finished a tick, within these.
constexpr std::chrono::seconds kHealthProbeTimeout{5};
constexpr std::chrono::seconds kSessionClockStall{15};
constexpr const char* kInstallDir = "/opt/quenlark";
constexpr const char* kNetworkScript = "/opt/quenlark/scripts/network-setup.sh";
constexpr const char* kDeviceTreeModel = "/proc/device-tree/model";

std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

std::string DataDirFromEnv() { return EnvOr("QUENLARK_DB_DIR", "/opt/quenlark/data"); }

// Connections each listener may hold: the soft descriptor limit is raised to
// the hard one, and a third of it (less room for the database, commands and
// files) goes to each listener (less what a listener holds beyond its cap),
// the last third to the WebSockets.
size_t ConnectionsPerListener() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
    (void)::getrlimit(RLIMIT_NOFILE, &limit);
  }
  constexpr rlim_t kReserved = 128;
  const rlim_t usable = std::min<rlim_t>(limit.rlim_cur, 1 << 16);
  return usable > 4 * kReserved ? static_cast<size_t>((usable - kReserved) / 3) - web::kListenerOverhead : 64;
}

// The port-80 portal listener's address on the LAN.
std::string PortalAddress(const NetworkConfig& net) { return net.LAN.IP + ":80"; }

// After the machine's network changed: the shaping tree moves to the new LAN
// interface, the firewall table is laid anew for the new interfaces and
// address (every paying phone still in it), and the portal listener follows
// the LAN address. A component that works now must work after, or the change
// is undone; one that never came up (no such interface at start) is retried
// and only warned about.
Result<void> FollowNetworkChange(const NetworkConfig& before, const NetworkConfig& after, FirewallManager& firewall,
                                 BandwidthManager& bandwidth, web::RelocatableServer& portal_listener) {
  const bool shaping_was_built = bandwidth.built();
  if (auto moved = bandwidth.MoveTo(after.LAN.Interface); !moved) {
    if (shaping_was_built) return moved;
    DefaultLog().Warn("bandwidth: shaping not available on the new LAN", {{"error", moved.error().message()}});
  }
  const bool firewall_was_built = firewall.built();
  if (auto rebuilt = firewall.Rebuild(after.LAN.Interface, after.WAN.Interface, after.LAN.IP); !rebuilt) {
    if (firewall_was_built) {
      if (auto back = bandwidth.MoveTo(before.LAN.Interface); !back) {
        DefaultLog().Error("bandwidth: failed to move shaping back", {{"error", back.error().message()}});
      }
      return rebuilt;
    }
    DefaultLog().Warn("firewall: not available for the new network", {{"error", rebuilt.error().message()}});
  }
  if (auto moved = portal_listener.MoveTo(PortalAddress(after)); !moved) {
    DefaultLog().Warn("portal: cannot listen on the LAN address, serving on :3000 only",
                      {{"addr", PortalAddress(after)}, {"error", moved.error().message()}});
  }
  return {};
}

int Fatal(const Logger& log, std::string_view msg, const Error& error) {
  log.Error(msg, {{"error", error.message()}});
  return 1;
}

// Where the server's files are, as the start-up found them.
struct Places {
  std::string configFile;
  std::string dataDir;
  std::string databaseFile;
  std::string tempDir;
  std::string setupCodeFile;
};

// The firewall's nft commands run in this process (libnftables), its other
// programs as processes; QUENLARK_NFT=process runs the `nft` found in PATH
// instead (a test stands a failing one in for it).
std::unique_ptr<NftablesRunner> InProcessNftables(CommandRunner& others, const Logger& log) {
  if (EnvOr("QUENLARK_NFT", "") == "process") return nullptr;
  if (NftablesRunner::Usable()) return std::make_unique<NftablesRunner>(others);
  log.Warn("firewall: no nftables netlink socket in this process, running the nft program instead");
  return nullptr;
}

// Every component of the running server. Built whole by the constructor
// (no command runs, nothing listens), started by Start() and stopped by
// Stop() in the orders at the top of this file; Stop() must run before the
// destructor. One thread makes all three calls.
class Controller {
 public:
  Controller(const Logger& log, web::StopSignals& stop_signals, web::StopWatcher& stop_watch, Config& config,
             Database& db, setup::SetupCode& setup_code, Places places)
      : log_(log),
        stop_signals_(stop_signals),
        stop_watch_(stop_watch),
        config_(config),
        db_(db),
        settings_(config.Snapshot()),
        places_(std::move(places)),
        base_dir_(EnvOr("QUENLARK_BASE_DIR", kInstallDir)),
        // Beside the database: backups carry the pictures.
        branding_dir_((std::filesystem::path(places_.dataDir) / "branding").string()),
        // Queued commands (nft, tc, restarts) have no time limit; the plain
        // runner allows 30 s.
        queued_runner_(std::nullopt),
        nftables_runner_(InProcessNftables(queued_runner_, log_)),
        firewall_(nftables_runner_ ? static_cast<CommandRunner&>(*nftables_runner_) : queued_runner_,
                  settings_.Network.LAN.Interface, settings_.Network.WAN.Interface, settings_.Network.LAN.IP),
        bandwidth_(queued_runner_, settings_.Network.LAN.Interface, settings_.Bandwidth),
        client_firewall_(firewall_, SystemRunner(), DeleteTrackedFlows),
        sessions_(db_, client_firewall_, bandwidth_),
        address_tracker_(sessions_, {.table = KernelNeighbours, .probe = ProbeNeighbour}),
        away_detector_(sessions_, db_, {.table = KernelNeighbours, .probe = ProbeNeighbour}),
        billing_(db_, sessions_, kCoinAccumulationWindow),
        storage_(db_, {.dataDir = places_.dataDir}),
        vouchers_(db_),
        fleet_link_(db_, config_,
                    {.version = std::string(kVersion),
                     .coinBox = [this] { return admin::CoinBoxSummary(db_); },
                     .storage = [this] { return storage_.Current(); }}),
        unit_link_(db_, config_, billing_, {.dataDir = places_.dataDir, .runner = SystemRunner()}),
        network_(config_, SystemRunner(), {.setupScript = EnvOr("QUENLARK_NETWORK_SCRIPT", kNetworkScript)}),
        board_(maintenance::DetectBoardName(kDeviceTreeModel)),
        updater_({.currentVersion = std::string(kVersion),
                  .board = board_,
                  .cloudUrl = settings_.Cloud.SupabaseURL,
                  .bucket = "updates",
                  .installDir = kInstallDir,
                  .tempDir = places_.tempDir},
                 queued_runner_),
        portal_(db_, sessions_, billing_, vouchers_, config_, base_dir_, hub_),
        maintenance_routes_(db_, updater_),
        admin_(db_, sessions_, billing_, vouchers_, network_, firewall_, config_,
               {.devMode = settings_.Machine.DevMode,
                .maintenanceRoutes = [this](web::RouteGroup& group) {
                  maintenance_routes_.RegisterRoutes(group);
                  fleet_link_.RegisterRoutes(group);
                  unit_link_.RegisterRoutes(group);
                },
                .applyDefaultDownKbps = [this](int64_t kbps) { return bandwidth_.SetDefaultDownKbps(kbps); },
                .brandingDir = branding_dir_,
                .storage = [this] { return ToJson(storage_.Current()); },
                // Where the network set-up script has dnsmasq keep its leases.
                .deviceNames = {.leases = EnvOr("QUENLARK_DHCP_LEASES", "/var/lib/misc/dnsmasq.leases")},
                .fleet = [this] { return fleet_link_.Status(); }}),
        // The configuration, database and pictures the server runs on,
        // wherever they are: backups hold them and restores replace them.
        system_({.version = std::string(kVersion),
                 .contents = {.configFile = places_.configFile,
                              .databaseFile = places_.databaseFile,
                              .brandingDir = branding_dir_},
                 .setupCodeFile = places_.setupCodeFile,
                 .tempDir = places_.tempDir},
                config_, SystemRunner()),
        setup_(db_, config_, base_dir_, network_, setup_code),
        // Tokens are checked against the secret the configuration holds now:
        // a password change rotates it.
        token_secret_([this] { return config_.Read([](const ConfigData& c) { return c.Admin.Secret; }); }),
        router_(MakeRouter()),
        // The owner's uploads (a restore, the portal's pictures): the only
        // bodies on the admin side that are not JSON, and the only ones that
        // go to a file.
        upload_paths_({std::string(maintenance::kRestorePath), "/api/admin/branding/logo",
                       "/api/admin/branding/background"}),
        front_(web::WithCORS(web::JsonBodiesOnly(
            [this](web::Request& req, web::Response& res) { router_->Serve(req, res); }, upload_paths_))),
        root_stop_(stop_watch.Source()),
        scheduler_(db_, SystemRunner(), kSchedulerInterval),
        coin_acceptor_(
            config_, [this](double pesos) { billing_.HandleCoinInsertAnonymous(pesos); }, log_, DefaultLog()),
        // Both listeners share one I/O context and one pool of workers: an
        // I/O thread per CPU the process may run on, and workers only while
        // handlers that may block are running. Routes that answer from
        // memory are answered on the I/O threads; everything else goes to a
        // worker. Bodies are small JSON except the owner's uploads.
        server_runtime_({.ioThreads = web::IoThreadsForThisProcess()}),
        listener_{.maxConnections = ConnectionsPerListener(),
                  .bodyPolicy = web::BodyAllowances(token_secret_, upload_paths_, maintenance::kRestoreUploadLimit),
                  .runsInline = [this](const web::Request& req) { return router_->NeverBlocks(req); },
                  .uploadDir = places_.tempDir},
        server_(AdminListener(), front_, server_runtime_),
        // Captured phones are sent to port 80 of the LAN address: answer
        // there too, and follow the address when the owner changes the
        // network. There, a request for another site's address is sent to
        // the portal's own, read at each request since the owner may move it.
        portal_server_(listener_,
                       web::RedirectForeignHosts(
                           [this] {
                             return config_.Read([](const ConfigData& c) { return EffectiveNetwork(c.Network).LAN.IP; });
                           },
                           front_),
                       server_runtime_),
        // The service manager hears "ready" once the server answers, and its
        // watchdog is fed only while the listener's I/O threads, the session
        // clock and the database all answer; a hung server is then restarted.
        notifier_(ServiceNotifier::FromEnv()),
        watchdog_(notifier_, WatchdogProbes(), WatchdogPeriod(), log_) {
    sessions_.SetTrafficCounters(firewall_);
    // Every session event goes to the admin pages and to its phone's pages.
    sessions_.SetEventCallback(hub_.SessionEventCallback());
    log_.Info("OTA updater initialized", {{"board", board_}, {"version", kVersion}});
    portal_.ForwardBillingEvents();
    portal_.RefusePurchasesUnless([this] { return storage_.AcceptsPurchases(); });
    portal_.SetSlots([this](const std::string& mac) { return unit_link_.Slots(mac); });
    // A signed command from another machine of the fleet is the admin API
    // call it names, made here as the owner.
    fleet_link_.SetCommandDispatch([this](const fleet::CommandCall& call) {
      web::Request req{.method = call.method, .target = call.path, .path = call.path, .body = call.body,
                       .remote_addr = "127.0.0.1:0"};
      if (auto token = GenerateToken("admin", config_.Read([](const ConfigData& c) { return c.Admin.Secret; }))) {
        req.headers.Set("Authorization", "Bearer " + *token);
      }
      web::Response res;
      router_->Serve(req, res);
      return fleet::FleetLink::CommandReply{res.status, res.body};
    });
    network_.SetRebuild([this](const NetworkConfig& before, const NetworkConfig& after) -> Result<void> {
      QL_CHECK(FollowNetworkChange(before, after, firewall_, bandwidth_, portal_server_));
      // The units' broker listens on the LAN address, and its certificate names it.
      if (before.LAN.IP != after.LAN.IP) unit_link_.FollowLanAddress();
      return {};
    });
  }
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  void Start() {
    // The firewall table and shaping tree; the server runs on without them.
    if (!stop_watch_.StopRequested()) {
      if (auto ok = firewall_.Init(); !ok) log_.Warn("firewall init", {{"error", ok.error().message()}});
    }
    if (!stop_watch_.StopRequested()) {
      if (auto ok = bandwidth_.Init(); !ok) log_.Warn("bandwidth init", {{"error", ok.error().message()}});
    }
    // Walled garden, blocked sites and trusted devices into the firewall.
    if (!stop_watch_.StopRequested()) LoadAccessLists(db_, firewall_, log_);

    if (auto started = scheduler_.Start(root_stop_.get_token()); !started) {
      log_.Error("scheduler not started", {{"error", started.error().message()}});
    }
    if (auto ok = sessions_.Start(root_stop_.get_token()); !ok) {
      log_.Warn("session manager start", {{"error", ok.error().message()}});
    }
    billing_.RecoverPendingCoins();  // coins stored before a crash get their sale and time
    // The card checked every few seconds; coins held while it refused writes
    // are stored as soon as it takes them.
    storage_.Start(root_stop_.get_token(), [this] { billing_.StoreHeldCoins(); });
    // One tick a second, never two at once.
    session_clock_.emplace([this](int64_t seconds) { sessions_.Tick(seconds); }, kSessionTickInterval,
                           root_stop_.get_token());
    // The sessions' addresses checked against the neighbour table.
    address_scan_.emplace([this] { address_tracker_.Scan(); }, kAddressScanInterval, root_stop_.get_token());
    // Phones gone silent and absent paused; away phones found back resumed.
    away_scan_.emplace([this] { away_detector_.Scan(); }, kAwayScanInterval, root_stop_.get_token());
    coin_acceptor_.Start(root_stop_.get_token());
    fleet_link_.Start(root_stop_.get_token());
    unit_link_.Start(root_stop_.get_token());

    const std::string portal_address = PortalAddress(EffectiveNetwork(settings_.Network));
    if (auto listening = portal_server_.MoveTo(portal_address); !listening) {
      DefaultLog().Warn("portal: cannot listen on the LAN address, serving on :3000 only",
                        {{"addr", portal_address}, {"error", listening.error().message()}});
    }
    log_.Info("server starting", {{"addr", kListenAddress}});
    if (auto listening = server_.Listen(); !listening) {
      log_.Error("server error", {{"error", listening.error().message()}});
      stop_signals_.ServerFailed(listening.error());
    }
    server_runtime_.Start();
    watchdog_.Start(root_stop_.get_token());
  }

  // False when a request outlived the shutdown limit: its handler still
  // runs, and the process must end without waiting for it.
  [[nodiscard]] bool Stop() {
    // 1. Both listeners drain within one shared limit, so that no request
    // changes a session after the save below or reaches a removed firewall table.
    watchdog_.Join();
    const auto drain_deadline = std::chrono::steady_clock::now() + kShutdownLimit;
    server_.StopAccepting();
    portal_server_.StopAccepting();
    const Result<void> drains[] = {server_.Drain(drain_deadline), portal_server_.Drain(drain_deadline)};
    bool drained = true;
    for (const auto& drain : drains) {
      if (drain) continue;
      if (drained) log_.Error("shutdown error", {{"error", drain.error().message()}});
      drained = false;
    }

    // 2. The clocks are joined here, not by their destructors: a tick still
    // running could otherwise end a session after the save below or issue
    // commands against a removed firewall table.
    root_stop_.request_stop();
    scheduler_.Stop();
    for (auto* clock : {&session_clock_, &address_scan_, &away_scan_}) {
      if (*clock) (*clock)->Stop();
    }
    coin_acceptor_.Join();
    unit_link_.Join();  // nor a unit's coin
    storage_.Join();
    // Coins the card refused get a last chance; what it still refuses is
    // counted in the log: lost with the process.
    billing_.StoreHeldCoins();
    if (const size_t held = billing_.HeldCoins(); held > 0) {
      log_.Error("billing: coins could not be stored before shutdown", {{"count", held}});
    }
    // Coins still inside their accumulation window become sessions, not losses.
    billing_.FlushAccumulations();
    // The broker hears "offline"; what it has not acknowledged stays in the outbox.
    fleet_link_.Join();
    // The slot's lapse timers stop reaching the portal pages before the hub goes.
    billing_.SetEventCallback(nullptr);
    // 3. Sessions stay active and come back at the next start.
    sessions_.Stop();
    // 4. The shaping tree stays for the next start.
    if (auto ok = firewall_.Cleanup(); !ok) log_.Warn("firewall cleanup error", {{"error", ok.error().message()}});
    // 5. Before the database closes.
    server_runtime_.Stop();
    return drained;
  }

 private:
  std::unique_ptr<web::Router> MakeRouter() {
    return web::SetupRouter({
        .setup = &setup_,
        .portal = &portal_,
        .hub = &hub_,
        .admin = &admin_,
        .system = &system_,
        .tokenSecret = token_secret_,
        .auth = web::Auth(token_secret_),
        .clientIdentify = web::ClientIdentify(
            settings_.Machine.DevMode, SystemRunner(), web::NeighbourSource::kKernel,
            [this](const std::string& mac, const std::string& ip) {
              // The address first: a phone back at a new address resumes there.
              address_tracker_.Identified(mac, ip);
              away_detector_.Identified(mac);
            },
            [this](const std::string& mac, const std::string& ip) {
              return address_tracker_.Settled(mac, ip) && away_detector_.Settled(mac);
            }),
        .adminDist = "admin/dist",
        .staticRoot = "web/static",
    });
  }

  web::ServerOptions AdminListener() const {
    web::ServerOptions options = listener_;
    options.address = kListenAddress;
    return options;
  }

  std::vector<WatchdogProbe> WatchdogProbes() {
    return {{"http", ProbeHttpGet(kListenPort, "/api/health", kHealthProbeTimeout)},
            {"session clock", ProbeRecent([this] { return session_clock_->LastTick(); }, kSessionClockStall)},
            // Takes the write lock and lets it go: a purchase could commit
            // now, and nothing is written. The busy time-out bounds the wait.
            {"database", [this] { return db_.Transaction([](Connection&) -> Result<void> { return {}; }); }}};
  }

  static std::chrono::steady_clock::duration WatchdogPeriod() {
    const auto interval = WatchdogIntervalFromEnv();
    return interval ? std::chrono::steady_clock::duration(*interval / 2) : std::chrono::steady_clock::duration::zero();
  }

  const Logger& log_;
  web::StopSignals& stop_signals_;
  web::StopWatcher& stop_watch_;
  Config& config_;
  Database& db_;
  const ConfigData settings_;
  const Places places_;
  const std::string base_dir_;  // of the page templates
  const std::string branding_dir_;

  ProcessRunner queued_runner_;
  std::unique_ptr<NftablesRunner> nftables_runner_;  // null: nft runs as a program
  FirewallManager firewall_;
  BandwidthManager bandwidth_;
  // Whatever a phone's access change leaves open in connection tracking
  // (captured flows after payment, downloads after the time is up) ends with it.
  FlowResettingFirewall client_firewall_;
  SessionManager sessions_;
  // A paying phone's firewall pair follows its address (DHCP renewals).
  ClientAddressTracker address_tracker_;
  // A paying phone that left has its time paused until it comes back (an owner setting).
  AwayDetector away_detector_;
  BillingEngine billing_;
  // Whether the data directory takes writes: purchases wait for it, the
  // dashboard shows it.
  StorageHealth storage_;
  VoucherService vouchers_;
  // The fleet's broker hears this machine's state and events (off until set).
  fleet::FleetLink fleet_link_;
  // Coin-slot units on the machine's own broker (idle while there are none).
  units::UnitLink unit_link_;
  NetworkManager network_;
  web::Hub hub_;
  const std::string board_;
  maintenance::Updater updater_;
  PortalHandler portal_;
  maintenance::MaintenanceRoutes maintenance_routes_;
  admin::AdminHandler admin_;
  maintenance::SystemHandler system_;
  setup::SetupHandler setup_;
  const web::TokenSecret token_secret_;
  std::unique_ptr<web::Router> router_;
  const std::vector<std::string> upload_paths_;
  const web::Handler front_;
  // Root stop signal of the background tasks: a signal stops them.
  std::stop_source root_stop_;
  maintenance::Scheduler scheduler_;
  // Made by Start(): they run from construction.
  std::optional<SessionClock> session_clock_;
  std::optional<SessionClock> address_scan_;
  std::optional<SessionClock> away_scan_;
  CoinAcceptorTask coin_acceptor_;
  web::ServerRuntime server_runtime_;
  const web::ServerOptions listener_;  // both listeners' options but the address
  web::Server server_;
  web::RelocatableServer portal_server_;
  const ServiceNotifier notifier_;
  Watchdog watchdog_;
};

// Only the in-memory configuration changes here; an editor's later save
// writes the generated secret to the file.
void EnsureTokenSecret(Config& config, const Logger& log) {
  if (!config.Read([](const ConfigData& c) { return c.Admin.Secret; }).empty()) return;
  const std::string secret = GenerateUUID();
  config.EditInMemory([&](ConfigData& c) { c.Admin.Secret = secret; });
  log.Warn("no JWT secret configured — generated ephemeral secret (tokens will not survive restart)");
}

int Run() {
  // Every thread that allocates would otherwise get a malloc arena of its own
  // (up to eight per core), each keeping pages resident on a board with
  // little memory; two serve this process's few busy threads.
  ::mallopt(M_ARENA_MAX, 2);
  // Before any thread exists, so that every thread inherits the blocked mask.
  web::StopSignals stop_signals;
  // Signals are taken from here on: a stop during start-up skips its long
  // steps and goes to the shutdown.
  web::StopWatcher stop_watch(stop_signals, kShutdownLimit);
  auto main_log = Logger::ToFd(LogFormat::kJson, LogLevel::kInfo, 1);

  const std::string config_path = ConfigPathFromEnv();
  main_log->Info("loading config", {{"path", config_path}});
  auto loaded = Config::Load(config_path);
  if (!loaded) return Fatal(*main_log, "failed to load config", loaded.error());
  Config& config = **loaded;
  const ConfigData settings = config.Snapshot();
  if (settings.Machine.DevMode) {
    main_log = main_log->WithLevel(LogLevel::kDebug);
    main_log->Debug("dev mode enabled");
  }
  // Every local time from here on (dates of sales, stored times, the
  // scheduler's minutes) is in the machine's zone, whatever the board's is.
  // Set before any thread starts: later changes then replace TZ in place.
  if (auto zone = SetLocalTimeZone(settings.Machine.Timezone); !zone) {
    KeepSystemTimeZone();
    main_log->Warn("time zone not applied, keeping the system's", {{"error", zone.error().message()}});
  } else {
    main_log->Info("time zone applied", {{"zone", settings.Machine.Timezone}});
  }

  // What a killed process left half-made (a snapshot, a backup, a restore's
  // check, an upload, an update) goes before anything new is made.
  const std::string temp_dir = EnvOr("TMPDIR", "/tmp");
  if (const int removed = RemoveOrphanedTempFiles(temp_dir); removed > 0) {
    main_log->Info("removed temporary files of an earlier run", {{"count", removed}});
  }

  const std::string db_dir = DataDirFromEnv();
  std::error_code ec;
  std::filesystem::create_directories(db_dir, ec);
  if (ec) return Fatal(*main_log, "failed to create data directory", Error(ec.message()));
  ::chmod(db_dir.c_str(), 0755);

  const std::string db_path = (std::filesystem::path(db_dir) / "quenlark.db").string();
  auto opened = Database::Open(db_path);
  if (!opened) return Fatal(*main_log, "failed to open database", opened.error());
  Database& db = **opened;
  main_log->Info("database connected", {{"path", db_path}});
  if (auto migrated = autoMigrate(db); !migrated) return Fatal(*main_log, "migration failed", migrated.error());
  main_log->Info("database migrated");
  seedDefaults(db, settings, *main_log);
  // The set-up code guards the wizard (and a forgotten password's reset);
  // the service shows it on the board's console before the server starts.
  setup::SetupCode setup_code(setup::SetupCodeFileFor(config_path));
  if (auto code = setup_code.Ensure(); !code) {
    main_log->Error("setup: no set-up code", {{"error", code.error().message()}});
  } else if (IsFirstBoot(db)) {
    main_log->Info("setup: waiting for the first set-up; the set-up code is on the board's console",
                   {{"file", setup_code.file().string()}});
    if (settings.Machine.DevMode) std::cerr << "Set-up code: " << *code << "\n" << std::flush;
  }
  EnsureTokenSecret(config, *main_log);

  Controller controller(*main_log, stop_signals, stop_watch, config, db, setup_code,
                        {.configFile = config_path,
                         .dataDir = db_dir,
                         .databaseFile = db_path,
                         .tempDir = temp_dir,
                         .setupCodeFile = setup_code.file().string()});
  controller.Start();

  // Until SIGINT, SIGTERM or a server failure.
  const auto reason = stop_watch.Wait();
  stop_watch.ShuttingDown();
  if (reason.server_error) {
    main_log->Error("server failed, initiating shutdown", {{"error", reason.server_error->message()}});
  } else {
    main_log->Info("shutting down", {{"signal", reason.signal}});
  }
  const bool drained = controller.Stop();
  db.Close();
  main_log->Info("server stopped");
  // A handler still running past the limit, on either listener, is abandoned
  // with the process: the shared worker pool would wait for it without limit.
  if (!drained) std::_Exit(0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A board that is a coin-slot unit of a main machine runs only that.
  if (argc > 1 && std::string_view(argv[1]) == "coin-node") {
    return units::RunCoinNode(ConfigPathFromEnv(), (std::filesystem::path(DataDirFromEnv()) / "quenlark.db").string());
  }
  // Anything after the program's name is a command for the board's console.
  if (argc > 1) {
    return setup::RunConsoleCommand(
        std::vector<std::string>(argv + 1, argv + argc),
        {.configFile = ConfigPathFromEnv(),
         .databaseFile = (std::filesystem::path(DataDirFromEnv()) / "quenlark.db").string(),
         .console = EnvOr("QUENLARK_CONSOLE", "/dev/console")});
  }
  return Run();
}
