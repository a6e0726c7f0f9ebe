// Reading frames: what the client sends, through the session's callbacks,
// into the stream table.
#include "http/http2_connection.hpp"

#include <boost/asio/redirect_error.hpp>

#include <vector>

namespace davrel::http::detail::h2 {

using boost::system::error_code;

void FrameReader::install(nghttp2_session_callbacks* cbs) {
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, &on_begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
}

// A client opens its streams in increasing order, and opening one closes
// every idle stream below it: HEADERS on a lower stream that is neither open
// nor one it may still be sending (its trailers after the server closed it)
// is a connection error (RFC 9113, 5.1.1), which nghttp2 lets pass.
int FrameReader::on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user_data) {
  if (hd->type != NGHTTP2_HEADERS || hd->stream_id % 2 == 0) return 0;
  if (hd->stream_id >= nghttp2_session_get_last_proc_stream_id(session)) return 0;
  if (nghttp2_session_find_stream(session, hd->stream_id) != nullptr) return 0;
  auto* c = static_cast<Connection*>(user_data);
  if (c->streams.closed_while_receiving(hd->stream_id)) return 0;
  c->log->debug("HEADERS on stream {} below the client's latest, {}: PROTOCOL_ERROR", hd->stream_id,
                nghttp2_session_get_last_proc_stream_id(session));
  nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

int FrameReader::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto* c = static_cast<Connection*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  c->streams.open(frame->hd.stream_id);
  return 0;
}

int FrameReader::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                           const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
  auto* c = static_cast<Connection*>(user_data);
  // Trailers (a second HEADERS frame) carry nothing the service reads.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Stream* s = c->streams.find(frame->hd.stream_id);
  if (s == nullptr) return 0;
  // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts: 32 bytes per field.
  s->header_bytes += namelen + valuelen + 32;
  if (s->header_bytes > c->shared->options.max_header_bytes) {
    s->headers_too_large = true;
    s->req.headers = Headers{};
    return 0;
  }
  if (s->headers_too_large) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (!n.empty() && n.front() == ':') {
    if (n == ":method") {
      s->req.method = v;
      s->head_request = v == "HEAD";
    } else if (n == ":path")
      s->req.target = v;
    else if (n == ":authority")
      s->req.headers.add("host", std::string(v));
    return 0;
  }
  // HTTP/2 may split cookies into several fields; the service sees one, as
  // an HTTP/1.1 client would send it.
  if (n == "cookie") {
    if (!s->cookie.empty()) s->cookie += "; ";
    s->cookie += v;
    return 0;
  }
  if (n == "host" && s->req.headers.contains("host")) return 0;  // :authority wins
  s->req.headers.add(std::string(n), std::string(v));
  return 0;
}

int FrameReader::on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                               void* user_data) {
  static_cast<Connection*>(user_data)->streams.data(stream_id, data, len);
  return 0;
}

int FrameReader::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto* c = static_cast<Connection*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  c->streams.frame_received(frame->hd.stream_id, frame->hd.type == NGHTTP2_HEADERS,
                            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0);
  return 0;
}

int FrameReader::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  auto* c = static_cast<Connection*>(user_data);
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
    return 0;
  // The answer is complete but the client is still sending a body we do not
  // want: tell it to stop.
  Stream* s = c->streams.find(frame->hd.stream_id);
  if (s != nullptr && !s->request_ended) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  c->progress();
  return 0;
}

int FrameReader::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
  static_cast<Connection*>(user_data)->streams.closed(stream_id);
  return 0;
}

asio::awaitable<void> FrameReader::run() {
  std::vector<uint8_t> buf(16 * 1024);
  error_code ec;
  while (!c_.closed && !c_.done) {
    auto n = co_await c_.socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || c_.closed) break;
    auto rv = nghttp2_session_mem_recv(c_.session, buf.data(), n);
    if (rv < 0) {
      // A protocol error: nghttp2 queued a GOAWAY; let the writer send it.
      c_.log->debug("HTTP/2 session error: {}", nghttp2_strerror(static_cast<int>(rv)));
      nghttp2_session_terminate_session(c_.session, NGHTTP2_PROTOCOL_ERROR);
      c_.writer.wake();
      break;
    }
    c_.writer.wake();
  }
  if (ec && ec != asio::error::eof) c_.close();
  if (!c_.closed && !c_.done) {
    // Nothing more will be read: what can still go out goes (see
    // StreamTable::end_what_cannot_finish).
    c_.done = true;
    c_.streams.end_what_cannot_finish();
  }
}

}  // namespace davrel::http::detail::h2
