// HTTP GET for the updater (libcurl). Downloaded code must not run
// unchecked, so:
//   - https always verifies the server's certificate and host name;
//   - plain http is accepted only for a loopback host (127.0.0.0/8, ::1,
//     "localhost"), for local testing; any other http URL, and any other
//     scheme, is refused before a connection is made;
//   - redirects are followed only to https.
// A request gets a connect time-out and a stall time-out (less than one byte
// a second for `stall` ends it), so a dead network ends in an error instead
// of hanging.
//
// Thread-safety: Fetch may run on any number of threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quenlark::maintenance {

struct FetchLimits {
  std::chrono::seconds connect{15};
  std::chrono::seconds stall{60};
};

// How a request ended when it got an answer.
struct FetchOutcome {
  long status = 0;
  // Set when the transfer broke after the status arrived (the body is
  // incomplete), or when on_body refused a piece.
  std::optional<Error> body_error;
};

// Called with the final status before the first piece of a non-empty body;
// returning false stops the transfer without reading the body (FetchOutcome
// then has no body_error). Callers still check FetchOutcome::status, which
// is set whether or not the body was empty.
using StatusCheck = std::function<bool(long status)>;
// Receives the body in pieces; an error stops the transfer and becomes
// FetchOutcome::body_error.
using BodySink = std::function<Result<void>(std::string_view bytes)>;

// GETs `url`. Error (no answer at all): the URL is refused, or the request
// failed (DNS, connection, TLS, time-out), with curl's description.
[[nodiscard]] Result<FetchOutcome> Fetch(const std::string& url, const FetchLimits& limits,
                                         const StatusCheck& on_status, const BodySink& on_body);

// Checks the URL rules above without fetching. Error: why it is refused.
[[nodiscard]] Result<void> CheckFetchURL(const std::string& url);

}  // namespace quenlark::maintenance
