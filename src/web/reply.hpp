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
#include <boost/mp11/algorithm.hpp>

#include <cstddef>
#include <memory>
#include <optional>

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

namespace detail {
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_record_list : std::false_type {};
template <class T, class A>
struct is_record_list<std::vector<T, A>> : boost::describe::has_describe_members<T> {};

// A list answer whose text passes this many bytes is written as it is
// sent (JsonList) rather than whole: its records are in memory anyway, and
// its text (several times longer when it is mostly escapes) need never be.
inline constexpr std::size_t kWrittenAsSentAfter = 256 * 1024;

template <class T>
struct is_optional_like : std::false_type {};
template <class T>
struct is_optional_like<std::optional<T>> : std::true_type {};
template <class T>
struct is_optional_like<json::Omittable<T>> : std::true_type {};

// The heap memory a value holds (its strings' and lists' buffers): what a
// list of records costs while it is written out, counted among the answers
// being built. An estimate from capacities, not the allocator's figure.
template <class T>
std::size_t heap_bytes(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.capacity() > 15 ? v.capacity() + 1 : 0;  // past the short-string buffer
  } else if constexpr (is_vector<T>::value) {
    std::size_t n = v.capacity() * sizeof(typename T::value_type);
    for (const auto& e : v) n += heap_bytes(e);
    return n;
  } else if constexpr (is_optional_like<T>::value) {
    return v.has_value() ? heap_bytes(*v) : 0;
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return v.is_primitive() ? 0 : 2 * json::encoded_size(v);
  } else if constexpr (boost::describe::has_describe_members<T>::value) {
    std::size_t n = 0;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_any_access |
                                                                      boost::describe::mod_inherited>>(
        [&](auto m) { n += heap_bytes(v.*m.pointer); });
    return n;
  } else {
    return 0;
  }
}

// The rest of a list's JSON text, written a few records at a time. It
// holds the records until the last is written.
template <class T>
class JsonList final : public http::BodySource {
 public:
  JsonList(std::vector<T> items, std::string start, std::size_t next, std::size_t size)
      : items_(std::move(items)), start_(std::move(start)), next_(next), size_(size) {
    held_ = start_.capacity() + heap_bytes(items_);
  }
  std::size_t size() const override { return size_; }
  std::size_t held() const override { return held_; }
  void next(std::string& out, std::size_t want) override {
    const auto from = out.size();
    if (!start_.empty()) {
      out += start_;
      std::string().swap(start_);
    }
    while (next_ < items_.size() && out.size() - from < want) {
      out += ',';
      json::encode_to(out, items_[next_++]);
    }
    if (next_ == items_.size() && !ended_) {
      out += ']';
      ended_ = true;
      std::vector<T>().swap(items_);
    }
  }

 private:
  std::vector<T> items_;
  std::string start_;  // the text of the records before `next_`, not handed out yet
  std::size_t next_;
  std::size_t size_;
  std::size_t held_ = 0;
  bool ended_ = false;
};

// A list of records as JSON: whole while it is short, written as it is
// sent past kWrittenAsSentAfter.
template <class T>
http::Response json_list(std::vector<T> items) {
  std::string out;
  out.reserve(256);
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ',';
    json::encode_to(out, items[i]);
    if (out.size() > kWrittenAsSentAfter && i + 1 < items.size()) {
      std::size_t size = out.size() + 1;  // and the closing bracket
      for (std::size_t j = i + 1; j < items.size(); ++j) size += 1 + json::encoded_size(items[j]);
      auto r = http::Response::json(200, {});
      r.source = std::make_unique<JsonList<T>>(std::move(items), std::move(out), i + 1, size);
      return r;
    }
  }
  out += ']';
  return http::Response::json(200, std::move(out));
}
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
  } else if constexpr (detail::is_record_list<D>::value) {
    return detail::json_list(D(std::forward<R>(reply)));
  } else {
    return http::Response::json(200, json::encode(reply));
  }
}

// Whether a reply of type T may be a list of any length rather than one
// record (whose texts are bounded): such a handler waits for its turn among
// the answers being built before it runs (http::Request::build_turn). A
// response the handler builds itself (the socket upgrade) is not one.
// Decided from the type alone: a described record is large when any of its
// members may be.
template <class T>
constexpr bool may_answer_large();

namespace detail {
template <class T>
constexpr bool any_member_large() {
  bool large = false;
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_any_access |
                                                                    boost::describe::mod_inherited>>(
      [&](auto m) {
        using M = std::remove_cvref_t<decltype(std::declval<T&>().*m.pointer)>;
        if constexpr (!std::is_same_v<M, T>) large = large || may_answer_large<M>();
      });
  return large;
}
}  // namespace detail

template <class T>
constexpr bool may_answer_large() {
  using D = std::remove_cvref_t<T>;
  if constexpr (detail::is_result<D>::value) {
    if constexpr (std::is_void_v<typename D::value_type>) return false;
    else return may_answer_large<typename D::value_type>();
  } else if constexpr (detail::is_vector<D>::value || std::is_same_v<D, boost::json::value>) {
    return true;
  } else if constexpr (json::detail::is_optional<D>::value) {  // std::optional, Omittable, Patch
    return may_answer_large<typename D::value_type>();
  } else if constexpr (detail::is_with_cookie<D>::value || detail::is_created<D>::value) {
    return may_answer_large<decltype(std::declval<D&>().value)>();
  } else if constexpr (detail::is_one_of<D>::value) {
    return may_answer_large<std::variant_alternative_t<0, decltype(D::reply)>>() ||
           may_answer_large<std::variant_alternative_t<1, decltype(D::reply)>>();
  } else if constexpr (boost::describe::has_describe_members<D>::value) {
    return detail::any_member_large<D>();
  } else {
    return false;
  }
}

}  // namespace davrel::web
