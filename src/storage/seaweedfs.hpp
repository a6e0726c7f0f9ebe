#pragma once
// The object-store client. Its calls (assign, upload, delete) come with the
// file and avatar features; until then it only carries the store's address.
#include <string>
#include <string_view>

namespace davrel::storage {

class SeaweedClient {
 public:
  // No network traffic: keeps the base URL with trailing slashes removed.
  static SeaweedClient create(std::string_view base_url) {
    SeaweedClient c;
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    c.base_url_ = std::string(base_url);
    return c;
  }
  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
};

}  // namespace davrel::storage
