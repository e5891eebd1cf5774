/*
 * Implements Magnitude, an unsigned integer that stays in one 64-bit word until an operation
 * overflows it and then moves into base-10^9 limbs. It also provides the decimal helpers
 * compareDecimal and integralDoubleDecimal. appendDigits feeds digit chunks to mulAdd, which works
 * on small_ while it can and widens otherwise, and add does the same. Each operation that ends on
 * limbs calls checkSize, which throws past kMaxIntegerDigits digits. Base 10^9 makes decimal() a
 * concatenation of nine-digit groups.
 */
#include "utils_config/wide_int.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "utils_base/errors.hpp"

namespace utils_config {

namespace {

constexpr std::uint32_t kLimbBase = 1'000'000'000;
constexpr std::size_t kLimbDigits = 9;

unsigned digitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  // 99 is above every allowed base, so any other character fails the base test in appendDigits.
  return 99;
}

std::size_t decimalDigits(std::uint32_t limb) {
  std::size_t n = 1;
  while (limb >= 10) limb /= 10, ++n;
  return n;
}

}  // namespace

void Magnitude::widen() {
  // Splits small_ into base-10^9 limbs, least significant first; a zero small_ leaves limbs_
  // empty.
  for (std::uint64_t v = small_; v != 0; v /= kLimbBase) limbs_.push_back(static_cast<std::uint32_t>(v % kLimbBase));
  small_ = 0;
}

void Magnitude::checkSize() const {
  // limbs_ must be non-empty here. Each lower limb counts nine digits plus the digits of the top
  // limb, e.g. limbs 5 and 1 hold 1000000005, which is 9 + 1 = 10 digits.
  std::size_t digits = (limbs_.size() - 1) * kLimbDigits + decimalDigits(limbs_.back());
  if (digits > kMaxIntegerDigits)
    throw utils_base::ValueError("integer of more than " + std::to_string(kMaxIntegerDigits) + " decimal digits");
}

void Magnitude::mulAdd(std::uint32_t factor, std::uint32_t addend) {
  if (limbs_.empty()) {
    std::uint64_t v = 0;
    // The value stays in small_ while value * factor + addend fits 64 bits. On overflow v is
    // discarded and the step is redone on limbs.
    if (!__builtin_mul_overflow(small_, std::uint64_t{factor}, &v) && !__builtin_add_overflow(v, std::uint64_t{addend}, &v)) {
      small_ = v;
      return;
    }
    widen();
  }
  std::uint64_t carry = addend;
  for (std::uint32_t& limb : limbs_) {
    // A limb below 10^9 times a 32-bit factor, plus the carry, stays within 64 bits.
    std::uint64_t v = std::uint64_t{limb} * factor + carry;
    limb = static_cast<std::uint32_t>(v % kLimbBase);
    carry = v / kLimbBase;
  }
  for (; carry != 0; carry /= kLimbBase) limbs_.push_back(static_cast<std::uint32_t>(carry % kLimbBase));
  checkSize();
}

bool Magnitude::appendDigits(std::string_view digits, unsigned base) {
  // Several digits at a time: one pass over the limbs per chunk, not per digit.
  std::uint32_t factor = 1, chunk = 0;
  for (char c : digits) {
    unsigned d = digitValue(c);
    if (d >= base) return false;
    // Flushes before factor * base could pass 32 bits. Base 10 flushes at factor 10^9, giving
    // nine-digit chunks, and base 16 at 16^7 = 268435456, giving seven-digit chunks.
    if (factor > UINT32_MAX / base) {
      mulAdd(factor, chunk);
      factor = 1, chunk = 0;
    }
    factor *= base;
    chunk = chunk * base + d;
  }
  // A factor of 1 means no digit is pending, as with empty digits.
  if (factor != 1) mulAdd(factor, chunk);
  return true;
}

void Magnitude::add(const Magnitude& other) {
  std::uint64_t sum = 0;
  if (limbs_.empty() && other.limbs_.empty() && !__builtin_add_overflow(small_, other.small_, &sum)) {
    small_ = sum;
    return;
  }
  Magnitude wideOther = other;
  if (limbs_.empty()) widen();
  if (wideOther.limbs_.empty()) wideOther.widen();
  const std::vector<std::uint32_t>& addend = wideOther.limbs_;
  if (limbs_.size() < addend.size()) limbs_.resize(addend.size(), 0);
  std::uint32_t carry = 0;
  for (std::size_t i = 0; i < limbs_.size(); ++i) {
    // Each sum is at most 2 * (10^9 - 1) + 1, which fits 32 bits and carries at most 1.
    std::uint32_t v = limbs_[i] + carry + (i < addend.size() ? addend[i] : 0);
    carry = v >= kLimbBase ? 1 : 0;
    limbs_[i] = v - carry * kLimbBase;
  }
  if (carry) limbs_.push_back(carry);
  checkSize();
}

std::optional<std::uint64_t> Magnitude::toUint64() const {
  if (limbs_.empty()) return small_;
  return std::nullopt;  // limbs only hold what passed 64 bits
}

std::string Magnitude::decimal() const {
  if (limbs_.empty()) return std::to_string(small_);
  std::string out = std::to_string(limbs_.back());
  char buf[16];
  for (auto it = limbs_.rbegin() + 1; it != limbs_.rend(); ++it) {
    // Lower limbs are zero-padded to nine digits and only the top limb is written bare, so the
    // result has no leading zero.
    std::snprintf(buf, sizeof buf, "%09u", static_cast<unsigned>(*it));
    out += buf;
  }
  return out;
}

std::strong_ordering compareDecimal(std::string_view a, std::string_view b) {
  bool aNegative = a.starts_with('-'), bNegative = b.starts_with('-');
  if (aNegative != bNegative) return aNegative ? std::strong_ordering::less : std::strong_ordering::greater;
  if (aNegative) {
    a.remove_prefix(1);
    b.remove_prefix(1);
  }
  // In canonical form a longer string is the larger magnitude, and equal lengths compare digit by
  // digit. E.g. "-12" against "-3": 2 digits beat 1, so 12 > 3, and the sign turns this into less.
  std::strong_ordering magnitude = a.size() != b.size() ? a.size() <=> b.size() : a.compare(b) <=> 0;
  return aNegative ? 0 <=> magnitude : magnitude;
}

std::string integralDoubleDecimal(double d) {
  int exponent = 0;
  double fraction = std::frexp(std::fabs(d), &exponent);  // |d| = fraction * 2^exponent
  // fraction lies in [0.5, 1), so scaling by 2^53 gives the 53-bit significand exactly. E.g. 3.0
  // gives 0.75 with exponent 2, so shift is -51 and 0.75 * 2^53 >> 51 = 3.
  auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  int shift = exponent - 53;
  if (shift < 0) {
    mantissa = shift <= -64 ? 0 : mantissa >> -shift;  // the bits shifted out are zero: d has no fraction
    shift = 0;
  }
  Magnitude m(mantissa);
  // Multiplies by 2^shift in steps of at most 2^31, the largest power of two that mulAdd's 32-bit
  // factor takes. 1e20 has exponent 67, so its shift of 14 takes one step.
  for (; shift > 0; shift -= std::min(shift, 31)) m.mulAdd(std::uint32_t{1} << std::min(shift, 31), 0);
  std::string digits = m.decimal();
  // Zero, -0.0 included, gives "0" without a sign.
  return d < 0 && digits != "0" ? "-" + digits : digits;
}

}  // namespace utils_config
