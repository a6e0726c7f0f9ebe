#pragma once
// The application state handed to every handler: shared handles only, so a
// copy costs a few reference counts and never opens a connection.
#include "domains/access/storage_check.hpp"
#include "nats/client.hpp"
#include "pg/pool.hpp"
#include "domains/realtime/state/fanout.hpp"
#include "domains/realtime/state/voice.hpp"
#include "objectstore/seaweedfs.hpp"
#include "valkey/connection.hpp"
#include "web/extract.hpp"

namespace davrel::app {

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
};

}  // namespace davrel::app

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
