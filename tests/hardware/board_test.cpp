/*
 * Runs the board detector against a fake device tree and sysfs GPIO root in a temporary directory,
 * so no real board is needed. A test writes a model text and creates controller directories, then
 * asks for a detection, a chip base or a pin number. The number comes from the model, which gives
 * the SoC, whose table gives an offset that is added to the chip base. The log is checked as well
 * as the result, because a failed mapping still returns a number and shows up only as a warning.
 */
#include "hardware/board.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gpio_fakes.h"

namespace quenlark {
namespace {

using testing::LogCapture;
using testing::ExpectFields;
using testing::TempDir;

using namespace std::string_literals;

// The `s` suffix keeps the trailing NUL in the string; built from a plain literal, it would stop
// before it. Device tree strings end in a NUL, so detection has to cope with one.
const std::string kOrangePiOne = "Xunlong Orange Pi One\0"s;
const std::string kOrangePiZero3 = "OrangePi Orange Pi Zero 3\0"s;
const std::string kRaspberryPi = "Raspberry Pi 4 Model B Rev 1.4\0"s;

// A device tree model and a sysfs GPIO root in a temporary directory.
class BoardTest : public ::testing::Test {
 protected:
  void SetModel(const std::string& content) { dir_.Write("proc/model", content); }
  void AddChip(int base) { std::filesystem::create_directories(dir_.path() / "gpio" / ("gpiochip" + std::to_string(base))); }
  // Each call builds a new detector over the same directory and logger, so files must be in place
  // before the call that reads them, while log records add up in `log_` over the whole test.
  BoardDetector Detector() { return BoardDetector(dir_.Path("proc/model"), dir_.Path("gpio"), log_.logger()); }

  TempDir dir_;
  LogCapture log_{LogCapture::Source::kOwnLoggerOnly};
};

struct ResolveCase {
  std::string name;
  std::string model;  // empty: no model file
  std::vector<int> chips;
  int64_t pin;
  // On a fallback this is the physical pin number itself.
  int64_t want;
  std::string warn;        // expected Warn message, empty for none
  // A prefix is enough because the missing-model error goes on with the path of the temporary
  // directory, which changes between runs.
  std::string warn_error;  // its "error" attribute (prefix)
  friend void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }
};

class ResolveTest : public BoardTest, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(ResolveTest, ResolvesOrFallsBack) {
  const ResolveCase& c = GetParam();
  if (!c.model.empty()) SetModel(c.model);
  // Made even when `chips` is empty, so those cases see an existing root without controllers.
  std::filesystem::create_directories(dir_.path() / "gpio");
  for (int base : c.chips) AddChip(base);

  EXPECT_EQ(Detector().ResolveGPIOPin(c.pin), c.want);

