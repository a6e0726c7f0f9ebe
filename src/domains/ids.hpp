#pragma once
// The identifiers the domains pass around, each its own type: a function
// taking a vantle and a user cannot be handed them in the wrong order. They
// read and write as UUIDs in JSON, SQL parameters and rows.
#include "common/uuid.hpp"

namespace davrel {

using UserId = Id<struct UserIdTag>;
using VantleId = Id<struct VantleIdTag>;
using FileId = Id<struct FileIdTag>;

// A vantle's channels, the sections that group them, and stored chat
// messages.
using SectionId = Id<struct SectionIdTag>;
using TextVantleId = Id<struct TextVantleIdTag>;
using VoiceVantleId = Id<struct VoiceVantleIdTag>;
using FileVantleId = Id<struct FileVantleIdTag>;
using MessageId = Id<struct MessageIdTag>;

}  // namespace davrel
