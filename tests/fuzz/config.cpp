// The configuration loader: the input is the text of the configuration file.
// Properties:
//  - a file that loads has its defaults in place, and applying them again
//    changes nothing;
//  - what loads, saved and loaded again, is the same configuration, in a
//    file only its owner may read;
//  - a refused file is refused with the loader's own error texts.
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "core/config.h"
#include "fuzz/fuzz_support.h"

namespace {

std::string Text(const quenlark::ConfigData& data) { return quenlark::JsonText(quenlark::EncodeConfig(data)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenlark;
  using namespace quenlark::fuzz;
  static const bool ready = (QuietCheckedLogs(), true);
  (void)ready;
  static const std::string path = ScratchDir() + "/quenlark.json";

  const std::string_view text = AsText(data, size);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    Require(out.good(), "write the input file");
  }

  auto loaded = Config::ReadFile(path);
  if (!loaded) {
    Require(loaded.error().message().starts_with("parse config"), "a refused file is a parse error",
            loaded.error().message());
    return 0;
  }
  Config& config = **loaded;
  const ConfigData first = config.Snapshot();
  Require(!first.Machine.Timezone.empty() && !first.Network.Mode.empty() && !first.Network.LAN.IP.empty() &&
              first.Coinslot.PulseValue > 0 && first.Coinslot.DebounceMs > 0,
          "a loaded configuration has its defaults", Text(first));
  ConfigData defaulted = first;
  ApplyConfigDefaults(defaulted);
  Require(Text(defaulted) == Text(first), "applying the defaults again changes nothing", Text(first));

  Require(config.Save().has_value(), "save a loaded configuration");
  struct stat st {};
  Require(::stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600, "the saved file is mode 0600");

  auto reloaded = Config::ReadFile(path);
  Require(reloaded.has_value(), "a saved configuration loads",
          reloaded ? std::string() : reloaded.error().message());
  const ConfigData second = (*reloaded)->Snapshot();
  Require(Text(second) == Text(first), "a saved configuration loads the same",
          Text(first) + "\n  " + Text(second));
  return 0;
}
