// Binary fields: floats where an exponent byte and short decimal readings
// show them (hexadecimal or IEEE, 4 or 8 bytes); binary integers hold the
// columns no text has, widened to 2, 4 or 8 bytes over their high bytes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "guess_fields.h"

namespace trolvane::guess::detail {

// ---------------------------------------------------------------- floats

FieldFinder::FloatReading FieldFinder::ReadFloats(std::uint32_t a, std::uint32_t n,
                                                  values::FloatFormat f) const {
  FloatReading fr;
  std::uint64_t digits = 0;
  std::uint32_t checked = 0;
  std::vector<double> seen;
  for (std::size_t r = 0; r < m.rows() && checked < 1000; ++r) {
    if (!m.has(r, a + n)) continue;
    checked++;
    const std::uint8_t* p = m.row(r) + a;
    bool zero = true;
    for (std::uint32_t i = 0; i < n; ++i) zero = zero && p[i] == 0;
    if (zero) continue;
    double v = 0;
    if (f == values::FloatFormat::Hfp) {
      const int ex = p[0] & 0x7F;
      if (ex < 0x30 || ex > 0x50 || !HfpToDouble(p, n, v)) return fr;
    } else {
      if (!IeeeToDouble(p, n, v) || v == 0) return fr;
      const double mag = std::fabs(v);
      if (mag < 1e-12 || mag > 1e18) return fr;
    }
    fr.nonzero++;
    digits += ShortDigits(p, n, f, v);
    if (seen.size() < 16 && std::find(seen.begin(), seen.end(), v) == seen.end()) seen.push_back(v);
  }
  if (fr.nonzero < 5 || seen.size() < 4) return fr;
  fr.mean_digits = double(digits) / fr.nonzero;
  fr.ok = fr.mean_digits <= (n == 4 ? kTuning.float_digits_short : kTuning.float_digits_long);
  return fr;
}

void FieldFinder::Floats() {
  for (std::uint32_t c = 0; c + 4 <= m.width; ++c) {
    if (owner[c] >= 0) continue;
    const Column& e = cols[c];
    // (An exponent byte reads as a letter outside ASCII: only text of ASCII
    // characters is no float.)
    if (!e.present || e.ascii_text || cols[c + 1].distinct < 4) continue;
    // Quick test on the exponent column: a narrow band of bytes.
    std::uint32_t band = e.hist[0] + e.hist[0x80];
    for (int b = 0x30; b <= 0x50; ++b) band += e.hist[b] + e.hist[b | 0x80];
    if (band != e.present) continue;
    struct Cand { std::uint32_t n; values::FloatFormat f; FloatReading r; };
    Cand best{0, values::FloatFormat::Hfp, {}};
    // Eight bytes where they read well: the first four of a long float
    // read nearly as well as a short one.
    for (std::uint32_t n : {8u, 4u}) {
      if (n == 4 && best.n == 8) break;
      if (!Free(c, c + n)) continue;
      bool any_binary = false;  // the fraction is not text
      for (std::uint32_t k = c + 1; k < c + n; ++k) any_binary = any_binary || !cols[k].ascii_text;
      if (!any_binary) continue;
      for (auto f : {values::FloatFormat::Hfp, values::FloatFormat::Ieee}) {
        FloatReading r = ReadFloats(c, n, f);
        if (r.ok && (best.n == 0 || r.mean_digits < best.r.mean_digits - kTuning.float_better)) best = {n, f, r};
      }
    }
    if (!best.n) continue;
    Field fd;
    fd.offset = c;
    fd.length = best.n;
    fd.kind = Kind::Float;
    fd.float_format = best.f;
    fd.is_signed = true;
    fd.confidence = kTuning.float_sure;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s exponent byte, short decimal readings (%.1f digits)",
                  best.f == values::FloatFormat::Hfp ? "hexadecimal" : "IEEE", best.r.mean_digits);
    fd.evidence = buf;
    Claim(std::move(fd));
    c += best.n - 1;
  }
}

