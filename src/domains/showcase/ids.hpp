#pragma once
// The showcase's own identifiers.
#include "common/uuid.hpp"

namespace davrel::showcase {

using ShowcaseItemId = Id<struct ShowcaseItemIdTag>;
using PostId = Id<struct PostIdTag>;

}  // namespace davrel::showcase
