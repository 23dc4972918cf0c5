// The cron expressions of the owner's schedules. The input's first five
// bytes choose a local time, the rest is the expression. Properties:
//  - surrounding white space does not change the answer;
//  - an expression that matches still matches with any of its fields
//    widened to "*" or written as the time's own value with a sign and
//    leading zeros; a "*" written as the time's own value changes nothing;
//  - an expression of the time's own values (or "*") always matches.
#include <array>
#include <cstdint>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "maintenance/scheduler.h"

namespace {

// The fields as the standard stream reads words (white space as isspace).
std::vector<std::string> Fields(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::vector<std::string> out;
  for (std::string field; in >> field;) out.push_back(field);
  return out;
}

std::string Join(const std::vector<std::string>& fields) {
  std::string out;
  for (const auto& f : fields) out += (out.empty() ? "" : " ") + f;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenlark::fuzz;
  using quenlark::maintenance::CronMatches;
  static const bool ready = (QuietCheckedLogs(), true);
  (void)ready;
  if (size < 5) return 0;

  std::tm local{};
  local.tm_min = data[0] % 60;
  local.tm_hour = data[1] % 24;
  local.tm_mday = 1 + data[2] % 31;
  local.tm_mon = data[3] % 12;
  local.tm_wday = data[4] % 7;
  const std::array<int, 5> values = {local.tm_min, local.tm_hour, local.tm_mday, local.tm_mon + 1, local.tm_wday};
  const std::string_view expr = AsText(data + 5, size - 5);

  const bool matches = CronMatches(expr, local);
  Require(CronMatches(" \t" + std::string(expr) + "\n", local) == matches, "white space around does not matter",
          expr);

  const auto fields = Fields(expr);
  Require(!matches || fields.size() == 5, "only five fields can match", expr);
  if (fields.size() == 5) {
    for (size_t i = 0; i < 5; ++i) {
      auto widened = fields;
      widened[i] = "*";
      auto own = fields;
      own[i] = "+00" + std::to_string(values[i]);
      if (matches) {
        Require(CronMatches(Join(widened), local), "a matching expression widened still matches", Join(widened));
        Require(CronMatches(Join(own), local), "a field written as the time's value with zeros matches", Join(own));
      }
      if (fields[i] == "*") {
        Require(CronMatches(Join(own), local) == matches, "\"*\" and the time's own value agree", Join(own));
      }
    }
  }

  std::vector<std::string> exact;
  for (size_t i = 0; i < 5; ++i) exact.push_back((data[i] & 0x80) != 0 ? "*" : std::to_string(values[i]));
  Require(CronMatches(Join(exact), local), "an expression of the time's own values matches", Join(exact));
  return 0;
}
