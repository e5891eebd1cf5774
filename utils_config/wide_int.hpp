#pragma once
// Integers beyond the 64-bit range. YAML integers have no size limit, and
// configuration files do hold such numbers (a SIM card's 20-digit ICCID):
// they are kept exactly, as their decimal digits, so that their text form, a
// reference to them and a saved file carry every digit.
//
// Their size is bounded by kMaxIntegerDigits, which keeps the conversions
// from binary, octal, hexadecimal and sexagesimal notation (quadratic in the
// number of digits) far below a millisecond per integer, whatever the file.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace utils_config {

// The most decimal digits an integer may have: as many as Python reads by
// default, far beyond any identifier or address a configuration holds.
inline constexpr std::size_t kMaxIntegerDigits = 4300;

// An integer that no std::int64_t can hold: its decimal digits, "-" first
// when it is negative, no leading zero.
struct WideInt {
  std::string decimal;
  bool negative() const { return !decimal.empty() && decimal.front() == '-'; }
  bool operator==(const WideInt&) const = default;
};

// A non-negative integer of any size (up to kMaxIntegerDigits decimal
// digits), built from digits in a base. Values that fit into 64 bits, nearly
// all that a file holds, are built without allocating.
class Magnitude {
 public:
  Magnitude() = default;
  explicit Magnitude(std::uint64_t value) : small_(value) {}

  // Appends `digits` (0-9, a-f, A-F) in `base` (2 to 16): the value becomes
  // value * base^n + digits. False, with the value unspecified, for a digit
  // that the base does not have. ValueError past kMaxIntegerDigits.
  bool appendDigits(std::string_view digits, unsigned base);
  // value * factor + addend. ValueError past kMaxIntegerDigits.
  void mulAdd(std::uint32_t factor, std::uint32_t addend);
  void add(const Magnitude& other);

  // The value when it fits into 64 bits.
  std::optional<std::uint64_t> toUint64() const;
  // Its decimal digits ("0" for zero).
  std::string decimal() const;

 private:
  void widen();
  void checkSize() const;
  std::uint64_t small_ = 0;           // the value while limbs_ is empty
  std::vector<std::uint32_t> limbs_;  // base 10^9, least significant first, once the value passes 64 bits
};

// The order of two integers in canonical decimal form ("-?[1-9][0-9]*" or "0").
std::strong_ordering compareDecimal(std::string_view a, std::string_view b);

// The exact decimal form of a finite double that has no fraction (1e20 gives
// "100000000000000000000").
std::string integralDoubleDecimal(double d);

}  // namespace utils_config
