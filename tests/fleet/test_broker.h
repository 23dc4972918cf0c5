// A real Mosquitto broker for the fleet tests, made at test time: a CA and
// a server certificate for 127.0.0.1 (openssl), a password file
// (mosquitto_passwd), an ACL that lets each machine write only under
// <prefix>/<its user name>/ (and to the others' command topics) and read the
// whole prefix, the owner read and write it all, and
// a TLS listener on a free port of 127.0.0.1 or of another address of this
// namespace (the certificate names it). Persistence is on, so an owner's
// subscription outlives a restart of the broker (as a real one's would).
//
// An OwnerClient is the owner's side: a libmosquitto subscriber of
// <prefix>/# that keeps every message it receives.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "support/temp_dir.h"

struct mosquitto;

namespace quenlark::testing {

// A free TCP port on loopback, for a broker to listen on.
int FreeLoopbackPort();

// A mosquitto process run with a configuration file, its output in a file.
class MosquittoProcess {
 public:
  MosquittoProcess(std::string conf, int port, std::string out, std::string host = "127.0.0.1");
  ~MosquittoProcess();  // stops it
  MosquittoProcess(const MosquittoProcess&) = delete;
  MosquittoProcess& operator=(const MosquittoProcess&) = delete;

  void Start();  // returns once host:port takes connections
  void Stop();   // SIGTERM and wait: persistence is written
  bool Running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  std::string conf_;
  std::string host_;
  int port_;
  std::string out_;
  pid_t pid_ = -1;
};

inline constexpr const char* kFleetPrefix = "fleet";
inline constexpr const char* kOwnerUser = "owner";

class TestBroker {
 public:
  // `machines`: user name and password of each machine; `host`: the
  // address it listens on, which must exist already.
  explicit TestBroker(std::vector<std::pair<std::string, std::string>> machines,
                      std::string owner_password = "owner-secret", std::string host = "127.0.0.1");
  ~TestBroker();  // stops the broker
  TestBroker(const TestBroker&) = delete;
  TestBroker& operator=(const TestBroker&) = delete;

  void Start() { process_->Start(); }  // returns once the port takes connections
  void Stop() { process_->Stop(); }    // SIGTERM and wait: persistence is written
  bool Running() const { return process_->Running(); }

  int port() const { return port_; }
  const std::string& host() const { return host_; }
  std::string url() const { return "mqtts://" + host_ + ":" + std::to_string(port_); }
  std::string caFile() const { return dir_.Path("ca.crt"); }
  const std::string& ownerPassword() const { return ownerPassword_; }
  std::string Log() const { return TempDir::Read(dir_.Path("broker.log")); }

 private:
  TempDir dir_;
  std::string ownerPassword_;
  std::string host_;
  int port_ = 0;
  std::unique_ptr<MosquittoProcess> process_;
};

struct MqttMessage {
  std::string topic;
  std::string payload;
  bool retained = false;
  Json json() const { return Json::parse(payload, nullptr, false); }
};

class OwnerClient {
 public:
  // Connects as `user` (the owner by default) with a lasting session and
  // subscribes to `filter` at QoS 1; returns once subscribed.
  OwnerClient(const TestBroker& broker, std::string filter, std::string user = kOwnerUser,
              std::string password = "");
  // The same on any broker: plain MQTT when `ca_file` is empty.
  struct Endpoint {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string caFile;
    std::string user;
    std::string password;
  };
  OwnerClient(const Endpoint& endpoint, std::string filter);
  ~OwnerClient();
  OwnerClient(const OwnerClient&) = delete;
  OwnerClient& operator=(const OwnerClient&) = delete;

  std::vector<MqttMessage> Messages() const;
  std::vector<MqttMessage> On(std::string_view topic) const;
  // Waits (bounded, a guard against hangs) until `done` holds for the
  // messages; fails the test naming `what` otherwise.
  void WaitFor(const std::function<bool(const std::vector<MqttMessage>&)>& done, std::string_view what,
               int limit_secs = 20) const;
  // Publishes at QoS 1 and waits for the broker's acknowledgement.
  void Publish(const std::string& topic, const std::string& payload, bool retain = false);

  void Received(MqttMessage message);
  void Acked() {
    std::lock_guard lock(mu_);
    ++acks_;
  }
  void Subscribed() {
    std::lock_guard lock(mu_);
    subscribed_ = true;
  }
  void Connected(int rc);

 private:
  mosquitto* mosq_ = nullptr;
  std::string filter_;
  mutable std::mutex mu_;
  std::vector<MqttMessage> messages_;
  int acks_ = 0;
  bool subscribed_ = false;
};

// Whether the last message on `topic` carries `payload`.
bool LastIs(const std::vector<MqttMessage>& all, const std::string& topic, std::string_view payload);

// The events received on `topic`, each id once, in the order first seen.
std::vector<Json> DistinctEvents(const std::vector<MqttMessage>& messages, std::string_view topic);

}  // namespace quenlark::testing
