// The HTTP/2 connection: its session, its deadline, its stop and its end
// (see http2_connection.hpp for its parts).
#include "http/http2_connection.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <iterator>

namespace davrel::http::detail {

namespace h2 {

using boost::system::error_code;

Connection::Connection(std::shared_ptr<Watchdog> conn, std::shared_ptr<const Shared> shared_state)
    : watchdog(std::move(conn)),
      socket(watchdog->socket()),
      shared(std::move(shared_state)),
      log(logging::get(logging::kServerTarget)) {}

Connection::~Connection() {
  if (session != nullptr) nghttp2_session_del(session);
}

void Connection::rearm() {
  const auto io = shared->options.io_timeout;
  if (streams.active() > 0)
    watchdog->never();
  else if (streams.any_receiving())
    watchdog->expires_at(last_progress_ + 2 * io);
  else if (!streams.empty())
    watchdog->expires_at(last_progress_ + io);
  else
    watchdog->expires_at(last_progress_ + shared->options.idle_timeout);
}

void Connection::go_away() {
  if (closed || going_away) return;
  going_away = true;
  nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  writer.wake();
}

void Connection::close() {
  if (closed) return;
  closed = true;
  streams.close_all();
  error_code ec;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket.close(ec);
  writer.stop();
}

asio::awaitable<void> Connection::run(std::string initial) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  FrameReader::install(cbs);
  // The window of request bodies is given back by hand, so a client cannot
  // make the connection buffer more than its bound.
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  nghttp2_option_set_no_auto_window_update(option, 1);
  int rv = nghttp2_session_server_new2(&session, cbs, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    session = nullptr;
    co_return;
  }

  const auto& o = shared->options;
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o.max_concurrent_streams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(o.max_header_bytes)},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
  };
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));

  auto rv2 = nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(initial.data()), initial.size());
  if (rv2 < 0) nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);

  progress();
  auto stop_watch = shared->options.stopper->watch(socket.get_executor());
  stop_watch.on_stop([this] { go_away(); });
  // Whatever closes the socket ends the connection, also while neither
  // the reader nor the writer waits on it (after the client's EOF, with
  // nothing it can take).
  watchdog->on_close([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->close();
  });
  using namespace asio::experimental::awaitable_operators;
  co_await (reader.run() && writer.run());
  // Handlers still running keep this object (and the session) alive, but
  // they see `closed` and leave the socket alone.
  close();
}

}  // namespace h2

boost::asio::awaitable<void> serve_http2(const std::shared_ptr<Watchdog>& conn, std::string&& initial,
                                         const std::shared_ptr<const Shared>& shared) {
  auto h2 = std::make_shared<h2::Connection>(conn, shared);
  co_await h2->run(std::move(initial));
}

}  // namespace davrel::http::detail
