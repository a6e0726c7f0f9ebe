#pragma once
// Host-name rules shared by the origin check and the exchange-target check.
#include <string_view>

namespace davrel {

// Whether `host` is a sub-domain of `domain`: it ends with "." and `domain`.
// Compared byte for byte, and nothing is said of what comes before the dot
// (the callers check the host's shape). An empty `domain` matches nothing
// (it would otherwise accept any "x.").
bool is_subdomain_of(std::string_view host, std::string_view domain) noexcept;

}  // namespace davrel
