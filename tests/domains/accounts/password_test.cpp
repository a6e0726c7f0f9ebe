/*
 * Checks password hashing against libargon2's own encoder and against the range of strings that
 * may be stored. Verification has three outcomes, which the tests keep apart: true, false for a
 * mismatch or for a well-formed hash that cannot be used, and an error for text that is not a PHC
 * string. Most tests call the blocking forms directly. The last one runs the awaitable form on an
 * io_context to show that hashing leaves its thread and that callers come back to it.
 */
#include <gtest/gtest.h>

#include <argon2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

#include "domains/accounts/password.hpp"

using namespace davrel;
namespace password = davrel::auth::password;
namespace asio = boost::asio;

namespace {
// Made by libargon2's own encoder, so the formats must agree.
std::string library_hash(std::string_view pw, argon2_type type, uint32_t t, uint32_t m, uint32_t p, uint32_t version) {
  // 16 characters plus a terminating zero, so the length is passed as 16 rather than taken with
  // sizeof.
  const char salt[] = "sixteen-byte-slt";
  char encoded[256];
  // The null pointer skips the raw hash, since only the encoded string is wanted; 32 is the raw
  // hash's length in bytes.
  int rc = argon2_hash(t, m, p, pw.data(), pw.size(), salt, 16, nullptr, 32, encoded, sizeof encoded, type, version);
  EXPECT_EQ(rc, ARGON2_OK);
  return encoded;
}
}  // namespace

