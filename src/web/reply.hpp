#pragma once
// What a handler may answer with, and how each becomes an HTTP response.
//
//   awaitable<AppResult<VantleResponse>>      200, the record as JSON
//   awaitable<AppResult<Created<Record>>>     201, the record as JSON
//   awaitable<AppResult<NoContent>>           204, no body
//   awaitable<AppResult<http::Response>>      as built by the handler
//   awaitable<R> (no AppResult)               for handlers that cannot fail
//
// An AppError answers with its own rendering.
#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <type_traits>
#include <vector>
#include <variant>
#include <utility>

#include "error/app_error.hpp"
#include "http/message.hpp"
#include "json/json.hpp"

namespace davrel::web {

template <class T>
struct Created {
  T value;
};
template <class T>
Created(T) -> Created<T>;

struct NoContent {};

// A reply that also sets a cookie (sign-in and sign-out): `set_cookie` is
// the whole `set-cookie` header value.
template <class T>
struct WithCookie {
  T value;
  std::string set_cookie;
};

// One of two replies (sign-in answers tokens, or asks for the second
// factor). The API document describes the first.
template <class A, class B>
struct OneOf {
  std::variant<A, B> reply;
};

// The reply of operations that return no record.
struct MessageResponse {
  std::string message;
};
BOOST_DESCRIBE_STRUCT(MessageResponse, (), (message))

namespace detail {
template <class T>
struct is_created : std::false_type {};
template <class T>
struct is_created<Created<T>> : std::true_type {};
template <class T>
struct is_result : std::false_type {};
template <class T, class E>
struct is_result<Result<T, E>> : std::true_type {};
template <class T>
struct is_with_cookie : std::false_type {};
template <class T>
struct is_with_cookie<WithCookie<T>> : std::true_type {};
template <class T>
struct is_one_of : std::false_type {};
template <class A, class B>
struct is_one_of<OneOf<A, B>> : std::true_type {};
}  // namespace detail

template <class R>
http::Response to_response(R&& reply) {
  using D = std::remove_cvref_t<R>;
  if constexpr (detail::is_result<D>::value) {
    static_assert(std::is_same_v<typename D::error_type, AppError>, "handlers fail with AppError");
    if (!reply.has_value()) return std::move(reply).error().into_response();
    if constexpr (std::is_void_v<typename D::value_type>) {
      return http::Response::empty(200);
    } else {
      return to_response(std::move(reply).value());
    }
  } else if constexpr (std::is_same_v<D, AppError>) {
    return D(std::forward<R>(reply)).into_response();
  } else if constexpr (std::is_same_v<D, http::Response>) {
    return D(std::forward<R>(reply));
  } else if constexpr (std::is_same_v<D, NoContent>) {
    return http::Response::empty(204);
  } else if constexpr (detail::is_with_cookie<D>::value) {
    http::Response r = to_response(std::move(reply.value));
    r.headers.add("set-cookie", std::move(reply.set_cookie));
    return r;
  } else if constexpr (detail::is_one_of<D>::value) {
    return std::visit([](auto&& one) { return to_response(std::move(one)); }, std::move(reply.reply));
  } else if constexpr (detail::is_created<D>::value) {
    http::Response r = to_response(std::move(reply.value));
    r.status = 201;
    return r;
  } else {
    return http::Response::json(200, json::encode(reply));
  }
}

}  // namespace davrel::web
