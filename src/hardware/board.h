// Which board the process runs on, and the translation of a 40-pin header
// number into the kernel's sysfs GPIO number.
//
// The device-tree model file and the sysfs GPIO root are constructor
// parameters (production: "/proc/device-tree/model", "/sys/class/gpio").
// Nothing is cached: every call reads the file system again.
//
// Thread-safety: a BoardDetector holds only constant paths; all methods are
// safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/logger.h"
#include "core/result.h"

namespace quenlark {

struct BoardInfo {
  std::string Model;     // device-tree model, trailing NULs and line feeds removed
  std::string SoC;       // "H3", "H618", "BCM" or "unknown"
  int64_t ChipBase = 0;  // sysfs number of the main pin controller's first line
};

// The model text as the board's device tree states it, trailing NUL bytes
// and line feeds removed. Error: "read device-tree model: <cause>".
// Shared by board detection and the updater's board name.
[[nodiscard]] Result<std::string> ReadDeviceTreeModel(const std::string& model_file);

// The system-on-chip named by a model text (first match wins): "Orange Pi
// One" -> "H3", "Orange Pi Zero 3" -> "H618", "Raspberry Pi" -> "BCM",
// otherwise "unknown".
std::string SocForModel(std::string_view model);

// The updater's board name for a system-on-chip: "rpi", "orangepizero3",
// "orangepione", or "unknown" for anything else.
std::string BoardNameForSoC(std::string_view soc);

class BoardDetector {
 public:
  // `log` receives the "gpio: " lines (production: the default logger) and
  // must outlive the detector.
  BoardDetector(std::string model_file, std::string gpio_root, const Logger& log);

  // Reads the model, names the SoC, finds the chip base and logs Info
  // "gpio: board detected". Error: "read device-tree model: <cause>".
  [[nodiscard]] Result<BoardInfo> DetectBoard() const;

  // For "H3" and "H618": 512 when <gpio_root>/gpiochip512 is a directory,
  // else 0 when gpiochip0 is, else 0. Any other SoC: 0 without looking.
  int64_t detectGpioChipBase(std::string_view soc) const;

  // Header pin -> sysfs number (table offset + ChipBase). Errors:
  // "unsupported SoC: <soc>", "physical pin <pin> not mapped for <soc>".
  [[nodiscard]] Result<int64_t> PhysicalPinToSysfs(const BoardInfo& board, int64_t pin) const;

  // The number to use in sysfs for a configured pin; never fails. Pins <= 0
  // come back untouched without reading anything; pins above 40 are raw
  // sysfs numbers; every failure falls back to the configured number (Warn).
  int64_t ResolveGPIOPin(int64_t pin) const;

 private:
  std::string model_file_;
  std::string gpio_root_;
  const Logger& log_;
};

}  // namespace quenlark
