/*
 * Signs fleet commands, checks received ones and turns them into admin API calls. SignCommand puts
 * the command's JSON text and its HMAC in an envelope; on the receiving side Accept checks the
 * HMAC over that text before parsing it, then the age and the id, and CallOf maps the action to a
 * method, path and body. The state kept between calls is the guard's table of seen ids.
 */
#include "fleet/fleet_commands.h"

#include <openssl/crypto.h>

#include "core/hex.h"
#include "core/mac.h"
#include "core/tokens.h"

namespace quenlark::fleet {
namespace {

// The signature's hex digits; empty when OpenSSL failed (no command then passes).
std::string Hmac(std::string_view key, std::string_view text) {
  const Result<std::string> mac = HmacSha256(key, text);
  return mac ? HexEncode(*mac) : "";
}

Json CommandJson(const FleetCommand& c) {
  Json out = Json::object();
  out["id"] = c.id;
  out["action"] = c.action;
  out["args"] = c.args;
  out["time"] = c.time;
  out["from"] = c.from;
  return out;
}

}  // namespace

std::string SignCommand(const FleetCommand& command, std::string_view key) {
  // The command travels as a string inside the envelope, so the receiver computes the HMAC over
  // the same bytes and key order or spacing cannot make the signatures differ.
  const std::string text = CommandJson(command).dump();
  Json envelope = Json::object();
  envelope["command"] = text;
  envelope["sig"] = Hmac(key, text);
  return envelope.dump();
}

Result<CommandCall> CallOf(const FleetCommand& c) {
  const auto session = [&](std::string_view verb, std::string body) -> Result<CommandCall> {
    const std::string mac = c.args.contains("mac") && c.args["mac"].is_string() ? c.args["mac"].get<std::string>() : "";
    if (!IsValidMAC(mac)) return Fail("a session command needs the phone's MAC", ErrorKind::kInvalid);
    return CommandCall{"POST", "/api/admin/sessions/" + NormalizeMAC(mac) + "/" + std::string(verb), std::move(body)};
  };
  if (c.action == "reboot") return CommandCall{"POST", "/api/admin/system/reboot", "{}"};
  if (c.action == "check_update") return CommandCall{"GET", "/api/admin/update/check", ""};
  if (c.action == "vouchers") return CommandCall{"POST", "/api/admin/vouchers/generate", c.args.dump()};
  if (c.action == "extend") {
    // The MAC goes into the path, so the body carries the other arguments alone.
    Json body = c.args;
    body.erase("mac");
    return session("extend", body.dump());
  }
  if (c.action == "end") return session("kick", "{}");
  return Fail("unknown action " + c.action, ErrorKind::kInvalid);
}

Result<FleetCommand> CommandGuard::Accept(std::string_view envelope, std::string_view key, int64_t now) {
  if (key.empty()) return Fail("no fleet key set", ErrorKind::kInvalid);
  const Json outer = Json::parse(envelope, nullptr, /*allow_exceptions=*/false);
  if (!outer.is_object() || !outer.contains("command") || !outer["command"].is_string() || !outer.contains("sig") ||
      !outer["sig"].is_string()) {
    return Fail("unsigned command", ErrorKind::kInvalid);
  }
  const std::string text = outer["command"];
  const std::string sig = outer["sig"];
  const std::string expected = Hmac(key, text);
  // The sizes are compared first because CRYPTO_memcmp reads sig.size() bytes from both; its
  // running time does not tell how many bytes matched.
  if (expected.empty() || sig.size() != expected.size() || CRYPTO_memcmp(sig.data(), expected.data(), sig.size()) != 0) {
    return Fail("bad signature", ErrorKind::kInvalid);
  }
  const Json inner = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!inner.is_object() || !inner.contains("id") || !inner["id"].is_string() || !inner.contains("action") ||
      !inner["action"].is_string() || !inner.contains("time") || !inner["time"].is_number_integer()) {
    return Fail("unsigned command", ErrorKind::kInvalid);
  }
  FleetCommand command{.id = inner["id"],
                       .action = inner["action"],
                       .args = inner.contains("args") && inner["args"].is_object() ? inner["args"] : Json::object(),
                       .time = inner["time"],
                       .from = inner.contains("from") && inner["from"].is_string() ? inner["from"].get<std::string>() : ""};
  const int64_t age = kMaxCommandAge.count();
  // With now = 1000 and a limit of 60, times from 940 to 1060 pass, while 939 and 1061 are stale.
  if (command.time < now - age || command.time > now + age || command.time < started_) {
    return Fail("stale command", ErrorKind::kInvalid);
  }
  // The bound is the one used for staleness above, so an id is forgotten only when its command
  // would be refused by its time anyway, as long as now does not go back.
  std::erase_if(seen_, [&](const auto& entry) { return entry.second < now - age; });
  if (!seen_.emplace(command.id, command.time).second) return Fail("replayed command", ErrorKind::kInvalid);
  return command;
}

}  // namespace quenlark::fleet
