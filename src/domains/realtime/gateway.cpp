#include "domains/realtime/gateway.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/describe.hpp>
#include <openssl/sha.h>

#include <cctype>

#include "app/state.hpp"
#include "domains/accounts/caller.hpp"
#include "common/crypto.hpp"
#include "config/config.hpp"
#include "error/app_error.hpp"
#include "json/json.hpp"
#include "domains/realtime/socket.hpp"
#include "web/extract.hpp"
#include "web/router.hpp"

namespace davrel::realtime {

namespace {

// The refusal of an upgrade past the account's bound on open sockets.
constexpr std::string_view kTooManySockets = "Too many open sockets for this account";

struct WsParams {
  std::optional<std::string> token;
};
BOOST_DESCRIBE_STRUCT(WsParams, (), (token))

bool contains_upgrade(std::string_view v) {
  std::string lower(v);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("upgrade") != std::string::npos;
}

// The handshake checks, in order, with their plain-text refusals.
std::optional<http::Response> refuse_handshake(const http::Request& req) {
  if (req.version == http::Version::http2)
    return http::Response::text(405, "Request method must be `CONNECT`");
  if (req.method != "GET") return http::Response::text(405, "Request method must be `GET`");
  auto connection = req.headers.get("connection");
  if (!connection || !contains_upgrade(*connection))
    return http::Response::text(400, "Connection header did not include 'upgrade'");
  auto upgrade = req.headers.get("upgrade");
  if (!upgrade || !http::iequals(*upgrade, "websocket"))
    return http::Response::text(400, "`Upgrade` header did not include 'websocket'");
  if (!req.headers.contains("sec-websocket-key"))
    return http::Response::text(400, "`Sec-WebSocket-Key` header missing");
  auto version = req.headers.get("sec-websocket-version");
  if (!version || *version != "13")
    return http::Response::text(400, "`Sec-WebSocket-Version` header did not include '13'");
  // HTTP/1.0 connections cannot be taken over.
  if (req.version != http::Version::http11)
    return http::Response::text(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  return std::nullopt;
}

struct Route {
  boost::asio::awaitable<http::Response> operator()(const app::AppState& state, const http::Request& req) const {
    if (auto refused = refuse_handshake(req)) co_return std::move(*refused);
    auto params = json::decode_query<WsParams>(req.query());
    if (!params) co_return http::Response::text(400, std::string(web::kQueryPrefix) + params.error());

    // The socket group's guard has named the caller when it could.
    const auto* user = req.extensions.get<auth::AuthUser>();
    if (!user)
      co_return AppError::unauthorized(params->token ? "Invalid or expired token" : "Missing authentication")
          .into_response();
    Identity who{user->user_id, user->username};

    // The socket's place in its account's bound is taken before the 101 and
    // travels with the connection: whatever ends it (the handshake's answer
    // never sent, a failed accept, a close, the server stopping) gives the
    // place back.
    auto slot = state.ws_sockets.try_take(who.user_id, state.settings->ws_max_sockets_per_account);
    if (!slot) co_return AppError::too_many_requests(kTooManySockets).into_response();

    http::Response res;
    res.status = 101;
    res.headers.set("connection", "upgrade");
    res.headers.set("upgrade", "websocket");
    res.headers.set("sec-websocket-accept", accept_key(*req.headers.get("sec-websocket-key")));
    Services services{state.db, state.nats, state.voice, state.fanout};
    // The session runs in a task of its own, so that the HTTP connection's
    // task (and its request buffers) ends with the hand-over. The upgrade
    // handler must be copyable and the slot is not: it is shared until the
    // socket's task takes it.
    res.on_upgrade = [services = std::move(services), id = std::move(who),
                      settings = GatewaySettings::from(*state.settings), stopper = state.stopper,
                      slot = std::make_shared<SocketSlot>(std::move(*slot))](
                         std::shared_ptr<http::UpgradedConnection> conn) -> boost::asio::awaitable<void> {
      auto ex = conn->socket().get_executor();
      // Watched from here on: the HTTP connection's own watch ends with the
      // hand-over, and the server's stop must not miss the socket between.
      auto watch = stopper->watch(ex);
      // Its statements wait in the database pool's line as its account's.
      const auto client = web::client_hash(web::account_key(id.user_id.to_string()));
      boost::asio::co_spawn(
          ex,
          web::on_own_slot(client,
                           run_socket(std::move(conn), services, id, settings, std::move(*slot), std::move(watch))),
          boost::asio::detached);
      co_return;
    };
    co_return res;
  }
};

}  // namespace

std::string accept_key(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(key);
  input += kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), crypto::Base64::standard,
                       /*pad=*/true);
}

web::Operation ws_connect_doc() {
  web::Operation op;
  op.summary = "WebSocket connection endpoint";
  web::ParameterDoc token;
  token.name = "token";
  token.in = "query";
  token.required = false;
  token.description = "JWT access token (optional if session cookie present)";
  token.schema = boost::json::object{{"type", "string"}};
  op.parameters.push_back(std::move(token));
  op.responses.push_back({101, "WebSocket upgrade", "application/json", std::nullopt});
  op.responses.push_back({401, "Invalid token", "application/json", std::nullopt});
  op.responses.push_back({429, "Too many open sockets for this account", "application/json", std::nullopt});
  return op;
}

void register_routes(const app::Groups& groups) {
  groups.sockets.get("/api/v1/ws/connect", web::named(Route{}, {}, "ws_connect"), ws_connect_doc(),
                 web::Secrets{.query = {"token"}});
}

}  // namespace davrel::realtime
