/*
 * Checks how a sysfs pin number is turned into a character device and a line offset, how the
 * presence of such devices is detected, what a refused line request reports, and how kernel time
 * stamps are brought onto the steady clock. The lookups run on a fake tree with two adjoining
 * chips, which the fixture builds anew for each test. Expected texts hold placeholders for the
 * tree's temporary paths and are filled in just before they are compared.
 */
#include "hardware/gpio_chardev.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gpio_fakes.h"

namespace quenlark {
namespace {

using testing::AtMs;
using testing::FakeSysfs;
using testing::TempDir;

// An H3 board on a 6.x kernel: the main controller at 512 (224 lines,
// character device gpiochip0) and the R_PIO one at 736 (32 lines, gpiochip1).
struct H3Tree {
  // The ranges touch without overlapping: 512 to 735 belongs to the first chip and 736 to 767 to
  // the second. That lets the cases probe both sides of the border.
  H3Tree() {
    sysfs_.AddChip(512, 224, "1c20800.pinctrl", 0);
    sysfs_.AddChip(736, 32, "1f02c00.pinctrl", 1);
  }
  std::string Fill(std::string text) const {
    // Searching restarts at the beginning after each replacement, so the inserted path must not
    // contain the token itself or the loop would not end. The 5 and the 6 below are the token
    // lengths.
    for (size_t at; (at = text.find("<dev>")) != std::string::npos;) text.replace(at, 5, sysfs_.dev_root());
    for (size_t at; (at = text.find("<root>")) != std::string::npos;) text.replace(at, 6, sysfs_.root());
    return text;
  }
  Result<ChipLine> Find(int64_t pin) const { return FindChipLine(sysfs_.root(), sysfs_.dev_root(), pin); }

  // The 0 also creates a gpio0 pin folder beside the chip entries, which a lookup must not take
  // for a chip.
  FakeSysfs sysfs_{0};
};

class ChipLineTest : public ::testing::Test, protected H3Tree {};

TEST_F(ChipLineTest, SysfsNumbersToChipAndLine) {
  struct Case {
    int64_t pin;
    std::string chip;  // "" = error
    int64_t offset;
    std::string label_or_error;
  };
  const std::vector<Case> cases = {
      {518, "<dev>/gpiochip0", 6, "1c20800.pinctrl"},  // header pin 7 of an Orange Pi One
      {512, "<dev>/gpiochip0", 0, "1c20800.pinctrl"},
      {735, "<dev>/gpiochip0", 223, "1c20800.pinctrl"},
      {736, "<dev>/gpiochip1", 0, "1f02c00.pinctrl"},
      {767, "<dev>/gpiochip1", 31, "1f02c00.pinctrl"},
      {768, "", 0, "gpio 768: no GPIO chip holds it"},
      {6, "", 0, "gpio 6: no GPIO chip holds it"},  // a raw number from before the base moved
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin);
    auto found = Find(c.pin);
    if (c.chip.empty()) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message(), c.label_or_error);
      continue;
    }
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->chip_path, Fill(c.chip));
    EXPECT_EQ(found->offset, c.offset);
    EXPECT_EQ(found->label, c.label_or_error);
    EXPECT_EQ(found->base + found->offset, c.pin);
  }
}

TEST_F(ChipLineTest, ClassEntryBelowTheCharacterDevice) {
  // Kernels that parent the class entry to the GPIO device itself: the link
  // points at gpiochip<N>.
  const auto entry = sysfs_.dir().path() / "gpio/gpiochip0";
  sysfs_.dir().Write("gpio/gpiochip0/base", "0\n");
  sysfs_.dir().Write("gpio/gpiochip0/ngpio", "54\n");
  sysfs_.dir().Write("gpio/gpiochip0/label", "pinctrl-bcm2711\n");
  // The linked folder stays empty, so the device number can come only from the name of the link's
  // target.
  std::filesystem::create_directories(sysfs_.dir().path() / "devices/gpio/gpiochip4");
  std::filesystem::create_directory_symlink(sysfs_.dir().path() / "devices/gpio/gpiochip4", entry / "device");
  sysfs_.dir().Write("dev/gpiochip4", "");
  auto found = Find(18);
  ASSERT_TRUE(found) << found.error().message();
  // The class entry is numbered by its base, 0, and the device is 4. The fixture's tree also holds
  // a dev/gpiochip0, so a number taken from the class entry would give a path that exists but is
  // wrong.
  EXPECT_EQ(found->chip_path, sysfs_.dev_root() + "/gpiochip4");
  EXPECT_EQ(found->offset, 18);
}

