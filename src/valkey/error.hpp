#pragma once
// The Valkey client's failure value.
#include <string>
#include <utility>

namespace davrel::valkey {

struct Error {
  enum class Kind {
    invalid_url,  // the connection URL does not parse or asks for TLS
    connection,   // connecting failed, the connection broke, or it stayed down too long
    server,       // the server answered with an error reply (-ERR ...)
    protocol,     // the server's bytes are not a valid reply
    type,         // a typed helper got a reply of another shape than it expects
    overloaded,   // too many commands are already waiting
  };
  Kind kind = Kind::connection;
  std::string message;  // display text; never holds a password

  static Error make(Kind k, std::string msg) { return Error{k, std::move(msg)}; }
  const std::string& display() const { return message; }
};

}  // namespace davrel::valkey
