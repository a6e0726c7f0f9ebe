// HTTP/2 with prior knowledge, spoken by libcurl.
#include "server_fixture.hpp"

#include "common/client_executor.hpp"

#include <curl/curl.h>
#include <nghttp2/nghttp2.h>

#include <functional>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace davrel::http::testing {
namespace {

struct Transfer {
  CURL* easy = nullptr;
  std::string body;
  std::string upload;
  long status = 0;
  long version = 0;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * n);
  return size * n;
}

void prepare(Transfer& t, const std::string& url) {
  t.easy = curl_easy_init();
  curl_easy_setopt(t.easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(t.easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
  curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(t.easy, CURLOPT_TIMEOUT, 10L);
  if (!t.upload.empty()) {
    curl_easy_setopt(t.easy, CURLOPT_POSTFIELDS, t.upload.data());
    curl_easy_setopt(t.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.upload.size()));
  }
}

void finish(Transfer& t) {
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.status);
  curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &t.version);
}

Transfer fetch(const std::string& url, std::string upload = {}) {
  Transfer t;
  t.upload = std::move(upload);
  prepare(t, url);
  auto rc = curl_easy_perform(t.easy);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  finish(t);
  curl_easy_cleanup(t.easy);
  return t;
}

TEST(Http2, GetAndPostWithPriorKnowledge) {
  TestServer server;
  auto get = fetch(server.base_url() + "/h2/get?x=%41");
  EXPECT_EQ(get.version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body.substr(0, get.body.find('\n')), "GET /h2/get?x=%41 HTTP/2.0");
  // :authority reaches the service as host.
  EXPECT_EQ(echo_field(get.body, "host"), "127.0.0.1:" + std::to_string(server.port()));

  auto post = fetch(server.base_url() + "/h2/post", "payload=1");
  EXPECT_EQ(post.status, 200);
  EXPECT_TRUE(post.body.starts_with("POST /h2/post HTTP/2.0\n"));
  EXPECT_TRUE(post.body.ends_with("\n\npayload=1"));

  auto nc = fetch(server.base_url() + "/no-content");
  EXPECT_EQ(nc.status, 204);
  EXPECT_EQ(nc.body, "");
}

TEST(Http2, BodyLimit) {
  TestServer server;
  auto exact = fetch(server.base_url() + "/up", std::string(2'097'152, 'x'));
  EXPECT_EQ(echo_field(exact.body, "too_large"), "0");
  EXPECT_EQ(echo_field(exact.body, "len"), "2097152");
  auto over = fetch(server.base_url() + "/up", std::string(2'097'153, 'x'));
  EXPECT_EQ(over.status, 200);
  EXPECT_EQ(echo_field(over.body, "too_large"), "1");
  EXPECT_EQ(echo_field(over.body, "len"), "0");
}

// A small blocking HTTP/2 client on nghttp2, for what libcurl 7.88 cannot
// do: it fails to multiplex a second transfer onto a prior-knowledge
// connection.
class H2Client {
 public:
  struct Answer {
    int status = 0;
    std::optional<std::string> content_length;
    std::string body;  // unless keep_bodies is off
    std::size_t received = 0;
    bool closed = false;
    uint32_t error_code = 0;
  };

  // `receive_buffer`: the socket's SO_RCVBUF, set before it connects (0:
  // the system's).
  explicit H2Client(unsigned short port, std::vector<nghttp2_settings_entry> settings = {}, int receive_buffer = 0)
      : socket_(io_) {
    socket_.open(tcp::v4());
    if (receive_buffer > 0)
      ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{5, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v,
                size_t vl, uint8_t, void* self) {
          const std::string_view name(reinterpret_cast<const char*>(n), nl);
          const std::string value(reinterpret_cast<const char*>(v), vl);
          auto& answer = static_cast<H2Client*>(self)->answers_[f->hd.stream_id];
          if (name == ":status") answer.status = std::stoi(value);
          if (name == "content-length") answer.content_length = value;
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* self) {
          auto* c = static_cast<H2Client*>(self);
          c->answers_[id].received += len;
          if (c->keep_bodies) c->answers_[id].body.append(reinterpret_cast<const char*>(d), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, int32_t id, uint32_t code, void* self) {
          auto* c = static_cast<H2Client*>(self);
          c->answers_[id].closed = true;
          c->answers_[id].error_code = code;
          c->closed_order_.push_back(id);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, [](nghttp2_session*, const nghttp2_frame* f, void* self) {
      if (f->hd.type == NGHTTP2_GOAWAY) {
        auto* c = static_cast<H2Client*>(self);
        c->goaway_last_stream = f->goaway.last_stream_id;
        c->goaway_code = f->goaway.error_code;
      }
      return 0;
    });
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  }
  ~H2Client() { nghttp2_session_del(session_); }

  // `endless_body`: a body that never ends, as fast as flow control lets it
  // go (counted in body_bytes_sent).
  int32_t request(const std::string& method, const std::string& path,
                  std::vector<std::pair<std::string, std::string>> extra = {}, bool endless_body = false) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":path", path}, {":scheme", "http"}, {":authority", "test"}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nvs;
    for (auto& [n, v] : fields)
      nvs.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider endless{};
    endless.source.ptr = this;
    endless.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t*,
                               nghttp2_data_source* source, void*) -> ssize_t {
      std::memset(buf, 'd', length);
      static_cast<H2Client*>(source->ptr)->body_bytes_sent += length;
      return static_cast<ssize_t>(length);
    };
    return nghttp2_submit_request(session_, nullptr, nvs.data(), nvs.size(), endless_body ? &endless : nullptr,
                                  nullptr);
  }

  // Exchanges frames until `done()` holds, the server closes the connection
  // or `limit` passes, sending a PING every `ping_every` meanwhile (as a
  // client that wants to look alive would). True when the server closed.
  template <class Done>
  bool pump(std::chrono::milliseconds limit, std::chrono::milliseconds ping_every, Done done) {
    using namespace std::chrono;
    const auto end = steady_clock::now() + limit;
    auto next_ping = steady_clock::now() + ping_every;
    while (!done() && steady_clock::now() < end) {
      if (ping_every.count() > 0 && steady_clock::now() >= next_ping) {
        nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
        next_ping += ping_every;
      }
      boost::system::error_code ec;
      if (!flush()) return true;
      pollfd p{socket_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[16384];
      auto n = socket_.read_some(asio::buffer(buf, std::min(sizeof buf, read_bytes)), ec);
      if (ec) return true;
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf), n) < 0) return true;
      if (read_pause.count() > 0) std::this_thread::sleep_for(read_pause);
    }
    return false;
  }
  // Sends what the session has queued; once half-closed, drops it. False
  // when the connection is gone.
  bool flush() {
    const uint8_t* data;
    boost::system::error_code ec;
    for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;) {
      if (half_closed_) continue;
      asio::write(socket_, asio::buffer(data, static_cast<size_t>(n)), ec);
      if (ec) return false;
    }
    return true;
  }
  // Sends what is queued, then ends the sending side (FIN); reading goes on.
  void half_close() {
    flush();
    half_closed_ = true;
    socket_.shutdown(tcp::socket::shutdown_send);
  }
  // Ends the connection with a reset (RST), as a client that is killed.
  void abort() {
    ::linger l{1, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    socket_.close();
  }
  void settings(std::vector<nghttp2_settings_entry> entries) {
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries.data(), entries.size());
  }
  void ping() { nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr); }
  void reset(int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }
  void open_connection_window(int32_t bytes) {
    nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, bytes);
  }
  void open_stream_window(int32_t id, int32_t bytes) {
    nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, id, bytes);
  }
  // A request with a whole body of its own (with its content-length).
  int32_t upload(const std::string& path, std::string body) {
    uploads_.push_back(std::make_unique<Upload>(Upload{std::move(body), 0}));
    auto& u = *uploads_.back();
    std::vector<std::pair<std::string, std::string>> fields = {{":method", "POST"},
                                                               {":path", path},
                                                               {":scheme", "http"},
                                                               {":authority", "test"},
                                                               {"content-length", std::to_string(u.bytes.size())}};
    std::vector<nghttp2_nv> nvs;
    for (auto& [n, v] : fields)
      nvs.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider provider{};
    provider.source.ptr = &u;
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                                nghttp2_data_source* source, void*) -> ssize_t {
      auto* up = static_cast<Upload*>(source->ptr);
      const auto n = std::min(length, up->bytes.size() - up->sent);
      std::memcpy(buf, up->bytes.data() + up->sent, n);
      up->sent += n;
      if (up->sent == up->bytes.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    return nghttp2_submit_request(session_, nullptr, nvs.data(), nvs.size(), &provider, nullptr);
  }

  // A request that declares a body of `declared` bytes and never sends any
  // of it.
  int32_t declare_body(const std::string& path, std::size_t declared) {
    std::vector<std::pair<std::string, std::string>> fields = {{":method", "POST"},
                                                               {":path", path},
                                                               {":scheme", "http"},
                                                               {":authority", "test"},
                                                               {"content-length", std::to_string(declared)}};
    std::vector<nghttp2_nv> nvs;
    for (auto& [n, v] : fields)
      nvs.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider provider{};
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*, nghttp2_data_source*,
                                void*) -> ssize_t { return NGHTTP2_ERR_DEFERRED; };
    return nghttp2_submit_request(session_, nullptr, nvs.data(), nvs.size(), &provider, nullptr);
  }

  std::size_t body_bytes_sent = 0;
  bool keep_bodies = true;
  // pump() reads at most `read_bytes` at a time, pausing `read_pause` after
  // each read: a slow reader.
  std::size_t read_bytes = 16384;
  std::chrono::milliseconds read_pause{0};
  // The server's GOAWAY, once one came.
  std::optional<int32_t> goaway_last_stream;
  uint32_t goaway_code = 0;

  // Exchanges frames until every listed stream is closed.
  void wait(const std::vector<int32_t>& ids) {
    auto all_closed = [&] {
      for (auto id : ids)
        if (!answers_[id].closed) return false;
      return true;
    };
    while (!all_closed()) {
      const uint8_t* data;
      for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;)
        asio::write(socket_, asio::buffer(data, static_cast<size_t>(n)));
      if (all_closed()) break;
      char buf[16384];
      boost::system::error_code ec;
      auto n = socket_.read_some(asio::buffer(buf), ec);
      ASSERT_FALSE(ec) << ec.message();
      ASSERT_GE(nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf), n), 0);
    }
  }

  Answer& answer(int32_t id) { return answers_[id]; }
  const std::vector<int32_t>& closed_order() const { return closed_order_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
  bool half_closed_ = false;
  struct Upload {
    std::string bytes;
    std::size_t sent;
  };
  std::vector<std::unique_ptr<Upload>> uploads_;
  std::map<int32_t, Answer> answers_;
  std::vector<int32_t> closed_order_;
};

