// Portable run kernel: eight bytes at a time in a 64-bit word (SWAR) to find
// where a field opens or closes, the table for the text between.

#include <bit>
#include <cstring>

#include "converter_state.h"
#include "table.h"

namespace trolvane {

namespace {

#if defined(__GNUC__) || defined(__clang__)
#define TROLVANE_SWAR_INLINE inline __attribute__((always_inline))
#else
#define TROLVANE_SWAR_INLINE inline
#endif

constexpr std::uint64_t kOnes = 0x0101010101010101ull;

// Index of the lowest-addressed byte whose flag bit is set in z (z != 0).
inline std::size_t FirstFlagged(std::uint64_t z) {
  if constexpr (std::endian::native == std::endian::little)
    return static_cast<std::size_t>(std::countr_zero(z)) / 8;
  else
    return static_cast<std::size_t>(std::countl_zero(z)) / 8;
}

inline std::uint64_t Load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// 0x80 in each byte whose high nibble is 0; exact up to the first such byte.
inline std::uint64_t Openers(std::uint64_t v) {
  const std::uint64_t w = v & (0xF0 * kOnes);
  return (w - kOnes) & ~w & (0x80 * kOnes);
}

// 0x10 in each byte with a high nibble 0..9 and a low nibble A..F; exact.
inline std::uint64_t Closers(std::uint64_t v) {
  const std::uint64_t lo = (v & (0x0F * kOnes)) + 0x06 * kOnes;
  const std::uint64_t hi = ((v >> 4) & (0x0F * kOnes)) + 0x06 * kOnes;
  return lo & ~hi & (0x10 * kOnes);
}

struct SwarOps {
  static constexpr std::size_t kRenderMax = 512;
  const unsigned char* p;
  std::size_t n;

  std::size_t TextRun(unsigned char* d, std::size_t i, std::size_t lim) const {
    const unsigned char* t = detail::kEbcdicToAscii;
    const unsigned char* src = p + i;
    const std::size_t avail = n - i;
    std::size_t k = 0;
    if (lim != 0 && (src[0] >> 4) == 0) return 0;  // a field right after another: no text to translate
    for (; avail - k >= 8; k += 8) {
      const std::uint64_t z = Openers(Load64(src + k));
      for (int j = 0; j < 8; ++j) d[k + j] = t[src[k + j]];
      if (z != 0) {
        k += FirstFlagged(z);
        return k < lim ? k : lim;
      }
      if (k + 8 >= lim) return lim;
    }
    for (; k < lim && (src[k] >> 4) != 0; ++k) d[k] = t[src[k]];
    return k;
  }

  std::size_t FindClose(std::size_t i, std::size_t lim) const {
    const unsigned char* src = p + i;
    const std::size_t avail = n - i;
    std::size_t k = 0;
    for (; avail - k >= 8; k += 8) {
      const std::uint64_t z = Closers(Load64(src + k));
      if (z != 0) {
        k += FirstFlagged(z);
        return k < lim ? k : lim;
      }
      if (k + 8 >= lim) return lim;
    }
    for (; k < lim; ++k)
      if ((src[k] >> 4) <= 9 && (src[k] & 0x0F) >= 0x0A) return k;
    return lim;
  }

  TROLVANE_SWAR_INLINE void Render(unsigned char* d, std::size_t i, std::size_t m) const;

  // Eight bytes, sixteen characters a step: each half of a word spread to
  // one nibble a byte, made digits or '?' with no branch per byte.
  void Pairs(unsigned char* d, std::size_t i, std::size_t m) const {
    std::size_t j = 0;
    if constexpr (std::endian::native == std::endian::little) {
      for (; j + 8 <= m; j += 8) {
        const std::uint64_t v = Load64(p + i + j);
        const std::uint64_t c[2] = {Chars(v & 0xFFFFFFFFu), Chars(v >> 32)};
        std::memcpy(d + 2 * j, c, 16);
      }
    }
    for (; j < m; ++j) std::memcpy(d + 2 * j, detail::kDigitPairs.v + 2 * p[i + j], 2);
  }

  // The eight characters of the four bytes in the low half of v (little endian).
  static std::uint64_t Chars(std::uint64_t v) {
    v = (v | v << 16) & 0x0000FFFF0000FFFFull;
    v = (v | v << 8) & 0x00FF00FF00FF00FFull;  // byte k in the low byte of 16-bit lane k
    const std::uint64_t nib = (v >> 4 & 0x000F000F000F000Full) | (v & 0x000F000F000F000Full) << 8;
    const std::uint64_t big = ((nib + 0x06 * kOnes) >> 4 & kOnes) * 0xFF;  // nibbles above 9
    return ((nib + 0x30 * kOnes) & ~big) | ('?' * kOnes & big);
  }

  struct Walked {
    std::size_t used, written;
    bool at_field;
    std::size_t lines;  // always 0: a walk stops at the record boundary
  };

  // Text runs and the fields that close after them, one after another up to
  // the record boundary, without going back to the run loop for each: the
  // same three steps, with none of the loop's bookkeeping between them.
  // Stops at a field that does not close in the window (at_field).
  Walked Walk(unsigned char* d, std::size_t i, std::size_t lim, std::size_t room, std::size_t rec) const {
    std::size_t w = rec != 0 && rec < lim ? rec : lim;
    if (w > 64 + room / 2) w = 64 + room / 2;  // the output stays within 128 bytes past room
    std::size_t k = 0, o = 0;
    while (k < w) {
      const std::size_t t = TextRun(d + o, i + k, w - k);
      o += t;
      k += t;
      if (k == w) break;
      const std::size_t c = FindClose(i + k, w - k);
      if (c == w - k) return {k, o, true, 0};
      Render(d + o, i + k, c + 1);
      o += 2 * (c + 1);
      k += c + 1;
    }
    return {k, o, false, 0};
  }
};

#define TROLVANE_RUNS_TARGET
#include "feed_runs.h"
#undef TROLVANE_RUNS_TARGET

// Every byte's pair from the table, eight bytes at a time without a branch
// per byte; the last byte's pair starts with its digit (its high nibble is at
// most 9), and what follows the pair is written over by the next output.
TROLVANE_SWAR_INLINE void SwarOps::Render(unsigned char* d, std::size_t i, std::size_t m) const {
  const unsigned char* src = p + i;
  if (n - i >= ((m + 7) & ~std::size_t{7})) {
    d[0] = detail::ClosingSign(src[m - 1]);
    for (std::size_t j = 0; j < m; j += 8)
      for (std::size_t b = 0; b < 8; ++b) std::memcpy(d + 1 + 2 * (j + b), detail::kDigitPairs.v + 2 * src[j + b], 2);
    return;
  }
  RenderPairs(d, src, m);
}

}  // namespace

void FeedSwar(Converter::State& s, const unsigned char* p, std::size_t n) {
  SwarOps ops{p, n};
  FeedRuns(ops, s, p, n);
}

}  // namespace trolvane
