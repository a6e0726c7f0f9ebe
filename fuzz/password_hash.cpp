// The stored password-hash string (PHC format) and its base64 flavour.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "domains/accounts/password.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace pw = davrel::auth::password;
  if (auto phc = pw::parse_phc(text)) {
    if (phc->salt) (void)pw::b64_decode(*phc->salt);
    if (phc->hash) (void)pw::b64_decode(*phc->hash);
  }
  if (auto bytes = pw::b64_decode(text)) {
    // What decodes encodes to text that decodes to the same bytes.
    auto again = pw::b64_decode(pw::b64_encode(*bytes));
    if (!again || *again != *bytes) __builtin_trap();
  }
  return 0;
}
