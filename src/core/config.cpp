/*
 * Turns the JSON configuration document into a ConfigData value and back, and loads, edits and
 * saves the shared record built on it. The Visit templates pair each key with its field; run with
 * a Decoder they fill the fields, run with an Encoder they build the JSON. A read goes from the
 * file text through the parser and DecodeConfig to ApplyConfigDefaults. A saving edit changes
 * data_ under the write lock, and SaveLocked then encodes the whole record and renames a temporary
 * file over the old one. Load keeps one record behind its own mutex.
 */
#include "core/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <strings.h>

namespace quenlark {
namespace {

// One description of each section's keys, in document order, serves the
// decoder and the encoder alike.
template <class V, class M>
void VisitMachine(V& v, M& m) {
  // The string is the key in the file. Renaming one makes existing files lose that value: the old
  // key no longer matches, is ignored on load and is gone after the next save.
  v.Field("name", m.Name);
  v.Field("location", m.Location);
  v.Field("timezone", m.Timezone);
  v.Field("devMode", m.DevMode);
}
template <class V, class W>
void VisitWAN(V& v, W& w) {
  v.Field("interface", w.Interface);
  v.Field("type", w.Type);
  v.Field("ip", w.IP);
  v.Field("gateway", w.Gateway);
  v.Field("dns", w.DNS);
}
template <class V, class L>
void VisitLAN(V& v, L& l) {
  v.Field("interface", l.Interface);
  v.Field("ip", l.IP);
  v.Field("netmask", l.Netmask);
  v.Field("dhcpStart", l.DHCPStart);
  v.Field("dhcpEnd", l.DHCPEnd);
  v.Field("ports", l.Ports);
}
template <class V, class H>
void VisitHotspot(V& v, H& h) {
  v.Field("ssid", h.SSID);
  v.Field("password", h.Password);
  v.Field("channel", h.Channel);
  v.Field("hidden", h.Hidden);
}
template <class V, class N>
void VisitNetwork(V& v, N& n) {
  v.Field("mode", n.Mode);
  v.Section("wan", n.WAN, [](auto& sv, auto& s) { VisitWAN(sv, s); });
  v.Section("lan", n.LAN, [](auto& sv, auto& s) { VisitLAN(sv, s); });
  v.Section("hotspot", n.Hotspot, [](auto& sv, auto& s) { VisitHotspot(sv, s); });
}
// A field missing from these tables is neither read nor written, and since a save replaces the
// whole file, whatever a user put under that key is dropped.
template <class V, class D>
void VisitConfig(V& v, D& d) {
  v.Section("machine", d.Machine, [](auto& sv, auto& s) { VisitMachine(sv, s); });
  v.Section("network", d.Network, [](auto& sv, auto& s) { VisitNetwork(sv, s); });
  v.Section("bandwidth", d.Bandwidth, [](auto& sv, auto& s) {
    sv.Field("defaultUpKbps", s.DefaultUpKbps);
    sv.Field("defaultDownKbps", s.DefaultDownKbps);
    sv.Field("linkKbps", s.LinkKbps);
  });
  v.Section("coinslot", d.Coinslot, [](auto& sv, auto& s) {
    sv.Field("gpioPin", s.GPIOPin);
    sv.Field("pulseValue", s.PulseValue);
    sv.Field("debounceMs", s.DebounceMs);
    sv.Field("timeoutSecs", s.TimeoutSecs);
  });
  v.Section("portal", d.Portal, [](auto& sv, auto& s) {
    sv.Field("title", s.Title);
    sv.Field("background", s.Background);
    sv.Field("logo", s.Logo);
    sv.Field("showRates", s.ShowRates);
    sv.Field("showVoucher", s.ShowVoucher);
    sv.Field("showDataRates", s.ShowDataRates);
  });
  v.Section("admin", d.Admin, [](auto& sv, auto& s) {
    sv.Field("username", s.Username);
    sv.Field("password", s.Password);
    sv.Field("secret", s.Secret);
  });
  v.Section("cloud", d.Cloud, [](auto& sv, auto& s) { sv.Field("supabaseUrl", s.SupabaseURL); });
  v.Section("fleet", d.Fleet, [](auto& sv, auto& s) {
    sv.Field("broker", s.Broker);
    sv.Field("caFile", s.CAFile);
    sv.Field("insecure", s.Insecure);
    sv.Field("username", s.Username);
    sv.Field("password", s.Password);
    sv.Field("prefix", s.Prefix);
    sv.Field("machineId", s.MachineId);
    sv.Field("keepAliveSecs", s.KeepAliveSecs);
    sv.Field("key", s.Key);
    sv.Field("alerts", s.Alerts);
  });
  v.Section("units", d.Units, [](auto& sv, auto& s) {
    sv.Field("brokerDir", s.BrokerDir);
    sv.Field("brokerPort", s.BrokerPort);
    sv.Field("brokerPidFile", s.BrokerPidFile);
    sv.Field("restartCommand", s.RestartCommand);
  });
  v.Section("coinNode", d.CoinNode, [](auto& sv, auto& s) {
    sv.Field("broker", s.Broker);
    sv.Field("caFile", s.CAFile);
    sv.Field("username", s.Username);
    sv.Field("password", s.Password);
  });
}

std::string_view JsonTypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "number";
  }
}

