#include "pg/params.hpp"

#include <bit>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>

namespace davrel::pg {
namespace {

void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Microseconds between the Unix epoch and the server's epoch (2000-01-01 UTC).
constexpr std::int64_t kPgEpochMicros = 946684800LL * 1000000LL;

// One-dimensional binary array: ndim, has-null flag, element type, then the
// dimension (length, lower bound 1) and each element as length + bytes.
template <class Range, class Put>
std::string binary_array(unsigned elem_oid, const Range& items, Put put_elem) {
  std::string out;
  put_be(out, items.empty() ? 0 : 1, 4);
  put_be(out, 0, 4);
  put_be(out, elem_oid, 4);
  if (!items.empty()) {
    put_be(out, items.size(), 4);
    put_be(out, 1, 4);
  }
  for (const auto& item : items) put_elem(out, item);
  return out;
}

}  // namespace

void Params::add_null(unsigned type_oid) {
  types_.push_back(type_oid);
  data_.emplace_back();
  null_.push_back(true);
  lengths_.push_back(0);
  formats_.push_back(1);
}

// libpq takes each value's length as an int: a longer value cannot be sent
// (the server would refuse one of even 1 GiB), so the set is marked
// unusable rather than the length narrowed.
bool Params::fits(std::size_t n) {
  if (n <= static_cast<std::size_t>(std::numeric_limits<int>::max())) return true;
  set_invalid("parameter " + std::to_string(size() + 1) + " is too long to send (" + std::to_string(n) + " bytes)");
  return false;
}

void Params::add_text(unsigned type_oid, std::string text) {
  if (!fits(text.size())) text.clear();
  types_.push_back(type_oid);
  lengths_.push_back(static_cast<int>(text.size()));
  data_.push_back(std::move(text));
  null_.push_back(false);
  formats_.push_back(0);
}

void Params::add_binary(unsigned type_oid, std::string bytes) {
  if (!fits(bytes.size())) bytes.clear();
  types_.push_back(type_oid);
  lengths_.push_back(static_cast<int>(bytes.size()));
  data_.push_back(std::move(bytes));
  null_.push_back(false);
  formats_.push_back(1);
}

const char* const* Params::values() const {
  ptrs_.resize(data_.size());
  for (size_t i = 0; i < data_.size(); ++i) ptrs_[i] = null_[i] ? nullptr : data_[i].c_str();
  return ptrs_.data();
}

void Param<std::string_view>::put(Params& p, std::string_view v) {
  // Text-form parameters are NUL-terminated on the wire; a NUL inside would
  // silently cut the value short, and the server cannot store one anyway.
  if (v.find('\0') != std::string_view::npos) {
    p.set_invalid("text parameter " + std::to_string(p.size() + 1) + " contains a NUL byte");
  }
  p.add_text(oid::kUnknownParam, std::string(v));
}

void Param<bool>::put(Params& p, bool v) { p.add_binary(oid::kBool, std::string(1, v ? '\1' : '\0')); }

void Param<std::int16_t>::put(Params& p, std::int16_t v) {
  std::string s;
  put_be(s, static_cast<std::uint16_t>(v), 2);
  p.add_binary(oid::kInt2, std::move(s));
}

void Param<std::int32_t>::put(Params& p, std::int32_t v) {
  std::string s;
  put_be(s, static_cast<std::uint32_t>(v), 4);
  p.add_binary(oid::kInt4, std::move(s));
}

void Param<long>::put(Params& p, long v) {
  std::string s;
  put_be(s, static_cast<std::uint64_t>(v), 8);
  p.add_binary(oid::kInt8, std::move(s));
}

void Param<double>::put(Params& p, double v) {
  std::string s;
  put_be(s, std::bit_cast<std::uint64_t>(v), 8);
  p.add_binary(oid::kFloat8, std::move(s));
}

void Param<float>::put(Params& p, float v) {
  std::string s;
  put_be(s, std::bit_cast<std::uint32_t>(v), 4);
  p.add_binary(oid::kFloat4, std::move(s));
}

void Param<Uuid>::put(Params& p, const Uuid& v) {
  p.add_binary(oid::kUuid, std::string(reinterpret_cast<const char*>(v.bytes().data()), 16));
}

void Param<Timestamp>::put(Params& p, Timestamp v) {
  // The server keeps microseconds; finer digits are dropped (toward the past,
  // so an instant never moves later).
  auto us = std::chrono::floor<std::chrono::microseconds>(v.time_since_epoch()).count();
  std::string s;
  put_be(s, static_cast<std::uint64_t>(us - kPgEpochMicros), 8);
  p.add_binary(oid::kTimestamptz, std::move(s));
}

void Param<Bytea>::put(Params& p, const Bytea& v) {
  p.add_binary(oid::kBytea, std::string(v.bytes.begin(), v.bytes.end()));
}

void Param<Json>::put(Params& p, const Json& v) {
  if (v.text.find('\0') != std::string::npos) {
    p.set_invalid("json parameter " + std::to_string(p.size() + 1) + " contains a NUL byte");
  }
  p.add_text(oid::kJsonb, v.text);
}

void Param<std::vector<std::string>>::put(Params& p, const std::vector<std::string>& v) {
  p.add_binary(oid::kTextArray, binary_array(oid::kText, v, [](std::string& out, const std::string& s) {
                 put_be(out, s.size(), 4);
                 out += s;
               }));
}

void Param<std::vector<Uuid>>::put(Params& p, const std::vector<Uuid>& v) {
  p.add_binary(oid::kUuidArray, binary_array(oid::kUuid, v, [](std::string& out, const Uuid& u) {
                 put_be(out, 16, 4);
                 out.append(reinterpret_cast<const char*>(u.bytes().data()), 16);
               }));
}

}  // namespace davrel::pg
