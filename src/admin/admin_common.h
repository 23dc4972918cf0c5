// Conventions shared by every admin operation: the success answer, path
// variables, pagination and the decimal texts of query parameters and
// settings. Handlers answer their own errors; these helpers write the
// answer only where they say so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "core/database.h"
#include "core/json_text.h"
#include "core/record_store.h"
#include "web/http.h"

namespace quenlark::admin {

// The most data a rate, a voucher or an extension may carry (1 TiB), so
// that no byte count can overflow.
inline constexpr int64_t kMaxDataMb = 1 << 20;

// The clients that are customers: trusted devices are the owner's own and
// have their own list. A WHERE clause over the clients table.
inline constexpr char kCustomerClients[] = "WHERE mac NOT IN (SELECT mac FROM trusted_devices)";

// {"success":"true"}: admin answers carry success as text.
void WriteSuccess(web::Response& res);
// 400 "invalid request body".
void WriteInvalidBody(web::Response& res);

// The fault of a text the owner typed ("<what> contains a control
// character", "<what> is not valid UTF-8", "<what> must be at most <n>
// characters"), or "" when it is fine.
std::string OwnerTextFault(std::string_view what, size_t max_chars, std::string_view text);

// The path variable {mac} when it passes the MAC check, unchanged (not
// normalised); otherwise answers 400 "invalid MAC address" and gives nullopt.
std::optional<std::string> PathMAC(const web::Request& req, web::Response& res);

// The path variable {id} as an unsigned decimal; otherwise answers 400 with
// `error_text` ("invalid rate ID", ...) and gives nullopt.
std::optional<int64_t> PathID(const web::Request& req, web::Response& res, std::string_view error_text);

// Query `page` (default 1; not a decimal or below 1 gives 1) and `limit`
// (default 25; not a decimal or outside 1..100 gives 25).
struct Pagination {
  int64_t page = 1;
  int64_t limit = 25;
  // limit x (page - 1), saturated (a huge page reads past the end).
  int64_t Offset() const {
    return page - 1 > INT64_MAX / limit ? INT64_MAX : limit * (page - 1);
  }
};
Pagination parsePagination(const web::Request& req);

// {<list_name>: items, "limit", "page", "total"}.
Json PageAnswer(const std::string& list_name, Json items, int64_t total, const Pagination& page);

// Records in their JSON forms, as a list.
template <class R>
Json JsonList(const std::vector<R>& records) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(ToJson(r));
  return out;
}

// The integer a counting query gives; 0 when it fails.
int64_t CountOrZero(Database& db, std::string_view sql, const SqlParams& params = {});
// A number a query gave (integer or real); 0 when it failed or gave none.
double NumberOf(const Result<std::optional<SqlValue>>& value);
double NumberOrZero(Database& db, std::string_view sql, const SqlParams& params = {});

// The coin box for the dashboard (coin_log.cpp): {"pesosSinceCollection",
// "lastCollectedAt" (null before the first), "unclaimedPesos"}.
Json CoinBoxSummary(Database& db);

}  // namespace quenlark::admin
