#pragma once
// The start-up sequence: creates every long-lived object in a fixed order,
// binds the listener and serves until the process is killed.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>

#include "config/config.hpp"
#include "http/server.hpp"

namespace davrel::app {

// Returns only on failure, with the description of its cause; the caller
// logs "Server error: {}" and exits with status 1. The unrecoverable stops
// (no DATABASE_URL, a bad VALKEY_URL, Valkey unreachable) end the process
// here with status 101. `settings` are the ones the process read at entry.
boost::asio::awaitable<std::string> run(http::IoPool& workers, config::Config settings);

}  // namespace davrel::app
