// The run loop shared by the fast kernels. Each kernel file defines
// TROLVANE_RUNS_TARGET (its target attribute, or nothing) and an Ops type, then
// includes this file inside an unnamed namespace, so every kernel gets its own
// copy of the loop compiled for its instruction set.
//
// Ops is made for one block p[0..n) and provides, for a run that starts at
// p[i] and may not go past lim bytes:
//   size_t TextRun(dst, i, lim): translates p[i..i+k) into dst, where k is the
//     index of the first byte that opens a field, or lim; may store up to 64
//     bytes past dst + lim.
//   size_t FindClose(i, lim): the index from i of the first byte that closes a
//     field, or lim.
//   void Render(dst, i, m): the text of the closed field p[i..i+m),
//     m <= Ops::kRenderMax (2*m bytes, sign first); may store up to 64 bytes
//     past dst + 2*m.
//   void Pairs(dst, i, m): both nibbles of each of p[i..i+m) as two
//     characters ('0'..'9', '?' above 9), 2*m bytes, a vector at a time; may
//     store up to 64 bytes past dst + 2*m. Renders the fields longer than
//     kRenderMax, in pieces that fit the output.
// Optionally, for text mode:
//   Walk Walk(dst, i, lim, room, rec): converts whole text runs and closed
//     fields in p[i..i+min(lim, 64)), or a text run of up to min(lim, room)
//     bytes, writing dst (up to 192 bytes past dst + room); returns the
//     bytes consumed (at least one unless p[i] opens a field), the bytes
//     written, whether p[i] opens a field it could not close, and the number
//     of record line feeds it wrote. rec is 0 when lim stops at the record
//     boundary (or there are none), else the bytes left in the record, with
//     records of at least 64 bytes: the walk may then pass boundaries and
//     write their line feeds; one it stops on exactly may be left unwritten.
// Calls come with i never decreasing, so a kernel may keep what it learnt of
// the bytes around i.
//
// Record line feeds come from position arithmetic: a run never crosses the
// next record boundary, so each run ends either at a field start or close, at
// the end of the block, or exactly on a boundary, where the line feed goes.
// Inside a field the line feeds are written as the boundaries pass, before
// the field's text, as the byte loop does.

#ifndef TROLVANE_RUNS_TARGET
#error "define TROLVANE_RUNS_TARGET before including feed_runs.h"
#endif

// Field text through the digit-pair table; for kernels without a vector render.
TROLVANE_RUNS_TARGET inline void RenderPairs(unsigned char* d, const unsigned char* src,
                                             std::size_t m) {
  const unsigned char last = src[m - 1];
  d[0] = detail::ClosingSign(last);
  for (std::size_t j = 0; j + 1 < m; ++j) std::memcpy(d + 1 + 2 * j, detail::kDigitPairs.v + 2 * src[j], 2);
  d[2 * m - 1] = static_cast<unsigned char>('0' + (last >> 4));
}

#if defined(__GNUC__) || defined(__clang__)
#define TROLVANE_INLINE inline __attribute__((always_inline))
#else
#define TROLVANE_INLINE inline
#endif

