/*
 * Turns raw request headers and numbers into the short strings the portal pages show.
 * ChoosePortalLang settles the language first, since ReadableTimeLeft and SpeedText take it as an
 * argument; the other formatters are independent of language. Amounts of time, data and speed are
 * cut down rather than rounded up, and negative input is treated as zero. Nothing is stored
 * between calls.
 */
#include "portal/portal_texts.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace quenlark {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is defined only for unsigned char values and EOF, so without the inner cast a
  // header byte above 127 could reach it as a negative number.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The primary subtag of a language range ("fil-PH" -> "fil").
std::string Primary(std::string_view range) { return Lower(range.substr(0, range.find('-'))); }

bool IsFilipino(const std::string& primary) { return primary == "fil" || primary == "tl"; }

// The q of one Accept-Language entry's parameters (";q=0.8"); 1 without
// one, 0 when it does not parse.
double Quality(std::string_view params) {
  const auto at = params.find("q=");
  if (at == std::string_view::npos) return 1.0;
  // strtod needs a terminated string, which a slice of the header is not, hence the copy.
  std::string digits(Trim(params.substr(at + 2)));
  char* end = nullptr;
  const double q = std::strtod(digits.c_str(), &end);
  // When strtod consumes nothing, end still points at the start and the entry gets 0, so it can
  // never win in ChoosePortalLang. Out-of-range numbers are pulled into 0 to 1.
  return end == digits.c_str() ? 0.0 : std::clamp(q, 0.0, 1.0);
}

}  // namespace

PortalLang ChoosePortalLang(std::string_view cookie_header, std::string_view accept_language) {
  // Cookie: "a=1; lang=fil; b=2".
  for (std::string_view rest = cookie_header; !rest.empty();) {
    const auto semi = rest.find(';');
    const std::string_view pair = Trim(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    // The match is exact and case-sensitive; a lang cookie with another value is passed over and
    // the choice falls through to Accept-Language.
    if (pair == "lang=fil") return PortalLang::kFilipino;
    if (pair == "lang=en") return PortalLang::kEnglish;
  }
  PortalLang best = PortalLang::kEnglish;
  // Starting at 0 with a strict comparison means an entry with q=0 is never chosen. For "en;q=0.8,
  // fil-PH;q=0.9, tl;q=0.9", en leads at 0.8, fil replaces it at 0.9, and tl only ties.
  double best_q = 0.0;
  for (std::string_view rest = accept_language; !rest.empty();) {
    const auto comma = rest.find(',');
    const std::string_view entry = Trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    const auto semi = entry.find(';');
    const std::string primary = Primary(Trim(entry.substr(0, semi)));
    const double q = semi == std::string_view::npos ? 1.0 : Quality(entry.substr(semi + 1));
    // Entries of equal q keep the phone's order: only a strictly higher q wins.
    if ((IsFilipino(primary) || primary == "en") && q > best_q) {
      best = IsFilipino(primary) ? PortalLang::kFilipino : PortalLang::kEnglish;
      best_q = q;
    }
  }
  return best;
}

std::string ReadableTimeLeft(int64_t secs, PortalLang lang) {
  const bool fil = lang == PortalLang::kFilipino;
  secs = std::max<int64_t>(secs, 0);
  if (secs < 60) return std::to_string(secs) + (fil ? " seg" : " sec");
  const int64_t hours = secs / 3600;
  const int64_t mins = secs % 3600 / 60;
  std::string out;
  if (hours > 0) out = std::to_string(hours) + (fil ? " oras" : hours == 1 ? " hr" : " hrs");
  // Zero minutes are dropped after full hours: 7500 s gives "2 hrs 5 min", 3600 s just "1 hr".
  if (mins > 0 || hours == 0) out += (out.empty() ? "" : " ") + std::to_string(mins) + " min";
  return out;
}

std::string ClockTimeOf(const Time& t) {
  constexpr int64_t kDay = 86'400;
  // The second modulo handles negative sums, since % keeps the sign in C++: -3600 becomes 82800,
  // which is 11:00 PM of the day before.
  const int64_t local = ((t.UnixSeconds() + t.OffsetSeconds()) % kDay + kDay) % kDay;
  const int64_t hour24 = local / 3600;
  // Hours 0 and 12 both print as 12; AM or PM tells them apart.
  const int64_t hour12 = hour24 % 12 == 0 ? 12 : hour24 % 12;
  char text[16];
  std::snprintf(text, sizeof text, "%lld:%02lld %s", static_cast<long long>(hour12),
                static_cast<long long>(local % 3600 / 60), hour24 < 12 ? "AM" : "PM");
  return text;
}

std::string MegabytesText(int64_t bytes) {
  const double mb = static_cast<double>(std::max<int64_t>(bytes, 0)) / 1'048'576.0;
  char text[32];
  // Truncated, not rounded: "left" must never show more than there is.
  if (mb < 10) {
    // Cutting at tenths first matters because %.1f rounds: 9.97 would print as "10.0", but becomes
    // 99 tenths and prints "9.9".
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(static_cast<int64_t>(mb * 10)) / 10);
  } else {
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(mb));
  }
  return text;
}

std::string SpeedText(int64_t kbps, PortalLang lang) {
  if (kbps <= 0) return lang == PortalLang::kFilipino ? "walang limit" : "no limit";
  if (kbps < 1000) return std::to_string(kbps) + " kbps";
  const int64_t tenths = kbps / 100;  // rounded down: never more than the line gives
  std::string out = std::to_string(tenths / 10);
  // A zero tenth is left out: 1550 kbps is 15 tenths, "1.5 Mbps"; 1050 kbps is 10 tenths, "1
  // Mbps".
  if (tenths % 10 != 0) out += "." + std::to_string(tenths % 10);
  return out + " Mbps";
}

std::string PesosText(double pesos) {
  // Rounding to whole centavos absorbs binary fractions: 19.99 * 100 falls just below 1999, and
  // truncation would lose a centavo.
  const auto centavos = static_cast<long long>(std::llround(std::max(pesos, 0.0) * 100));
  char text[32];
  if (centavos % 100 == 0) {
    std::snprintf(text, sizeof text, "%lld", centavos / 100);
  } else {
    std::snprintf(text, sizeof text, "%lld.%02lld", centavos / 100, centavos % 100);
  }
  return text;
}

}  // namespace quenlark