  // Only warnings count here, since a successful detection and mapping also log at INFO and DEBUG.
  std::vector<nlohmann::json> warns;
  for (const auto& record : log_.Records()) {
    if (record["level"] == "WARN") warns.push_back(record);
  }
  if (c.warn.empty()) {
    // `front()` is evaluated only when the expectation fails, and then the list is not empty.
    EXPECT_TRUE(warns.empty()) << warns.front().dump();
  } else {
    // Must be an ASSERT, as the lines below index the first element.
    ASSERT_EQ(warns.size(), 1u);
    ExpectFields(warns[0], {{"msg", c.warn}, {"pin", c.pin}});
    EXPECT_EQ(warns[0]["error"].get<std::string>().rfind(c.warn_error, 0), 0u) << warns[0]["error"];
  }
}

// Pin 7 of the H3 has offset 6, giving 6 with base 0 and 6 + 512 = 518 when gpiochip512 exists,
// even beside gpiochip0. Pin 12 of the Raspberry Pi stays 18 with the same directories, because
// its base is always 0. Pin 41 is returned raw without a warning, unlike an unmapped header pin
// such as 8 on the H618.
INSTANTIATE_TEST_SUITE_P(
    Board, ResolveTest,
    ::testing::Values(
        ResolveCase{"OnePin7Base0", kOrangePiOne, {0}, 7, 6, "", ""},
        ResolveCase{"OnePin7Base512", kOrangePiOne, {0, 512}, 7, 518, "", ""},
        ResolveCase{"OneNoChipDirectory", kOrangePiOne, {}, 12, 110, "", ""},
        ResolveCase{"Zero3Pin3", kOrangePiZero3, {512}, 3, 741, "", ""},
        ResolveCase{"Zero3Pin8Unmapped", kOrangePiZero3, {512}, 8, 8, "gpio: pin mapping failed, using raw pin number",
                    "physical pin 8 not mapped for H618"},
        ResolveCase{"RaspberryPiPin12", kRaspberryPi, {0, 512}, 12, 18, "", ""},
        ResolveCase{"RaspberryPiNoChips", kRaspberryPi, {}, 12, 18, "", ""},
        ResolveCase{"UnknownBoard", "Pine64 Rock\n", {0}, 7, 7, "gpio: pin mapping failed, using raw pin number",
                    "unsupported SoC: unknown"},
        ResolveCase{"Pin41Raw", kOrangePiOne, {512}, 41, 41, "", ""},
        ResolveCase{"MissingModel", "", {0}, 7, 7, "gpio: board detection failed, using raw pin number",
                    "read device-tree model: open "}),
    [](const auto& info) { return info.param.name; });

TEST_F(BoardTest, PinZeroOrNegativeIsUntouchedWithoutReadingTheTree) {
  // No model file: any read of the tree would log a Warn.
  for (int64_t pin : {0, -1, -17}) EXPECT_EQ(Detector().ResolveGPIOPin(pin), pin);
  EXPECT_TRUE(log_.Records().empty());
}

// A mapping would have added the base 512; the unchanged 229 shows that none was applied. The two
// records also fix the order: detection runs first, even for a raw number.
TEST_F(BoardTest, PinAbove40IsRawAfterTheBoardWasDetected) {
  SetModel(kOrangePiZero3);
  AddChip(512);
  EXPECT_EQ(Detector().ResolveGPIOPin(229), 229);
  const auto records = log_.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["msg"], "gpio: board detected");
  ExpectFields(records[1], {{"msg", "gpio: pin > 40, treating as raw sysfs number"}, {"level", "DEBUG"}, {"pin", 229}});
}

// The newline stands before the NULs, so trimming has to remove both kinds of trailing character.
TEST_F(BoardTest, DetectBoardTrimsTheModelAndLogsIt) {
  SetModel("Xunlong Orange Pi One\n\0\0"s);
  AddChip(512);
  auto board = Detector().DetectBoard();
  ASSERT_TRUE(board) << board.error().message();
  EXPECT_EQ(board->Model, "Xunlong Orange Pi One");
  EXPECT_EQ(board->SoC, "H3");
  EXPECT_EQ(board->ChipBase, 512);
  const auto line = log_.RecordsOf("gpio: board detected");
  ASSERT_EQ(line.size(), 1u);
  ExpectFields(line[0], {{"level", "INFO"}, {"model", "Xunlong Orange Pi One"}, {"soc", "H3"}, {"chipBase", 512}});
}

TEST_F(BoardTest, DetectBoardFailsWithoutModel) {
  auto board = Detector().DetectBoard();
  ASSERT_FALSE(board);
  EXPECT_EQ(board.error().message(),
            "read device-tree model: open " + dir_.Path("proc/model") + ": No such file or directory");
}

TEST(SocForModel, FirstMatchWins) {
  EXPECT_EQ(SocForModel("Orange Pi One"), "H3");
  // Both names present: the One is tested first.
  EXPECT_EQ(SocForModel("Orange Pi One / Orange Pi Zero 3"), "H3");
  EXPECT_EQ(SocForModel("Orange Pi Zero 3"), "H618");
  EXPECT_EQ(SocForModel("Orange Pi Zero 2"), "unknown");
  EXPECT_EQ(SocForModel("Raspberry Pi Zero 2 W Rev 1.0"), "BCM");
  EXPECT_EQ(SocForModel(""), "unknown");
}