TEST(Http2, ConcurrentStreamsRunSideBySide) {
  TestServer server;
  H2Client c(server.port());
  auto slow = c.request("GET", "/slow/one");
  auto fast = c.request("GET", "/fast/two", {{"cookie", "a=1"}, {"cookie", "b=2"}});
  c.wait({slow, fast});
  EXPECT_EQ(c.answer(slow).status, 200);
  EXPECT_TRUE(c.answer(slow).body.starts_with("GET /slow/one HTTP/2.0\n"));
  EXPECT_EQ(c.answer(fast).status, 200);
  EXPECT_TRUE(c.answer(fast).body.starts_with("GET /fast/two HTTP/2.0\n"));
  // Split cookie fields reach the service as one header.
  EXPECT_EQ(echo_field(c.answer(fast).body, "cookie"), "a=1; b=2");
  // The fast stream is not held behind the slow one.
  ASSERT_EQ(c.closed_order().size(), 2u);
  EXPECT_EQ(c.closed_order()[0], fast);

  // The connection goes on serving after both.
  auto third = c.request("HEAD", "/third");
  c.wait({third});
  EXPECT_EQ(c.answer(third).status, 200);
  EXPECT_EQ(c.answer(third).body, "");  // HEAD: no body
}

// Every connection, and every HTTP/2 stream, runs its handler on a client
// slot of its own, where the router names the client for the database
// pool: two streams handled at once never share one.
TEST(Http2, EachConnectionAndStreamRunsOnASlotOfItsOwn) {
  std::mutex mu;
  std::vector<ClientSlot*> slots;
  TestServer server({}, [&](Request req) -> asio::awaitable<Response> {
    auto ex = co_await asio::this_coro::executor;
    {
      std::lock_guard lk(mu);
      slots.push_back(slot_of(ex));
    }
    // The streams of a pair stay in their handlers until both are in.
    asio::steady_timer pause(ex);
    for (int i = 0; i < 400 && req.target != "/one"; ++i) {
      {
        std::lock_guard lk(mu);
        if (slots.size() >= 3) break;
      }
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return Response::empty(200);
  });
  RawClient h1(server.port());
  h1.send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(h1.read().result_int(), 200);

  H2Client c(server.port());
  auto a = c.request("GET", "/pair/a");
  auto b = c.request("GET", "/pair/b");
  c.wait({a, b});
  EXPECT_EQ(c.answer(a).status, 200);
  EXPECT_EQ(c.answer(b).status, 200);
  std::lock_guard lk(mu);
  ASSERT_EQ(slots.size(), 3u);
  for (auto* s : slots) EXPECT_NE(s, nullptr);
  EXPECT_NE(slots[1], slots[2]) << "two streams handled at once shared a client slot";
}

TEST(Http2, OversizedHeaderListGets431) {
  ServerOptions o;
  o.max_header_bytes = 4096;
  TestServer server(o);
  H2Client c(server.port());
  auto big = c.request("GET", "/big", {{"x-big", std::string(8000, 'h')}});
  auto ok = c.request("GET", "/ok");
  c.wait({big, ok});
  EXPECT_EQ(c.answer(big).status, 431);
  EXPECT_EQ(c.answer(ok).status, 200);
}

// Resident memory of this process (server and client both live here).
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

using namespace std::chrono_literals;

// A client that opens the flow-control window of no stream and asks many
// streams for a large body, then only sends PINGs: the body is shared, not
// copied per stream, and the connection ends once nothing moves.
TEST(Http2, ZeroWindowClientHoldsNoCopiesAndIsDropped) {
  static const auto big = std::make_shared<const std::string>(std::string(2 * 1024 * 1024, 'b'));
  ServerOptions o;
  o.io_timeout = 1s;
  TestServer server(o, [](Request) -> asio::awaitable<Response> {
    co_return Response::shared(200, "application/octet-stream", big);
  });
  const auto before = resident_bytes();
  H2Client c(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
  std::vector<int32_t> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(c.request("GET", "/bundle.js"));
  auto all_answered = [&] {
    for (auto id : ids)
      if (c.answer(id).status == 0) return false;
    return true;
  };
  ASSERT_FALSE(c.pump(10s, 100ms, all_answered));
  ASSERT_TRUE(all_answered());
  const auto grown = resident_bytes() - std::min(before, resident_bytes());
  // One copy per stream would be 200 MiB.
  EXPECT_LT(grown, 40u * 1024 * 1024) << grown;

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.pump(6s, 100ms, [] { return false; })) << "PINGs kept a stalled connection open";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// Own (unshared) response bodies the client does not take count against the
// connection's budget; while it is spent, new requests wait instead of
// running, and run once the client reads.
TEST(Http2, NewStreamsWaitWhileQueuedOutputIsOverBudget) {
  std::atomic<int> calls{0};
  ServerOptions o;
  o.max_queued_response_bytes = 1024 * 1024;
  TestServer server(o, [&calls](Request) -> asio::awaitable<Response> {
    ++calls;
    co_return Response::text(200, std::string(256 * 1024, 'o'));
  });
  H2Client c(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
  std::vector<int32_t> first, later;
  for (int i = 0; i < 4; ++i) first.push_back(c.request("GET", "/own"));
  c.pump(5s, 0ms, [&] {
    for (auto id : first)
      if (c.answer(id).status == 0) return false;
    return true;
  });
  ASSERT_EQ(calls.load(), 4);
  for (int i = 0; i < 6; ++i) later.push_back(c.request("GET", "/own"));
  c.pump(500ms, 0ms, [] { return false; });
  EXPECT_EQ(calls.load(), 4) << "requests ran while 1 MiB of output was queued";
  for (auto id : later) EXPECT_EQ(c.answer(id).status, 0);

  // The client reads: everything is answered in full.
  c.settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}});
  c.open_connection_window(16 << 20);
  std::vector<int32_t> all = first;
  all.insert(all.end(), later.begin(), later.end());
  EXPECT_FALSE(c.pump(10s, 0ms, [&] {
    for (auto id : all)
      if (!c.answer(id).closed) return false;
    return true;
  }));
  EXPECT_EQ(calls.load(), 10);
  for (auto id : all) {
    EXPECT_EQ(c.answer(id).status, 200);
    EXPECT_EQ(c.answer(id).body.size(), 256u * 1024);
  }
}

