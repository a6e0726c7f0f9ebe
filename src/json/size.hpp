#pragma once
// How much room a JSON value takes once written out.
#include <boost/json/value.hpp>

#include <cstddef>

namespace davrel::json {

// The longest JSON document a client may store as a setting (automod
// configurations, custom links), measured as written.
inline constexpr std::size_t kMaxStoredJsonBytes = 16 * 1024;

// Whether the compact serialization of `v` (the form the stores write) is
// longer than `max_bytes`. Writes through a small buffer and stops as soon
// as the answer is known, so a large value is never written out whole.
bool serialized_longer_than(const boost::json::value& v, std::size_t max_bytes);

}  // namespace davrel::json
