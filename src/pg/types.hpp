#pragma once
// Value types that map onto PostgreSQL types with no C++ counterpart, and the
// type OIDs the client sends and understands.
#include <cstdint>
#include <string>
#include <vector>

namespace davrel::pg {

// A bytea value: raw bytes, sent and read in binary form.
struct Bytea {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Bytea&) const = default;
};

// A json/jsonb document as its text. Sent as jsonb; json and jsonb columns
// both read back into it.
struct Json {
  std::string text;
  bool operator==(const Json&) const = default;
};

// Built-in type OIDs (fixed by the server's catalogue).
namespace oid {
inline constexpr unsigned kUnknownParam = 0;  // let the server infer from context
inline constexpr unsigned kBool = 16;
inline constexpr unsigned kBytea = 17;
inline constexpr unsigned kChar = 18;
inline constexpr unsigned kName = 19;
inline constexpr unsigned kInt8 = 20;
inline constexpr unsigned kInt2 = 21;
inline constexpr unsigned kInt4 = 23;
inline constexpr unsigned kText = 25;
inline constexpr unsigned kOid = 26;
inline constexpr unsigned kJson = 114;
inline constexpr unsigned kFloat4 = 700;
inline constexpr unsigned kFloat8 = 701;
inline constexpr unsigned kUnknown = 705;
inline constexpr unsigned kTextArray = 1009;
inline constexpr unsigned kVarcharArray = 1015;
inline constexpr unsigned kBpchar = 1042;
inline constexpr unsigned kVarchar = 1043;
inline constexpr unsigned kTimestamp = 1114;
inline constexpr unsigned kTimestamptz = 1184;
inline constexpr unsigned kNumeric = 1700;
inline constexpr unsigned kUuid = 2950;
inline constexpr unsigned kUuidArray = 2951;
inline constexpr unsigned kJsonb = 3802;
// OIDs from here on belong to objects created in a database (enums among them).
inline constexpr unsigned kFirstUserOid = 16384;
}  // namespace oid

}  // namespace davrel::pg
