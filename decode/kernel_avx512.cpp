// AVX-512 run kernel (BW and VBMI): 64 bytes at a time. The whole 256-entry
// table sits in four registers and two byte permutes look it up; masked loads
// make the block's tail need no scalar code.

#include "converter_state.h"

#if TROLVANE_X86

#include <immintrin.h>

#include <cstring>

#include "table.h"

// GCC 12 warns about the deliberately undefined pass-through operand inside
// its own _mm512_permutexvar_epi8.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace trolvane {

namespace {

#define TROLVANE_RUNS_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi,bmi,bmi2")))

// The 64 bytes at p[w..w+64) are kept translated, with a bit for each byte
// that opens and each that closes a field, so that the runs and fields of a
// record cost a shift and a bit scan each rather than a load and compare.
struct Avx512Ops {
  static constexpr std::size_t kRenderMax = 32;
  const unsigned char* p;
  std::size_t n;
  __m512i t0, t1, t2, t3;  // table bytes 0..63, 64..127, 128..191, 192..255
  __m512i spread;          // Render: output byte t takes nibble t-1
  __m512i iota;            // 0, 1, ..., 63
  std::size_t w;           // the window
  __m512i text;            // its bytes translated
  std::uint64_t open, close;

  TROLVANE_RUNS_TARGET Avx512Ops(const unsigned char* block, std::size_t size) : p(block), n(size) {
    t0 = _mm512_loadu_si512(detail::kEbcdicToAscii);
    t1 = _mm512_loadu_si512(detail::kEbcdicToAscii + 64);
    t2 = _mm512_loadu_si512(detail::kEbcdicToAscii + 128);
    t3 = _mm512_loadu_si512(detail::kEbcdicToAscii + 192);
    alignas(64) unsigned char idx[64];
    // Nibble u = t-1 is the high one (first table) of byte u/2 when u is even,
    // the low one (second table, index 64 + u/2) when odd.
    idx[0] = 0;
    for (int t = 1; t < 64; ++t) idx[t] = static_cast<unsigned char>(((t - 1) & 1 ? 64 : 0) + (t - 1) / 2);
    spread = _mm512_load_si512(idx);
    for (int t = 0; t < 64; ++t) idx[t] = static_cast<unsigned char>(t);
    iota = _mm512_load_si512(idx);
    Load(0);
  }

