/*
 * Turns JSON text into typed values and back at compile-time-chosen types: each supported type has
 * a `Codec` with `read`, `write` and `info`, and a record's codec is assembled from its described
 * members, calling the codec of each field in turn. Decoding pulls from one `Reader`, which
 * carries the error and the path to the value being read; a `read` that returns false ends the
 * whole decode. Encoding appends to one string. `info` describes the same types as data, built
 * once per type and linked through function pointers. Query strings use the same field tables but
 * parse each value with `ScalarText`.
 */
#pragma once
// Typed decoding and encoding, driven by each record's Boost.Describe
// description. Included by json/json.hpp; not meant to be included alone.
#include <array>
#include <concepts>
#include <limits>
#include <type_traits>
#include <utility>

#include <boost/mp11/algorithm.hpp>

#include "json/reader.hpp"

namespace davrel::json {
namespace detail {

// Whether a field of this type may be missing from the input. It decides both what the decoders
// refuse as a missing field and what `record_info_of` tells as required, so the two cannot
// disagree.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_optional<Omittable<T>> : std::true_type {};

template <class T>
struct is_optional<Patch<T>> : std::true_type {};

// Whether an empty field is left out when its record is written. Only `Omittable` is; an empty
// `std::optional` or `Patch` field is written as null, though all three may be missing on input.
template <class T>
struct is_omittable : std::false_type {};
template <class T>
struct is_omittable<Omittable<T>> : std::true_type {};

template <class T>
concept Described = boost::describe::has_describe_members<T>::value && std::is_class_v<T>;

// `char` is kept out, so a `char` field meets the static assertion of the general `Codec` instead
// of being read as a number; `signed char` and `unsigned char` are types of their own and do count
// as integers.
template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

// A record described with a base has the base's fields first, then its own,
// as a row decodes into it.
template <class T>
using members_of = boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;

// Direct bases only. That suffices for the checks below: a name from further up is also reachable
// through the direct base, at the same address.
template <class T>
using bases_of = boost::describe::describe_bases<T, boost::describe::mod_any_access>;

// The class that declares a member (a base, for an inherited one).
template <class P>
struct member_class;
template <class F, class C>
struct member_class<F C::*> {
  using type = C;
};

// A record's name and description are its own: one it inherits from a
// base names the base, not the record.
template <class T>
constexpr bool own_json_name() {
  // Without any such member, own or inherited, there is nothing to compare; the address comparison
  // below would not compile for such a type.
  if constexpr (!requires { std::string_view(T::json_name); }) {
    return false;
  } else {
    bool own = true;
    boost::mp11::mp_for_each<bases_of<T>>([&](auto b) {
      using B = typename decltype(b)::type;
      // An inherited static member is the same object as the base's, so equal addresses mean the
      // record did not declare its own. If Base has `json_name` and Derived adds none,
      // `&Derived::json_name` equals `&Base::json_name` and Derived falls back to its type name.
      if constexpr (requires { B::json_name; }) own = own && &B::json_name != &T::json_name;
    });
    return own;
  }
}
template <class T>
constexpr bool own_json_description() {
  if constexpr (!requires { std::string_view(T::json_description); }) {
    return false;
  } else {
    bool own = true;
    boost::mp11::mp_for_each<bases_of<T>>([&](auto b) {
      using B = typename decltype(b)::type;
      if constexpr (requires { B::json_description; }) own = own && &B::json_description != &T::json_description;
    });
    return own;
  }
}

// The function's signature as the compiler spells it, which contains the name of T;
// `short_type_name` cuts the name out of it.
template <class T>
constexpr std::string_view pretty_name() {
  return __PRETTY_FUNCTION__;
}

template <class T>
std::string_view record_name() {
  if constexpr (own_json_name<T>()) {
    return T::json_name;
  } else {
    return short_type_name(pretty_name<T>());
  }
}

template <class T, class = void>
struct Codec {
  // The condition depends on T so that it fails only when a type without a codec is actually used,
  // not as soon as the header is parsed.
  static_assert(sizeof(T) == 0,
                "no JSON form for this type: describe the record with BOOST_DESCRIBE_STRUCT in its own "
                "namespace, or use a supported member type");
};

// ---- scalars -------------------------------------------------------------

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& out) {
    char c = r.peek();
    if (c == 't' || c == 'f') return r.read_bool(out);
    return r.fail_invalid_type("a boolean");
  }
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
  static TypeInfo info() { return {TypeKind::boolean, {}}; }
};

