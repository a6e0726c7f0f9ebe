#pragma once
// Two fixed ids, as text and typed, for the tests of message bytes.
#include <string>

#include "common/uuid.hpp"

namespace davrel::realtime::sample {

inline const std::string kV = "8a1b7e1c-2f3d-4e5f-8a9b-0c1d2e3f4a5b";
inline const std::string kT = "1b2c3d4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e";

template <class Id>
Id id_of(const std::string& text) {
  return Id(*Uuid::parse(text));
}

}  // namespace davrel::realtime::sample
