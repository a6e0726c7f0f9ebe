#pragma once
// Handler inputs, taken from the request by the type of each parameter.
//
// Inputs are decoded in a fixed order whatever the parameter order: the
// caller (request extensions), the state, the path, the query, the body.
// The first that fails answers with a refusal (plain text, but for a
// multipart body's, which is JSON) and the handler does not run.
//
//   State / const State&        the application state (a copy, or the shared one)
//   T with FromState<State, T>  a part of it (the pool, say)
//   Ext<T>, or T marked with FromExtensions<T>
//                               a value a guard attached; missing: 500
//   Path<T>                     T a scalar or std::tuple of scalars, one per
//                               pattern parameter in order; percent-decoded
//   Query<T>                    a record decoded from the query string
//   Json<T>                     a JSON body (application/json or */*+json)
//   OptionalJson<T>             the outcome of decoding a JSON body; never refuses
//   const http::Request&        the whole request
//   const http::Headers&        its headers
#include <boost/core/demangle.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "common/result.hpp"
#include "http/message.hpp"
#include "json/json.hpp"

namespace davrel::web {

// A refused input: the status and the body's text, sent as plain text or,
// for inputs whose routes answer every other refusal in JSON (multipart
// uploads), as `{"error":"…"}`.
struct Refusal {
  enum class Form { text, json };
  int status;
  std::string message;
  Form form = Form::text;

