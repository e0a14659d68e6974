// Decimal fields: packed (COMP-3) fields end at a column whose low nibble
// is always a sign; zoned fields are runs of digit columns, a sign in the
// zone of the last or the first, split where a new number's leading zeros
// start, with dates and serial numbers kept whole.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "guess_fields.h"

namespace trolvane::guess::detail {

using values::SignKind;

// ---------------------------------------------------------------- packed

// A sign column, and the digit columns before it.
void FieldFinder::Packed() {
  for (std::uint32_t c = 0; c < m.width; ++c) {
    const Column& col = cols[c];
    if (owner[c] >= 0 || !col.present || !col.pack_sign) continue;
    // A constant sign byte is only taken where no character reads it.
    if (col.constant && (col.value >> 4) > 3) continue;
    std::uint32_t start = c;
    while (start > 0 && c - start + 1 < 16) {
      const std::uint32_t p = start - 1;
      const Column& q = cols[p];
      if (owner[p] >= 0 || !q.present || !q.pack_body) break;
      if (q.hist[by.blank] && q.hist[by.blank] + q.hist[0] == q.present) break;  // padding
      start = p;
    }
    // Leading columns always 0x00: the field's high digits, or the padding
    // of text before it. Text padded with 0x00 keeps them, unless its values are cut at
    // the last column that holds characters (then the text ends there).
    // A number whose top digit is often not 0 fills its field: the zero
    // bytes before it are not its own.
    std::uint32_t zeros = 0;
    while (start + zeros < c && cols[start + zeros].constant && cols[start + zeros].value == 0) zeros++;
    bool uncertain = zeros > 0;
    std::uint32_t zs = start;  // where the run of zero columns begins
    while (zeros > 0 && zs > 0 && owner[zs - 1] < 0 && cols[zs - 1].constant && cols[zs - 1].value == 0) zs--;
    if (zeros > 0 && TopDigitUsed(start + zeros)) {
      start += zeros;
      uncertain = false;
    } else if (zeros > 0 && zs > 0) {
      const Column& before = cols[zs - 1];
      if (owner[zs - 1] < 0 && before.text && before.hist[0] > 0 && !before.constant) {
        if (!TextCutAt(zs)) start += zeros;
        else start = std::max(zs, c >= 9 ? c - 9 : 0u);
      }
    }
    // More zero bytes than an 18-digit field holds: some are another
    // field's; the longest usual packed field is 17 digits (9 bytes).
    if (c - start + 1 > 10 && cols[c - 9].constant && cols[c - 9].value == 0) {
      while (c - start + 1 > 9 && cols[start].constant && cols[start].value == 0) start++;
    }
    while (c - start + 1 > 10 && cols[start].constant && cols[start].value == 0) start++;
    Field f;
    f.offset = start;
    f.length = c - start + 1;
    f.kind = Kind::Packed;
    f.digits = int(2 * f.length - 1);
    const std::uint32_t neg = SignCount(c, 0xD), pos = SignCount(c, 0xC);
    f.is_signed = neg + pos > 0;
    f.confidence = uncertain ? kTuning.packed_unsure : kTuning.packed_sure;
    f.evidence = "sign nibble ";
    f.evidence += neg ? (pos ? "C/D" : "D") : (pos ? "C" : "F");
    f.evidence += " in every record";
    if (uncertain) f.evidence += "; leading zero bytes: start uncertain";
    Claim(std::move(f));
  }
}

// The high nibble of column k is not 0 in at least 30% of the records
// (an id, a date or a code over its whole range, not a count).
bool FieldFinder::TopDigitUsed(std::uint32_t k) const {
  const Column& q = cols[k];
  if (!q.present) return false;
  std::uint32_t used = 0;
  for (int b = 0x10; b < 256; ++b) used += q.hist[b];
  return used >= kTuning.top_digit_used * q.present;
}

// Text padded with 0x00 whose values are cut at column e (its end): the
// last column before e holds a character about as often as the one
// before it (values longer than the field), not in a thinning tail.
bool FieldFinder::TextCutAt(std::uint32_t e) const {
  if (e < 2) return false;
  auto filled = [&](std::uint32_t k) { return cols[k].present - cols[k].hist[0]; };
  const double last = filled(e - 1), prev = filled(e - 2);
  return cols[e - 1].present && last >= kTuning.cut_text_filled * cols[e - 1].present &&
         last >= kTuning.cut_text_keep * prev;
}

std::uint32_t FieldFinder::SignCount(std::uint32_t c, std::uint8_t nib) const {
  std::uint32_t k = 0;
  for (int hi = 0; hi <= 9; ++hi) k += cols[c].hist[(hi << 4) | nib];
  return k;
}

// ---------------------------------------------------------------- zoned

// Signed digits: a units digit takes every value, a high one shows signed
// zeros; a few letters (a flag, a code) do neither.
bool FieldFinder::SignColumn(std::uint32_t c) const {
  const Column& q = cols[c];
  if (!q.present || !q.sign_zone) return false;
  int digits = 0;
  for (int d = 0; d < 10; ++d) {
    bool seen = false;
    for (int b = 0; b < 256; ++b)
      if (q.hist[b] && (by.Digit(b) == d || (by.SignOf(b) != 0 && SignDigit(b) == d))) seen = true;
    digits += seen;
  }
  return q.signed_zero || digits >= 6;
}

int FieldFinder::SignDigit(std::uint8_t b) const {
  if (by.cs == values::Charset::Ebcdic) return b & 15;
  if (b == '{' || b == '}') return 0;
  if (b >= 'A' && b <= 'I') return b - 'A' + 1;
  if (b >= 'J' && b <= 'R') return b - 'J' + 1;
  if (b >= 0x70 && b <= 0x79) return b - 0x70;
  return -1;
}

void FieldFinder::Zoned() {
  std::uint32_t c = 0;
  while (c < m.width) {
    if (owner[c] >= 0 || !(DigitColumn(c) || SignColumn(c))) { ++c; continue; }
    std::uint32_t e = c;
    while (e < m.width && owner[e] < 0 && (DigitColumn(e) || SignColumn(e))) ++e;
    // Constant digits ending the run, the last not 0: a code after the
    // number (a units digit that never changes and is not 0 is no count).
    std::uint32_t t = e;
    while (t > c && DigitColumn(t - 1) && cols[t - 1].constant) --t;
    const std::uint32_t run_end = (t > c && t < e && cols[e - 1].value != static_cast<std::uint8_t>(by.Zero())) ? t : e;
    ZonedRun(c, run_end);
    c = e;
  }
}

// The share of the digit 0 in column c, sign zones included.
double FieldFinder::ZeroShare(std::uint32_t c) const {
  const Column& q = cols[c];
  if (!q.present) return 0;
  std::uint32_t k = 0;
  if (by.cs == values::Charset::Ebcdic) k = q.hist[0xF0] + q.hist[0xC0] + q.hist[0xD0];
  else k = q.hist['0'] + q.hist['{'] + q.hist['}'] + q.hist[0x70];
  return double(k) / q.present;
}

// A sign column that starts a number (its digit is a high one, often 0)
// rather than ending one (a units digit, any value).
bool FieldFinder::LeadingLike(std::uint32_t k) const {
  const double z = ZeroShare(k);
  return z >= kTuning.leading_zeros &&
         (k == 0 || !DigitColumn(k - 1) || z >= ZeroShare(k - 1) + kTuning.leading_zeros_by);
}

// A sign column followed by digits whose 0s are far more common than its
// own: it is no number's high digit there (leading zeros only grow
// toward a number's start), so it starts no number: a signed digit of
// its own.
bool FieldFinder::StandsAlone(std::uint32_t k) const {
  return SignColumn(k) && k + 1 < m.width && DigitColumn(k + 1) && owner[k + 1] < 0 &&
         ZeroShare(k + 1) >= ZeroShare(k) + kTuning.alone_zeros_by;
}

void FieldFinder::ZonedRun(std::uint32_t a, std::uint32_t e) {
  std::uint32_t s = a;
  while (s < e) {
    if (SignColumn(s) && s + 1 < e && DigitColumn(s + 1)) {
      std::uint32_t k = s + 1;
      while (k < e && DigitColumn(k)) ++k;
      // Digits ending in a sign of their own: this sign ends a number of
      // one digit (trailing signs are the usual ones).
      const bool ends_signed = k < e && SignColumn(k) && !LeadingLike(k);
      if (StandsAlone(s)) {
        Digits(s, s + 1, SignKind::Trailing);
        s = s + 1;
        continue;
      }
      if (!ends_signed && (s == a || LeadingLike(s))) {
        Digits(s, k, SignKind::Leading);
        s = k;
        continue;
      }
      // The sign ending the digits belongs to a second number when a new
      // one starts among them: this sign starts the first.
      if (ends_signed && (s == a || LeadingLike(s))) {
        std::uint32_t j = s + 2;
        while (j < k && !Starts(j)) ++j;
        if (j < k) {
          Digits(s, j, SignKind::Leading);
          s = j;
          continue;
        }
      }
    }
    std::uint32_t k = s;
    while (k < e && DigitColumn(k)) ++k;
    if (k < e && SignColumn(k)) {
      if (k > s && k + 1 < e && DigitColumn(k + 1) && LeadingLike(k)) {
        Digits(s, k, SignKind::Unsigned);
        s = k;
        continue;
      }
      // Digits then a sign: trailing. A sign alone must show a signed
      // zero, or it is letters.
      if (k > s || cols[k].signed_zero) Digits(s, k + 1, SignKind::Trailing);
      s = k + 1;
    } else {
      if (k > s) Digits(s, k, SignKind::Unsigned);
      s = (k > s) ? k : k + 1;
    }
  }
}

// Dates written as text: digits with '-', '/' or '.' between them.
void FieldFinder::TextDates() {
  static const char* kForms[] = {"9999-99-99", "99-99-9999", "99-99-99"};
  for (std::uint32_t c = 0; c < m.width; ++c) {
    for (const char* form : kForms) {
      const std::uint32_t n = std::uint32_t(std::strlen(form));
      if (!Free(c, c + n)) continue;
      bool ok = true;
      for (std::uint32_t i = 0; i < n && ok; ++i) {
        const Column& q = cols[c + i];
        if (form[i] == '9') { ok = q.present && q.all_digit; continue; }
        const std::uint16_t u = q.constant ? by.cp->to_unicode[q.value] : 0;
        ok = q.present && q.constant && (u == '-' || u == '/' || u == '.');
      }
      if (!ok) continue;
      Claim(c, n, Kind::Text, kTuning.text_date, "dates written as text");
      c += n - 1;
      break;
    }
  }
}

// Whether digits [a, a+n) read as a date (CCYYMMDD or YYMMDD) in every
// record (zeros allowed), in at least some.
bool FieldFinder::Date(std::uint32_t a, std::uint32_t n) const {
  std::uint32_t dates = 0;
  for (std::size_t r = 0; r < m.rows(); ++r) {
    if (!m.has(r, a + n)) continue;
    const std::uint8_t* p = m.row(r) + a;
    int d[8];
    bool zero = true;
    for (std::uint32_t i = 0; i < n; ++i) {
      d[i] = by.Digit(p[i]);
      if (d[i] < 0) return false;
      zero = zero && d[i] == 0;
    }
    if (zero) continue;
    int i = 0;
    if (n == 8) {
      const int cc = d[0] * 10 + d[1];
      if (cc != 19 && cc != 20) return false;
      i = 2;
    }
    const int mm = d[i + 2] * 10 + d[i + 3], dd = d[i + 4] * 10 + d[i + 5];
    if (mm < 1 || mm > 12 || dd < 1 || dd > 31) return false;
    dates++;
  }
  return dates >= 5;
}

// A new number starts at column k (in a run of digit columns): its
// leading zeros show where the column before is a low digit.
bool FieldFinder::Starts(std::uint32_t k) const {
  std::uint32_t hits = 0, n = 0;
  const std::uint8_t zero = static_cast<std::uint8_t>(by.Zero());
  for (std::size_t r = 0; r < m.rows(); ++r) {
    if (!m.has(r, k + 1)) continue;
    const std::uint8_t* p = m.row(r);
    n++;
    if (p[k] == zero && p[k - 1] != zero) hits++;
  }
  if (!n) return false;
  const double share = double(hits) / n;
  // The column before is a low digit: every digit about as often.
  const Column& low = cols[k - 1];
  std::uint32_t top = 0;
  for (int d = 0; d < 10; ++d) top = std::max(top, low.hist[static_cast<std::uint8_t>(by.Zero()) + d]);
  const bool uniform = top <= kTuning.low_digit_top * low.present && low.zero_share <= kTuning.low_digit_zeros;
  if (uniform && share >= kTuning.start_zero_after &&
      cols[k].zero_share >= cols[k - 1].zero_share + kTuning.start_zeros_by)
    return true;
  return ZeroAfterAnyDigit(k);
}

// Column k is often 0 whatever non-zero digit column k-1 holds: in one
// number a digit after a non-zero one is an inner digit, 0 about one time
// in ten; a new number's leading zero does not care what is before it.
// (A number whose high digits repeat, as a sequence's do, shows 0 after
// one digit only.)
bool FieldFinder::ZeroAfterAnyDigit(std::uint32_t k) const {
  if (cols[k].zero_share < kTuning.zero_after_column) return false;
  std::array<std::uint32_t, 10> after{}, zero_after{};
  for (std::size_t r = 0; r < m.rows(); ++r) {
    if (!m.has(r, k + 1)) continue;
    const std::uint8_t* p = m.row(r);
    const int d = by.Digit(p[k - 1]);
    if (d <= 0) continue;
    after[d]++;
    if (by.Digit(p[k]) == 0) zero_after[d]++;
  }
  const std::uint32_t support = std::max<std::uint32_t>(20, std::uint32_t(m.rows() / 100));
  int seen = 0;
  for (int d = 1; d < 10; ++d) {
    if (after[d] < support) continue;
    seen++;
    if (zero_after[d] < kTuning.zero_after_each * after[d]) return false;
  }
  return seen >= 2;
}

// A serial number among digit columns [a, e), of 4 to 18 digits.
bool FieldFinder::Sequence(std::uint32_t a, std::uint32_t e, std::uint32_t& sx, std::uint32_t& sy) const {
  static constexpr auto kPlace = [] {
    std::array<std::uint64_t, 18> t{};
    std::uint64_t v = 1;
    for (auto& x : t) {
      x = v;
      v *= 10;
    }
    return t;
  }();
  const auto add = [this](std::uint8_t b, std::uint32_t k) {
    const int d = by.Digit(b);
    return std::uint64_t(d < 0 ? 0 : d) * kPlace[k];
  };
  return CountingRun(a, e, 5, 4, 18, add, sx, sy);
}

// Digits spread evenly over 0-9 in every column, the first too: a code
// or an id written in digits, not a quantity (whose high digits are
// mostly 0). Read as text, its leading zeros kept.
bool FieldFinder::EvenDigits(std::uint32_t a, std::uint32_t e) const {
  if (e - a < 3 || m.rows() < 200) return false;
  const std::uint8_t zero = static_cast<std::uint8_t>(by.Zero());
  for (std::uint32_t k = a; k < e; ++k) {
    const Column& q = cols[k];
    if (!q.all_digit) return false;
    for (int d = 0; d < 10; ++d) {
      const double share = double(q.hist[zero + d]) / q.present;
      if (share < kTuning.even_digit_low || share > kTuning.even_digit_high) return false;
    }
  }
  return true;
}

// Digit columns [a, e), the sign (if any) in the last or the first.
void FieldFinder::Digits(std::uint32_t a, std::uint32_t e, SignKind sign) {
  // The same digits in every record: a code, not a number.
  bool constant = true;
  for (std::uint32_t k = a; k < e; ++k) constant = constant && cols[k].constant;
  if (constant) return;
  // A constant digit before leading zeros belongs to what is before (a
  // code), not to the number.
  // (After characters only: a number at the record's start or after
  // another field keeps it, as a sequence 100001, 100002, ... does.)
  while (sign != SignKind::Leading && e - a > 1 && a > 0 && owner[a - 1] < 0 && cols[a - 1].text &&
         !cols[a - 1].all_digit && cols[a].constant &&
         cols[a].value != static_cast<std::uint8_t>(by.Zero()) &&
         cols[a + 1].zero_share >= kTuning.code_zeros_after)
    ++a;
  // Dates first: their month and day look like new numbers.
  const std::uint32_t da = sign == SignKind::Leading ? a + 1 : a;
  const std::uint32_t de = sign == SignKind::Trailing ? e - 1 : e;
  std::vector<std::uint32_t> cuts;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> dates;
  for (std::uint32_t k = da; k + 6 <= de;) {
    if (k + 8 <= de && Date(k, 8)) { dates.push_back({k, k + 8}); k += 8; continue; }
    if (Date(k, 6)) { dates.push_back({k, k + 6}); k += 6; continue; }
    ++k;
  }
  for (auto [x, y] : dates) {
    if (x > da) cuts.push_back(x);
    if (y < de) cuts.push_back(y);
  }
  for (std::uint32_t k = da + 1; k < de; ++k) {
    bool in_date = false;
    for (auto [x, y] : dates) in_date = in_date || (k > x && k < y) || k == x || k == y;
    if (!in_date && Starts(k)) cuts.push_back(k);
  }
  if (dates.empty()) {
    std::uint32_t sx = 0, sy = 0;
    if (Sequence(da, de, sx, sy)) {
      if (sx > da) cuts.push_back(sx);
      if (sy < de) cuts.push_back(sy);
    }
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  // Digits with no number beside them (not cut, no digit or sign column
  // next to them) may be a code; beside a number they stay one.
  auto numeric = [&](std::uint32_t k) { return DigitColumn(k) || SignColumn(k); };
  const bool alone = cuts.empty() && sign == SignKind::Unsigned && (a == 0 || !numeric(a - 1)) &&
                     (e >= m.width || !numeric(e));
  // Pieces: the sign column goes with the first or the last.
  std::vector<std::uint32_t> bounds{a};
  for (std::uint32_t k : cuts) bounds.push_back(k);
  bounds.push_back(e);
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    std::uint32_t x = bounds[i], y = bounds[i + 1];
    // At most 18 digits a field.
    while (y - x > 0) {
      std::uint32_t len = std::min<std::uint32_t>(y - x, 18);
      Field f;
      f.offset = x;
      f.length = len;
      f.kind = Kind::Zoned;
      f.digits = int(len);
      const bool first = i == 0 && x == a, last = i + 2 == bounds.size() && x + len == e;
      f.sign = SignKind::Unsigned;
      if (sign == SignKind::Leading && first) f.sign = SignKind::Leading;
      if (sign == SignKind::Trailing && last) f.sign = SignKind::Trailing;
      f.is_signed = f.sign != SignKind::Unsigned;
      bool date = false;
      for (auto [dx, dy] : dates) date = date || (dx == x && dy == x + len);
      if (!f.is_signed && !date && alone && EvenDigits(x, x + len)) {
        f.kind = Kind::Text;
        f.digits = 0;
        f.confidence = kTuning.zoned_code;
        f.evidence = "digits spread evenly in every column: a code, read as text";
        Claim(std::move(f));
        x += len;
        continue;
      }
      f.confidence = date ? kTuning.zoned_sure : (cuts.empty() ? kTuning.zoned_sure : kTuning.zoned_cut);
      f.evidence = date ? "digits reading as dates" : "digits in every record";
      if (f.is_signed) f.evidence += std::string(", sign in the ") + (f.sign == SignKind::Leading ? "first" : "last") + " byte's zone";
      if (!date && (cuts.size() || len == 18)) f.evidence += "; cut where leading zeros start";
      Claim(std::move(f));
      x += len;
    }
  }
}

}  // namespace trolvane::guess::detail