// Decodes one JSON object into a section. Each member of the object is
// matched to a field by exact name, else by case-insensitive name; members
// apply in document order, so a later duplicate wins.
class Decoder {
 public:
  Decoder(const Json& object, std::string path) : object_(object), path_(std::move(path)) {}

  template <class T>
  void Field(std::string_view key, T& field) {
    // After the first failing field the remaining calls do nothing, so a later key can't replace
    // the message. Fields assigned before it keep their new values.
    if (!error_.empty()) return;
    for (const auto* member : Matches(key)) Assign(*member, key, field);
  }

  template <class S, class F>
  void Section(std::string_view key, S& section, F&& visit) {
    if (!error_.empty()) return;
    for (const auto* member : Matches(key)) {
      if (member->is_null()) continue;
      if (!member->is_object()) {
        TypeError(*member, key, "object");
        return;
      }
      // The nested path builds the full key for messages: a number at ip inside wan inside network
      // gives "cannot unmarshal number into field network.wan.ip of type string".
      Decoder nested(*member, Qualified(key));
      visit(nested, section);
      // The nested decoder keeps its own error. Without this copy DecodeWith, which asks only the
      // outermost decoder, would report success.
      if (!nested.error_.empty()) {
        error_ = nested.error_;
        return;
      }
    }
  }

  const std::string& error() const { return error_; }

 private:
  std::vector<const Json*> Matches(std::string_view key) const {
    std::vector<const Json*> found;
    if (!object_.is_object()) return found;
    for (const auto& [name, value] : object_.items()) {
      // An exact match shuts out the other spellings: with "SSID" and "ssid" both present, the key
      // ssid finds only the second. With "SSID" and "Ssid" it finds both, and Field assigns them
      // in turn, so the last one stays. Comparing the sizes first keeps a longer name such as
      // "ipv6" from matching ip on its first two letters.
      if (name == key) {
        found.push_back(&value);
      } else if (name.size() == key.size() && strncasecmp(name.c_str(), key.data(), key.size()) == 0 &&
                 !object_.contains(std::string(key))) {
        found.push_back(&value);
      }
    }
    return found;
  }

  std::string Qualified(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  void TypeError(const Json& value, std::string_view key, std::string_view want) {
    error_ = "cannot unmarshal " + std::string(JsonTypeName(value)) + " into field " + Qualified(key) +
             " of type " + std::string(want);
  }

  void Assign(const Json& v, std::string_view key, std::string& field) {
    if (v.is_null()) return;
    if (!v.is_string()) return TypeError(v, key, "string");
    field = v.get<std::string>();
  }
  void Assign(const Json& v, std::string_view key, bool& field) {
    if (v.is_null()) return;
    if (!v.is_boolean()) return TypeError(v, key, "bool");
    field = v.get<bool>();
  }
  void Assign(const Json& v, std::string_view key, int64_t& field) {
    if (v.is_null()) return;
    if (v.is_number_integer()) {
      field = v.get<int64_t>();
    } else if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      field = static_cast<int64_t>(v.get<uint64_t>());
    } else {
      // A number written as 50.0 or 5e1 is parsed as floating point and is refused here although
      // it is whole.
      TypeError(v, key, "int");
    }
  }
  void Assign(const Json& v, std::string_view key, double& field) {
    if (v.is_null()) return;
    if (!v.is_number()) return TypeError(v, key, "float64");
    field = v.get<double>();
  }

