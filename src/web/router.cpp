/*
 * Reduces a handler expression to the last two parts of its qualified name, ignoring outer spaces
 * and leading ampersands.
 */
#include "web/router.hpp"

namespace davrel::web {

std::pair<std::string, std::string> split_handler_name(std::string_view e) {
  while (!e.empty() && (e.front() == '&' || e.front() == ' ')) e.remove_prefix(1);
  while (!e.empty() && e.back() == ' ') e.remove_suffix(1);
  size_t last = e.rfind("::");
  if (last == std::string_view::npos) return {std::string(), std::string(e)};
  std::string name(e.substr(last + 2));
  std::string_view before = e.substr(0, last);
  // With one qualifier, as in "health::check", no second "::" exists and all of "health" is the
  // module.
  size_t prev = before.rfind("::");
  std::string module(prev == std::string_view::npos ? before : before.substr(prev + 2));
  return {std::move(module), std::move(name)};
}

}  // namespace davrel::web
