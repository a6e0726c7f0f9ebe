// Slow and stalled clients over HTTP/1.1: what they cost the server is
// bounded by the work in hand, not by how slowly they read. Answers they do
// not take go to the spool, bodies are
// read only while they find room and refused at once when they do not, and clients below the minimum rate or
// past the spool's bound are closed.
#include "server_fixture.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace davrel::http::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

// A client socket with a small receive buffer, so that what the server
// sends it mostly stays with the server.
std::unique_ptr<tcp::socket> small_client(asio::io_context& io, unsigned short port) {
  auto s = std::make_unique<tcp::socket>(io);
  s->open(tcp::v4());
  int small = 4096;
  ::setsockopt(s->native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  timeval tv{5, 0};
  ::setsockopt(s->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return s;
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

// Reads one answer to its end (with a length, or chunked), `chunk` bytes
// every `every`; its body, or nothing when the server closed first.
std::optional<std::string> read_answer(tcp::socket& s, std::size_t chunk = 1 << 20,
                                       std::chrono::milliseconds every = 0ms) {
  std::string got;
  std::vector<char> buf(chunk);
  boost::system::error_code ec;
  // Where the body starts and how long it is, once the head is in (looked
  // for once: a client with a small window reads a large answer in
  // thousands of pieces).
  std::size_t body_at = 0, length = 0;
  bool chunked = false;
  for (;;) {
    auto n = s.read_some(asio::buffer(buf), ec);
    if (ec) return std::nullopt;
    got.append(buf.data(), n);
    if (body_at == 0) {
      auto head_end = got.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      auto at = got.find("content-length: ");
      chunked = got.find("transfer-encoding: chunked") < head_end;
      if (at < head_end) length = std::stoul(got.substr(at + 16, 20));
      body_at = head_end + 4;
    }
    if (chunked && got.ends_with("\r\n0\r\n\r\n")) return dechunk(got, body_at);
    if (!chunked && got.size() >= body_at + length) return got.substr(body_at, length);
    if (every.count() > 0) std::this_thread::sleep_for(every);
  }
}

// Reads until the connection ends: whether the server ended it (rather than
// the read timing out) before a whole answer of `body` bytes came.
bool ended_short(tcp::socket& s, std::size_t body) {
  std::vector<char> buf(1 << 20);
  std::size_t got = 0;
  boost::system::error_code ec;
  while (!ec) got += s.read_some(asio::buffer(buf), ec);
  return (ec == asio::error::eof || ec == asio::error::connection_reset) && got < body;
}

void ask(tcp::socket& s, std::string_view path) {
  const auto req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(s, asio::buffer(req));
}

// "/big" answers `big`, whole or (with `producers`) streamed.
Service lists(std::atomic<int>& built, const std::string& big, Producers* producers = nullptr) {
  return [&built, &big, producers](Request req) -> asio::awaitable<Response> {
    if (req.path() == "/big") {
      ++built;
      if (producers != nullptr) co_return streamed(std::string_view(big).substr(0, 1000), std::string_view(big).substr(1000), *producers);
      co_return Response::text(200, big);
    }
    co_return Response::text(200, "ok");
  };
}

// A server whose "/big" is `big` (see `lists`), with a spool of `limit`
// bytes that judges a connection once it has spooled for `young`.
struct SpooledLists {
  SpooledLists(const std::string& big, std::size_t limit, std::chrono::milliseconds young)
      : options(spooled(dir, limit, young)), server(options, lists(built, big)) {}
  static ServerOptions spooled(const SpoolDir& dir, std::size_t limit, std::chrono::milliseconds young) {
    ServerOptions o;
    o.spool = dir.open(limit, young);
    return o;
  }
  Spool& spool() const { return *options.spool; }
  SpoolDir dir;
  ServerOptions options;
  std::atomic<int> built{0};
  TestServer server;
};

// Clients that ask for a large answer and never read: once they have had
// their chance, their answers leave memory for the spool, other clients
// are served, a slow reader gets its answer whole from the spool, and
// every file goes with its connection. The same for a streamed answer: its
// producer finishes while its client reads nothing.
TEST(SlowClients, StalledReadersHoldNoAnswerInMemoryAndTheirFilesGoWithThem) {
  for (const bool as_streamed : {false, true}) {
  SCOPED_TRACE(as_streamed ? "streamed" : "whole");
  static const std::string big = patterned(6 * kMiB);
  SpoolDir dir;
  ServerOptions o;
  o.spool = dir.open(256 * kMiB);
  std::atomic<int> built{0};
  Producers producers;
  TestServer server(o, lists(built, big, as_streamed ? &producers : nullptr));

  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> stalled;
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(small_client(io, server.port()));
    ask(*stalled.back(), "/big");
  }
  ASSERT_TRUE(eventually([&] { return built.load() == 8 && o.spool->files() == 8; }, 10s))
      << built.load() << " built, " << o.spool->files() << " files";
  if (as_streamed) {
    EXPECT_TRUE(eventually([&] { return producers.finished == 8 && producers.alive == 0; }, 10s))
        << producers.finished << " producers finished, " << producers.alive << " alive";
  }
  // What the kernel did not take: it takes little more of an answer than
  // the client's window and a piece beyond it, not its send buffer's MiBs.
  // A file is counted when it opens and its bytes as they are written, so
  // the last ones may still be filling.
  const auto kept = 8 * (big.size() - 512 * 1024);
  EXPECT_TRUE(eventually([&] { return o.spool->used() > kept; }, 10s)) << o.spool->used() << " spooled";

  // Others are served meanwhile: a small answer, a fast reader, and a slow
  // one whose answer comes from the spool, byte for byte.
  RawClient small(server.port());
  small.send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(small.read().body(), "ok");
  auto fast = small_client(io, server.port());
  ask(*fast, "/big");
  auto got = read_answer(*fast);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == big);
  auto slow = small_client(io, server.port());
  ask(*slow, "/big");
  std::this_thread::sleep_for(300ms);
  const auto spooled = o.spool->used();
  got = read_answer(*slow, 256 * 1024);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == big) << "the answer read from the spool differs";
  EXPECT_GT(spooled, 8 * 2 * kMiB + 2 * kMiB);

  stalled.clear();
  slow.reset();
  EXPECT_TRUE(eventually([&] { return o.spool->used() == 0; }, 10s)) << o.spool->used();
  EXPECT_EQ(dir.entries(), 0u);
  }
}