// A burst of requests whose answers are each built in memory, from a client
// that takes nothing: only a few handlers run (the answers being built count
// against the budget before their size is known), so the connection holds a
// few answers rather than one per stream. Once the client reads, every
// request runs and is answered in full.
TEST(Http2, AnswersBeingBuiltCountAgainstTheBudget) {
  constexpr std::size_t kAnswer = 1024 * 1024;
  constexpr int kStreams = 100;
  std::atomic<int> calls{0};
  TestServer server({}, [&calls](Request) -> asio::awaitable<Response> {
    ++calls;
    // Built over a while, as a page of rows is: the other streams of the
    // burst arrive meanwhile.
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    co_return Response::text(200, std::string(kAnswer, 'p'));
  });
  const auto before = resident_bytes();
  H2Client c(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
  c.keep_bodies = false;
  std::vector<int32_t> ids;
  for (int i = 0; i < kStreams; ++i) ids.push_back(c.request("GET", "/u/posts"));
  ASSERT_FALSE(c.pump(1500ms, 100ms, [] { return false; }));
  const int ran = calls.load();
  const auto grown = resident_bytes() - std::min(before, resident_bytes());
  // The 4 MiB budget holds eight answers being built; one per stream would
  // be 100 handlers and 100 MiB.
  EXPECT_GE(ran, 1);
  EXPECT_LE(ran, 8);
  EXPECT_LT(grown, 40u * 1024 * 1024) << grown;

  c.settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 24}});
  c.open_connection_window(1 << 30);
  EXPECT_FALSE(c.pump(20s, 0ms, [&] {
    for (auto id : ids)
      if (!c.answer(id).closed) return false;
    return true;
  }));
  EXPECT_EQ(calls.load(), kStreams);
  for (auto id : ids) {
    EXPECT_EQ(c.answer(id).status, 200) << id;
    EXPECT_EQ(c.answer(id).received, kAnswer) << id;
  }
}

// Once a connection has had a large answer built, an answer still being
// built counts as that large: a client that takes nothing gets one more
// such answer, not as many as an eighth of the budget each would allow.
TEST(Http2, AnswersBeingBuiltCountAsTheLargestAnswerSoFar) {
  constexpr std::size_t kMiB = 1024 * 1024;
  std::atomic<int> calls{0};
  ServerOptions o;
  o.max_queued_response_bytes = 4 * kMiB;
  TestServer server(o, [&calls](Request) -> asio::awaitable<Response> {
    ++calls;
    // Built over a while: the later requests all arrive meanwhile.
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    co_await t.async_wait(asio::use_awaitable);
    co_return Response::text(200, std::string(3 * kMiB, 'l'));
  });
  H2Client c(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
  c.keep_bodies = false;
  auto first = c.request("GET", "/large");
  c.pump(2s, 0ms, [&] { return c.answer(first).status != 0; });
  ASSERT_EQ(calls.load(), 1);
  // 3 MiB queued: room for one answer counted as 3 MiB, then none (with
  // each counted as 512 KiB, two would run).
  for (int i = 0; i < 5; ++i) c.request("GET", "/large");
  c.pump(500ms, 0ms, [] { return false; });
  EXPECT_EQ(calls.load(), 2);
}

// An answer larger than the whole budget is still built and delivered.
TEST(Http2, AnswerLargerThanTheBudgetIsDelivered) {
  ServerOptions o;
  o.max_queued_response_bytes = 64 * 1024;
  TestServer server(o, [](Request) -> asio::awaitable<Response> {
    co_return Response::text(200, std::string(256 * 1024, 'L'));
  });
  H2Client c(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
  auto id = c.request("GET", "/large");
  c.pump(300ms, 0ms, [] { return false; });
  c.settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}});
  c.open_connection_window(16 << 20);
  EXPECT_FALSE(c.pump(10s, 0ms, [&] { return c.answer(id).closed; }));
  EXPECT_EQ(c.answer(id).status, 200);
  EXPECT_EQ(c.answer(id).body.size(), 256u * 1024);
}

// Many streams dripping bodies that never end: the connection buffers no
// more than its bound (the window is withheld beyond it), and each stream
// is answered 408 once its body is overdue, PINGs notwithstanding.
TEST(Http2, DrippingBodiesAreBoundedInMemoryAndTime) {
  ServerOptions o;
  o.io_timeout = 1s;
  o.max_connection_body_bytes = 256 * 1024;
  TestServer server(o);
  H2Client c(server.port());
  std::vector<int32_t> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(c.request("POST", "/drip", {}, true));
  const auto t0 = std::chrono::steady_clock::now();
  bool closed = c.pump(8s, 100ms, [&] {
    for (auto id : ids)
      if (!c.answer(id).closed) return false;
    return true;
  });
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(closed);
  // The bound, plus at most one connection window in flight, plus what
  // came back once the overdue bodies were dropped and their streams reset.
  // On a busy machine the streams are not all found overdue at once: the
  // room the first ones leave is filled once more by those still open
  // (never more than the bound at a time), so the bound counts twice.
  EXPECT_LE(c.body_bytes_sent, 2 * 256u * 1024 + 2 * 65535 + 64 * 1024) << c.body_bytes_sent;
  for (auto id : ids) {
    EXPECT_TRUE(c.answer(id).closed) << id;
    EXPECT_EQ(c.answer(id).status, 408) << id;
  }
  EXPECT_LT(took, 4s);

  // The connection still serves.
  auto next = c.request("GET", "/after");
  c.wait({next});
  EXPECT_EQ(c.answer(next).status, 200);
}

