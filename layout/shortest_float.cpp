// The shortest digits of a float: the value is turned into v = f * 2^e (f
// an integer) with the gaps to its neighbours in its own format, then
// Burger and Dybvig's free-format digit generation finds the shortest
// digits strictly (HFP) or, for IEEE with an even f, inclusively (the
// round-half-even readers) inside the rounding interval, the last digit the
// closest. All arithmetic is exact: u128 when the numbers are small, else a
// fixed-size bignum.

#include "shortest_float.h"

#ifndef __SIZEOF_INT128__
#error "the float formatter needs unsigned __int128 (GCC or Clang)"
#endif

namespace trolvane::values {
namespace {

__extension__ typedef unsigned __int128 u128;


struct Binary {
  bool negative;
  std::uint64_t f;   // 0 for zero
  int e;
  int ratio;         // upper gap / lower gap: 1, 2 (IEEE power of two) or 16 (HFP)
  bool inclusive;    // a text exactly on the interval's edge reads back as v
};

bool DecodeFloat(const std::uint8_t* p, std::size_t n, FloatFormat fmt, Binary& b) {
  std::uint64_t bits = 0;
  if (n != 4 && n != 8) return false;
  for (std::size_t i = 0; i < n; ++i) bits = bits << 8 | p[i];
  b.negative = p[0] & 0x80;
  b.ratio = 1;
  if (fmt == FloatFormat::Hfp) {
    // HFP: 7-bit characteristic c (excess 64, base 16), fraction F of 24 or
    // 56 bits: v = F * 2^-fb * 16^(c-64). Unnormalised forms are shifted up
    // as far as c allows; what stays below at c = 0 is like IEEE's
    // subnormals (an even spacing). The lower neighbour of the smallest
    // normalised fraction is 16 times closer than the upper one.
    const int fb = n == 4 ? 24 : 56;
    int c = static_cast<int>(bits >> (fb + 0) & 0x7F);
    std::uint64_t F = bits & ((std::uint64_t{1} << fb) - 1);
    b.inclusive = false;
    if (F == 0) {
      b.f = 0;
      b.e = 0;
      return true;
    }
    const std::uint64_t low = std::uint64_t{1} << (fb - 4);
    while (F < low && c > 0) F <<= 4, --c;
    b.f = F;
    b.e = 4 * (c - 64) - fb;
    if (F == low && c > 0) b.ratio = 16;
    return true;
  }
  const int fb = n == 4 ? 23 : 52;
  const int eb = n == 4 ? 8 : 11;
  const int bias = (1 << (eb - 1)) - 1;
  const int ex = static_cast<int>(bits >> fb & ((1u << eb) - 1));
  const std::uint64_t frac = bits & ((std::uint64_t{1} << fb) - 1);
  if (ex == (1 << eb) - 1) return false;  // infinity, NaN
  b.inclusive = (frac & 1) == 0;
  if (ex == 0) {
    b.f = frac;
    b.e = 1 - bias - fb;
  } else {
    b.f = frac | std::uint64_t{1} << fb;
    b.e = ex - bias - fb;
    if (frac == 0 && ex > 1) b.ratio = 2;
  }
  return true;
}

// Unsigned integers of up to kLimbs 32-bit limbs, least significant first.
constexpr int kLimbs = 40;  // 1280 bits: IEEE double's extremes need about 1090
struct Big {
  std::uint32_t w[kLimbs];
  int n;  // limbs in use; w[n-1] != 0, n = 0 for zero
};

inline void BigSet(Big& a, std::uint64_t v) {
  a.w[0] = static_cast<std::uint32_t>(v);
  a.w[1] = static_cast<std::uint32_t>(v >> 32);
  a.n = v == 0 ? 0 : a.w[1] ? 2 : 1;
}

inline void BigMulSmall(Big& a, std::uint32_t m) {
  std::uint64_t carry = 0;
  for (int i = 0; i < a.n; ++i) {
    const std::uint64_t t = std::uint64_t{a.w[i]} * m + carry;
    a.w[i] = static_cast<std::uint32_t>(t);
    carry = t >> 32;
  }
  if (carry) a.w[a.n++] = static_cast<std::uint32_t>(carry);
}

inline void BigShiftLeft(Big& a, int bits) {
  if (a.n == 0 || bits == 0) return;
  const int limbs = bits / 32, r = bits % 32;
  if (r) {
    std::uint32_t carry = 0;
    for (int i = 0; i < a.n; ++i) {
      const std::uint32_t x = a.w[i];
      a.w[i] = x << r | carry;
      carry = x >> (32 - r);
    }
    if (carry) a.w[a.n++] = carry;
  }
  if (limbs) {
    for (int i = a.n - 1; i >= 0; --i) a.w[i + limbs] = a.w[i];
    for (int i = 0; i < limbs; ++i) a.w[i] = 0;
    a.n += limbs;
  }
}

inline void BigMulPow10(Big& a, int k) {
  for (; k >= 9; k -= 9) BigMulSmall(a, 1000000000u);
  constexpr std::uint32_t kPow10[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  if (k > 0) BigMulSmall(a, kPow10[k]);
}

inline int BigCompare(const Big& a, const Big& b) {
  if (a.n != b.n) return a.n < b.n ? -1 : 1;
  for (int i = a.n - 1; i >= 0; --i)
    if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
  return 0;
}

inline void BigSub(Big& a, const Big& b) {  // a >= b
  std::int64_t borrow = 0;
  for (int i = 0; i < a.n; ++i) {
    std::int64_t t = static_cast<std::int64_t>(a.w[i]) - (i < b.n ? b.w[i] : 0) - borrow;
    borrow = t < 0;
    a.w[i] = static_cast<std::uint32_t>(t + (borrow << 32));
  }
  while (a.n > 0 && a.w[a.n - 1] == 0) --a.n;
}

inline void BigAdd(Big& out, const Big& a, const Big& b) {
  const int n = a.n > b.n ? a.n : b.n;
  std::uint64_t carry = 0;
  for (int i = 0; i < n; ++i) {
    const std::uint64_t t = std::uint64_t{i < a.n ? a.w[i] : 0u} + (i < b.n ? b.w[i] : 0u) + carry;
    out.w[i] = static_cast<std::uint32_t>(t);
    carry = t >> 32;
  }
  out.n = n;
  if (carry) out.w[out.n++] = static_cast<std::uint32_t>(carry);
}

inline int BigBits(const Big& a) {
  if (a.n == 0) return 0;
  int b = 32 * (a.n - 1);
  for (std::uint32_t t = a.w[a.n - 1]; t; t >>= 1) ++b;
  return b;
}

inline u128 BigToU128(const Big& a) {
  u128 v = 0;
  for (int i = a.n - 1; i >= 0; --i) v = v << 32 | a.w[i];
  return v;
}

// The operations of the digit loop below, on u128 and on the bignum.
struct Small {
  u128 v;
};
inline void MulSmall(Small& a, std::uint32_t m) { a.v *= m; }
inline int Compare(const Small& a, const Small& b) { return a.v < b.v ? -1 : a.v > b.v ? 1 : 0; }
inline void Add(Small& out, const Small& a, const Small& b) { out.v = a.v + b.v; }
inline void MulSmall(Big& a, std::uint32_t m) { BigMulSmall(a, m); }
inline int Compare(const Big& a, const Big& b) { return BigCompare(a, b); }
inline void Add(Big& out, const Big& a, const Big& b) { BigAdd(out, a, b); }

// Divides r (< 10 s) by the fixed s, leaving the remainder in r.
// u128: the quotient estimated in double precision, biased up by more than
// the rounding errors (at most 2^-51 relatively) so that it is never below
// the true one, and lowered by one where it is above; the bignum: 8s, 4s,
// 2s and s subtracted where they fit.
inline double ToDouble(u128 v) {
  return static_cast<double>(static_cast<std::uint64_t>(v >> 64)) * 18446744073709551616.0 +
         static_cast<double>(static_cast<std::uint64_t>(v));
}

struct SmallDivider {
  u128 s;
  double inv;
  explicit SmallDivider(const Small& d) : s(d.v), inv(1.0 / ToDouble(d.v) * (1.0 + 0x1p-49)) {}
  int operator()(Small& r) const {
    int d = static_cast<int>(ToDouble(r.v) * inv);
    if (d > 9) d = 9;
    u128 t = s * static_cast<unsigned>(d);
    if (t > r.v) t -= s, --d;
    r.v -= t;
    if (r.v >= s) r.v -= s, ++d;  // not reached with the bias: a guard
    return d;
  }
};

struct BigDivider {
  const Big& s;
  Big s2, s4, s8;
  explicit BigDivider(const Big& d) : s(d), s2(d), s4(d), s8(d) {
    BigShiftLeft(s2, 1);
    BigShiftLeft(s4, 2);
    BigShiftLeft(s8, 3);
  }
  int operator()(Big& r) const {
    int d = 0;
    if (BigCompare(r, s8) >= 0) BigSub(r, s8), d = 8;
    if (BigCompare(r, s4) >= 0) BigSub(r, s4), d += 4;
    if (BigCompare(r, s2) >= 0) BigSub(r, s2), d += 2;
    if (BigCompare(r, s) >= 0) BigSub(r, s), d += 1;
    return d;
  }
};

inline SmallDivider MakeDivider(const Small& s) { return SmallDivider(s); }
inline BigDivider MakeDivider(const Big& s) { return BigDivider(s); }

// Digit generation: v / 10^k = r / s < 1, the interval's half-gaps m_minus / s
// and m_plus / s (times 10^k). Writes the digits, returns how many.
template <class N>
int GenerateDigits(N r, N s, N m_minus, N m_plus, bool inclusive, char* digits) {
  const auto divide = MakeDivider(s);
  N t;
  int nd = 0;
  for (;;) {
    MulSmall(r, 10);
    MulSmall(m_minus, 10);
    MulSmall(m_plus, 10);
    int d = divide(r);  // r / s (at most 9), r %= s
    const int lo = Compare(r, m_minus);
    Add(t, r, m_plus);
    const int hi = Compare(t, s);
    const bool low_ok = inclusive ? lo <= 0 : lo < 0;
    const bool high_ok = inclusive ? hi >= 0 : hi > 0;
    if (!low_ok && !high_ok) {
      digits[nd++] = static_cast<char>('0' + d);
      continue;
    }
    if (low_ok && high_ok) {  // both d and d + 1 read back: the closer one
      Add(t, r, r);
      const int c = Compare(t, s);
      if (c > 0 || (c == 0 && (d & 1))) ++d;
    } else if (high_ok) {
      ++d;
    }
    digits[nd++] = static_cast<char>('0' + d);
    return nd;
  }
}

// 10^0 .. 10^38.
constexpr struct Pow10Table {
  u128 p[39];
  constexpr Pow10Table() : p() {
    p[0] = 1;
    for (int i = 1; i < 39; ++i) p[i] = p[i - 1] * 10;
  }
} kPow10;

// The shortest digits of b (f != 0): value = 0.d1 d2 ... * 10^k.
int ShortestDigits(const Binary& b, char* digits, int& k) {
  // Scaled by 2^sh so that both half-gaps are whole: v = R * 2^E,
  // lower half-gap 2^E, upper ratio * 2^E.
  const int sh = b.ratio == 1 ? 1 : b.ratio == 2 ? 2 : 5;
  const int E = b.e - sh;
  const std::uint64_t R = b.f << sh;  // f has at most 56 bits
  // k: at most ceil(log10(v)), from the position of f's top bit; raised below.
  const int top = 64 - __builtin_clzll(b.f);
  const int log2v = b.e + top - 1;  // 2^log2v <= v
  // floor(log2v * 78913 / 2^18), 78913 / 2^18 being log10(2) rounded down:
  // never above ceil(log10(v)) for |log2v| < 1200, so at most k, and at
  // most three below it (the loops below raise it).
  const std::int64_t prod = std::int64_t{log2v} * 78913;
  k = static_cast<int>(prod >= 0 ? prod >> 18 : -((-prod + (1 << 18) - 1) >> 18));

  // Numbers that fit 120 bits (moderate exponents): u128 from the start.
  {
    constexpr u128 kLimit = u128{1} << 120;
    const int rbits = top + sh;
    u128 r = R, s = 1, m = 1;
    bool fits = false;
    if (E >= 0) {
      if (E + rbits <= 120 && k >= 0 && k <= 36) {
        r <<= E;
        m <<= E;
        s = kPow10.p[k];
        fits = true;
      }
    } else if (-E <= 120) {
      if (k >= 0) {
        if (k <= 36 && (kPow10.p[k] >> (120 + E)) == 0) {
          s = kPow10.p[k] << -E;
          fits = true;
        }
      } else if (-k <= 36 && (kPow10.p[-k] >> (120 - rbits)) == 0) {
        s = u128{1} << -E;
        r *= kPow10.p[-k];
        m = kPow10.p[-k];
        fits = true;
      }
    }
    if (fits) {
      const u128 mp = m * static_cast<unsigned>(b.ratio);
      for (;;) {
        const u128 t = r + mp;
        if (b.inclusive ? t < s : t <= s) break;
        if (s >= kLimit / 10) {
          fits = false;
          break;
        }
        s *= 10;
        ++k;
      }
      if (fits) return GenerateDigits(Small{r}, Small{s}, Small{m}, Small{mp}, b.inclusive, digits);
      k = static_cast<int>(prod >= 0 ? prod >> 18 : -((-prod + (1 << 18) - 1) >> 18));
    }
  }

  Big r, s, m;
  BigSet(r, R);
  BigSet(s, 1);
  BigSet(m, 1);
  if (E >= 0) {
    BigShiftLeft(r, E);
    BigShiftLeft(m, E);
  } else {
    BigShiftLeft(s, -E);
  }
  if (k >= 0) {
    BigMulPow10(s, k);
  } else {
    BigMulPow10(r, -k);
    BigMulPow10(m, -k);
  }
  Big mp = m;
  if (b.ratio != 1) BigMulSmall(mp, static_cast<std::uint32_t>(b.ratio));
  // Raise k until r + m_plus is below s (not at it, when the edge reads back).
  for (;;) {
    Big t;
    BigAdd(t, r, mp);
    const int c = BigCompare(t, s);
    if (b.inclusive ? c < 0 : c <= 0) break;
    BigMulSmall(s, 10);
    ++k;
  }
  if (BigBits(s) <= 120)
    return GenerateDigits(Small{BigToU128(r)}, Small{BigToU128(s)}, Small{BigToU128(m)},
                          Small{BigToU128(mp)}, b.inclusive, digits);
  return GenerateDigits(r, s, m, mp, b.inclusive, digits);
}

}  // namespace

bool detail::ShortestFloat(const std::uint8_t* p, std::size_t n, FloatFormat f, ShortestDecimal& out) {
  Binary b;
  if (!DecodeFloat(p, n, f, b)) return false;
  out.negative = b.negative;
  out.k = 0;
  out.count = b.f == 0 ? 0 : ShortestDigits(b, out.digits, out.k);
  return true;
}

}  // namespace trolvane::values
