// Test helpers for the maintenance components: captured log lines, tar.gz
// archives built and read in memory, a loopback HTTP file server, and an
// HTTP client for the in-process server.
#pragma once

#include <atomic>
#include <initializer_list>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_annotations.h"
#include "support/log_capture.h"

namespace quenlark::testing {

struct TarItem {
  std::string name;
  std::string content;
  unsigned mode = 0644;
  bool dir = false;
  std::string symlink;  // non-empty: a symbolic link to this target
};

// A gzip-compressed tar archive of `items`, in order.
std::string MakeTarGz(const std::vector<TarItem>& items);
// The entries of a gzip-compressed tar archive (content of regular files).
std::vector<TarItem> ReadTarGz(const std::string& bytes);

std::string Sha256Hex(const std::string& bytes);

// Serves fixed answers on 127.0.0.1 at an ephemeral port, one connection at
// a time, closing each after its answer. A path without an answer gets 404.
class LoopbackServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    // Send the headers and this many body bytes, then hold the connection
    // open without sending more until the server stops (a stalled download).
    std::optional<size_t> stall_after;
  };
  LoopbackServer();
  ~LoopbackServer();
  void Set(const std::string& path, Answer answer) QL_EXCLUDES(mu_);
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Requests(const std::string& path) const QL_EXCLUDES(mu_);

 private:
  void serve();
  void answer(int fd) QL_EXCLUDES(mu_);
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable Mutex mu_;
  std::map<std::string, Answer> answers_ QL_GUARDED_BY(mu_);
  std::map<std::string, int> requests_ QL_GUARDED_BY(mu_);
  std::thread thread_;
};

struct HttpReply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};
// One request with libcurl; `headers` are "Name: value" lines.
HttpReply HttpRequest(const std::string& method, const std::string& url, const std::string& body = "",
                      const std::vector<std::string>& headers = {});

}  // namespace quenlark::testing
