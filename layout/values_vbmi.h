// Vector forms of the value formatters, for CPUs with AVX-512 VBMI and
// BMI2. Inline, so that the decoder's CSV loop, built for the same target,
// takes them without a call, a spill of its vector registers or a
// vzeroupper per field. Each one writes exactly what the scalar formatter
// of values.cpp writes for the same bytes (the reference; the tests compare
// the two on random and edge inputs); the preconditions each states are
// checked by the caller, most of them once when a plan is compiled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cpu_features.h"
#include "trolvane/detail/values.h"
#include "trolvane/values.h"

// The features the functions below are compiled for, and so need.
#define TROLVANE_VBMI_FEATURES "avx512f,avx512bw,avx512vl,avx512vbmi,bmi2"

#if TROLVANE_X86
#define TROLVANE_VBMI 1
#include <immintrin.h>
#define TROLVANE_VBMI_TARGET __attribute__((target(TROLVANE_VBMI_FEATURES)))
#else
#define TROLVANE_VBMI 0
#define TROLVANE_VBMI_TARGET
#endif

namespace trolvane::values::detail {

inline std::uint32_t LoadBig32(const std::uint8_t* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return __builtin_bswap32(w);
}

// Whether a packed field's sign nibble, or an EBCDIC zoned sign byte's
// zone, makes the number negative: B and D do; A, C, E and F do not.
constexpr bool NegativeNibble(unsigned nibble) { return nibble == 0xB || nibble == 0xD; }

// The n (1 to 8) bytes at p as a big-endian number, reading only them.
inline std::uint64_t LoadBigEndian(const std::uint8_t* p, std::size_t n) {
  if (n >= 4) {  // two loads that overlap where n < 8: the same bytes in the same places
    return std::uint64_t{LoadBig32(p)} << (8 * (n - 4)) | LoadBig32(p + n - 4);
  }
  std::uint64_t v = p[0];
  for (std::size_t i = 1; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// Whether this CPU runs the functions below (set once at start).
bool HaveVbmi();

// The fields each kernel below takes (the formatters and the decoder's plan
// ask the same): text of up to 64 bytes (TextVbmi; longer, LongTextVbmi); EBCDIC zoned of 1 to 16 digits,
// packed of 1 to 8 bytes and binary of 1 to 8 bytes, each with a digit
// before the point (scale < its digits) and -16 < scale.
constexpr std::size_t kTextVbmiMax = 64;
constexpr bool ScaleFitsVbmi(int scale, int digits) { return scale < digits && scale > -16; }
constexpr bool ZonedFitsVbmi(std::size_t n, SignKind sign, int scale) {
  const bool separate = sign == SignKind::TrailingSeparate || sign == SignKind::LeadingSeparate;
  const std::size_t D = separate ? n - 1 : n;
  return n >= (separate ? 2u : 1u) && D <= 16 && ScaleFitsVbmi(scale, static_cast<int>(D));
}
constexpr bool PackedFitsVbmi(std::size_t n, int scale) {
  return n >= 1 && n <= 8 && ScaleFitsVbmi(scale, static_cast<int>(2 * n - 1));
}
constexpr bool BinaryFitsVbmi(std::size_t n, int scale) { return n >= 1 && n <= 8 && ScaleFitsVbmi(scale, 16); }

// A code page's one-byte UTF-8 form of every byte, kMultiByte where the
// form takes more bytes: four 64-byte rows for the permutes of TextVbmi.
// Rows for a check (see TextVbmi) hold the characters it looks for with
// their top bit set, so that one test of the top bits finds both.
constexpr std::uint8_t kMultiByte = 0xFF;

struct TextRows {
  alignas(64) std::uint8_t row[256];
};

enum class Check : std::uint8_t { None, Csv, Json };

// Whether c is a character that check looks for.
inline bool Special(Check check, unsigned c, char sep) {
  if (check == Check::Csv) return c == '"' || c == '\n' || c == '\r' || c == static_cast<unsigned char>(sep);
  return check == Check::Json && (c < 0x20 || c == '"' || c == '\\');
}

inline void FillTextRows(const CodePage& cp, TextRows& t, Check check = Check::None, char sep = 0) {
  for (int b = 0; b < 256; ++b) {
    const unsigned c = cp.single[b];
    t.row[b] = c >= 0x80 ? kMultiByte : static_cast<std::uint8_t>(Special(check, c, sep) ? 0x80 | c : c);
  }
}

#if TROLVANE_VBMI

// Lays out D (at most 16) digit characters, z of them leading zeros, with
// the sign and scale as the scalar formatters do, by masked stores of the
// digits: the whole part, then the point and the fraction (or the zeros of
// a negative scale), each store writing exactly its bytes. Needs scale < D
// (a digit before the point) and -16 < scale.
TROLVANE_VBMI_TARGET inline int ComposeVbmi(__m128i digits, std::size_t D, std::size_t z, bool negative,
                                            int scale, char* out) {
  const bool zero = z >= D;
  const unsigned neg = negative && !zero ? 1 : 0;
  const unsigned w = scale > 0 ? static_cast<unsigned>(static_cast<int>(D) - scale) : static_cast<unsigned>(D);
  const unsigned lead = z < w - 1 ? static_cast<unsigned>(z) : w - 1;  // leading zeros dropped
  *out = '-';
  char* const o = out + neg;
  // Lane i of a store at base lands at base + i: the digits [lead, w) at o.
  const auto at = [](char* p, std::size_t back) {
    return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) - back);
  };
  const unsigned whole = _bzhi_u32(0xFFFFu, w) & ~_bzhi_u32(0xFFFFu, lead);
  _mm_mask_storeu_epi8(at(o, lead), static_cast<__mmask16>(whole), digits);
  char* const end = o + (w - lead);
  if (scale > 0) {
    *end = '.';
    // The digits [w, D) right after the point.
    const unsigned frac = _bzhi_u32(0xFFFFu, static_cast<unsigned>(D)) & ~_bzhi_u32(0xFFFFu, w);
    _mm_mask_storeu_epi8(at(end + 1, w), static_cast<__mmask16>(frac), digits);
    return static_cast<int>(end + 1 + scale - out);
  }
  if (zero) return static_cast<int>(end - out);
  const unsigned zeros = static_cast<unsigned>(-scale);
  if (zeros) _mm_mask_storeu_epi8(end, static_cast<__mmask16>(_bzhi_u32(0xFFFFu, zeros)), _mm_set1_epi8('0'));
  return static_cast<int>(end + zeros - out);
}

// Packed of 1 to 8 bytes at p. Needs scale < 2n - 1 and -16 < scale.
TROLVANE_VBMI_TARGET inline int PackedVbmi(const std::uint8_t* p, std::size_t n, int scale, char* out) {
  // In a word: a digit nibble is above 9 when its bit 3 and bit 2 or 1
  // are set.
  const std::uint64_t x = LoadBigEndian(p, n);
  const unsigned sign = x & 15;
  const std::uint64_t digits = x >> 4;
  if (sign < 0xA || (digits & (digits << 1 | digits << 2) & 0x8888888888888888ull)) return kInvalid;
  const std::size_t D = 2 * n - 1;
  const std::size_t z = digits ? (static_cast<std::size_t>(__builtin_clzll(digits)) - (64 - 4 * D)) / 4 : D;
  const std::uint64_t top = digits << (64 - 4 * D);  // the first digit in the top nibble
  constexpr std::uint64_t kLow = 0x0F0F0F0F0F0F0F0Full;
  const std::uint64_t first = __builtin_bswap64(_pdep_u64(top >> 32, kLow)) | 0x3030303030303030ull;
  const std::uint64_t second = __builtin_bswap64(_pdep_u64(top & 0xFFFFFFFFu, kLow)) | 0x3030303030303030ull;
  return ComposeVbmi(_mm_set_epi64x(static_cast<long long>(second), static_cast<long long>(first)), D, z,
                     NegativeNibble(sign), scale, out);
}

// EBCDIC zoned of at most 16 digits (n - 1 with a separate sign). Needs
// n >= 2 for a separate sign, scale < the digits and -16 < scale.
TROLVANE_VBMI_TARGET inline int ZonedVbmi(const std::uint8_t* p, std::size_t n, SignKind sign, int scale,
                                          char* out) {
  const std::uint8_t* d = p;
  std::size_t D = n;
  bool negative = false;
  int zoned_at = -1;  // the digit whose zone holds the sign
  switch (sign) {
    case SignKind::Unsigned:
    case SignKind::Trailing: zoned_at = static_cast<int>(n) - 1; break;
    case SignKind::Leading: zoned_at = 0; break;
    case SignKind::TrailingSeparate:
    case SignKind::LeadingSeparate: {
      const std::uint8_t s = sign == SignKind::TrailingSeparate ? p[n - 1] : p[0];
      if (s != 0x4E && s != 0x60) return kInvalid;
      negative = s == 0x60;
      if (sign == SignKind::LeadingSeparate) ++d;
      D = n - 1;
      break;
    }
  }
  const __mmask16 m = static_cast<__mmask16>(_bzhi_u32(0xFFFFu, static_cast<unsigned>(D)));
  const __m128i x = _mm_maskz_loadu_epi8(m, d);
  const __m128i low = _mm_and_si128(x, _mm_set1_epi8(0x0F));
  // Every low nibble (the sign byte's too) a digit; every zone F but the
  // sign byte's, which is A to F.
  unsigned bad = _mm_mask_cmpgt_epu8_mask(m, low, _mm_set1_epi8(9));
  __mmask16 plain = m;
  if (zoned_at >= 0) {
    const std::uint8_t s = d[zoned_at];
    bad |= s < 0xA0;
    negative = NegativeNibble(s >> 4);
    plain = static_cast<__mmask16>(plain & ~(1u << zoned_at));
  }
  bad |= _mm_mask_cmpneq_epi8_mask(plain, _mm_and_si128(x, _mm_set1_epi8(static_cast<char>(0xF0))),
                                   _mm_set1_epi8(static_cast<char>(0xF0)));
  if (bad) return kInvalid;
  const unsigned nonzero = _mm_mask_test_epi8_mask(m, low, low);
  const std::size_t z = nonzero ? static_cast<std::size_t>(__builtin_ctz(nonzero)) : D;
  return ComposeVbmi(_mm_or_si128(low, _mm_set1_epi8('0')), D, z, negative, scale, out);
}

// Eight decimal digits of v (< 10^8), leading zeros included, as eight
// characters in string order: halves, quarters and digits split in the
// lanes of one word by multiplications.
inline std::uint64_t EightDigits(std::uint32_t v) {
  const std::uint64_t t = (v / 10000) | std::uint64_t{v % 10000} << 32;   // abcd, efgh
  const std::uint64_t h = (t * 10486 >> 20) & 0x0000007F0000007Full;         // ab, ef
  const std::uint64_t q = h | (t - h * 100) << 16;                            // ab, cd, ef, gh
  const std::uint64_t tens = (q * 103 >> 10) & 0x000F000F000F000Full;
  return (tens | (q - tens * 10) << 8) | 0x3030303030303030ull;
}

// Binary of 1 to 8 bytes whose magnitude is below 10^16, else the scalar
// formatter's result. Needs -16 < scale < 16.
TROLVANE_VBMI_TARGET inline int BinaryVbmi(const std::uint8_t* p, std::size_t n, bool is_signed, int scale,
                                           char* out) {
  std::uint64_t v = LoadBigEndian(p, n);
  bool negative = false;
  if (is_signed && (p[0] & 0x80)) {
    negative = true;
    if (n < 8) v |= ~std::uint64_t{0} << (8 * n);  // sign-extend
    v = 0 - v;
  }
  constexpr std::uint64_t k1e16 = 10000000000000000ull;
  if (v >= k1e16) [[unlikely]]
    return FormatBinaryScalar(p, n, is_signed, scale, out);
  constexpr std::uint64_t kPow10[17] = {1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull,
                                        10000000ull, 100000000ull, 1000000000ull, 10000000000ull,
                                        100000000000ull, 1000000000000ull, 10000000000000ull,
                                        100000000000000ull, 1000000000000000ull, k1e16};
  std::size_t z = 16;
  if (v) {
    const int t = (64 - __builtin_clzll(v)) * 1233 >> 12;  // log10 of v's top bit, or one more
    z = 16 - static_cast<std::size_t>(t + (v >= kPow10[t] ? 1 : 0));
  }
  const std::uint64_t hi = EightDigits(static_cast<std::uint32_t>(v / 100000000));
  const std::uint64_t lo = EightDigits(static_cast<std::uint32_t>(v % 100000000));
  return ComposeVbmi(_mm_set_epi64x(static_cast<long long>(lo), static_cast<long long>(hi)), 16, z, negative,
                     scale, out);
}

// Text of up to 64 bytes in one go: a masked load (nothing read past the
// field), the trim from the mask of non-blanks, the code page by two
// 128-byte permutes of rows, and one masked store of exactly the text.
// Returns the scalar formatter's result where a kept byte takes more than
// one UTF-8 byte. With a check, t are the rows FillTextRows made for it
// (with sep), and *special tells whether the text written holds a
// character a CSV field must be quoted for (quote, CR, LF, the separator)
// or a JSON string must escape (controls, quote, backslash).
template <Check kCheck = Check::None>
TROLVANE_VBMI_TARGET inline std::size_t TextVbmi(const std::uint8_t* p, std::size_t n, const CodePage& cp,
                                                 const TextRows& t, Trim trim, char* out, char sep = 0,
                                                 bool* special = nullptr) {
  const __mmask64 in = _bzhi_u64(~0ull, static_cast<unsigned>(n));
  const __m512i x = _mm512_maskz_loadu_epi8(in, p);
  std::size_t start = 0, end = n;
  if (trim != Trim::None) {
    const std::uint64_t kept = _mm512_mask_cmpneq_epi8_mask(in, x, _mm512_set1_epi8(static_cast<char>(cp.blank)));
    if (kept == 0) {
      if constexpr (kCheck != Check::None) *special = false;
      return 0;
    }
    end = 64 - static_cast<std::size_t>(__builtin_clzll(kept));  // kept is not 0
    if (trim == Trim::Both) start = static_cast<std::size_t>(__builtin_ctzll(kept));
  }
  const __m512i r0 = _mm512_load_si512(t.row), r1 = _mm512_load_si512(t.row + 64);
  const __m512i r2 = _mm512_load_si512(t.row + 128), r3 = _mm512_load_si512(t.row + 192);
  const __m512i low = _mm512_permutex2var_epi8(r0, x, r1);
  const __m512i high = _mm512_permutex2var_epi8(r2, x, r3);
  __m512i y = _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), low, high);
  const std::size_t len = end - start;
  const __mmask64 keep = _bzhi_u64(~0ull, static_cast<unsigned>(end)) & ~_bzhi_u64(~0ull, static_cast<unsigned>(start));
  constexpr bool check = kCheck != Check::None;
  if constexpr (check) *special = false;
  if (_mm512_movepi8_mask(y) & keep) [[unlikely]] {
    if (check && !_mm512_mask_cmpeq_epi8_mask(keep, y, _mm512_set1_epi8(static_cast<char>(kMultiByte)))) {
      *special = true;  // one-byte characters only, some of them marked
      y = _mm512_and_si512(y, _mm512_set1_epi8(0x7F));
    } else {
      const std::size_t r = FormatTextScalar(p + start, len, cp, Trim::None, out);
      if constexpr (check)
        for (std::size_t i = 0; i < r; ++i) *special |= Special(kCheck, static_cast<unsigned char>(out[i]), sep);
      return r;
    }
  }
  if (start) {
    const __m512i iota = _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45,
                                         44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26,
                                         25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6,
                                         5, 4, 3, 2, 1, 0);
    // (the zero-masked form: the plain one trips a false -Wmaybe-uninitialized in GCC 12's header)
    y = _mm512_maskz_permutexvar_epi8(~0ull, _mm512_add_epi8(iota, _mm512_set1_epi8(static_cast<char>(start))), y);
  }
  _mm512_mask_storeu_epi8(out, _bzhi_u64(~0ull, static_cast<unsigned>(len)), y);
  return len;
}