  http::Response response() const&;
  http::Response response() &&;
};

inline constexpr std::string_view kMissingJsonContentType = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";
inline constexpr std::string_view kJsonSyntaxPrefix = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kJsonDataPrefix = "Failed to deserialize the JSON body into the target type: ";
inline constexpr std::string_view kQueryPrefix = "Failed to deserialize query string: ";
inline constexpr std::string_view kPathPrefix = "Invalid URL: ";

// True for `application/json` and `application/<x>+json`, parameters allowed.
bool is_json_content_type(const http::Headers& headers);

// What an extractor hands a handler: the decoded value, reachable as
// `x.value`, `*x` or `x->member`.
template <class T>
struct Extracted {
  using value_type = T;
  T value;
  T& operator*() { return value; }
  const T& operator*() const { return value; }
  T* operator->() { return &value; }
  const T* operator->() const { return &value; }
};

template <class T>
struct Path : Extracted<T> {};
template <class T>
struct Query : Extracted<T> {};
template <class T>
struct Json : Extracted<T> {};

// The decoded body, or why it could not be decoded (the refusal that Json<T>
// would have answered).
template <class T>
struct OptionalJson {
  using value_type = T;
  Result<T, Refusal> outcome;
  bool has_value() const { return outcome.has_value(); }
  const T* get() const { return outcome.has_value() ? &outcome.value() : nullptr; }
};

template <class T>
struct Ext {
  T value;
  T& operator*() { return value; }
  const T& operator*() const { return value; }
  T* operator->() { return &value; }
  const T* operator->() const { return &value; }
};

// Marks a type that handlers take straight from the request extensions
// (the signed-in caller): `template <> struct FromExtensions<AuthUser> : std::true_type {};`
template <class T>
struct FromExtensions : std::false_type {};

// Lets handlers take a part of the state:
//   template <> struct FromState<AppState, pg::Pool> {
//     static pg::Pool get(const AppState& s) { return s.db; }
//   };
template <class State, class T>
struct FromState;

namespace detail {

// Decoding phases, in the order they run.
enum Phase : int { caller = 0, state = 1, path = 2, query = 3, body = 4, whole = 5 };

template <class T>
struct is_tuple : std::false_type {};
template <class... T>
struct is_tuple<std::tuple<T...>> : std::true_type {};

// Path parameters a Path<T> takes: one per tuple element, else one.
template <class T>
struct arity_of : std::integral_constant<size_t, 1> {};
template <class... T>
struct arity_of<std::tuple<T...>> : std::integral_constant<size_t, sizeof...(T)> {};

template <class State, class T>
concept state_part = requires(const State& s) {
  { FromState<State, T>::get(s) } -> std::convertible_to<T>;
};

template <class T>
Result<T, Refusal> path_value(std::string_view name, std::string_view raw) {
  auto decoded = json::percent_decode_utf8(raw);
  if (!decoded) return unexpected(Refusal{400, std::string(kPathPrefix) + std::string(name) + ": " + decoded.error()});
  auto v = json::parse_scalar<T>(*decoded);
  if (!v) return unexpected(Refusal{400, std::string(kPathPrefix) + std::string(name) + ": " + v.error()});
  return std::move(*v);
}

template <class Tuple, size_t... I>
Result<Tuple, Refusal> path_tuple(const http::Request& req, std::index_sequence<I...>) {
  std::tuple<std::optional<std::tuple_element_t<I, Tuple>>...> parts;
  std::optional<Refusal> refused;
  auto one = [&]<size_t K>(std::integral_constant<size_t, K>) {
    if (refused) return;
    const auto& [name, raw] = req.path_params[K];
    auto r = path_value<std::tuple_element_t<K, Tuple>>(name, raw);
    if (!r) refused = std::move(r).error();
    else std::get<K>(parts).emplace(std::move(*r));
  };
  (one(std::integral_constant<size_t, I>{}), ...);
  if (refused) return unexpected(std::move(*refused));
  return Tuple(std::move(*std::get<I>(parts))...);
}

template <class T>
Result<T, Refusal> json_body(const http::Request& req) {
  if (!is_json_content_type(req.headers)) return unexpected(Refusal{415, std::string(kMissingJsonContentType)});
  if (req.body_too_large) return unexpected(Refusal{413, std::string(kBodyTooLarge)});
  auto v = json::decode<T>(req.body);
  if (!v) {
    const auto& e = v.error();
    if (e.kind == json::DecodeError::Kind::syntax)
      return unexpected(Refusal{400, std::string(kJsonSyntaxPrefix) + e.message});
    return unexpected(Refusal{422, std::string(kJsonDataPrefix) + e.message});
  }
  return std::move(*v);
}

template <class T>
Result<T, Refusal> extension(const http::Request& req) {
  if (const T* v = req.extensions.get<T>()) return T(*v);
  return unexpected(Refusal{500, "Missing request extension: a value of type `" +
                                     boost::core::demangle(typeid(T).name()) +
                                     "` was not attached to the request"});
}

// How one handler parameter type is produced. `stored` is what the frame
// keeps while the handler runs; pointers lend the frame's own objects.
template <class State, class D>
struct ArgOf {
  static constexpr bool is_state = std::is_same_v<D, State>;
  static constexpr bool is_part = state_part<State, D>;
  static constexpr bool is_ext = FromExtensions<D>::value;
  static_assert(is_state || is_part || is_ext,
                "unsupported handler parameter type: use State, a FromState part, Ext<T>, a FromExtensions type, "
                "Path<T>, Query<T>, Json<T>, OptionalJson<T>, const http::Request& or const http::Headers&");
  static constexpr int phase = is_ext ? caller : state;
  using stored = std::conditional_t<is_state, const State*, D>;
  static constexpr size_t path_arity = 0;
  static Result<stored, Refusal> extract(const State& s, const http::Request& req) {
    if constexpr (is_state) return &s;
    else if constexpr (is_part) return D(FromState<State, D>::get(s));
    else return extension<D>(req);
  }
};

template <class State, class T>
struct ArgOf<State, Ext<T>> {
  static constexpr int phase = caller;
  using stored = Ext<T>;
  static constexpr size_t path_arity = 0;
  static Result<stored, Refusal> extract(const State&, const http::Request& req) {
    auto r = extension<T>(req);
    if (!r) return unexpected(std::move(r).error());
    return Ext<T>{std::move(*r)};
  }
};

template <class State, class T>
struct ArgOf<State, Path<T>> {
  static constexpr int phase = path;
  using stored = Path<T>;
  static constexpr size_t path_arity = arity_of<T>::value;
  static Result<stored, Refusal> extract(const State&, const http::Request& req) {
    // The router checked at start-up that the pattern has `path_arity` parameters.
    if (req.path_params.size() != path_arity)
      return unexpected(Refusal{500, "Wrong number of path parameters"});
    if constexpr (is_tuple<T>::value) {
      auto r = path_tuple<T>(req, std::make_index_sequence<path_arity>{});
      if (!r) return unexpected(std::move(r).error());
      return Path<T>{{std::move(*r)}};
    } else {
      auto r = path_value<T>(req.path_params[0].first, req.path_params[0].second);
      if (!r) return unexpected(std::move(r).error());
      return Path<T>{{std::move(*r)}};
    }
  }
};

template <class State, class T>
struct ArgOf<State, Query<T>> {
  static constexpr int phase = query;
  using stored = Query<T>;
  static constexpr size_t path_arity = 0;
  static Result<stored, Refusal> extract(const State&, const http::Request& req) {
    auto r = json::decode_query<T>(req.query());
    if (!r) return unexpected(Refusal{400, std::string(kQueryPrefix) + r.error()});
    return Query<T>{{std::move(*r)}};
  }
};

template <class State, class T>
struct ArgOf<State, Json<T>> {
  static constexpr int phase = body;
  using stored = Json<T>;
  static constexpr size_t path_arity = 0;
  static Result<stored, Refusal> extract(const State&, const http::Request& req) {
    auto r = json_body<T>(req);
    if (!r) return unexpected(std::move(r).error());
    return Json<T>{{std::move(*r)}};
  }
};

template <class State, class T>
struct ArgOf<State, OptionalJson<T>> {
  static constexpr int phase = body;
  using stored = OptionalJson<T>;
  static constexpr size_t path_arity = 0;
  static Result<stored, Refusal> extract(const State&, const http::Request& req) {
    return OptionalJson<T>{json_body<T>(req)};
  }
};

template <class State>
struct ArgOf<State, http::Request> {
  static constexpr int phase = whole;
  using stored = const http::Request*;
  static constexpr size_t path_arity = 0;
  static Result<stored, Refusal> extract(const State&, const http::Request& req) { return &req; }
};

template <class State>
struct ArgOf<State, http::Headers> {
  static constexpr int phase = whole;
  using stored = const http::Headers*;
  static constexpr size_t path_arity = 0;
  static Result<stored, Refusal> extract(const State&, const http::Request& req) { return &req.headers; }
};

template <class State, class A>
using Arg = ArgOf<State, std::remove_cvref_t<A>>;

// Hands a stored input to the handler's parameter.
template <class S>
decltype(auto) pass(S& stored) {
  if constexpr (std::is_pointer_v<S>) return *stored;
  else return std::move(stored);
}

}  // namespace detail
}  // namespace davrel::web
