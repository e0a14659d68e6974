// AVX2 run kernel: 32 bytes at a time. The 256-entry table is looked up row by
// row: a byte shuffle of each 16-byte row by the low nibble, kept where the
// high nibble names that row.

#include "converter_state.h"

#if TROLVANE_X86

#include <immintrin.h>

#include <cstring>

#include "table.h"

namespace trolvane {

namespace {

// Turns the instruction set on per function, so the rest of the file needs no special build flags.
// Every method using the intrinsics must carry it, or the compiler refuses to inline them.
#define TROLVANE_RUNS_TARGET __attribute__((target(TROLVANE_AVX2_FEATURES)))

// Table rows 3..F, each twice (one copy per 128-bit lane); rows 0..2 give
// their own byte back.
struct Rows {
  // The alignment is required: Translate reads each row with an aligned load, which faults on a
  // misaligned address.
  alignas(32) unsigned char r[16][32];
  Rows() {
    for (int h = 0; h < 16; ++h)
      for (int l = 0; l < 32; ++l) r[h][l] = detail::kEbcdicToAscii[h * 16 + (l & 15)];
  }
};

struct Avx2Ops {
  // Longest field, in bytes, that Render takes: one 16-byte load gives the sign and 31 digits,
  // filling its two 16-byte stores.
  static constexpr std::size_t kRenderMax = 16;
  const Rows* rows;
  const unsigned char* p;
  std::size_t n;

  // For 0xC1 the low nibble 1 picks byte 1 of each row, and only the pass with h = 12 keeps it,
  // giving 'A'.
  TROLVANE_RUNS_TARGET __m256i Translate(__m256i x) const {
    const __m256i lo = _mm256_and_si256(x, _mm256_set1_epi8(0x0F));
    // The shift works on 16-bit lanes and drags bits in from the neighbouring byte; the mask
    // clears them.
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), _mm256_set1_epi8(0x0F));
    __m256i r = x;
    for (int h = 3; h < 16; ++h) {
      const __m256i row = _mm256_load_si256(reinterpret_cast<const __m256i*>(rows->r[h]));
      r = _mm256_blendv_epi8(r, _mm256_shuffle_epi8(row, lo),
                             _mm256_cmpeq_epi8(hi, _mm256_set1_epi8(static_cast<char>(h))));
    }
    return r;
  }

