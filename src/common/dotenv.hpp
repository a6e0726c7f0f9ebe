#pragma once
#include <filesystem>
#include <optional>

namespace davrel::dotenv {

// Looks for `.env` in `start` and then in each parent directory, takes the
// first found, and sets each KEY=VALUE entry that is not already set in the
// environment. Failures are silent: a missing or unreadable file loads
// nothing, and a malformed line ends loading (entries before it stay).
// Returns the file that was loaded, if any.
std::optional<std::filesystem::path> load(const std::filesystem::path& start);

}  // namespace davrel::dotenv
