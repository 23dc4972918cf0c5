// The layers between the server and the handlers: the cross-origin layer in
// front of the router, client identification, the admin-token check, and the
// accessors of what they attach to a request. None keeps mutable state; all
// are safe to use from any number of threads at once.
#pragma once

#include <string>

#include "core/command.h"
#include "web/router.h"

namespace quenlark::web {

// Wraps the whole router. Allowed origins "*"; methods GET, POST, PUT,
// DELETE, PATCH, OPTIONS; request headers Authorization and Content-Type; no
// credentials, no exposed headers, no max age.
//  - OPTIONS with a non-empty Access-Control-Request-Method is a preflight:
//    answered 204 without a body and never routed. Vary gets "Origin,
//    Access-Control-Request-Method, Access-Control-Request-Headers". With an
//    Origin, an allowed method and only allowed headers (letter case
//    ignored), the answer carries Access-Control-Allow-Origin "*",
//    Access-Control-Allow-Methods (the requested method) and, when headers
//    were requested, Access-Control-Allow-Headers (them).
//  - Anything else: Vary gets "Origin"; with an Origin and an allowed method,
//    Access-Control-Allow-Origin "*"; then `next` handles it.
Handler WithCORS(Handler next);

// Client identification. The client IP is the host part of the peer
// address; from 127.0.0.1 or ::1 only, a non-empty X-Forwarded-For replaces
// it by its first comma-separated element (trimmed). In development mode
// only, a non-empty X-Test-MAC gives the MAC (normalised, not validated);
// otherwise the MAC is MACFromIP(runner, ip), possibly empty. Never refuses.
// `runner` must outlive the middleware; it runs `ip`/`arp` per request.
Middleware ClientIdentify(bool dev_mode, CommandRunner& runner);

// The admin-token check. Refusals are 401, Content-Type "application/json",
// body without a newline:
//   no or empty Authorization          {"error":"missing authorization header"}
//   not "<bearer, any case> <token>"   {"error":"invalid authorization format"}
//   token not valid for `secret`       {"error":"invalid or expired token"}
// On success the claims are attached to the request and `next` runs.
Middleware Auth(std::string secret);

// What client identification attached; empty text when it did not run.
std::string GetClientIP(const Request& req);
std::string GetClientMAC(const Request& req);

}  // namespace quenlark::web
