#pragma once
// Statement parameters. Values always travel apart from the SQL text, each
// with its type and wire format; nothing is ever spliced into a statement.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "pg/types.hpp"

namespace davrel::pg {

class Params {
 public:
  Params() = default;

  template <class... A>
  static Params of(const A&... args);

  void add_null(unsigned type_oid);
  void add_text(unsigned type_oid, std::string text);
  void add_binary(unsigned type_oid, std::string bytes);
  // Marks the whole set unusable (a value that cannot be sent); the statement
  // then fails with this text instead of being sent.
  void set_invalid(std::string why) {
    if (invalid_.empty()) invalid_ = std::move(why);
  }

  int size() const { return static_cast<int>(types_.size()); }
  const std::string& invalid() const { return invalid_; }

  // Arrays in the layout PQsendQueryParams takes; valid while *this lives.
  const unsigned* types() const { return types_.data(); }
  const char* const* values() const;
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  std::vector<unsigned> types_;
  std::vector<std::string> data_;
  std::vector<bool> null_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
  mutable std::vector<const char*> ptrs_;
  std::string invalid_;
  // Whether a value of n bytes can be sent; marks the set unusable if not.
  bool fits(std::size_t n);
};

// One statement with its parameters, built at run time (pg::SetList).
// The pool, a held connection and the typed look-ups take it in place of
// the SQL text and its arguments.
struct Statement {
  std::string sql;
  Params params;
};

// How one C++ type becomes a parameter: `type()` is the OID sent with it
// (also for NULL), `put` appends a non-null value.
template <class T>
struct Param;  // unsupported parameter type

// Text goes untyped, in text form, so the server reads it as it would read a
// quoted literal: the same value fits text, varchar, enum and json columns.
// Where the statement gives no context for it, cast it in the SQL ($1::text).
template <>
struct Param<std::string_view> {
  static unsigned type() { return oid::kUnknownParam; }
  static void put(Params& p, std::string_view v);
};
template <>
struct Param<std::string> {
  static unsigned type() { return oid::kUnknownParam; }
  static void put(Params& p, const std::string& v) { Param<std::string_view>::put(p, v); }
};
template <>
struct Param<const char*> {
  static unsigned type() { return oid::kUnknownParam; }
  static void put(Params& p, const char* v) { Param<std::string_view>::put(p, v); }
};
template <>
struct Param<char*> : Param<const char*> {};
template <>
struct Param<bool> {
  static unsigned type() { return oid::kBool; }
  static void put(Params& p, bool v);
};
template <>
struct Param<std::int16_t> {
  static unsigned type() { return oid::kInt2; }
  static void put(Params& p, std::int16_t v);
};
template <>
struct Param<std::int32_t> {
  static unsigned type() { return oid::kInt4; }
  static void put(Params& p, std::int32_t v);
};
template <>
struct Param<long> {
  static unsigned type() { return oid::kInt8; }
  static void put(Params& p, long v);
};
template <>
struct Param<long long> {
  static unsigned type() { return oid::kInt8; }
  static void put(Params& p, long long v) { Param<long>::put(p, static_cast<long>(v)); }
};
template <>
struct Param<double> {
  static unsigned type() { return oid::kFloat8; }
  static void put(Params& p, double v);
};
template <>
struct Param<float> {
  static unsigned type() { return oid::kFloat4; }
  static void put(Params& p, float v);
};
template <>
struct Param<Uuid> {
  static unsigned type() { return oid::kUuid; }
  static void put(Params& p, const Uuid& v);
};
template <class Tag>
struct Param<Id<Tag>> {
  static unsigned type() { return oid::kUuid; }
  static void put(Params& p, const Id<Tag>& v) { Param<Uuid>::put(p, v.uuid()); }
};
template <>
struct Param<Timestamp> {
  static unsigned type() { return oid::kTimestamptz; }
  static void put(Params& p, Timestamp v);
};
template <>
struct Param<Bytea> {
  static unsigned type() { return oid::kBytea; }
  static void put(Params& p, const Bytea& v);
};
template <>
struct Param<Json> {
  static unsigned type() { return oid::kJsonb; }
  static void put(Params& p, const Json& v);
};
template <>
struct Param<std::vector<std::string>> {
  static unsigned type() { return oid::kTextArray; }
  static void put(Params& p, const std::vector<std::string>& v);
};
template <>
struct Param<std::vector<Uuid>> {
  static unsigned type() { return oid::kUuidArray; }
  static void put(Params& p, const std::vector<Uuid>& v);
};
template <class T>
struct Param<std::optional<T>> {
  static unsigned type() { return Param<T>::type(); }
  static void put(Params& p, const std::optional<T>& v) {
    if (v) {
      Param<T>::put(p, *v);
    } else {
      p.add_null(Param<T>::type());
    }
  }
};
// A typed NULL: `pg::null<Timestamp>` where a bare nullopt would not say
// which type to send.
template <class T>
inline const std::optional<T> null = std::nullopt;

namespace detail {
template <class T>
using ParamType = std::conditional_t<std::is_array_v<std::remove_cvref_t<T>>, const char*,
                                     std::remove_cvref_t<T>>;
}  // namespace detail

template <class... A>
Params Params::of(const A&... args) {
  Params p;
  (Param<detail::ParamType<A>>::put(p, args), ...);
  return p;
}

}  // namespace davrel::pg
