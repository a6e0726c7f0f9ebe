#pragma once
// The application state handed to every handler: shared handles only, so a
// copy costs a few reference counts and never opens a connection.
#include <memory>

#include "common/stop.hpp"
#include "config/config.hpp"
#include "domains/access/storage_check.hpp"
#include "nats/client.hpp"
#include "pg/pool.hpp"
#include "domains/realtime/state/account_sockets.hpp"
#include "domains/realtime/state/fanout.hpp"
#include "domains/realtime/state/voice.hpp"
#include "objectstore/seaweedfs.hpp"
#include "valkey/connection.hpp"
#include "web/extract.hpp"

namespace davrel::showcase {
class Fetcher;
}

namespace davrel::app {

// The settings, as a handler takes them (a shared, read-only copy).
using Settings = std::shared_ptr<const config::Config>;

struct AppState {
  pg::Pool db;
  nats::Client nats;
  objectstore::SeaweedClient seaweed;
  realtime::VoiceState voice;
  valkey::Connection valkey;
  // The files domain's grace-period check, run after a member is gone; set
  // where the state is built (the server's start-up, the route tests).
  access::StorageCheck check_storage{};
  // The realtime gateway's shared NATS subscriptions of this instance.
  realtime::Fanout fanout = realtime::Fanout::create();
  // The gateway's open sockets per account on this instance.
  realtime::AccountSockets ws_sockets = realtime::AccountSockets::create();
  // The settings read at start-up (the defaults until start-up sets them).
  Settings settings = std::make_shared<const config::Config>();
  // The outbound fetcher of link previews, with a worker pool of its own.
  std::shared_ptr<showcase::Fetcher> link_fetcher = nullptr;
  // The server's stop, which the WebSockets watch (one that never stops
  // until start-up sets the server's).
  std::shared_ptr<Stopper> stopper = Stopper::create();
};

}  // namespace davrel::app

// Handlers may take the settings alone.
template <>
struct davrel::web::FromState<davrel::app::AppState, davrel::app::Settings> {
  static davrel::app::Settings get(const davrel::app::AppState& s) { return s.settings; }
};

// Handlers may take the link fetcher alone.
template <>
struct davrel::web::FromState<davrel::app::AppState, std::shared_ptr<davrel::showcase::Fetcher>> {
  static std::shared_ptr<davrel::showcase::Fetcher> get(const davrel::app::AppState& s) { return s.link_fetcher; }
};

// Handlers may take the pool alone.
template <>
struct davrel::web::FromState<davrel::app::AppState, davrel::pg::Pool> {
  static davrel::pg::Pool get(const davrel::app::AppState& s) { return s.db; }
};

// And the storage check that follows a member's departure.
template <>
struct davrel::web::FromState<davrel::app::AppState, davrel::access::StorageCheck> {
  static davrel::access::StorageCheck get(const davrel::app::AppState& s) { return s.check_storage; }
};
