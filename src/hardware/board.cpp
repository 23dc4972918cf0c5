/*
 * Turns a pin number from the settings into the number the kernel's sysfs GPIO interface uses. The
 * board's device-tree model text picks an SoC name, the SoC picks a table from header pin to line
 * offset, and the GPIO chip's base number is added to the offset. DetectBoard gathers model, SoC
 * and base into a BoardInfo, which PhysicalPinToSysfs needs as input; ResolveGPIOPin runs both and
 * falls back to the number it was given when either fails. Nothing is cached, so each detection
 * reads the model file and looks at the GPIO directory afresh.
 */
#include "hardware/board.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

namespace quenlark {
namespace {

using PinTable = std::map<int64_t, int64_t>;  // header pin -> line offset

// Allwinner offsets are port letter index x 32 + pin (110 is PD14); the
// Broadcom ones are the chip's own GPIO numbers.
const PinTable& H3Pins() {
  static const PinTable table{{3, 12},  {5, 11},  {7, 6},   {8, 13},  {10, 14}, {11, 1},
                              {12, 110}, {13, 0},  {15, 3},  {16, 68}, {18, 71}, {19, 15},
                              {21, 16}, {22, 2},  {23, 14}, {24, 13}, {26, 10}, {29, 7}};
  return table;
}

const PinTable& H618Pins() {
  // By the same port rule, 261 is 8 x 32 + 5, which is PI5.
  static const PinTable table{{3, 229}, {5, 228}, {7, 73}, {11, 226}, {13, 227}, {15, 261}, {29, 266}};
  return table;
}

const PinTable& BcmPins() {
  static const PinTable table{{3, 2},   {5, 3},   {7, 4},   {8, 14},  {10, 15}, {11, 17},
                              {12, 18}, {13, 27}, {15, 22}, {16, 23}, {18, 24}, {19, 10},
                              {21, 9},  {22, 25}, {23, 11}, {24, 8},  {26, 7},  {29, 5}};
  return table;
}

// The pointer refers to a function-local static, so it stays valid after the call and the caller
// must not free it. Null means there is no table for this SoC, "unknown" included.
const PinTable* PinTableFor(std::string_view soc) {
  if (soc == "H3") return &H3Pins();
  if (soc == "H618") return &H618Pins();
  if (soc == "BCM") return &BcmPins();
  return nullptr;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  std::string content;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came; trying again loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before the close, which may overwrite errno and so change the reported reason.
      const int err = errno;
      ::close(fd);
      return Fail("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

// Device-tree strings end in a NUL byte that is part of the file's content. It is stripped with
// any newlines, at the end only, so that logs and comparisons see plain text. An empty file gives
// an empty model, not an error.
Result<std::string> ReadDeviceTreeModel(const std::string& model_file) {
  auto content = ReadWholeFile(model_file);
  if (!content) return Wrap("read device-tree model", content.error());
  std::string model = std::move(*content);
  while (!model.empty() && (model.back() == '\0' || model.back() == '\n')) model.pop_back();
  return model;
}

// Matches by substring, so revision text around the board name does not matter. A model that
// matches nothing gives "unknown", which is no error here but makes PhysicalPinToSysfs fail later.
std::string SocForModel(std::string_view model) {
  if (model.find("Orange Pi One") != std::string_view::npos) return "H3";
  if (model.find("Orange Pi Zero 3") != std::string_view::npos) return "H618";
  if (model.find("Raspberry Pi") != std::string_view::npos) return "BCM";
  return "unknown";
}

std::string BoardNameForSoC(std::string_view soc) {
  if (soc == "BCM") return "rpi";
  if (soc == "H618") return "orangepizero3";
  if (soc == "H3") return "orangepione";
  return "unknown";
}

BoardDetector::BoardDetector(std::string model_file, std::string gpio_root, const Logger& log)
    : model_file_(std::move(model_file)), gpio_root_(std::move(gpio_root)), log_(log) {}

Result<BoardInfo> BoardDetector::DetectBoard() const {
  BoardInfo info;
  info.Model = QL_TRY(ReadDeviceTreeModel(model_file_));
  info.SoC = SocForModel(info.Model);
  // Needs info.SoC, so it must follow the line that sets it.
  info.ChipBase = detectGpioChipBase(info.SoC);
  log_.Info("gpio: board detected", {{"model", info.Model}, {"soc", info.SoC}, {"chipBase", info.ChipBase}});
  return info;
}

int64_t BoardDetector::detectGpioChipBase(std::string_view soc) const {
  if (soc != "H3" && soc != "H618") return 0;
  // Kernels since 6.x number the main controller from 512; older ones from 0.
  for (const int64_t base : {int64_t{512}, int64_t{0}}) {
    // With an error code the check does not throw: a missing or unreadable directory counts as no
    // match and the next base is tried.
    std::error_code ec;
    const auto dir = std::filesystem::path(gpio_root_) / ("gpiochip" + std::to_string(base));
    if (std::filesystem::is_directory(dir, ec)) return base;
  }
  return 0;
}

// For example, header pin 12 on an H3 has offset 110, which gives 622 with base 512 and 110 with
// base 0.
Result<int64_t> BoardDetector::PhysicalPinToSysfs(const BoardInfo& board, int64_t pin) const {
  const PinTable* table = PinTableFor(board.SoC);
  if (table == nullptr) return Fail("unsupported SoC: " + board.SoC);
  const auto it = table->find(pin);
  if (it == table->end()) return Fail("physical pin " + std::to_string(pin) + " not mapped for " + board.SoC);
  const int64_t sysfs = it->second + board.ChipBase;
  log_.Debug("gpio: pin mapped",
             {{"physical", pin}, {"offset", it->second}, {"base", board.ChipBase}, {"sysfs", sysfs}});
  return sysfs;
}

int64_t BoardDetector::ResolveGPIOPin(int64_t pin) const {
  // Zero and negative numbers pass through untouched, before any file is read.
  if (pin <= 0) return pin;
  auto board = DetectBoard();
  if (!board) {
    log_.Warn("gpio: board detection failed, using raw pin number", {{"pin", pin}, {"error", board.error().message()}});
    return pin;
  }
  // The header has 40 pins, so a larger number cannot be a header position: 622 stays 622, while
  // 12 is looked up.
  if (pin > 40) {
    log_.Debug("gpio: pin > 40, treating as raw sysfs number", {{"pin", pin}});
    return pin;
  }
  auto mapped = PhysicalPinToSysfs(*board, pin);
  // A header pin without a table entry also ends here: pin 8 on an H618 comes back as 8, with a
  // warning in the log.
  if (!mapped) {
    log_.Warn("gpio: pin mapping failed, using raw pin number", {{"pin", pin}, {"error", mapped.error().message()}});
    return pin;
  }
  return *mapped;
}

}  // namespace quenlark
