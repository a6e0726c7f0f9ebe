#pragma once
// The identifiers of the social rows, each its own type (see domains/ids.hpp).
#include "domains/ids.hpp"

namespace davrel::social {

using PostId = Id<struct PostIdTag>;
using ConversationId = Id<struct ConversationIdTag>;
using DirectMessageId = Id<struct DirectMessageIdTag>;
using ShowcaseItemId = Id<struct ShowcaseItemIdTag>;
using BadgeId = Id<struct BadgeIdTag>;

}  // namespace davrel::social
