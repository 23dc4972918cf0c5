// The table of static WAN address forms (wan_address_forms.txt beside this
// file) that the server's checks and the network set-up script are both
// tested against.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace quenlark::testing {

struct WanAddressForm {
  std::string value;
  bool accepted = false;
  std::string script_address;  // what the script sets, when accepted
  std::string server_error;    // when refused
  friend void PrintTo(const WanAddressForm& f, std::ostream* os) {
    *os << (f.accepted ? "accepts " : "refuses ") << f.value;
  }
};

// Every line of the table; fails the calling test when the file is missing
// or a line does not have three fields.
std::vector<WanAddressForm> WanAddressForms();

}  // namespace quenlark::testing