// Streams whose client keeps its windows shut hold their answers in the
// spool, not in memory, and once the client reads, every answer arrives
// whole and in order. Whole answers and streamed answers alike; a streamed
// answer's producer ends once its rest is in the spool, and a fast reader
// gets it whole.
TEST(Http2, StalledAnswersMoveToTheSpoolAndArriveWhole) {
  for (const bool as_sent : {false, true}) {
  SCOPED_TRACE(as_sent ? "written as sent" : "whole");
  constexpr std::size_t kAnswer = 2 * 1024 * 1024;
  static const std::string body = patterned(kAnswer);
  SpoolDir dir;
  auto spool = dir.open(64 * 1024 * 1024);
  ASSERT_TRUE(spool);
  ServerOptions o;
  o.spool = spool;
  o.spool_after = 50ms;
  Producers sources;
  TestServer server(o, [&sources, as_sent](Request) -> asio::awaitable<Response> {
    if (as_sent) co_return streamed("", body, sources, 70'000);
    co_return Response::text(200, body);
  });
  if (as_sent) {
    // (libcurl 7.88 at times misses the end of an HTTP/2 answer without a
    // content-length: this reader is nghttp2's.)
    H2Client fast(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 24}});
    fast.open_connection_window(1 << 30);
    const auto id = fast.request("GET", "/fast");
    fast.wait({id});
    EXPECT_EQ(fast.answer(id).status, 200);
    EXPECT_EQ(fast.answer(id).error_code, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
    EXPECT_TRUE(fast.answer(id).body == body) << fast.answer(id).body.size() << " bytes";
  }
  H2Client c(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
  std::vector<int32_t> ids;
  for (int i = 0; i < 2; ++i) ids.push_back(c.request("GET", "/big"));
  c.pump(2s, 0ms, [&] { return spool->used() >= 2 * kAnswer && sources.alive == 0; });
  EXPECT_EQ(spool->used(), 2 * kAnswer);
  EXPECT_EQ(sources.alive.load(), 0);

  c.settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 24}});
  c.open_connection_window(1 << 30);
  EXPECT_FALSE(c.pump(10s, 0ms, [&] { return c.answer(ids[0]).closed && c.answer(ids[1]).closed; }));
  for (auto id : ids) {
    EXPECT_EQ(c.answer(id).status, 200);
    EXPECT_TRUE(c.answer(id).body == body) << "stream " << id << " got " << c.answer(id).body.size() << " bytes";
  }
  EXPECT_EQ(spool->used(), 0u);
  }
}

// The answers of an HTTP/2 connection count in the share of the client
// whose answer spooled there: one client's stalled connections hold at most
// its share, closing its own unread ones, never another client's.
TEST(Http2, AClientsStalledConnectionsHoldOnlyItsShareOfTheSpool) {
  static const std::string body = patterned(3 * 1024 * 1024 / 2);
  constexpr std::size_t kMiB = 1024 * 1024;
  SpoolDir dir;
  auto spool = Spool::open(
      {.dir = dir.path.string(), .limit = 16 * kMiB, .max_bytes_per_tenant = 2 * kMiB, .client_share = 0.25});
  ASSERT_TRUE(spool);
  ServerOptions o;
  o.spool = *spool;
  o.spool_after = 50ms;
  TestServer server(o, [](Request req) -> asio::awaitable<Response> {
    auto r = Response::text(200, body);
    r.client = req.path() == "/mine" ? 1 : 2;
    co_return r;
  });
  const auto& sp = *spool;
  auto stalled_of = [&](const char* path) {
    auto c = std::make_unique<H2Client>(server.port(), std::vector<nghttp2_settings_entry>{
                                                           {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
    c->request("GET", path);
    c->pump(300ms, 0ms, [] { return false; });
    return c;
  };
  auto theirs = stalled_of("/theirs");
  std::vector<std::unique_ptr<H2Client>> mine;
  for (int i = 0; i < 6; ++i) mine.push_back(stalled_of("/mine"));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!(sp->closed_count() >= 3 && sp->used() <= 4 * kMiB + body.size()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_GE(sp->closed_count(), 3u);
  EXPECT_LE(sp->used(), 4 * kMiB + body.size()) << "one client holds more than its share";
  // The other client's stalled answer is still there: it reads it whole.
  theirs->settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 24}});
  theirs->open_connection_window(1 << 30);
  EXPECT_FALSE(theirs->pump(10s, 0ms, [&] { return theirs->answer(1).closed; }));
  EXPECT_EQ(theirs->answer(1).status, 200);
  EXPECT_TRUE(theirs->answer(1).body == body) << theirs->answer(1).body.size() << " bytes";
}

// Once the server's answers in memory pass their bound, a connection whose
// client takes nothing gets one answer more, not its own budget: clients
// that never read on many connections cannot pile answers up in memory.
// One that reads still gets all of its answers.
TEST(Http2, AnswersInMemoryAreBoundedServerWide) {
  constexpr std::size_t kAnswer = 60'000;  // under a piece: never spooled
  constexpr int kConnections = 6, kStreams = 30;
  ServerOptions o;
  o.answer_memory_bytes = 256 * 1024;
  std::atomic<int> built{0};
  TestServer server(o, [&built](Request) -> asio::awaitable<Response> {
    ++built;
    co_return Response::text(200, std::string(kAnswer, 'a'));
  });
  std::vector<std::unique_ptr<H2Client>> clients;
  std::vector<int32_t> first_ids;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<H2Client>(
        server.port(), std::vector<nghttp2_settings_entry>{{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}));
    for (int k = 0; k < kStreams; ++k) {
      const auto id = clients.back()->request("GET", "/a");
      if (i == 0) first_ids.push_back(id);
    }
    clients.back()->pump(200ms, 0ms, [] { return false; });
  }
  std::this_thread::sleep_for(300ms);
  // Four within the bound (each running handler counted as a piece), one
  // more as those answers landed under it, and one for each other
  // connection; without the bound every stream would have been answered.
  EXPECT_LE(built.load(), 4 + 1 + (kConnections - 1) + 2);

  auto& reader = *clients[0];
  reader.settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 24}});
  reader.open_connection_window(1 << 30);
  EXPECT_FALSE(reader.pump(10s, 0ms, [&] {
    return std::all_of(first_ids.begin(), first_ids.end(), [&](int32_t id) { return reader.answer(id).closed; });
  }));
  for (auto id : first_ids) {
    EXPECT_EQ(reader.answer(id).status, 200);
    EXPECT_EQ(reader.answer(id).body.size(), kAnswer);
  }
}

