#pragma once
// The application state handed to every handler: shared handles only, so a
// copy costs a few reference counts and never opens a connection.
#include "nats/client.hpp"
#include "pg/pool.hpp"
#include "realtime/fanout.hpp"
#include "realtime/voice.hpp"
#include "storage/seaweedfs.hpp"
#include "valkey/connection.hpp"
#include "web/extract.hpp"

namespace davrel::api {

struct AppState {
  pg::Pool db;
  nats::Client nats;
  storage::SeaweedClient seaweed;
  realtime::VoiceState voice;
  valkey::Connection valkey;
  // The realtime gateway's shared NATS subscriptions of this instance.
  realtime::Fanout fanout = realtime::Fanout::create();
};

}  // namespace davrel::api

// Handlers may take the pool alone.
template <>
struct davrel::web::FromState<davrel::api::AppState, davrel::pg::Pool> {
  static davrel::pg::Pool get(const davrel::api::AppState& s) { return s.db; }
};
