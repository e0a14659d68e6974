// AVX-512 run kernel (BW, VBMI and VBMI2): 64 bytes at a time. The whole 256-entry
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

#define TROLVANE_RUNS_TARGET __attribute__((target(TROLVANE_AVX512_FEATURES)))

// The 64 bytes at p[w..w+64) are kept translated, with a bit for each byte
// that opens and each that closes a field, so that the runs and fields of a
// record cost a shift and a bit scan each rather than a load and compare.
struct Avx512Ops {
  static constexpr std::size_t kRenderMax = 32;
  const unsigned char* p;
  std::size_t n;
  std::uint32_t bm;        // record length, 0 none
  // Bytes to the next record boundary when there is none in the block.
  static constexpr std::size_t kNoRecord = static_cast<std::size_t>(-1) / 2;
  __m512i t0, t1, t2, t3;  // table bytes 0..63, 64..127, 128..191, 192..255
  __m512i spread;          // Render: output byte t takes nibble t-1
  __m512i iota;            // 0, 1, ..., 63
  __m512i up1;             // 63, 0, 1, ..., 62: moves a vector up by a byte
  __m512i zip_lo, zip_hi;  // interleave the low / high halves of two vectors
  __m512i digits;          // nibble -> '0'..'9', '?'
  __m512i sign_neg;        // sign nibble -> 0x80 when minus
  std::size_t w;           // the window
  __m512i text;            // its bytes translated
  std::uint64_t open, close;

  TROLVANE_RUNS_TARGET Avx512Ops(const unsigned char* block, std::size_t size, std::uint32_t reclen)
      : p(block), n(size), bm(reclen) {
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
    for (int t = 0; t < 64; ++t) idx[t] = static_cast<unsigned char>((t + 63) & 63);
    up1 = _mm512_load_si512(idx);
    for (int t = 0; t < 64; ++t) idx[t] = static_cast<unsigned char>((t & 1 ? 64 : 0) + t / 2);
    zip_lo = _mm512_load_si512(idx);
    for (int t = 0; t < 64; ++t) idx[t] = static_cast<unsigned char>((t & 1 ? 64 : 0) + 32 + t / 2);
    zip_hi = _mm512_load_si512(idx);
    for (int t = 0; t < 64; ++t) idx[t] = static_cast<unsigned char>(detail::NibbleChar(t & 15));
    digits = _mm512_load_si512(idx);
    for (int t = 0; t < 64; ++t)
      idx[t] = static_cast<unsigned char>((t & 15) >= 0xA && detail::ClosingSign(t) == '-' ? 0x80 : 0);
    sign_neg = _mm512_load_si512(idx);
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
    std::size_t lines;  // record line feeds written
  };

