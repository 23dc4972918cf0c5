// The process entry and composition root: builds every component once, in
// order, hands each its collaborators, and stops them in order. The start
// steps are numbered where they are made, a component joining at the step
// that names it. The stop order, each step done before the next begins:
//   1. the service manager is told; both listeners stop accepting and drain
//      the requests in flight, which still see every component running;
//   2. the background tasks stop (clock, scans, scheduler, coin acceptor,
//      storage check, fleet link); held and accumulating coins are stored;
//   3. the sessions are saved, still active for the next start;
//   4. the firewall table is removed (the shaping tree stays);
//   5. the WebSockets end with the I/O threads, then the database closes.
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

  // 1-3. Configuration.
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

  // 4-7. Database.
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

  // 8. Services, constructed without running any command. Queued commands
  // (nft, tc, restarts) have no time limit; the plain runner allows 30 s.
  // The firewall's nft commands run in this process (libnftables), its other
  // programs as processes; QUENLARK_NFT=process runs the `nft` found in PATH
  // instead (a test stands a failing one in for it).
  ProcessRunner queued_runner(std::nullopt);
  std::optional<NftablesRunner> nftables_runner;
  if (EnvOr("QUENLARK_NFT", "") != "process") {
    if (NftablesRunner::Usable()) {
      nftables_runner.emplace(queued_runner);
    } else {
      main_log->Warn("firewall: no nftables netlink socket in this process, running the nft program instead");
    }
  }
  CommandRunner& firewall_runner =
      nftables_runner ? static_cast<CommandRunner&>(*nftables_runner) : static_cast<CommandRunner&>(queued_runner);
  FirewallManager firewall(firewall_runner, settings.Network.LAN.Interface, settings.Network.WAN.Interface,
                           settings.Network.LAN.IP);
  BandwidthManager bandwidth(queued_runner, settings.Network.LAN.Interface, settings.Bandwidth);
  // Whatever a phone's access change leaves open in connection tracking
  // (captured flows after payment, downloads after the time is up) ends with it.
  FlowResettingFirewall client_firewall(firewall, SystemRunner(), DeleteTrackedFlows);
  SessionManager sessions(db, client_firewall, bandwidth);
  sessions.SetTrafficCounters(firewall);
  // A paying phone's firewall pair follows its address (DHCP renewals).
  ClientAddressTracker address_tracker(sessions, {.table = KernelNeighbours, .probe = ProbeNeighbour});
  // A paying phone that left has its time paused until it comes back (an owner setting).
  AwayDetector away_detector(sessions, db, {.table = KernelNeighbours, .probe = ProbeNeighbour});
  BillingEngine billing(db, sessions, kCoinAccumulationWindow);
  // Whether the data directory takes writes: purchases wait for it, the
  // dashboard shows it.
  StorageHealth storage(db, {.dataDir = db_dir});
  VoucherService vouchers(db);
  // The fleet's broker hears this machine's state and events (off until set).
  fleet::FleetLink fleet_link(db, config,
                              {.version = std::string(kVersion),
                               .coinBox = [&db] { return admin::CoinBoxSummary(db); },
                               .storage = [&storage] { return storage.Current(); }});
  // Coin-slot units on the machine's own broker (idle while there are none).
  units::UnitLink unit_link(db, config, billing,
                            {.dataDir = db_dir, .runner = SystemRunner()});
  const std::string network_script = EnvOr("QUENLARK_NETWORK_SCRIPT", kNetworkScript);
  NetworkManager network(config, SystemRunner(), {.setupScript = network_script});
  web::Hub hub;

  // 9. Every session event goes to the admin pages and to its phone's pages.
  sessions.SetEventCallback(hub.SessionEventCallback());

  // 10. Base directory of the page templates.
  const std::string base_dir = EnvOr("QUENLARK_BASE_DIR", kInstallDir);

  // 11. Updater.
  const std::string board = maintenance::DetectBoardName(kDeviceTreeModel);
  maintenance::Updater updater({.current_version = std::string(kVersion),
                                .board = board,
                                .cloud_url = settings.Cloud.SupabaseURL,
                                .bucket = "updates",
                                .install_dir = kInstallDir,
                                .temp_dir = temp_dir},
                               queued_runner);
  main_log->Info("OTA updater initialized", {{"board", board}, {"version", kVersion}});

  // 12. Handlers: portal, admin, system, setup.
  PortalHandler portal(db, sessions, billing, vouchers, config, base_dir, hub);
  portal.ForwardBillingEvents();
  portal.RefusePurchasesUnless([&storage] { return storage.AcceptsPurchases(); });
  portal.SetSlots([&unit_link](const std::string& mac) { return unit_link.Slots(mac); });
  maintenance::MaintenanceRoutes maintenance_routes(db, updater);
  // Beside the database: backups carry the pictures.
  const std::string branding_dir = (std::filesystem::path(db_dir) / "branding").string();
  admin::AdminHandler admin(db, sessions, billing, vouchers, network, firewall, config,
                            {.devMode = settings.Machine.DevMode,
                             .maintenanceRoutes = [&maintenance_routes, &fleet_link, &unit_link](web::RouteGroup& group) {
                               maintenance_routes.RegisterRoutes(group);
                               fleet_link.RegisterRoutes(group);
                               unit_link.RegisterRoutes(group);
                             },
                             .applyDefaultDownKbps = [&bandwidth](int64_t kbps) {
                               return bandwidth.SetDefaultDownKbps(kbps);
                             },
                             .brandingDir = branding_dir,
                             .storage = [&storage] { return ToJson(storage.Current()); },
                             // Where the network set-up script has dnsmasq keep its leases.
                             .deviceNames = {.leases = EnvOr("QUENLARK_DHCP_LEASES", "/var/lib/misc/dnsmasq.leases")},
                             .fleet = [&fleet_link] { return fleet_link.Status(); }});
  // The configuration, database and pictures the server runs on, wherever
  // they are: backups hold them and restores replace them.
  maintenance::SystemHandler system(
      {.version = std::string(kVersion),
       .contents = {.config_file = config_path, .database_file = db_path, .branding_dir = branding_dir},
       .setup_code_file = setup_code.file().string(),
       .temp_dir = temp_dir},
      config, SystemRunner());
  setup::SetupHandler setup(db, config, base_dir, network, setup_code);

  // 13. Token secret. Only the in-memory configuration changes here; an
  //     editor's later save writes it to the file.
  std::string token_secret = settings.Admin.Secret;
  if (token_secret.empty()) {
    token_secret = GenerateUUID();
    config.EditInMemory([&](ConfigData& c) { c.Admin.Secret = token_secret; });
    main_log->Warn("no JWT secret configured — generated ephemeral secret (tokens will not survive restart)");
  }

  // 14. Router behind the cross-origin layer. Tokens are checked against
  // the secret the configuration holds now: a password change rotates it.
  const web::TokenSecret current_token_secret(
      [&config] { return config.Read([](const ConfigData& c) { return c.Admin.Secret; }); });
  auto router = web::SetupRouter({
      .setup = &setup,
      .portal = &portal,
      .hub = &hub,
      .admin = &admin,
      .system = &system,
      .token_secret = current_token_secret,
      .auth = web::Auth(current_token_secret),
      .client_identify = web::ClientIdentify(
          settings.Machine.DevMode, SystemRunner(), web::NeighbourSource::kKernel,
          [&address_tracker, &away_detector](const std::string& mac, const std::string& ip) {
            // The address first: a phone back at a new address resumes there.
            address_tracker.Identified(mac, ip);
            away_detector.Identified(mac);
          },
          [&address_tracker, &away_detector](const std::string& mac, const std::string& ip) {
            return address_tracker.Settled(mac, ip) && away_detector.Settled(mac);
          }),
      .admin_dist = "admin/dist",
      .static_root = "web/static",
  });
  // A signed command from another machine of the fleet is the admin API
  // call it names, made here as the owner.
  fleet_link.SetCommandDispatch([&router, &config](const fleet::CommandCall& call) {
    web::Request req{.method = call.method, .target = call.path, .path = call.path, .body = call.body,
                     .remote_addr = "127.0.0.1:0"};
    if (auto token = GenerateToken("admin", config.Read([](const ConfigData& c) { return c.Admin.Secret; }))) {
      req.headers.Set("Authorization", "Bearer " + *token);
    }
    web::Response res;
    router->Serve(req, res);
    return fleet::FleetLink::CommandReply{res.status, res.body};
  });
  // The owner's uploads (a restore, the portal's pictures): the only bodies
  // on the admin side that are not JSON, and the only ones that go to a file.
  const std::vector<std::string> upload_paths = {std::string(maintenance::kRestorePath), "/api/admin/branding/logo",
                                                 "/api/admin/branding/background"};
  web::Handler front = web::WithCORS(web::JsonBodiesOnly(
      [&router](web::Request& req, web::Response& res) { router->Serve(req, res); }, upload_paths));

  // 15-16. Firewall table and shaping tree; the server runs on without them.
  if (!stop_watch.StopRequested()) {
    if (auto ok = firewall.Init(); !ok) main_log->Warn("firewall init", {{"error", ok.error().message()}});
  }
  if (!stop_watch.StopRequested()) {
    if (auto ok = bandwidth.Init(); !ok) main_log->Warn("bandwidth init", {{"error", ok.error().message()}});
  }
  // 17-18. Walled garden, blocked sites and trusted devices into the firewall.
  if (!stop_watch.StopRequested()) LoadAccessLists(db, firewall, *main_log);

  // 19. Root stop signal of the background tasks: a signal stops them.
  std::stop_source root_stop = stop_watch.Source();

  // 20. Scheduler.
  maintenance::Scheduler scheduler(db, SystemRunner(), kSchedulerInterval);
  if (auto started = scheduler.Start(root_stop.get_token()); !started) {
    main_log->Error("scheduler not started", {{"error", started.error().message()}});
  }
  // 21. Restore the sessions.
  if (auto ok = sessions.Start(root_stop.get_token()); !ok) {
    main_log->Warn("session manager start", {{"error", ok.error().message()}});
  }
  billing.RecoverPendingCoins();  // coins stored before a crash get their sale and time
  // The card checked every few seconds; coins held while it refused writes
  // are stored as soon as it takes them.
  storage.Start(root_stop.get_token(), [&billing] { billing.StoreHeldCoins(); });
  // 22. Session clock: one tick a second, never two at once.
  SessionClock session_clock([&sessions](int64_t seconds) { sessions.Tick(seconds); }, kSessionTickInterval,
                             root_stop.get_token());
  // The sessions' addresses checked against the neighbour table.
  SessionClock address_scan([&address_tracker] { address_tracker.Scan(); }, kAddressScanInterval,
                            root_stop.get_token());
  // Phones gone silent and absent paused; away phones found back resumed.
  SessionClock away_scan([&away_detector] { away_detector.Scan(); }, kAwayScanInterval, root_stop.get_token());
  // 23. Coin acceptor.
  CoinAcceptorTask coin_acceptor(
      config, [&billing](double pesos) { billing.HandleCoinInsertAnonymous(pesos); }, *main_log, DefaultLog());
  coin_acceptor.Start(root_stop.get_token());
  fleet_link.Start(root_stop.get_token());
  unit_link.Start(root_stop.get_token());

  // 24. HTTP server. Bodies are small JSON except the owner's uploads (a
  // restore, the portal's pictures), which go to a file.
  const web::BodyPolicy body_policy =
      web::BodyAllowances(current_token_secret, upload_paths, maintenance::kRestoreUploadLimit);
  // Both listeners share one I/O context and one pool of workers: an I/O
  // thread per CPU the process may run on, and workers only while handlers
  // that may block are running. Routes that answer from memory are answered
  // on the I/O threads; everything else goes to a worker.
  web::ServerRuntime server_runtime({.io_threads = web::IoThreadsForThisProcess()});
  const web::ServerOptions listener{
      .max_connections = ConnectionsPerListener(),
      .body_policy = body_policy,
      .runs_inline = [&router](const web::Request& req) { return router->NeverBlocks(req); },
      .upload_dir = temp_dir};
  web::ServerOptions admin_listener = listener;
  admin_listener.address = kListenAddress;
  web::Server server(admin_listener, front, server_runtime);

  // Captured phones are sent to port 80 of the LAN address: answer there
  // too, and follow the address when the owner changes the network.
  // There, a request for another site's address is sent to the portal's
  // own, read at each request since the owner may move it.
  const web::Handler portal_front = web::RedirectForeignHosts(
      [&config] { return config.Read([](const ConfigData& c) { return EffectiveNetwork(c.Network).LAN.IP; }); },
      front);
  web::RelocatableServer portal_server(listener, portal_front, server_runtime);
  network.SetRebuild([&](const NetworkConfig& before, const NetworkConfig& after) -> Result<void> {
    QL_CHECK(FollowNetworkChange(before, after, firewall, bandwidth, portal_server));
    // The units' broker listens on the LAN address, and its certificate names it.
    if (before.LAN.IP != after.LAN.IP) unit_link.FollowLanAddress();
    return {};
  });

  // 25. Server tasks.
  const std::string portal_address = PortalAddress(EffectiveNetwork(settings.Network));
  if (auto listening = portal_server.MoveTo(portal_address); !listening) {
    DefaultLog().Warn("portal: cannot listen on the LAN address, serving on :3000 only",
                      {{"addr", portal_address}, {"error", listening.error().message()}});
  }
  main_log->Info("server starting", {{"addr", kListenAddress}});
  if (auto listening = server.Listen(); !listening) {
    main_log->Error("server error", {{"error", listening.error().message()}});
    stop_signals.ServerFailed(listening.error());
  }
  server_runtime.Start();

  // The service manager hears "ready" once the server answers, and its
  // watchdog is fed only while the listener's I/O threads, the session clock
  // and the database all answer; a hung server is then restarted.
  const ServiceNotifier notifier = ServiceNotifier::FromEnv();
  const auto watchdog_interval = WatchdogIntervalFromEnv();
  Watchdog watchdog(
      notifier,
      {{"http", ProbeHttpGet(kListenPort, "/api/health", kHealthProbeTimeout)},
       {"session clock", ProbeRecent([&session_clock] { return session_clock.LastTick(); }, kSessionClockStall)},
       // Takes the write lock and lets it go: a purchase could commit now,
       // and nothing is written. The busy time-out bounds the wait.
       {"database", [&db] { return db.Transaction([](Connection&) -> Result<void> { return {}; }); }}},
      watchdog_interval ? std::chrono::steady_clock::duration(*watchdog_interval / 2)
                        : std::chrono::steady_clock::duration::zero(),
      *main_log);
  watchdog.Start(root_stop.get_token());

  // 26-27. Wait for SIGINT, SIGTERM or a server failure.
  const auto reason = stop_watch.Wait();
  stop_watch.ShuttingDown();
  if (reason.server_error) {
    main_log->Error("server failed, initiating shutdown", {{"error", reason.server_error->message()}});
  } else {
    main_log->Info("shutting down", {{"signal", reason.signal}});
  }

  // Shutdown 1. The service manager hears the stop; both listeners stop
  // accepting at once and drain within one shared limit, so that no request
  // changes a session after the save below or reaches a removed firewall table.
  watchdog.Join();
  const auto drain_deadline = std::chrono::steady_clock::now() + kShutdownLimit;
  server.StopAccepting();
  portal_server.StopAccepting();
  const Result<void> drains[] = {server.Drain(drain_deadline), portal_server.Drain(drain_deadline)};
  bool drained = true;
  for (const auto& drain : drains) {
    if (drain) continue;
    if (drained) main_log->Error("shutdown error", {{"error", drain.error().message()}});
    drained = false;
  }

  // Shutdown 2. Background tasks stop. The clock is joined here, not by its
  // destructor: a tick still running could otherwise end a session after
  // the save below or issue commands against a removed firewall table.
  root_stop.request_stop();
  scheduler.Stop();
  session_clock.Stop();
  address_scan.Stop();
  away_scan.Stop();
  coin_acceptor.Join();
  unit_link.Join();  // nor a unit's coin
  storage.Join();
  // Coins the card refused get a last chance; what it still refuses is
  // counted in the log: lost with the process.
  billing.StoreHeldCoins();
  if (const size_t held = billing.HeldCoins(); held > 0) {
    main_log->Error("billing: coins could not be stored before shutdown", {{"count", held}});
  }
  // Coins still inside their accumulation window become sessions, not losses.
  billing.FlushAccumulations();
  // The broker hears "offline"; what it has not acknowledged stays in the outbox.
  fleet_link.Join();
  // The slot's lapse timers stop reaching the portal pages before the hub goes.
  billing.SetEventCallback(nullptr);
  // Shutdown 3. Sessions saved; they stay active and come back at the next start.
  sessions.Stop();
  // Shutdown 4. The firewall table goes; the shaping tree stays for the next start.
  if (auto ok = firewall.Cleanup(); !ok) main_log->Warn("firewall cleanup error", {{"error", ok.error().message()}});

  // The open WebSockets end with the I/O threads, before the database closes.
  server_runtime.Stop();

  // Shutdown 5.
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
