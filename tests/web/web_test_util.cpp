/*
 * Fills a web::Request in memory, with no socket, and throws std::invalid_argument when
 * web::ParseTarget rejects the target.
 */
#include "web_test_util.h"

#include <stdexcept>

namespace quenlark::testing {

web::Request MakeRequest(std::string method, std::string target,
                         const std::vector<std::pair<std::string, std::string>>& headers, std::string remote_addr) {
  web::Request req;
  req.method = std::move(method);
  // Copied, not moved: the parse and the error text below still read target.
  req.target = target;
  if (!web::ParseTarget(target, req)) throw std::invalid_argument("bad target " + target);
  for (const auto& [name, value] : headers) req.headers.Add(name, value);
  req.remote_addr = std::move(remote_addr);
  return req;
}

}  // namespace quenlark::testing
