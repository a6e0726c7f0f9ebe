#pragma once
// The one failure type of handlers and guards. Client errors (4xx) carry
// their message to the caller; server errors (5xx) log their cause and answer
// a fixed text, so internals never reach a client.
#include <string>
#include <string_view>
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

  // The message is copied, so a constant text is passed as it is.
  static AppError not_found(std::string_view m) { return AppError(Kind::NotFound, m); }
  static AppError bad_request(std::string_view m) { return AppError(Kind::BadRequest, m); }
  static AppError unauthorized(std::string_view m) { return AppError(Kind::Unauthorized, m); }
  static AppError forbidden(std::string_view m) { return AppError(Kind::Forbidden, m); }
  static AppError conflict(std::string_view m) { return AppError(Kind::Conflict, m); }
  static AppError too_many_requests(std::string_view m) { return AppError(Kind::TooManyRequests, m); }
  static AppError internal(std::string_view m) { return AppError(Kind::Internal, m); }
  // Wraps the display text of a migration runner failure.
  static AppError migration(std::string_view display) { return AppError(Kind::Migration, display); }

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
  AppError(Kind k, std::string_view m) : kind_(k), message_(m) {}
  Kind kind_;
  std::string message_;
  pg::Error db_;
};

template <class T>
using AppResult = Result<T, AppError>;

// Shorthand for `return err(AppError::not_found("Vantle not found"));`.
inline Unexpected<AppError> err(AppError e) { return Unexpected<AppError>{std::move(e)}; }

}  // namespace davrel

// Passing a failure on, in a coroutine that answers an `AppResult`. The
// expression may hold `co_await`; its error (an `AppError`, or anything that
// converts to one, such as a `pg::Error`) is answered as it is.
//
//   DAVREL_CO_TRY(co_await store::delete_post(db, id));
//
// runs the expression and answers its error when it failed; a value is
// dropped.
#define DAVREL_CO_TRY(...)                                            \
  do {                                                                \
    if (auto davrel_try_result_ = (__VA_ARGS__); !davrel_try_result_) \
      co_return ::davrel::err(std::move(davrel_try_result_).error()); \
  } while (false)

//   DAVREL_CO_TRY_BIND(post, co_await store::post(db, id));
//
// declares `post`, the result, and answers its error when it failed; after
// it `post` holds a value (`*post`, `post->…`).
#define DAVREL_CO_TRY_BIND(name, ...) \
  auto name = (__VA_ARGS__);          \
  if (!name) co_return ::davrel::err(std::move(name).error())