// A client that keeps one large answer's window shut and sends a small
// request now and then takes the small answers and PINGs, and nothing of
// what it owes: it is closed after the window, as one that sends nothing.
TEST(Http2, NewStreamsAndPingsDoNotKeepAStalledAnswerAlive) {
  ServerOptions o;
  o.pace = {.window = 500ms, .min_rate = 8 * 1024};
  TestServer server(o, [](Request req) -> asio::awaitable<Response> {
    if (req.path() == "/big") co_return Response::text(200, std::string(1024 * 1024, 'b'));
    co_return Response::text(200, "ok");
  });
  H2Client c(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
  c.keep_bodies = false;
  c.request("GET", "/big");
  c.open_connection_window(1 << 24);
  const auto t0 = std::chrono::steady_clock::now();
  bool closed = false;
  int small_answers = 0;
  while (!closed && std::chrono::steady_clock::now() - t0 < 5s) {
    auto id = c.request("GET", "/small");
    c.open_stream_window(id, 1 << 16);
    c.ping();
    closed = c.pump(100ms, 0ms, [&] { return c.answer(id).closed; });
    if (c.answer(id).status == 200) ++small_answers;
    if (!closed) closed = c.pump(100ms, 0ms, [] { return false; });
  }
  EXPECT_TRUE(closed) << "still open after " << small_answers << " small answers";
  EXPECT_GE(small_answers, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

// A connection whose last answer was large keeps no write buffer of that
// size while it waits for its next request.
TEST(Http2, IdleConnectionKeepsNoLargeWriteBuffer) {
  TestServer server({}, [](Request req) -> asio::awaitable<Response> {
    co_return Response::text(200, std::string(req.path() == "/big" ? 1024 * 1024 : 10, 'b'));
  });
  H2Client c(server.port());
  c.keep_bodies = false;
  auto small = c.request("GET", "/small");
  c.wait({small});
  std::this_thread::sleep_for(100ms);
  const auto before = heap_in_use();
  if (!before) GTEST_SKIP() << "the allocator tells no heap size";
  auto big = c.request("GET", "/big");
  c.wait({big});
  ASSERT_EQ(c.answer(big).received, 1024u * 1024);
  std::this_thread::sleep_for(200ms);
  const auto after = *heap_in_use();
  const auto grown = after - std::min(*before, after);
  EXPECT_LT(grown, 16u * 1024) << grown;
}

// A body whose window finds no room in the bodies' count is refused at once
// (503) rather than kept waiting for room; a body of 4 KiB or less is
// admitted however full the count is; and room comes back once the stream
// that held it ends (here: its client resets it).
TEST(Http2, ABodyThatDoesNotFitIsRefusedAtOnce) {
  constexpr std::size_t kWindow = 65535;
  auto bodies = BodyCount::create(kWindow);
  ServerOptions o;
  o.bodies = bodies;
  o.io_timeout = 30s;  // a wait for room would outlast each request's 5 s
  TestServer server(o);
  // A silent stream holds its window: the whole count.
  H2Client holder(server.port());
  const auto silent = holder.declare_body("/silent", 2 * 1024 * 1024);
  holder.pump(5s, 0ms, [&] { return bodies->count() == kWindow; });
  ASSERT_EQ(bodies->count(), kWindow);

  H2Client c(server.port());
  auto upload = [&](std::size_t size) {
    const auto id = c.upload("/upload", patterned(size));
    c.pump(5s, 0ms, [&] { return c.answer(id).closed; });
    return c.answer(id);
  };
  struct Case {
    std::size_t size;
    int status;
  };
  for (const auto& [size, status] : {Case{4096, 200}, Case{4097, 503}, Case{60000, 503}}) {
    SCOPED_TRACE(size);
    const auto got = upload(size);
    ASSERT_TRUE(got.closed) << "no answer within 5 s";
    EXPECT_EQ(got.status, status);
    if (status == 200) EXPECT_EQ(echo_field(got.body, "len"), std::to_string(size));
    EXPECT_EQ(bodies->count(), kWindow);  // what the stream held went back
  }

  holder.reset(silent);
  holder.pump(5s, 0ms, [&] { return bodies->count() == 0; });
  ASSERT_EQ(bodies->count(), 0u);
  const auto got = upload(60000);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(echo_field(got.body, "len"), "60000");
  EXPECT_EQ(bodies->count(), 0u);
}

// Room for a body is taken as its bytes may come: a stream that declares a
// large body and sends nothing holds its window's worth (64 KiB), not what
// it declared, so a client holding sixteen such streams open does not make
// another connection's upload wait.
TEST(Http2, DeclaredBodiesHoldOnlyTheirWindow) {
  constexpr std::size_t kWindow = 65535;
  auto bodies = BodyCount::create(32 * 1024 * 1024);
  ServerOptions o;
  o.bodies = bodies;
  o.io_timeout = 30s;  // the silent streams hold their room for the whole test
  TestServer server(o);
  H2Client silent(server.port());
  for (int i = 0; i < 16; ++i) silent.declare_body("/silent", 2 * 1024 * 1024);
  silent.pump(5s, 0ms, [&] { return bodies->count() >= 16 * kWindow; });
  silent.pump(100ms, 0ms, [] { return false; });
  EXPECT_EQ(bodies->count(), 16 * kWindow);

  H2Client other(server.port());
  const std::string upload = patterned(1024 * 1024);
  auto id = other.upload("/upload", upload);
  // Well before the silent streams' time is up.
  EXPECT_FALSE(other.pump(10s, 0ms, [&] { return other.answer(id).closed; }));
  ASSERT_TRUE(other.answer(id).closed);
  EXPECT_EQ(other.answer(id).status, 200);
  EXPECT_EQ(echo_field(other.answer(id).body, "len"), std::to_string(upload.size()));
  EXPECT_EQ(bodies->count(), 16 * kWindow);  // the upload's room went back
}

// What one connection's bodies hold together stays within its bound however
// many of its streams declare bodies; the streams past it wait, and room
// their connection gives back (here: streams reset) goes to them.
TEST(Http2, AConnectionsBodiesStayWithinItsBound) {
  constexpr std::size_t kBound = 256 * 1024;
  auto bodies = BodyCount::create(32 * 1024 * 1024);
  ServerOptions o;
  o.bodies = bodies;
  o.max_connection_body_bytes = kBound;
  o.io_timeout = 30s;
  TestServer server(o);
  H2Client c(server.port());
  std::vector<int32_t> silent;
  for (int i = 0; i < 16; ++i) silent.push_back(c.declare_body("/silent", 2 * 1024 * 1024));
  c.pump(5s, 0ms, [&] { return bodies->count() >= kBound - 64 * 1024; });
  c.pump(100ms, 0ms, [] { return false; });
  EXPECT_GT(bodies->count(), kBound - 64 * 1024);
  EXPECT_LE(bodies->count(), kBound);

  // The first four go; those after them take their room, one window each.
  for (std::size_t i = 0; i < 4; ++i) c.reset(silent[i]);
  c.pump(5s, 0ms, [&] { return bodies->count() == 4 * 65535u; });
  EXPECT_EQ(bodies->count(), 4 * 65535u);
  for (std::size_t i = 4; i < silent.size(); ++i) c.reset(silent[i]);
  c.pump(5s, 0ms, [&] { return bodies->count() == 0; });
  EXPECT_EQ(bodies->count(), 0u);

  // An upload of its own then goes through.
  const std::string upload = patterned(200 * 1024);
  auto id = c.upload("/upload", upload);
  c.wait({id});
  EXPECT_EQ(c.answer(id).status, 200);
  EXPECT_EQ(echo_field(c.answer(id).body, "len"), std::to_string(upload.size()));
}

// Streams never wait for each other: uploads on eight connections that
// together need more than the bodies' count each end well before their time
// is up, read whole or refused (503), and give all their room back.
TEST(Http2, UploadsThatTogetherOverfillTheCountAllEnd) {
  auto bodies = BodyCount::create(512 * 1024);
  ServerOptions o;
  o.bodies = bodies;
  o.io_timeout = 30s;
  TestServer server(o);
  const std::string upload = patterned(300 * 1024);
  std::atomic<int> whole{0}, refused{0};
  // Each client's outcome, so that a failure says what the others got.
  std::vector<std::string> outcomes(8);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&, i] {
      const auto began = std::chrono::steady_clock::now();
      H2Client c(server.port());
      auto id = c.upload("/upload", upload);
      c.pump(20s, 0ms, [&] { return c.answer(id).closed; });
      const auto& a = c.answer(id);
      if (a.status == 200 && echo_field(a.body, "len") == std::to_string(upload.size())) ++whole;
      if (a.status == 503) ++refused;
      outcomes[i] = std::to_string(a.status) + " (error " + std::to_string(a.error_code) + ", " +
                    std::to_string(a.body.size()) + " bytes, " +
                    std::to_string((std::chrono::steady_clock::now() - began) / 1ms) + " ms)";
    });
  for (auto& t : clients) t.join();
  std::string all;
  for (const auto& o : outcomes) all += o + "; ";
  EXPECT_EQ(whole.load() + refused.load(), 8) << all;
  EXPECT_GE(whole.load(), 1) << all;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << all;
  EXPECT_EQ(bodies->count(), 0u) << all;
}

// A client opens streams in increasing order: HEADERS on stream 3 after
// stream 5 ends the connection with GOAWAY PROTOCOL_ERROR naming 5 as the
// last stream taken, rather than being dropped without a word.
TEST(Http2, HeadersOnALowerStreamEndTheConnectionWithProtocolError) {
  TestServer server;
  RawClient c(server.port());
  // GET / for :authority "test", without touching the HPACK dynamic table.
  const std::string block = "\x82\x86\x84\x01\x04test";
  auto headers = [&](std::uint8_t stream) {
    std::string f = {0, 0, static_cast<char>(block.size()), 0x1, 0x5 /* END_STREAM | END_HEADERS */, 0, 0, 0,
                     static_cast<char>(stream)};
    return f + block;
  };
  c.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x4\0\0\0\0\0", 9) + headers(5));
  // Stream 5 is answered; then stream 3 comes.
  std::string got;
  auto has_frame_on = [&](std::uint8_t type, std::uint8_t stream) {
    for (std::size_t at = 0; at + 9 <= got.size();) {
      const std::size_t len = (std::uint8_t(got[at]) << 16) | (std::uint8_t(got[at + 1]) << 8) | std::uint8_t(got[at + 2]);
      if (at + 9 + len > got.size()) break;
      if (std::uint8_t(got[at + 3]) == type && std::uint8_t(got[at + 8]) == stream) return at;
      at += 9 + len;
    }
    return std::string::npos;
  };
  char buf[16384];
  boost::system::error_code ec;
  while (has_frame_on(0x1, 5) == std::string::npos) {
    const auto n = c.socket().read_some(asio::buffer(buf), ec);
    ASSERT_FALSE(ec) << ec.message();
    got.append(buf, n);
  }
  c.send(headers(3));
  while (has_frame_on(0x7, 0) == std::string::npos) {
    const auto n = c.socket().read_some(asio::buffer(buf), ec);
    ASSERT_FALSE(ec) << "closed without GOAWAY: " << ec.message();
    got.append(buf, n);
  }
  const auto at = has_frame_on(0x7, 0) + 9;
  auto be32 = [&](std::size_t i) {
    return (std::uint32_t(std::uint8_t(got[i])) << 24) | (std::uint32_t(std::uint8_t(got[i + 1])) << 16) |
           (std::uint32_t(std::uint8_t(got[i + 2])) << 8) | std::uint32_t(std::uint8_t(got[i + 3]));
  };
  EXPECT_EQ(be32(at) & 0x7fffffff, 5u);
  EXPECT_EQ(be32(at + 4), static_cast<std::uint32_t>(NGHTTP2_PROTOCOL_ERROR));
  // And the connection ends.
  while (!ec) c.socket().read_some(asio::buffer(buf), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

TEST(Http2, StopSendsGoawayFinishesTheOpenStreamAndCloses) {
  auto stopper = davrel::Stopper::create();
  ServerOptions options;
  options.stopper = stopper;
  std::atomic<bool> taken{false};
  TestServer server(options, [&taken](Request req) -> asio::awaitable<Response> {
    taken = true;
    co_return co_await echo_service(std::move(req));
  });
  H2Client c(server.port());
  auto slow = c.request("GET", "/slow/last");
  // Stops once the server has taken the stream (a fixed wait was too short
  // on a busy machine under the sanitizers).
  c.pump(5s, 0ms, [&taken] { return taken.load(); });
  ASSERT_TRUE(taken.load());
  stopper->stop();
  c.wait({slow});
  EXPECT_EQ(c.answer(slow).status, 200);
  EXPECT_EQ(c.answer(slow).error_code, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_TRUE(c.answer(slow).body.starts_with("GET /slow/last HTTP/2.0\n"));
  // The GOAWAY names the stream as the last one the server takes, and the
  // server ends the connection once it is done.
  EXPECT_EQ(c.goaway_last_stream, slow);
  EXPECT_EQ(c.goaway_code, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_TRUE(c.pump(5s, 0ms, [] { return false; }));
}

// An answer larger than the whole spool resets its own stream at once and
// closes no other connection: the one whose spooled answer would have been
// closed to make room for it still gets its answer whole.
TEST(Http2, AnAnswerLargerThanTheSpoolResetsItsStreamOnly) {
  static const std::string big = patterned(6 * 1024 * 1024);
  static const std::string mid = patterned(3 * 1024 * 1024);
  SpoolDir dir;
  auto spool = dir.open(4 * 1024 * 1024, 100ms);
  ASSERT_TRUE(spool);
  ServerOptions o;
  o.spool = spool;
  o.spool_after = 50ms;
  TestServer server(o, [](Request req) -> asio::awaitable<Response> {
    co_return Response::text(200, req.path() == "/big" ? big : mid);
  });
  H2Client waiting(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
  const auto held = waiting.request("GET", "/mid");
  waiting.pump(3s, 0ms, [&] { return spool->used() == mid.size(); });
  ASSERT_EQ(spool->used(), mid.size());
  std::this_thread::sleep_for(500ms);  // long past young, with its rate (nothing) told

  H2Client large(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
  const auto refused = large.request("GET", "/big");
  EXPECT_FALSE(large.pump(5s, 0ms, [&] { return large.answer(refused).closed; })) << "its connection was closed";
  EXPECT_EQ(large.answer(refused).error_code, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
  EXPECT_EQ(spool->closed_count(), 0u);

  waiting.settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 24}});
  waiting.open_connection_window(1 << 30);
  EXPECT_FALSE(waiting.pump(10s, 0ms, [&] { return waiting.answer(held).closed; }));
  EXPECT_TRUE(waiting.answer(held).body == mid) << waiting.answer(held).body.size() << " bytes";
}

// Whether `done` comes true within `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A streamed answer: `text`, its first `first` bytes as the head's body and
// the rest put `piece` bytes at a time, then `whole` (or, with `endless`,
// pieces of `text` until a put says false, `pause` apart). What the
// producer did is told in `probe`.
struct StreamProbe {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  std::atomic<std::size_t> put{0};  // bytes the sink took
  std::atomic<bool> refused{false};  // a put said false
};

Response streamed_answer(std::string_view text, std::size_t first, std::size_t piece, StreamProbe& probe,
                         bool whole = true, bool endless = false, std::chrono::milliseconds pause = {}) {
  auto r = Response::text(200, std::string(text.substr(0, first)));
  r.stream = [text, first, piece, &probe, whole, endless, pause](BodySink& sink) -> asio::awaitable<bool> {
    ++probe.started;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (std::size_t at = first; endless || at < text.size(); at += piece) {
      if (endless && at >= text.size()) at = 0;
      if (pause.count() > 0) {
        timer.expires_after(pause);
        co_await timer.async_wait(asio::use_awaitable);
      }
      const auto bytes = text.substr(at, piece);
      if (!co_await sink.put(bytes)) {
        probe.refused = true;
        ++probe.ended;
        co_return false;
      }
      probe.put += bytes.size();
    }
    ++probe.ended;
    co_return whole;
  };
  return r;
}

// A streamed answer whose client does not take it promptly goes on through
// the spool (or, with none, waits for its client) and arrives whole and
// byte-identical, without a content-length and ended by END_STREAM; what it
// spooled goes once it is sent. A HEAD request never runs the stream.
TEST(Http2, AStreamedAnswerToASlowReaderArrivesWhole) {
  constexpr std::size_t kAnswer = 3 * 1024 * 1024;
  static const std::string text = patterned(kAnswer);
  struct Case {
    const char* name;
    bool spool;
    bool shut_window;  // the client takes nothing until the producer ended (with a spool)
  };
  for (const Case& k : {Case{"window shut, then read", true, true}, Case{"slow reader, spool", true, false},
                        Case{"slow reader, no spool", false, false}}) {
    SCOPED_TRACE(k.name);
    SpoolDir dir;
    ServerOptions o;
    if (k.spool) o.spool = dir.open(64 * 1024 * 1024);
    o.spool_after = 50ms;
    StreamProbe probe;
    TestServer server(o, [&probe](Request) -> asio::awaitable<Response> {
      co_return streamed_answer(text, 10'000, 16 * 1024, probe);
    });
    H2Client c(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, k.shut_window ? 0u : 1u << 24}});
    if (!k.shut_window) {
      c.open_connection_window(1 << 30);
      c.read_bytes = 16 * 1024;
      c.read_pause = 4ms;  // about 4 MiB/s at most
    }
    const auto id = c.request("GET", "/list");
    if (k.shut_window) {
      // The producer ends while its client has taken nothing: all but a
      // piece of the answer is in the spool.
      ASSERT_FALSE(c.pump(5s, 0ms, [&] { return probe.ended == 1; }));
      ASSERT_EQ(probe.ended.load(), 1);
      EXPECT_GE(o.spool->used(), kAnswer - 10'000 - 64 * 1024);
      c.settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 24}});
      c.open_connection_window(1 << 30);
    }
    EXPECT_FALSE(c.pump(20s, 0ms, [&] { return c.answer(id).closed; }));
    const auto& a = c.answer(id);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.error_code, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
    EXPECT_FALSE(a.content_length) << *a.content_length;
    EXPECT_TRUE(a.body == text) << a.body.size() << " bytes";
    EXPECT_FALSE(probe.refused.load());
    if (k.spool) EXPECT_TRUE(eventually([&] { return o.spool->used() == 0 && dir.entries() == 0; }, 2s));

    const auto head = c.request("HEAD", "/list");
    c.wait({head});
    EXPECT_EQ(c.answer(head).status, 200);
    EXPECT_EQ(c.answer(head).body, "");
    EXPECT_EQ(probe.started.load(), 1) << "a HEAD request ran the stream";
  }
}

// A streamed answer that finds the spool full waits while the spool makes
// room, by closing a connection whose client takes nothing now that it is
// old enough to be judged, and arrives whole rather than being reset at the
// spool's first refusal.
TEST(Http2, AStreamedAnswerThatFindsTheSpoolFullWaitsForRoom) {
  constexpr std::size_t kAnswer = 3 * 1024 * 1024;
  static const std::string text = patterned(kAnswer);
  SpoolDir dir;
  ServerOptions o;
  o.spool = dir.open(4 * 1024 * 1024, 300ms);
  o.spool_after = 50ms;
  StreamProbe probe;
  TestServer server(o, [&probe](Request) -> asio::awaitable<Response> {
    co_return streamed_answer(text, 10'000, 16 * 1024, probe);
  });
  H2Client stalled(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0u}});
  stalled.request("GET", "/list");
  ASSERT_FALSE(stalled.pump(5s, 0ms, [&] { return probe.ended == 1; }));
  ASSERT_GE(o.spool->used(), 2u * 1024 * 1024);
  // Long enough for its rate to show that it takes nothing (over loopback
  // a rate is counted with two 64 KiB segments more than were taken).
  std::this_thread::sleep_for(2s);
  ASSERT_GE(o.spool->used(), 2u * 1024 * 1024) << "the spool is no longer nearly full";
  H2Client reader(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1u << 24}});
  reader.open_connection_window(1 << 30);
  reader.read_bytes = 16 * 1024;
  reader.read_pause = 16ms;  // about 1 MiB/s at most: most of it is spooled
  const auto id = reader.request("GET", "/list");
  EXPECT_FALSE(reader.pump(20s, 0ms, [&] { return reader.answer(id).closed; }));
  const auto& a = reader.answer(id);
  EXPECT_EQ(a.error_code, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_TRUE(a.body == text) << a.body.size() << " bytes";
}