// The type's name in error messages, chosen by width and sign alone: `long` and `long long` are
// both `i64` where both have eight bytes.
template <class T>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <Integer T>
struct Codec<T> {
  static bool read(Reader& r, T& out) {
    char c = r.peek();
    // Looking at the first character before parsing makes a string or an object here an error of
    // type; once a number has begun, what `read_number` finds wrong with it is reported instead.
    if (c != '-' && (c < '0' || c > '9')) return r.fail_invalid_type(int_name<T>());
    Number n;
    if (!r.read_number(n)) return false;
    using L = std::numeric_limits<T>;
    switch (n.kind) {
      case Number::Kind::u64:
        // The value is compared at 64 bits, before the narrowing cast. For an 8-bit signed field
        // 127 passes, while 200 is refused rather than wrapping to -56.
        if (n.u > static_cast<uint64_t>(L::max()))
          return r.fail_invalid_value("integer `" + std::to_string(n.u) + "`", int_name<T>());
        out = static_cast<T>(n.u);
        return true;
      case Number::Kind::i64:
        // An unsigned field refuses every number of this kind. For a signed one only the lower
        // bound is tested (-129 fails for 8 bits, -128 passes), so the cast relies on
        // `read_number` giving numbers above zero as u64.
        if (!L::is_signed || n.i < static_cast<int64_t>(L::min()))
          return r.fail_invalid_value("integer `" + std::to_string(n.i) + "`", int_name<T>());
        out = static_cast<T>(n.i);
        return true;
      // A number read as floating point is refused even if its value is whole; nothing is rounded
      // or truncated into an integer field.
      case Number::Kind::f64: {
        std::string text;
        write_double(text, n.d);
        return r.fail_data("invalid type: floating point `" + text + "`, expected " +
                           std::string(int_name<T>()));
      }
    }
    return false;
  }
  static void write(std::string& out, T v) {
    if constexpr (std::is_signed_v<T>)
      write_int(out, v);
    else
      write_uint(out, v);
  }
  static TypeInfo info() { return {TypeKind::integer, sizeof(T) > 4 ? "int64" : "int32"}; }
};

template <std::floating_point T>
struct Codec<T> {
  static bool read(Reader& r, T& out) {
    char c = r.peek();
    if (c != '-' && (c < '0' || c > '9'))
      return r.fail_invalid_type(sizeof(T) == 4 ? "f32" : "f64");
    Number n;
    if (!r.read_number(n)) return false;
    // Integers are accepted for a floating-point field and converted; beyond 2^53 a double cannot
    // hold every integer, so such a value may be rounded.
    switch (n.kind) {
      case Number::Kind::u64: out = static_cast<T>(n.u); break;
      case Number::Kind::i64: out = static_cast<T>(n.i); break;
      case Number::Kind::f64: out = static_cast<T>(n.d); break;
    }
    return true;
  }
  static void write(std::string& out, T v) {
    if constexpr (sizeof(T) == 4)
      write_float(out, v);
    else
      write_double(out, static_cast<double>(v));
  }
  static TypeInfo info() { return {TypeKind::number, sizeof(T) == 4 ? "float" : "double"}; }
};

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& out) {
    if (r.peek() == '"') return r.read_string(out);
    return r.fail_invalid_type("a string");
  }
  static void write(std::string& out, const std::string& v) { write_string(out, v); }
  static TypeInfo info() { return {TypeKind::string, {}}; }
};

