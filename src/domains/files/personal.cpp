/*
 * Works out how much storage a user owns and lets them give part of it to a vantle's pool. Tier
 * and pack texts from the database become byte counts, added in 128 bits and compared with the
 * user's contributions over all vantles. A change of contribution takes two transactions in turn:
 * the first tests the quota and writes, the second, in the grace-period check, compares the
 * vantle's pool with its use.
 */
#include "domains/files/personal.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "domains/files/grace_period.hpp"
#include "domains/files/sql.hpp"
#include "pg/typed.hpp"

namespace davrel::files::personal {

std::int64_t tier_base(std::string_view tier) {
  if (tier == "pro") return 10 * kGiB;
  if (tier == "max") return 20 * kGiB;
  return kGiB;
}

std::int64_t pack_size(std::string_view pack) {
  if (pack == "expansion") return 20 * kGiB;
  if (pack == "vault") return 100 * kGiB;
  if (pack == "archive") return kTiB;
  return 0;
}

std::string to_string(Bytes b) {
  if (b == 0) return "0";
  const bool negative = b < 0;
  std::string out;
  while (b != 0) {
    // The remainder of a negative value is negative, so each digit is flipped instead of the whole
    // number: the lowest 128-bit value has no positive counterpart. -42 yields '2', '4' and '-',
    // reversed to "-42".
    int digit = static_cast<int>(b % 10);
    out.push_back(static_cast<char>('0' + (negative ? -digit : digit)));
    b /= 10;
  }
  if (negative) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

namespace {

// A non-negative decimal integer as the database writes a NUMERIC sum.
std::optional<Bytes> parse_sum(std::string_view text) {
  // 38 nines stay below 2^127, about 1.7 * 10^38; a 39th digit could overflow the loop below.
  if (text.empty() || text.size() > 38) return std::nullopt;
  Bytes v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
  }
  return v;
}

}  // namespace

boost::asio::awaitable<Result<Bytes, pg::Error>> get_user_total_storage(const pg::Connection& c, UserId user) {
  auto tier = co_await pg::scalar<std::string>(c, sql::kUserTier, user);
  if (!tier) co_return unexpected(std::move(tier).error());
  auto packs = co_await c.query(sql::kActivePacks, user);
  if (!packs) co_return unexpected(std::move(packs).error());
  Bytes total = tier_base(*tier);
  // Rows are not deduplicated: two expansion packs on pro give 10 + 20 + 20 = 50 GiB.
  for (size_t i = 0; i < packs->size(); ++i) {
    auto pack = (*packs)[i].get<std::string>(0);
    if (!pack) co_return unexpected(std::move(pack).error());
    total += pack_size(*pack);
  }
  co_return total;
}

boost::asio::awaitable<Result<Bytes, pg::Error>> get_user_contributed_total(const pg::Connection& c, UserId user) {
  auto text = co_await pg::scalar<std::string>(c, sql::kUserContributedTotal, user);
  if (!text) co_return unexpected(std::move(text).error());
  auto v = parse_sum(*text);
  if (!v) co_return unexpected(pg::Error::make(pg::Error::Kind::decode, "unexpected contribution total: " + *text));
  co_return *v;
}

boost::asio::awaitable<AppResult<void>> contribute_storage(pg::Pool db, VantleId vantle, UserId user,
                                                           std::int64_t amount) {
  if (amount < 0) co_return err(AppError::bad_request("Amount must be non-negative"));
  auto set = co_await db.transaction([&](pg::Connection& c) -> boost::asio::awaitable<AppResult<void>> {
    DAVREL_CO_TRY(co_await c.query(sql::kLockUser, user));
    DAVREL_CO_TRY_BIND(personal, co_await get_user_total_storage(c, user));
    DAVREL_CO_TRY_BIND(total, co_await get_user_contributed_total(c, user));
    DAVREL_CO_TRY_BIND(here, co_await pg::scalar_opt<std::int64_t>(c, sql::kContributionOpt, vantle, user));
    // With 8 GiB contributed in all, 3 of them here, a new amount of 4 GiB gives 8 - 3 + 4 = 9
    // GiB. Reaching the personal storage exactly is allowed.
    const Bytes would_use = *total - Bytes{here->value_or(0)} + Bytes{amount};
    if (would_use > *personal)
      co_return err(AppError::bad_request("Insufficient personal storage. Available: " + to_string(*personal) +
                                          " bytes, Would use: " + to_string(would_use) + " bytes"));
    DAVREL_CO_TRY(co_await c.execute(sql::kSetContribution, amount, vantle, user));
    co_return AppResult<void>{};
  });
  if (!set) co_return set;
  // Runs after the commit, so it sees the new pool, and the user's lock is released before the
  // vantle's is taken. If it fails, its error is returned although the contribution stays.
  co_return co_await grace_period::check_and_create_grace_period(db, vantle);
}

}  // namespace davrel::files::personal
