/*
 * Turns ShopOptions into the server's JSON configuration and hands it to ServerProcess with the
 * binary and the place to run it. The broker must exist first, because its address and CA file are
 * copied into that configuration.
 */
#include "fleet/fleet_shop.h"

namespace quenlark::testing {
namespace {

Json ShopConfig(const TestBroker& broker, const ShopOptions& options) {
  return {{"machine", {{"name", "Shop " + options.id}, {"devMode", true}}},
          {"admin", {{"secret", "s3cret-for-tests"}}},
          {"fleet",
           {{"broker", broker.url()}, {"caFile", broker.caFile()}, {"username", options.id},
            {"password", options.password}, {"prefix", kFleetPrefix}, {"machineId", options.id},
            {"keepAliveSecs", options.keepAliveSecs}, {"key", options.fleetKey}, {"alerts", options.alerts}}}};
}

// Captures the bare pointer, so the Netns must outlive the steps run through it.
ServerProcess::Where InNamespace(Netns* ns) {
  if (ns == nullptr) return {};
  return [ns](const std::function<void()>& step) { ns->Run(step); };
}

}  // namespace

Shop::Shop(const TestBroker& broker, const ShopOptions& options)
    : ServerProcess(QUENLARK_BINARY, ShopConfig(broker, options), InNamespace(options.ns)), id_(options.id) {}

}  // namespace quenlark::testing