// A streamed answer to a client that reads nothing: its producer finishes
// without waiting for the client (its pieces go to the spool), the client
// reading later gets every byte, and the file goes once it is sent.
TEST(SlowClients, AStreamedAnswerToASlowClientGoesWholeThroughTheSpool) {
  static const std::string big = patterned(4 * kMiB);
  SpoolDir dir;
  ServerOptions o;
  o.spool = dir.open(64 * kMiB);
  std::atomic<int> built{0};
  Producers producers;
  TestServer server(o, lists(built, big, &producers));
  asio::io_context io;
  auto c = small_client(io, server.port());
  ask(*c, "/big");
  ASSERT_TRUE(eventually([&] { return producers.finished == 1 && producers.alive == 0; }, 10s))
      << "the producer waited for its client";
  EXPECT_GT(o.spool->used(), big.size() - kMiB);
  auto got = read_answer(*c, 64 * 1024);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == big) << "the answer read from the spool differs";
  EXPECT_TRUE(eventually([&] { return o.spool->used() == 0 && o.spool->files() == 0; }, 5s));
}

// A server whose answer is an 8 MiB list made slowly (128 pieces 20 ms
// apart: about 2.5 s), asked for by a client with a small receive buffer
// that reads nothing until some of it is in the spool.
struct SlowList {
  explicit SlowList(std::chrono::milliseconds spool_after = ServerOptions{}.spool_after)
      : options(spooled(dir, spool_after)), server(options, [this](Request) -> asio::awaitable<Response> {
          co_return streamed("", big, producers, 64 * 1024, 20ms);
        }) {}
  static ServerOptions spooled(const SpoolDir& dir, std::chrono::milliseconds spool_after) {
    ServerOptions o;
    o.spool = dir.open(64 * kMiB);
    o.spool_after = spool_after;
    return o;
  }
  // The client, once its answer began to go to the spool.
  std::unique_ptr<tcp::socket> ask_until_spooled() {
    auto c = small_client(io, server.port());
    ask(*c, "/big");
    EXPECT_TRUE(eventually([&] { return spool().used() > 0; }, 5s)) << "nothing was spooled";
    return c;
  }
  Spool& spool() const { return *options.spool; }

  inline static const std::string big = patterned(8 * kMiB);
  SpoolDir dir;
  ServerOptions options;
  Producers producers;
  TestServer server;
  asio::io_context io;
};

