/*
 * Configures a libmosquitto client, starts its connection and judges from state kept by callbacks
 * whether that connection still stands. A Library must be alive before Connect runs and until the
 * client is destroyed. Connect returns before the broker has answered: OnConnect records the
 * answer while the caller runs mosquitto_loop, and Trouble weighs that record against the loop's
 * result. libmosquitto holds the ConnectionState as a raw pointer, so it must outlive the client.
 */
#include "mqtt/mqtt_connect.h"

#include <mosquitto.h>

#include <algorithm>
#include <mutex>

namespace quenlark::mqtt {
namespace {

// Where a TLS broker's certificate is checked when no CA file is given.
constexpr const char* kSystemCAPath = "/etc/ssl/certs";

Error Refused(std::string_view what, int rc) {
  return Error(std::string(what) + ": " + mosquitto_strerror(rc), ErrorKind::kUnavailable);
}

void OnConnect(mosquitto*, void* owner, int rc) {
  auto* state = static_cast<ConnectionState*>(owner);
  state->connack = rc;
  state->connected = rc == 0;
}

// Leaves connack and ready as they are, since Trouble needs them to tell a refusal from a lost
// connection.
void OnDisconnect(mosquitto*, void* owner, int) { static_cast<ConnectionState*>(owner)->connected = false; }

}  // namespace

std::string ConnectionState::Trouble(int rc) const {
  // Tested first: the connection also ends after a refusal, and the loop's error would otherwise
  // hide the broker's own reason.
  if (connack > 0) return std::string("broker refused the connection: ") + mosquitto_connack_string(connack);
  if (rc != MOSQ_ERR_SUCCESS || (ready && !connected)) {
    return std::string("connection lost: ") + mosquitto_strerror(rc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_CONN_LOST : rc);
  }
  if (!connected && std::chrono::steady_clock::now() > connectBy) return "no answer from the broker";
  return "";
}

Library::Library() { mosquitto_lib_init(); }
Library::~Library() { mosquitto_lib_cleanup(); }

void ClientDeleter::operator()(mosquitto* client) const { mosquitto_destroy(client); }

Result<ClientPtr> Connect(const Endpoint& e, const Callbacks& callbacks, ConnectionState* owner) {
  // libmosquitto makes up an id when given null, but only for a clean session, so an empty
  // clientId with cleanSession false ends in the error below.
  ClientPtr client(mosquitto_new(e.clientId.empty() ? nullptr : e.clientId.c_str(), e.cleanSession, owner));
  if (!client) return Fail("cannot make an MQTT client", ErrorKind::kInternal);
  mosquitto* mosq = client.get();
  mosquitto_connect_callback_set(mosq, OnConnect);
  mosquitto_disconnect_callback_set(mosq, OnDisconnect);
  if (callbacks.published) mosquitto_publish_callback_set(mosq, callbacks.published);
  if (callbacks.message) mosquitto_message_callback_set(mosq, callbacks.message);
  if (!e.username.empty()) {
    const int rc = mosquitto_username_pw_set(mosq, e.username.c_str(), e.password.empty() ? nullptr : e.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return std::unexpected(Refused("user name", rc));
  }
  if (!e.willTopic.empty()) {
    static constexpr std::string_view kOffline = "offline";
    const int rc = mosquitto_will_set(mosq, e.willTopic.c_str(), static_cast<int>(kOffline.size()), kOffline.data(), 1,
                                      true);
    if (rc != MOSQ_ERR_SUCCESS) return std::unexpected(Refused("last will", rc));
  }
  if (e.tls) {
    const int rc = mosquitto_tls_set(mosq, e.caFile.empty() ? nullptr : e.caFile.c_str(),
                                     e.caFile.empty() ? kSystemCAPath : nullptr, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return std::unexpected(Refused("CA file " + e.caFile, rc));
  }
  // The will and TLS settings must be in place by now, because they apply to the connection being
  // opened.
  if (const int rc = mosquitto_connect_async(mosq, e.host.c_str(), e.port, e.keepAliveSecs); rc != MOSQ_ERR_SUCCESS) {
    return std::unexpected(
        Refused("connect to " + e.host + ":" + std::to_string(e.port), rc == MOSQ_ERR_ERRNO ? MOSQ_ERR_NO_CONN : rc));
  }
  // A connection takes at least 10 s to give up on, longer with a long keep-alive.
  owner->connectBy = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(10, e.keepAliveSecs));
  return client;
}

// Success means the library accepted the message, not that the broker has it; the published
// callback later reports the same id.
Result<int> Publish(mosquitto* client, const std::string& topic, std::string_view payload, bool retain) {
  int mid = 0;
  const int rc =
      mosquitto_publish(client, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
  if (rc != MOSQ_ERR_SUCCESS) return std::unexpected(Refused("publish", rc));
  return mid;
}

// Returns the current wait and stores the next: with the defaults 1, 2, 4, 8, 16, then 30 s, as 32
// is capped.
Backoff::Duration Backoff::Failed() {
  const Duration wait = next_;
  next_ = std::min(next_ * 2, most_);
  return wait;
}

}  // namespace quenlark::mqtt
