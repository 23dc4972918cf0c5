#include "maintenance/http_fetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>

#include <memory>
#include <mutex>

namespace quenlark::maintenance {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsLoopbackHost(std::string host) {
  if (strcasecmp(host.c_str(), "localhost") == 0) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

struct Transfer {
  const StatusCheck* on_status;
  const BodySink* on_body;
  CURL* curl;
  bool status_seen = false;
  bool stopped = false;  // on_status declined the body
  std::optional<Error> sink_error;
};

size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (!t->status_seen) {
    t->status_seen = true;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (*t->on_status && !(*t->on_status)(status)) {
      t->stopped = true;
      return 0;
    }
  }
  if (auto taken = (*t->on_body)(std::string_view(data, length)); !taken) {
    t->sink_error = taken.error();
    return 0;
  }
  return length;
}

}  // namespace

Result<void> CheckFetchURL(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return Fail("invalid URL " + url, ErrorKind::kInvalid);
  }
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
  const std::string s = scheme != nullptr ? scheme : "";
  const std::string h = host != nullptr ? host : "";
  curl_free(scheme);
  curl_free(host);
  if (strcasecmp(s.c_str(), "https") == 0) return {};
  if (strcasecmp(s.c_str(), "http") == 0) {
    if (IsLoopbackHost(h)) return {};
    return Fail("refusing insecure URL " + url + ": plain http is allowed only for a loopback host; use https",
                ErrorKind::kInvalid);
  }
  return Fail("refusing URL " + url + ": only https is allowed", ErrorKind::kInvalid);
}

Result<FetchOutcome> Fetch(const std::string& url, const FetchLimits& limits, const StatusCheck& on_status,
                           const BodySink& on_body) {
  QL_CHECK(CheckFetchURL(url));
  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail("curl: cannot create a request");
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  Transfer transfer{&on_status, &on_body, c};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  const CURLcode rc = curl_easy_perform(c);
  FetchOutcome outcome;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &outcome.status);
  if (rc == CURLE_OK || transfer.stopped) return outcome;
  if (transfer.sink_error) {
    outcome.body_error = transfer.sink_error;
    return outcome;
  }
  const std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  if (outcome.status == 0) return Fail("GET " + url + ": " + text);
  outcome.body_error = Error(text);
  return outcome;
}

}  // namespace quenlark::maintenance
