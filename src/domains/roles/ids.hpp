#pragma once
// The identifiers of a vantle's roles, sections, invites and bans.
#include "common/uuid.hpp"

namespace davrel {

using RoleId = Id<struct RoleIdTag>;
using SectionId = Id<struct SectionIdTag>;
using InviteId = Id<struct InviteIdTag>;
using BanId = Id<struct BanIdTag>;

}  // namespace davrel