// Once a streamed answer goes to the spool, its client gets the spooled
// bytes as it takes them, while the producer still makes the rest: a slow
// reader of a long list is not kept waiting for its end.
TEST(SlowClients, ASpooledStreamReachesItsClientWhileItIsMade) {
  SlowList s(50ms);
  auto c = s.ask_until_spooled();
  std::string got;
  std::vector<char> buf(64 * 1024);
  boost::system::error_code ec;
  while (got.size() < kMiB && !ec) got.append(buf.data(), c->read_some(asio::buffer(buf), ec));
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(s.producers.finished.load(), 0) << "the first MiB came only once the whole answer was made";
  while (!got.ends_with("\r\n0\r\n\r\n") && !ec) got.append(buf.data(), c->read_some(asio::buffer(buf), ec));
  ASSERT_FALSE(ec) << ec.message();
  const auto body = dechunk(got, got.find("\r\n\r\n") + 4);
  ASSERT_TRUE(body);
  EXPECT_TRUE(*body == SlowList::big) << "the answer read from the spool differs";
  EXPECT_TRUE(eventually([&] { return s.spool().used() == 0 && s.spool().files() == 0; }, 5s));
}

// A client that leaves while its answer is being streamed to the spool:
// the next piece is refused, the producer stops, and its file goes.
TEST(SlowClients, AClientThatLeavesMidStreamStopsItsProducerAndFreesItsFile) {
  SlowList s;
  auto c = s.ask_until_spooled();
  c->close();
  EXPECT_TRUE(eventually([&] { return s.producers.refused == 1 && s.producers.alive == 0; }, 2s))
      << s.producers.refused << " refused, " << s.producers.finished << " finished";
  EXPECT_EQ(s.producers.finished.load(), 0);
  EXPECT_TRUE(eventually([&] { return s.spool().used() == 0 && s.spool().files() == 0; }, 2s)) << s.spool().used();
}

// A streamed answer whose next piece finds the spool full, with nobody it
// may close, waits for room only briefly -- a list's piece, whose producer
// holds a database connection, not at all: then its producer is told to
// stop and the connection ends without the last chunk, closing nobody.
TEST(SlowClients, AStreamThatFindsNoRoomEndsWithoutItsLastChunk) {
  for (const bool at_once : {false, true}) {
  SCOPED_TRACE(at_once ? "a list's pieces" : "pieces that may wait");
  static const std::string big = patterned(4 * kMiB);
  SpoolDir dir;
  ServerOptions o;
  // A list's piece is refused long before the others' wait for room ends.
  const auto young = at_once ? 5s : 100ms;
  o.spool = dir.open(2 * kMiB, young);
  // Fills the spool, and its client takes it fast enough to finish soon:
  // never closed.
  auto holder = o.spool->tenant([] { ADD_FAILURE() << "the spool's holder was closed"; });
  auto held = store(*o.spool, holder, std::string(2 * kMiB - 1000, 'h'));
  ASSERT_TRUE(held);
  holder->report(1 << 20, 1 << 20);
  Producers producers;
  TestServer server(o, [&producers, at_once](Request) -> asio::awaitable<Response> {
    co_return streamed("", big, producers, 64 * 1024, {}, std::string_view::npos, at_once);
  });
  asio::io_context io;
  auto c = small_client(io, server.port());
  const auto asked = std::chrono::steady_clock::now();
  ask(*c, "/big");
  EXPECT_TRUE(eventually([&] { return producers.refused == 1 && producers.alive == 0; }, 5s));
  if (at_once) EXPECT_LT(std::chrono::steady_clock::now() - asked, o.spool->room_wait() / 2);
  std::string got;
  std::vector<char> buf(64 * 1024);
  boost::system::error_code ec;
  while (!ec) got.append(buf.data(), c->read_some(asio::buffer(buf), ec));
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  EXPECT_NE(got.find("transfer-encoding: chunked"), std::string::npos);
  EXPECT_FALSE(got.ends_with("\r\n0\r\n\r\n")) << "a broken answer looked whole";
  EXPECT_EQ(o.spool->closed_count(), 0u);
  EXPECT_EQ(o.spool->files(), 1u);
  }
}

// The server's end of a client's connection (the server runs in this
// process): its bound on unsent bytes, 0 for none.
int unsent_bound_at_server(const tcp::socket& client) {
  const auto client_port = client.local_endpoint().port();
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = 0;
    const auto name = e.path().filename().string();
    std::from_chars(name.data(), name.data() + name.size(), fd);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != client_port)
      continue;
    int lowat = -1;
    len = sizeof lowat;
    ::getsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, &len);
    return lowat;
  }
  ADD_FAILURE() << "no server socket for port " << client_port;
  return -1;
}

