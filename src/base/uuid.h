#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace glossweave {

// A random (version 4) universally unique identifier. Its text form is the usual 8-4-4-4-12
// hexadecimal groups, upper-case unless asked otherwise.
class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil identifier (all zero).
  constexpr Uuid() = default;
  explicit constexpr Uuid(const Bytes& bytes) : bytes_(bytes) {}

  static Uuid random();
  // Reads the 8-4-4-4-12 form in either letter case; nothing for anything else.
  static std::optional<Uuid> parse(std::string_view text);

  std::string toString(bool upperCase = true) const;
  const Bytes& bytes() const { return bytes_; }
  bool isNil() const { return bytes_ == Bytes{}; }

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace glossweave

template <>
struct std::hash<glossweave::Uuid> {
  std::size_t operator()(const glossweave::Uuid& id) const noexcept;
};
