#pragma once
// 128-bit identifiers, written as lower-case hyphenated text.
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace davrel {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Accepts the hyphenated 36-character form (either letter case), the
  // 32-digit simple form, and the braced and urn:uuid: forms.
  static std::optional<Uuid> parse(std::string_view text);
  // A random version-4 UUID from the system's secure random source.
  static Uuid random_v4();

  std::string to_string() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  bool is_nil() const;

  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

// Strongly typed identifiers: a UserId cannot be passed where a VantleId is
// expected. `Tag` is any distinct type.
template <class Tag>
class Id {
 public:
  Id() = default;
  explicit Id(Uuid u) : u_(u) {}
  const Uuid& uuid() const { return u_; }
  std::string to_string() const { return u_.to_string(); }
  auto operator<=>(const Id&) const = default;

 private:
  Uuid u_;
};

}  // namespace davrel

template <>
struct std::hash<davrel::Uuid> {
  size_t operator()(const davrel::Uuid& u) const noexcept {
    uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) a = (a << 8) | u.bytes()[i];
    for (int i = 8; i < 16; ++i) b = (b << 8) | u.bytes()[i];
    return std::hash<uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ULL));
  }
};
template <class Tag>
struct std::hash<davrel::Id<Tag>> {
  size_t operator()(const davrel::Id<Tag>& id) const noexcept { return std::hash<davrel::Uuid>{}(id.uuid()); }
};