// Until a client has taken a large answer promptly, the kernel holds little
// more of one than a piece beyond its window, so a stalled answer goes to
// the spool nearly whole. A client that took one promptly has the bound
// lifted (a fast reader keeps its pace) until one of its answers goes to
// the spool.
TEST(SlowClients, TheKernelHoldsMoreOnlyForAClientThatTookPromptly) {
  static const std::string big = patterned(6 * kMiB);
  SpoolDir dir;
  ServerOptions o;
  o.spool = dir.open(256 * kMiB);
  // The client reads as fast as it can, through a small window: slower
  // than answers are usually given, and without the bound the kernel tells
  // that it took bytes only once it took a third of the send buffer (MiBs).
  // Here it counts as prompt.
  o.spool_after = 1s;
  std::atomic<int> built{0};
  TestServer server(o, lists(built, big));
  asio::io_context io;
  auto c = small_client(io, server.port());
  const int piece = 64 * 1024;  // the bound on what the kernel holds unsent
  // Asks and leaves the answer in the spool.
  auto stall = [&](int nth) {
    ask(*c, "/big");
    EXPECT_TRUE(eventually([&] { return built.load() == nth && o.spool->used() > 0; }, 10s));
    std::this_thread::sleep_for(200ms);
  };
  auto read_whole = [&] {
    auto got = read_answer(*c);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == big);
    ASSERT_TRUE(eventually([&] { return o.spool->used() == 0; }, 10s));
  };
  stall(1);
  // Nearly all of it goes there, however long the writing takes.
  EXPECT_TRUE(eventually([&] { return o.spool->used() > big.size() - 512 * 1024; }, 10s)) << o.spool->used();
  EXPECT_EQ(unsent_bound_at_server(*c), piece);
  read_whole();  // from the spool: not yet shown to take promptly
  EXPECT_EQ(unsent_bound_at_server(*c), piece);
  ask(*c, "/big");
  read_whole();
  EXPECT_EQ(unsent_bound_at_server(*c), 0) << "a client that took promptly is still held to a piece";
  stall(3);
  EXPECT_EQ(unsent_bound_at_server(*c), piece) << "a client that stalled is not held to a piece again";
  read_whole();
}

// A client that takes its answer below the minimum rate is closed after the
// window (it gets part of its answer, then the end of the connection); one
// above it gets the whole answer (from the spool).
TEST(SlowClients, BelowTheMinimumRateIsClosedAndAboveItFinishes) {
  static const std::string big = patterned(4 * kMiB);
  SpoolDir dir;
  ServerOptions o;
  o.spool = dir.open(64 * kMiB);
  o.pace = {.window = 1s, .min_rate = 64 * 1024};
  std::atomic<int> built{0};
  TestServer server(o, lists(built, big));
  asio::io_context io;
  auto stalled = small_client(io, server.port());
  ask(*stalled, "/big");
  RawClient reader(server.port());
  reader.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  // About 1.5 MiB/s, after a pause that lets the answer go to the spool.
  std::this_thread::sleep_for(200ms);
  auto got = read_answer(reader.socket(), 32 * 1024, 20ms);
  ASSERT_TRUE(got) << "the reader above the minimum rate was closed";
  EXPECT_TRUE(*got == big);
  std::this_thread::sleep_for(1s);  // the stalled client's window has passed
  // Its connection was ended by the server, not merely quiet: reading it
  // now, as fast as it can, it gets part of its answer and then the end.
  EXPECT_TRUE(ended_short(*stalled, big.size())) << "the stalled client was not closed";
}

// A full spool closes the connections whose answers would take longest to
// finish (here: those that take nothing) once they are no longer young,
// so that a reader's answer finds room and arrives whole.
TEST(SlowClients, AFullSpoolClosesTheSlowestAndTheReaderFinishes) {
  static const std::string big = patterned(6 * kMiB);
  SpooledLists s(big, 9 * kMiB, 300ms);
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(small_client(io, s.server.port()));
    ask(*stalled.back(), "/big");
  }
  ASSERT_TRUE(eventually([&] { return s.spool().used() > 5 * kMiB; }, 10s));
  auto reader = small_client(io, s.server.port());
  ask(*reader, "/big");
  std::this_thread::sleep_for(200ms);  // slow enough at first to be spooled
  auto got = read_answer(*reader, 64 * 1024);
  ASSERT_TRUE(got) << "the reader was closed";
  EXPECT_TRUE(*got == big);
  EXPECT_GE(s.spool().closed_count(), 1u);
  // Closed before its answer was all sent: it gets part of it, then the end.
  EXPECT_FALSE(read_answer(*stalled.front()) && read_answer(*stalled.back()));
}

