// The value formatters: exact decimal text for packed, zoned and binary
// numbers, shortest round-trip text for floats (the digits from
// shortest_float.cpp), UTF-8 for text.

#include "trolvane/values.h"

#include <bit>
#include <cstring>

#include "shortest_float.h"
#include "trolvane/detail/values.h"
#include "values_compose.h"
#include "values_vbmi.h"

#ifndef __SIZEOF_INT128__
#error "the binary formatter needs unsigned __int128 (GCC or Clang)"
#endif

namespace trolvane::values {
namespace {

using detail::Compose;
using detail::Zeros;

__extension__ typedef unsigned __int128 u128;

// The word tricks below take the byte at the lowest address as a loaded
// word's least significant one.
static_assert(std::endian::native == std::endian::little, "the word tricks assume little-endian");

// "00" .. "99".
constexpr struct DigitPairs {
  char c[200];
  constexpr DigitPairs() : c() {
    for (int i = 0; i < 100; ++i) {
      c[2 * i] = static_cast<char>('0' + i / 10);
      c[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
} kPairs;

// Packed bytes: the two digit characters of a byte, and which bytes hold a
// nibble above 9 (invalid as a digit pair).
constexpr struct PackedTable {
  char digits[256][2];
  bool bad[256];
  constexpr PackedTable() : digits(), bad() {
    for (int b = 0; b < 256; ++b) {
      digits[b][0] = static_cast<char>('0' + (b >> 4));
      digits[b][1] = static_cast<char>('0' + (b & 15));
      bad[b] = (b >> 4) > 9 || (b & 15) > 9;
    }
  }
} kPacked;

inline std::uint64_t Load8(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

using detail::LoadBig32;
using detail::LoadBigEndian;

// 8 nibbles (a 32-bit value) as 8 digit characters in string order (the
// most significant nibble in the lowest byte of the result).
inline std::uint64_t NibbleChars(std::uint32_t c) {
  std::uint64_t v = c;
  v = (v | v << 16) & 0x0000FFFF0000FFFFull;
  v = (v | v << 8) & 0x00FF00FF00FF00FFull;
  v = (v | v << 4) & 0x0F0F0F0F0F0F0F0Full;
  return __builtin_bswap64(v) | 0x3030303030303030ull;
}

// Digits a .. a+7 of packed bytes p (a + 8 <= the digit count) as 8
// characters, reading only bytes that hold them.
inline std::uint64_t PackedChunk(const std::uint8_t* p, std::size_t a) {
  const std::uint64_t w = NibbleChars(LoadBig32(p + (a >> 1)));
  if (!(a & 1)) return w;
  return w >> 8 | std::uint64_t{0x30u | (p[(a >> 1) + 4] >> 4)} << 56;
}

// Digits [a, b) of packed bytes p: digit i is nibble i, high nibble first.
// Eight at a time where there are eight, the last eight stored over the end
// of the ones before; exactly b - a bytes written.
inline void WriteNibbles(const std::uint8_t* p, std::size_t a, std::size_t b, char* o) {
  if (a >= b) return;
  if (b - a >= 8) {
    char* const start = o;
    std::size_t k = a;
    for (; k + 8 <= b; k += 8, o += 8) {
      const std::uint64_t w = PackedChunk(p, k);
      std::memcpy(o, &w, 8);
    }
    if (k < b) {
      const std::uint64_t w = PackedChunk(p, b - 8);
      std::memcpy(start + (b - a) - 8, &w, 8);
    }
    return;
  }
  if (a & 1) {
    *o++ = static_cast<char>('0' + (p[a >> 1] & 15));
    ++a;
  }
  for (; a + 2 <= b; a += 2, o += 2) std::memcpy(o, kPacked.digits[p[a >> 1]], 2);
  if (a < b) *o = static_cast<char>('0' + (p[a >> 1] >> 4));
}

// EBCDIC zoned digits [a, b) of d: the character of each byte is its low
// nibble (the sign byte's too), eight at a time where there are eight.
inline std::uint64_t ZonedChars(std::uint64_t w) {
  return (w & 0x0F0F0F0F0F0F0F0Full) | 0x3030303030303030ull;
}

inline void WriteEbcdicDigits(const std::uint8_t* d, std::size_t a, std::size_t b, char* o) {
  if (b - a >= 8) {
    char* const start = o;
    std::size_t k = a;
    for (; k + 8 <= b; k += 8, o += 8) {
      const std::uint64_t w = ZonedChars(Load8(d + k));
      std::memcpy(o, &w, 8);
    }
    if (k < b) {
      const std::uint64_t w = ZonedChars(Load8(d + b - 8));
      std::memcpy(start + (b - a) - 8, &w, 8);
    }
    return;
  }
  if (b - a >= 4) {  // two words of four that overlap
    std::uint32_t x, y;
    std::memcpy(&x, d + a, 4);
    std::memcpy(&y, d + b - 4, 4);
    x = (x & 0x0F0F0F0Fu) | 0x30303030u;
    y = (y & 0x0F0F0F0Fu) | 0x30303030u;
    std::memcpy(o, &x, 4);
    std::memcpy(o + (b - a) - 4, &y, 4);
    return;
  }
  for (std::size_t i = a; i < b; ++i) *o++ = static_cast<char>('0' | (d[i] & 15));
}

// Writes the decimal digits of v (no leading zeros, "" for 0) ending at
// end; returns the first.
inline char* WriteU64Back(std::uint64_t v, char* end) {
  while (v >= 100) {
    end -= 2;
    std::memcpy(end, kPairs.c + 2 * (v % 100), 2);
    v /= 100;
  }
  if (v >= 10) {
    end -= 2;
    std::memcpy(end, kPairs.c + 2 * v, 2);
  } else if (v > 0) {
    *--end = static_cast<char>('0' + v);
  }
  return end;
}

inline char* WriteU128Back(u128 v, char* end) {
  constexpr std::uint64_t k1e19 = 10000000000000000000ull;
  while (v > ~std::uint64_t{0}) {
    const std::uint64_t low = static_cast<std::uint64_t>(v % k1e19);
    v /= k1e19;
    char* first = WriteU64Back(low, end);
    while (first > end - 19) *--first = '0';
    end = first;
  }
  return WriteU64Back(static_cast<std::uint64_t>(v), end);
}

// Zoned bytes. EBCDIC: digit F0-F9; sign byte zone A-F with a digit low
// nibble. ASCII: digit 0x30-0x39; overpunched sign bytes.
constexpr int kNoDigit = -1;
struct ZoneSign {
  signed char digit;  // 0-9, or kNoDigit
  bool negative;
};
constexpr struct ZonedTables {
  signed char digit[2][256];      // plain digit byte -> 0-9, else kNoDigit
  char digit_char[2][256];        // plain digit byte -> '0'-'9', else 0
  ZoneSign sign[2][256];          // a byte carrying the sign in its zone
  constexpr ZonedTables() : digit(), sign() {
    for (int cs = 0; cs < 2; ++cs)
      for (int b = 0; b < 256; ++b) {
        digit[cs][b] = kNoDigit;
        digit_char[cs][b] = 0;
        sign[cs][b] = {kNoDigit, false};
      }
    for (int d = 0; d < 10; ++d) {
      digit[0][0xF0 + d] = static_cast<signed char>(d);
      digit[1][0x30 + d] = static_cast<signed char>(d);
      digit_char[0][0xF0 + d] = static_cast<char>('0' + d);
      digit_char[1][0x30 + d] = static_cast<char>('0' + d);
      for (int zone = 0xA; zone <= 0xF; ++zone)
        sign[0][zone * 16 + d] = {static_cast<signed char>(d), detail::NegativeNibble(zone)};
      sign[1][0x30 + d] = {static_cast<signed char>(d), false};
      sign[1][0x70 + d] = {static_cast<signed char>(d), true};
    }
    sign[1][static_cast<unsigned char>('{')] = {0, false};
    sign[1][static_cast<unsigned char>('}')] = {0, true};
    for (int d = 1; d <= 9; ++d) {
      sign[1]['A' + d - 1] = {static_cast<signed char>(d), false};
      sign[1]['J' + d - 1] = {static_cast<signed char>(d), true};
    }
  }
} kZoned;

// value = 0.d1 .. dn * 10^k, written as JavaScript writes numbers: plain
// decimals when -6 < k <= 21, else d1[.d2..dn]E+x / E-x with x = k - 1.
int WriteFloatText(bool negative, const char* d, int nd, int k, char* out) {
  char* o = out;
  if (negative) *o++ = '-';
  if (k > -6 && k <= 21) {
    if (k <= 0) {
      *o++ = '0';
      *o++ = '.';
      std::memset(o, '0', static_cast<std::size_t>(-k));
      o += -k;
      std::memcpy(o, d, static_cast<std::size_t>(nd));
      o += nd;
    } else if (k >= nd) {
      std::memcpy(o, d, static_cast<std::size_t>(nd));
      o += nd;
      std::memset(o, '0', static_cast<std::size_t>(k - nd));
      o += k - nd;
    } else {
      std::memcpy(o, d, static_cast<std::size_t>(k));
      o += k;
      *o++ = '.';
      std::memcpy(o, d + k, static_cast<std::size_t>(nd - k));
      o += nd - k;
    }
    return static_cast<int>(o - out);
  }
  *o++ = d[0];
  if (nd > 1) {
    *o++ = '.';
    std::memcpy(o, d + 1, static_cast<std::size_t>(nd - 1));
    o += nd - 1;
  }
  *o++ = 'E';
  int x = k - 1;
  *o++ = x < 0 ? '-' : '+';
  if (x < 0) x = -x;
  char buf[8];
  char* first = WriteU64Back(static_cast<std::uint64_t>(x), buf + sizeof buf);
  std::memcpy(o, first, static_cast<std::size_t>(buf + sizeof buf - first));
  o += buf + sizeof buf - first;
  return static_cast<int>(o - out);
}

}  // namespace

// The vector paths need AVX-512 (F, BW, VL, VBMI) and BMI2; the scalar
// code serves every other CPU, and the tests compare the two.
namespace {
#if TROLVANE_VBMI
const bool kHaveVbmi = cpu::Has(cpu::Features(TROLVANE_VBMI_FEATURES));  // set among the static initialisers
#else
constexpr bool kHaveVbmi = false;
#endif
}  // namespace

bool detail::HaveVbmi() { return kHaveVbmi; }

namespace {
inline int PackedField(const std::uint8_t* p, std::size_t n, int scale, char* out, bool vector) {
  (void)vector;  // no vector path on some targets
  if (n == 0) return kInvalid;
  if (n <= 8) {
    // In a word: a digit nibble is above 9 when its bit 3 and bit 2 or 1
    // are set; the leading zeros are the word's, less the unused places.
    const std::uint64_t x = LoadBigEndian(p, n);
    const unsigned sign = x & 15;
    const std::uint64_t digits = x >> 4;
    if (sign < 0xA || (digits & (digits << 1 | digits << 2) & 0x8888888888888888ull)) return kInvalid;
    const std::size_t D = 2 * n - 1;
#if TROLVANE_VBMI
    if (vector && kHaveVbmi && detail::PackedFitsVbmi(n, scale)) return detail::PackedVbmi(p, n, scale, out);
#endif
    const std::size_t z =
        digits ? (static_cast<std::size_t>(__builtin_clzll(digits)) - (64 - 4 * D)) / 4 : D;
    return Compose(D, z, detail::NegativeNibble(sign), scale, out,
                   [p](std::size_t a, std::size_t b, char* o) { WriteNibbles(p, a, b, o); });
  }
  const std::uint8_t last = p[n - 1];
  bool bad = (last >> 4) > 9 || (last & 15) < 0xA;
  for (std::size_t i = 0; i + 1 < n; ++i) bad |= kPacked.bad[p[i]];
  if (bad) return kInvalid;
  const bool negative = detail::NegativeNibble(last & 15);
  const std::size_t D = 2 * n - 1;
  std::size_t z = 0;
  while (z + 2 <= D && p[z >> 1] == 0) z += 2;
  if (z < D && (p[z >> 1] >> 4) == 0) ++z;  // z is even here: a high nibble
  return Compose(D, z, negative, scale, out,
                 [p](std::size_t a, std::size_t b, char* o) { WriteNibbles(p, a, b, o); });
}

}  // namespace

int FormatPacked(const std::uint8_t* p, std::size_t n, int scale, char* out) {
  return PackedField(p, n, scale, out, true);
}

int detail::FormatPackedScalar(const std::uint8_t* p, std::size_t n, int scale, char* out) {
  return PackedField(p, n, scale, out, false);
}

int FormatZoned(const std::uint8_t* p, std::size_t n, SignKind sign, int scale, Charset cs,
                char* out) {
#if TROLVANE_VBMI
  if (kHaveVbmi && cs == Charset::Ebcdic && detail::ZonedFitsVbmi(n, sign, scale))
    return detail::ZonedVbmi(p, n, sign, scale, out);
#endif
  return detail::FormatZonedScalar(p, n, sign, scale, cs, out);
}

int FormatZonedPoint(const std::uint8_t* p, std::size_t n, std::size_t point, SignKind sign, int scale,
                     Charset cs, char* out) {
  std::uint8_t digits[40];
  if (point >= n || n - 1 > sizeof digits) return kInvalid;
  if (p[point] != (cs == Charset::Ascii ? 0x2E : 0x4B)) return kInvalid;
  std::memcpy(digits, p, point);
  std::memcpy(digits + point, p + point + 1, n - 1 - point);
  return FormatZoned(digits, n - 1, sign, scale, cs, out);
}

int detail::FormatZonedScalar(const std::uint8_t* p, std::size_t n, SignKind sign, int scale, Charset cs,
                              char* out) {
  if (n == 0) return kInvalid;
  const int c = cs == Charset::Ascii ? 1 : 0;
  const std::uint8_t plus = c ? 0x2B : 0x4E;
  const std::uint8_t minus = c ? 0x2D : 0x60;
  const std::uint8_t* d = p;  // the digit bytes
  std::size_t D = n;
  bool negative = false;
  std::size_t zoned_at = n;   // the byte whose zone holds the sign, n for none
  switch (sign) {
    case SignKind::Unsigned:
    case SignKind::Trailing:
      zoned_at = n - 1;
      break;
    case SignKind::Leading:
      zoned_at = 0;
      break;
    case SignKind::TrailingSeparate:
    case SignKind::LeadingSeparate: {
      if (n < 2) return kInvalid;
      const std::uint8_t s = sign == SignKind::TrailingSeparate ? p[n - 1] : p[0];
      if (s != plus && s != minus) return kInvalid;
      negative = s == minus;
      if (sign == SignKind::LeadingSeparate) ++d;
      D = n - 1;
      break;
    }
  }
  int sign_digit = 0;
  if (zoned_at < n) {
    const ZoneSign zs = kZoned.sign[c][p[zoned_at]];
    if (zs.digit == kNoDigit) return kInvalid;
    sign_digit = zs.digit;
    negative = zs.negative;
  }
  const bool zoned = zoned_at < n;
  if (c == 0 && D >= 8) {
    // EBCDIC, a word at a time: every byte F0-F9 but the sign byte, whose
    // zone was checked above (its low nibble is a digit there too).
    std::uint64_t bad = 0;
    auto check = [&](std::size_t q) {
      const std::uint64_t w = Load8(d + q);
      std::uint64_t b = ((w & 0xF0F0F0F0F0F0F0F0ull) ^ 0xF0F0F0F0F0F0F0F0ull) |
                        (((w & 0x0F0F0F0F0F0F0F0Full) + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull);
      if (zoned && zoned_at >= q && zoned_at < q + 8) b &= ~(std::uint64_t{0xFF} << (8 * (zoned_at - q)));
      bad |= b;
    };
    std::size_t q = 0;
    for (; q + 8 <= D; q += 8) check(q);
    if (q < D) check(D - 8);
    if (bad) return kInvalid;
    // Leading zeros: the first byte whose low nibble is not 0.
    std::size_t z = D;
    for (q = 0; q < D; q += 8) {
      const std::size_t at = q + 8 <= D ? q : D - 8;
      std::uint64_t x = Load8(d + at) & 0x0F0F0F0F0F0F0F0Full;
      x >>= 8 * (q - at);  // the bytes before q were looked at already
      if (x) {
        z = q + static_cast<std::size_t>(__builtin_ctzll(x)) / 8;
        break;
      }
    }
    return Compose(D, z, negative, scale, out,
                   [d](std::size_t a, std::size_t b, char* o) { WriteEbcdicDigits(d, a, b, o); });
  }
  // Every byte but the one holding the sign must be a plain digit.
  const char* table = kZoned.digit_char[c];
  const std::size_t lo = zoned && zoned_at == 0 ? 1 : 0;
  const std::size_t hi = zoned && zoned_at == D - 1 ? D - 1 : D;
  bool bad = false;
  for (std::size_t i = lo; i < hi; ++i) bad |= table[d[i]] == 0;
  if (bad) return kInvalid;
  if (c == 0) {  // EBCDIC: every digit, the sign byte's too, is the low nibble
    std::size_t z = 0;
    while (z < D && (d[z] & 15) == 0) ++z;
    return Compose(D, z, negative, scale, out,
                   [d](std::size_t a, std::size_t b, char* o) { WriteEbcdicDigits(d, a, b, o); });
  }
  const char sign_char = static_cast<char>('0' + sign_digit);
  auto digit = [&](std::size_t i) { return zoned && i == zoned_at ? sign_char : table[d[i]]; };
  std::size_t z = 0;
  while (z < D && digit(z) == '0') ++z;
  return Compose(D, z, negative, scale, out, [&](std::size_t a, std::size_t b, char* o) {
    for (std::size_t i = a; i < b; ++i) *o++ = digit(i);
  });
}

int FormatBinary(const std::uint8_t* p, std::size_t n, bool is_signed, int scale, char* out) {
#if TROLVANE_VBMI
  if (kHaveVbmi && detail::BinaryFitsVbmi(n, scale))
    return detail::BinaryVbmi(p, n, is_signed, scale, out);
#endif
  return detail::FormatBinaryScalar(p, n, is_signed, scale, out);
}

int detail::FormatBinaryScalar(const std::uint8_t* p, std::size_t n, bool is_signed, int scale, char* out) {
  if (n == 0 || n > 16) return kInvalid;
  char buf[40];
  char* const end = buf + sizeof buf;
  char* first;
  bool negative = false;
  if (n <= 8) {
    std::uint64_t v = LoadBigEndian(p, n);
    if (is_signed && (p[0] & 0x80)) {
      negative = true;
      if (n < 8) v |= ~std::uint64_t{0} << (8 * n);  // sign-extend
      v = 0 - v;
    }
    if (scale <= 0 && v != 0) {
      // Straight into out: the digit count first, then the digits from the
      // end, then the zeros of a negative scale.
      constexpr std::uint64_t kPow10u[20] = {1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull,
                                             10000000ull, 100000000ull, 1000000000ull, 10000000000ull,
                                             100000000000ull, 1000000000000ull, 10000000000000ull,
                                             100000000000000ull, 1000000000000000ull, 10000000000000000ull,
                                             100000000000000000ull, 1000000000000000000ull,
                                             10000000000000000000ull};
      const int t = (64 - __builtin_clzll(v)) * 1233 >> 12;  // log10 of v's top bit, or one more
      const std::size_t D = static_cast<std::size_t>(t + (v >= kPow10u[t] ? 1 : 0));
      char* o = out;
      if (negative) *o++ = '-';
      WriteU64Back(v, o + D);
      return static_cast<int>(Zeros(o + D, static_cast<std::size_t>(-scale)) - out);
    }
    first = WriteU64Back(v, end);
  } else {
    u128 v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | p[i];
    if (is_signed && (p[0] & 0x80)) {
      negative = true;
      if (n < 16) v |= ~u128{0} << (8 * n);
      v = 0 - v;
    }
    first = WriteU128Back(v, end);
  }
  const std::size_t D = static_cast<std::size_t>(end - first);
  // Byte by byte: the digits were just stored in pairs, and wider loads of
  // them would wait for those stores.
  return Compose(D, 0, negative, scale, out, [first](std::size_t a, std::size_t b, char* o) {
    for (std::size_t i = a; i < b; ++i) *o++ = first[i];
  });
}

// The single-byte UTF-8 forms of p[0..7] as one word, or false when one of
// them takes more bytes: even and odd positions gathered in 16-bit lanes,
// whose high bytes flag the others.
inline bool SingleBytes8(const std::uint16_t* single, const std::uint8_t* p, std::uint64_t& w) {
  const std::uint64_t even = std::uint64_t{single[p[0]]} | std::uint64_t{single[p[2]]} << 16 |
                             std::uint64_t{single[p[4]]} << 32 | std::uint64_t{single[p[6]]} << 48;
  const std::uint64_t odd = std::uint64_t{single[p[1]]} | std::uint64_t{single[p[3]]} << 16 |
                            std::uint64_t{single[p[5]]} << 32 | std::uint64_t{single[p[7]]} << 48;
  w = even | odd << 8;
  return ((even | odd) & 0xFF00FF00FF00FF00ull) == 0;
}

std::size_t detail::FormatTextScalar(const std::uint8_t* p, std::size_t n, const CodePage& cp, Trim trim,
                                     char* out) {
  const std::uint8_t blank = cp.blank;
  if (trim != Trim::None) {
    const std::uint64_t blanks = 0x0101010101010101ull * blank;
    for (; n >= 8; n -= 8) {
      const std::uint64_t x = Load8(p + n - 8) ^ blanks;
      if (x) {  // the blanks at the end of this word: its high zero bytes
        n -= static_cast<std::size_t>(__builtin_clzll(x)) / 8;
        break;
      }
    }
    if (n < 8)
      while (n > 0 && p[n - 1] == blank) --n;
  }
  if (trim == Trim::Both) {
    const std::uint64_t blanks = 0x0101010101010101ull * blank;
    while (n >= 8) {
      const std::uint64_t x = Load8(p) ^ blanks;
      const std::size_t lead = x ? static_cast<std::size_t>(__builtin_ctzll(x)) / 8 : 8;
      p += lead;
      n -= lead;
      if (lead < 8) break;
    }
    if (n < 8)
      while (n > 0 && p[0] == blank) ++p, --n;
  }
  char* o = out;
  std::size_t i = 0;
  const std::uint16_t* single = cp.single;
  std::uint64_t w;
  for (; i + 8 <= n; i += 8) {
    if (!SingleBytes8(single, p + i, w)) break;
    std::memcpy(o, &w, 8);
    o += 8;
  }
  // All one-byte so far and less than a word left: the last eight bytes
  // again, stored over the end of what is written.
  if (i < n && n >= 8 && i + 8 > n && SingleBytes8(single, p + n - 8, w)) {
    std::memcpy(out + n - 8, &w, 8);
    return n;
  }
  // Then one at a time, each stored as 4 bytes where at least 4 are left
  // (every character but the last has room: out holds 3 per input byte).
  for (; i + 1 < n; ++i) {
    const Utf8Char& u = cp.utf8[p[i]];
    std::memcpy(o, &u, 4);
    o += u.length;
  }
  if (i < n) {
    const Utf8Char& u = cp.utf8[p[i]];
    std::memcpy(o, u.bytes, 3);
    o += u.length;
  }
  return static_cast<std::size_t>(o - out);
}

#if TROLVANE_VBMI
namespace {

// The rows of the last code page used, one copy per thread (a decoder
// uses one code page).
struct VbmiTable {
  const CodePage* cp;
  std::uint32_t serial;  // a page of the user's at the same address as one before is another page
  detail::TextRows rows;
};
thread_local constinit VbmiTable tls_table{};  // constant-initialised: no guard on each use

inline const detail::TextRows& TableFor(const CodePage& cp) {
  VbmiTable& t = tls_table;
  if (t.cp != &cp || t.serial != cp.serial) [[unlikely]] {
    detail::FillTextRows(cp, t.rows);
    t.cp = &cp;
    t.serial = cp.serial;
  }
  return t.rows;
}

}  // namespace
#endif

bool detail::TextVectorPath() { return kHaveVbmi; }

std::size_t FormatText(const std::uint8_t* p, std::size_t n, const CodePage& cp, Trim trim,
                       char* out) {
#if TROLVANE_VBMI
  if (kHaveVbmi)
    return n <= detail::kTextVbmiMax ? detail::TextVbmi(p, n, cp, TableFor(cp), trim, out)
                                     : detail::LongTextVbmi(p, n, cp, TableFor(cp), trim, out);
#endif
  return detail::FormatTextScalar(p, n, cp, trim, out);
}

std::size_t FormatNational(const std::uint8_t* p, std::size_t n, Trim trim, char* out) {
  std::size_t units = n / 2;
  auto unit = [p](std::size_t i) -> unsigned { return static_cast<unsigned>(p[2 * i] << 8 | p[2 * i + 1]); };
  auto is_blank = [](unsigned u) { return u == 0x20 || u == 0x3000; };
  std::size_t first = 0;
  const bool odd = n & 1;  // a stray last byte: U+FFFD, and no trimming behind it
  if (trim != Trim::None && !odd)
    while (units > 0 && is_blank(unit(units - 1))) --units;
  if (trim == Trim::Both)
    while (first < units && is_blank(unit(first))) ++first;
  char* o = out;
  auto put = [&o](unsigned c) {
    if (c < 0x80) {
      *o++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *o++ = static_cast<char>(0xC0 | (c >> 6));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *o++ = static_cast<char>(0xE0 | (c >> 12));
      *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *o++ = static_cast<char>(0xF0 | (c >> 18));
      *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (std::size_t i = first; i < units; ++i) {
    const unsigned u = unit(i);
    if (u < 0xD800 || u > 0xDFFF) {
      put(u);
    } else if (u < 0xDC00 && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      put(0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else {
      put(0xFFFD);
    }
  }
  if (odd) put(0xFFFD);
  return static_cast<std::size_t>(o - out);
}

int FormatFloat(const std::uint8_t* p, std::size_t n, FloatFormat f, char* out) {
  detail::ShortestDecimal d;
  if (!detail::ShortestFloat(p, n, f, d)) return kInvalid;
  if (d.count == 0) {
    *out = '0';
    return 1;
  }
  return WriteFloatText(d.negative, d.digits, d.count, d.k, out);
}

const CodePage* FindCodePage(std::string_view name) {
  for (const CodePage* cp : CodePages())
    if (name == cp->name) return cp;
  return nullptr;
}

}  // namespace trolvane::values
