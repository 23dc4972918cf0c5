/*
 * Performs one blocking GET through libcurl after checking the URL. Fetch puts the callbacks in a
 * Transfer on its stack, and libcurl hands that to OnData for each piece of the body. OnData asks
 * on_status once, then feeds on_body, and notes in the Transfer why it stopped. Fetch reads those
 * notes afterwards to tell a deliberate stop, a sink error and a broken transfer apart.
 */
#include "maintenance/http_fetch.h"

#include <arpa/inet.h>
#include <strings.h>

#include <memory>

#include "maintenance/lib_curl.h"

namespace quenlark::maintenance {

namespace {

// Decides from the text alone, without a name lookup. Brackets around an IPv6 address are removed
// because inet_pton does not accept them.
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
  const LibCurl* curl_api;
  const StatusCheck* on_status;
  const BodySink* on_body;
  CURL* curl;
  bool status_seen = false;
  bool stopped = false;  // on_status declined the body
  std::optional<Error> sink_error;
};

// Returning a count other than `length` makes libcurl abort the transfer with a write error, which
// is how both refusals stop it.
size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  // An empty body never gets here with data, so on_status may not be called at all. An empty
  // std::function accepts every status.
  if (!t->status_seen) {
    t->status_seen = true;
    long status = 0;
    t->curl_api->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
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
  const LibCurl& curl_api = *QL_TRY(LoadLibCurl());
  // With flags 0 libcurl does not guess a missing scheme, so "example.com/x" is invalid here.
  std::unique_ptr<CURLU, decltype(LibCurl::url_cleanup)> parsed(curl_api.url(), curl_api.url_cleanup);
  if (curl_api.url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return Fail("invalid URL " + url, ErrorKind::kInvalid);
  }
  char* scheme = nullptr;
  char* host = nullptr;
  curl_api.url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_api.url_get(parsed.get(), CURLUPART_HOST, &host, 0);
  // Copied into strings so that libcurl's buffers can be freed before the returns below. A part
  // that could not be read becomes empty and matches no allowed scheme.
  const std::string s = scheme != nullptr ? scheme : "";
  const std::string h = host != nullptr ? host : "";
  curl_api.free(scheme);
  curl_api.free(host);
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
  const LibCurl& curl_api = *QL_TRY(LoadLibCurl());
  std::unique_ptr<CURL, decltype(LibCurl::easy_cleanup)> curl(curl_api.easy_init(), curl_api.easy_cleanup);
  if (!curl) return Fail("curl: cannot create a request");
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  Transfer transfer{&curl_api, &on_status, &on_body, c};

  curl_api.easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_api.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // The first request may use http because CheckFetchURL has already limited that to loopback
  // hosts. The redirect setting below is stricter: even a loopback server can redirect only to
  // https.
  curl_api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_api.easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for time-outs, which matters when several threads fetch at
  // once.
  curl_api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect.count()));
  // Together with the next option this limits stalls, not the total time, so a large download may
  // take as long as it keeps moving.
  curl_api.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_api.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
  curl_api.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_api.easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_api.easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  const CURLcode rc = curl_api.easy_perform(c);
  FetchOutcome outcome;
  curl_api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &outcome.status);
  // A declined status makes libcurl report a write error, so `stopped` has to be tested before rc
  // is treated as a failure. A 404 that on_status declines returns status 404 without a
  // body_error.
  if (rc == CURLE_OK || transfer.stopped) return outcome;
  if (transfer.sink_error) {
    outcome.body_error = transfer.sink_error;
    return outcome;
  }
  const std::string text = errbuf[0] != '\0' ? errbuf : curl_api.easy_strerror(rc);
  // Status 0 means no HTTP answer arrived, which is the function's error. If a connection breaks
  // halfway through a 200 body, the outcome is returned with status 200 and body_error set.
  if (outcome.status == 0) return Fail("GET " + url + ": " + text);
  outcome.body_error = Error(text);
  return outcome;
}

}  // namespace quenlark::maintenance
