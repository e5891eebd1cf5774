#include "utils_config/wide_int.hpp"

#include <gtest/gtest.h>

namespace utils_config {
namespace {

Magnitude fromDecimal(std::string_view digits) {
  Magnitude m;
  EXPECT_TRUE(m.appendDigits(digits, 10)) << digits;
  return m;
}

TEST(WideInt, SumsCarryWhenALimbComesToExactlyOneBillion) {
  // Limbs hold nine decimal digits. The reader always multiplies after its
  // last sum, which would hide a limb left at 10^9; decimal() shows it.
  struct Case {
    const char* a;
    const char* b;
    const char* sum;
  } cases[] = {
      {"60", "999999999999999999940", "1000000000000000000000"},                              // into the wider one's limbs
      {"999999999999999999999999940", "60", "1000000000000000000000000000"},                  // out of the top limb
      {"1000000000000000000020", "999999999980", "1000000001000000000000"},                   // wide and 64-bit
      {"18446744073709551600", "1000290448400", "18446745074000000000"},                      // 64-bit sum overflows
      {"999999999999999999998", "1", "999999999999999999999"},                                // one short: no carry
      {"999999999999999999999", "1", "1000000000000000000000"},
  };
  for (const auto& c : cases) {
    for (auto [x, y] : {std::pair{c.a, c.b}, std::pair{c.b, c.a}}) {
      SCOPED_TRACE(std::string(x) + " + " + y);
      Magnitude sum = fromDecimal(x);
      sum.add(fromDecimal(y));
      EXPECT_EQ(sum.decimal(), c.sum);
    }
  }
}

}  // namespace
}  // namespace utils_config
