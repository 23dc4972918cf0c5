#include "support/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <cstdlib>

namespace quenlark::testing {

Json HttpReply::json() const {
  try {
    return Json::parse(body);
  } catch (const Json::exception&) {
    return nullptr;
  }
}

std::string HttpReply::error() const {
  const Json j = json();
  // Evaluated left to right, so the null from json(), an array or a non-string "error" stops
  // before get, which would throw on a wrong type.
  return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
}

std::string HttpReply::header(std::string_view name) const {
  std::string joined;
  for (const auto& [field, value] : headers) {
    // strncasecmp looks at name.size() characters only; without the size check "Content" would
    // match "Content-Type".
    if (field.size() != name.size() || strncasecmp(field.c_str(), name.data(), name.size()) != 0) continue;
    if (!joined.empty()) joined += ", ";
    joined += value;
  }
  return joined;
}

namespace {

HttpReply Parse(const std::string& raw) {
  HttpReply reply;
  const size_t head_end = raw.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters with the code at offset 9; anything shorter keeps status 0.
  if (head_end == std::string::npos || raw.size() < 12) return reply;
  reply.status = std::atoi(raw.substr(9, 3).c_str());
  size_t line = raw.find("\r\n") + 2;
  bool chunked = false;
  // The last field's line end is the start of the blank-line mark, so there next equals head_end,
  // line becomes head_end + 2 and the loop stops.
  while (line < head_end) {
    const size_t next = raw.find("\r\n", line);
    const std::string field = raw.substr(line, next - line);
    const size_t colon = field.find(':');
    std::string name = field.substr(0, colon);
    std::string value = field.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0 && value == "chunked") chunked = true;
    reply.headers.emplace_back(std::move(name), std::move(value));
    line = next + 2;
  }
  std::string body = raw.substr(head_end + 4);
  if (chunked) {
    std::string joined;
    size_t pos = 0;
    // For "5\r\nhello\r\n0\r\n\r\n", eol is 1 and size is 5, the data starts at 3 and pos moves to
    // 1 + 2 + 5 + 2 = 10, where the size 0 ends the loop.
    while (pos < body.size()) {
      const size_t eol = body.find("\r\n", pos);
      const size_t size = std::strtoul(body.substr(pos, eol - pos).c_str(), nullptr, 16);
      if (size == 0) break;
      joined += body.substr(eol + 2, size);
      pos = eol + 2 + size + 2;
    }
    body = std::move(joined);
  }
  reply.body = std::move(body);
  return reply;
}

}  // namespace

sockaddr_in Loopback(const std::string& ip, unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

HttpReply TrySendHttp(unsigned short port, const HttpCall& call) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel pick a free port while the address stays the chosen one.
  sockaddr_in source = Loopback(call.source, 0);
  sockaddr_in server = Loopback("127.0.0.1", port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return {};
  }
  std::string request = call.method + " " + call.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [name, value] : call.headers) request += name + ": " + value + "\r\n";
  // A POST or PUT without a body still sends "Content-Length: 0", so the server need not wait for
  // one.
  if (!call.body.empty() || call.method == "POST" || call.method == "PUT") {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(call.body.size()) + "\r\n";
  }
  request += "\r\n" + call.body;
  for (size_t sent = 0; sent < request.size();) {
    // send may take only part of the data, so the loop goes on from sent. MSG_NOSIGNAL makes a
    // closed peer an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[65536];
  // The request asked for "Connection: close", so the end of the stream marks the end of the
  // answer.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return Parse(raw);
}

HttpReply SendHttp(unsigned short port, const HttpCall& call) {
  HttpReply reply = TrySendHttp(port, call);
  EXPECT_NE(reply.status, 0) << "no HTTP answer (or no connection from " << call.source << ") to " << call.method
                             << " " << call.path;
  return reply;
}

}  // namespace quenlark::testing
