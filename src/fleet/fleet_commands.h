// Commands one machine of a fleet sends another over the broker, signed with
// the fleet key every machine holds: on top of the broker's own access
// control, a command is carried out only when its HMAC-SHA-256 is right, its
// time is within kMaxCommandAge of the receiver's clock and after the
// receiver started, and its id was not seen before.
//
// On the wire (topic <prefix>/<target>/commands, QoS 1): the envelope
// {"command": "<the command's JSON text>", "sig": "<hex HMAC of that text>"};
// the command is {"id", "action", "args", "time" (Unix seconds), "from"}.
// Answers go to <prefix>/<target>/replies: {"id", "ok", "status", "body"} or
// {"id", "ok": false, "error"}.
//
// Thread-safety: CommandGuard belongs to one thread (the link's).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "core/result.h"

namespace quenlark::fleet {

inline constexpr std::chrono::seconds kMaxCommandAge{60};

struct FleetCommand {
  std::string id;
  std::string action;  // reboot, vouchers, extend, end, check_update
  Json args = Json::object();
  int64_t time = 0;  // Unix seconds
  std::string from;
};

// The signed envelope's text.
std::string SignCommand(const FleetCommand& command, std::string_view key);

// The admin API call a command stands for. Errors (kInvalid): an unknown
// action, a session command without a valid MAC.
struct CommandCall {
  std::string method;
  std::string path;
  std::string body;
};
[[nodiscard]] Result<CommandCall> CallOf(const FleetCommand& command);

class CommandGuard {
 public:
  // `started`: the receiver's start (Unix seconds); commands made before it
  // are refused, so that ids forgotten in a restart cannot be replayed.
  explicit CommandGuard(int64_t started) : started_(started) {}

  // The command when the envelope is sound; errors (kInvalid) "unsigned
  // command", "bad signature", "stale command", "replayed command",
  // "no fleet key set". `now`: Unix seconds.
  [[nodiscard]] Result<FleetCommand> Accept(std::string_view envelope, std::string_view key, int64_t now);

 private:
  int64_t started_;
  std::map<std::string, int64_t> seen_;  // id -> command time, pruned as they go stale
};

}  // namespace quenlark::fleet
