/*
 * Small helpers that admin handlers share: they read path and query values, build the usual JSON
 * answers, turn database results into plain numbers and check typed text. PathMAC and PathID write
 * the 400 themselves, so a caller that gets nullopt must simply return. The other readers write no
 * answer and fall back to a default, a zero or a fault text.
 */
#include "admin/admin_common.h"

#include "core/utf8.h"

#include "core/mac.h"
#include "core/json_body.h"
#include "core/number.h"

namespace quenlark::admin {

void WriteSuccess(web::Response& res) { web::writeJSON(res, 200, SortedDict({{"success", "true"}})); }

void WriteInvalidBody(web::Response& res) { web::WriteError(res, 400, kInvalidRequestBody); }

std::optional<std::string> PathMAC(const web::Request& req, web::Response& res) {
  std::string mac(req.PathVar("mac"));
  if (!IsValidMAC(mac)) {
    web::WriteError(res, 400, "invalid MAC address");
    return std::nullopt;
  }
  return mac;
}

std::optional<int64_t> PathID(const web::Request& req, web::Response& res, std::string_view error_text) {
  if (auto id = ParseInteger(req.PathVar("id"), IntegerSyntax::kDigitsOnly)) return id;
  web::WriteError(res, 400, error_text);
  return std::nullopt;
}

// Each field keeps its default unless its value passes, so limit=101 gives 25, not 100. Offset()
// divides by limit and relies on the lower bound of 1.
Pagination parsePagination(const web::Request& req) {
  Pagination p;
  if (auto page = ParseInteger(req.Query("page")); page && *page >= 1) p.page = *page;
  if (auto limit = ParseInteger(req.Query("limit")); limit && *limit >= 1 && *limit <= 100) p.limit = *limit;
  return p;
}

Json PageAnswer(const std::string& list_name, Json items, int64_t total, const Pagination& page) {
  return SortedDict({{list_name, std::move(items)}, {"total", total}, {"page", page.page}, {"limit", page.limit}});
}

int64_t CountOrZero(Database& db, std::string_view sql, const SqlParams& params) {
  auto value = db.QueryValue(sql, params);
  if (!value || !*value) return 0;
  // A real number also counts as 0 here; NumberOf accepts both kinds.
  const auto* n = std::get_if<int64_t>(&**value);
  return n ? *n : 0;
}

double NumberOf(const Result<std::optional<SqlValue>>& value) {
  if (!value || !*value) return 0;
  if (const auto* d = std::get_if<double>(&**value)) return *d;
  if (const auto* i = std::get_if<int64_t>(&**value)) return static_cast<double>(*i);
  return 0;
}

double NumberOrZero(Database& db, std::string_view sql, const SqlParams& params) {
  return NumberOf(db.QueryValue(sql, params));
}

std::string OwnerTextFault(std::string_view what, size_t max_chars, std::string_view text) {
  const std::string name(what);
  size_t chars = 0;
  // Counts characters, not bytes: "é" moves i by 2 but chars by 1. The ++chars also runs after
  // continue.
  for (size_t i = 0; i < text.size(); ++chars) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return name + " contains a control character";
    if (c < 0x80) {
      ++i;
      continue;
    }
    const size_t len = Utf8SequenceLength(text, i);
    // Must return here: adding a length of 0 would leave i in place and loop forever.
    if (len == 0) return name + " is not valid UTF-8";
    i += len;
  }
  if (chars > max_chars) return name + " must be at most " + std::to_string(max_chars) + " characters";
  return "";
}

}  // namespace quenlark::admin
