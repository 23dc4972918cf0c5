// What every MQTT client of this program shares: one connection attempt
// made the same way (credentials, a retained "offline" last will, TLS when
// asked, an asynchronous connect), the growing wait between attempts, and
// a wait that a stop request ends early. The caller owns the client and
// drives it with mosquitto_loop on its own thread.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "core/result.h"

struct mosquitto;
struct mosquitto_message;

namespace quenlark::mqtt {

// Keeps libmosquitto initialised while one is alive.
class Library {
 public:
  Library();
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
};

struct Endpoint {
  std::string host;
  int port = 1883;
  bool tls = false;
  std::string caFile;  // TLS: the CA to trust; empty: the system's
  std::string username;
  std::string password;
  std::string clientId;
  // False: the broker keeps the subscriptions and the QoS 1 messages that
  // arrive while this client is away.
  bool cleanSession = true;
  std::string willTopic;  // "offline", retained, QoS 1; none when empty
  int keepAliveSecs = 60;
};

// How one connection stands, kept by the connect and disconnect callbacks
// (Connect sets them); a client's own connection state derives from it and
// is the `owner` handed to Connect.
struct ConnectionState {
  int connack = -1;        // the broker's answer; -1 while none came
  bool connected = false;
  bool ready = false;      // the client finished its own start on this connection
  std::chrono::steady_clock::time_point connectBy;  // Connect set it
  // After a mosquitto_loop that returned `rc`: why the connection must be
  // given up (refused, lost, no answer in time), or empty while it is fine.
  std::string Trouble(int rc) const;
};

// The callbacks libmosquitto calls with the owner (a ConnectionState)
// given to Connect, besides the connect and disconnect ones.
struct Callbacks {
  void (*published)(mosquitto*, void* owner, int mid) = nullptr;
  void (*message)(mosquitto*, void* owner, const mosquitto_message*) = nullptr;
};

struct ClientDeleter {
  void operator()(mosquitto* client) const;
};
using ClientPtr = std::unique_ptr<mosquitto, ClientDeleter>;

// A new client, its connection under way (the `connected` callback tells
// how it went). Errors (kUnavailable, with the library's reason): the user
// name, will, CA file or the connect refused; kInternal: no client made.
[[nodiscard]] Result<ClientPtr> Connect(const Endpoint& endpoint, const Callbacks& callbacks, ConnectionState* owner);

// Publishes at QoS 1; the message id. Error (kUnavailable) "publish: ...".
[[nodiscard]] Result<int> Publish(mosquitto* client, const std::string& topic, std::string_view payload,
                                  bool retain);

// The wait before the next attempt: from `first`, doubled by each failure
// up to `most`, back to `first` once an attempt worked.
class Backoff {
 public:
  using Duration = std::chrono::steady_clock::duration;
  explicit Backoff(Duration first = std::chrono::seconds(1), Duration most = std::chrono::seconds(30))
      : first_(first), most_(most), next_(first) {}
  // The wait after this failure.
  Duration Failed();
  void Succeeded() { next_ = first_; }

 private:
  Duration first_;
  Duration most_;
  Duration next_;
};

}  // namespace quenlark::mqtt