template <>
struct Codec<Uuid> {
  static bool read(Reader& r, Uuid& out) {
    if (r.peek() != '"') return r.fail_invalid_type("a UUID string");
    std::string_view s;
    if (!r.read_string_view(s)) return false;
    auto u = Uuid::parse(s);
    if (!u) {
      std::string what = "string ";
      // At most the first 64 bytes of the input are quoted back, so a huge string does not make a
      // huge error message.
      write_string(what, s.substr(0, 64));
      return r.fail_invalid_value(what, "a UUID string");
    }
    out = *u;
    return true;
  }
  static void write(std::string& out, const Uuid& v) {
    static constexpr char hex[] = "0123456789abcdef";
    // Room for exactly 38 characters: 32 hexadecimal digits, 4 hyphens and 2 quotes.
    char buf[38];
    char* p = buf;
    *p++ = '"';
    for (size_t i = 0; i < 16; ++i) {
      // Hyphens go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits.
      if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
      *p++ = hex[v.bytes()[i] >> 4];
      *p++ = hex[v.bytes()[i] & 0xF];
    }
    *p++ = '"';
    out.append(buf, p);
  }
  static TypeInfo info() { return {TypeKind::string, "uuid"}; }
};

template <class Tag>
struct Codec<Id<Tag>> {
  static bool read(Reader& r, Id<Tag>& out) {
    Uuid u;
    if (!Codec<Uuid>::read(r, u)) return false;
    out = Id<Tag>(u);
    return true;
  }
  static void write(std::string& out, const Id<Tag>& v) { Codec<Uuid>::write(out, v.uuid()); }
  static TypeInfo info() { return Codec<Uuid>::info(); }
};

template <>
struct Codec<Timestamp> {
  static bool read(Reader& r, Timestamp& out) {
    if (r.peek() != '"') return r.fail_invalid_type("an RFC 3339 timestamp");
    std::string_view s;
    if (!r.read_string_view(s)) return false;
    auto t = parse_rfc3339(s);
    if (!t) {
      std::string what = "string ";
      write_string(what, s.substr(0, 64));
      return r.fail_invalid_value(what, "an RFC 3339 timestamp");
    }
    out = *t;
    return true;
  }
  static void write(std::string& out, const Timestamp& v) {
    out += '"';
    out += format_rfc3339(v);
    out += '"';
  }
  static TypeInfo info() { return {TypeKind::string, "date-time"}; }
};

template <>
struct Codec<boost::json::value> {
  static bool read(Reader& r, boost::json::value& out) { return r.read_any(out); }
  static void write(std::string& out, const boost::json::value& v) { write_value(out, v); }
  static TypeInfo info() { return {TypeKind::any, {}}; }
};

// ---- wrappers ------------------------------------------------------------

template <class O>
struct OptionalCodec {
  using Inner = typename O::value_type;
  static bool read(Reader& r, O& out) {
    // One character decides: no supported value but null starts with `n`, and `read_null` then
    // checks the rest of the word. With nested optionals the outermost one takes the null.
    if (r.peek() == 'n') {
      out.reset();
      return r.read_null();
    }
    // The inner value is created first and decoded in place, so after a failure `out` holds a
    // value that may be half read. `decode` drops the whole result in that case; another caller
    // must not use it either.
    return Codec<Inner>::read(r, out.emplace());
  }
  static void write(std::string& out, const O& v) {
    if (v)
      Codec<Inner>::write(out, *v);
    else
      out += "null";
  }
  // The inner type's description with null allowed. That is separate from being required, which is
  // a property of the field and not of its type.
  static TypeInfo info() {
    TypeInfo t = Codec<Inner>::info();
    t.nullable = true;
    return t;
  }
};
template <class T>
struct Codec<std::optional<T>> : OptionalCodec<std::optional<T>> {};
template <class T>
struct Codec<Omittable<T>> : OptionalCodec<Omittable<T>> {};

// Absent stays absent (the record decoder never touches it), null and a
// value are told apart. Written as null unless it holds a value.
template <class T>
struct Codec<Patch<T>> {
  static bool read(Reader& r, Patch<T>& out) {
    if (r.peek() == 'n') {
      out.set_null();
      return r.read_null();
    }
    return Codec<T>::read(r, out.emplace());
  }
  // Absent and null both come out as null here, so writing a `Patch` and reading it back turns an
  // absent field into an explicit null.
  static void write(std::string& out, const Patch<T>& v) {
    if (v.has_value())
      Codec<T>::write(out, *v);
    else
      out += "null";
  }
  static TypeInfo info() {
    TypeInfo t = Codec<T>::info();
    t.nullable = true;
    return t;
  }
};

