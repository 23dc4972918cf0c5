// Building requests for handler-level tests of the web front.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "web/http.h"

namespace quenlark::testing {

// A request as the server would hand it over: target split into path and
// query, headers added in order, peer 10.0.0.23 unless given.
web::Request MakeRequest(std::string method, std::string target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         std::string remote_addr = "10.0.0.23:40000");

}  // namespace quenlark::testing
