/*
 * Exercises a Valkey connection against real servers: typed commands, pipelining, error replies,
 * reconnection, deadlines, limits, and the ways to log in. Tests that only send commands use a
 * shared server under a unique key prefix, while those that kill, pause or configure a server
 * start a private one. Commands run as coroutines on the fixture's runtime: `rt.run` waits for the
 * result, while `start` hands back a future, so a test can act on the server while a command is in
 * flight. Short sleeps between steps let an earlier command get on its way before the next step.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <unistd.h>

#include "harness.hpp"
#include "valkey/connection.hpp"

namespace davrel::valkey {
namespace {

using namespace std::chrono_literals;
using testing::must_connect;
using testing::PrivateRedis;
using testing::Runtime;
namespace asio = boost::asio;

using ReplyResult = Result<Reply, Error>;

// Starts a command now and hands back its result later.
std::future<ReplyResult> start(Runtime& rt, const Connection& conn, std::vector<std::string> args) {
  return rt.spawn(conn.command(args));
}

// as_tuple turns a timer error into a value, so a cancelled wait does not throw into the test.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The server gives each connection an id of its own, so tests compare ids to tell whether a
// connection was kept or made again. A failed command records a test failure and gives -1.
long long client_id(Runtime& rt, const Connection& conn) {
  auto id = rt.run(conn.command({"CLIENT", "ID"}));
  EXPECT_TRUE(id && id->is_integer());
  return id ? id->integer : -1;
}

class ValkeyConnection : public ::testing::Test {
 protected:
  Runtime rt;
};

// The steps build on each other: key "k" is set, read, given new expiry times and finally taken by
// GETDEL, so moving one changes what the later ones find.
TEST_F(ValkeyConnection, RoundTripsAndTypedHelpers) {
  auto conn = must_connect(rt, testing::shared_server_url());
  const std::string p = testing::unique_prefix();
  // The coroutine uses the captures of a temporary lambda. That is sound because run() returns
  // only when the coroutine has finished, and the temporary lives until the end of this statement.
  rt.run([&]() -> asio::awaitable<void> {
    auto pong = co_await conn.command({"PING"});
    EXPECT_TRUE(pong && pong->type == Reply::Type::status && pong->str == "PONG");
    EXPECT_TRUE(co_await conn.ping());

    // GET of a missing key is none; SET EX then GET gives the value and a TTL.
    auto missing = co_await conn.get(p + "k");
    // gtest's ASSERT macros leave with a plain return, which a coroutine may not contain, hence
    // the CO_ variants wherever a later line dereferences the result.
    CO_ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    EXPECT_TRUE(co_await conn.set_ex(p + "k", "v1", 2592000));
    auto got = co_await conn.get(p + "k");
    CO_ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, "v1");
    auto ttl = co_await conn.command({"TTL", p + "k"});
    CO_ASSERT_TRUE(ttl && ttl->is_integer());
    // The server counts down from 2592000 seconds, so the bound leaves 1000 seconds for the time
    // that passes between the two commands.
    EXPECT_GT(ttl->integer, 2591000);

    // EXPIRE tells whether the key was there.
    auto renewed = co_await conn.expire(p + "k", 60);
    CO_ASSERT_TRUE(renewed);
    EXPECT_TRUE(*renewed);
    auto absent = co_await conn.expire(p + "nope", 60);
    CO_ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);

    // GETEX gives the value and renews the TTL; a missing key stays missing.
    auto renewed_get = co_await conn.getex(p + "k", 3000);
    CO_ASSERT_TRUE(renewed_get && *renewed_get);
    EXPECT_EQ(**renewed_get, "v1");
    auto ttl2 = co_await conn.command({"TTL", p + "k"});
    CO_ASSERT_TRUE(ttl2 && ttl2->is_integer());
    // EXPIRE left the key at most 60 seconds, so a TTL above 2900 can only come from the 3000 that
    // GETEX set.
    EXPECT_GT(ttl2->integer, 2900);
    auto absent_get = co_await conn.getex(p + "nope", 60);
    CO_ASSERT_TRUE(absent_get);
    EXPECT_FALSE(*absent_get);
    // Renewing a missing key must not create it.
    auto exists = co_await conn.command({"EXISTS", p + "nope"});
    CO_ASSERT_TRUE(exists && exists->is_integer());
    EXPECT_EQ(exists->integer, 0);

    // Sets.
    auto added = co_await conn.sadd(p + "set", "a");
    CO_ASSERT_TRUE(added);
    EXPECT_EQ(*added, 1);
    EXPECT_EQ(*co_await conn.sadd(p + "set", "a"), 0);
    EXPECT_EQ(*co_await conn.sadd(p + "set", "b"), 1);
    auto members = co_await conn.smembers(p + "set");
    CO_ASSERT_TRUE(members);
    // SMEMBERS gives the members in no particular order, so they are sorted before comparing.
    std::sort(members->begin(), members->end());
    EXPECT_EQ(*members, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(*co_await conn.srem(p + "set", "a"), 1);
    EXPECT_EQ(*co_await conn.srem(p + "set", "zzz"), 0);
    auto none = co_await conn.smembers(p + "nothing");
    CO_ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // GETDEL and DEL.
    auto taken = co_await conn.getdel(p + "k");
    CO_ASSERT_TRUE(taken && *taken);
    EXPECT_EQ(**taken, "v1");
    EXPECT_FALSE(*co_await conn.getdel(p + "k"));
    EXPECT_EQ(*co_await conn.del(p + "set"), 1);
    EXPECT_EQ(*co_await conn.del(p + "set"), 0);

    // Array replies keep nil elements.
    auto mget = co_await conn.command({"MGET", p + "a", p + "b"});
    CO_ASSERT_TRUE(mget && mget->is_array());
    // Neither key was ever set, so both elements are nil, but the array must still have two of
    // them: dropping nils would break the match between keys and values.
    EXPECT_EQ(mget->elements, (std::vector<Reply>{Reply::nil(), Reply::nil()}));
  }());
}

TEST_F(ValkeyConnection, KeysAndValuesAreBinarySafe) {
  auto conn = must_connect(rt, testing::shared_server_url());
  const std::string p = testing::unique_prefix();
  // The value holds each of the 256 byte values once, followed by 20 bytes shaped like a command:
  // 276 bytes in all.
  std::string value;
  for (int i = 0; i < 256; ++i) value.push_back(static_cast<char>(i));
  value += "\r\n*1\r\n$4\r\nPING\r\n end";  // looks like protocol; must stay data
  // The explicit length carries the string past its embedded NUL, where the constructor from a
  // plain literal would stop. The same holds for `member`.
  const std::string key = p + std::string("a key\r\nwith\0nul", 16);
  const std::string member = std::string("m \0\r\n", 5);
  rt.run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await conn.set_ex(key, value, 60));
    auto got = co_await conn.get(key);
    CO_ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, value);
    // STRLEN is counted by the server, so it shows that the whole value arrived there, which a
    // read back through the same client code would not prove alone.
    auto len = co_await conn.command({"STRLEN", key});
    CO_ASSERT_TRUE(len);
    EXPECT_EQ(len->integer, static_cast<long long>(value.size()));
    EXPECT_EQ(*co_await conn.sadd(p + "s", member), 1);
    auto members = co_await conn.smembers(p + "s");
    CO_ASSERT_TRUE(members);
    EXPECT_EQ(*members, std::vector<std::string>{member});
    // An empty value is a value, not a missing key.
    EXPECT_TRUE(co_await conn.set_ex(p + "empty", "", 60));
    auto empty = co_await conn.get(p + "empty");
    CO_ASSERT_TRUE(empty && *empty);
    EXPECT_EQ(**empty, "");
    EXPECT_TRUE(co_await conn.del(key));
    EXPECT_TRUE(co_await conn.del(p + "s"));
    EXPECT_TRUE(co_await conn.del(p + "empty"));
  }());
}

// Three different refusals come one after the other on one connection: INCR on text, a set command
// on a string key, and an unknown command. The last GET then shows that replies still line up and
// that the refused commands left the value untouched.
TEST_F(ValkeyConnection, ServerErrorReplyIsAnErrorValueAndTheConnectionStays) {
  auto conn = must_connect(rt, testing::shared_server_url());
  const std::string p = testing::unique_prefix();
  rt.run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await conn.set_ex(p + "str", "not a number", 60));
    auto incr = co_await conn.command({"INCR", p + "str"});
    CO_ASSERT_FALSE(incr);
    EXPECT_EQ(incr.error().kind, Error::Kind::server);
    // rfind with position 0 matches only at the start of the message, so the server's own error
    // code must come first.
    EXPECT_EQ(incr.error().message.rfind("ERR", 0), 0u) << incr.error().message;

    auto wrongtype = co_await conn.sadd(p + "str", "x");
    CO_ASSERT_FALSE(wrongtype);
    EXPECT_EQ(wrongtype.error().kind, Error::Kind::server);
    EXPECT_NE(wrongtype.error().message.find("WRONGTYPE"), std::string::npos);

    auto unknown = co_await conn.command({"NO_SUCH_COMMAND_XYZ"});
    CO_ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, Error::Kind::server);

    auto after = co_await conn.get(p + "str");
    CO_ASSERT_TRUE(after && *after);
    EXPECT_EQ(**after, "not a number");
    EXPECT_TRUE(co_await conn.del(p + "str"));
  }());
}

// A default-constructed handle has no connection behind it; a command on it must give an error
// value rather than crash or wait.
TEST_F(ValkeyConnection, EmptyHandleFailsAtOnce) {
  Connection none;
  EXPECT_FALSE(none);
  auto r = rt.run(none.ping());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::connection);
}

// 2,000 coroutines on four threads share one connection; every reply must
// belong to its own command.
TEST_F(ValkeyConnection, ConcurrentCommandsArePipelinedAndMatched) {
  auto conn = must_connect(rt, testing::shared_server_url());
  const std::string p = testing::unique_prefix();
  const long long before = client_id(rt, conn);
  constexpr int kTasks = 2000;
  std::atomic<int> mismatches{0}, failures{0};
  std::vector<std::future<void>> done;
  done.reserve(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    // A strand for each coroutine keeps its own steps in order, while different coroutines may run
    // on different threads and mix their commands on the connection.
    done.push_back(asio::co_spawn(
        asio::make_strand(rt.io()),
        [&, i]() -> asio::awaitable<void> {
          const std::string key = p + std::to_string(i);
          // Both text and length depend on i: 7 gives "value-7" plus 7 x's, 149 gives "value-149"
          // plus 49. A reply handed to the wrong command therefore shows up as a mismatch.
          const std::string value = "value-" + std::to_string(i) + std::string(i % 50, 'x');
          auto set = co_await conn.set_ex(key, value, 60);
          if (!set) ++failures;
          auto got = co_await conn.get(key);
          if (!got || !*got) {
            ++failures;
          } else if (**got != value) {
            ++mismatches;
          }
          auto del = co_await conn.del(key);
          // The key was set just before and belongs to this coroutine alone, so any count other
          // than 1 is a reply meant for another command, or an error.
          if (!del || *del != 1) ++mismatches;
        },
        asio::use_future));
  }
  // The coroutines refer to this function's locals, so all must finish before it goes on. get()
  // also rethrows an exception that escaped from one.
  for (auto& f : done) f.get();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
  // Still the one connection it started with.
  EXPECT_EQ(client_id(rt, conn), before);
}

// A killed connection fails what is in flight (and queued behind it), then
// comes back by itself for later commands.
TEST_F(ValkeyConnection, LostConnectionFailsInFlightThenRecovers) {
  const Url url = testing::shared_server_url();
  auto conn = must_connect(rt, url);
  // The kill needs a connection of its own: on `conn` it would queue behind the BLPOP and not be
  // carried out until that ended.
  auto killer = must_connect(rt, url);
  const std::string p = testing::unique_prefix();
  const long long id = client_id(rt, conn);

  // BLPOP holds the connection's pipeline, so the GET behind it stays in
  // flight too.
  auto blocked = start(rt, conn, {"BLPOP", p + "never", "10"});
  rt.run(sleep_for(50ms));
  auto behind = start(rt, conn, {"GET", p + "x"});
  rt.run(sleep_for(200ms));
  auto killed = rt.run(killer.command({"CLIENT", "KILL", "ID", std::to_string(id)}));
  ASSERT_TRUE(killed) << killed.error().message;
  EXPECT_EQ(killed->integer, 1);

  for (auto* f : {&blocked, &behind}) {
    // The 3 second limit is well below BLPOP's own 10 second timeout, so a result in time comes
    // from the lost connection and not from BLPOP giving up.
    ASSERT_EQ(f->wait_for(3s), std::future_status::ready);
    auto r = f->get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::connection);
    EXPECT_EQ(r.error().message.rfind("connection lost: ", 0), 0u) << r.error().message;
  }

  // Later commands wait for the reconnection and succeed on a new connection.
  auto pong = rt.run(conn.ping());
  EXPECT_TRUE(pong) << pong.error().message;
  EXPECT_NE(client_id(rt, conn), id);
  EXPECT_TRUE(rt.run(conn.set_ex(p + "after", "ok", 60)));
  EXPECT_TRUE(rt.run(conn.del(p + "after")));
}

// With the server down, commands wait for it (bounded), and those that were
// waiting go through once it is back.
TEST_F(ValkeyConnection, WaitsBoundedWhileTheServerIsDown) {
  // This test kills its server, so it cannot use the shared one.
  PrivateRedis redis;
  Options opts;
  // Long enough for a loaded machine to restart redis-server inside it.
  opts.reconnect_wait = 2000ms;
  opts.backoff_max = 200ms;
  auto conn = must_connect(rt, *parse_url(redis.url()), opts);
  ASSERT_TRUE(rt.run(conn.set_ex("k", "v", 60)));
  // This command is in flight when the server dies and must fail at once, unlike those issued
  // afterwards, which wait for a reconnection.
  auto in_flight = start(rt, conn, {"BLPOP", "never", "10"});
  rt.run(sleep_for(100ms));

  redis.kill();
  ASSERT_EQ(in_flight.wait_for(3s), std::future_status::ready);
  auto lost = in_flight.get();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message.rfind("connection lost: ", 0), 0u) << lost.error().message;

  // Nobody brings the server back: the wait ends after reconnect_wait.
  const auto t0 = std::chrono::steady_clock::now();
  auto timed_out = rt.run(conn.ping());
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, Error::Kind::connection);
  EXPECT_NE(timed_out.error().message.find("not connected to Valkey"), std::string::npos)
      << timed_out.error().message;
  // The wait is set to 2000 ms. The lower bound allows 100 ms of slack and shows that the command
  // did wait; the upper one shows that the wait is bounded.
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 4s);

  // A command issued while down succeeds once the server is back in time.
  auto waiting = start(rt, conn, {"SET", "k2", "v2"});
  // The pause lets the SET begin waiting while the server is still down; otherwise it might be
  // issued after the restart and prove nothing.
  rt.run(sleep_for(50ms));
  redis.start();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->str, "OK");
  // The restarted server kept nothing: the earlier key is gone.
  auto k = rt.run(conn.get("k"));
  ASSERT_TRUE(k);
  EXPECT_FALSE(*k);
}

// A stopped server keeps the connection but answers nothing: commands fail
// within the command deadline instead of waiting for it, the connection is
// dropped and made again, and once the server resumes commands succeed.
TEST_F(ValkeyConnection, StalledServerFailsCommandsWithinTheDeadlineThenRecovers) {
  PrivateRedis redis;
  Options opts;
  opts.command_timeout = 500ms;
  opts.backoff_max = 200ms;
  auto conn = must_connect(rt, *parse_url(redis.url()), opts);
  // This value is read again at the end, after the server has resumed.
  ASSERT_TRUE(rt.run(conn.set_ex("k", "v", 60)));

  redis.pause();
  const auto t0 = std::chrono::steady_clock::now();
  auto first = start(rt, conn, {"GET", "k"});
  auto second = start(rt, conn, {"SET", "k2", "v2"});
  // Both commands were sent before either deadline ran out, so each must fail by itself; a
  // deadline on the first alone would leave the second hanging.
  for (auto* f : {&first, &second}) {
    ASSERT_EQ(f->wait_for(3s), std::future_status::ready) << "a stalled server held the command";
    auto r = f->get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::connection);
    EXPECT_NE(r.error().message.find("no reply within 500 ms"), std::string::npos) << r.error().message;
  }
  // The deadline is 500 ms, and the rest of the 2 seconds is room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  // Still stopped: the new connection (the kernel accepts it for the stopped
  // server) does not hold later commands either.
  for (int i = 0; i < 3; ++i) {
    const auto t1 = std::chrono::steady_clock::now();
    auto later = rt.spawn(conn.get("k"));
    ASSERT_EQ(later.wait_for(3s), std::future_status::ready);
    EXPECT_FALSE(later.get());
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 2s);
  }

  redis.resume();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // A Result has to hold something before the loop, so it starts as an error that the final
  // assertion would print if no attempt were made.
  Result<std::optional<std::string>, Error> got = unexpected(Error::make(Error::Kind::connection, "not tried"));
  // The connection may still be remaking itself just after the resume, so single failures are
  // accepted for up to 10 seconds.
  while (std::chrono::steady_clock::now() < deadline) {
    got = rt.run(conn.get("k"));
    if (got) break;
    rt.run(sleep_for(100ms));
  }
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, "v");
}

// With room for two commands, the BLPOP takes one place and the PING behind it the other, so the
// third is refused. The two sleeps add up to about 100 ms, well inside BLPOP's half second, so
// both places are still taken by then.
TEST_F(ValkeyConnection, BoundedPendingCommands) {
  auto conn = must_connect(rt, testing::shared_server_url(), Options{.max_pending = 2});
  const std::string p = testing::unique_prefix();
  auto blocked = start(rt, conn, {"BLPOP", p + "never", "0.5"});
  rt.run(sleep_for(50ms));
  auto second = start(rt, conn, {"PING"});
  rt.run(sleep_for(50ms));
  auto third = rt.run(conn.ping());
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind, Error::Kind::overloaded);
  auto b = blocked.get();
  ASSERT_TRUE(b) << b.error().message;
  // A BLPOP that times out is answered with nil, which is an ordinary reply and not an error.
  EXPECT_TRUE(b->is_nil());
  EXPECT_TRUE(second.get());
  // Room again once they are answered.
  EXPECT_TRUE(rt.run(conn.ping()));
}

TEST_F(ValkeyConnection, SelectsTheDatabaseOfTheUrl) {
  // Both URLs are copies of one and differ only in the database number, so a key seen through one
  // and not the other is due to SELECT alone.
  Url in_db3 = testing::shared_server_url();
  in_db3.db = 3;
  Url in_db0 = in_db3;
  in_db0.db = 0;
  auto conn3 = must_connect(rt, in_db3);
  auto conn0 = must_connect(rt, in_db0);
  const std::string p = testing::unique_prefix();
  ASSERT_TRUE(rt.run(conn3.set_ex(p + "k", "db3", 60)));
  auto seen0 = rt.run(conn0.get(p + "k"));
  ASSERT_TRUE(seen0);
  EXPECT_FALSE(*seen0);
  auto seen3 = rt.run(conn3.get(p + "k"));
  ASSERT_TRUE(seen3 && *seen3);
  EXPECT_EQ(**seen3, "db3");
  EXPECT_TRUE(rt.run(conn3.del(p + "k")));
}

TEST_F(ValkeyConnection, AuthenticatesWithPasswordOrUserAndOverUnixSocket) {
  // The process id in the path keeps test processes that run at the same time from sharing a
  // socket file.
  const std::string sock = "/tmp/davrel_valkey_test_" + std::to_string(::getpid()) + ".sock";
  // The server gets two ways in: a password for the default user, and a named user with a password
  // of its own who may use all keys, channels and commands.
  PrivateRedis redis({"--requirepass", "sekret", "--user", "alice", "on", ">alicepw", "~*", "&*", "+@all", "--unixsocket", sock,
                      "--unixsocketperm", "700"});

  auto by_password = must_connect(rt, *parse_url(redis.url(":sekret")));
  EXPECT_TRUE(rt.run(by_password.ping()));

  auto by_user = must_connect(rt, *parse_url(redis.url("alice:alicepw")));
  // A successful PING would not tell which user is logged in, so the server is asked for the name.
  auto who = rt.run(by_user.command({"ACL", "WHOAMI"}));
  ASSERT_TRUE(who);
  EXPECT_EQ(who->str, "alice");

  // A wrong password fails the attempt, and the error does not repeat it.
  auto wrong = rt.run(Connection::connect(rt.executor(), *parse_url(redis.url("alice:wrongpw"))));
  ASSERT_FALSE(wrong);
  // The server was reached and refused the login, so the kind is `server` and not `connection`.
  EXPECT_EQ(wrong.error().kind, Error::Kind::server);
  EXPECT_NE(wrong.error().message.find("AUTH failed"), std::string::npos) << wrong.error().message;
  EXPECT_EQ(wrong.error().message.find("wrongpw"), std::string::npos);

  // Without a password the connection opens, and commands get the server's refusal.
  auto anonymous = must_connect(rt, *parse_url(redis.url()));
  auto refused = rt.run(anonymous.ping());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::server);

  // Unix socket with password and database in the query.
  auto via_unix = must_connect(rt, *parse_url("redis+unix://" + sock + "?pass=sekret&db=2"));
  EXPECT_TRUE(rt.run(via_unix.set_ex("where", "unix", 60)));
  // Reading the value back over TCP from database 2 checks the Unix URL's query: had its `db=2`
  // been ignored, the key would be in another database and this GET would find nothing.
  Url tcp_db2 = *parse_url(redis.url(":sekret"));
  tcp_db2.db = 2;
  auto check = must_connect(rt, tcp_db2);
  auto where = rt.run(check.get("where"));
  ASSERT_TRUE(where && *where);
  EXPECT_EQ(**where, "unix");
}

TEST_F(ValkeyConnection, ConnectFailureIsAnErrorValue) {
  testing::RefusingPort refusing;
  Url nowhere = *parse_url("redis://127.0.0.1:" + std::to_string(refusing.port()));
  auto r = rt.run(Connection::connect(rt.executor(), nowhere));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::connection);
  // The message must name both the address tried and the system's reason, so that a wrong port can
  // be told from a server that is down.
  EXPECT_NE(r.error().message.find("cannot connect to 127.0.0.1:"), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find("refused"), std::string::npos) << r.error().message;

  // A socket path that does not exist must fail in the same way as a refused TCP port: an error
  // value of kind `connection`.
  auto no_socket = rt.run(Connection::connect(rt.executor(), *parse_url("unix:///nonexistent/davrel.sock")));
  ASSERT_FALSE(no_socket);
  EXPECT_EQ(no_socket.error().kind, Error::Kind::connection);
}

}  // namespace
}  // namespace davrel::valkey