// Declared ahead because the codecs of sequences store its address before it can be defined.
template <class T>
const TypeInfo& type_info_of();

template <class T>
struct Codec<std::vector<T>> {
  static bool read(Reader& r, std::vector<T>& out) {
    if (r.peek() != '[') return r.fail_invalid_type("a sequence");
    if (!r.begin_array()) return false;
    // What the vector held before is replaced, not added to.
    out.clear();
    auto& path = r.path();
    bool first = true, done = false;
    for (size_t i = 0;; ++i) {
      if (!r.next_element(first, done)) return false;
      if (done) return true;
      // The index stays on the path while its element is read and is taken off only after success.
      // On failure it is left there, so the error can tell where it happened: for a bad `name` in
      // the third element, index 2 and then `name`.
      path.push_back(PathSeg{{}, i, true});
      if (!Codec<T>::read(r, out.emplace_back())) return false;
      path.pop_back();
    }
  }
  static void write(std::string& out, const std::vector<T>& v) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      Codec<T>::write(out, e);
    }
    out += ']';
  }
  static TypeInfo info() {
    TypeInfo t{TypeKind::array, {}};
    // A pointer to the function, not its result: a record holding a vector of itself can then be
    // described without its description needing itself while it is still being built.
    t.element = &type_info_of<T>;
    return t;
  }
};

// ---- records ---------------------------------------------------------------

template <class T>
const RecordInfo& record_info_of();

// The codec of a described record. `readers`, `names` and `required` are parallel tables, all
// indexed by the member's position among `Members`, so a position found by name picks the right
// reader and rule.
template <Described T>
struct Codec<T> {
  using Members = members_of<T>;
  static constexpr size_t N = boost::mp11::mp_size<Members>::value;
  using Reader_ = bool (*)(Reader&, T&);

  template <size_t I>
  using M = boost::mp11::mp_at_c<Members, I>;
  template <size_t I>
  using FieldType = std::remove_cvref_t<decltype(std::declval<T&>().*(M<I>::pointer))>;

  // One instance per member, each with the same signature, so that `readers` can hold them in an
  // array and a field be picked at run time.
  template <size_t I>
  static bool read_field(Reader& r, T& obj) {
    r.path().push_back(PathSeg{M<I>::name});
    if (!Codec<FieldType<I>>::read(r, obj.*(M<I>::pointer))) return false;  // path kept for the error
    r.path().pop_back();
    return true;
  }

  template <size_t... I>
  static constexpr std::array<Reader_, N> make_readers(std::index_sequence<I...>) {
    return {&read_field<I>...};
  }
  template <size_t... I>
  static constexpr std::array<std::string_view, N> make_names(std::index_sequence<I...>) {
    return {std::string_view(M<I>::name)...};
  }
  template <size_t... I>
  static constexpr std::array<bool, N> make_required(std::index_sequence<I...>) {
    return {!is_optional<FieldType<I>>::value...};
  }

  static constexpr std::array<Reader_, N> readers = make_readers(std::make_index_sequence<N>{});
  static constexpr std::array<std::string_view, N> names = make_names(std::make_index_sequence<N>{});
  static constexpr std::array<bool, N> required = make_required(std::make_index_sequence<N>{});

  static std::string expected() { return "struct " + std::string(record_name<T>()); }

  // Compares exactly, case included, one name after another. N, one past the last position, means
  // that the record has no such field, and callers must test for it before indexing the tables.
  static size_t find(std::string_view key) {
    for (size_t i = 0; i < N; ++i)
      if (names[i] == key) return i;
    return N;
  }

  static bool read(Reader& r, T& out) {
    char c = r.peek();
    if (c == '{') return read_object(r, out);
    if (c == '[') return read_sequence(r, out);
    return r.fail_invalid_type(expected());
  }

