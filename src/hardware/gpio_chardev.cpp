/*
 * Reaches a coin line through the kernel's GPIO character device. FindChipLine turns a sysfs
 * number into a chip path and offset, RequestFallingEdges opens that chip through the lazily
 * loaded libgpiod table and wraps the requested line in a CharDevLine, and that source's TakeEdges
 * passes its event stamps through KernelStampToSteady. Failures come back as Result errors, which
 * lets the caller choose another way to the line.
 */
#include "hardware/gpio_chardev.h"

#include <gpiod.h>
#include <sys/epoll.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "core/number.h"
#include "core/shared_library.h"

namespace quenlark {
namespace {

namespace fs = std::filesystem;

// Debian's soname of the v1 API; the same on every architecture.
constexpr char kLibGpiod[] = "libgpiod.so.2";
constexpr char kConsumer[] = "quenlark";

// One list feeds both the members of LibGpiod and the binding in LoadLibGpiod, so a function added
// here gets its pointer and its symbol lookup together: chip_open becomes the member chip_open,
// bound to gpiod_chip_open.
#define QL_LIBGPIOD_FUNCTIONS(X)                                                                                  \
  X(chip_open) X(chip_close) X(chip_num_lines) X(chip_get_line) X(line_request_falling_edge_events)               \
  X(line_release) X(line_event_get_fd) X(line_event_read_multiple)

struct LibGpiod {
// decltype takes just the type from gpiod.h; the function itself is not referenced, so the program
// needs no link against the library.
#define QL_LIBGPIOD_MEMBER(name) decltype(&::gpiod_##name) name = nullptr;
  QL_LIBGPIOD_FUNCTIONS(QL_LIBGPIOD_MEMBER)
#undef QL_LIBGPIOD_MEMBER
};

Result<const LibGpiod*> LoadLibGpiod() {
  return LoadLibraryOnce<LibGpiod>(kLibGpiod, [](const SymbolTable& table, LibGpiod& api) -> Result<void> {
#define QL_BIND(name) QL_CHECK(table.Bind(api.name, "gpiod_" #name));
    QL_LIBGPIOD_FUNCTIONS(QL_BIND)
#undef QL_BIND
    return {};
  });
}

// "gpiochip512" after "gpiochip" gives 512; "gpio17" lacks the prefix and gives nullopt, which
// callers use to skip unrelated entries.
std::optional<int64_t> NumberAfter(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  return ParseInteger(text.substr(prefix.size()), IntegerSyntax::kDigitsOnly);
}

Result<std::string> ReadLine(const fs::path& path) {
  // A failed stream open need not set errno, so it is cleared first and EIO stands in when it is
  // still 0.
  errno = 0;
  std::ifstream in(path);
  if (!in) return Fail("read " + path.string() + ": " + ErrnoText(errno != 0 ? errno : EIO));
  std::string line;
  std::getline(in, line);
  return line;
}

Result<int64_t> ReadNumber(const fs::path& path) {
  const std::string text = QL_TRY(ReadLine(path));
  const std::optional<int64_t> value = ParseInteger(text);
  if (!value) return Fail("read " + path.string() + ": not a number: " + text);
  return *value;
}

// The "gpiochip<N>" numbers of a controller's character devices: the link's
// target itself, or the devices beside the class entry's "gpio" folder.
std::vector<int64_t> CharDeviceNumbers(const fs::path& controller) {
  if (auto n = NumberAfter(controller.filename().string(), "gpiochip")) return {*n};
  std::vector<int64_t> numbers;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(controller, ec)) {
    if (auto n = NumberAfter(entry.path().filename().string(), "gpiochip")) numbers.push_back(*n);
  }
  return numbers;
}

class CharDevLine final : public EdgeSource {
 public:
  CharDevLine(const LibGpiod& api, gpiod_chip* chip, gpiod_line* line) : api_(api), chip_(chip), line_(line) {}
  ~CharDevLine() override {
    // Closing the chip frees its line handles, so the line has to be released first.
    api_.line_release(line_);
    api_.chip_close(chip_);
  }
  CharDevLine(const CharDevLine&) = delete;
  CharDevLine& operator=(const CharDevLine&) = delete;

  int fd() const override { return api_.line_event_get_fd(line_); }
  // Level-triggered: events left after one read wake the next wait.
  uint32_t events() const override { return EPOLLIN; }
  // A fresh request has no history: nothing to drop.
  void Discard() override {}
  Result<std::vector<EdgeTime>> TakeEdges(EdgeTime) override {
    // Only falling edges were requested, so every event is one.
    std::array<gpiod_line_event, 16> events{};
    const int n = api_.line_event_read_multiple(line_, events.data(), events.size());
    if (n < 0) return Fail("read line events: " + ErrnoText(errno));
    // Both clocks are read right after the events, so a stamp lies close to whichever clock the
    // kernel used.
    timespec monotonic{};
    timespec realtime{};
    ::clock_gettime(CLOCK_MONOTONIC, &monotonic);
    ::clock_gettime(CLOCK_REALTIME, &realtime);
    std::vector<EdgeTime> times;
    for (int i = 0; i < n; ++i) times.push_back(KernelStampToSteady(events[i].ts, monotonic, realtime));
    return times;
  }

