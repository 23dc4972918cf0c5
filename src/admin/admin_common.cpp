#include "admin/admin_common.h"

#include <charconv>

#include "core/mac.h"
#include "web/request_body.h"

namespace quenlark::admin {

void WriteSuccess(web::Response& res) { web::writeJSON(res, 200, SortedDict({{"success", "true"}})); }

void WriteInvalidBody(web::Response& res) { web::WriteError(res, 400, web::kInvalidRequestBody); }

std::optional<int64_t> ParseDecimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+')) return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> PathMAC(const web::Request& req, web::Response& res) {
  std::string mac(req.PathVar("mac"));
  if (!IsValidMAC(mac)) {
    web::WriteError(res, 400, "invalid MAC address");
    return std::nullopt;
  }
  return mac;
}

std::optional<int64_t> PathID(const web::Request& req, web::Response& res, std::string_view error_text) {
  const std::string_view text = req.PathVar("id");
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  if (auto id = digits ? ParseDecimal(text) : std::nullopt; id) return id;
  web::WriteError(res, 400, error_text);
  return std::nullopt;
}

Pagination parsePagination(const web::Request& req) {
  Pagination p;
  if (auto page = ParseDecimal(req.Query("page")); page && *page >= 1) p.page = *page;
  if (auto limit = ParseDecimal(req.Query("limit")); limit && *limit >= 1 && *limit <= 100) p.limit = *limit;
  return p;
}

Json PageAnswer(const std::string& list_name, Json items, int64_t total, const Pagination& page) {
  return SortedDict({{list_name, std::move(items)}, {"total", total}, {"page", page.page}, {"limit", page.limit}});
}

int64_t CountOrZero(Database& db, std::string_view sql, const SqlParams& params) {
  auto value = db.QueryValue(sql, params);
  if (!value || !*value) return 0;
  const auto* n = std::get_if<int64_t>(&**value);
  return n ? *n : 0;
}

}  // namespace quenlark::admin
