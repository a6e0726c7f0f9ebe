#pragma once
// The files of the API browser page, compiled into the program at build
// time (cmake/embed_files.cmake, from the swagger-ui-dist package pinned in
// package.json). Nothing is read from disk at run time.
#include <span>
#include <string_view>

namespace davrel::openapi {

struct EmbeddedFile {
  std::string_view name;   // e.g. "swagger-ui.css"
  std::string_view bytes;  // the whole file
};

std::span<const EmbeddedFile> page_files();

}  // namespace davrel::openapi
