/*
 * Turns binary-format column values in libpq results into C++ values, and answers questions about
 * the rows and columns of those results. A value's path starts at Row::field, which makes a Field
 * pointing into the result's memory; a Decode specialization then checks the column type and the
 * byte length before it reads the big-endian bytes. None of the decoders tests Field::null, so a
 * null must be dealt with before one is called. A decoder reports failure as plain text, and
 * Row::column_error turns such text into an Error that names the column.
 */
#include "pg/row.hpp"

#include <libpq-fe.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

namespace davrel::pg {
namespace {

// Reads `bytes` bytes, at most 8, most significant first: 01 2C gives 1 * 256 + 44 = 300. The cast
// to unsigned char matters where char is signed, since a byte of 80 or above would otherwise be
// sign-extended and overwrite the higher bits with ones. The length is not checked here; callers
// compare it with f.size first.
std::uint64_t get_be(const char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::string type_name(unsigned t) {
  switch (t) {
    case oid::kBool: return "bool";
    case oid::kBytea: return "bytea";
    case oid::kChar: return "\"char\"";
    case oid::kName: return "name";
    case oid::kInt8: return "int8";
    case oid::kInt2: return "int2";
    case oid::kInt4: return "int4";
    case oid::kText: return "text";
    case oid::kOid: return "oid";
    case oid::kJson: return "json";
    case oid::kFloat4: return "float4";
    case oid::kFloat8: return "float8";
    case oid::kUnknown: return "unknown";
    case oid::kTextArray: return "text[]";
    case oid::kVarcharArray: return "varchar[]";
    case oid::kBpchar: return "bpchar";
    case oid::kVarchar: return "varchar";
    case oid::kTimestamp: return "timestamp";
    case oid::kTimestamptz: return "timestamptz";
    case oid::kNumeric: return "numeric";
    case oid::kUuid: return "uuid";
    case oid::kUuidArray: return "uuid[]";
    case oid::kJsonb: return "jsonb";
    default: return "type oid " + std::to_string(t);
  }
}

std::string mismatch(const Field& f, const char* wanted) {
  return "cannot decode a " + type_name(f.type) + " column as " + wanted;
}

std::string bad_size(const Field& f) {
  return "malformed " + type_name(f.type) + " value (" + std::to_string(f.size) + " bytes)";
}

// Also the element test for text arrays, so a type admitted here becomes readable both as a string
// column and as an array element.
bool is_text_type(unsigned t) {
  return t == oid::kText || t == oid::kVarchar || t == oid::kBpchar || t == oid::kName || t == oid::kUnknown ||
         t == oid::kChar || t >= oid::kFirstUserOid;  // enum labels arrive as their text
}

// Any integer column as a signed 64-bit value.
Result<std::int64_t, std::string> integer(const Field& f, const char* wanted) {
  // The width must match the type exactly. Narrowing to the signed type of that width before
  // widening restores the sign: an int2 of FF FE is read as 65534, becomes -2 as int16, and stays
  // -2 in 64 bits.
  auto want = [&](int n) -> Result<std::int64_t, std::string> {
    if (f.size != n) return unexpected(bad_size(f));
    std::uint64_t u = get_be(f.data, n);
    if (n == 2) return static_cast<std::int64_t>(static_cast<std::int16_t>(u));
    if (n == 4) return static_cast<std::int64_t>(static_cast<std::int32_t>(u));
    return static_cast<std::int64_t>(u);
  };
  switch (f.type) {
    case oid::kInt2: return want(2);
    case oid::kInt4: return want(4);
    case oid::kInt8: return want(8);
    default: return unexpected(mismatch(f, wanted));
  }
}

// numeric: ndigits, weight, sign, dscale, then base-10000 digits, the first
// worth 10000^weight.
struct Numeric {
  // Power of 10000 of the first digit; negative below 1, so 0.5 is the digit 5000 with weight -1.
  int weight = 0;
  std::uint16_t sign = 0;
  // 12345.67 has weight 1 and the digits 1, 2345, 6700.
  std::vector<std::int16_t> digits;
};
constexpr std::uint16_t kNumericNeg = 0x4000;

// Splits the value into its parts without computing it. The header takes 8 bytes and each digit 2,
// so three digits need exactly 14 bytes. The display scale at offset 6 is not read, because the
// digits and the weight already fix the value. No digits at all means zero.
Result<Numeric, std::string> numeric(const Field& f) {
  if (f.size < 8) return unexpected(bad_size(f));
  Numeric n;
  int ndigits = static_cast<std::int16_t>(get_be(f.data, 2));
  n.weight = static_cast<std::int16_t>(get_be(f.data + 2, 2));
  n.sign = static_cast<std::uint16_t>(get_be(f.data + 4, 2));
  if (ndigits < 0 || f.size != 8 + 2 * ndigits) return unexpected(bad_size(f));
  // NaN and the infinities are marked in the sign field and carry no digits, so without this test
  // they would decode as 0.
  if (n.sign != 0 && n.sign != kNumericNeg) return unexpected(std::string("numeric value is NaN or infinite"));
  for (int i = 0; i < ndigits; ++i) n.digits.push_back(static_cast<std::int16_t>(get_be(f.data + 8 + 2 * i, 2)));
  return n;
}

// PostgreSQL's timestamp epoch in microseconds after the Unix epoch: 10957 days of 86400 seconds.
constexpr std::int64_t kPgEpochMicros = 946684800LL * 1000000LL;
// The two extreme values are how PostgreSQL sends infinity and -infinity.
constexpr std::int64_t kPgInfinity = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kPgMinusInfinity = std::numeric_limits<std::int64_t>::min();

// A one-dimensional array of non-null elements of one of `elem_ok` types.
template <class Elem, class ElemOk, class Read>
Result<std::vector<Elem>, std::string> array(const Field& f, ElemOk elem_ok, Read read) {
  if (f.size < 12) return unexpected(bad_size(f));
  const char* p = f.data;
  const char* end = f.data + f.size;
  int ndim = static_cast<std::int32_t>(get_be(p, 4));
  // The flags word at offset 4 is skipped; nulls are found by their negative length below.
  unsigned elem = static_cast<unsigned>(get_be(p + 8, 4));
  p += 12;
  std::vector<Elem> out;
  // Tested before the empty case, so an empty array of the wrong element type is still an error.
  if (!elem_ok(elem)) return unexpected("cannot decode an array of " + type_name(elem) + " elements");
  // An empty array is sent with zero dimensions and has no dimension header to read.
  if (ndim == 0) return out;
  if (ndim != 1) return unexpected("cannot decode a " + std::to_string(ndim) + "-dimensional array");
  if (end - p < 8) return unexpected(bad_size(f));
  std::int32_t count = static_cast<std::int32_t>(get_be(p, 4));
  // Steps over the count and also the lower bound, so the result is indexed from 0 whatever
  // subscripts the array had in SQL.
  p += 8;
  if (count < 0) return unexpected(bad_size(f));
  out.reserve(static_cast<size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    if (end - p < 4) return unexpected(bad_size(f));
    std::int32_t len = static_cast<std::int32_t>(get_be(p, 4));
    p += 4;
    if (len < 0) return unexpected("array element " + std::to_string(i + 1) + " is NULL");
    if (end - p < len) return unexpected(bad_size(f));
    // Presents the element as a column value of its own, so that the scalar decoders serve for
    // arrays too.
    Field ef{elem, p, len, false};
    auto v = read(ef);
    if (!v) return unexpected(std::move(v).error());
    out.push_back(std::move(*v));
    p += len;
  }
  return out;
}

}  // namespace

Result<std::string, std::string> Decode<std::string>::from(const Field& f) {
  if (is_text_type(f.type) || f.type == oid::kJson) return std::string(f.data, static_cast<size_t>(f.size));
  if (f.type == oid::kJsonb) {
    // Goes through the Json decoder to drop the version byte; plain json is already bare text.
    auto j = Decode<Json>::from(f);
    if (!j) return unexpected(std::move(j).error());
    return std::move(j->text);
  }
  return unexpected(mismatch(f, "text"));
}

Result<bool, std::string> Decode<bool>::from(const Field& f) {
  if (f.type != oid::kBool) return unexpected(mismatch(f, "bool"));
  if (f.size != 1) return unexpected(bad_size(f));
  return f.data[0] != 0;
}

// Accepts by column type, not by value: an int4 column is refused even when it holds 5. That is
// why the final cast cannot lose anything.
Result<std::int16_t, std::string> Decode<std::int16_t>::from(const Field& f) {
  if (f.type != oid::kInt2) return unexpected(mismatch(f, "int16"));
  auto v = integer(f, "int16");
  if (!v) return unexpected(std::move(v).error());
  return static_cast<std::int16_t>(*v);
}

Result<std::int32_t, std::string> Decode<std::int32_t>::from(const Field& f) {
  if (f.type != oid::kInt2 && f.type != oid::kInt4) return unexpected(mismatch(f, "int32"));
  auto v = integer(f, "int32");
  if (!v) return unexpected(std::move(v).error());
  return static_cast<std::int32_t>(*v);
}

// Integer columns go straight to integer(). A numeric is summed as digit * 10000^exp: 12345 has
// weight 1 and the digits 1 and 2345, giving 1 * 10000 + 2345. Trailing zero digits may be left
// out, so 10000 is the single digit 1 with weight 1, and the power must come from the weight
// rather than the digit count.
Result<long, std::string> Decode<long>::from(const Field& f) {
  if (f.type != oid::kNumeric) return integer(f, "int64");
  auto n = numeric(f);
  if (!n) return unexpected(std::move(n).error());
  __int128 acc = 0;
  // One above the maximum, because the sum is built without its sign and the minimum's magnitude
  // is that much larger. The check after the sign is applied then refuses the positive case.
  const __int128 limit = static_cast<__int128>(std::numeric_limits<long>::max()) + 1;
  for (size_t i = 0; i < n->digits.size(); ++i) {
    int exp = n->weight - static_cast<int>(i);
    // Digits past the units are the fraction. 5.5 has the digits 5 and 5000 with weight 0, so the
    // second gets exp -1 and is refused rather than rounded away; zeros there do no harm.
    if (exp < 0) {
      if (n->digits[i] != 0) return unexpected(std::string("numeric value has a fraction; cannot decode as int64"));
      continue;
    }
    __int128 term = n->digits[i];
    // Checking after each step keeps the term within 128 bits however large the weight is: it is
    // at most 2^63 before being multiplied by 10000.
    for (int e = 0; e < exp && term != 0; ++e) {
      term *= 10000;
      if (term > limit) return unexpected(std::string("numeric value out of int64 range"));
    }
    acc += term;
    if (acc > limit) return unexpected(std::string("numeric value out of int64 range"));
  }
  if (n->sign == kNumericNeg) acc = -acc;
  if (acc > std::numeric_limits<long>::max() || acc < std::numeric_limits<long>::min()) {
    return unexpected(std::string("numeric value out of int64 range"));
  }
  return static_cast<long>(acc);
}

Result<long long, std::string> Decode<long long>::from(const Field& f) {
  auto v = Decode<long>::from(f);
  if (!v) return unexpected(std::move(v).error());
  return static_cast<long long>(*v);
}

Result<float, std::string> Decode<float>::from(const Field& f) {
  if (f.type != oid::kFloat4) return unexpected(mismatch(f, "float"));
  if (f.size != 4) return unexpected(bad_size(f));
  // The bits are assembled as an integer first, so the host's byte order does not matter: 3F 80 00
  // 00 gives 1.0.
  return std::bit_cast<float>(static_cast<std::uint32_t>(get_be(f.data, 4)));
}

Result<double, std::string> Decode<double>::from(const Field& f) {
  switch (f.type) {
    case oid::kFloat4: {
      auto v = Decode<float>::from(f);
      if (!v) return unexpected(std::move(v).error());
      return static_cast<double>(*v);
    }
    case oid::kFloat8:
      if (f.size != 8) return unexpected(bad_size(f));
      return std::bit_cast<double>(get_be(f.data, 8));
    case oid::kNumeric: {
      auto n = numeric(f);
      if (!n) return unexpected(std::move(n).error());
      // 12.5 has weight 0 and the digits 12 and 5000, giving 12 + 5000 / 10000. Unlike the int64
      // decoder this one may round, and it takes fractions.
      long double acc = 0;
      for (size_t i = 0; i < n->digits.size(); ++i) {
        acc += n->digits[i] * std::pow(10000.0L, n->weight - static_cast<int>(i));
      }
      return static_cast<double>(n->sign == kNumericNeg ? -acc : acc);
    }
    default: return unexpected(mismatch(f, "double"));
  }
}

Result<Uuid, std::string> Decode<Uuid>::from(const Field& f) {
  if (f.type != oid::kUuid) return unexpected(mismatch(f, "uuid"));
  if (f.size != 16) return unexpected(bad_size(f));
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), f.data, 16);
  return Uuid(b);
}