// A client that resets the stream of an answer being streamed to it, or
// its whole connection, frees what the answer held (its spool file) and
// stops the producer: its next put says false at once.
TEST(Http2, AClientThatResetsAStreamedAnswerFreesWhatItHeld) {
  static const std::string text = patterned(256 * 1024);
  for (const bool whole_connection : {false, true}) {
    SCOPED_TRACE(whole_connection ? "connection reset" : "stream reset");
    SpoolDir dir;
    ServerOptions o;
    o.spool = dir.open(64 * 1024 * 1024);
    o.spool_after = 50ms;
    StreamProbe probe;
    TestServer server(o, [&probe](Request) -> asio::awaitable<Response> {
      // About 8 MiB/s: far from the spool's bound while the test runs.
      co_return streamed_answer(text, 0, 16 * 1024, probe, true, true, 2ms);
    });
    std::optional<H2Client> c(std::in_place, server.port(),
                              std::vector<nghttp2_settings_entry>{{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
    const auto id = c->request("GET", "/endless");
    ASSERT_FALSE(c->pump(5s, 0ms, [&] { return o.spool->used() >= 1024 * 1024; }));
    ASSERT_GE(o.spool->used(), 1024u * 1024);
    ASSERT_EQ(probe.ended.load(), 0);
    ASSERT_FALSE(probe.refused.load());
    if (whole_connection) {
      c->abort();
      c.reset();
    } else {
      c->reset(id);
      c->flush();
    }
    EXPECT_TRUE(eventually([&] { return probe.ended == 1; }, 2s)) << "the producer went on";
    EXPECT_TRUE(probe.refused.load());
    EXPECT_TRUE(eventually([&] { return o.spool->used() == 0 && dir.entries() == 0; }, 2s))
        << o.spool->used() << " bytes still spooled";
  }
}

// A stream that breaks after its first bytes (its producer says so, fails,
// or the spool refuses the rest) ends with RST_STREAM (INTERNAL_ERROR),
// never with END_STREAM as if whole; the connection goes on serving.
TEST(Http2, AStreamedAnswerThatBreaksIsReset) {
  static const std::string text = patterned(512 * 1024);
  enum class Break { says_so, throws, spool_refuses };
  struct Case {
    const char* name;
    Break how;
  };
  for (const Case& k : {Case{"the producer says so", Break::says_so}, Case{"the producer throws", Break::throws},
                        Case{"the spool refuses", Break::spool_refuses}}) {
    SCOPED_TRACE(k.name);
    SpoolDir dir;
    ServerOptions o;
    // Holds 1 MiB: an endless answer its client does not take outgrows it.
    o.spool = dir.open(1024 * 1024);
    o.spool_after = 50ms;
    StreamProbe probe;
    TestServer server(o, [&probe, &k](Request req) -> asio::awaitable<Response> {
      if (req.path() != "/list") co_return Response::text(200, "next");
      if (k.how == Break::spool_refuses) co_return streamed_answer(text, 1000, 16 * 1024, probe, true, true);
      auto r = streamed_answer(text, 1000, 16 * 1024, probe, k.how == Break::throws ? true : false);
      if (k.how == Break::throws)
        r.stream = [inner = std::move(r.stream)](BodySink& sink) -> asio::awaitable<bool> {
          co_await inner(sink);
          throw std::runtime_error("row decoding failed");
        };
      co_return r;
    });
    const bool shut = k.how == Break::spool_refuses;
    H2Client c(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, shut ? 0u : 1u << 24}});
    if (!shut) c.open_connection_window(1 << 30);
    const auto id = c.request("GET", "/list");
    EXPECT_FALSE(c.pump(10s, 0ms, [&] { return c.answer(id).closed; }));
    const auto& a = c.answer(id);
    EXPECT_TRUE(a.closed);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.error_code, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
    // Some of what came before the break, never more.
    if (!shut) EXPECT_FALSE(a.body.empty());
    EXPECT_TRUE(text.starts_with(a.body)) << a.body.size() << " bytes";
    if (shut) EXPECT_TRUE(probe.refused.load());
    EXPECT_TRUE(eventually([&] { return o.spool->used() == 0; }, 2s));

    if (shut) {
      c.settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 24}});
      c.open_connection_window(1 << 30);
    }
    const auto next = c.request("GET", "/next");
    c.wait({next});
    EXPECT_EQ(c.answer(next).body, "next");
  }
}