  // Whole 64-byte windows of text, up to the first window that holds an
  // opener or less than 64 bytes of input, or until room is used: each is
  // translated and stored, and a record boundary inside it (rec bytes on;
  // one at most, records being 64 bytes or more) puts the line feed after
  // its byte and stores the rest one further.
  TROLVANE_RUNS_TARGET Walked TextWindows(unsigned char* d, std::size_t i, std::size_t lim, std::size_t room,
                                          std::size_t& rec) const {
    std::size_t k = 0, o = 0, lines = 0;
    while (k + 64 <= lim && o < room) {
      const __m512i x = _mm512_loadu_si512(p + i + k);
      if (_mm512_testn_epi8_mask(x, _mm512_set1_epi8(static_cast<char>(0xF0))) != 0) break;
      const __m512i a = _mm512_permutex2var_epi8(t0, x, t1);
      const __m512i b = _mm512_permutex2var_epi8(t2, x, t3);
      const __m512i tx = _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), a, b);
      _mm512_storeu_si512(d + o, tx);
      if (rec <= 64) {
        d[o + rec] = '\n';
        _mm512_storeu_si512(d + o + rec + 1, Shift(tx, static_cast<unsigned>(rec)));
        ++o;
        ++lines;
        rec += bm;
      }
      rec -= 64;
      k += 64;
      o += 64;
    }
    return {k, o, false, lines};
  }

  // One window of text runs and fields closed inside it, without a branch
  // per field. After any closer the input is outside a field, so "inside
  // after byte j" is whether the last opener-or-closer at or before j is an
  // opener that does not also close: the event types, packed in order
  // (pext), turned into changes and put back (pdep), give it as a prefix
  // xor. Where the window stops needs only the last closer: a field open at
  // its end (or across the record boundary) starts at the first such opener
  // after it, and the next window starts there; used is 0 when the window
  // starts with one. Each field byte writes two characters of its own: the
  // previous byte's low digit (the sign for the field's first byte) and its
  // own high digit; a text byte writes its table byte. The two streams,
  // interleaved, are compressed to the output. The record's line feed takes
  // the second slot of the text byte before it, or follows a field closing
  // the record.
  TROLVANE_RUNS_TARGET Walked Window(unsigned char* d, std::size_t i, std::size_t lim, std::size_t& rec) const {
    const std::size_t avail = n - i;
    const unsigned L = static_cast<unsigned>(lim < 64 ? lim : 64);
    const __m512i x = avail >= 64 ? _mm512_loadu_si512(p + i)
                                  : _mm512_maskz_loadu_epi8(_bzhi_u64(~0ull, static_cast<unsigned>(avail)), p + i);
    const __m512i a = _mm512_permutex2var_epi8(t0, x, t1);
    const __m512i b = _mm512_permutex2var_epi8(t2, x, t3);
    const __m512i tx = _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), a, b);
    const std::uint64_t in_l = _bzhi_u64(~0ull, L);
    const __m512i f = _mm512_set1_epi8(0x0F);
    const __m512i lo = _mm512_and_si512(x, f);
    const std::uint64_t op = _mm512_testn_epi8_mask(x, _mm512_set1_epi8(static_cast<char>(0xF0))) & in_l;
    const std::uint64_t cl = _mm512_cmplt_epu8_mask(x, _mm512_set1_epi8(static_cast<char>(0xA0))) &
                             _mm512_cmpgt_epu8_mask(lo, _mm512_set1_epi8(9)) & in_l;
    const std::uint64_t pure = op & ~cl;
    unsigned used = OpenFrom(pure, cl, ~0ull);
    if (used > L) used = L;
    // The record boundary, when it falls in what is used, after byte r; all
    // selected without a branch, its place in the window varying.
    const bool at_rec = rec <= used;
    const unsigned r = static_cast<unsigned>(rec - 1) & 63;
    const unsigned s = OpenFrom(pure, cl, _bzhi_u64(~0ull, r + 1));
    const bool closes_rec = ((cl >> r) & 1) != 0;
    const bool lf_after = at_rec && s >= 64 && closes_rec;
    const std::uint64_t lf = static_cast<std::uint64_t>(at_rec && s >= 64 && !closes_rec) << r;
    used = at_rec ? (s < 64 ? s : closes_rec ? r + 1 : used) : used;
    if (used == 0) return {0, 0, true, 0};
    const std::uint64_t ev = pure | cl;
    const std::uint64_t t = _pext_u64(pure, ev);
    // Prefix xor: a carry-less multiply by all ones.
    const std::uint64_t in = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_clmulepi64_si128(
        _mm_cvtsi64_si128(static_cast<long long>(_pdep_u64(t ^ (t << 1), ev))), _mm_set1_epi8(-1), 0)));
    const std::uint64_t keep = _bzhi_u64(~0ull, used);
    const std::uint64_t before = in << 1;  // inside a field before byte j
    const std::uint64_t starts = op & ~before & keep;
    const std::uint64_t field = (before | op) & keep;
    const std::uint64_t ends = cl & field;
    // The k-th field's sign is its closer's: minus for B, D, E.
    const std::uint64_t neg = _mm512_movepi8_mask(_mm512_shuffle_epi8(sign_neg, lo)) & ends;
    const std::uint64_t neg_at_start = _pdep_u64(_pext_u64(neg, ends), starts);
    const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(x, 4), f);
    const __m512i hd = _mm512_mask_mov_epi8(_mm512_shuffle_epi8(digits, hi), lf, _mm512_set1_epi8('\n'));
    const __m512i prev_ld = _mm512_permutexvar_epi8(up1, _mm512_shuffle_epi8(digits, lo));
    __m512i first = _mm512_mask_mov_epi8(tx, field, prev_ld);
    first = _mm512_mask_mov_epi8(first, starts & ~neg_at_start, _mm512_set1_epi8('+'));
    first = _mm512_mask_mov_epi8(first, neg_at_start, _mm512_set1_epi8('-'));
    const __m512i lo_half = _mm512_permutex2var_epi8(first, zip_lo, hd);
    const __m512i hi_half = _mm512_permutex2var_epi8(first, zip_hi, hd);
    constexpr std::uint64_t kEven = 0x5555555555555555ull;
    const std::uint64_t k_lo = _pdep_u64(keep, kEven) | _pdep_u64(field | lf, ~kEven);
    const std::uint64_t k_hi = _pdep_u64(keep >> 32, kEven) | _pdep_u64((field | lf) >> 32, ~kEven);
    _mm512_storeu_si512(d, _mm512_maskz_compress_epi8(k_lo, lo_half));
    const unsigned n_lo = static_cast<unsigned>(_mm_popcnt_u64(k_lo));
    _mm512_storeu_si512(d + n_lo, _mm512_maskz_compress_epi8(k_hi, hi_half));
    std::size_t written = n_lo + static_cast<std::size_t>(_mm_popcnt_u64(k_hi));
    d[written] = '\n';
    written += lf_after;
    const bool passed = rec <= used;
    rec = rec - used + (passed ? bm : 0);
    return {used, written, false, passed};
  }

  // Among the bytes of m: the first pure opener above the last closer, which
  // opens a field still open at m's end; 64 when there is none.
  static TROLVANE_RUNS_TARGET unsigned OpenFrom(std::uint64_t pure, std::uint64_t cl, std::uint64_t m) {
    const unsigned last_cl_end = 64 - static_cast<unsigned>(_lzcnt_u64(cl & m));
    return static_cast<unsigned>(_tzcnt_u64(pure & m & ~_bzhi_u64(~0ull, last_cl_end)));
  }

  // Windows one after another while the input is text and fields that close
  // inside a window, until lim, room, or a window starting with a field it
  // cannot close (at_field, the field at p[i + used]); whole text windows
  // the cheaper way first when the walk starts with one (long text runs).
  TROLVANE_RUNS_TARGET Walked Walk(unsigned char* d, std::size_t i, std::size_t lim, std::size_t room,
                                   std::size_t rec) const {
    if (rec == 0) rec = kNoRecord;
    std::size_t k = 0, o = 0, lines = 0;
    if (lim > 64 && _mm512_testn_epi8_mask(_mm512_loadu_si512(p + i), _mm512_set1_epi8(static_cast<char>(0xF0))) == 0) {
      const Walked w = TextWindows(d, i, lim, room, rec);
      k = w.used;
      o = w.written;
      lines = w.lines;
      if (k >= lim || o >= room) return {k, o, false, lines};
    }
    for (;;) {
      const Walked w = Window(d + o, i + k, lim - k, rec);
      k += w.used;
      o += w.written;
      lines += w.lines;
      if (w.at_field) return {k, o, true, lines};
      if (k >= lim || o >= room) return {k, o, false, lines};
    }
  }

  // v moved down by k bytes.
  TROLVANE_RUNS_TARGET __m512i Shift(__m512i v, unsigned k) const {
    return _mm512_permutexvar_epi8(_mm512_add_epi8(iota, _mm512_set1_epi8(static_cast<char>(k))), v);
  }

  // 32 bytes, 64 characters a step: the high and low nibbles interleaved.
  TROLVANE_RUNS_TARGET void Pairs(unsigned char* d, std::size_t i, std::size_t m) const {
    const __m512i f = _mm512_set1_epi8(0x0F);
    for (std::size_t j = 0; j < m; j += 32) {
      const std::size_t k = m - j < 32 ? m - j : 32;
      const __m512i x = _mm512_maskz_loadu_epi8(_bzhi_u64(~0ull, static_cast<unsigned>(k)), p + i + j);
      const __m512i lo = _mm512_and_si512(x, f);
      const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(x, 4), f);
      const __m512i nib = _mm512_permutex2var_epi8(hi, zip_lo, lo);
      _mm512_storeu_si512(d + 2 * j, _mm512_shuffle_epi8(digits, nib));
    }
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
    txt = _mm512_mask_mov_epi8(txt, 1, _mm512_set1_epi8(static_cast<char>(detail::ClosingSign(last))));
    _mm512_storeu_si512(d, txt);
  }
};

#include "feed_runs.h"

}  // namespace

TROLVANE_RUNS_TARGET void FeedAvx512(Converter::State& s, const unsigned char* p, std::size_t n) {
  Avx512Ops ops(p, n, s.opt.byte_max);
  FeedRuns(ops, s, p, n);
}

}  // namespace trolvane

#undef TROLVANE_RUNS_TARGET

#endif  // TROLVANE_X86
