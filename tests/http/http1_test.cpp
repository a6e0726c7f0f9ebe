// HTTP/1.x behaviour of the server, spoken byte by byte over loopback.
#include "server_fixture.hpp"

namespace davrel::http::testing {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::size_t kLimit = 2'097'152;

TEST(Http1, KeepAliveServesRequestsOnOneConnection) {
  TestServer server;
  RawClient c(server.port());
  c.send("GET /first?a=1 HTTP/1.1\r\nHost: x\r\nX-Mixed-Case: Value\r\n\r\n");
  auto r1 = c.read();
  EXPECT_EQ(r1.result_int(), 200);
  EXPECT_EQ(r1.body().substr(0, r1.body().find('\n')), "GET /first?a=1 HTTP/1.1");
  // Names reach the service in lower case; values untouched.
  EXPECT_EQ(echo_field(r1.body(), "x-mixed-case"), "Value");
  EXPECT_EQ(r1[bhttp::field::content_length], std::to_string(r1.body().size()));
  EXPECT_EQ(r1.count(bhttp::field::server), 0u);

  // The target goes to the service exactly as it came.
  c.send("GET /a%2Fb/../c?q=%20x&&y HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r2 = c.read();
  EXPECT_EQ(r2.body().substr(0, r2.body().find('\n')), "GET /a%2Fb/../c?q=%20x&&y HTTP/1.1");
  EXPECT_TRUE(r2.keep_alive());
}

TEST(Http1, PipelinedRequestsAreAnsweredInOrder) {
  TestServer server;
  RawClient c(server.port());
  // One write, a slow first handler: the fast second must still come second.
  c.send(
      "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /fast HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /third HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r1 = c.read();
  auto r2 = c.read();
  auto r3 = c.read();
  EXPECT_TRUE(r1.body().starts_with("GET /slow "));
  EXPECT_TRUE(r2.body().starts_with("POST /fast "));
  EXPECT_TRUE(r2.body().ends_with("\n\nabc"));
  EXPECT_TRUE(r3.body().starts_with("GET /third "));
}

TEST(Http1, NoBodyOnHeadOr204) {
  TestServer server;
  RawClient c(server.port());
  c.send("HEAD /page HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.read(/*head_request=*/true);
  EXPECT_EQ(head.result_int(), 200);
  // The length of the body the service produced, which is not sent.
  EXPECT_NE(head[bhttp::field::content_length], "");
  EXPECT_NE(head[bhttp::field::content_length], "0");

  c.send("GET /no-content HTTP/1.1\r\nHost: x\r\n\r\n");
  auto nc = c.read();
  EXPECT_EQ(nc.result_int(), 204);
  EXPECT_EQ(nc.count(bhttp::field::content_length), 0u);

  // Had either answer carried body bytes, they would be parsed as this
  // response's start and fail.
  c.send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  auto after = c.read();
  EXPECT_EQ(after.result_int(), 200);
  EXPECT_TRUE(after.body().starts_with("GET /after "));
}

// A streamed answer goes chunked over HTTP/1.1 (the connection kept for the
// next request), to the connection's end over HTTP/1.0, and with the same
// bytes either way; a HEAD request gets the head a GET would, and never
// runs the stream.
TEST(Http1, StreamedAnswersAreChunkedOrEndWithTheConnection) {
  static const std::string rest = patterned(200 * 1024);
  const std::string whole = "first " + rest;
  Producers producers;
  TestServer server({}, [&producers](Request) -> asio::awaitable<Response> {
    co_return streamed("first ", rest, producers, 10'000);
  });
  RawClient c(server.port());
  c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.read();
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r[bhttp::field::transfer_encoding], "chunked");
  EXPECT_EQ(r.count(bhttp::field::content_length), 0u);
  EXPECT_TRUE(r.body() == whole) << r.body().size() << " bytes";
  c.send("HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.read(/*head_request=*/true);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[bhttp::field::transfer_encoding], "chunked");
  c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.read().body() == whole);
  EXPECT_EQ(producers.finished.load(), 2) << "HEAD ran the stream";

  RawClient old(server.port());
  old.send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  const auto all = old.read_to_end();  // to the connection's end
  const auto head_end = all.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  const auto head10 = all.substr(0, head_end);
  EXPECT_TRUE(head10.starts_with("HTTP/1.1 200")) << head10;
  EXPECT_EQ(head10.find("content-length"), std::string::npos) << head10;
  EXPECT_EQ(head10.find("transfer-encoding"), std::string::npos) << head10;
  EXPECT_EQ(head10.find("keep-alive"), std::string::npos) << head10;
  EXPECT_TRUE(all.substr(head_end + 4) == whole);
  EXPECT_EQ(producers.finished.load(), 3);
}

// A stream that breaks after its first bytes ends the connection without
// the last chunk: the client sees a body that never ends, never a whole
// answer.
TEST(Http1, ABrokenStreamEndsTheConnectionWithoutItsLastChunk) {
  static const std::string rest = patterned(300 * 1024);
  Producers producers;
  TestServer server({}, [&producers](Request) -> asio::awaitable<Response> {
    co_return streamed("first ", rest, producers, 64 * 1024, {}, 128 * 1024);
  });
  RawClient c(server.port());
  c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto all = c.read_to_end();
  EXPECT_NE(all.find("transfer-encoding: chunked"), std::string::npos) << all.substr(0, 200);
  EXPECT_NE(all.find(rest.substr(64 * 1024, 64 * 1024)), std::string::npos) << "the bytes before the break were lost";
  EXPECT_FALSE(all.ends_with("\r\n0\r\n\r\n"));
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(1 << 20);
  boost::system::error_code ec;
  parser.put(asio::buffer(all), ec);
  if (!ec) parser.put_eof(ec);
  EXPECT_EQ(ec, bhttp::error::partial_message);
  EXPECT_FALSE(parser.is_done());
  EXPECT_EQ(producers.finished.load(), 0);
}

std::string post_with_length(std::size_t n) {
  return "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
         std::string(n, 'b');
}

TEST(Http1, BodyOfExactlyTheLimitIsBuffered) {
  TestServer server;
  RawClient c(server.port());
  c.send(post_with_length(kLimit));
  auto r = c.read();
  EXPECT_EQ(echo_field(r.body(), "too_large"), "0");
  EXPECT_EQ(echo_field(r.body(), "len"), std::to_string(kLimit));
  EXPECT_TRUE(r.keep_alive());
  c.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read().result_int(), 200);
}

TEST(Http1, BodyOverTheLimitIsFlaggedAndClosesTheConnection) {
  TestServer server;
  RawClient c(server.port());
  // The server does not read the body; it drains it while closing, so this
  // blocking write still completes.
  c.send(post_with_length(kLimit + 1));
  auto r = c.read();
  EXPECT_EQ(echo_field(r.body(), "too_large"), "1");
  EXPECT_EQ(echo_field(r.body(), "len"), "0");
  EXPECT_FALSE(r.keep_alive());
  EXPECT_EQ(r[bhttp::field::connection], "close");
  EXPECT_TRUE(c.closed_by_peer());
}

std::string chunked(const std::vector<std::string>& chunks) {
  std::string out = "POST /chunks HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const auto& ch : chunks) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", ch.size());
    out += size + ch + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(Http1, ChunkedBodies) {
  TestServer server;
  {
    RawClient c(server.port());
    c.send(chunked({"hello", " ", "world"}));
    auto r = c.read();
    EXPECT_EQ(echo_field(r.body(), "too_large"), "0");
    EXPECT_TRUE(r.body().ends_with("\n\nhello world"));
    EXPECT_TRUE(r.keep_alive());
  }
  {
    // Exactly the limit across chunks, then one byte over.
    RawClient c(server.port());
    c.send(chunked({std::string(kLimit - 10, 'c'), std::string(10, 'd')}));
    auto ok = c.read();
    EXPECT_EQ(echo_field(ok.body(), "too_large"), "0");
    EXPECT_EQ(echo_field(ok.body(), "len"), std::to_string(kLimit));
    c.send(chunked({std::string(kLimit, 'c'), "d"}));
    auto big = c.read();
    EXPECT_EQ(echo_field(big.body(), "too_large"), "1");
    EXPECT_EQ(echo_field(big.body(), "len"), "0");
    EXPECT_FALSE(big.keep_alive());
  }
}

TEST(Http1, OversizedHeadIsRefusedWith431) {
  ServerOptions o;
  o.max_header_bytes = 8 * 1024;
  TestServer server(o);
  RawClient c(server.port());
  c.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(16 * 1024, 'h') + "\r\n\r\n");
  auto r = c.read();
  EXPECT_EQ(r.result_int(), 431);
  EXPECT_TRUE(c.closed_by_peer());

  // A head just under the bound passes.
  RawClient ok(server.port());
  ok.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(7 * 1024, 'h') + "\r\n\r\n");
  EXPECT_EQ(ok.read().result_int(), 200);
}

TEST(Http1, MalformedRequestGets400) {
  TestServer server;
  RawClient c(server.port());
  c.send("GET / HTTP/1.1\r\nHost x\r\n\r\n");
  EXPECT_EQ(c.read().result_int(), 400);
  EXPECT_TRUE(c.closed_by_peer());
}

// Heads whose body framing or target host cannot be trusted are refused with
// 400 and the connection ends: nothing sent after them may be read as a
// request of its own (a smuggled "GET /smuggled" would otherwise be served).
TEST(Http1, UntrustworthyFramingIsRefusedAndCloses) {
  TestServer server;
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
  };
  const Case cases[] = {
      {"identity", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n"},
      {"gzip", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"chunked then identity", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n"},
      {"two fields, chunked first",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"empty coding", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \r\n\r\n"},
      {"HTTP/1.0 with gzip", "POST /a HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"no host", "GET /a HTTP/1.1\r\n\r\n"},
      {"two hosts", "GET /a HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.send(c.head + smuggled);
    auto all = client.read_to_end();
    EXPECT_TRUE(all.starts_with("HTTP/1.1 400 Bad Request\r\n")) << all;
    EXPECT_NE(all.find("connection: close\r\n"), std::string::npos) << all;
    EXPECT_EQ(all.find("smuggled"), std::string::npos) << all;
    EXPECT_EQ(all.find("HTTP/1.1 200"), std::string::npos) << all;
  }

  // Still served: chunked as the final coding, and HTTP/1.0 without a host.
  RawClient ok(server.port());
  ok.send("POST /gz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  auto r = ok.read();
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(echo_field(r.body(), "len"), "3");
  RawClient old(server.port());
  old.send("GET /old HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.read().result_int(), 200);
}

TEST(Http1, Http10ClosesUnlessAskedToKeepAlive) {
  TestServer server;
  {
    RawClient c(server.port());
    c.send("GET /old HTTP/1.0\r\n\r\n");
    auto r = c.read();
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_TRUE(r.body().starts_with("GET /old HTTP/1.0\n"));
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    RawClient c(server.port());
    c.send("GET /one HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = c.read();
    EXPECT_EQ(r[bhttp::field::connection], "keep-alive");
    c.send("GET /two HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(c.read().body().starts_with("GET /two "));
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    // An HTTP/1.1 client asking to close.
    RawClient c(server.port());
    c.send("GET /bye HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(c.read()[bhttp::field::connection], "close");
    EXPECT_TRUE(c.closed_by_peer());
  }
}

TEST(Http1, FailingServiceGives500) {
  TestServer server;
  RawClient c(server.port());
  c.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read().result_int(), 500);
}

TEST(Http1, ExpectContinueGetsInterimAnswer) {
  TestServer server;
  RawClient c(server.port());
  c.send("POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.read();
  EXPECT_EQ(interim.result_int(), 100);
  c.send("data");
  auto r = c.read();
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_TRUE(r.body().ends_with("\n\ndata"));
}

TEST(Http1, IdleAndSlowConnectionsAreClosed) {
  ServerOptions o;
  o.idle_timeout = std::chrono::milliseconds(300);
  o.header_timeout = std::chrono::milliseconds(300);
  TestServer server(o);
  {
    RawClient c(server.port());
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.read().result_int(), 200);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.closed_by_peer());  // idle after the answer
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  }
  {
    // A head trickled in byte by byte is cut off once the header bound ends.
    RawClient c(server.port());
    auto t0 = std::chrono::steady_clock::now();
    c.send("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ");
    boost::system::error_code ec;
    for (int i = 0; i < 40 && !ec; ++i) {
      asio::write(c.socket(), asio::buffer("y", 1), ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  }
}

TEST(Http1, UpgradeHandsOverTheSocketWithBufferedBytes) {
  Service svc = [](Request req) -> asio::awaitable<Response> {
    Response res = Response::empty(101);
    res.headers.set("connection", "upgrade");
    res.headers.set("upgrade", "echo");
    res.on_upgrade = [](std::shared_ptr<UpgradedConnection> conn) -> asio::awaitable<void> {
      // Reply with what came after the request, then one more read.
      auto socket = conn->take_socket();
      std::string seen = conn->take_buffered();
      char chunk[64];
      auto n = co_await socket.async_read_some(asio::buffer(chunk), asio::use_awaitable);
      seen.append(chunk, n);
      co_await asio::async_write(socket, asio::buffer("got:" + seen), asio::use_awaitable);
    };
    co_return res;
  };
  TestServer server({}, svc);
  RawClient c(server.port());
  c.send("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nEARLY");
  auto r = c.read(/*head_request=*/true);
  EXPECT_EQ(r.result_int(), 101);
  EXPECT_EQ(r[bhttp::field::upgrade], "echo");
  EXPECT_EQ(r.count(bhttp::field::content_length), 0u);
  c.send("LATE");
  EXPECT_EQ(c.read_to_end(), "got:EARLYLATE");
}

// A kept-alive connection waiting for its next request holds its frames and
// a small read, not the buffer its first request was read into.
TEST(Http1, IdleKeptAliveConnectionsHoldLittleHeap) {
  TestServer server;
  // Plain descriptors on the client's side: nothing of it on the heap.
  auto open_and_ask = [&server] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    const std::string_view req = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
    if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) return -1;
    // The echo answer is well under this; its end is the end of its body.
    char buf[4096];
    std::size_t got = 0;
    while (got < sizeof buf) {
      auto n = ::recv(fd, buf + got, sizeof buf - got, 0);
      if (n <= 0) return -1;
      got += static_cast<std::size_t>(n);
      std::string text(buf, got);
      for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      auto head = text.find("\r\n\r\n");
      auto len = text.find("content-length: ");
      if (head != std::string_view::npos && len != std::string_view::npos &&
          got >= head + 4 + std::stoul(std::string(text.substr(len + 16, 8))))
        return fd;
    }
    return -1;
  };
  constexpr int kConnections = 300;
  std::vector<int> fds;
  // One connection first, so that what a server sets up once (thread
  // caches, the timer queue) is there before the count.
  fds.reserve(kConnections + 1);
  fds.push_back(open_and_ask());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto before = heap_in_use();
  if (!before) GTEST_SKIP() << "the allocator tells no heap size";
  for (int i = 0; i < kConnections; ++i) fds.push_back(open_and_ask());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto after = *heap_in_use();
  for (int fd : fds) {
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
  }
  const auto per = (after - std::min(*before, after)) / kConnections;
  RecordProperty("heap_bytes_per_idle_connection", static_cast<int>(per));
  EXPECT_LT(per, 3600u) << per;
}
}  // namespace
}  // namespace davrel::http::testing