// A server of one large answer ("/big", 2 MiB) and a short one ("/list"),
// with a spool.
struct HalfCloseServer {
  static constexpr std::size_t kBig = 2 * 1024 * 1024;
  static ServerOptions options(const SpoolDir& dir) {
    ServerOptions o;
    o.spool = dir.open(64 * 1024 * 1024);
    // Room for every handler of the connection: they wait in the line.
    o.max_queued_response_bytes = 64 * 1024 * 1024;
    return o;
  }
  SpoolDir dir;
  ServerOptions o = options(dir);
  std::atomic<int> built{0};
  const std::string big = patterned(kBig);
  TestServer server{o, [this](Request req) -> asio::awaitable<Response> {
                      if (req.path() == "/big") co_return Response::text(200, big);
                      ++built;
                      co_return Response::text(200, "list");
                    }};
};

// A client that half-closes (FIN) once its requests are out and reads on,
// with its windows open, gets every answer whole; then the server ends the
// connection.
TEST(Http2, AHalfClosedClientThatReadsGetsItsAnswers) {
  HalfCloseServer s;
  H2Client c(s.server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 24}});
  c.open_connection_window(1 << 30);
  const auto big = c.request("GET", "/big");
  const std::vector<int32_t> lists{c.request("GET", "/list"), c.request("GET", "/list")};
  c.half_close();
  EXPECT_TRUE(c.pump(10s, 0ms, [] { return false; })) << "the connection was not ended";
  EXPECT_EQ(c.answer(big).status, 200);
  EXPECT_TRUE(c.answer(big).body == s.big) << c.answer(big).body.size() << " bytes";
  for (auto id : lists) {
    EXPECT_EQ(c.answer(id).status, 200) << id;
    EXPECT_EQ(c.answer(id).body, "list") << id;
  }
}