TEST_F(ChipLineTest, UnclearTreesAreNamedErrors) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> spoil;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no device node",
       [](const TempDir& d) { std::filesystem::remove(d.path() / "dev/gpiochip0"); },
       "gpio 518: <dev>/gpiochip0 does not exist"},
      {"controller with two chips",
       [](const TempDir& d) { std::filesystem::create_directory(d.path() / "devices/1c20800.pinctrl/gpiochip2"); },
       "gpio 518: several character devices for gpiochip512"},
      {"controller without its chip",
       [](const TempDir& d) { std::filesystem::remove(d.path() / "devices/1c20800.pinctrl/gpiochip0"); },
       "gpio 518: no character device for gpiochip512"},
      {"no link to the controller",
       [](const TempDir& d) { std::filesystem::remove(d.path() / "gpio/gpiochip512/device"); },
       "gpio 518: no character device for gpiochip512"},
      {"unreadable line count",
       [](const TempDir& d) { std::filesystem::remove(d.path() / "gpio/gpiochip512/ngpio"); },
       "gpio 518: read <root>/gpiochip512/ngpio: No such file or directory"},
      {"line count not a number", [](const TempDir& d) { d.Write("gpio/gpiochip512/ngpio", "lots\n"); },
       "gpio 518: read <root>/gpiochip512/ngpio: not a number: lots"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree per case keeps one case's damage out of the next. Its paths differ as well, so
    // the expected text is filled from this tree and not from the fixture's.
    H3Tree fresh;
    c.spoil(fresh.sysfs_.dir());
    auto found = fresh.Find(518);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), fresh.Fill(c.want));
  }
}

// The name has to start with gpiochip, so gpiomem does not count, and a missing folder means no
// device rather than an error. An empty regular file is enough, as the kind of entry is not
// checked.
TEST(GpioCharDevice, PresenceIsAnyGpiochipEntry) {
  TempDir dir;
  EXPECT_FALSE(HasGpioCharDevice(dir.Path("dev")));  // no folder at all
  dir.Write("dev/null", "");
  dir.Write("dev/gpiomem", "");
  EXPECT_FALSE(HasGpioCharDevice(dir.Path("dev")));
  dir.Write("dev/gpiochip3", "");
  EXPECT_TRUE(HasGpioCharDevice(dir.Path("dev")));
}

// The real library, loaded on demand, refusing what is not a GPIO chip.
TEST(GpioCharDevice, RequestErrorsNameTheChip) {
  TempDir dir;
  const std::string missing = dir.Path("gpiochip0");
  auto absent = RequestFallingEdges(missing, 6);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "open " + missing + ": No such file or directory");

  const std::string plain = dir.Write("gpiochip1", "");
  auto not_a_chip = RequestFallingEdges(plain, 6);
  ASSERT_FALSE(not_a_chip);
  // Only the start is compared, because the reason after it comes from the library or the system.
  EXPECT_TRUE(not_a_chip.error().message().starts_with("open " + plain + ": ")) << not_a_chip.error().message();
}

// The casts keep the brace initialisation from being rejected as narrowing where time_t or long is
// smaller than int64_t.
timespec Ts(int64_t sec, int64_t nsec) { return timespec{static_cast<time_t>(sec), static_cast<long>(nsec)}; }

// A realtime stamp is converted by its age: 1,749,999,999.75 s is 0.25 s before now, and 5000 s
// less 0.25 s is 4,999,750 ms. A monotonic stamp passes unchanged, even one from 1 ms after boot
// that is nearly 5000 s old.
TEST(KernelStamp, EitherClockBecomesTheSteadyClock) {
  struct Case {
    std::string name;
    timespec stamp;
    EdgeTime want;
  };
  // Now: 5000 s since boot, and 1.75e9 s since 1970.
  const timespec monotonic = Ts(5000, 0);
  const timespec realtime = Ts(1'750'000'000, 0);
  const std::vector<Case> cases = {
      {"monotonic stamp", Ts(4999, 750'000'000), AtMs(4'999'750)},
      {"realtime stamp, 250 ms old", Ts(1'749'999'999, 750'000'000), AtMs(4'999'750)},
      {"realtime stamp, 3 s old", Ts(1'749'999'997, 0), AtMs(4'997'000)},
      {"monotonic stamp just after boot", Ts(0, 1'000'000), AtMs(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KernelStampToSteady(c.stamp, monotonic, realtime), c.want);
  }
}

}  // namespace
}  // namespace quenlark
