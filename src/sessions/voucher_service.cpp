/*
 * Looks vouchers up and marks them used, in both cases by the normalized code. Offer only reads;
 * RedeemIn runs the conditional UPDATE first and reads the row afterwards, and Redeem gives
 * RedeemIn a transaction of its own. The count of updated rows decides whether the redemption
 * succeeded, and the row then serves as the result or as the ground for the refusal.
 */
#include "sessions/voucher_service.h"

#include <algorithm>
#include <cctype>

#include "core/logger.h"
#include "core/record_store.h"

namespace quenlark {
namespace {

// Trims the ends only: " ab 12 " becomes "AB 12". For blank input `first` reaches the end and
// `last` the beginning, so the result is empty.
std::string NormalizeCode(std::string_view code) {
  std::string out(code);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  const auto first = std::find_if_not(out.begin(), out.end(), space);
  const auto last = std::find_if_not(out.rbegin(), out.rend(), space).base();
  return first < last ? std::string(first, last) : std::string();
}

}  // namespace

namespace {

// Why a voucher that is not redeemable now is refused.
std::unexpected<Error> Refusal(const std::optional<Voucher>& found, Time now) {
  if (found) {
    if (found->isUsed) return Fail("voucher already used", ErrorKind::kConflict);
    // At the very instant of expiry it is neither redeemable nor "expired".
    if (found->expiresAt && found->expiresAt->UnixNanos() < now.UnixNanos()) {
      return Fail("voucher has expired", ErrorKind::kConflict);
    }
  }
  // Also the answer for an unused voucher expiring exactly at `now`: the callers refuse it, but
  // the test above wants a strictly earlier expiry.
  return Fail("voucher not found", ErrorKind::kNotFound);
}

}  // namespace

Result<Voucher> VoucherService::Offer(const std::string& code) {
  const Time now = now_();
  auto row = QL_TRY_WRAP("find voucher", SelectRecord<Voucher>(db_, "WHERE code = ? LIMIT 1", {ToSql(NormalizeCode(code))}));
  if (!row || row->isUsed || (row->expiresAt && row->expiresAt->UnixNanos() <= now.UnixNanos())) {
    return Refusal(row, now);
  }
  return std::move(*row);
}

Result<Voucher> VoucherService::RedeemIn(Connection& conn, const std::string& code, const std::string& mac) {
  const std::string normalized = NormalizeCode(code);
  const Time now = now_();
  const int64_t marked =
      QL_TRY_WRAP("mark voucher used",
                  conn.Exec("UPDATE vouchers SET is_used = ?, used_by_mac = ?, used_at = ? "
                            "WHERE code = ? AND is_used = ? AND (expires_at IS NULL OR expires_at > ?)",
                            {ToSql(true), ToSql(mac), ToSql(now), ToSql(normalized), ToSql(false), ToSql(now)}));
  // The read's error is held back here: when nothing was marked, a failed read counts as no row
  // and gives "voucher not found".
  auto row = SelectRecord<Voucher>(conn, "WHERE code = ? LIMIT 1", {ToSql(normalized)});
  if (marked == 0) return Refusal(row ? *row : std::nullopt, now);
  if (!row) return Wrap("fetch redeemed voucher", row.error());
  if (!*row) return Fail("fetch redeemed voucher: voucher vanished");
  return std::move(**row);
}

Result<Voucher> VoucherService::Redeem(const std::string& code, const std::string& mac) {
  Voucher redeemed;
  QL_CHECK(db_.Transaction([&](Connection& conn) -> Result<void> {
    redeemed = QL_TRY(RedeemIn(conn, code, mac));
    return {};
  }));
  DefaultLog().Info("voucher: redeemed", {{"code", redeemed.code}, {"mac", mac}});
  return redeemed;
}

}  // namespace quenlark
