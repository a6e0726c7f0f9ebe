#pragma once
// The PostgreSQL client's failure value.
#include <string>
#include <utility>

namespace davrel::pg {

struct Error {
  enum class Kind {
    config,        // the connection URI/options could not be parsed
    connection,    // connecting, or the connection broke
    pool_timeout,  // no connection within the pool's acquire time-out
    server,        // the server answered with an error (sqlstate is set)
    decode,        // a column could not be decoded into the requested type
    no_row,        // a statement that must return one row returned none (or several)
    encode,        // a parameter or statement text could not be sent as given
  };
  Kind kind = Kind::connection;
  std::string message;   // display text, as an operator reads it in a log line
  std::string sqlstate;  // five characters for server errors, else empty
  std::string constraint;  // the constraint a server error names, if any

  static Error make(Kind k, std::string msg, std::string state = {}) {
    Error e;
    e.kind = k;
    e.message = std::move(msg);
    e.sqlstate = std::move(state);
    return e;
  }
  const std::string& display() const { return message; }
  bool is_unique_violation() const { return sqlstate == "23505"; }
};

inline constexpr const char* kPoolTimeoutText = "pool timed out while waiting for an open connection";

}  // namespace davrel::pg