// Shifts the value to the Unix epoch, then scales it to nanoseconds: 0 becomes 946684800000000 us,
// then 946684800000000000 ns. A timestamp without time zone is read as if it were UTC.
Result<Timestamp, std::string> Decode<Timestamp>::from(const Field& f) {
  if (f.type != oid::kTimestamptz && f.type != oid::kTimestamp) return unexpected(mismatch(f, "timestamp"));
  if (f.size != 8) return unexpected(bad_size(f));
  auto us = static_cast<std::int64_t>(get_be(f.data, 8));
  // Tested before the arithmetic, so that these are reported as infinite rather than out of range.
  if (us == kPgInfinity || us == kPgMinusInfinity) return unexpected(std::string("timestamp is infinite"));
  std::int64_t unix_us = 0, ns = 0;
  // 64-bit nanoseconds reach only about 292 years either side of the Unix epoch, far less than
  // PostgreSQL's range, so valid column values can fail here.
  if (__builtin_add_overflow(us, kPgEpochMicros, &unix_us) || __builtin_mul_overflow(unix_us, 1000, &ns)) {
    return unexpected(std::string("timestamp out of the representable range"));
  }
  return Timestamp(std::chrono::nanoseconds(ns));
}

Result<Bytea, std::string> Decode<Bytea>::from(const Field& f) {
  if (f.type != oid::kBytea) return unexpected(mismatch(f, "bytea"));
  Bytea b;
  b.bytes.assign(reinterpret_cast<const std::uint8_t*>(f.data), reinterpret_cast<const std::uint8_t*>(f.data) + f.size);
  return b;
}