// Text of more than 64 bytes (any length), as TextVbmi a 64-byte piece at a
// time: the trim from the masks of non-blanks of the pieces at each end,
// then the kept bytes translated and stored piece by piece.
template <Check kCheck = Check::None>
TROLVANE_VBMI_TARGET inline std::size_t LongTextVbmi(const std::uint8_t* p, std::size_t n, const CodePage& cp,
                                                     const TextRows& t, Trim trim, char* out, char sep = 0,
                                                     bool* special = nullptr) {
  constexpr bool check = kCheck != Check::None;
  if constexpr (check) *special = false;
  std::size_t start = 0, end = n;
  if (trim != Trim::None) {
    const __m512i blank = _mm512_set1_epi8(static_cast<char>(cp.blank));
    end = 0;
    for (std::size_t at = n; at > 0;) {  // the piece [at - k, at)
      const std::size_t k = at < 64 ? at : 64;
      const __mmask64 m = _bzhi_u64(~0ull, static_cast<unsigned>(k));
      const std::uint64_t kept = _mm512_mask_cmpneq_epi8_mask(m, _mm512_maskz_loadu_epi8(m, p + at - k), blank);
      if (kept) {
        end = at - k + 64 - static_cast<std::size_t>(__builtin_clzll(kept));
        break;
      }
      at -= k;
    }
    if (end == 0) return 0;
    if (trim == Trim::Both)
      for (;; start += 64) {  // a kept byte comes before end
        const std::size_t k = n - start < 64 ? n - start : 64;
        const __mmask64 m = _bzhi_u64(~0ull, static_cast<unsigned>(k));
        const std::uint64_t kept = _mm512_mask_cmpneq_epi8_mask(m, _mm512_maskz_loadu_epi8(m, p + start), blank);
        if (kept) {
          start += static_cast<std::size_t>(__builtin_ctzll(kept));
          break;
        }
      }
  }
  const __m512i r0 = _mm512_load_si512(t.row), r1 = _mm512_load_si512(t.row + 64);
  const __m512i r2 = _mm512_load_si512(t.row + 128), r3 = _mm512_load_si512(t.row + 192);
  const std::size_t len = end - start;
  for (std::size_t at = 0; at < len; at += 64) {
    const std::size_t k = len - at < 64 ? len - at : 64;
    const __mmask64 m = _bzhi_u64(~0ull, static_cast<unsigned>(k));
    const __m512i x = _mm512_maskz_loadu_epi8(m, p + start + at);
    const __m512i low = _mm512_permutex2var_epi8(r0, x, r1);
    const __m512i high = _mm512_permutex2var_epi8(r2, x, r3);
    __m512i y = _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), low, high);
    if (_mm512_movepi8_mask(y) & m) [[unlikely]] {
      if (check && !_mm512_mask_cmpeq_epi8_mask(m, y, _mm512_set1_epi8(static_cast<char>(kMultiByte)))) {
        *special = true;  // one-byte characters only, some of them marked
        y = _mm512_and_si512(y, _mm512_set1_epi8(0x7F));
      } else {
        const std::size_t r = FormatTextScalar(p + start, len, cp, Trim::None, out);
        if constexpr (check) {
          *special = false;
          for (std::size_t i = 0; i < r; ++i) *special |= Special(kCheck, static_cast<unsigned char>(out[i]), sep);
        }
        return r;
      }
    }
    _mm512_mask_storeu_epi8(out + at, m, y);
  }
  return len;
}

#endif  // TROLVANE_VBMI

}  // namespace trolvane::values::detail