// Inlined into the kernel's entry, so that the Ops object, a local there,
// lives in registers.
template <class Ops>
TROLVANE_RUNS_TARGET TROLVANE_INLINE void FeedRuns(Ops& ops, Converter::State& s, const unsigned char* p,
                                   std::size_t n) {
  using State = Converter::State;
  unsigned char* out = s.out;  // changes at a flush when the sink lends the buffers
  const std::size_t cap = s.out_cap;
  std::size_t ol = s.out_len;
  const std::uint32_t bm = s.opt.byte_max;
  std::uint32_t bc = s.byte_count;
  bool comp3 = s.comp3;
  const std::uint64_t off0 = s.offset;
  std::size_t i = 0;
  // The open field's first byte in this block; a field open when the block
  // starts began earlier, and its bytes so far are in s (held or spilled).
  std::size_t fb = 0;
  bool field_here = false;

  // Hands full output to the sink; false once the sink has failed.
  auto flush = [&]() {
    if (ol < cap) return true;
    s.out_len = ol;
    s.FlushIfFull();
    ol = s.out_len;
    out = s.out;
    return !s.failed;
  };

  while (i < n) {
    std::size_t lim = n - i;
    const bool long_records = bm >= 64;
    if (bm != 0 && bm - bc < lim && !long_records) lim = bm - bc;
    std::size_t used;
    if constexpr (requires { ops.Walk(out, i, lim, lim, lim); }) {
      if (!comp3) {
        const std::size_t rec = long_records ? bm - bc : 0;
        const auto w = ops.Walk(out + ol, i, lim, cap - ol, rec);
        ol += w.written;
        used = w.used;
        if (w.at_field) {
          comp3 = true;
          fb = i + used;
          field_here = true;
        }
        if (used != 0 || w.at_field) {
          i += used;
          if (bm != 0 && used >= bm - bc) {
            std::size_t left = bc + used, lines = 0;
            while (left >= bm) {
              left -= bm;
              ++lines;
            }
            bc = static_cast<std::uint32_t>(left);
            if (lines > w.lines) out[ol++] = '\n';
          } else if (bm != 0) {
            bc += static_cast<std::uint32_t>(used);
          }
          if (!flush()) break;
          continue;
        }
      }
    }
    if (bm != 0 && bm - bc < lim) lim = bm - bc;
    if (!comp3) {
      const std::size_t room = cap - ol;
      const std::size_t l2 = lim < room ? lim : room;
      const std::size_t k = ops.TextRun(out + ol, i, l2);
      ol += k;
      used = k;
      if (k < l2) {
        comp3 = true;
        fb = i + k;
        field_here = true;
      } else if (!flush()) {
        break;
      }
    } else {
      const std::size_t k = ops.FindClose(i, lim);
      if (k == lim) {
        used = lim;
      } else {
        used = k + 1;
        const std::size_t m = i + used - fb;
        if (field_here && m <= Ops::kRenderMax) {
          ops.Render(out + ol, fb, m);
          ol += 2 * m;
          comp3 = false;
          field_here = false;
          if (!flush()) break;
        } else {
          if (field_here && (m <= State::kHoldMax || s.sink.read_back == nullptr)) {
            // Sign, the pairs of all bytes but the last in pieces that end
            // just past the output's capacity, then the last byte's digit.
            const unsigned char last = p[fb + m - 1];
            out[ol++] = detail::ClosingSign(last);
            for (std::size_t done = 0; done + 1 < m;) {
              std::size_t cnt = (cap - ol) / 2 + 1;
              if (cnt > m - 1 - done) cnt = m - 1 - done;
              ops.Pairs(out + ol, fb + done, cnt);
              ol += 2 * cnt;
              done += cnt;
              if (!flush()) break;
            }
            if (s.failed) break;
            out[ol++] = static_cast<unsigned char>('0' + (last >> 4));
            field_here = false;
            comp3 = false;
            if (!flush()) break;
          } else {
            s.out_len = ol;
            if (field_here) s.OpenField(off0 + fb);
            s.CloseHeldField(p + fb, m);
            field_here = false;
            ol = s.out_len;
            out = s.out;
            comp3 = false;
            if (s.failed) break;
          }
        }
      }
    }
    i += used;
    if (bm != 0 && (bc += static_cast<std::uint32_t>(used)) == bm) {
      bc = 0;
      out[ol++] = '\n';
      if (!flush()) break;
    }
  }
  s.out_len = ol;
  s.byte_count = bc;
  s.comp3 = comp3;
  s.offset = off0 + n;
  if (comp3 && !s.failed) {
    if (field_here) s.OpenField(off0 + fb);
    s.HoldFieldBytes(p + fb, n - fb);
  }
}
