#pragma once
// The parts of an operation description that a handler's own types already
// say, filled in when the route is registered:
//
//   operation id   the handler's name (unless the description names one)
//   parameters     each path parameter's schema from Path<T>, in the
//                  pattern's order, then Query<T>'s fields
//   request body   Json<T> (required) or OptionalJson<T> (JSON null or T)
//   success reply  the schema of the handler's result on the response whose
//                  status the result type gives: 200 for a record or a list,
//                  201 for Created<T>, 204 (no body) for NoContent; a
//                  Streamed<T> is an array of T
//
// A route's description then adds only what types cannot say: its summary,
// the statuses it documents with their texts, and parameter descriptions.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "error/app_error.hpp"
#include "http/message.hpp"
#include "openapi/describe.hpp"
#include "openapi/schema.hpp"
#include "web/extract.hpp"
#include "web/operation.hpp"
#include "web/reply.hpp"

namespace davrel::web {
template <class T>
struct Streamed;  // web/streamed.hpp
}  // namespace davrel::web

namespace davrel::openapi::derive {

// What a result type says about the success reply.
template <class R>
struct Reply {
  static constexpr bool known = true;
  static constexpr int status = 200;
  using body = R;
};
template <class T>
struct Reply<boost::asio::awaitable<T>> : Reply<T> {};
template <class T>
struct Reply<AppResult<T>> : Reply<T> {};
template <class T>
struct Reply<web::Created<T>> : Reply<T> {
  static constexpr int status = 201;
};
template <class T>
struct Reply<web::WithCookie<T>> : Reply<T> {};
template <class A, class B>
struct Reply<web::OneOf<A, B>> : Reply<A> {};
// A list written as its rows arrive is an array of its records.
template <class T>
struct Reply<web::Streamed<T>> : Reply<std::vector<T>> {};
template <>
struct Reply<web::NoContent> {
  static constexpr bool known = true;
  static constexpr int status = 204;
  using body = void;
};
template <>
struct Reply<http::Response> {
  static constexpr bool known = false;
  static constexpr int status = 0;
  using body = void;
};
template <>
struct Reply<void> : Reply<http::Response> {};

template <class T>
struct path_types {
  using type = std::tuple<T>;
};
template <class... T>
struct path_types<std::tuple<T...>> {
  using type = std::tuple<T...>;
};

// The description the route gave for a parameter, if any.
inline std::string described(const web::Operation& op, std::string_view name, std::string_view in) {
  for (const auto& p : op.parameters)
    if (p.name == name && p.in == in) return p.description;
  return {};
}

template <class Tuple, size_t... I>
void path_parameters(std::vector<web::ParameterDoc>& out, const web::Operation& op,
                     const std::vector<std::string>& names, std::index_sequence<I...>) {
  (out.push_back(web::ParameterDoc{names.at(I), "path", true, described(op, names.at(I), "path"),
                                   type_schema(json::type_info<std::tuple_element_t<I, Tuple>>())}),
   ...);
}

template <class A>
void from_argument(web::Operation& op, std::vector<web::ParameterDoc>& params,
                   const std::vector<std::string>& path_names) {
  using D = std::remove_cvref_t<A>;
  if constexpr (requires { typename D::value_type; }) {
    using T = typename D::value_type;
    if constexpr (std::is_same_v<D, web::Path<T>>) {
      using Types = typename path_types<T>::type;
      path_parameters<Types>(params, op, path_names, std::make_index_sequence<std::tuple_size_v<Types>>{});
    } else if constexpr (std::is_same_v<D, web::Query<T>>) {
      for (auto& p : query_parameters<T>()) params.push_back(std::move(p));
    } else if constexpr (std::is_same_v<D, web::Json<T>>) {
      if (!op.request_body) op.request_body = json_body<T>();
    } else if constexpr (std::is_same_v<D, web::OptionalJson<T>>) {
      auto body = op.request_body.value_or(web::RequestBodyDoc{});
      op.request_body = web::RequestBodyDoc{std::move(body.description), "application/json",
                                            schema_ref<std::optional<T>>(), false};
    }
  }
}

// Fills `op` from the handler's argument types `Args...` and result `R`.
template <class R, class... Args>
void fill(web::Operation& op, const std::vector<std::string>& path_names, std::string_view handler) {
  if (op.operation_id.empty()) op.operation_id = std::string(handler);
  std::vector<web::ParameterDoc> params;
  (from_argument<Args>(op, params, path_names), ...);
  // Parameters the types do not give (none today) keep their place after.
  for (auto& p : op.parameters) {
    bool derived = false;
    for (const auto& d : params) derived = derived || (d.name == p.name && d.in == p.in);
    if (!derived) params.push_back(std::move(p));
  }
  op.parameters = std::move(params);

  using Success = Reply<R>;
  if constexpr (Success::known && !std::is_void_v<typename Success::body>) {
    for (auto& r : op.responses) {
      if (r.status == Success::status && !r.schema) r.schema = schema_ref<typename Success::body>();
    }
  }
}

}  // namespace davrel::openapi::derive
