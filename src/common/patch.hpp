#pragma once
// A request field with three meanings, for PATCH bodies where null is not
// the same as leaving the field out: absent keeps the stored value, null
// clears it, a value replaces it.
#include <optional>
#include <utility>

namespace davrel {

template <class T>
class Patch {
 public:
  using value_type = T;

  Patch() = default;  // absent
  Patch(T v) : state_(State::value), v_(std::move(v)) {}
  static Patch null() {
    Patch p;
    p.state_ = State::null;
    return p;
  }

  // The request named the field (with a value or with null).
  bool given() const noexcept { return state_ != State::absent; }
  bool is_null() const noexcept { return state_ == State::null; }
  bool has_value() const noexcept { return state_ == State::value; }

  const T& operator*() const& { return *v_; }
  const T* operator->() const { return &*v_; }
  // The value, or nullopt when null or absent.
  const std::optional<T>& optional() const& { return v_; }

  void set_null() {
    state_ = State::null;
    v_.reset();
  }
  template <class... A>
  T& emplace(A&&... a) {
    state_ = State::value;
    return v_.emplace(std::forward<A>(a)...);
  }

  friend bool operator==(const Patch&, const Patch&) = default;

 private:
  enum class State { absent, null, value };
  State state_ = State::absent;
  std::optional<T> v_;
};

}  // namespace davrel
