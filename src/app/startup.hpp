#pragma once
// The start-up sequence: creates every long-lived object in a fixed order,
// binds the listener and serves until the server's stop.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "common/stop.hpp"
#include "config/config.hpp"
#include "http/server.hpp"

namespace davrel::app {

// How start-up and serving ended: a failure (`error`), or a clean stop:
// `stopper` began it, the listener closed, and every connection, WebSocket
// and background task watching it has ended. Then `held` keeps the pool and
// the Valkey and NATS connections: the caller joins the workers first, then
// lets it go (which closes them with no worker running), then destroys the
// workers, whose reactors the pool's sockets are registered with.
struct Outcome {
  std::optional<std::string> error;
  std::shared_ptr<void> held;
};

// On a failure the caller logs "Server error: {}" with the error and exits
// with status 1. The unrecoverable stops (no DATABASE_URL, a bad VALKEY_URL,
// Valkey unreachable) end the process here with status 101. `settings` are
// the ones the process read at entry. A stop that begins during start-up
// lets it go on to the listener, which then serves nothing (the grace period
// bounds a start-up that takes longer, such as one still retrying Valkey).
boost::asio::awaitable<Outcome> run(http::IoPool& workers, config::Config settings,
                                    std::shared_ptr<Stopper> stopper);

}  // namespace davrel::app
