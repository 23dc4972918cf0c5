// The fleet screen's server side under a big fleet: a real Mosquitto broker
// on a free loopback port, N simulated machines (a child process, one
// libmosquitto client each) publishing their state every second, and one
// FleetLink (real SQLite, real configuration file) hearing them all. Prints
// the lag between a state's publication and its arrival in the fleet view,
// and the CPU used by the broker and by the process of the fleet view.
//
//   fleet_bench [machines, default 200] [seconds, default 20]
#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/database.h"
#include "core/schema.h"
#include "fleet/fleet_link.h"

namespace {

using Clock = std::chrono::system_clock;
using quenlark::Json;

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// CPU seconds (user + system) of a process, from /proc.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < text.size()) {
    const size_t sp = text.find(' ', at);
    fields.push_back(text.substr(at, sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  // utime and stime are the 14th and 15th fields; fields[0] is the 3rd.
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

[[noreturn]] void Simulate(int port, int machines, int seconds) {
  mosquitto_lib_init();
  std::vector<mosquitto*> clients;
  for (int i = 0; i < machines; ++i) {
    const std::string id = "sim-" + std::to_string(i);
    mosquitto* m = mosquitto_new(id.c_str(), true, nullptr);
    if (mosquitto_connect(m, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) std::_Exit(2);
    clients.push_back(m);
  }
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < seconds; ++round) {
    for (int i = 0; i < machines; ++i) {
      // Spread over the second, as real machines' minutes are.
      const auto at = start + std::chrono::seconds(round) + std::chrono::microseconds(1'000'000LL * i / machines);
      std::this_thread::sleep_until(at);
      const Json state = {{"machine", "sim-" + std::to_string(i)}, {"name", "Shop " + std::to_string(i)},
                          {"version", "1.1.0"}, {"sessions", i % 7}, {"todaySalesPesos", 5.0 * round},
                          {"coinBox", {{"pesosSinceCollection", 1.0 * round}}}, {"sentMicros", NowMicros()}};
      const std::string text = state.dump();
      const std::string topic = "fleet/sim-" + std::to_string(i) + "/state";
      mosquitto_publish(clients[i], nullptr, topic.c_str(), static_cast<int>(text.size()), text.data(), 1, false);
      mosquitto_loop(clients[i], 0, 1);
    }
    for (mosquitto* m : clients) mosquitto_loop(m, 0, 1);
  }
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const int machines = argc > 1 ? std::atoi(argv[1]) : 200;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
  const auto dir = std::filesystem::temp_directory_path() / ("fleet-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const int port = FreePort();
  std::ofstream(dir / "mosquitto.conf") << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
                                        << "persistence false\nmax_connections -1\nlog_type none\n";
  const pid_t broker = ::fork();
  if (broker == 0) {
    ::execlp("mosquitto", "mosquitto", "-c", (dir / "mosquitto.conf").c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::ofstream(dir / "config.json") << Json{{"machine", {{"name", "Bench"}}},
                                             {"fleet", {{"broker", "mqtt://127.0.0.1:" + std::to_string(port)},
                                                        {"prefix", "fleet"}, {"machineId", "watcher"}}}}
                                            .dump();
  auto config = quenlark::Config::ReadFile((dir / "config.json").string());
  auto db = quenlark::Database::Open((dir / "quenlark.db").string());
  if (!config || !db || !quenlark::autoMigrate(**db)) return 1;
  quenlark::fleet::FleetLink link(**db, **config, {.version = "bench"});
  std::stop_source stop;
  link.Start(stop.get_token());
  while (link.Status()["connected"] != true) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const double broker_cpu0 = CpuSeconds(broker);
  const double own_cpu0 = CpuSeconds(::getpid());
  const pid_t sims = ::fork();
  if (sims == 0) Simulate(port, machines, seconds);

  std::vector<int64_t> lags;  // microseconds, one per state seen for the first time
  std::vector<int64_t> last_seen(static_cast<size_t>(machines), 0);
  size_t heard = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 2);
  while (std::chrono::steady_clock::now() < until) {
    const Json view = link.FleetView();
    const int64_t now = NowMicros();
    for (const Json& m : view["machines"]) {
      const std::string id = m["id"];
      if (!id.starts_with("sim-") || !m["state"].is_object()) continue;
      const size_t i = std::stoul(id.substr(4));
      const int64_t sent = m["state"].value("sentMicros", int64_t{0});
      if (i < last_seen.size() && sent != last_seen[i]) {
        last_seen[i] = sent;
        lags.push_back(now - sent);
      }
    }
    heard = std::max(heard, view["machines"].size());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int status = 0;
  ::waitpid(sims, &status, 0);
  const double broker_cpu = CpuSeconds(broker) - broker_cpu0;
  const double own_cpu = CpuSeconds(::getpid()) - own_cpu0;
  link.Join();
  ::kill(broker, SIGTERM);
  ::waitpid(broker, nullptr, 0);
  std::filesystem::remove_all(dir);

  std::sort(lags.begin(), lags.end());
  const auto pct = [&](double p) { return lags.empty() ? 0.0 : lags[static_cast<size_t>(p * (lags.size() - 1))] / 1000.0; };
  const double expected = static_cast<double>(machines) * seconds;
  std::printf("fleet: %d machines x %d s, state every second\n", machines, seconds);
  std::printf("  machines in the view: %zu; states seen %zu of %.0f sent (the view is sampled every 50 ms)\n", heard,
              lags.size(), expected);
  std::printf("  lag publish -> fleet view: p50 %.1f ms, p99 %.1f ms, max %.1f ms (includes the 50 ms sampling)\n",
              pct(0.5), pct(0.99), pct(1.0));
  std::printf("  CPU: broker %.1f%% of a core, fleet view process %.1f%% of a core\n", 100 * broker_cpu / seconds,
              100 * own_cpu / seconds);
  return 0;
}
