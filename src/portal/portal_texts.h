// What the portal pages say before their script runs: the customer's
// language, a readable time left, the local clock time a session ends and
// data amounts in megabytes. Pure functions of their arguments; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/time.h"

namespace quenlark {

enum class PortalLang { kEnglish, kFilipino };

// The page language: the "lang" cookie the page's switch sets ("fil" or
// "en") wins; otherwise the first of the phone's Accept-Language entries,
// by preference (q), that is Filipino ("fil", "tl", with any region) or
// English; English when neither is asked for.
PortalLang ChoosePortalLang(std::string_view cookie_header, std::string_view accept_language);

// "2 hrs 5 min", "45 min", "30 sec" (English); "2 oras 5 min", "45 min",
// "30 seg" (Filipino). Whole minutes from one minute up, rounded down.
std::string ReadableTimeLeft(int64_t secs, PortalLang lang);

// The wall-clock time of `t` in its own offset, 12-hour: "3:45 PM".
std::string ClockTimeOf(const Time& t);

// Bytes as megabytes of 1,048,576 bytes with one decimal below 10 MB and
// none from 10 MB up: "0.5", "9.9", "120". Negative counts as 0.
std::string MegabytesText(int64_t bytes);

// A line speed in kbit/s: "512 kbps" below 1,000; Mbps from 1,000 up, with
// one decimal when it has one ("1.5 Mbps", "5 Mbps", rounded down); "no
// limit" ("walang limit") for 0 or less.
std::string SpeedText(int64_t kbps, PortalLang lang);

// Pesos as the pages write them: "1", "2.50" (whole centavos).
std::string PesosText(double pesos);

}  // namespace quenlark
