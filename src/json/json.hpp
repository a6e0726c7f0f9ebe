#pragma once
// JSON records: one Boost.Describe description per record type drives
// decoding, encoding and the record's schema in the API description.
//
// Declaring a record:
//
//   struct CreateRoleRequest {
//     std::string name;
//     std::optional<std::string> color;
//     std::optional<int64_t> permissions;
//     // Optional documentation, read by the API description only:
//     static constexpr std::string_view json_description = "A new role";
//     static constexpr json::FieldDoc json_field_docs[] = {
//         {"color", "Hex colour such as #ff0000"}};
//   };
//   BOOST_DESCRIBE_STRUCT(CreateRoleRequest, (), (name, color, permissions))
//
// BOOST_DESCRIBE_STRUCT must sit in the record's own namespace. Fields are
// read and written in the order the description lists them. A record that
// extends another (`struct Detail : Summary {…};` described as
// BOOST_DESCRIBE_STRUCT(Detail, (Summary), (…))) has the base's fields
// first, with their FieldDocs. A record may also set `static constexpr
// std::string_view json_name` to be documented under another name than its
// C++ type name; the name and `json_description` are not inherited.
//
// Member types: bool, integers (checked against their width), float,
// double, std::string, Uuid, Timestamp, std::optional<T> (absent or null
// reads as nullopt, written as null), json::Omittable<T> (like optional,
// but left out of the output when empty), davrel::Patch<T> (absent, null
// and a value told apart, for PATCH bodies), std::vector<T>, nested described
// records, davrel::Id<Tag> (as a UUID) and boost::json::value (any JSON,
// passed through).
//
// Decoding reads the text once, straight into the record (no document is
// built). Members the record does not declare are ignored; a declared
// member given twice is refused; a missing member that is not optional is
// refused; a record may also arrive as a JSON array of exactly its fields
// in declaration order (a shorter one does not fit the record; a longer one
// is a syntax error, like data after the value). The first error met ends
// decoding.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/patch.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"

namespace davrel::json {

struct DecodeError {
  // syntax: not JSON, trailing data, too deep, bad UTF-8;
  // data: well-formed JSON of the wrong shape for the record.
  enum class Kind { syntax, data } kind;
  // For data errors the field path comes first, e.g.
  // "name: invalid type: integer `5`, expected a string at line 1 column 10"
  // or "missing field `name` at line 1 column 2".
  std::string message;
};

// Objects and arrays nested deeper than this are refused as a syntax error.
inline constexpr int kMaxDepth = 128;

// A JSON text → T. T is a described record, or any supported member type
// (a top-level list of records, for instance).
template <class T>
Result<T, DecodeError> decode(std::string_view body);

// T → compact JSON.
template <class T>
std::string encode(const T& value);
template <class T>
void encode_to(std::string& out, const T& value);
// encode(value).size(), without writing the text out.
template <class T>
std::size_t encoded_size(const T& value);

// An application/x-www-form-urlencoded query ("a=1&b=x%20y") → record T
// whose members are scalars or optionals of scalars. Error: detail text,
// e.g. "page: invalid digit found in string", "duplicate field `page`".
template <class T>
Result<T, std::string> decode_query(std::string_view raw_query);

// One already percent-decoded text (a path segment) → std::string, Uuid,
// Timestamp, bool, integer or floating-point type. Error: detail text.
template <class T>
Result<T, std::string> parse_scalar(std::string_view decoded_text);

// Appends `s` as a JSON string literal (quotes included), for writers that
// build their JSON by hand. Invalid UTF-8 becomes U+FFFD, so the output is
// always valid JSON.
void write_string(std::string& out, std::string_view s);

// %XX escapes decoded; `+` left alone (it is a literal in paths). Malformed
// escapes are kept as written. Bytes that are not UTF-8 after decoding
// become U+FFFD.
std::string percent_decode(std::string_view text);
// Same, but invalid UTF-8 after decoding is an error (detail text).
Result<std::string, std::string> percent_decode_utf8(std::string_view text);
// Form rules: `+` is a blank, then percent decoding, lossy UTF-8.
std::string form_decode(std::string_view text);

// A field that is left out of the output when empty (std::optional writes
// null). Decodes like std::optional: absent or null is empty.
template <class T>
class Omittable {
 public:
  using value_type = T;
  Omittable() = default;
  Omittable(std::nullopt_t) {}
  Omittable(std::optional<T> v) : v_(std::move(v)) {}
  template <class U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, Omittable>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, std::optional<T>>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t>)
  Omittable(U&& v) : v_(std::forward<U>(v)) {}

  bool has_value() const noexcept { return v_.has_value(); }
  explicit operator bool() const noexcept { return v_.has_value(); }
  T& operator*() & { return *v_; }
  const T& operator*() const& { return *v_; }
  T* operator->() { return &*v_; }
  const T* operator->() const { return &*v_; }
  T& value() & { return v_.value(); }
  const T& value() const& { return v_.value(); }
  template <class U>
  T value_or(U&& d) const& { return v_.value_or(std::forward<U>(d)); }
  template <class... A>
  T& emplace(A&&... a) { return v_.emplace(std::forward<A>(a)...); }
  void reset() noexcept { v_.reset(); }
  const std::optional<T>& optional() const& { return v_; }
  std::optional<T>& optional() & { return v_; }

  friend bool operator==(const Omittable&, const Omittable&) = default;
  friend bool operator==(const Omittable& a, const T& b) { return a.v_ == b; }

 private:
  std::optional<T> v_;
};

// ---- Documentation attached to records ---------------------------------

struct FieldDoc {
  std::string_view name;         // the field it documents
  std::string_view description;  // shown in the schema; empty: none
  std::string_view format = {};  // overrides the type's format ("email", "uri")
};

// A runtime view of a type's description, for the API document builder.
enum class TypeKind { boolean, integer, number, string, array, record, any };

struct RecordInfo;

struct TypeInfo {
  TypeKind kind;
  std::string_view format;  // "int32", "int64", "float", "double", "uuid", "date-time" or empty
  bool nullable = false;    // std::optional / Omittable
  const TypeInfo& (*element)() = nullptr;    // array: the element type
  const RecordInfo& (*record)() = nullptr;   // record: its description
};

struct FieldInfo {
  std::string_view name;
  std::string_view description;
  TypeInfo type;  // format already overridden by the FieldDoc when given
  bool required;  // not optional: a missing field fails decoding
};

struct RecordInfo {
  std::string_view name;  // the type name without namespaces, or T::json_name
  std::string_view description;
  std::vector<FieldInfo> fields;  // declaration order
};

template <class T>
const TypeInfo& type_info();
template <class T>
const RecordInfo& record_info();  // T must be a described record

}  // namespace davrel::json

#include "json/codec.hpp"
