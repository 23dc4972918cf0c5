/*
 * Serves the portal to phones: its HTML pages, the answers to their connectivity probes, and the
 * JSON calls that sell, pause, resume and describe sessions. A phone is known by its MAC address;
 * the session, voucher, coin slot and free time calls answer 400 without one. Session state comes
 * from two places, the stored row and the session manager's memory, and where both exist the live
 * counters are laid over the row. Probe, captive and rate answers are made from memory on the I/O
 * thread, or the request is passed to a worker. Voucher and free time purchases write their
 * records inside the transaction that starts the session.
 */
#include "portal/portal_handler.h"

#include "portal/portal_texts.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "core/fleet_outbox.h"
#include "core/json_body.h"
#include "core/logger.h"
#include "core/network_validation.h"
#include "core/number.h"
#include "core/record_store.h"
#include "core/schema.h"
#include "core/storage_health.h"
#include "core/tokens.h"
#include "sessions/session_math.h"
#include "web/captive_redirect.h"
#include "web/middleware.h"

namespace quenlark {

namespace {

// The constructor loads these and LandingPage picks one by name; a page missing from this list
// would get the 500 answer of renderPage.
constexpr const char* kPageNames[] = {"landing.html", "status.html"};
// Devices asking for the two success pages compare the body with this text, so it must stay
// exactly as it is.
constexpr std::string_view kSuccessHtml = "<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>";

// Record members under the names page templates use: the JSON names with
// the first letter raised (amountPesos -> AmountPesos), nested records too.
Json TemplateNames(const Json& record) {
  // Arrays come back unchanged, so objects inside them keep their JSON names. That is why
  // LandingPage converts the rates one at a time before adding them to its list.
  if (!record.is_object()) return record;
  Json out = Json::object();
  for (const auto& [key, value] : record.items()) {
    std::string name = key;
    // toupper is undefined for negative values, which a plain char above 127 may be, hence the
    // cast. Only the first letter changes.
    if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    out[name] = TemplateNames(value);
  }
  return out;
}

// Plain text, since it is used when the page template itself is missing or fails to render.
void PlainServerError(web::Response& res) {
  res.Send(500, "text/plain; charset=utf-8", "Internal server error\n");
}

// Three outcomes: an error, no row, or a row. Should a phone have several active rows, the lowest
// id wins, so the page and GetSession describe the same session. Both callers treat an error as no
// session.
Result<std::optional<Session>> ActiveSessionRow(Database& db, const std::string& mac) {
  return SelectRecord<Session>(db, "WHERE mac = ? AND is_active = ? ORDER BY id LIMIT 1", {ToSql(mac), ToSql(true)});
}

// Whether a voucher still sells what it offered when it was looked up.
bool SameTerms(const Voucher& a, const Voucher& b) {
  // The limits are optional values, so an unset limit and a limit of 0 count as different terms
  // although either gives the session a 0.
  return a.durationMins == b.durationMins && a.pricePesos == b.pricePesos && a.speedLimitKbps == b.speedLimitKbps &&
         a.dataLimitMb == b.dataLimitMb;
}

// Shared by the page and the rates call, so both list the same rates in the same order.
Result<std::vector<TimerRate>> ActiveRates(Database& db) {
  return SelectRecords<TimerRate>(db, "WHERE is_active = ? ORDER BY sort_order ASC", {ToSql(true)});
}

}  // namespace

int64_t ParseFreeTimeMinutes(std::string_view text) {
  // "90" gives 90; "0", "-5" and text that is no integer give the default. No upper limit is
  // applied here.
  const auto minutes = ParseInteger(text);
  return minutes && *minutes >= 1 ? *minutes : kDefaultFreeTimeMinutes;
}

FreeTimeOffer ReadFreeTimeOffer(Database& db) {
  auto enabled = GetSetting(db, "free_time_enabled");
  // The stored text must be exactly "true"; any other text, or a setting that cannot be read,
  // means no offer.
  if (!enabled || *enabled != "true") return {};
  auto minutes = GetSetting(db, "free_time_minutes");
  // Minutes that cannot be read do not withdraw the offer: it stands with the default length.
  return {.enabled = true, .minutes = ParseFreeTimeMinutes(minutes ? *minutes : "")};
}

PortalHandler::PortalHandler(Database& db, SessionManager& session_mgr, BillingEngine& billing,
                             VoucherService& vouchers, Config& config, std::filesystem::path base_dir, web::Hub& hub,
                             WallClock now)
    : db_(db),
      sessionMgr_(session_mgr),
      billing_(billing),
      vouchers_(vouchers),
      config_(config),
      hub_(hub),
      now_(std::move(now)) {
  const std::filesystem::path folder = base_dir / "web" / "templates" / "portal";
  for (const char* name : kPageNames) {
    // Both pages are loaded over the same base. One that fails is left out of pages_ and answers
    // 500 later, while the other page and the JSON calls keep working.
    auto page = PageTemplate::Load(folder / "base.html", folder / name);
    if (!page) {
      DefaultLog().Warn("portal: failed to load template", {{"name", name}, {"error", page.error().message()}});
      continue;
    }
    pages_.emplace(name, std::move(*page));
  }
}

void PortalHandler::RegisterRoutes(web::RouteGroup& g) {
  // The handlers capture this object, so it must outlive the routes registered here.
  g.Get("/", [this](web::Request& q, web::Response& s) { LandingPage(q, s); });
  // Answered from memory on the I/O thread (each sends the request to a
  // worker where it would have to wait).
  g.Handle({"GET"}, "/api/captive", [this](web::Request& q, web::Response& s) { CaptiveApi(q, s); },
           web::Blocking::kNever);
  g.Get("/api/portal/session", [this](web::Request& q, web::Response& s) { GetSession(q, s); });
  g.Handle({"GET"}, "/api/portal/rates", [this](web::Request& q, web::Response& s) { GetRates(q, s); },
           web::Blocking::kNever);
  g.Post("/api/portal/voucher", [this](web::Request& q, web::Response& s) { RedeemVoucher(q, s); });
  g.Post("/api/portal/pause", [this](web::Request& q, web::Response& s) { PauseSession(q, s); });
  g.Post("/api/portal/resume", [this](web::Request& q, web::Response& s) { ResumeSession(q, s); });
  g.Post("/api/portal/insert-money", [this](web::Request& q, web::Response& s) { InsertMoney(q, s); });
  g.Post("/api/portal/claim-coinslot", [this](web::Request& q, web::Response& s) { ClaimCoinslot(q, s); });
  g.Get("/api/portal/coinslot", [this](web::Request& q, web::Response& s) { GetCoinslot(q, s); });
  g.Post("/api/portal/release-coinslot", [this](web::Request& q, web::Response& s) { ReleaseCoinslot(q, s); });
  g.Post("/api/portal/free-time", [this](web::Request& q, web::Response& s) { ClaimFreeTime(q, s); });
}

// Counts the phone's free sessions that began on today's local date; a query that fails or gives
// no integer counts as 0. At UTC+8 a claim at 00:30 is stored as 16:30 UTC of the day before,
// which is why the column is turned into a local date before comparing.
int64_t PortalHandler::freeSessionsToday(const std::string& mac) {
  // The stored local date, not SQLite's DATE(), which would move rows
  // started shortly after midnight to the previous (UTC) day.
  auto count = db_.QueryValue("SELECT COUNT(*) FROM sessions WHERE mac = ? AND type = ? AND " +
                                  LocalDateOf("started_at") + " = ?",
                              {ToSql(mac), ToSql("free"), ToSql(now_().LocalDate())});
  if (!count || !*count) return 0;
  const auto* n = std::get_if<int64_t>(&**count);
  return n ? *n : 0;
}

void PortalHandler::LandingPage(web::Request& req, web::Response& res) {
  // Checked before anything else, so a machine that is not set up yet shows no portal page.
  if (IsFirstBoot(db_)) return res.Redirect(302, "/setup");

  const std::string mac = web::GetClientMAC(req);
  bool has_session = false;
  Session session{};
  if (!mac.empty()) {
    auto row = ActiveSessionRow(db_, mac);
    // The stored row alone decides whether the page shows a session; the manager's copy only
    // brings its counters up to date. A failed query shows the landing page.
    if (row && *row) {
      has_session = true;
      session = std::move(**row);
      if (auto live = sessionMgr_.GetActiveByMAC(mac)) ApplyLiveCounters(*live, session);
    }
  }
  // An all-zero record when there is none: not the record's insert defaults.
  if (!has_session) session.isActive = false;

  Json rates = Json::array();
  bool sells_time = false, sells_data = false;
  // If the rates cannot be read the list stays empty and both flags stay false, and the page is
  // still rendered.
  if (auto rows = ActiveRates(db_)) {
    for (const auto& rate : *rows) {
      // The kind picks which of the two flags is raised, so SellsBoth needs at least one active
      // rate of each kind.
      const bool data_rate = KindOfRate(rate) == RateKind::kData;
      (data_rate ? sells_data : sells_time) = true;
      Json item = TemplateNames(ToJson(rate));
      // Added after the renaming, so it is spelled here the way templates read it.
      item["SellsData"] = data_rate;
      rates.push_back(std::move(item));
    }
  }

  const FreeTimeOffer offer = ReadFreeTimeOffer(db_);
  // The count is queried only when the offer is on and the phone is known. ClaimFreeTime tests the
  // same things again, because the page may have been open for a while.
  const bool free_available = offer.enabled && !mac.empty() && freeSessionsToday(mac) == 0;
  const auto active_users = static_cast<int64_t>(sessionMgr_.GetAllActive().size());

  // One copy taken in a single read, so the title, logo and switches below belong to the same
  // configuration.
  const PortalConfig portal = config_.Read([](const ConfigData& c) { return c.Portal; });

  Json data = Json::object();
  data["Config"] = SortedDict({{"Title", portal.Title},
                               {"Background", portal.Background},
                               {"Logo", portal.Logo},
                               {"ShowRates", portal.ShowRates},
                               {"ShowVoucher", portal.ShowVoucher},
                               {"ShowDataRates", portal.ShowDataRates}});
  data["PortalName"] = portal.Title;
  data["HasSession"] = has_session;
  // Present even without a session, so a template must go by HasSession and not by whether Session
  // is there.
  data["Session"] = TemplateNames(ToJson(session));
  data["Rates"] = std::move(rates);
  // Coins buy one kind at a time; with both on sale the customer picks.
  data["SellsBoth"] = sells_time && sells_data;
  // A data session's coins buy more data when data is on sale.
  data["AddsData"] = has_session && session.dataLimitBytes > 0 && sells_data;
  data["MAC"] = mac;
  data["FreeTimeAvailable"] = free_available;
  data["FreeTimeMinutes"] = offer.minutes;
  data["ActiveUsers"] = active_users;
  // What the first paint says before the script runs, in the phone's language.
  const PortalLang lang = ChoosePortalLang(req.Header("Cookie"), req.Header("Accept-Language"));
  data["Fil"] = lang == PortalLang::kFilipino;
  data["Lang"] = lang == PortalLang::kFilipino ? "fil" : "en";
  // The members set in this branch exist only with a session, and DataUsedUp only without one; a
  // template has to test HasSession before it reads them.
  if (has_session) {
    data["TimeLeft"] = ReadableTimeLeft(session.remainingSecs, lang);
    // Negative remaining time counts as 0, so the end shown is never earlier than now.
    data["EndsAt"] = ClockTimeOf(now_().AddSeconds(std::max<int64_t>(session.remainingSecs, 0)));
    // Paused because the phone left: the page says so, not "paused" alone.
    data["PausedAway"] = session.isPaused && session.pauseReason == PauseReasonName(PauseReason::kAway);
    data["HasDataLimit"] = session.dataLimitBytes > 0;
    data["DataUsedMB"] = MegabytesText(session.dataUsedBytes);
    // Without a limit this is 0 minus the bytes used, a negative number, so DataLeftMB has a
    // meaning only when HasDataLimit is true.
    data["DataLeftMB"] = MegabytesText(session.dataLimitBytes - session.dataUsedBytes);
    // The session's own speeds, else the machine's defaults it is shaped at.
    const BandwidthConfig defaults = config_.Read([](const ConfigData& c) { return c.Bandwidth; });
    data["SpeedDown"] = SpeedText(session.speedDownKbps > 0 ? session.speedDownKbps : defaults.DefaultDownKbps, lang);
    data["SpeedUp"] = SpeedText(session.speedUpKbps > 0 ? session.speedUpKbps : defaults.DefaultUpKbps, lang);
    // Compares the finished texts with the text for speed 0, which is what is left when neither
    // the session nor the defaults set a speed. One direction with a different text is enough to
    // count as limited.
    data["SpeedLimited"] = data["SpeedDown"] != SpeedText(0, lang) || data["SpeedUp"] != SpeedText(0, lang);
  } else {
    data["DataUsedUp"] = !mac.empty() && lastSessionUsedUpItsData(mac);
  }
  // Coins that bought nothing yet are the phone's, and it is told so.
  const double kept = billing_.KeptPesos(mac);
  data["HasKept"] = kept > 0;
  data["KeptPesos"] = PesosText(kept);
  // The plain-HTTP site the phone asked for before it was captured: offered
  // as a link once it is online, shown as text only.
  const std::string continue_url = web::ContinueURL(req.Query(web::kOriginalURLParam), lanAddress());
  data["ContinueURL"] = continue_url;
  data["ContinueHost"] = std::string(web::ContinueHost(continue_url));
  // A voucher card's QR code opens this page with its code typed in.
  std::string voucher;
  for (const char c : req.Query("voucher")) {
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Characters outside the alphabet are dropped and the first 20 others kept, so whatever the
    // query holds, the page receives nothing but voucher characters.
    if (kVoucherAlphabet.find(upper) != std::string_view::npos && voucher.size() < 20) voucher += upper;
  }
  data["VoucherCode"] = voucher;

  renderPage(res, has_session ? "status.html" : "landing.html", data);
}

// Tells the landing page whether data, not time, ended the last session. With a limit of 500
// bytes, 500 used gives true, and 499 used gives false even though the session is over. A failed
// query gives false.
bool PortalHandler::lastSessionUsedUpItsData(const std::string& mac) {
  // The phone's latest session: a newer purchase replaces the note.
  auto last = SelectRecord<Session>(db_, "WHERE mac = ? ORDER BY id DESC LIMIT 1", {ToSql(mac)});
  if (!last || !*last) return false;
  const Session& s = **last;
  // A limit of 0 means none; without that test each finished session without a limit would count
  // as used up, since its usage is at least 0.
  return !s.isActive && s.dataLimitBytes > 0 && s.dataUsedBytes >= s.dataLimitBytes;
}

// Read from the configuration at each call, so a changed LAN address shows up in the next portal
// link. The fallback keeps the links well formed when no address is set.
std::string PortalHandler::lanAddress() const {
  std::string lan_ip = config_.Read([](const ConfigData& c) { return c.Network.LAN.IP; });
  return lan_ip.empty() ? "10.0.0.1" : lan_ip;
}

void PortalHandler::renderPage(web::Response& res, const std::string& name, const Json& data) {
  auto page = pages_.find(name);
  if (page == pages_.end()) {
    DefaultLog().Error("portal: template not found", {{"template", name}});
    return PlainServerError(res);
  }
  // The whole page is rendered to a string before anything is sent, so a failure halfway still
  // gives a proper 500 and not a broken page.
  auto html = page->second->Render(data);
  if (!html) {
    DefaultLog().Error("portal: template render failed", {{"template", name}, {"error", html.error().message()}});
    return PlainServerError(res);
  }
  res.Send(200, "text/html; charset=utf-8", std::move(*html));
}

void PortalHandler::CaptivePortalDetect(web::Request& req, web::Response& res) {
  // Every phone probes often: its session (running or paused) is looked up
  // in memory, where the firewall's decisions come from, not in the database.
  // Online only while the session runs: a paused phone's browsing is held at
  // the portal, so its probes must say so too, as /api/captive does.
  std::optional<ActiveSession> session;
  // False means the request now belongs to a worker; nothing more may be written to the response
  // here.
  if (!lookUpSession(req, res, session)) return;
  // A redirect in place of the expected answer is what makes a phone open its sign-in page.
  if (!Running(session)) return res.Redirect(302, portalURL());

  const std::string& path = req.path;
  if (path == "/hotspot-detect.html" || path == "/library/test/success.html") {
    res.Send(200, "text/html", std::string(kSuccessHtml));
  } else if (path == "/generate_204" || path == "/gen_204") {
    // These probes look for an empty 204 answer, so no body is set.
    res.status = 204;
  } else if (path == "/connecttest.txt") {
    res.Send(200, "text/plain", "Microsoft Connect Test");
  } else if (path == "/ncsi.txt") {
    res.Send(200, "text/plain", "Microsoft NCSI");
  } else {
    // A path not listed above still reads as online, because the session test has already been
    // passed.
    res.status = 200;
    res.body = "success\n";
  }
}

// Reduces a looked-up session to a running one or to nothing. The probes and /api/captive both go
// through it, so they cannot disagree about a paused phone.
std::optional<ActiveSession> PortalHandler::Running(std::optional<ActiveSession> live) {
  // A paused session is held at the portal like no session: the phone's
  // traffic is captured until it resumes.
  if (!live || live->PausedAt) return std::nullopt;
  return live;
}

// Returns false when the lookup would have to wait on the I/O thread; the request is then sent to
// a worker and the caller must return at once. Returns true with an empty session when the phone
// has none, which is an answer and not a failure.
bool PortalHandler::lookUpSession(const web::Request& req, web::Response& res,
                                  std::optional<ActiveSession>& session) const {
  const std::string mac = web::GetClientMAC(req);
  if (mac.empty()) {
    // A request without a MAC has no session, and the manager is not asked.
    session.reset();
  } else if (!req.on_io_thread) {
    session = sessionMgr_.GetActiveByMAC(mac);
  } else if (auto found = sessionMgr_.TryGetActiveByMAC(mac)) {
    // Two layers: the outer one is empty when the manager could not answer at once, the inner one
    // when it answered that there is no session. Only the first sends the request to a worker.
    session = std::move(*found);
  } else {
    res.RunOnWorker();
    return false;
  }
  return true;
}

// Returns the text kept for the current commit count, or reads it anew. No value at all means the
// request went to a worker and the caller must return; a value holding an error means the read
// itself failed.
std::optional<Result<std::string>> PortalHandler::readKept(CommitKept& kept, const web::Request& req,
                                                           web::Response& res,
                                                           const std::function<Result<std::string>()>& read) {
  // Counted before reading: a commit the read may have missed changes it.
  const uint64_t commits = db_.Commits();
  if (auto fresh = kept.Fresh(commits)) return std::move(*fresh);
  // Reading could block the thread that serves other connections, so it is left to a worker.
  if (req.on_io_thread) {
    res.RunOnWorker();
    return std::nullopt;
  }
  auto text = read();
  // Kept under the count taken before the read. If that was 41 and a commit made it 42 meanwhile,
  // the text is filed under 41, the next call asks for 42 and reads again. Errors are not kept, so
  // the next request retries.
  if (text) kept.Keep(commits, *text);
  return text;
}

std::string PortalHandler::portalURL() const { return "http://" + lanAddress() + "/"; }

// Both lookups can hand the request to a worker, so they come before anything is written to the
// response.
void PortalHandler::CaptiveApi(web::Request& req, web::Response& res) {
  std::optional<ActiveSession> session;
  if (!lookUpSession(req, res, session)) return;
  const auto venue = readKept(venue_, req, res, [this]() -> Result<std::string> {
    // Since a failed read becomes an empty text and not an error, this lambda does not fail, and
    // the empty text is kept until the next commit.
    return GetSetting(db_, kVenueInfoURLSetting).value_or("");  // unset or unreadable: none
  });
  if (!venue) return;
  const auto live = Running(session);
  const bool running = live.has_value();
  Json answer = Json::object();
  // A paused phone is told it is captive, although its session still exists.
  answer["captive"] = !running;
  answer["user-portal-url"] = portalURL();
  answer["can-extend-session"] = true;
  // The owner's page about the shop, which phones offer in their Wi-Fi details.
  if (*venue && !(*venue)->empty()) answer["venue-info-url"] = **venue;
  if (running) {
    answer["seconds-remaining"] = std::max<int64_t>(live->RemainingSecs, 0);
    // Sent only when there is a limit, since 0 here would say the data is used up. Usage can pass
    // the limit between checks: 1200 used of 1000 is reported as 0, not -200.
    if (live->DataLimit > 0) answer["bytes-remaining"] = std::max<int64_t>(live->DataLimit - live->DataUsed, 0);
  }
  // Phones ask again whenever they wonder; a stored answer would be wrong.
  res.headers.Set("Cache-Control", "no-store");
  res.Send(200, "application/captive+json", answer.dump() + "\n");
}

void PortalHandler::GetSession(web::Request& req, web::Response& res) {
  const std::string mac = web::GetClientMAC(req);
  if (mac.empty()) return web::WriteError(res, 400, "unable to identify client");

  auto row = ActiveSessionRow(db_, mac);
  // A failed query gets the same answer as no session.
  if (!row || !*row) return web::writeJSON(res, 200, SortedDict({{"active", false}, {"session", nullptr}}));
  Session& session = **row;

  int64_t remaining = session.remainingSecs;
  // Three sources for the time left: the manager's count when it holds the session, the stored
  // count for a paused row it does not hold, and otherwise the row's own times.
  if (auto live = sessionMgr_.GetActiveByMAC(mac)) {
    remaining = live->RemainingSecs;
    ApplyLiveCounters(*live, session);
  } else if (!session.isPaused && !session.pausedAt) {
    // Whole seconds each, truncated toward zero, as the row's times allow.
    const int64_t span = (session.expiresAt.UnixNanos() - session.startedAt.UnixNanos()) / 1'000'000'000;
    // Started at 10:00, ending at 11:00 and asked at 10:20, this gives 3600 - 1200 = 2400 seconds.
    // Past the end the difference is negative and becomes 0.
    const int64_t elapsed = (now_().UnixNanos() - session.startedAt.UnixNanos()) / 1'000'000'000;
    remaining = std::max<int64_t>(span - elapsed, 0);
  }
  // When the time was worked out from the row's times, the session object still carries the stored
  // count, so remainingSecs at the top level is the one to read.
  web::writeJSON(res, 200, SortedDict({{"active", true}, {"remainingSecs", remaining}, {"session", ToJson(session)}}));
}

// Returns the encoded body, not the records, so that what readKept stores can be sent without
// encoding it again.
Result<std::string> PortalHandler::readRates() {
  auto rates = ActiveRates(db_);
  if (!rates) return std::unexpected(rates.error());
  Json list = Json::array();
  for (const auto& rate : *rates) list.push_back(ToJson(rate));
  auto body = web::JSONBody(list);
  if (!body) return Fail("encode rates");
  return std::move(*body);
}

void PortalHandler::GetRates(web::Request& req, web::Response& res) {
  auto body = readKept(rates_, req, res, [this] { return readRates(); });
  // The outer test is for a request passed to a worker, which needs no answer here; the inner one
  // below is for a failed read, which does.
  if (!body) return;
  if (!*body) {
    return web::WriteFailure(res, body->error(), "portal: failed to fetch rates", "failed to fetch rates");
  }
  res.Send(200, "application/json", std::move(**body));
}

// Any difference in the count makes the text stale, whatever the commit touched. The copy is made
// under the lock, so a Keep on another thread cannot change it midway.
std::optional<std::string> CommitKept::Fresh(uint64_t commits) const {
  MutexLock lock(mu_);
  if (!kept_ || kept_->first != commits) return std::nullopt;
  return kept_->second;
}

void CommitKept::Keep(uint64_t commits, std::string text) {
  MutexLock lock(mu_);
  // Replaces whatever was kept. A slow reader may put an older count over a newer one; Fresh then
  // sees a mismatch, which costs one more read but gives no stale answer.
  kept_.emplace(commits, std::move(text));
}

// The function is replaced without a lock, so set it before requests are served. While none is
// set, purchases are accepted.
void PortalHandler::RefusePurchasesUnless(std::function<bool()> accepts) { acceptsPurchases_ = std::move(accepts); }

// When it returns true the 503 has been written and the caller must return. Callers ask before
// they take a voucher, a slot claim or a free session.
bool PortalHandler::refusedPurchase(web::Response& res, const std::string& mac) const {
  if (!acceptsPurchases_ || acceptsPurchases_()) return false;
  DefaultLog().Debug("portal: purchase refused, storage cannot take writes", {{"mac", mac}});
  web::WriteError(res, 503, kPurchasesRefusedMessage);
  return true;
}

void PortalHandler::RedeemVoucher(web::Request& req, web::Response& res) {
  const std::string mac = web::GetClientMAC(req);
  if (mac.empty()) return web::WriteError(res, 400, "unable to identify client");
  if (refusedPurchase(res, mac)) return;
  std::string code;
  JsonBody body(req.body);
  body.Text("code", code);
  if (!body.ok()) return web::WriteError(res, 400, kInvalidRequestBody);
  if (code.empty()) return web::WriteError(res, 400, "voucher code is required");

  // The voucher's terms decide the session; the marking, the sale and the
  // time then commit together, so a crash never leaves a used voucher
  // without its time.
  auto voucher = vouchers_.Offer(code);
  // Holds a refusal that concerns the voucher itself, to tell it apart from a session that failed
  // to start for another reason; the two are reported differently.
  std::optional<Error> refusal;
  if (voucher) {
    const auto speed = static_cast<int32_t>(voucher->speedLimitKbps.value_or(0));
    // The session is sized from this copy before the transaction runs, so the row redeemed inside
    // it must be compared with the same copy.
    const Voucher offered = *voucher;
    auto started = sessionMgr_.StartSessionSecs(
        {.mac = mac,
         .ip = web::GetClientIP(req),
         .secs = SecondsOfMinutes(offered.durationMins),
         .type = SessionType::kVoucher,
         .upKbps = speed,
         .downKbps = speed,
         .dataLimitBytes = BytesOfMB(offered.dataLimitMb.value_or(0)),
         .alsoInTransaction = [&](Connection& conn) -> Result<void> {
           auto redeemed = vouchers_.RedeemIn(conn, code, mac);
           // The error is both stored for the answer below and returned, which makes the session
           // start fail.
           if (!redeemed) return std::unexpected(*(refusal = redeemed.error()));
           // Offered at 60 minutes and edited to 30 before the redemption, the voucher would start
           // a session of the wrong length; the conflict stops it and the customer can try again.
           if (!SameTerms(*redeemed, offered)) {
             refusal = Error("voucher changed while it was redeemed; try again", ErrorKind::kConflict);
             return std::unexpected(*refusal);
           }
           Transaction tx{.type = "voucher",
                          .amountPesos = offered.pricePesos,
                          .durationMins = offered.durationMins,
                          .dataMb = offered.dataLimitMb.value_or(0),
                          .referenceId = offered.code,
                          .mac = mac,
                          .status = "completed"};
           return BillingEngine::RecordTransaction(conn, tx, now_());
         }});
    // The start failed although the callback refused nothing, so the cause lies with the session
    // and not the voucher.
    if (!started && !refusal) {
      return web::WriteFailure(res, started.error(), "portal: failed to start session after voucher redemption",
                               "voucher redeemed but failed to start session", {{"mac", mac}});
    }
  } else {
    refusal = voucher.error();
  }
  if (refusal) {
    return web::WriteFailure(res, *refusal, "portal: voucher redemption failed", "failed to redeem voucher",
                             {{"mac", mac}, {"code", code}});
  }
  DefaultLog().Info("portal: voucher redeemed and session started",
                    {{"mac", mac}, {"code", code}, {"durationMins", voucher->durationMins}});
  // A data voucher reads as its megabytes first on the phone.
  web::writeJSON(res, 200,
                 SortedDict({{"dataMb", voucher->dataLimitMb.value_or(0)},
                             {"durationMins", voucher->durationMins},
                             {"success", true}}));
}

void PortalHandler::PauseSession(web::Request& req, web::Response& res) {
  const std::string mac = web::GetClientMAC(req);
  if (mac.empty()) return web::WriteError(res, 400, "unable to identify client");
  // No check for a session is made here; the manager's result decides, and its error becomes the
  // answer.
  if (auto paused = sessionMgr_.PauseSession(mac, PauseReason::kCustomer); !paused) {
    return web::WriteFailure(res, paused.error(), "portal: pause failed", "failed to pause session", {{"mac", mac}});
  }
  DefaultLog().Info("portal: session paused", {{"mac", mac}});
  web::writeJSON(res, 200, SortedDict({{"success", true}}));
}

void PortalHandler::ResumeSession(web::Request& req, web::Response& res) {
  const std::string mac = web::GetClientMAC(req);
  if (mac.empty()) return web::WriteError(res, 400, "unable to identify client");
  // As with pausing, the manager alone decides whether there is something to resume.
  if (auto resumed = sessionMgr_.ResumeSession(mac, PauseReason::kCustomer); !resumed) {
    return web::WriteFailure(res, resumed.error(), "portal: resume failed", "failed to resume session",
                             {{"mac", mac}});
  }
  DefaultLog().Info("portal: session resumed", {{"mac", mac}});
  web::writeJSON(res, 200, SortedDict({{"success", true}}));
}

// For a phone adding to a session it already has; ClaimCoinslot also serves one that is buying its
// first.
void PortalHandler::InsertMoney(web::Request& req, web::Response& res) {
  claimCoinslot(req, res, /*require_session=*/true, "portal: client claimed coinslot");
}

void PortalHandler::ClaimCoinslot(web::Request& req, web::Response& res) {
  claimCoinslot(req, res, /*require_session=*/false, "portal: coinslot claimed");
}

// Checks everything in the request before it touches the slot, so a bad choice or an unknown slot
// leaves the current claim as it was.
void PortalHandler::claimCoinslot(web::Request& req, web::Response& res, bool require_session,
                                  std::string_view log_msg) {
  const std::string mac = web::GetClientMAC(req);
  if (mac.empty()) return web::WriteError(res, 400, "unable to identify client");
  if (require_session && !sessionMgr_.GetActiveByMAC(mac)) return web::WriteError(res, 400, "no active session");
  // What the customer chose to buy, when the page offered both.
  std::optional<RateKind> buys;
  // Which slot the customer is at, where the machine has units.
  std::string slot;
  // The body is optional: without one, no kind is chosen and the empty slot name stands for the
  // machine's own slot.
  if (!req.body.empty()) {
    std::string chosen;
    JsonBody body(req.body);
    body.Text("buys", chosen);
    body.Text("slot", slot);
    if (!body.ok()) return web::WriteError(res, 400, kInvalidRequestBody);
    buys = ParseRateKind(chosen);
    // An empty choice is allowed and leaves buys unset; a word that names no kind is refused, so
    // coins are not counted towards something the customer did not pick.
    if (!chosen.empty() && !buys) return web::WriteError(res, 400, "buys must be \"time\" or \"data\"");
  }
  if (!slot.empty()) {
    const Json slots = slots_ ? slots_(mac) : Json::array();
    // An entry without a slot name reads as empty and cannot match, since the requested name is
    // not empty here. Where no slot list is provided, any name is refused.
    if (std::ranges::none_of(slots, [&](const Json& s) { return s.value("slot", "") == slot; })) {
      return web::WriteError(res, 400, "no such coin slot");
    }
  }
  // Asked before the claim, so a slot is not held for coins whose purchase could not be stored.
  if (refusedPurchase(res, mac)) return;

  if (auto claimed = billing_.SetPendingClient(mac, web::GetClientIP(req), buys, slot); !claimed) {
    if (!claimed.error().Is(ErrorKind::kConflict)) {
      return web::WriteFailure(res, claimed.error(), "portal: coin slot claim failed", "failed to claim the coin slot");
    }
    // The customer at the slot keeps it; this phone learns when it is free.
    const int64_t secs_left = std::max<int64_t>(billing_.Slot(slot).secsLeft, 1);
    DefaultLog().Info("portal: coin slot claim refused, in use", {{"mac", mac}, {"secsLeft", secs_left}});
    // The wait is raised to at least 1 second, because the other claim may lapse between the
    // refusal and the reading of the slot, and "free in 0 s" would contradict the 409.
    return web::writeJSON(res, 409,
                          SortedDict({{"error", claimed.error().message() + "; free in " +
                                                    std::to_string(secs_left) + " s"},
                                      {"secsLeft", secs_left}}));
  }
  DefaultLog().Info(log_msg, {{"mac", mac}, {"slot", slot}});
  web::writeJSON(res, 200, SortedDict({{"success", true}}));
}

void PortalHandler::ReleaseCoinslot(web::Request& req, web::Response& res) {
  const std::string mac = web::GetClientMAC(req);
  if (mac.empty()) return web::WriteError(res, 400, "unable to identify client");
  // Asking again after the claim lapsed is no error: the slot is not this phone's either way.
  const bool released = billing_.ReleaseSlot(mac);
  DefaultLog().Info("portal: coin slot released", {{"mac", mac}, {"released", released}});
  web::writeJSON(res, 200, SortedDict({{"released", released}, {"success", true}}));
}

// The viewer learns whether the slot is its own or someone else's, but not the holder's MAC. A
// free slot has no secsLeft.
Json CoinSlotView(const CoinSlotState& slot, const std::string& viewer) {
  if (slot.holder.empty()) return SortedDict({{"state", "free"}});
  return SortedDict({{"state", slot.holder == viewer ? "yours" : "busy"}, {"secsLeft", slot.secsLeft}});
}

void PortalHandler::GetCoinslot(web::Request& req, web::Response& res) {
  const std::string mac = web::GetClientMAC(req);
  if (mac.empty()) return web::WriteError(res, 400, "unable to identify client");
  // The slot this phone is at, else the machine's own.
  const std::string slot = billing_.SlotHeldBy(mac).value_or("");
  Json view = CoinSlotView(billing_.Slot(slot), mac);
  view["keptPesos"] = billing_.KeptPesos(mac);
  // The list is added only where there is more than one slot to choose from; with one, the page
  // gets the single view alone.
  if (const Json slots = slots_ ? slots_(mac) : Json::array(); slots.size() > 1) {
    view["slots"] = slots;
    view["slot"] = slot;
  }
  // Members were added after the view was built, so the keys are put in order again.
  SortKeys(view);
  web::writeJSON(res, 200, view);
}

void PortalHandler::ForwardBillingEvents() {
  // The callback keeps a reference to the hub and not to this handler, so the hub must outlive the
  // billing engine's use of it.
  billing_.SetEventCallback([&hub = hub_](const std::string& event, const std::string& mac, const Json& data) {
    // Tested before the empty MAC case: here the MAC is the holder's, and an empty one means the
    // slot is free. In the other order that news would go to the admin pages and the phones would
    // go on showing the slot as busy.
    if (event == EventName(Event::kCoinSlotState)) {
      const CoinSlotState slot{.holder = mac, .secsLeft = data.value("secsLeft", int64_t{0})};
      // A unit's slot is named, so a page follows only the slot it is at.
      const std::string name = data.value("slot", "");
      // The view is built for each viewer, since the same event reads "yours" on one phone and
      // "busy" on the others.
      hub.BroadcastToEveryPortal(event, [&](const std::string& viewer) {
        Json view = CoinSlotView(slot, viewer);
        if (!name.empty()) view["slot"] = name;
        return view;
      });
    } else if (mac.empty()) {
      // An event without a phone concerns the machine, so it goes to the admin pages.
      hub.BroadcastToAdmin(event, data);
    } else {
      hub.BroadcastToPortal(mac, event, data);
    }
  });
}

// The tests run from the general to the particular: the offer, today's claims, a session already
// running, then storage. A phone with a session is refused, so free time does not replace time
// that was paid for.
void PortalHandler::ClaimFreeTime(web::Request& req, web::Response& res) {
  const std::string mac = web::GetClientMAC(req);
  if (mac.empty()) return web::WriteError(res, 400, "unable to identify client");

  const FreeTimeOffer offer = ReadFreeTimeOffer(db_);
  if (!offer.enabled) return web::WriteError(res, 403, "free time is not enabled");
  if (freeSessionsToday(mac) > 0) return web::WriteError(res, 409, "free time already claimed today");
  if (sessionMgr_.GetActiveByMAC(mac)) return web::WriteError(res, 409, "you already have an active session");
  if (refusedPurchase(res, mac)) return;

  // The sale event, at price 0, is recorded through the session's own transaction, so a failure to
  // record it also fails the start.
  auto started = sessionMgr_.StartSessionSecs(
      {.mac = mac, .ip = web::GetClientIP(req), .secs = SecondsOfMinutes(offer.minutes), .type = SessionType::kFree,
       .alsoInTransaction = [&](Connection& conn) {
         return RecordFleetEvent(conn, fleet_event::kSale, FleetSaleData("free", 0, offer.minutes, 0), now_());
       }});
  if (!started) {
    return web::WriteFailure(res, started.error(), "portal: failed to start free time session",
                             "failed to start session: " + started.error().message(), {{"mac", mac}});
  }
  DefaultLog().Info("portal: free time claimed", {{"mac", mac}, {"minutes", offer.minutes}});
  web::writeJSON(res, 200, SortedDict({{"durationMins", offer.minutes}, {"success", true}}));
}

}  // namespace quenlark