 private:
  const LibGpiod& api_;
  gpiod_chip* chip_;
  gpiod_line* line_;
};

std::chrono::nanoseconds SinceEpoch(const timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

bool HasGpioCharDevice(const std::string& dev_root) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dev_root, ec)) {
    if (entry.path().filename().string().starts_with("gpiochip")) return true;
  }
  return false;
}

Result<ChipLine> FindChipLine(const std::string& gpio_root, const std::string& dev_root, int64_t sysfs_pin) {
  const std::string context = "gpio " + std::to_string(sysfs_pin);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(gpio_root, ec)) {
    const std::string name = entry.path().filename().string();
    if (!NumberAfter(name, "gpiochip")) continue;
    const int64_t base = QL_TRY_WRAP(context, ReadNumber(entry.path() / "base"));
    const int64_t lines = QL_TRY_WRAP(context, ReadNumber(entry.path() / "ngpio"));
    // The range is half open: base 512 with 32 lines holds 512 to 543, so pin 520 is offset 8 and
    // pin 544 is passed over.
    if (sysfs_pin < base || sysfs_pin >= base + lines) continue;

    // Following the device link gives the controller's real directory; if that fails, the empty
    // list leads to the no-device error below.
    const fs::path controller = fs::canonical(entry.path() / "device", ec);
    const std::vector<int64_t> numbers = ec ? std::vector<int64_t>{} : CharDeviceNumbers(controller);
    if (numbers.empty()) return Fail(context + ": no character device for " + name);
    // With more than one candidate nothing here tells which holds the line, so no guess is made
    // that could claim a wrong one.
    if (numbers.size() > 1) return Fail(context + ": several character devices for " + name);
    ChipLine found;
    found.chip_path = dev_root + "/gpiochip" + std::to_string(numbers.front());
    if (!fs::exists(found.chip_path, ec)) return Fail(context + ": " + found.chip_path + " does not exist");
    found.label = ReadLine(entry.path() / "label").value_or("");
    found.base = base;
    found.offset = sysfs_pin - base;
    return found;
  }
  return Fail(context + ": no GPIO chip holds it");
}

Result<std::unique_ptr<EdgeSource>> RequestFallingEdges(const std::string& chip_path, int64_t offset) {
  const LibGpiod& api = *QL_TRY(LoadLibGpiod());
  gpiod_chip* chip = api.chip_open(chip_path.c_str());
  if (chip == nullptr) return Fail("open " + chip_path + ": " + ErrnoText(errno));
  const std::string context = "line " + std::to_string(offset) + " of " + chip_path;
  const unsigned lines = api.chip_num_lines(chip);
  // Checked as a 64-bit value before the cast to unsigned, where a negative or very large offset
  // would wrap into a different line number.
  if (offset < 0 || offset >= static_cast<int64_t>(lines)) {
    api.chip_close(chip);
    return Fail(context + ": the chip has " + std::to_string(lines) + " lines");
  }
  gpiod_line* line = api.chip_get_line(chip, static_cast<unsigned>(offset));
  if (line == nullptr || api.line_request_falling_edge_events(line, kConsumer) != 0) {
    // Saved because closing the chip may overwrite errno before the message is built.
    const int err = errno;
    api.chip_close(chip);
    return Fail(context + ": " + ErrnoText(err));
  }
  return std::make_unique<CharDevLine>(api, chip, line);
}

EdgeTime KernelStampToSteady(const timespec& stamp, const timespec& monotonic_now, const timespec& realtime_now) {
  const auto at = SinceEpoch(stamp);
  const auto monotonic = SinceEpoch(monotonic_now);
  const auto realtime = SinceEpoch(realtime_now);
  const auto away_from_monotonic = at > monotonic ? at - monotonic : monotonic - at;
  const auto away_from_realtime = at > realtime ? at - realtime : realtime - at;
  // Example: monotonic now 1000 s, realtime now 1700000000 s, stamp 1699999999.98 s. The stamp is
  // 0.02 s from realtime and far from monotonic, so the event is 0.02 s old and lands at 999.98 s.
  // A tie is read as monotonic.
  if (away_from_realtime < away_from_monotonic) {
    // The same age on the steady clock.
    return EdgeTime(std::chrono::duration_cast<EdgeTime::duration>(monotonic - (realtime - at)));
  }
  return EdgeTime(std::chrono::duration_cast<EdgeTime::duration>(at));
}

}  // namespace quenlark
