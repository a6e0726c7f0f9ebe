#pragma once
// Media types ("image/png; charset=utf-8") as HTTP headers carry them:
// type "/" subtype, then parameters, each separated by ";" with optional
// white space around it. Used wherever a content type given by a client is
// checked or passed on, so that only a well-formed value travels further.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace davrel {

struct MediaType {
  std::string type;     // lower case
  std::string subtype;  // lower case
  // Names in lower case; values as sent (a quoted value keeps its quotes).
  std::vector<std::pair<std::string, std::string>> params;

  // "type/subtype".
  std::string essence() const { return type + "/" + subtype; }
  // The normalised text: "type/subtype" then "; name=value" per parameter.
  // Holds no control characters, so it can go into a header as is.
  std::string text() const;
};

// The error is a short description of what is wrong.
Result<MediaType, std::string> parse_media_type(std::string_view text);

}  // namespace davrel
