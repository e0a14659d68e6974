// Test-side exact reader of decimal text into HFP and IEEE floats: the text
// is taken as an exact fraction (a plain bignum) and rounded to the nearest
// value of the format, ties to even. Slow and simple on purpose: it is the
// reference the float formatter's output must read back through.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "trolvane/values.h"

namespace float_reader {

// Unsigned bignum, 32-bit limbs, least significant first, no leading zeros.
struct Nat {
  std::vector<std::uint32_t> w;

  static Nat Of(std::uint64_t v) {
    Nat a;
    while (v) a.w.push_back(static_cast<std::uint32_t>(v)), v >>= 32;
    return a;
  }
  bool Zero() const { return w.empty(); }
  int Bits() const {
    if (w.empty()) return 0;
    int b = 32 * static_cast<int>(w.size() - 1);
    for (std::uint32_t t = w.back(); t; t >>= 1) ++b;
    return b;
  }
  void MulAdd(std::uint32_t m, std::uint32_t add) {
    std::uint64_t carry = add;
    for (auto& x : w) {
      const std::uint64_t t = std::uint64_t{x} * m + carry;
      x = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    if (carry) w.push_back(static_cast<std::uint32_t>(carry));
  }
  void Shl(int bits) {
    if (w.empty()) return;
    const int limbs = bits / 32, r = bits % 32;
    if (r) {
      std::uint32_t carry = 0;
      for (auto& x : w) {
        const std::uint32_t t = x;
        x = t << r | carry;
        carry = t >> (32 - r);
      }
      if (carry) w.push_back(carry);
    }
    w.insert(w.begin(), static_cast<std::size_t>(limbs), 0u);
  }
  void Shr1() {
    for (std::size_t i = 0; i < w.size(); ++i)
      w[i] = w[i] >> 1 | (i + 1 < w.size() ? w[i + 1] << 31 : 0u);
    while (!w.empty() && w.back() == 0) w.pop_back();
  }
  friend int Cmp(const Nat& a, const Nat& b) {
    if (a.w.size() != b.w.size()) return a.w.size() < b.w.size() ? -1 : 1;
    for (std::size_t i = a.w.size(); i-- > 0;)
      if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
    return 0;
  }
  void Sub(const Nat& b) {  // *this >= b
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < w.size(); ++i) {
      std::int64_t t = std::int64_t{w[i]} - (i < b.w.size() ? b.w[i] : 0) - borrow;
      borrow = t < 0;
      w[i] = static_cast<std::uint32_t>(t + (borrow << 32));
    }
    while (!w.empty() && w.back() == 0) w.pop_back();
  }
};

// num / den rounded to an integer, half to even; tie reports an exact half.
// The quotient must be below 2^62.
inline std::uint64_t RoundDiv(Nat num, const Nat& den, bool& tie) {
  std::uint64_t q = 0;
  Nat d = den;
  d.Shl(62);
  for (int i = 62; i >= 0; --i) {
    if (Cmp(num, d) >= 0) num.Sub(d), q |= std::uint64_t{1} << i;
    d.Shr1();
  }
  Nat twice = num;
  twice.Shl(1);
  const int c = Cmp(twice, den);
  tie = c == 0;
  if (c > 0 || (c == 0 && (q & 1))) ++q;
  return q;
}

struct Result {
  bool ok = false;      // a well-formed text whose value the format holds
  bool tie = false;     // the text lies exactly halfway between two values
  std::uint64_t bits = 0;
};

// Reads [-]digits[.digits][(E|e)[+|-]digits] as a float of n bytes (4, 8).
inline Result Read(std::string_view t, trolvane::values::FloatFormat f, std::size_t n) {
  Result res;
  std::size_t i = 0;
  const bool neg = i < t.size() && t[i] == '-';
  if (neg) ++i;
  Nat num;
  int exp10 = 0, digits = 0;
  bool point = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      num.MulAdd(10, static_cast<std::uint32_t>(c - '0'));
      ++digits;
      if (point) --exp10;
    } else {
      break;
    }
  }
  if (digits == 0) return res;
  if (i < t.size() && (t[i] == 'E' || t[i] == 'e')) {
    ++i;
    bool eneg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) eneg = t[i++] == '-';
    int x = 0, xd = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9' && x < 100000; ++i, ++xd) x = x * 10 + (t[i] - '0');
    if (xd == 0) return res;
    exp10 += eneg ? -x : x;
  }
  if (i != t.size()) return res;
  Nat den = Nat::Of(1);
  for (; exp10 > 0; --exp10) num.MulAdd(10, 0);
  for (; exp10 < 0; ++exp10) den.MulAdd(10, 0);
  const int top = 8 * static_cast<int>(n) - 1;
  res.ok = true;
  if (num.Zero()) return res;
  // t2 = floor(log2(num / den)).
  int t2 = num.Bits() - den.Bits();
  {
    Nat a = num, b = den;
    if (t2 >= 0) b.Shl(t2); else a.Shl(-t2);
    if (Cmp(a, b) < 0) --t2;
  }
  // value * 2^sh rounded, for an integer q = -sh.
  auto scaled = [&](int sh, bool& tie) {
    Nat a = num, b = den;
    if (sh >= 0) a.Shl(sh); else b.Shl(-sh);
    return RoundDiv(a, b, tie);
  };
  const std::uint64_t sign = neg ? std::uint64_t{1} << top : 0;
  if (f == trolvane::values::FloatFormat::Hfp) {
    const int fb = n == 4 ? 24 : 56;
    // 16^(c-65) <= v < 16^(c-64); below c = 0 the fraction is unnormalised.
    int c = (t2 >= 0 ? t2 / 4 : -((-t2 + 3) / 4)) + 65;
    if (c < 0) c = 0;
    if (c > 127) return res.ok = false, res;
    std::uint64_t F = scaled(fb - 4 * (c - 64), res.tie);
    if (F == std::uint64_t{1} << fb) {
      F >>= 4;
      if (++c > 127) return res.ok = false, res;
    }
    if (F == 0) return res;
    res.bits = sign | std::uint64_t(c) << fb | F;
    return res;
  }
  const int fb = n == 4 ? 23 : 52;
  const int bias = n == 4 ? 127 : 1023;
  const int emin = 1 - bias, emax = bias;
  int e = t2 < emin ? emin : t2;
  std::uint64_t F = scaled(fb - e, res.tie);
  if (F == std::uint64_t{1} << (fb + 1)) F >>= 1, ++e;
  if (e > emax) return res.ok = false, res;
  if (F == 0) return res;
  if (F < std::uint64_t{1} << fb) {
    res.bits = sign | F;
  } else {
    res.bits = sign | std::uint64_t(e + bias) << fb | (F - (std::uint64_t{1} << fb));
  }
  return res;
}

// The bits every encoding of the same HFP value shares: the fraction
// shifted up as far as the characteristic allows, zero as all zeros.
inline std::uint64_t CanonicalHfp(std::uint64_t bits, std::size_t n) {
  const int fb = n == 4 ? 24 : 56;
  const int top = 8 * static_cast<int>(n) - 1;
  std::uint64_t F = bits & ((std::uint64_t{1} << fb) - 1);
  int c = static_cast<int>(bits >> fb & 0x7F);
  if (F == 0) return 0;
  while (F < std::uint64_t{1} << (fb - 4) && c > 0) F <<= 4, --c;
  return (bits & std::uint64_t{1} << top) | std::uint64_t(c) << fb | F;
}

}  // namespace float_reader
