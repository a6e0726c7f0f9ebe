#pragma once
// The checks the catalogue and the schedule make themselves; the table's
// constraints guard the vocabularies and the lengths of the short texts.
#include <optional>
#include <string>

#include "domains/seasonal/records.hpp"

namespace davrel::seasonal::rules {

// The first refusal, or nothing: a blank id, name or theme, in this order,
// then a description over 4000 bytes as sent.
std::optional<std::string> check_element(const CreateElementRequest& req);
// A blank theme, a blank element, an end not strictly after the start.
std::optional<std::string> check_egg(const CreateEggRequest& req);

}  // namespace davrel::seasonal::rules
