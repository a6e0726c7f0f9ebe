#pragma once
// The channels a new vantle starts with, chosen by its creator's vibe.
#include <string_view>
#include <vector>

namespace davrel::vantles::templates {

struct VantleTemplate {
  // In creation order; a channel's position is its index in its own list.
  std::vector<std::string_view> text_vantle_names;
  std::vector<std::string_view> voice_vantle_names;
  std::vector<std::string_view> file_vantle_names;
};

// "art", "music", "gaming" and "development" (compared byte for byte) have
// their own templates; any other vibe gets the default one.
const VantleTemplate& get_template(std::string_view vibe);

}  // namespace davrel::vantles::templates