// One client's stalled connections hold at most its share of the spool,
// the spool far from full: each past it has the client's own unread
// connections closed, never another client's, and another client's slow
// reader gets its answer whole from the spool meanwhile. The client is the
// one its answer names (Response::client, which the router sets).
TEST(SlowClients, AClientsStalledConnectionsHoldOnlyItsShareOfTheSpool) {
  static const std::string big = patterned(3 * kMiB / 2);
  SpoolDir dir;
  auto spool = Spool::open(
      {.dir = dir.path.string(), .limit = 16 * kMiB, .max_bytes_per_tenant = 2 * kMiB, .client_share = 0.25});
  ASSERT_TRUE(spool);
  ServerOptions o;
  o.spool = *spool;
  TestServer server(o, [](Request req) -> asio::awaitable<Response> {
    auto r = Response::text(200, big);
    r.client = req.path() == "/mine" ? 1 : 2;
    co_return r;
  });
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> stalled;
  for (int i = 0; i < 6; ++i) {
    stalled.push_back(small_client(io, server.port()));
    ask(*stalled.back(), "/mine");
  }
  // Six answers of 1.5 MB fit the spool, not the client's 4 MiB of it.
  EXPECT_TRUE(eventually([&] { return o.spool->closed_count() >= 3 && o.spool->used() <= 4 * kMiB; }, 10s))
      << o.spool->closed_count() << " closed, " << o.spool->used() << " spooled";
  auto reader = small_client(io, server.port());
  ask(*reader, "/theirs");
  std::this_thread::sleep_for(300ms);  // slow enough at first to be spooled
  const auto closed = o.spool->closed_count();
  auto got = read_answer(*reader, 64 * 1024);
  ASSERT_TRUE(got) << "the other client's reader was closed";
  EXPECT_TRUE(*got == big);
  EXPECT_EQ(o.spool->closed_count(), closed);
}

// Clients that keep up 100 KiB/s are never closed to make room. The kernel
// shows what a client took only as its receive window opens again, a
// segment or more at a time (64 KiB over loopback), so a reader taking
// 16 KiB every 160 ms can look as slow as 80 KiB/s a second after its
// spooling began. Here four such readers are the only connections old
// enough to be judged (at the spool's own `young`) while another answer
// asks, for as long as it waits, for the room one of their files holds.
TEST(SlowClients, ReadersAtTheProtectedRateAreNeverClosedForRoom) {
  static const std::string big = patterned(6 * kMiB);
  constexpr int kReaders = 4;
  // Each file holds nearly all of its 6 MB answer: the stalled client's
  // has room only once a reader's file went. The kernel takes little of an
  // answer beyond the client's window until the client has taken 64 KiB of
  // it from memory, so each reader reads nothing until its own answer is
  // spooled: readers start one at a time, and the spool's next file is the
  // newest reader's. (Reading from the start, on a busy machine the readers
  // took their 64 KiB before the spool began, and the kernel then took MiBs
  // of each answer.)
  // Four such files and the stalled answer (5.8 MiB) pass the spool's 26 MiB.
  constexpr std::size_t kFileAtLeast = 5 * kMiB + kMiB / 2;
  const auto young = SpoolOptions{}.young;
  SpooledLists s(big, 26 * kMiB, young);
  asio::io_context io;
  std::atomic<bool> paced{true};
  std::atomic<int> whole{0};
  std::vector<std::thread> reading;
  // However the test ends, the readers finish at full speed and are joined.
  struct Finish {
    std::atomic<bool>& paced;
    std::vector<std::thread>& reading;
    ~Finish() {
      paced = false;
      for (auto& t : reading)
        if (t.joinable()) t.join();
    }
  } finish{paced, reading};
  for (int i = 0; i < kReaders; ++i) {
    ASSERT_TRUE(eventually([&] { return s.spool().used() >= i * kFileAtLeast; }, 10s)) << s.spool().used();
    reading.emplace_back([&, i] {
      asio::io_context own;
      tcp::socket reader(own);
      reader.open(tcp::v4());
      int rcvbuf = 64 * 1024;
      ::setsockopt(reader.native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
      reader.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.server.port()));
      ask(reader, "/big");
      if (!eventually([&] { return s.spool().used() >= (i + 1) * kFileAtLeast; }, 10s)) return;
      std::string all;
      std::vector<char> buf(16 * 1024);
      boost::system::error_code ec;
      for (auto next = std::chrono::steady_clock::now();; next += 160ms) {
        auto n = reader.read_some(asio::buffer(buf), ec);
        if (ec) return;
        all.append(buf.data(), n);
        const auto head_end = all.find("\r\n\r\n");
        if (head_end != std::string::npos && all.size() >= head_end + 4 + big.size()) {
          if (all.compare(head_end + 4, std::string::npos, big) == 0) ++whole;
          return;
        }
        if (paced) std::this_thread::sleep_until(next);
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return s.spool().used() >= kReaders * kFileAtLeast; }, 10s)) << s.spool().used();
  std::this_thread::sleep_for(young + 100ms);  // just past young: the readers may be judged
  auto stalled = small_client(io, s.server.port());
  ask(*stalled, "/big");
  std::this_thread::sleep_for(s.spool().room_wait() + 500ms);  // the stalled answer's whole wait for room
  paced = false;
  for (auto& t : reading) t.join();
  EXPECT_EQ(whole.load(), kReaders) << "a reader was closed";
  EXPECT_EQ(s.spool().closed_count(), 0u);
}

