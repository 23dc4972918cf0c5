#include "mqtt/mqtt_connect.h"

#include <mosquitto.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace quenlark::mqtt {
namespace {

// Where a TLS broker's certificate is checked when no CA file is given.
constexpr const char* kSystemCAPath = "/etc/ssl/certs";

Error Refused(std::string_view what, int rc) {
  return Error(std::string(what) + ": " + mosquitto_strerror(rc), ErrorKind::kUnavailable);
}

}  // namespace

Library::Library() { mosquitto_lib_init(); }
Library::~Library() { mosquitto_lib_cleanup(); }

void ClientDeleter::operator()(mosquitto* client) const { mosquitto_destroy(client); }

Result<ClientPtr> Connect(const Endpoint& e, const Callbacks& callbacks, void* owner) {
  ClientPtr client(mosquitto_new(e.clientId.empty() ? nullptr : e.clientId.c_str(), e.cleanSession, owner));
  if (!client) return Fail("cannot make an MQTT client", ErrorKind::kInternal);
  mosquitto* mosq = client.get();
  if (callbacks.connected) mosquitto_connect_callback_set(mosq, callbacks.connected);
  if (callbacks.disconnected) mosquitto_disconnect_callback_set(mosq, callbacks.disconnected);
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
  if (const int rc = mosquitto_connect_async(mosq, e.host.c_str(), e.port, e.keepAliveSecs); rc != MOSQ_ERR_SUCCESS) {
    return std::unexpected(
        Refused("connect to " + e.host + ":" + std::to_string(e.port), rc == MOSQ_ERR_ERRNO ? MOSQ_ERR_NO_CONN : rc));
  }
  return client;
}

Result<int> Publish(mosquitto* client, const std::string& topic, std::string_view payload, bool retain) {
  int mid = 0;
  const int rc =
      mosquitto_publish(client, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
  if (rc != MOSQ_ERR_SUCCESS) return std::unexpected(Refused("publish", rc));
  return mid;
}

Backoff::Duration Backoff::Failed() {
  const Duration wait = next_;
  next_ = std::min(next_ * 2, most_);
  return wait;
}

void Sleep(std::stop_token stop, std::chrono::steady_clock::duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
}

}  // namespace quenlark::mqtt