  static bool read_object(Reader& r, T& out) {
    if (!r.begin_object()) return false;
    std::array<bool, N> seen{};
    bool first = true, done = false;
    std::string_view key;
    for (;;) {
      if (!r.next_member(first, key, done)) return false;
      if (done) break;
      size_t i = find(key);
      // Unknown fields are tolerated, but their value must still be consumed for the reader to
      // stand at the next member.
      if (i == N) {
        if (!r.skip_value()) return false;
        continue;
      }
      // Refused before the second value is read, so it can never overwrite the first, even if the
      // first was null.
      if (seen[i]) return r.fail_data("duplicate field `" + std::string(names[i]) + "`");
      seen[i] = true;
      if (!readers[i](r, out)) return false;
    }
    // Checked once the object has ended, since members may come in any order. The first missing
    // one in declaration order is named; an optional one that is missing keeps what `out` already
    // held.
    for (size_t i = 0; i < N; ++i)
      if (!seen[i] && required[i]) return r.fail_data("missing field `" + std::string(names[i]) + "`");
    return true;
  }

  // A record may also arrive as an array of its values in declaration order.
  // Too few values do not fit the record; the record ends with its last
  // field, so a further element is data left after it: a syntax error,
  // reported where that element starts, as after a top-level value.
  static bool read_sequence(Reader& r, T& out) {
    if (!r.begin_array()) return false;
    bool first = true, done = false;
    // Position alone assigns the values, so optional fields must be present too, as null if need
    // be: `[1,2]` for a record of three fields fails with invalid length 2, whatever the third
    // one's type.
    for (size_t i = 0; i < N; ++i) {
      if (!r.next_element(first, done)) return false;
      if (done) {
        return r.fail_data("invalid length " + std::to_string(i) + ", expected " + expected() + " with " +
                           std::to_string(N) + " element" + (N == 1 ? "" : "s"));
      }
      if (!readers[i](r, out)) return false;
    }
    // One more step past the last field, which must find the closing bracket.
    if (!r.next_element(first, done)) return false;
    if (!done) return r.fail_syntax("trailing characters");
    return true;
  }

  static void write(std::string& out, const T& v) {
    out += '{';
    bool first = true;
    boost::mp11::mp_for_each<Members>([&](auto d) {
      const auto& field = v.*d.pointer;
      using F = std::remove_cvref_t<decltype(field)>;
      if constexpr (is_omittable<F>::value) {
        // This return leaves only the lambda, so just this field is skipped. It comes before the
        // comma is handled: with the first field omitted and the second 1, the output is
        // `{"b":1}`, without a leading comma.
        if (!field) return;
      }
      if (!first) out += ',';
      first = false;
      out += '"';
      out += d.name;  // field names are plain identifiers: nothing to escape
      out += "\":";
      Codec<F>::write(out, field);
    });
    out += '}';
  }

  // Holds a pointer to the function for the record's details, as a sequence does for its element,
  // so that records may refer to each other in a cycle.
  static TypeInfo info() {
    TypeInfo t{TypeKind::record, {}};
    t.record = &record_info_of<T>;
    return t;
  }
};

template <class T>
const TypeInfo& type_info_of() {
  // Built on first use, once even with several threads, and kept to the end of the program: the
  // reference may be stored.
  static const TypeInfo info = Codec<T>::info();
  return info;
}

// Collects the record's name, description and fields in the order they are decoded, bases first.
// The result is built once, and its reference stays valid.
template <class T>
const RecordInfo& record_info_of() {
  static const RecordInfo info = [] {
    RecordInfo ri;
    ri.name = record_name<T>();
    if constexpr (own_json_description<T>()) ri.description = T::json_description;
    boost::mp11::mp_for_each<members_of<T>>([&](auto d) {
      using F = std::remove_cvref_t<decltype(std::declval<T&>().*d.pointer)>;
      FieldInfo f{d.name, {}, Codec<F>::info(), !is_optional<F>::value};
      auto apply_docs = [&]<class C>(std::type_identity<C>) {
        if constexpr (requires { std::begin(C::json_field_docs); }) {
          for (const FieldDoc& doc : C::json_field_docs) {
            if (doc.name != f.name) continue;
            f.description = doc.description;
            // An empty format leaves the one the codec gave (such as `uuid`) or an earlier
            // documentation set, whereas the description is replaced by each matching entry, even
            // an empty one.
            if (!doc.format.empty()) f.type.format = doc.format;
          }
        }
      };
      // An inherited field keeps its base's documentation; the record's own
      // documentation of it, if any, wins.
      using Declaring = typename member_class<std::remove_cv_t<decltype(d.pointer)>>::type;
      apply_docs(std::type_identity<Declaring>{});
      if constexpr (!std::is_same_v<Declaring, T>) apply_docs(std::type_identity<T>{});
      ri.fields.push_back(f);
    });
    return ri;
  }();
  return info;
}

