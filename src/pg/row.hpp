#pragma once
// Result rows and typed column decoding. Every result column arrives in the
// server's binary form; decoding checks the column's type and reports a
// mismatch or an unexpected NULL as an Error of kind `decode`.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/result.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "pg/error.hpp"
#include "pg/types.hpp"

struct pg_result;

namespace davrel::pg {

// One column value as it came off the wire.
struct Field {
  unsigned type = 0;  // the column's type OID
  const char* data = nullptr;
  int size = 0;
  bool null = true;
};

// How one C++ type is read from a non-null field: an error text on mismatch.
template <class T>
struct Decode;  // unsupported column type

template <>
struct Decode<std::string> {
  // text, varchar, char(n), name, json and enum labels.
  static Result<std::string, std::string> from(const Field& f);
};
template <>
struct Decode<bool> {
  static Result<bool, std::string> from(const Field& f);
};
template <>
struct Decode<std::int16_t> {
  static Result<std::int16_t, std::string> from(const Field& f);
};
template <>
struct Decode<std::int32_t> {
  // int2 or int4.
  static Result<std::int32_t, std::string> from(const Field& f);
};
template <>
struct Decode<long> {
  // int2, int4, int8, or a numeric with no fraction that fits (SUM of bigint).
  static Result<long, std::string> from(const Field& f);
};
template <>
struct Decode<long long> {
  static Result<long long, std::string> from(const Field& f);
};
template <>
struct Decode<float> {
  static Result<float, std::string> from(const Field& f);
};
template <>
struct Decode<double> {
  // float4, float8 or numeric.
  static Result<double, std::string> from(const Field& f);
};
template <>
struct Decode<Uuid> {
  static Result<Uuid, std::string> from(const Field& f);
};
template <class Tag>
struct Decode<Id<Tag>> {
  static Result<Id<Tag>, std::string> from(const Field& f) {
    auto u = Decode<Uuid>::from(f);
    if (!u) return unexpected(std::move(u).error());
    return Id<Tag>(*u);
  }
};
template <>
struct Decode<Timestamp> {
  // timestamptz (or timestamp, taken as UTC).
  static Result<Timestamp, std::string> from(const Field& f);
};
template <>
struct Decode<Bytea> {
  static Result<Bytea, std::string> from(const Field& f);
};
template <>
struct Decode<Json> {
  static Result<Json, std::string> from(const Field& f);
};
// A json or jsonb column as the JSON value it holds (JSON null included).
template <>
struct Decode<boost::json::value> {
  static Result<boost::json::value, std::string> from(const Field& f) {
    auto j = Decode<Json>::from(f);
    if (!j) return unexpected(std::move(j).error());
    boost::system::error_code ec;
    auto v = boost::json::parse(j->text, ec);
    if (ec) return unexpected("malformed JSON value: " + ec.message());
    return v;
  }
};
template <>
struct Decode<std::vector<std::string>> {
  static Result<std::vector<std::string>, std::string> from(const Field& f);
};
template <>
struct Decode<std::vector<Uuid>> {
  static Result<std::vector<Uuid>, std::string> from(const Field& f);
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

struct ResultHandle;  // owns the PGresult
using SharedResult = std::shared_ptr<pg_result>;
}  // namespace detail

class Row {
 public:
  Row(detail::SharedResult res, int row) : res_(std::move(res)), row_(row) {}

  int size() const;
  std::string_view name(int col) const;
  unsigned type(int col) const;
  bool is_null(int col) const;
  // The index of the column with exactly this name (case-sensitive), or -1.
  int index_of(std::string_view name) const;

  // The column's value as T; std::optional<T> reads NULL as nullopt.
  template <class T>
  Result<T, Error> get(int col) const {
    if (col < 0 || col >= size()) return unexpected(column_error(col, "no such column"));
    Field f = field(col);
    if constexpr (detail::IsOptional<T>::value) {
      if (f.null) return T{};
      auto v = Decode<typename T::value_type>::from(f);
      if (!v) return unexpected(column_error(col, std::move(v).error()));
      return T{std::move(*v)};
    } else {
      if (f.null) return unexpected(column_error(col, "unexpected NULL"));
      auto v = Decode<T>::from(f);
      if (!v) return unexpected(column_error(col, std::move(v).error()));
      return std::move(*v);
    }
  }
  template <class T>
  Result<T, Error> get(std::string_view name) const {
    int col = index_of(name);
    if (col < 0) return unexpected(Error::make(Error::Kind::decode, "no column named \"" + std::string(name) + "\""));
    return get<T>(col);
  }
  // All columns at once, in order; the row must have exactly that many.
  template <class... T>
  Result<std::tuple<T...>, Error> as() const {
    if (size() != static_cast<int>(sizeof...(T))) {
      return unexpected(Error::make(Error::Kind::decode, "expected " + std::to_string(sizeof...(T)) +
                                                             " columns, the row has " + std::to_string(size())));
    }
    return as_impl<T...>(std::index_sequence_for<T...>{});
  }

 private:
  Field field(int col) const;
  Error column_error(int col, std::string why) const;
  template <class... T, size_t... I>
  Result<std::tuple<T...>, Error> as_impl(std::index_sequence<I...>) const {
    std::optional<Error> err;
    auto one = [&]<class U>(int col, std::type_identity<U>) -> U {
      if (err) return U{};
      auto v = get<U>(col);
      if (!v) {
        err = std::move(v).error();
        return U{};
      }
      return std::move(*v);
    };
    std::tuple<T...> out{one(static_cast<int>(I), std::type_identity<T>{})...};
    if (err) return unexpected(std::move(*err));
    return out;
  }

  detail::SharedResult res_;
  int row_;
};

class Rows {
 public:
  Rows() = default;
  explicit Rows(detail::SharedResult res);
  // Rows that arrived one result each (a statement read in single-row mode).
  explicit Rows(std::vector<detail::SharedResult> singles);

  size_t size() const { return static_cast<size_t>(rows_); }
  bool empty() const { return rows_ == 0; }
  Row operator[](size_t i) const { return singles_.empty() ? Row(res_, static_cast<int>(i)) : Row(singles_[i], 0); }
  int columns() const;
  // Rows inserted, updated, deleted (or selected) by the statement; for
  // rows that arrived one by one, how many they are.
  std::uint64_t affected() const;

  class iterator {
   public:
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Rows* rows, int i) : rows_(rows), i_(i) {}
    Row operator*() const { return (*rows_)[static_cast<size_t>(i_)]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      auto t = *this;
      ++i_;
      return t;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const Rows* rows_ = nullptr;
    int i_ = 0;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, rows_); }

 private:
  detail::SharedResult res_;
  std::vector<detail::SharedResult> singles_;
  int rows_ = 0;
};

}  // namespace davrel::pg
