/*
 * Checks create requests before they reach the database and answers the text of the first rule
 * broken, so the order of the tests decides which message a request with several faults gets.
 */
#include "domains/seasonal/rules.hpp"

#include "common/text.hpp"

namespace davrel::seasonal::rules {

namespace {
bool blank(const std::string& s) { return text::trim_white_space(s).empty(); }
}  // namespace

std::optional<std::string> check_element(const CreateElementRequest& req) {
  if (blank(req.id)) return "id is required";
  if (blank(req.name)) return "name is required";
  if (blank(req.theme)) return "theme is required";
  if (text::too_long(req.description, text::kMaxLongTextBytes)) return "description must be at most 4000 characters";
  return std::nullopt;
}

std::optional<std::string> check_egg(const CreateEggRequest& req) {
  if (blank(req.theme)) return "theme is required";
  if (blank(req.element_id)) return "element_id is required";
  // Equal dates are refused too, since the end must be strictly later.
  if (!(req.end_date > req.start_date)) return "end_date must be after start_date";
  return std::nullopt;
}

}  // namespace davrel::seasonal::rules
