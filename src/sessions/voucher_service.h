// Voucher redemption: marks a voucher used by one MAC with a single
// conditional update inside a database transaction, so of two clients
// redeeming one code at the same time exactly one succeeds.
//
// Thread-safety: every method may run on many threads at once; the service has no
// lock of its own and relies on the conditional update.
#pragma once

#include <string>

#include "core/database.h"
#include "core/records.h"
#include "core/result.h"
#include "sessions/wall_clock.h"

namespace quenlark {

class VoucherService {
 public:
  explicit VoucherService(Database& db, WallClock now = SystemWallClock()) : db_(db), now_(std::move(now)) {}

  // Redeems the code (upper-cased, surrounding white space removed) for the
  // MAC and returns the voucher as stored after marking. Errors: "mark
  // voucher used: %w", "fetch redeemed voucher: %w", "voucher already used",
  // "voucher has expired", "voucher not found". A refusal leaves the voucher
  // as it was.
  [[nodiscard]] Result<Voucher> Redeem(const std::string& code, const std::string& mac);
  // The same on `conn`, inside the caller's transaction, so that the time
  // the voucher buys commits with its marking.
  [[nodiscard]] Result<Voucher> RedeemIn(Connection& conn, const std::string& code, const std::string& mac);
  // The voucher as it would be redeemed now, without marking it: its terms
  // decide the session before the transaction that redeems it. Errors: the
  // refusals of Redeem, "find voucher: %w".
  [[nodiscard]] Result<Voucher> Offer(const std::string& code);

 private:
  Database& db_;
  const WallClock now_;
};

}  // namespace quenlark
