#pragma once
// A server-side Lua script, sent by its SHA-1 digest (EVALSHA) so that a
// request carries a few dozen bytes instead of the whole text. The server's
// script cache does not survive a restart or SCRIPT FLUSH: a NOSCRIPT answer
// sends the text once more (EVAL), which caches it again.
#include <string>
#include <string_view>
#include <vector>

#include "valkey/connection.hpp"

namespace davrel::valkey {

class Script {
 public:
  explicit Script(std::string_view source);

  // Runs the script with these keys and arguments (copied first, so the
  // caller's texts need not outlive the call). A script error is a `server`
  // error, as for any command.
  Connection::Task<Reply> run(const Connection& valkey, std::vector<std::string> keys,
                              std::vector<std::string> args) const;

  const std::string& digest() const { return digest_; }

 private:
  std::string source_;
  std::string digest_;  // lower-case hexadecimal SHA-1 of source_
};

}  // namespace davrel::valkey
