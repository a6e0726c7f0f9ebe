/*
 * Hashes a script once at construction, then builds one argument list per run and sends it at most
 * twice. The second send swaps only the first two entries and reuses the key count, keys and
 * arguments.
 */
#include "valkey/script.hpp"

#include "common/crypto.hpp"

namespace davrel::valkey {

Script::Script(std::string_view source) : source_(source), digest_(crypto::hex(crypto::sha1(source))) {}

Connection::Task<Reply> Script::run(const Connection& valkey, std::vector<std::string> keys,
                                    std::vector<std::string> args) const {
  // Kept in a named local because argv holds only views: the digits must live until the last
  // command ends.
  const std::string key_count = std::to_string(keys.size());
  std::vector<std::string_view> argv;
  argv.reserve(3 + keys.size() + args.size());
  argv.push_back("EVALSHA");
  argv.push_back(digest_);
  argv.push_back(key_count);
  for (const auto& k : keys) argv.push_back(k);
  for (const auto& a : args) argv.push_back(a);
  auto reply = co_await valkey.command(std::span<const std::string_view>(argv));
  if (reply || reply.error().kind != Error::Kind::server || !reply.error().message.starts_with("NOSCRIPT"))
    co_return reply;
  argv[0] = "EVAL";
  argv[1] = source_;
  co_return co_await valkey.command(std::span<const std::string_view>(argv));
}

}  // namespace davrel::valkey
