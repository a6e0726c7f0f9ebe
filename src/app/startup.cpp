#include "app/startup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "app/descriptors.hpp"
#include "app/router.hpp"
#include "app/state.hpp"
#include "common/logging.hpp"
#include "common/secrets.hpp"
#include "config/config.hpp"
#include "db/migrate.hpp"
#include "db/pool.hpp"
#include "http/peer.hpp"
#include "objectstore/curl_engine.hpp"
#include "domains/files/grace_enforcer.hpp"
#include "domains/showcase/fetcher.hpp"
#include "domains/files/grace_period.hpp"
#include "valkey/retry.hpp"
#include "valkey/url.hpp"

namespace davrel::app {

namespace asio = boost::asio;

namespace {

Outcome failed(std::string why) { return Outcome{std::move(why), nullptr}; }

// The long-lived connections, kept past the workers' threads.
struct Held {
  pg::Pool db;
  nats::Client nats;
  valkey::Connection valkey;
};

}  // namespace

asio::awaitable<Outcome> run(http::IoPool& workers, config::Config settings, std::shared_ptr<Stopper> stopper) {
  auto log = logging::get("davrel_server");
  if (settings.database_url_error) config::stop("DATABASE_URL must be set", *settings.database_url_error);
  if (auto e = config::check_http_bounds(settings, http::ServerOptions{}.max_body_bytes))
    config::stop("The HTTP server's bounds cannot work", *e);
  static_assert(config::kDatabasePoolSize == static_cast<std::size_t>(db::kMaxConnections));
  if (settings.turns_error) config::stop("The client turns cannot work", *settings.turns_error);
  // Every connection, spooled answer and database connection is a
  // descriptor: the server takes all the system lets it have.
  if (const auto limit = raise_descriptor_limit(); limit.error)
    log->warn("Descriptor limit stays at {} (hard limit {}): {}", limit.soft_before, limit.hard, *limit.error);
  else if (limit.soft != limit.soft_before)
    log->info("Descriptor limit raised: soft {} to {}, the hard limit", limit.soft_before, limit.hard);
  else
    log->info("Descriptor limit: soft {}, hard {}", limit.soft, limit.hard);
  // Checked before anything connects: a spool that cannot be written is a
  // setting to mend, not a fault to meet under load. One in memory (tmpfs)
  // would keep the answers of slow clients in memory after all.
  if (http::in_memory_file_system(settings.http_spool_dir))
    config::stop(
        "HTTP_SPOOL_DIR cannot be used",
        fmt::format("{}: a file system in memory (tmpfs); the spool must be on disk", settings.http_spool_dir));
  // Each spooled answer is an open file: a quarter of the descriptors.
  auto spool = http::Spool::open(http::SpoolOptions{.dir = settings.http_spool_dir,
                                                    .limit = settings.http_spool_max_bytes,
                                                    .client_share = settings.http_spool_client_share,
                                                    .max_files = spool_files_for(descriptor_limit())});
  if (!spool)
    config::stop("HTTP_SPOOL_DIR cannot be used",
                 fmt::format("{}: {} (it must be an existing, writable directory)", settings.http_spool_dir,
                             spool.error()));
  auto cfg = std::make_shared<const config::Config>(std::move(settings));

  // The pool and the Valkey connection live on worker threads, so their
  // sockets are not served by the thread that accepts connections.
  // (co_spawn needs a default-constructible result, hence the optional.)
  auto opened = co_await asio::co_spawn(
      workers.next(),
      [url = cfg->database_url, per_client = static_cast<int>(cfg->database_connections_per_client)]()
          -> asio::awaitable<std::optional<Result<pg::Pool, pg::Error>>> {
        co_return co_await db::create_pool(url, per_client);
      },
      asio::use_awaitable);
  auto& db = *opened;
  if (!db) co_return failed(db.error().message);
  auto migrated = co_await db::run_migrations(*db);
  if (!migrated) co_return failed(migrated.error().display());
  log->info("Migrations complete");

  auto nats = nats::Client::connect(cfg->nats_url);
  if (!nats) co_return failed(nats.error().message);
  log->info("Connected to NATS at {}", secrets::mask_url_list(cfg->nats_url));

  auto valkey_url = valkey::parse_url(cfg->valkey_url);
  if (!valkey_url) config::stop("Invalid VALKEY_URL", valkey_url.error().message);
  auto valkey = co_await valkey::connect_with_retry(workers.next(), *valkey_url,
                                                    valkey::RetryPolicy::with_base(cfg->valkey_retry_base));
  if (!valkey) config::stop("Failed to connect to Valkey", valkey.error().message);
  log->info("Connected to Valkey");

  auto seaweed =
      objectstore::SeaweedClient::create(cfg->seaweedfs_url, objectstore::SeaweedOptions{cfg->seaweedfs_timeout});
  log->info("SeaweedFS client configured at {}", secrets::mask_url(cfg->seaweedfs_url));

  {
    auto ex = workers.next();
    asio::co_spawn(ex, files::grace_period::run_grace_period_enforcer(*db, seaweed, stopper->watch(ex)),
                   asio::detached);
  }

  if (!cfg->jwt_secret.get()) log->warn("JWT_SECRET is not set: tokens will be neither signed nor accepted");

  app::AppState state{*db,
                      std::move(*nats),
                      seaweed,
                      realtime::VoiceState::create(),
                      std::move(*valkey),
                      &files::grace_period::check_and_create_grace_period};
  state.settings = cfg;
  const auto fetch_settings = showcase::FetchSettings::from(*cfg);
  state.link_fetcher = std::make_shared<showcase::Fetcher>(fetch_settings);
  state.stopper = stopper;
  auto fanout = state.fanout;
  auto held = std::make_shared<Held>(Held{state.db, state.nats, state.valkey});
  auto router = app::create_router(std::move(state), cfg->domains);

  std::string address = fmt::format("{}:{}", cfg->host, cfg->port);
  auto listener = co_await http::bind_listener(co_await asio::this_coro::executor, address);
  // The bind error alone ("Address already in use") does not say which
  // address was asked for.
  if (!listener) co_return failed(fmt::format("cannot listen on {}: {}", address, listener.error()));
  // The port bound, which PORT=0 leaves to the system (tests start servers
  // so, and learn the port from this line).
  {
    boost::system::error_code ec;
    const auto bound = listener->local_endpoint(ec);
    log->info("Listening on {}:{}", cfg->host, ec ? cfg->port : bound.port());
  }

  // What the descriptor limit leaves for connections once the database
  // pool, the server's other clients and the spool have what they may open.
  // The sockets of the database pool (one open now), Valkey, NATS and the
  // listener are open now, as are the reactors of every thread; the object
  // store's connections and the link fetches open as they are needed (a
  // fetch: its socket, a second address's, and its resolver's pair).
  const auto budget =
      descriptor_budget(descriptor_limit(),
                        DescriptorNeeds{.in_use = open_descriptors().value_or(64 + 4 * workers.size()),
                                        .database_pool = static_cast<std::size_t>(db::kMaxConnections),
                                        .clients = static_cast<std::size_t>(objectstore::CurlEngine::kMaxConnections) +
                                                   2 + 4 * fetch_settings.workers + 2,
                                        .slack = 32});
  if (budget.connections < kMinConnections)
    config::stop("The descriptor limit is too low",
                 fmt::format("{} descriptors leave room for {} connections once {} are reserved for the server's "
                             "own clients and {} for the spool's files; at least {} are needed: raise the hard "
                             "limit (ulimit -Hn, systemd's LimitNOFILE)",
                             budget.limit, budget.connections, budget.reserved, budget.spool_files, kMinConnections));
  log->info(
      "Descriptors: {} in all; {} reserved for the database pool and the server's other clients, {} for "
      "spooled answers; at most {} connections at once",
      budget.limit, budget.reserved, budget.spool_files, budget.connections);

  http::ServerOptions options;
  options.workers = &workers;
  options.body_bytes = cfg->http_body_memory_bytes;
  options.body_bytes_per_client = config::body_memory_per_client(*cfg, options.max_body_bytes);
  options.body_client = [address = router.client_address](const http::Request& req) {
    return http::address_key(address(req));
  };
  options.spool = std::move(*spool);
  options.pace = http::PaceOptions{.window = cfg->http_send_window, .min_rate = cfg->http_min_send_bytes_per_sec};
  options.stopper = stopper;
  options.max_connections = budget.connections;
  co_await http::serve(std::move(*listener), std::move(router.service), options);

  // Stopping: the listener is closed; requests in flight finish, WebSockets
  // close, the enforcer ends. The caller bounds the wait (the grace period).
  if (auto open = stopper->active(); open > 0)
    log->info("Stopped accepting connections; waiting for {} open connections and tasks", open);
  co_await stopper->drained();
  // The sockets are gone, so are their listeners: nothing more is delivered
  // from NATS. The pool, the Valkey connection and the NATS connection
  // close as the last handles to them go, when the workers are torn down.
  fanout.close_all();
  co_return Outcome{std::nullopt, std::move(held)};
}

}  // namespace davrel::app