// ---- query strings -------------------------------------------------------

template <class T>
struct ScalarText;

template <>
struct ScalarText<std::string> {
  static bool parse(std::string_view s, std::string& out, std::string&) {
    out.assign(s);
    return true;
  }
};
template <>
struct ScalarText<bool> {
  static bool parse(std::string_view s, bool& out, std::string& err) { return parse_bool(s, out, err); }
};
// The type's limits are handed to the parser, so the narrowing cast after it relies on the parser
// refusing what lies outside them.
template <Integer T>
struct ScalarText<T> {
  static bool parse(std::string_view s, T& out, std::string& err) {
    using L = std::numeric_limits<T>;
    if constexpr (std::is_signed_v<T>) {
      int64_t v;
      if (!parse_signed(s, L::min(), L::max(), v, err)) return false;
      out = static_cast<T>(v);
    } else {
      uint64_t v;
      if (!parse_unsigned(s, L::max(), v, err)) return false;
      out = static_cast<T>(v);
    }
    return true;
  }
};
template <std::floating_point T>
struct ScalarText<T> {
  static bool parse(std::string_view s, T& out, std::string& err) {
    double v;
    if (!parse_double(s, v, err)) return false;
    out = static_cast<T>(v);
    return true;
  }
};
template <>
struct ScalarText<Uuid> {
  static bool parse(std::string_view s, Uuid& out, std::string& err) {
    auto u = Uuid::parse(s);
    if (!u) {
      err = "invalid UUID: expected 32 hexadecimal digits, optionally hyphenated";
      return false;
    }
    out = *u;
    return true;
  }
};
// Parsed as a plain UUID first; the tag exists only in the type, so the text does not show which
// kind of id it is.
template <class Tag>
struct ScalarText<Id<Tag>> {
  static bool parse(std::string_view s, Id<Tag>& out, std::string& err) {
    Uuid u;
    if (!ScalarText<Uuid>::parse(s, u, err)) return false;
    out = Id<Tag>(u);
    return true;
  }
};
template <>
struct ScalarText<Timestamp> {
  static bool parse(std::string_view s, Timestamp& out, std::string& err) {
    auto t = parse_rfc3339(s);
    if (!t) {
      err = "invalid RFC 3339 timestamp";
      return false;
    }
    out = *t;
    return true;
  }
};
// A query value that is present is never "null": even an empty value is
// handed to the inner type.
template <class T>
struct ScalarText<std::optional<T>> {
  static bool parse(std::string_view s, std::optional<T>& out, std::string& err) {
    // The caller passes a fresh or discarded value: after a failure the optional is engaged
    // although nothing valid was parsed.
    return ScalarText<T>::parse(s, out.emplace(), err);
  }
};
template <class T>
struct ScalarText<Omittable<T>> {
  static bool parse(std::string_view s, Omittable<T>& out, std::string& err) {
    return ScalarText<T>::parse(s, out.emplace(), err);
  }
};

// Splits a raw query into decoded key/value pairs; returns false from the
// callback to stop.
template <class F>
bool for_each_query_pair(std::string_view q, F&& f) {
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view piece = q.substr(0, amp);
    // The last piece needs its own case: `npos + 1` wraps to 0, so the plain `substr` would give
    // the whole query again and the loop would never end.
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    // Decoding comes after splitting, so an encoded `&` or `=` stays part of its key or value.
    // Only the first `=` separates: `a=b=c` gives `a` and `b=c`, and `a` alone gives `a` with an
    // empty value.
    std::string key = form_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string{} : form_decode(piece.substr(eq + 1));
    if (!f(key, value)) return false;
  }
  return true;
}

}  // namespace detail

