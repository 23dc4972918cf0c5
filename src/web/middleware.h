// The layers between the server and the handlers: the cross-origin layer in
// front of the router, client identification, the admin-token check, and the
// accessors of what they attach to a request. None keeps mutable state; all
// are safe to use from any number of threads at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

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
// The first-boot wizard and the owner's side (the admin API, its WebSocket
// and the admin app, which is served from this machine) never get CORS
// headers, nor an allowing preflight answer: a page of another site can
// neither read their answers nor send them a request with a token.
inline constexpr std::string_view kSetupPath = "/setup";
bool SameOriginOnly(std::string_view path);
Handler WithCORS(Handler next);

// On the admin API ("/api/admin" and below), a request with a body must
// send it as "application/json" (parameters such as charset allowed), except
// on `upload_paths`; anything else is answered 415 without reaching the
// router. A form or a text/plain post, which a browser sends from any site
// without asking, so never reaches the login.
Handler JsonBodiesOnly(Handler next, std::vector<std::string> upload_paths);

// True when the request carries no Origin or one whose host and port are the
// request's own Host: a page of this machine, not a page of another site
// posting on the owner's behalf.
bool SameOrigin(const Request& req);

// The secret admin tokens are signed with, read at every check: when the
// source changes it (a password change rotates it), every token signed
// before is refused at once. Fixed texts serve tests and fixed set-ups.
class TokenSecret {
 public:
  TokenSecret(std::string fixed) : source_([fixed = std::move(fixed)] { return fixed; }) {}
  TokenSecret(const char* fixed) : TokenSecret(std::string(fixed)) {}
  explicit TokenSecret(std::function<std::string()> source) : source_(std::move(source)) {}

  std::string Current() const { return source_(); }

 private:
  std::function<std::string()> source_;
};

// Client identification. The client IP is the host part of the peer
// address; from 127.0.0.1 or ::1 only, a non-empty X-Forwarded-For replaces
// it by its first comma-separated element (trimmed). In development mode
// only, a non-empty X-Test-MAC gives the MAC (normalised, not validated);
// otherwise the MAC is the kernel's neighbour entry for the IP, read over
// netlink (KernelNeighbourMAC), possibly empty. Only when netlink cannot be
// used, or with NeighbourSource::kTools, is it MACFromIP(runner, ip): the
// `ip`/`arp` processes. Never refuses. `runner` must outlive the middleware.
// The kernel's answers are kept until the kernel announces a change of the
// entry (NeighbourCache, one per middleware).
// `identified`, when set, hears every client with both a MAC and an IP
// before the handler runs (the sessions follow a phone's new address).
// `settled`, when set, tells without blocking whether `identified` would do
// nothing for a client.
// On an I/O thread (Request::on_io_thread) the middleware itself never
// blocks: a client that needs the tools, or that `identified` would act on
// (any client, without `settled`), is sent to a worker (RunOnWorker). It can
// therefore head a group registered with Blocking::kNever.
enum class NeighbourSource {
  kKernel,  // netlink, the tools only when it fails
  kTools,   // the tools always (tests that script their output)
};
using ClientSeen = std::function<void(const std::string& mac, const std::string& ip)>;
using ClientSettled = std::function<bool(const std::string& mac, const std::string& ip)>;
Middleware ClientIdentify(bool dev_mode, CommandRunner& runner, NeighbourSource source = NeighbourSource::kKernel,
                          ClientSeen identified = {}, ClientSettled settled = {});

// The admin-token check. Refusals are 401, Content-Type "application/json",
// body without a newline:
//   no or empty Authorization          {"error":"missing authorization header"}
//   not "<bearer, any case> <token>"   {"error":"invalid authorization format"}
//   token not valid for the secret     {"error":"invalid or expired token"}
// On success the claims are attached to the request and `next` runs.
Middleware Auth(TokenSecret secret);

// True when the request carries "Authorization: Bearer <token>" with a token
// valid for the secret (the check of Auth, without answering).
bool HasValidToken(const Request& req, const TokenSecret& secret);

// The server's body policy: GET and HEAD carry no body; any other request a
// small one (kSmallBodyLimit, every JSON body fits); a POST to one of
// `upload_paths` with a valid admin token up to `upload_limit`, streamed to
// a file, so that only the owner can make the server store a large body.
inline constexpr size_t kSmallBodyLimit = 64 * 1024;
BodyPolicy BodyAllowances(TokenSecret secret, std::vector<std::string> upload_paths, size_t upload_limit);

// What client identification attached; empty text when it did not run.
std::string GetClientIP(const Request& req);
std::string GetClientMAC(const Request& req);

}  // namespace quenlark::web