// An answer larger than the whole spool ends its own connection at once and
// closes nobody else: the stalled client whose file would have been closed
// for it still gets its answer whole.
TEST(SlowClients, AnAnswerLargerThanTheSpoolClosesNobodyElse) {
  static const std::string big = patterned(6 * kMiB);
  static const std::string mid = patterned(3 * kMiB);
  SpoolDir dir;
  ServerOptions o;
  o.spool = dir.open(4 * kMiB, 100ms);
  TestServer server(o, [](Request req) -> asio::awaitable<Response> {
    co_return Response::text(200, req.path() == "/big" ? big : mid);
  });
  asio::io_context io;
  auto waiting = small_client(io, server.port());
  ask(*waiting, "/mid");
  ASSERT_TRUE(eventually([&] { return o.spool->used() > 2 * kMiB; }, 3s));
  // Long past young, with its rate told (nothing taken): closable.
  std::this_thread::sleep_for(500ms);
  auto large = small_client(io, server.port());
  ask(*large, "/big");
  std::this_thread::sleep_for(300ms);  // stalled past its chance
  EXPECT_FALSE(read_answer(*large)) << "an answer larger than the spool was sent whole";
  EXPECT_EQ(o.spool->closed_count(), 0u);
  auto got = read_answer(*waiting);
  ASSERT_TRUE(got) << "a connection was closed for an answer that could never fit";
  EXPECT_TRUE(*got == mid);
}

