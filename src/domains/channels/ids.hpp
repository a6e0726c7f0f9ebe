#pragma once
// The identifiers of a vantle's channels, of the sections that group them
// and of stored chat messages, each its own type.
#include "common/uuid.hpp"

namespace davrel {

using SectionId = Id<struct SectionIdTag>;
using TextVantleId = Id<struct TextVantleIdTag>;
using VoiceVantleId = Id<struct VoiceVantleIdTag>;
using FileVantleId = Id<struct FileVantleIdTag>;
using MessageId = Id<struct MessageIdTag>;

}  // namespace davrel