TEST(Password, HashIsTheFixedPhcFormAndVerifies) {
  auto a = password::hash_password_now("correct horse");
  auto b = password::hash_password_now("correct horse");
  ASSERT_TRUE(a && b);
  // The prefix below has 31 characters, then come 22 of salt, a "$" and 43 of hash: 97 in all.
  EXPECT_EQ(a->size(), 97u);
  EXPECT_TRUE(a->starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  EXPECT_NE(*a, *b);  // a new salt each time
  for (const auto& h : {*a, *b}) {
    EXPECT_EQ(password::verify_password_now("correct horse", h).value(), true);
    EXPECT_EQ(password::verify_password_now("correct horsE", h).value(), false);
  }
  auto phc = password::parse_phc(*a);
  ASSERT_TRUE(phc);
  // Unpadded base64: 22 characters hold a 16-byte salt, 43 hold a 32-byte hash.
  EXPECT_EQ(phc->salt->size(), 22u);
  EXPECT_EQ(phc->hash->size(), 43u);
  EXPECT_EQ(password::b64_decode(*phc->hash)->size(), 32u);
}

TEST(Password, StoredParametersAndVariantsAreHonoured) {
  // Variant, costs and version must be taken from the stored string and not from the current
  // settings, or hashes made with other settings would stop verifying.
  struct Case {
    argon2_type type;
    uint32_t t, m, p, version;
  } cases[] = {{Argon2_id, 2, 19456, 1, ARGON2_VERSION_13},
               {Argon2_i, 3, 4096, 2, ARGON2_VERSION_13},
               {Argon2_d, 1, 1024, 1, ARGON2_VERSION_13},
               {Argon2_id, 1, 512, 4, ARGON2_VERSION_10}};
  for (const auto& c : cases) {
    std::string h = library_hash("pässwörd", c.type, c.t, c.m, c.p, c.version);
    EXPECT_EQ(password::verify_password_now("pässwörd", h).value(), true) << h;
    // Differs from the right password only in "a" for "ä".
    EXPECT_EQ(password::verify_password_now("passwörd", h).value(), false) << h;
  }
}

TEST(Password, NotAPhcStringIsAnErrorAndAnUnusableOneIsFalse) {
  // Errors: the caller answers 500.
  for (std::string_view s : {"", "x", "plain text", "$", "$$", "$argon2id$", "$Argon2id$v=19$m=1,t=1,p=1$c2FsdHNhbHQ$aGFzaA",
                             "$argon2id$v=x$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaA",
                             "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFz=aA",
                             "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaA$extra",
                             "$argon2id$v=19$m=,t=2$c2FsdHNhbHQ$aGFzaA"}) {
    // Each of these must fail with the same message, whichever part of the string is malformed.
    auto r = password::verify_password_now("pw", s);
    ASSERT_FALSE(r) << s;
    EXPECT_EQ(r.error().message, "the stored password hash is not a PHC string");
  }
  // Well-formed but unusable: a mismatch, the caller answers 401.
  std::string good = library_hash("pw", Argon2_id, 1, 1024, 1, ARGON2_VERSION_13);
  // The inner search finds the "$" before the hash; searching again from one place earlier finds
  // the "$" before the salt.
  auto tail = good.substr(good.rfind("$", good.rfind('$') - 1));  // "$salt$hash"
  // Among the Argon2 headers, v=18 is no known version, m=4 is below the minimum of 8 KiB per
  // lane, t=0 makes no pass, and m=99999999 asks for about 95 GiB. The last two strings lack the
  // hash, or both salt and hash.
  for (const std::string& s : std::vector<std::string>{"$bcrypt$v=2$cost=10" + tail, "$scrypt$ln=15,r=8,p=1" + tail,
                        "$argon2id$v=18$m=1024,t=1,p=1" + tail, "$argon2id$v=19$m=4,t=1,p=1" + tail,
                        "$argon2id$v=19$m=1024,t=0,p=1" + tail, "$argon2id$v=19$m=1024,t=1,p=1,keyid=abc" + tail,
                        "$argon2id$v=19$m=1024,t=1,t=1,p=1" + tail, "$argon2id$v=19$m=99999999,t=1,p=1" + tail,
                        "$argon2id$v=19$m=1024,t=1,p=1", "$argon2id$v=19$m=1024,t=1,p=1$c2FsdHNhbHQ"}) {
    auto r = password::verify_password_now("pw", s);
    ASSERT_TRUE(r) << s << ": " << r.error().message;
    EXPECT_FALSE(*r) << s;
  }
  // The control: the same tail under its original parameters verifies, so the altered headers are
  // what made the strings above fail.
  EXPECT_EQ(password::verify_password_now("pw", "$argon2id$v=19$m=1024,t=1,p=1" + tail).value(), true);
}

TEST(Password, DummyHashIsUsableAndMatchesNothingKnown) {
  auto r = password::verify_password_now("", password::dummy_hash());
  // Must be a completed check that answers false; an error here would set it apart from a normal
  // mismatch.
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(password::dummy_hash().size(), 97u);
}

// The awaitable forms run on the worker pool: the I/O thread keeps serving
// while a burst of checks is under way, and each caller resumes on it.
TEST(Password, BurstRunsOffTheIoThread) {
  asio::io_context io;
  auto stored = password::hash_password_now("pw").value();
  using clock = std::chrono::steady_clock;
  // Twice as many checks as workers, so some have to queue.
  const size_t burst = 2 * password::worker_threads();
  // These locals are changed without a lock, which holds only because the coroutines all resume on
  // the one thread that runs `io`.
  std::vector<clock::time_point> finished;
  std::vector<std::thread::id> resumed_on;
  clock::time_point tick;
  int ok = 0;
  for (size_t i = 0; i < burst; ++i)
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto r = co_await password::verify_password("pw", stored);
      finished.push_back(clock::now());
      resumed_on.push_back(std::this_thread::get_id());
      if (r && *r) ++ok;
    }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Due after 2 ms, while the checks are still hashing. If hashing held the I/O thread, this
    // tick would come after the first finished check and the comparison below would fail.
    asio::steady_timer t(io, std::chrono::milliseconds(2));
    co_await t.async_wait(asio::use_awaitable);
    tick = clock::now();
  }, asio::detached);
  // Runs the coroutines on this thread until no work is left, while the locals they capture by
  // reference are still alive.
  io.run();
  ASSERT_EQ(finished.size(), burst);
  EXPECT_EQ(ok, static_cast<int>(burst));
  EXPECT_LT(tick, *std::min_element(finished.begin(), finished.end()));
  for (auto id : resumed_on) EXPECT_EQ(id, std::this_thread::get_id());
}