// Bodies that stall short of their end: the server reads no further than
// the bodies' count allows (each body holds what it read and one piece
// more; the rest waits in the kernel), refuses at once the bodies whose next
// piece finds no room, and still serves a client that sends a whole request
// with no body or a small one. The stalled bodies time out and give all
// their room back.
TEST(SlowClients, StalledBodiesAreBoundedServerWide) {
  ServerOptions o;
  o.bodies = BodyCount::create(kMiB);
  o.io_timeout = 3s;
  TestServer server(o);
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> stalled;
  const std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\ncontent-length: " + std::to_string(512 * 1024) +
                           "\r\n\r\n";
  for (int i = 0; i < 10; ++i) {
    stalled.push_back(small_client(io, server.port()));
    asio::write(*stalled.back(), asio::buffer(head + std::string(100 * 1024, 'x')));
  }
  // Ten bodies that each hold what they sent and a piece more need more
  // than the count: those that find no room are answered (503) well before
  // their time is up, and the count never goes past its limit by more than
  // the room of the one body first in line.
  auto answered = [&] {
    return std::count_if(stalled.begin(), stalled.end(), [](const auto& s) {
      boost::system::error_code ec;
      return s->available(ec) > 0;
    });
  };
  ASSERT_TRUE(eventually([&] { return answered() > 0; }, 2s)) << o.bodies->count();
  EXPECT_LT(answered(), 10);
  EXPECT_GT(o.bodies->count(), 0u);
  EXPECT_LE(o.bodies->count(), kMiB + 512 * 1024);

  RawClient get(server.port());
  get.send("GET /no-body HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(get.read().result_int(), 200);

  RawClient post(server.port());
  post.send("POST /upload HTTP/1.1\r\nHost: x\r\ncontent-length: 5\r\n\r\nhello");
  auto r = post.read();
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_GT(o.bodies->count(), 0u) << "answered only once the stalled bodies had timed out";

  EXPECT_TRUE(eventually([&] { return o.bodies->count() == 0; }, 2 * o.io_timeout)) << o.bodies->count();
}

// A body whose next piece does not fit in the bodies' count is refused at
// once (503, closing its connection) rather than kept waiting for room; a
// body of 4 KiB or less is admitted however full the count is; and room
// comes back once the body that held it ends (here: its client leaves).
TEST(SlowClients, ABodyThatDoesNotFitIsRefusedAtOnce) {
  ServerOptions o;
  o.io_timeout = 30s;  // a wait for room would outlast each request's 5 s
  const std::size_t piece = o.max_header_bytes + o.read_ahead_bytes;
  o.bodies = BodyCount::create(piece);
  TestServer server(o);
  asio::io_context io;
  // A silent upload holds one piece: the whole count.
  auto silent = small_client(io, server.port());
  asio::write(*silent, asio::buffer("POST /upload HTTP/1.1\r\nHost: x\r\ncontent-length: " + std::to_string(2 * kMiB) +
                                    "\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return o.bodies->count() == piece; }, 5s)) << o.bodies->count();

  auto post = [&](std::size_t size) {
    RawClient c(server.port());
    c.send("POST /upload HTTP/1.1\r\nHost: x\r\ncontent-length: " + std::to_string(size) + "\r\n\r\n" +
           patterned(size));
    return c.read();
  };
  struct Case {
    std::size_t size;
    int status;
  };
  for (const auto& [size, status] : {Case{4096, 200}, Case{4097, 503}, Case{64 * 1024, 503}}) {
    SCOPED_TRACE(size);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = post(size);
    EXPECT_EQ(r.result_int(), status);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    if (status == 200) EXPECT_EQ(echo_field(r.body(), "len"), std::to_string(size));
    EXPECT_EQ(o.bodies->count(), piece);  // what the request held went back
  }

  silent.reset();
  ASSERT_TRUE(eventually([&] { return o.bodies->count() == 0; }, 5s)) << o.bodies->count();
  auto r = post(64 * 1024);
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(echo_field(r.body(), "len"), std::to_string(64 * 1024));
  EXPECT_EQ(o.bodies->count(), 0u);
}

// Room for a body is taken as it is read: connections that declare large
// bodies and send nothing hold a piece each (what one read of the
// connection's buffer may add), not their declared lengths, so another
// client's upload is read at once.
TEST(SlowClients, DeclaredBodiesHoldOnlyAPiece) {
  ServerOptions o;
  o.bodies = BodyCount::create(32 * kMiB);
  o.io_timeout = 30s;  // the silent connections hold their room for the whole test
  const std::size_t piece = o.max_header_bytes + o.read_ahead_bytes;
  TestServer server(o);
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> silent;
  const std::string head =
      "POST /upload HTTP/1.1\r\nHost: x\r\ncontent-length: " + std::to_string(2 * kMiB) + "\r\n\r\n";
  for (int i = 0; i < 16; ++i) {
    silent.push_back(small_client(io, server.port()));
    asio::write(*silent.back(), asio::buffer(head));
  }
  ASSERT_TRUE(eventually([&] { return o.bodies->count() >= 16 * piece; }, 5s)) << o.bodies->count();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(o.bodies->count(), 16 * piece);

  const auto t0 = std::chrono::steady_clock::now();
  RawClient other(server.port());
  const std::string upload = patterned(kMiB);
  other.send("POST /upload HTTP/1.1\r\nHost: x\r\ncontent-length: " + std::to_string(upload.size()) + "\r\n\r\n" +
             upload);
  auto r = other.read();
  // Well before the silent connections' time is up: it did not wait for them.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(echo_field(r.body(), "len"), std::to_string(upload.size()));
  EXPECT_EQ(o.bodies->count(), 16 * piece);  // the upload's room went back
}

// One client's uploads fill its share of the count, not the count: sixteen
// silent uploads from one address (as many as fill the count) hold four
// pieces, the rest are refused at once, and a client at another address
// is read whole. Without the share its upload would find the count full.
TEST(SlowClients, OneClientsUploadsHoldOnlyItsShareOfTheCount) {
  ServerOptions o;
  o.io_timeout = 30s;
  const std::size_t piece = o.max_header_bytes + o.read_ahead_bytes;
  o.bodies = BodyCount::create(16 * piece, 4 * piece);
  TestServer server(o);
  asio::io_context io;
  const std::string head =
      "POST /upload HTTP/1.1\r\nHost: x\r\ncontent-length: " + std::to_string(2 * kMiB) + "\r\n\r\n";
  std::vector<std::unique_ptr<tcp::socket>> silent;
  for (int i = 0; i < 16; ++i) {
    silent.push_back(small_client(io, server.port()));
    asio::write(*silent.back(), asio::buffer(head));
  }
  auto refused = [&] {
    return std::count_if(silent.begin(), silent.end(), [](const auto& s) {
      boost::system::error_code ec;
      return s->available(ec) > 0;
    });
  };
  ASSERT_TRUE(eventually([&] { return refused() == 12; }, 5s)) << refused();
  EXPECT_EQ(o.bodies->count_of("127.0.0.1"), 4 * piece);
  EXPECT_EQ(o.bodies->count(), 4 * piece);

  // Another client, at an address of its own.
  tcp::socket other(io);
  other.open(tcp::v4());
  other.bind(tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  other.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  const std::string upload = patterned(256 * 1024);  // within a share
  asio::write(other, asio::buffer("POST /upload HTTP/1.1\r\nHost: x\r\ncontent-length: " +
                                  std::to_string(upload.size()) + "\r\n\r\n" + upload));
  boost::beast::flat_buffer buffer;
  boost::beast::http::response<boost::beast::http::string_body> r;
  boost::beast::http::read(other, buffer, r);
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(echo_field(r.body(), "len"), std::to_string(upload.size()));
  EXPECT_EQ(o.bodies->count(), 4 * piece);  // its room went back
}

// Uploads that each hold a piece can fill the count between them so that
// none has room for its next one: the first of them to find no room is read
// whole all the same, and the others that find none are refused.
TEST(SlowClients, TheFirstUploadToFindTheCountFullIsReadWhole) {
  ServerOptions o;
  o.io_timeout = 30s;
  const std::size_t piece = o.max_header_bytes + o.read_ahead_bytes;
  o.bodies = BodyCount::create(2 * piece);
  TestServer server(o);
  asio::io_context io;
  auto answer_of = [](tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    boost::beast::http::response<boost::beast::http::string_body> r;
    boost::beast::http::read(socket, buffer, r);
    return r;
  };
  const std::size_t size = 300 * 1024;
  const std::string upload = patterned(size);
  const std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\ncontent-length: " + std::to_string(size) + "\r\n\r\n";
  auto first = small_client(io, server.port());
  auto second = small_client(io, server.port());
  asio::write(*first, asio::buffer(head));
  asio::write(*second, asio::buffer(head));
  ASSERT_TRUE(eventually([&] { return o.bodies->count() == 2 * piece; }, 5s)) << o.bodies->count();

  // Half of the first body: it outgrows the count and is still read.
  asio::write(*first, asio::buffer(upload.substr(0, size / 2)));
  ASSERT_TRUE(eventually([&] { return o.bodies->count() >= piece + size / 2; }, 5s)) << o.bodies->count();

  // The second, sent whole while the first is in line, is refused at once.
  asio::write(*second, asio::buffer(upload));
  auto refused = answer_of(*second);
  EXPECT_EQ(refused.result_int(), 503);

  asio::write(*first, asio::buffer(upload.substr(size / 2)));
  auto whole = answer_of(*first);
  EXPECT_EQ(whole.result_int(), 200);
  EXPECT_EQ(echo_field(whole.body(), "len"), std::to_string(size));
  EXPECT_LE(o.bodies->count(), 2 * piece + size);
  first.reset();
  second.reset();
  EXPECT_TRUE(eventually([&] { return o.bodies->count() == 0; }, 5s)) << o.bodies->count();
}

// Bodies never wait for each other: eight uploads sent at once that
// together need more than the bodies' count each end well before their time
// is up, read whole or refused (503), and give all their room back.
TEST(SlowClients, UploadsThatTogetherOverfillTheCountAllEnd) {
  ServerOptions o;
  o.bodies = BodyCount::create(512 * 1024);
  o.io_timeout = 30s;
  TestServer server(o);
  const std::string upload = patterned(300 * 1024);
  std::atomic<int> whole{0}, refused{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&] {
      RawClient c(server.port());
      c.send("POST /upload HTTP/1.1\r\nHost: x\r\ncontent-length: " + std::to_string(upload.size()) + "\r\n\r\n" +
             upload);
      auto r = c.read();
      if (r.result_int() == 200 && echo_field(r.body(), "len") == std::to_string(upload.size())) ++whole;
      if (r.result_int() == 503) ++refused;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(whole.load() + refused.load(), 8);
  EXPECT_GE(whole.load(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(o.bodies->count(), 0u);
}

}  // namespace
}  // namespace davrel::http::testing
