#pragma once
// Rows decoded into described records, and the one-value look-ups.
//
//   struct MemberRow { Uuid user_id; std::string username; Timestamp joined_at; };
//   BOOST_DESCRIBE_STRUCT(MemberRow, (), (user_id, username, joined_at))
//
//   auto members = co_await pg::fetch_all<MemberRow>(db,
//       "SELECT u.id AS user_id, u.username, m.joined_at FROM …", vantle_id);
//
// The statement's columns are the record's fields, by name and in order:
// a column that is missing, extra, or named otherwise is a decode error, so
// a statement and its record cannot drift apart silently. The same
// description drives the record's JSON and its API schema.
#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "pg/error.hpp"
#include "pg/params.hpp"
#include "pg/row.hpp"

namespace davrel::pg {

namespace detail {
// The decode errors of a row that does not match its record. Built out of
// line: inlined into every field of every record, the text building is most
// of what the optimiser works through in a file of statements.
Error column_count_mismatch(int fields, int columns);
Error column_name_mismatch(int col, std::string_view column, std::string_view field);
}  // namespace detail

// A record described with a base takes the base's fields first, then its own.
template <class T>
Result<T, Error> decode_row(const Row& row) {
  using Members =
      boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;
  constexpr int kFields = static_cast<int>(boost::mp11::mp_size<Members>::value);
  if (row.size() != kFields) return unexpected(detail::column_count_mismatch(kFields, row.size()));
  T out{};
  std::optional<Error> failed;
  int col = 0;
  boost::mp11::mp_for_each<Members>([&](auto member) {
    if (failed) return;
    const int i = col++;
    if (row.name(i) != std::string_view(member.name)) {
      failed = detail::column_name_mismatch(i, row.name(i), member.name);
      return;
    }
    using Field = std::remove_cvref_t<decltype(out.*member.pointer)>;
    auto v = row.get<Field>(i);
    if (!v) {
      failed = std::move(v).error();
      return;
    }
    out.*member.pointer = std::move(*v);
  });
  if (failed) return unexpected(std::move(*failed));
  return out;
}

template <class T>
Result<std::vector<T>, Error> decode_rows(const Rows& rows) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto v = decode_row<T>(row);
    if (!v) return unexpected(std::move(v).error());
    out.push_back(std::move(*v));
  }
  return out;
}

// `db` is a pool or a connection (inside a transaction).

// Exactly one row, as T; no row fails with Kind::no_row.
template <class T, class Db, class... A>
boost::asio::awaitable<Result<T, Error>> fetch_one(const Db& db, std::string_view sql, const A&... args) {
  auto row = co_await db.query_one(sql, args...);
  if (!row) co_return unexpected(std::move(row).error());
  co_return decode_row<T>(*row);
}

// At most one row, as T.
template <class T, class Db, class... A>
boost::asio::awaitable<Result<std::optional<T>, Error>> fetch_opt(const Db& db, std::string_view sql,
                                                                  const A&... args) {
  auto row = co_await db.query_opt(sql, args...);
  if (!row) co_return unexpected(std::move(row).error());
  if (!*row) co_return std::optional<T>{};
  auto v = decode_row<T>(**row);
  if (!v) co_return unexpected(std::move(v).error());
  co_return std::optional<T>(std::move(*v));
}

// Every row, as T.
template <class T, class Db, class... A>
boost::asio::awaitable<Result<std::vector<T>, Error>> fetch_all(const Db& db, std::string_view sql, const A&... args) {
  auto rows = co_await db.query(sql, args...);
  if (!rows) co_return unexpected(std::move(rows).error());
  co_return decode_rows<T>(*rows);
}

// The same three for a statement built at run time (pg::SetList).
template <class T, class Db>
boost::asio::awaitable<Result<T, Error>> fetch_one(const Db& db, Statement st) {
  auto row = co_await db.query_one(std::move(st));
  if (!row) co_return unexpected(std::move(row).error());
  co_return decode_row<T>(*row);
}
template <class T, class Db>
boost::asio::awaitable<Result<std::optional<T>, Error>> fetch_opt(const Db& db, Statement st) {
  auto row = co_await db.query_opt(std::move(st));
  if (!row) co_return unexpected(std::move(row).error());
  if (!*row) co_return std::optional<T>{};
  auto v = decode_row<T>(**row);
  if (!v) co_return unexpected(std::move(v).error());
  co_return std::optional<T>(std::move(*v));
}
template <class T, class Db>
boost::asio::awaitable<Result<std::vector<T>, Error>> fetch_all(const Db& db, Statement st) {
  auto rows = co_await db.query(std::move(st));
  if (!rows) co_return unexpected(std::move(rows).error());
  co_return decode_rows<T>(*rows);
}

// The first column of the one row the statement returns (a COUNT, an id, a
// `SELECT EXISTS(…)`).
template <class T, class Db, class... A>
boost::asio::awaitable<Result<T, Error>> scalar(const Db& db, std::string_view sql, const A&... args) {
  auto row = co_await db.query_one(sql, args...);
  if (!row) co_return unexpected(std::move(row).error());
  co_return row->template get<T>(0);
}

// The first column of the row, if the statement returned one.
template <class T, class Db, class... A>
boost::asio::awaitable<Result<std::optional<T>, Error>> scalar_opt(const Db& db, std::string_view sql,
                                                                   const A&... args) {
  auto row = co_await db.query_opt(sql, args...);
  if (!row) co_return unexpected(std::move(row).error());
  if (!*row) co_return std::optional<T>{};
  auto v = (*row)->template get<T>(0);
  if (!v) co_return unexpected(std::move(v).error());
  co_return std::optional<T>(std::move(*v));
}

// A `SELECT EXISTS(…)` statement's answer.
template <class Db, class... A>
boost::asio::awaitable<Result<bool, Error>> exists(const Db& db, std::string_view sql, const A&... args) {
  co_return co_await scalar<bool>(db, sql, args...);
}

}  // namespace davrel::pg
