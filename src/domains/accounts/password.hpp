#pragma once
// Argon2id password hashes in the PHC string format.
//
//   $argon2id$v=19$m=19456,t=2,p=1$<salt: 22 chars>$<hash: 43 chars>
//
// Hashing and checking cost 19 MiB and two passes each, so the awaitable
// forms run them on a small pool of worker threads (one per core, bounded
// queue) and never on an I/O thread: a burst of logins queues there while
// every other request goes on.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace davrel::auth::password {

inline constexpr uint32_t kMemoryKib = 19456;
inline constexpr uint32_t kPasses = 2;
inline constexpr uint32_t kLanes = 1;
inline constexpr size_t kSaltBytes = 16;
inline constexpr size_t kHashBytes = 32;

// Never carries the password or the stored hash.
struct PasswordError {
  std::string message;
};

// A PHC string split into its fields, before any algorithm looks at it.
struct PhcString {
  std::string id;                                          // "argon2id"
  std::optional<uint32_t> version;                         // v=19
  std::vector<std::pair<std::string, std::string>> params;  // m=19456,t=2,p=1 in order
  std::optional<std::string> salt;                         // as written (B64)
  std::optional<std::string> hash;                         // as written (B64)
};

// nullopt when the text is not a PHC string at all.
std::optional<PhcString> parse_phc(std::string_view text);

// The PHC flavour of base64: standard alphabet, no padding.
std::string b64_encode(std::string_view bytes);
std::optional<std::string> b64_decode(std::string_view text);

// On the calling thread.
Result<std::string, PasswordError> hash_password_now(std::string_view password);
// An error when `stored` is not a PHC string; false for a wrong password and
// for a PHC string that cannot be checked (another algorithm, unusable
// parameters); the parameters written in `stored` are used, not the defaults.
Result<bool, PasswordError> verify_password_now(std::string_view password, std::string_view stored);

// The same on the worker pool. An error also when the pool's queue is full.
boost::asio::awaitable<Result<std::string, PasswordError>> hash_password(std::string password);
boost::asio::awaitable<Result<bool, PasswordError>> verify_password(std::string password, std::string stored);

// A fixed hash of a random password that nobody knows. Logins for an e-mail
// that has no account check against it, so they cost the same as a wrong
// password and do not reveal which addresses are registered.
std::string_view dummy_hash();

// How many Argon2 computations verification has run in this process.
uint64_t hash_checks_run();

// The worker pool's size (threads) and queue bound (jobs waiting or running).
size_t worker_threads();
size_t worker_queue_limit();

}  // namespace davrel::auth::password
