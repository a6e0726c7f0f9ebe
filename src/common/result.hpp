#pragma once
// A small value-or-error type. Failures travel as values through the
// request frame; nothing is thrown across a coroutine boundary.
#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace davrel {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::decay_t<U>, Result> &&
                                 !std::is_same_v<std::decay_t<U>, Unexpected<E>>,
                             int> = 0>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
  Result(Unexpected<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
  Result(Unexpected<G> e) : err_(std::in_place, std::move(e.error)) {}

  bool has_value() const noexcept { return !err_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value()); }

  E& error() & { assert(!has_value()); return *err_; }
  const E& error() const& { assert(!has_value()); return *err_; }
  E&& error() && { assert(!has_value()); return std::move(*err_); }

 private:
  std::optional<E> err_;
};

}  // namespace davrel
