#pragma once
// The page values a link preview shows, found by byte-exact text search on
// the decoded page (no HTML parsing: values come back verbatim, entities
// and case untouched). Only the first occurrence of a pattern is examined.
#include <optional>
#include <string>
#include <string_view>

namespace davrel::showcase {

// The content attribute of the first element whose property attribute is
// exactly `property` (`property="…"`, else `property='…'`), or none. The
// element runs from that attribute to the next ">", so a content attribute
// written before the property attribute, or a value holding ">", is not
// found; an empty value counts as none.
std::optional<std::string> extract_og_tag(std::string_view page, std::string_view property);

// The text of the first "<title…>" element up to "</title>", trimmed of
// Unicode White_Space; none when missing or blank.
std::optional<std::string> extract_title_tag(std::string_view page);

// The text without U+0000 (which the database cannot store).
std::string drop_nul(std::string text);

}  // namespace davrel::showcase