// ---------------------------------------------------------------- binary

bool FieldFinder::HighColumn(std::uint32_t c) const {  // only 0x00 / 0xFF
  const Column& q = cols[c];
  return owner[c] < 0 && q.present && q.hist[0] + q.hist[255] == q.present;
}

// Binary fields tile each run of columns no text holds, together with
// the 0x00 / 0xFF columns just before it (their high bytes). A field
// starts where the share of 0x00 and 0xFF rises again (a high byte after
// a low one); among tilings as good, fewer fields, and 4 bytes before 2
// before 8. A field of constant columns only says nothing: none is made.
void FieldFinder::Binary() {
  std::uint32_t c = 0;
  while (c < m.width) {
    if (owner[c] >= 0 || !cols[c].present || cols[c].text) { ++c; continue; }
    std::uint32_t end = c;
    while (end < m.width && owner[end] < 0 && cols[end].present && !cols[end].text) ++end;
    std::uint32_t z = 0;
    while (c >= z + 1 && HighColumn(c - z - 1)) z++;
    Tile(c - z, c, end);
    c = end;
  }
}

void FieldFinder::Tile(std::uint32_t first, std::uint32_t c, std::uint32_t end) {
  auto hs = [&](std::uint32_t x) { return x == 0 ? 0.0 : cols[x - 1].high_share; };
  auto gain = [&](std::uint32_t x) { return cols[x].high_share - hs(x); };
  // A sign-extended high byte (mostly 0x00 and 0xFF, 0xFF often) after a
  // constant 0x00 column starts a field: a field's sign extension is in
  // all its high bytes, so the 0x00 before belongs to something else.
  auto sign_start = [&](std::uint32_t x) {
    const Column& q = cols[x];
    return x > 0 && cols[x - 1].constant && cols[x - 1].value == 0 && q.present &&
           q.hist[255] >= kTuning.sign_byte_ff * q.present && q.high_share >= kTuning.sign_byte_high;
  };
  auto splits_sign = [&](std::uint32_t x, std::uint32_t w) {
    for (std::uint32_t k = x + 1; k < x + w; ++k)
      if (sign_start(k)) return true;
    return false;
  };
  // Columns whose most common bytes come in the same records (far more
  // often than chance) are one number's: no field starts between them.
  std::vector<bool> linked(end - first + 1, false);
  for (std::uint32_t x = first + 1; x < end; ++x) linked[x - first] = Linked(x - 1, x);
  // A serial number is a field of its own: no field runs over its ends.
  std::vector<bool> bound(end - first + 1, false);
  std::uint32_t sx = 0, sy = 0;
  if (BinarySequence(first, end, sx, sy)) bound[sx - first] = bound[sy - first] = true;
  auto crosses = [&](std::uint32_t x, std::uint32_t w) {
    for (std::uint32_t k = x + 1; k < x + w; ++k)
      if (bound[k - first]) return true;
    return false;
  };
  auto all_constant = [&](std::uint32_t x, std::uint32_t w) {
    for (std::uint32_t k = x; k < x + w; ++k)
      if (!cols[k].constant) return false;
    return true;
  };
  const std::uint32_t n = end - first;
  constexpr double kNone = -1e9;
  std::vector<double> best(n + 1, kNone);
  std::vector<std::uint32_t> pick(n + 1, 0);
  best[n] = 0;
  for (std::uint32_t i = n; i-- > 0;) {
    const std::uint32_t x = first + i;
    for (std::uint32_t w : {4u, 2u, 8u}) {
      if (i + w > n || best[i + w] == kNone || all_constant(x, w) || splits_sign(x, w) || linked[i] ||
          crosses(x, w))
        continue;
      const double bonus = w == 4 ? kTuning.tile_bonus_4 : w == 2 ? kTuning.tile_bonus_2 : 0.0;
      const double v = gain(x) - kTuning.tile_field_cost + bonus + best[i + w];
      if (v > best[i] + 1e-9) { best[i] = v; pick[i] = w; }
    }
  }
  // Start anywhere among the high columns (the rest stay for text), at
  // the run itself at the latest; a run no tiling covers loses its first
  // byte to a filler.
  std::uint32_t start = n + 1;
  double top = kNone;
  for (std::uint32_t i = 0; i <= c - first + 1 && i < n; ++i) {
    if (i == c - first + 1 && start <= n) break;
    if (best[i] > top + 1e-9) { top = best[i]; start = i; }
  }
  if (start > n || top == kNone) return;
  const bool fallback = start > c - first;
  for (std::uint32_t i = start; i < n && pick[i];) {
    const std::uint32_t w = pick[i];
    const bool clear = gain(first + i) > kTuning.tile_clear_gain;
    BinaryField(first + i, w,
                fallback ? kTuning.binary_fallback : clear ? kTuning.binary_clear : kTuning.binary_unclear);
    i += w;
  }
}