// ---- public entry points ---------------------------------------------------

template <class T>
Result<T, DecodeError> decode(std::string_view body) {
  detail::Reader r(body);
  T value{};
  // `finish` runs only after a successful read and covers what follows the value; either failure
  // leaves its error in the reader, from where it is moved out.
  if (!detail::Codec<T>::read(r, value) || !r.finish()) return unexpected(r.take_error());
  return value;
}

// Appends to `out` and keeps what it holds, so several values can be written into one buffer.
template <class T>
void encode_to(std::string& out, const T& value) {
  detail::Codec<T>::write(out, value);
}

// encode(value).size(), with the strings counted rather than written (they
// are most of a record): an answer written as it is sent states its length
// before its first byte.
template <class T>
std::size_t encoded_size(const T& value) {
  // Kept between calls for its capacity, one per thread and per T, so repeated measuring seldom
  // allocates.
  thread_local std::string scratch;
  scratch.clear();
  std::size_t strings = 0;
  struct Counting {
    // While this pointer is set, strings are added to the count instead of the output. The
    // destructor clears it even if writing throws; otherwise later encoding would go on counting
    // instead of writing. A codec must not call `encoded_size` from its `write`, since the inner
    // call would clear the pointer for the outer one.
    explicit Counting(std::size_t* n) { detail::t_string_bytes = n; }
    ~Counting() { detail::t_string_bytes = nullptr; }
  } counting(&strings);
  detail::Codec<T>::write(scratch, value);
  return scratch.size() + strings;
}

template <class T>
std::string encode(const T& value) {
  std::string out;
  out.reserve(256);
  detail::Codec<T>::write(out, value);
  return out;
}

// Fills a record from `key=value` pairs under the same rules as an object: unknown keys are
// ignored, repeated ones refused, and fields that are not optional must be present. The first
// problem ends it, and no partly filled record is returned.
template <class T>
Result<T, std::string> decode_query(std::string_view raw_query) {
  static_assert(detail::Described<T>, "a query decodes into a described record");
  using C = detail::Codec<T>;
  T value{};
  std::array<bool, C::N> seen{};
  std::string error;
  // One parser per field, in the order of `C::names`. The table covers every field, so a record
  // with a field that has no `ScalarText`, such as a vector or a `Patch`, does not compile here.
  constexpr auto readers = []<size_t... I>(std::index_sequence<I...>) {
    using Fn = bool (*)(std::string_view, T&, std::string&);
    return std::array<Fn, C::N>{+[](std::string_view s, T& obj, std::string& err) {
      return detail::ScalarText<typename C::template FieldType<I>>::parse(
          s, obj.*(C::template M<I>::pointer), err);
    }...};
  }(std::make_index_sequence<C::N>{});
  bool ok = detail::for_each_query_pair(raw_query, [&](const std::string& key, const std::string& v) {
    size_t i = C::find(key);
    if (i == C::N) return true;
    if (seen[i]) {
      error = "duplicate field `" + std::string(C::names[i]) + "`";
      return false;
    }
    seen[i] = true;
    std::string detail;
    if (!readers[i](v, value, detail)) {
      error = std::string(C::names[i]) + ": " + detail;
      return false;
    }
    return true;
  });
  if (!ok) return unexpected(std::move(error));
  for (size_t i = 0; i < C::N; ++i)
    if (!seen[i] && C::required[i]) return unexpected("missing field `" + std::string(C::names[i]) + "`");
  return value;
}

// Parses one value on its own, by the rules a query value follows. The text must be decoded
// already: no percent or plus decoding happens here.
template <class T>
Result<T, std::string> parse_scalar(std::string_view decoded_text) {
  T value{};
  std::string error;
  if (!detail::ScalarText<T>::parse(decoded_text, value, error)) return unexpected(std::move(error));
  return value;
}

template <class T>
const TypeInfo& type_info() {
  return detail::type_info_of<T>();
}

template <class T>
const RecordInfo& record_info() {
  static_assert(detail::Described<T>, "record_info needs a described record");
  return detail::record_info_of<T>();
}

}  // namespace davrel::json
