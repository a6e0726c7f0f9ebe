/*
 * Checks a vantle's name, slug and description and answers the message of the first rule broken,
 * or an empty result when all hold. The three checks share no state, and lengths are counted in
 * bytes.
 */
#include "domains/vantles/community.hpp"

#include "common/text.hpp"

#include <cstdint>

namespace davrel::vantles::community {

namespace {

bool slug_edge(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

Result<void, std::string> validate_name(std::string_view name) {
  auto trimmed = text::trim_white_space(name);
  // The untrimmed length counts too: 100 letters after one space trim to 100 but are refused at
  // 101.
  if (trimmed.empty() || trimmed.size() > kMaxNameLength || name.size() > kMaxNameLength)
    return unexpected(std::string(kNameRule));
  return {};
}

Result<void, std::string> validate_slug(std::string_view slug) {
  if (slug.size() < 3 || slug.size() > kMaxSlugLength) return unexpected(std::string(kSlugLengthRule));
  // front() and back() need a non-empty slug, which the length test above ensures.
  bool pattern = slug_edge(slug.front()) && slug_edge(slug.back());
  for (char c : slug) pattern = pattern && (slug_edge(c) || c == '-');
  if (!pattern) return unexpected(std::string(kSlugPatternRule));
  if (slug.find("--") != std::string_view::npos) return unexpected(std::string(kSlugHyphensRule));
  return {};
}

Result<void, std::string> validate_description(const std::optional<std::string>& description) {
  if (text::too_long(description, text::kMaxLongTextBytes)) return unexpected(std::string(kDescriptionRule));
  return {};
}

}  // namespace davrel::vantles::community
