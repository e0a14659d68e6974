// The exact decimal text of a digit string with a sign and a scale, shared
// by the number formatters (see values.h for the form); not installed.
#pragma once

#include <cstddef>

namespace trolvane::values::detail {

inline char* Zeros(char* o, std::size_t k) {
  for (; k > 0; --k) *o++ = '0';
  return o;
}

// Lays out D digits (leading zeros included, z of them) with the sign and
// scale as the header describes, writing exactly the text's bytes (no wide
// stores past it, no library calls for these few bytes).
// write(a, b, o) writes digits [a, b) at o.
template <class Write>
inline int Compose(std::size_t D, std::size_t z, bool negative, int scale, char* out,
                   Write write) {
  char* o = out;
  if (z >= D) {  // zero: no sign
    *o++ = '0';
    if (scale > 0) {
      *o++ = '.';
      o = Zeros(o, static_cast<std::size_t>(scale));
    }
    return static_cast<int>(o - out);
  }
  if (negative) *o++ = '-';
  if (scale <= 0) {
    write(z, D, o);
    o = Zeros(o + (D - z), static_cast<std::size_t>(-scale));
    return static_cast<int>(o - out);
  }
  const std::size_t s = static_cast<std::size_t>(scale);
  const std::size_t whole = D > s ? D - s : 0;  // digits before the point
  if (z < whole) {
    write(z, whole, o);
    o += whole - z;
  } else {
    *o++ = '0';
  }
  *o++ = '.';
  if (s > D) o = Zeros(o, s - D);
  write(whole, D, o);
  o += D - whole;
  return static_cast<int>(o - out);
}

}  // namespace trolvane::values::detail