  // Makes p[at..at+64) the window; bytes past the block read as 0, which
  // opens a field, so a text run stops at the block's end by itself.
  TROLVANE_RUNS_TARGET void Load(std::size_t at) {
    w = at;
    const std::size_t avail = n - at;
    const __m512i x = avail >= 64 ? _mm512_loadu_si512(p + at)
                                  : _mm512_maskz_loadu_epi8(_bzhi_u64(~0ull, static_cast<unsigned>(avail)), p + at);
    const __m512i a = _mm512_permutex2var_epi8(t0, x, t1);
    const __m512i b = _mm512_permutex2var_epi8(t2, x, t3);
    text = _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), a, b);
    open = _mm512_testn_epi8_mask(x, _mm512_set1_epi8(static_cast<char>(0xF0)));
    close = _mm512_cmplt_epu8_mask(x, _mm512_set1_epi8(static_cast<char>(0xA0))) &
            _mm512_cmpgt_epu8_mask(_mm512_and_si512(x, _mm512_set1_epi8(0x0F)), _mm512_set1_epi8(9));
  }

  TROLVANE_RUNS_TARGET std::size_t TextRun(unsigned char* d, std::size_t i, std::size_t lim) {
    for (std::size_t k = 0;;) {
      if (i + k - w >= 64) Load(i + k);
      const std::size_t sh = i + k - w;
      _mm512_storeu_si512(d + k, _mm512_permutexvar_epi8(_mm512_add_epi8(iota, _mm512_set1_epi8(static_cast<char>(sh))), text));
      const std::uint64_t z = open >> sh;
      if (z != 0) {
        const std::size_t e = k + _tzcnt_u64(z);
        return e < lim ? e : lim;
      }
      k += 64 - sh;
      if (k >= lim) return lim;
    }
  }

  TROLVANE_RUNS_TARGET std::size_t FindClose(std::size_t i, std::size_t lim) {
    for (std::size_t k = 0;;) {
      if (i + k - w >= 64) {
        if (i + k >= n) return lim;
        Load(i + k);
      }
      const std::size_t sh = i + k - w;
      const std::uint64_t z = close >> sh;
      if (z != 0) {
        const std::size_t e = k + _tzcnt_u64(z);
        return e < lim ? e : lim;
      }
      k += 64 - sh;
      if (k >= lim) return lim;
    }
  }

  struct Walked {
    std::size_t used, written;
    bool at_field;
  };

  // Text runs and fields alternate, so each step takes one of each: the run
  // up to the next opener, then the field up to the next closer, found by bit
  // scans on the window's masks; the only branches leave the loop.
  TROLVANE_RUNS_TARGET Walked Walk(unsigned char* d, std::size_t i, std::size_t lim, std::size_t room) {
    const std::size_t avail = n - i;
    const unsigned L = static_cast<unsigned>(lim < 64 ? lim : 64);
    const __m512i x = avail >= 64 ? _mm512_loadu_si512(p + i)
                                  : _mm512_maskz_loadu_epi8(_bzhi_u64(~0ull, static_cast<unsigned>(avail)), p + i);
    const __m512i a = _mm512_permutex2var_epi8(t0, x, t1);
    const __m512i b = _mm512_permutex2var_epi8(t2, x, t3);
    const __m512i tx = _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), a, b);
    const std::uint64_t in_l = _bzhi_u64(~0ull, L);
    const std::uint64_t op = _mm512_testn_epi8_mask(x, _mm512_set1_epi8(static_cast<char>(0xF0))) & in_l;
    const std::uint64_t cl = _mm512_cmplt_epu8_mask(x, _mm512_set1_epi8(static_cast<char>(0xA0))) &
                             _mm512_cmpgt_epu8_mask(_mm512_and_si512(x, _mm512_set1_epi8(0x0F)), _mm512_set1_epi8(9)) &
                             in_l;
    unsigned char* const d0 = d;
    unsigned pos = 0;
    for (;;) {
      const unsigned o = static_cast<unsigned>(_tzcnt_u64(op & (~0ull << pos)));
      _mm512_storeu_si512(d, Shift(tx, pos));
      if (o >= L) {
        if (pos == 0 && lim > 64) {  // a long text run: whole windows at a time
          const std::size_t k = TextRun(d, i, lim < room ? lim : room);
          return {k, k, false};
        }
        d += L - pos;
        return {L, static_cast<std::size_t>(d - d0), false};
      }
      d += o - pos;
      const unsigned c = static_cast<unsigned>(_tzcnt_u64(cl & (~0ull << o)));
      // A field not closed in the window is left to the next call, which
      // starts at it; one that starts the window is the caller's.
      if (c >= L || c - o >= kRenderMax) return {o, static_cast<std::size_t>(d - d0), o == 0};
      RenderBytes(d, Shift(x, o), c - o + 1, p[i + c]);
      d += 2 * (c - o + 1);
      pos = c + 1;
      if (pos >= L) return {L, static_cast<std::size_t>(d - d0), false};
    }
  }

  // v moved down by k bytes.
  TROLVANE_RUNS_TARGET __m512i Shift(__m512i v, unsigned k) const {
    return _mm512_permutexvar_epi8(_mm512_add_epi8(iota, _mm512_set1_epi8(static_cast<char>(k))), v);
  }

  TROLVANE_RUNS_TARGET void Render(unsigned char* d, std::size_t i, std::size_t m) const {
    const __m512i x = _mm512_maskz_loadu_epi8(_bzhi_u64(~0ull, static_cast<unsigned>(m)), p + i);
    RenderBytes(d, x, m, p[i + m - 1]);
  }

  // The text of the field whose m bytes start x; last is its last byte.
  TROLVANE_RUNS_TARGET void RenderBytes(unsigned char* d, __m512i x, std::size_t m, unsigned char last) const {
    (void)m;
    const __m512i f = _mm512_set1_epi8(0x0F);
    const __m512i lo = _mm512_and_si512(x, f);
    const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(x, 4), f);
    const __m512i nib = _mm512_permutex2var_epi8(hi, spread, lo);
    __m512i txt = _mm512_add_epi8(nib, _mm512_set1_epi8('0'));
    txt = _mm512_mask_mov_epi8(txt, _mm512_cmpgt_epu8_mask(nib, _mm512_set1_epi8(9)), _mm512_set1_epi8('?'));
    const unsigned sn = last & 0x0F;
    const char sign = static_cast<char>('-' - 2 * ((0x9400u >> sn) & 1));  // A, C, F plus
    txt = _mm512_mask_mov_epi8(txt, 1, _mm512_set1_epi8(sign));
    _mm512_storeu_si512(d, txt);
  }
};

#include "feed_runs.h"

}  // namespace

TROLVANE_RUNS_TARGET void FeedAvx512(Converter::State& s, const unsigned char* p, std::size_t n) {
  Avx512Ops ops(p, n);
  FeedRuns(ops, s, p, n);
}

}  // namespace trolvane

#undef TROLVANE_RUNS_TARGET

#endif  // TROLVANE_X86
