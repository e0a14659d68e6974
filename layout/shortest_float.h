// The shortest decimal digits of a COMP-1 or COMP-2 value, HFP or IEEE,
// found with exact integer arithmetic; FormatFloat lays them out as text.
// Internal to layout/; not installed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trolvane/values.h"

namespace trolvane::values::detail {

// The value is -0.d1 .. dn * 10^k when negative, else 0.d1 .. dn * 10^k;
// count is n, 0 for a zero (k is then 0).
struct ShortestDecimal {
  bool negative;
  int k;
  int count;
  char digits[24];
};

// The fewest digits that read back as the n bytes at p (n = 4 or 8) in
// format f, of those the closest to them, as FormatFloat describes. False
// for IEEE NaN and infinities, and for any other n.
bool ShortestFloat(const std::uint8_t* p, std::size_t n, FloatFormat f, ShortestDecimal& out);

}  // namespace trolvane::values::detail