  static TROLVANE_RUNS_TARGET unsigned OpenMask(__m256i x) {
    return static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_cmpeq_epi8(_mm256_and_si256(x, _mm256_set1_epi8(static_cast<char>(0xF0))),
                          _mm256_setzero_si256())));
  }

  static TROLVANE_RUNS_TARGET unsigned CloseMask(__m256i x) {
    // AVX2 has no unsigned byte compare, so x <= 0x9F is tested as min(x, 0x9F) == x. 0x6C passes;
    // 0xD6 becomes 0x9F and fails.
    const __m256i hi_ok = _mm256_cmpeq_epi8(_mm256_min_epu8(x, _mm256_set1_epi8(static_cast<char>(0x9F))), x);
    // The signed compare is sound here because masking leaves only 0..15.
    const __m256i lo_ok = _mm256_cmpgt_epi8(_mm256_and_si256(x, _mm256_set1_epi8(0x0F)), _mm256_set1_epi8(9));
    return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(hi_ok, lo_ok)));
  }

  // The 32 bytes at src, or the avail < 32 there followed by zeros.
  static TROLVANE_RUNS_TARGET __m256i Load(const unsigned char* src, std::size_t avail) {
    if (avail >= 32) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    alignas(32) unsigned char tmp[32] = {};
    std::memcpy(tmp, src, avail);
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(tmp));
  }

  // Returns the count of text bytes before the next opener, capped at lim. Stores are whole
  // vectors, so d needs room for lim rounded up to 32, and at least 32 bytes even when lim is 0.
  // With an opener at byte 40, the second pass finds bit 8 and returns 32 + 8.
  TROLVANE_RUNS_TARGET std::size_t TextRun(unsigned char* d, std::size_t i, std::size_t lim) const {
    const unsigned char* src = p + i;
    const std::size_t avail = n - i;
    for (std::size_t k = 0;; k += 32) {
      const __m256i x = Load(src + k, avail - k);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + k), Translate(x));
      const unsigned z = OpenMask(x);  // a zero pad past avail counts as an opener
      if (z != 0) {
        const std::size_t e = k + _tzcnt_u32(z);
        return e < lim ? e : lim;
      }
      if (k + 32 >= lim) return lim;
    }
  }

  // Returns the closer's index, or lim when there is none before it. Padding zeros never close a
  // field, so lim must not exceed n - i: nothing else stops the scan before avail - k wraps.
  TROLVANE_RUNS_TARGET std::size_t FindClose(std::size_t i, std::size_t lim) const {
    const unsigned char* src = p + i;
    const std::size_t avail = n - i;
    for (std::size_t k = 0;; k += 32) {
      const unsigned z = CloseMask(Load(src + k, avail - k));
      if (z != 0) {
        const std::size_t e = k + _tzcnt_u32(z);
        return e < lim ? e : lim;
      }
      if (k + 32 >= lim) return lim;
    }
  }

  static TROLVANE_RUNS_TARGET __m128i Digits(__m128i nib) {
    const __m128i big = _mm_cmpgt_epi8(nib, _mm_set1_epi8(9));
    return _mm_blendv_epi8(_mm_add_epi8(nib, _mm_set1_epi8('0')), _mm_set1_epi8('?'), big);
  }

  // 16 bytes, 32 characters a step: the nibbles interleaved high, low.
  TROLVANE_RUNS_TARGET void Pairs(unsigned char* d, std::size_t i, std::size_t m) const {
    // Output is written in 32-character steps, so m = 20 stores 64 characters though only 40
    // count.
    const __m128i f = _mm_set1_epi8(0x0F);
    for (std::size_t j = 0; j < m; j += 16) {
      const unsigned char* src = p + i + j;
      __m128i x;
      if (n - i - j >= 16) {
        x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
      } else {
        alignas(16) unsigned char tmp[16] = {};
        std::memcpy(tmp, src, n - i - j);
        x = _mm_load_si128(reinterpret_cast<const __m128i*>(tmp));
      }
      const __m128i lo = _mm_and_si128(x, f);
      const __m128i hi = _mm_and_si128(_mm_srli_epi16(x, 4), f);
      // Bytes 0x12 0x34 become nibbles 1, 2, 3, 4, then "1234".
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * j), Digits(_mm_unpacklo_epi8(hi, lo)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * j + 16), Digits(_mm_unpackhi_epi8(hi, lo)));
    }
  }

  // Nibbles interleaved high, low; digits or '?'; shifted one place for the sign.
  TROLVANE_RUNS_TARGET void Render(unsigned char* d, std::size_t i, std::size_t m) const {
    const unsigned char* src = p + i;
    const std::size_t avail = n - i;
    __m128i x;
    if (avail >= 16) {
      x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    } else {
      alignas(16) unsigned char tmp[16] = {};
      std::memcpy(tmp, src, avail);
      x = _mm_load_si128(reinterpret_cast<const __m128i*>(tmp));
    }
    const __m128i f = _mm_set1_epi8(0x0F);
    const __m128i lo = _mm_and_si128(x, f);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(x, 4), f);
    const __m128i d0 = Digits(_mm_unpacklo_epi8(hi, lo));
    const __m128i d1 = Digits(_mm_unpackhi_epi8(hi, lo));
    // For 01 23 45 6C, d0 starts "0123456?"; shifted, with the sign in the freed byte, it gives
    // "+0123456". The closer's '?' lands just past the 2 * m characters that count.
    const __m128i o0 = _mm_insert_epi8(_mm_slli_si128(d0, 1), detail::ClosingSign(src[m - 1]), 0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), o0);
    // The shift pushed d0's last character out; alignr puts it ahead of d1's first 15.
    if (m > 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), _mm_alignr_epi8(d1, d0, 15));
  }
};

#include "feed_runs.h"

}  // namespace

// The rows are built once, on the first call, and only read afterwards, so calls can share them.
TROLVANE_RUNS_TARGET void FeedAvx2(Converter::State& s, const unsigned char* p, std::size_t n) {
  static const Rows rows;
  Avx2Ops ops{&rows, p, n};
  FeedRuns(ops, s, p, n);
}

}  // namespace trolvane

#undef TROLVANE_RUNS_TARGET

#endif  // TROLVANE_X86