Result<Json, std::string> Decode<Json>::from(const Field& f) {
  if (f.type == oid::kJson) return Json{std::string(f.data, static_cast<size_t>(f.size))};
  if (f.type != oid::kJsonb) return unexpected(mismatch(f, "json"));
  // jsonb's binary form is a version byte (1) followed by the text.
  if (f.size < 1 || f.data[0] != 1) return unexpected(std::string("unsupported jsonb format version"));
  // The bytes 01 7B 7D give the two characters {}.
  return Json{std::string(f.data + 1, static_cast<size_t>(f.size - 1))};
}

Result<std::vector<std::string>, std::string> Decode<std::vector<std::string>>::from(const Field& f) {
  // Arrays of user-defined types such as enums have type numbers of their own, so they are let
  // through here; array() then checks the element type named in the value.
  if (f.type != oid::kTextArray && f.type != oid::kVarcharArray && f.type < oid::kFirstUserOid) {
    return unexpected(mismatch(f, "text[]"));
  }
  return array<std::string>(f, is_text_type, [](const Field& e) { return Decode<std::string>::from(e); });
}

Result<std::vector<Uuid>, std::string> Decode<std::vector<Uuid>>::from(const Field& f) {
  if (f.type != oid::kUuidArray) return unexpected(mismatch(f, "uuid[]"));
  return array<Uuid>(f, [](unsigned t) { return t == oid::kUuid; },
                     [](const Field& e) { return Decode<Uuid>::from(e); });
}

