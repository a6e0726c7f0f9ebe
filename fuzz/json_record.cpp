// The JSON record reader on arbitrary text: nested records, optionals,
// lists, every integer width, floats, UUIDs, timestamps and free values.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace fz {
using davrel::Timestamp;
using davrel::Uuid;
namespace json = davrel::json;

struct Inner {
  std::string name;
  std::optional<int32_t> n;
  std::vector<std::string> tags;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (name, n, tags))

struct Outer {
  std::string name;
  int64_t count = 0;
  uint8_t small = 0;
  uint64_t big = 0;
  double ratio = 0;
  float f = 0;
  bool flag = false;
  Uuid id;
  Timestamp at;
  std::optional<std::string> note;
  std::vector<Inner> items;
  std::optional<Inner> extra;
  boost::json::value any;
  json::Omittable<std::string> omit;
};
BOOST_DESCRIBE_STRUCT(Outer, (), (name, count, small, big, ratio, f, flag, id, at, note, items, extra, any, omit))

struct Query {
  std::optional<std::string> name;
  std::optional<int32_t> n;
  bool flag = false;
  std::optional<Uuid> id;
};
BOOST_DESCRIBE_STRUCT(Query, (), (name, n, flag, id))
}  // namespace fz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = davrel::json::decode<fz::Outer>(text)) {
    // What was read can be written out again.
    std::string out = davrel::json::encode(*r);
    (void)out;
  }
  (void)davrel::json::decode<std::vector<fz::Inner>>(text);
  (void)davrel::json::decode<boost::json::value>(text);
  (void)davrel::json::decode_query<fz::Query>(text);
  return 0;
}
