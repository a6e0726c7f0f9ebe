/*
 * The dot test makes matches end on whole labels: "badexample.com" is not under "example.com".
 */
#include "common/host.hpp"

namespace davrel {

bool is_subdomain_of(std::string_view host, std::string_view domain) noexcept {
  return !domain.empty() && host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace davrel
