#pragma once
// The identifiers of the moderation records, each its own type.
#include "common/uuid.hpp"

namespace davrel {

using ReportId = Id<struct ReportIdTag>;
using ReportActionId = Id<struct ReportActionIdTag>;
using AppealId = Id<struct AppealIdTag>;
using AutomodRuleId = Id<struct AutomodRuleIdTag>;

}  // namespace davrel
