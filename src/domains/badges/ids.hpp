#pragma once
// The badges' own identifier.
#include "common/uuid.hpp"

namespace davrel::badges {

using BadgeId = Id<struct BadgeIdTag>;

}  // namespace davrel::badges
