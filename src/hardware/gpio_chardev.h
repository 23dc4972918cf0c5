// The coin input through the GPIO character device (/dev/gpiochipN): where
// a sysfs GPIO number lives (which chip, which line), and the line requested
// as an input with falling-edge events whose times are the kernel's own.
//
// A sysfs number is the chip's base plus the line's offset. The bases exist
// only in the sysfs GPIO class: "<gpio_root>/gpiochip<base>/{base,ngpio,label}"
// and its "device" link to the controller. The character device of that
// chip is the "gpiochip<N>" device of the same controller (the link's target
// itself on kernels that hang the class entry below it), so its path is
// "<dev_root>/gpiochip<N>".
//
// libgpiod (v1 API, Debian's libgpiod2) is opened with dlopen on the first
// request: a board without the character device never maps it.
//
// Thread-safety: the functions hold no state besides the loaded library
// (loaded once, thread-safe); an EdgeSource has one owner.
#pragma once

#include <time.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"
#include "hardware/edge_source.h"

namespace quenlark {

// True when "<dev_root>/gpiochip*" names at least one entry.
bool HasGpioCharDevice(const std::string& dev_root);

struct ChipLine {
  std::string chip_path;  // "<dev_root>/gpiochip<N>"
  std::string label;      // the controller's label, for the log
  int64_t base = 0;       // sysfs number of the chip's line 0
  int64_t offset = 0;     // the line on that chip
};

// The chip and line of a sysfs number: the class entry whose
// [base, base + ngpio) holds it, then that controller's character device.
// Errors (all begin "gpio <pin>: "): "no GPIO chip holds it", "read <path>:
// <cause>", "no character device for gpiochip<base>", "several character
// devices for gpiochip<base>", "<chip path> does not exist".
[[nodiscard]] Result<ChipLine> FindChipLine(const std::string& gpio_root, const std::string& dev_root,
                                            int64_t sysfs_pin);

// A LineRequester: opens the chip with libgpiod and requests the line as an
// input with falling-edge events (consumer "quenlark"). The source is
// readable while events wait; each carries the kernel's time stamp. Errors:
// "load libgpiod.so.2: <cause>", "open <chip>: <cause>", "line <offset> of
// <chip>: <cause>" (e.g. "Device or resource busy" when something else
// holds the line), "line <offset> of <chip>: the chip has <n> lines".
[[nodiscard]] Result<std::unique_ptr<EdgeSource>> RequestFallingEdges(const std::string& chip_path, int64_t offset);

// A kernel event time stamp on the steady clock. Kernels before 5.7 stamp
// events with CLOCK_REALTIME, later ones with CLOCK_MONOTONIC (the steady
// clock): the stamp is read on whichever of the two clocks, sampled just
// now, it is nearer to.
EdgeTime KernelStampToSteady(const timespec& stamp, const timespec& monotonic_now, const timespec& realtime_now);

}  // namespace quenlark