  const Json& object_;
  std::string path_;
  std::string error_;
};

// Offers the same Field and Section calls as Decoder, so one table compiles with both. Empty and
// zero values are written too.
class Encoder {
 public:
  explicit Encoder(Json& out) : out_(out) {}

  template <class T>
  void Field(std::string_view key, const T& field) {
    out_[std::string(key)] = field;  // JsonText writes a double of 1 as 1
  }

  template <class S, class F>
  void Section(std::string_view key, const S& section, F&& visit) {
    Json nested = Json::object();
    Encoder encoder(nested);
    visit(encoder, section);
    out_[std::string(key)] = std::move(nested);
  }

 private:
  Json& out_;
};

// Decodes in place: on an error `into` may already hold the fields that came before the bad one.
template <class S, class Visit>
Result<void> DecodeWith(const Json& object, S& into, Visit&& visit) {
  if (!object.is_object()) return Fail("cannot unmarshal " + std::string(JsonTypeName(object)) + " into object");
  Decoder decoder(object, "");
  visit(decoder, into);
  if (!decoder.error().empty()) return Fail(decoder.error());
  return {};
}

template <class S, class Visit>
Json EncodeWith(const S& section, Visit&& visit) {
  Json out = Json::object();
  Encoder encoder(out);
  visit(encoder, section);
  return out;
}

std::string ErrnoText(int err) { return std::strerror(err); }

std::mutex& LoadMutex() {
  static std::mutex mu;
  return mu;
}

std::unique_ptr<Config>& LoadedConfig() {
  static std::unique_ptr<Config> config;
  return config;
}

}  // namespace

Result<void> DecodeConfig(const Json& document, ConfigData& into) {
  return DecodeWith(document, into, [](auto& v, auto& d) { VisitConfig(v, d); });
}
Result<void> DecodeWAN(const Json& object, WANConfig& into) {
  return DecodeWith(object, into, [](auto& v, auto& s) { VisitWAN(v, s); });
}
Result<void> DecodeLAN(const Json& object, LANConfig& into) {
  return DecodeWith(object, into, [](auto& v, auto& s) { VisitLAN(v, s); });
}
Result<void> DecodeHotspot(const Json& object, HotspotConfig& into) {
  return DecodeWith(object, into, [](auto& v, auto& s) { VisitHotspot(v, s); });
}

Json EncodeConfig(const ConfigData& data) {
  return EncodeWith(data, [](auto& v, const auto& d) { VisitConfig(v, d); });
}
Json EncodeWAN(const WANConfig& wan) {
  return EncodeWith(wan, [](auto& v, const auto& s) { VisitWAN(v, s); });
}
Json EncodeLAN(const LANConfig& lan) {
  return EncodeWith(lan, [](auto& v, const auto& s) { VisitLAN(v, s); });
}
Json EncodeHotspot(const HotspotConfig& hotspot) {
  return EncodeWith(hotspot, [](auto& v, const auto& s) { VisitHotspot(v, s); });
}

// Runs after decoding, so a key given as "" gets the default just like an absent one. The
// filled-in values become part of the record, and the next save writes them to the file.
void ApplyConfigDefaults(ConfigData& d) {
  const auto fallback = [](std::string& field, const char* value) {
    if (field.empty()) field = value;
  };
  fallback(d.Machine.Timezone, "Asia/Manila");
  fallback(d.Network.Mode, "bridge");
  fallback(d.Network.WAN.Interface, "eth0");
  fallback(d.Network.WAN.Type, "dhcp");
  fallback(d.Network.WAN.DNS, "8.8.8.8");
  fallback(d.Network.LAN.Interface, "eth1");
  fallback(d.Network.LAN.IP, "10.0.0.1");
  fallback(d.Network.LAN.Netmask, "255.255.255.0");
  fallback(d.Network.LAN.DHCPStart, "10.0.0.10");
  fallback(d.Network.LAN.DHCPEnd, "10.0.0.250");
  // Zero and negative values count as unset: a debounceMs of 0 or -5 becomes 50, while a
  // pulseValue of 0.5 stays.
  if (d.Coinslot.PulseValue <= 0) d.Coinslot.PulseValue = 1.0;
  if (d.Coinslot.DebounceMs <= 0) d.Coinslot.DebounceMs = 50;
}

