/*
 * Parses a text table, one form per line with bars between its fields, skipping blank lines and #
 * comments. A line with too few fields is reported and left out while the rest still load.
 */
#include "support/wan_address_forms.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quenlark::testing {

std::vector<WanAddressForm> WanAddressForms() {
  std::ifstream in(QUENLARK_WAN_ADDRESS_FORMS);
  EXPECT_TRUE(in) << "cannot read " << QUENLARK_WAN_ADDRESS_FORMS;
  std::vector<WanAddressForm> forms;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#') continue;
    const size_t first = line.find('|');
    const size_t second = first == std::string::npos ? first : line.find('|', first + 1);
    if (second == std::string::npos) {
      ADD_FAILURE() << "not three fields: " << line;
      continue;
    }
    WanAddressForm form;
    form.value = line.substr(0, first);
    // For "a|b|c", first is 1 and second is 3, so this takes one character from index 2.
    const std::string verdict = line.substr(first + 1, second - first - 1);
    form.accepted = verdict != "refused";
    if (form.accepted) form.script_address = verdict;
    // Further bars stay in this last field.
    form.server_error = line.substr(second + 1);
    forms.push_back(std::move(form));
  }
  EXPECT_FALSE(forms.empty());
  return forms;
}

}  // namespace quenlark::testing
