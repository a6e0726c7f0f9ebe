// Media types as clients send them in content-type headers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/media_type.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto mt = davrel::parse_media_type(text);
  if (!mt) return 0;
  // The normalised text goes into headers: nothing a header value may not
  // hold (a tab may stand in a quoted value), and it reads back as the same
  // type.
  std::string normal = mt->text();
  for (unsigned char c : normal)
    if ((c < 0x20 && c != '\t') || c == 0x7F) __builtin_trap();
  auto again = davrel::parse_media_type(normal);
  if (!again || again->essence() != mt->essence()) __builtin_trap();
  return 0;
}
