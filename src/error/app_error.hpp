#pragma once
// The one failure type of handlers and guards. Client errors (4xx) carry
// their message to the caller; server errors (5xx) log their cause and answer
// a fixed text, so internals never reach a client.
#include <string>
#include <utility>
#include <variant>

#include "common/result.hpp"
#include "http/message.hpp"
#include "pg/error.hpp"

namespace davrel {

class AppError {
 public:
  enum class Kind {
    Database,
    Migration,
    NotFound,
    BadRequest,
    Unauthorized,
    Forbidden,
    Conflict,
    TooManyRequests,
    Internal
  };

  // Any failed statement passes straight on as a database error.
  AppError(pg::Error e) : kind_(Kind::Database), message_(e.message), db_(std::move(e)) {}  // NOLINT

  static AppError not_found(std::string m) { return AppError(Kind::NotFound, std::move(m)); }
  static AppError bad_request(std::string m) { return AppError(Kind::BadRequest, std::move(m)); }
  static AppError unauthorized(std::string m) { return AppError(Kind::Unauthorized, std::move(m)); }
  static AppError forbidden(std::string m) { return AppError(Kind::Forbidden, std::move(m)); }
  static AppError conflict(std::string m) { return AppError(Kind::Conflict, std::move(m)); }
  static AppError too_many_requests(std::string m) { return AppError(Kind::TooManyRequests, std::move(m)); }
  static AppError internal(std::string m) { return AppError(Kind::Internal, std::move(m)); }
  // Wraps the display text of a migration runner failure.
  static AppError migration(std::string display) { return AppError(Kind::Migration, std::move(display)); }

  Kind kind() const { return kind_; }
  // The message (client errors) or the cause's display text (server errors).
  const std::string& message() const { return message_; }
  // The database failure, for `Database` values.
  const pg::Error* db_error() const { return kind_ == Kind::Database ? &db_ : nullptr; }
  int status() const;

  // The HTTP answer: status, `{"error":"…"}`, content type JSON. Server
  // errors are logged here, under `davrel_server::error`.
  http::Response into_response() &&;

 private:
  AppError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
  pg::Error db_;
};

template <class T>
using AppResult = Result<T, AppError>;

// Shorthand for `return err(AppError::not_found("Vantle not found"));`.
inline Unexpected<AppError> err(AppError e) { return Unexpected<AppError>{std::move(e)}; }

}  // namespace davrel
