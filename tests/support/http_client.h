// A minimal blocking HTTP/1.1 client for tests of the real server: one request
// per connection ("Connection: close"), optionally from a chosen loopback
// source address so that tests can be different TCP peers.
#pragma once

#include <netinet/in.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"

namespace quenlark::testing {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Every value of header `name` (letter case ignored) joined by ", ", as
  // HTTP reads repeated fields; empty when absent.
  std::string header(std::string_view name) const;
  // The body parsed as JSON; null when it is not JSON.
  Json json() const;
  // The "error" member of a JSON error body, or empty text.
  std::string error() const;
};

struct HttpCall {
  std::string method = "GET";
  std::string path = "/";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string source = "127.0.0.1";  // the client's own address
};

// The IPv4 socket address of `ip` (dotted) and `port`.
sockaddr_in Loopback(const std::string& ip, unsigned short port);

// Fails the test (and answers status 0) when the exchange breaks.
HttpReply SendHttp(unsigned short port, const HttpCall& call);
// The same exchange for a server that may die under it: a broken exchange
// answers status 0 without failing the test.
HttpReply TrySendHttp(unsigned short port, const HttpCall& call);

}  // namespace quenlark::testing