std::string ConfigPathFromEnv() {
  const char* env = std::getenv("QUENLARK_CONFIG");
  return env != nullptr && *env != '\0' ? env : "/opt/quenlark/config/quenlark.json";
}

Result<std::unique_ptr<Config>> Config::ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("read config " + path + ": open " + path + ": " + ErrnoText(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  // An empty file sets the failure flag on buf, not on in, so it passes this test and is reported
  // below as a parse error.
  if (in.bad()) return Fail("read config " + path + ": read " + path + ": " + ErrnoText(errno));

  auto config = std::make_unique<Config>(path);
  // No other thread can see this record yet; the lock satisfies the guard on data_. It is declared
  // after config, so an error return releases it before the record that contains the mutex is
  // destroyed.
  WriterLock lock(config->mu_);
  Json document;
  try {
    document = Json::parse(buf.str());
  } catch (const Json::exception& e) {  // a syntax error, or a number beyond a double
    return Fail(std::string("parse config: ") + e.what());
  }
  if (auto ok = DecodeConfig(document, config->data_); !ok) return Wrap("parse config", ok.error());
  ApplyConfigDefaults(config->data_);
  return config;
}

Result<Config*> Config::Load(const std::string& path) {
  // Held across the file read, so two first callers can't both build a record: the second waits
  // and gets the pointer the first one stored, if that read succeeded.
  std::lock_guard lock(LoadMutex());
  auto& loaded = LoadedConfig();
  if (!loaded) {
    auto config = ReadFile(path);
    if (!config) return std::unexpected(config.error());
    loaded = std::move(*config);
  }
  return loaded.get();
}

ConfigData Config::Snapshot() const {
  return Read([](const ConfigData& data) { return data; });
}

Result<void> Config::Edit(const std::function<void(ConfigData&)>& edit) {
  return EditIfChanged([&](ConfigData& data) {
    edit(data);
    return true;
  });
}

Result<void> Config::EditIfChanged(const std::function<bool(ConfigData&)>& edit) {
  WriterLock lock(mu_);
  // The callback runs with mu_ held, so it must not call Read, Snapshot, Edit or Save on the same
  // record. Keeping the lock through SaveLocked makes the file match the record as this edit left
  // it.
  if (!edit(data_)) return {};
  return SaveLocked();
}

void Config::EditInMemory(const std::function<void(ConfigData&)>& edit) {
  WriterLock lock(mu_);
  edit(data_);
}

Result<void> Config::Save() {
  WriterLock lock(mu_);
  return SaveLocked();
}

Result<void> Config::SaveLocked() {
  const std::string text = JsonText(EncodeConfig(data_), 2);
  // The temporary file lies beside the target, so the rename stays within one directory and swaps
  // the file in one step: a reader opens either the old text or the new.
  const std::string tmp = path_ + ".tmp";
  // The text holds passwords, hence owner-only access. O_TRUNC clears what an interrupted save may
  // have left, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("write temp config: open " + tmp + ": " + ErrnoText(errno));
  // An existing temporary file keeps its old mode through O_CREAT; enforce 0600.
  ::fchmod(fd, 0600);
  size_t written = 0;
  while (written < text.size()) {
    // write may take only part of the text: after 600 of 1000 bytes the next round sends 400 from
    // offset 600.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Fail("write temp config: write " + tmp + ": " + ErrnoText(err));
    }
    written += static_cast<size_t>(n);
  }
  // close can report a write error that came late; checking it before the rename keeps a damaged
  // file from replacing the good one.
  if (::close(fd) != 0) return Fail("write temp config: close " + tmp + ": " + ErrnoText(errno));
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail("rename config: rename " + tmp + " " + path_ + ": " + ErrnoText(err));
  }
  return {};
}

}  // namespace quenlark
