/*
 * Finds preview values by searching the page text for fixed patterns and copying out what lies
 * between them. A missing pattern or closing delimiter ends a search with no value, so cut-off
 * pages are acceptable input.
 */
#include "domains/showcase/og_tags.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace davrel::showcase {

namespace {

// The value between `open` and the next `quote` inside `element`, when both
// exist and the value is not empty.
std::optional<std::string> quoted_value(std::string_view element, std::string_view open, char quote) {
  auto at = element.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  auto start = at + open.size();
  auto end = element.find(quote, start);
  if (end == std::string_view::npos || end == start) return std::nullopt;
  return std::string(element.substr(start, end - start));
}

}  // namespace

std::optional<std::string> extract_og_tag(std::string_view page, std::string_view property) {
  // The closing quote is part of the pattern, so a search for og:image does not stop at
  // og:image:width.
  std::string dq = "property=\"" + std::string(property) + "\"";
  std::string sq = "property='" + std::string(property) + "'";
  auto at = page.find(dq);
  // Single quotes are tried only when the double-quoted form occurs nowhere in the page.
  if (at == std::string_view::npos) at = page.find(sq);
  if (at == std::string_view::npos) return std::nullopt;
  auto close = page.find('>', at);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view element = page.substr(at, close - at);
  if (auto v = quoted_value(element, "content=\"", '"')) return v;
  return quoted_value(element, "content='", '\'');
}

std::optional<std::string> extract_title_tag(std::string_view page) {
  // Left without its ">" so that a title element with attributes matches too.
  constexpr std::string_view kOpen = "<title";
  auto at = page.find(kOpen);
  if (at == std::string_view::npos) return std::nullopt;
  auto gt = page.find('>', at + kOpen.size());
  if (gt == std::string_view::npos) return std::nullopt;
  auto end = page.find("</title>", gt + 1);
  if (end == std::string_view::npos) return std::nullopt;
  // For "<title>Hi</title>" gt is 6 and end is 9, so the two characters from index 7 are taken.
  auto text = text::trim_white_space(page.substr(gt + 1, end - gt - 1));
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::string drop_nul(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  return text;
}

}  // namespace davrel::showcase
