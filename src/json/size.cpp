/*
 * Measures a JSON value by serializing it in chunks and summing their sizes, keeping no text.
 */
#include "json/size.hpp"

#include <boost/json/serializer.hpp>

namespace davrel::json {

bool serialized_longer_than(const boost::json::value& v, std::size_t max_bytes) {
  boost::json::serializer sr;
  sr.reset(&v);
  char buf[1024];
  std::size_t written = 0;
  while (!sr.done()) {
    written += sr.read(buf, sizeof buf).size();
    // Exactly max_bytes still passes.
    if (written > max_bytes) return true;
  }
  return false;
}

}  // namespace davrel::json