int Row::size() const { return PQnfields(res_.get()); }

// The view points into the result and is valid only while that lives. A column out of range gives
// an empty name.
std::string_view Row::name(int col) const {
  const char* n = PQfname(res_.get(), col);
  return n ? std::string_view(n) : std::string_view();
}

unsigned Row::type(int col) const { return PQftype(res_.get(), col); }

bool Row::is_null(int col) const { return PQgetisnull(res_.get(), row_, col) != 0; }

// Compares exactly, case included, and returns the first match when several columns share a name;
// -1 when none has it.
int Row::index_of(std::string_view n) const {
  for (int i = 0, e = size(); i < e; ++i) {
    if (name(i) == n) return i;
  }
  return -1;
}

Field Row::field(int col) const {
  Field f;
  f.type = PQftype(res_.get(), col);
  f.null = PQgetisnull(res_.get(), row_, col) != 0;
  // libpq hands back an empty string for a null, so only the flag tells the two apart.
  if (!f.null) {
    f.data = PQgetvalue(res_.get(), row_, col);
    f.size = PQgetlength(res_.get(), row_, col);
  }
  return f;
}

Error Row::column_error(int col, std::string why) const {
  std::string msg = "error decoding column " + std::to_string(col);
  // An index outside the row, such as the -1 of index_of, is reported by number alone.
  if (col >= 0 && col < size()) msg += " (\"" + std::string(name(col)) + "\")";
  return Error::make(Error::Kind::decode, msg + ": " + why);
}

// One result holding all the rows; a null one counts as no rows. The count reads the member, since
// the parameter has been moved from, and so relies on res_ being initialised before rows_.
Rows::Rows(detail::SharedResult res) : res_(std::move(res)), rows_(res_ ? PQntuples(res_.get()) : 0) {}

// Here each result stands for one row, so the row count is the number of results.
Rows::Rows(std::vector<detail::SharedResult> singles)
    : singles_(std::move(singles)), rows_(static_cast<int>(singles_.size())) {}

int Rows::columns() const {
  // The first result speaks for all of them.
  if (!singles_.empty()) return PQnfields(singles_.front().get());
  return res_ ? PQnfields(res_.get()) : 0;
}

std::uint64_t Rows::affected() const {
  // In this form the count is that of the rows held, not the server's own figure.
  if (!singles_.empty()) return singles_.size();
  if (!res_) return 0;
  const char* n = PQcmdTuples(res_.get());
  // libpq gives the count as text, empty for a statement that has none, such as CREATE TABLE; that
  // becomes 0.
  return (n && *n) ? std::strtoull(n, nullptr, 10) : 0;
}

}  // namespace davrel::pg
