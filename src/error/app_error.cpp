/*
 * Turns a failure into its HTTP answer: the kind picks the status, and the message goes either to
 * the client or, for the three kinds that answer 500, to the log.
 */
#include "error/app_error.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "common/logging.hpp"

namespace davrel {

int AppError::status() const {
  switch (kind_) {
    case Kind::NotFound: return 404;
    case Kind::BadRequest: return 400;
    case Kind::Unauthorized: return 401;
    case Kind::Forbidden: return 403;
    case Kind::Conflict: return 409;
    case Kind::TooManyRequests: return 429;
    case Kind::Database:
    case Kind::Migration:
    case Kind::Internal: return 500;
  }
  // Reached only by a value outside the enum. Without a default case, compilers can warn when a
  // new kind is not handled.
  return 500;
}

http::Response AppError::into_response() && {
  static const auto log = logging::get("davrel_server::error");
  std::string_view text;
  switch (kind_) {
    case Kind::Database:
      log->error("Database error: {}", message_);
      text = "Internal server error";
      break;
    case Kind::Migration:
      log->error("Migration error: {}", message_);
      text = "Internal server error";
      break;
    case Kind::Internal:
      log->error("Internal error: {}", message_);
      text = "Internal server error";
      break;
    default:
      text = message_;
      break;
  }
  std::string body = "{\"error\":";
  // serialize adds the quotes and escapes the text, so a message containing a quotation mark still
  // gives valid JSON.
  body += boost::json::serialize(boost::json::string(text));
  body += '}';
  return http::Response::json(status(), std::move(body));
}

}  // namespace davrel