// A client that keeps its windows shut, reads what is pending and
// half-closes (FIN) can take nothing more: its connection ends at once and
// its spooled answer's file goes.
TEST(Http2, AHalfClosedClientThatCanTakeNothingEndsItsConnection) {
  HalfCloseServer s;
  H2Client c(s.server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
  c.request("GET", "/big");
  ASSERT_FALSE(c.pump(5s, 0ms, [&] { return s.o.spool->used() == HalfCloseServer::kBig; }));
  ASSERT_EQ(s.o.spool->used(), HalfCloseServer::kBig);

  c.half_close();
  EXPECT_TRUE(c.pump(5s, 0ms, [] { return false; })) << "the connection was not ended";
  EXPECT_TRUE(eventually([&] { return s.o.spool->used() == 0; }, 2s)) << s.o.spool->used() << " bytes spooled";
  EXPECT_EQ(s.dir.entries(), 0u);
}

// A client with its windows open and a small receive buffer that reads
// slowly: while the server's write to it is blocked, its large answer still
// moves to the spool once it is not taken promptly (the count of answers
// being built goes back to nothing), and a client that reads faster than
// the minimum rate gets it whole from there; one slower than the minimum
// rate is closed, and its file goes.
TEST(Http2, AnAnswerBehindABlockedWriteMovesToTheSpoolOrItsSlowClientIsClosed) {
  constexpr std::size_t kAnswer = 4 * 1024 * 1024;
  static const std::string body = patterned(kAnswer);
  struct Case {
    const char* name;
    PaceOptions pace;  // the client reads about 8 KiB/s
    bool closed;
  };
  for (const Case& k : {Case{"above the minimum rate", {.window = 2s, .min_rate = 512}, false},
                        Case{"below it", {.window = 1s, .min_rate = 64 * 1024}, true}}) {
    SCOPED_TRACE(k.name);
    SpoolDir dir;
    ServerOptions o;
    o.spool = dir.open(64 * 1024 * 1024);
    o.pace = k.pace;
    TestServer server(o, [](Request) -> asio::awaitable<Response> { co_return Response::text(200, body); });
    H2Client c(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 24}}, 4096);
    c.open_connection_window(1 << 30);
    c.read_bytes = 4096;
    c.read_pause = 500ms;
    const auto id = c.request("GET", "/big");
    // Long past the rate's first window; the wait ends early once the
    // answer is spooled (for the faster reader).
    const auto spooled = [&] { return o.spool->used() > 0; };
    ASSERT_FALSE(c.pump(3s, 0ms, k.closed ? std::function<bool()>([] { return false; }) : spooled));
    if (!k.closed) {
      EXPECT_GT(o.spool->used(), 0u);
    }
    // Then it reads fast: the rest of the answer, or what the kernel still
    // held of it when the server closed the connection.
    c.read_bytes = 16384;
    c.read_pause = 0ms;
    const bool closed = c.pump(10s, 0ms, [&] { return c.answer(id).closed; });
    EXPECT_EQ(closed, k.closed);
    EXPECT_EQ(c.answer(id).body == body, !k.closed) << c.answer(id).body.size() << " bytes";
    EXPECT_TRUE(eventually([&] { return o.spool->used() == 0; }, 2s));
  }
}

// A client with its windows open that asks for a large answer and reads
// nothing through a small receive buffer: the kernel takes little of it
// beyond what is on its way (the socket's unsent bytes are bounded: the
// client never takes enough unread to have the bound lifted), and the rest
// goes to the spool, not into the socket's send buffer.
TEST(Http2, TheKernelHoldsLittleOfAnAnswerItsClientDoesNotRead) {
  constexpr std::size_t kAnswer = 8 * 1024 * 1024;
  static const std::string body = patterned(kAnswer);
  SpoolDir dir;
  ServerOptions o;
  o.spool = dir.open(64 * 1024 * 1024);
  TestServer server(o, [](Request) -> asio::awaitable<Response> { co_return Response::text(200, body); });
  H2Client c(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 24}}, 8 * 1024);
  c.open_connection_window(1 << 30);
  c.request("GET", "/big");
  c.flush();
  // On its way: the client's receive buffer; beyond it: the bound (128 KiB)
  // and the connection's write buffer (64 KiB and a frame). The answer goes
  // to the spool piece by piece, so the rest is waited for.
  EXPECT_TRUE(eventually([&] { return o.spool->used() >= kAnswer - 1024 * 1024; }, 5s))
      << o.spool->used() << " bytes spooled";
}

}  // namespace
}  // namespace davrel::http::testing
