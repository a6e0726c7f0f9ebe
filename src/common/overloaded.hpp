#pragma once
// An overload set made of lambdas, for std::visit over a variant:
//
//   std::visit(Overloaded{[](const A& a) { … }, [](const B& b) { … }}, v);
//
// Every alternative needs a lambda that names it, alone or in a group
// (`[](OneOf<C, D> auto& m) { … }`): an alternative added later without one
// fails to compile instead of falling into a catch-all.
#include <concepts>
#include <type_traits>

namespace davrel {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// T is one of Ts (cv-qualifiers and references removed).
template <class T, class... Ts>
concept OneOf = (std::same_as<std::remove_cvref_t<T>, Ts> || ...);

}  // namespace davrel
