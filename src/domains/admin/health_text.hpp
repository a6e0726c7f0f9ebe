#pragma once
// The text the system health probe reports for a failed database probe:
// the client's description of the failure, with anything that could carry
// credentials (a connection URL, a password=… setting) blanked out.
#include <string>
#include <string_view>

namespace davrel::admin {

std::string database_error_text(std::string_view cause);

}  // namespace davrel::admin
