/*
 * Runs a real mosquitto with TLS, passwords and access rules made afresh in a temporary directory,
 * and a client that records what it hears. TestBroker writes the files and leaves the process to
 * MosquittoProcess, which can be stopped and started on the same port. OwnerClient has two
 * threads: libmosquitto's network thread enters through the callbacks and fills the messages,
 * acknowledgement count and subscribed flag under a mutex, while the test thread polls them. The
 * free functions at the end work on snapshots of those messages.
 */
#include "fleet/test_broker.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <stdexcept>
#include <thread>

namespace quenlark::testing {
namespace {

// The command passes through the shell, so callers do their own quoting. Its output is discarded
// and a non-zero status becomes an exception, which stops the setup at the first step that fails.
void Run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("test broker: failed: " + command);
  }
}

sockaddr_in Address(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("test broker: bad address " + host);
  return addr;
}

// Binding to port 0 makes the kernel pick a free port, which getsockname then reads back. The
// socket is closed again so that mosquitto can bind the number.
int FreePort(const std::string& host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Address(host, 0);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("test broker: no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Proves only that something listens: the connection is closed before any TLS handshake or MQTT
// exchange.
bool Accepts(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Address(host, port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int FreeLoopbackPort() { return FreePort("127.0.0.1"); }

// The steps build on each other: the CA signs the server certificate, and the configuration names
// the files made before it. port_ is computed from host_, so host_ has to stay declared ahead of
// it in the class.
TestBroker::TestBroker(std::vector<std::pair<std::string, std::string>> machines, std::string owner_password,
                       std::string host)
    : ownerPassword_(std::move(owner_password)), host_(std::move(host)), port_(FreePort(host_)) {
  const std::string d = dir_.Path();
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  Run("openssl req -x509 " + ec + " -days 2 -subj '/CN=fleet test CA' -keyout " + d + "/ca.key -out " + d +
      "/ca.crt");
  Run("openssl req " + ec + " -subj '/CN=localhost' -keyout " + d + "/server.key -out " + d + "/server.csr");
  // Clients connect by IP address and check the certificate against it, so the address must be
  // listed as an alternative name; the common name alone would not match.
  dir_.Write("server.ext", "subjectAltName=IP:" + host_ + ",DNS:localhost\n");
  Run("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.crt -CAkey " + d +
      "/ca.key -CAcreateserial -extfile " + d + "/server.ext -out " + d + "/server.crt");
  // The -c option creates the file and overwrites an existing one, so the owner goes first and the
  // machines are added without it.
  Run("mosquitto_passwd -c -b " + d + "/passwd " + kOwnerUser + " '" + ownerPassword_ + "'");
  for (const auto& [user, password] : machines) Run("mosquitto_passwd -b " + d + "/passwd " + user + " '" + password + "'");
  // Each machine's user writes only under its own level, commands to the
  // others and alerts; every machine and the owner read the whole fleet.
  const std::string p = kFleetPrefix;
  // mosquitto puts the user name in place of %u, so the pattern lines serve every machine: south
  // may write below its own level, but below north's only to commands.
  dir_.Write("acl", std::string("user ") + kOwnerUser + "\ntopic readwrite " + p + "/#\n\npattern readwrite " + p +
                        "/%u/#\npattern read " + p + "/#\npattern write " + p + "/+/commands\npattern write " + p +
                        "/alerts\n");
  // Persistence keeps sessions and retained messages across Stop and Start. Without "user root" a
  // mosquitto started by root would switch to another account, which may not be able to read these
  // files.
  dir_.Write("mosquitto.conf", "user root\n"
                               "allow_anonymous false\n"
                               "password_file " + d + "/passwd\n"
                               "acl_file " + d + "/acl\n"
                               "persistence true\n"
                               "persistence_location " + d + "/\n"
                               "log_dest file " + d + "/broker.log\n"
                               "log_type all\n"
                               "listener " + std::to_string(port_) + " " + host_ + "\n"
                               "cafile " + d + "/ca.crt\n"
                               "certfile " + d + "/server.crt\n"
                               "keyfile " + d + "/server.key\n");
  process_ = std::make_unique<MosquittoProcess>(dir_.Path("mosquitto.conf"), port_, dir_.Path("broker.out"), host_);
  Start();
}

TestBroker::~TestBroker() { Stop(); }

MosquittoProcess::MosquittoProcess(std::string conf, int port, std::string out, std::string host)
    : conf_(std::move(conf)), host_(std::move(host)), port_(port), out_(std::move(out)) {}

MosquittoProcess::~MosquittoProcess() { Stop(); }

// Does nothing while a process is running. Otherwise it returns once the port accepts connections,
// so callers can connect at once.
void MosquittoProcess::Start() {
  if (pid_ > 0) return;
  const std::string& conf = conf_;
  const std::string& out = out_;
  pid_ = ::fork();
  if (pid_ == 0) {
    // Appending keeps the output of earlier runs when the broker is restarted.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Accepts(host_, port_)) {
    int status = 0;
    // A broker that dies at once, or an exec that failed with 127, is noticed here without sitting
    // out the ten seconds. The child is reaped by this call, so pid_ is cleared to keep Stop from
    // signalling a number that may be reused.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("test broker: mosquitto exited: " + TempDir::Read(out));
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("test broker: no listener");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// SIGTERM lets mosquitto save its state, and the blocking wait makes sure it has let go of the
// port before a new Start. Clearing pid_ makes a second call, such as the destructor's, harmless.
void MosquittoProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

namespace {

// The library frees the message after the callback, so everything is copied. The payload is not
// null-terminated, hence the explicit length.
void OnMessage(mosquitto*, void* obj, const mosquitto_message* m) {
  static_cast<OwnerClient*>(obj)->Received(
      {.topic = m->topic,
       .payload = std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)),
       .retained = m->retain});
}
// At QoS 1 this runs when the broker's acknowledgement arrives, not when the message is sent.
void OnPublish(mosquitto*, void* obj, int) { static_cast<OwnerClient*>(obj)->Acked(); }
void OnSubscribe(mosquitto*, void* obj, int, int, const int*) { static_cast<OwnerClient*>(obj)->Subscribed(); }
void OnConnect(mosquitto*, void* obj, int rc) { static_cast<OwnerClient*>(obj)->Connected(rc); }

}  // namespace

// An empty password stands for the owner's, so a test that passes another user normally passes
// that user's password too.
OwnerClient::OwnerClient(const TestBroker& broker, std::string filter, std::string user, std::string password)
    : OwnerClient(Endpoint{.host = broker.host(),
                           .port = broker.port(),
                           .caFile = broker.caFile(),
                           .user = user,
                           .password = password.empty() ? broker.ownerPassword() : password},
                  std::move(filter)) {}

OwnerClient::OwnerClient(const Endpoint& e, std::string filter) : filter_(std::move(filter)) {
  mosquitto_lib_init();
  const std::string id = "test-" + e.user + "-" + std::to_string(::getpid()) + "-" + std::to_string(e.port);
  // With a fixed id and no clean session the broker queues QoS 1 messages while this client is
  // disconnected, so a reconnect does not leave a gap. The last argument is what the callbacks get
  // back as obj.
  mosq_ = mosquitto_new(id.c_str(), /*clean_session=*/false, this);
  mosquitto_message_callback_set(mosq_, OnMessage);
  mosquitto_publish_callback_set(mosq_, OnPublish);
  mosquitto_subscribe_callback_set(mosq_, OnSubscribe);
  mosquitto_connect_callback_set(mosq_, OnConnect);
  mosquitto_username_pw_set(mosq_, e.user.c_str(), e.password.c_str());
  if (!e.caFile.empty()) mosquitto_tls_set(mosq_, e.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
  // A constant delay of one second, without backoff, so the client is soon back after a broker
  // restart.
  mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
  if (mosquitto_connect(mosq_, e.host.c_str(), e.port, 30) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
    throw std::runtime_error("owner client: cannot connect");
  }
  // Waits for the subscription and not merely the connection, so messages published after the
  // constructor returns reach this client.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (subscribed_) break;
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("owner client: not subscribed");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The order matters: disconnecting lets the network thread finish, loop_stop joins it, and only
// then may the handle it was using be destroyed.
OwnerClient::~OwnerClient() {
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, /*force=*/false);
  mosquitto_destroy(mosq_);
  mosquitto_lib_cleanup();
}

// Runs on each reconnect as well, which renews the subscription. A refused login leaves
// subscribed_ unset, and the constructor then gives up at its deadline.
void OwnerClient::Connected(int rc) {
  if (rc == 0) mosquitto_subscribe(mosq_, nullptr, filter_.c_str(), 1);
}

void OwnerClient::Received(MqttMessage message) {
  std::lock_guard lock(mu_);
  messages_.push_back(std::move(message));
}

// Returns a copy, so predicates can take their time without holding up the network thread.
std::vector<MqttMessage> OwnerClient::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

// Moving out of the messages is fine because the loop runs over the copy, not over messages_.
std::vector<MqttMessage> OwnerClient::On(std::string_view topic) const {
  std::vector<MqttMessage> out;
  for (MqttMessage& m : Messages()) {
    if (m.topic == topic) out.push_back(std::move(m));
  }
  return out;
}

// A timeout is recorded as a non-fatal failure and the test carries on, so code after the wait
// cannot take the condition for granted.
void OwnerClient::WaitFor(const std::function<bool(const std::vector<MqttMessage>&)>& done, std::string_view what,
                          int limit_secs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_secs);
  while (!done(Messages())) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "timed out waiting for " << what;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void OwnerClient::Publish(const std::string& topic, const std::string& payload, bool retain) {
  int before = 0;
  {
    // Read before publishing: an acknowledgement that came in before the count was taken would
    // otherwise be missed. Since any increase ends the wait, calls must not overlap.
    std::lock_guard lock(mu_);
    before = acks_;
  }
  ASSERT_EQ(mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                              retain),
            MOSQ_ERR_SUCCESS);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (acks_ > before) return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "no acknowledgement for " << topic;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Searches from the newest message back and decides on the first one with this topic; with none
// there the answer is false.
bool LastIs(const std::vector<MqttMessage>& all, const std::string& topic, std::string_view payload) {
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->topic == topic) return it->payload == payload;
  }
  return false;
}

// QoS 1 may deliver a message twice, so the first copy of each id is kept in its place: ids a, b,
// a give a, b. Payloads that are no object or have no id are skipped.
std::vector<Json> DistinctEvents(const std::vector<MqttMessage>& messages, std::string_view topic) {
  std::vector<Json> out;
  std::set<std::string> seen;
  for (const MqttMessage& m : messages) {
    if (m.topic != topic) continue;
    Json event = m.json();
    if (!event.is_object() || !event.contains("id")) continue;
    if (seen.insert(event["id"].get<std::string>()).second) out.push_back(std::move(event));
  }
  return out;
}

}  // namespace quenlark::testing