// The most common bytes of columns a and b come in the same records: of
// the room between chance and always together, they fill 80 %.
bool FieldFinder::Linked(std::uint32_t a, std::uint32_t b) const {
  const Column& p = cols[a];
  const Column& q = cols[b];
  if (!p.present || !q.present) return false;
  const auto mode = [](const Column& c) {
    return static_cast<std::uint8_t>(std::max_element(c.hist.begin(), c.hist.end()) - c.hist.begin());
  };
  const std::uint8_t ma = mode(p), mb = mode(q);
  const double pa = double(p.hist[ma]) / p.present, pb = double(q.hist[mb]) / q.present;
  if (pa < kTuning.linked_mode_min || pb < kTuning.linked_mode_min || pa > kTuning.linked_mode_max ||
      pb > kTuning.linked_mode_max)
    return false;
  std::uint32_t both = 0, n = 0;
  for (std::size_t r = 0; r < m.rows(); ++r) {
    if (!m.has(r, b + 1)) continue;
    n++;
    const std::uint8_t* row = m.row(r);
    both += row[a] == ma && row[b] == mb;
  }
  if (!n) return false;
  const double pab = double(both) / n, chance = pa * pb, most = std::min(pa, pb);
  return most - chance >= kTuning.linked_room && pab - chance >= kTuning.linked_fill * (most - chance);
}

// A serial number among binary columns [a, e): 2 to 8 bytes read as a
// big-endian number.
bool FieldFinder::BinarySequence(std::uint32_t a, std::uint32_t e, std::uint32_t& sx,
                                 std::uint32_t& sy) const {
  const auto add = [](std::uint8_t b, std::uint32_t k) { return std::uint64_t(b) << (8 * k); };
  return CountingRun(a, e, 2, 2, 8, add, sx, sy);
}

void FieldFinder::BinaryField(std::uint32_t a, std::uint32_t n, double confidence) {
  if (!Free(a, a + n)) return;
  std::uint32_t top = 0, top_low = 0, clear = 0, clear_high = 0;
  for (std::size_t r = 0; r < m.rows(); ++r) {
    if (!m.has(r, a + n)) continue;
    const std::uint8_t b = m.row(r)[a];
    if (b & 0x80) { top++; if (b >= 0xC0) top_low++; }
    else { clear++; if (b <= 0x3F) clear_high++; }
  }
  Field f;
  f.offset = a;
  f.length = n;
  f.kind = Kind::Binary;
  f.is_signed = top > 0 && top_low >= kTuning.signed_low * top && clear_high >= kTuning.signed_high * clear;
  f.digits = n == 2 ? 4 : n == 4 ? 9 : 18;
  f.confidence = confidence;
  f.evidence = f.is_signed ? "binary digits, negative values" : "binary digits";
  if (confidence < kTuning.binary_clear) f.evidence += "; width uncertain";
  Claim(std::move(f));
}

}  // namespace trolvane::guess::detail