// One detector serves all the steps, so each call has to look at the directories afresh for the
// later results to change.
TEST_F(BoardTest, ChipBaseLooksOnlyForAllwinnerAndOnlyAtDirectories) {
  std::filesystem::create_directories(dir_.path() / "gpio");
  const BoardDetector detector = Detector();
  EXPECT_EQ(detector.detectGpioChipBase("H618"), 0);  // neither directory
  dir_.Write("gpio/gpiochip512", "");                  // a file, not a controller
  EXPECT_EQ(detector.detectGpioChipBase("H618"), 0);
  AddChip(0);
  EXPECT_EQ(detector.detectGpioChipBase("H3"), 0);
  // The file has to go first, as a directory cannot be created under a name that a file holds.
  std::filesystem::remove(dir_.path() / "gpio/gpiochip512");
  AddChip(512);
  EXPECT_EQ(detector.detectGpioChipBase("H3"), 512);
  EXPECT_EQ(detector.detectGpioChipBase("H618"), 512);
  // gpiochip512 still exists here, so the 0 comes from the SoC and not from a missing directory.
  EXPECT_EQ(detector.detectGpioChipBase("BCM"), 0);
  EXPECT_EQ(detector.detectGpioChipBase("unknown"), 0);
}

TEST_F(BoardTest, PinTablesCoverTheHeaderAsWired) {
  const BoardDetector detector = Detector();
  struct Expect {
    std::string soc;
    // The number of pins that resolve, which catches an entry added to or lost from a table even
    // when no sample names it.
    size_t mapped;
    std::vector<std::pair<int64_t, int64_t>> samples;  // pin -> offset
  };
  const std::vector<Expect> expects = {
      {"H3", 18, {{3, 12}, {8, 13}, {12, 110}, {16, 68}, {18, 71}, {24, 13}, {29, 7}}},
      {"H618", 7, {{3, 229}, {5, 228}, {7, 73}, {11, 226}, {13, 227}, {15, 261}, {29, 266}}},
      {"BCM", 18, {{3, 2}, {8, 14}, {12, 18}, {13, 27}, {21, 9}, {26, 7}, {29, 5}}},
  };
  for (const auto& e : expects) {
    // Base 100 makes a sysfs number differ from its bare offset: H618 pin 3 gives 229 + 100 = 329.
    const BoardInfo board{"model", e.soc, 100};
    size_t mapped = 0;
    // Runs past both ends of the 40-pin header, so -1, 0 and 41 must fail with the same message as
    // an unmapped pin inside it.
    for (int64_t pin = -1; pin <= 41; ++pin) {
      if (auto sysfs = detector.PhysicalPinToSysfs(board, pin)) {
        ++mapped;
      } else {
        EXPECT_EQ(sysfs.error().message(), "physical pin " + std::to_string(pin) + " not mapped for " + e.soc);
      }
    }
    EXPECT_EQ(mapped, e.mapped) << e.soc;
    for (const auto& [pin, offset] : e.samples) EXPECT_EQ(detector.PhysicalPinToSysfs(board, pin), offset + 100);
  }
  // An unknown SoC is reported as such, not as an unmapped pin.
  auto unsupported = detector.PhysicalPinToSysfs(BoardInfo{"model", "unknown", 0}, 7);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().message(), "unsupported SoC: unknown");
}

// The board is passed in directly, so no model or directory is needed: 229 + 512 = 741.
TEST_F(BoardTest, MappingLogsItsArithmetic) {
  ASSERT_TRUE(Detector().PhysicalPinToSysfs(BoardInfo{"m", "H618", 512}, 3));
  const auto line = log_.RecordsOf("gpio: pin mapped");
  ASSERT_EQ(line.size(), 1u);
  ExpectFields(line[0], {{"level", "DEBUG"}, {"physical", 3}, {"offset", 229}, {"base", 512}, {"sysfs", 741}});
}

// An empty or unrecognised SoC gives "unknown" rather than an error or an empty name.
TEST(BoardNameForSoC, NamesTheUpdateBundle) {
  EXPECT_EQ(BoardNameForSoC("BCM"), "rpi");
  EXPECT_EQ(BoardNameForSoC("H618"), "orangepizero3");
  EXPECT_EQ(BoardNameForSoC("H3"), "orangepione");
  EXPECT_EQ(BoardNameForSoC("unknown"), "unknown");
  EXPECT_EQ(BoardNameForSoC(""), "unknown");
}

}  // namespace
}  // namespace quenlark
