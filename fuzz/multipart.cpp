// The multipart reader: the first line is the request's content type (the
// boundary comes from it), the rest is the body, read part by part.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/multipart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  davrel::http::Headers headers;
  headers.add("content-type", std::string(input.substr(0, nl)));
  auto boundary = davrel::web::form_data_boundary(headers);
  if (!boundary) return 0;
  std::string body(input.substr(nl + 1));  // its own allocation, so reads past it are caught
  davrel::web::MultipartReader reader(body, *boundary);
  for (int parts = 0; parts < 1000; ++parts) {
    auto head = reader.next_part();
    if (!head || !*head) break;
    // Every other part is read; the others are skipped by the next call.
    if (parts % 2 == 0) {
      auto content = reader.content();
      if (!content) break;
      if (content->data() < body.data() || content->data() + content->size() > body.data() + body.size())
        __builtin_trap();  // a part's content is a view into the body
    }
  }
  return 0;
}
