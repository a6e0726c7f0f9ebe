/*
 * Holds five starter channel sets as function-local statics, built together on the first call and
 * kept until the program ends, so a reference from here stays valid while the calling coroutine is
 * suspended.
 */
#include "domains/vantles/templates.hpp"

namespace davrel::vantles::templates {

const VantleTemplate& get_template(std::string_view vibe) {
  static const VantleTemplate art{{"general", "announcements", "showcase"}, {"Lobby", "Studio"}, {"assets", "gallery"}};
  static const VantleTemplate music{
      {"general", "announcements", "feedback"}, {"Lobby", "Jam Room"}, {"samples", "tracks"}};
  static const VantleTemplate gaming{{"general", "announcements", "lfg"}, {"Lobby", "Squad Up"}, {"shared"}};
  static const VantleTemplate development{
      {"general", "announcements", "code-review"}, {"Lobby", "Standup"}, {"builds", "docs"}};
  static const VantleTemplate fallback{{"general", "announcements"}, {"Lobby"}, {"shared"}};
  if (vibe == "art") return art;
  if (vibe == "music") return music;
  if (vibe == "gaming") return gaming;
  if (vibe == "development") return development;
  // Also reached for an empty vibe or another spelling such as "Art".
  return fallback;
}

}  // namespace davrel::vantles::templates
