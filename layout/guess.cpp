// The layout guesser: see trolvane/guess.h.
//
// The sample is a matrix of records (one row a record). Per column, a
// histogram of the bytes it holds; from it, what each column can be: a zoned
// digit, a zoned sign, a packed body or sign byte, text. The fields are then
// claimed strongest evidence first: packed fields end at a column whose low
// nibble is always a sign; zoned fields are runs of digit columns, split
// where the leading zeros of a new number start; floats where an exponent
// byte and short decimal readings show them; binary fields hold the columns
// no text has, widened to 2, 4 or 8 bytes over their high bytes; text takes
// what is left, constant columns become PIC X with the constant named.
#include "trolvane/guess.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

namespace trolvane::guess {
namespace {

using values::Charset;
using values::SignKind;

// ---------------------------------------------------------------- records

// The sampled records, one row each, rows padded to the longest.
struct Matrix {
  std::uint32_t width = 0;              // the longest record
  std::vector<std::uint8_t> data;       // rows of `width` bytes
  std::vector<std::uint32_t> length;    // each row's own length
  std::size_t in_order = 0;             // rows [0, in_order) are records back to back
  std::size_t rows() const { return length.size(); }
  const std::uint8_t* row(std::size_t r) const { return data.data() + r * width; }
  bool has(std::size_t r, std::uint32_t end) const { return length[r] >= end; }
  void Add(std::span<const std::uint8_t> rec) {
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(rec.size(), width));
    const std::size_t at = data.size();
    data.resize(at + width, 0);
    if (n != 0) std::memcpy(data.data() + at, rec.data(), n);  // an empty record may have no bytes at all
    length.push_back(n);
  }
};

// ---------------------------------------------------------------- bytes

struct Bytes {
  Charset cs = Charset::Ebcdic;
  const values::CodePage* cp = nullptr;
  std::uint8_t blank = 0x40;
  std::array<bool, 256> text{};    // a character or 0x00
  std::array<bool, 256> common{};  // letters, digits, blank, usual signs
  std::array<std::uint8_t, 256> cls{};  // coarse class for the period search

  explicit Bytes(const values::CodePage* page) : cp(page) {
    blank = cp->blank;
    cs = (std::string_view(cp->name) == "ascii") ? Charset::Ascii : Charset::Ebcdic;
    for (int b = 0; b < 256; ++b) {
      const std::uint16_t u = cp->to_unicode[b];
      const bool printable = (u >= 0x20 && u < 0x7F) || (u >= 0xA0 && u != 0xAD);
      text[b] = b == 0 || printable;
      const bool alnum = (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
      common[b] = b == 0 || alnum || (u >= 0x20 && u < 0x7F);
      std::uint8_t c = 7;
      if (b == 0) c = 0;
      else if (b == blank) c = 1;
      else if (u >= '0' && u <= '9') c = 2;
      else if (u >= 'A' && u <= 'Z') c = 3;
      else if (u >= 'a' && u <= 'z') c = 4;
      else if (u >= 0x20 && u < 0x7F) c = 5;
      else if (b < 0x10 || b >= 0xF0) c = 6;
      cls[b] = c;
    }
  }
  int Digit(std::uint8_t b) const {  // 0-9, or -1
    if (cs == Charset::Ebcdic) return (b >= 0xF0 && b <= 0xF9) ? b - 0xF0 : -1;
    return (b >= 0x30 && b <= 0x39) ? b - 0x30 : -1;
  }
  // A sign-carrying digit (C/D zone, or the ASCII overpunch forms): +1 / -1,
  // 0 when it is not one.
  int SignOf(std::uint8_t b) const {
    if (cs == Charset::Ebcdic) {
      if ((b & 0x0F) > 9) return 0;
      if ((b >> 4) == 0xC) return 1;
      if ((b >> 4) == 0xD) return -1;
      return 0;
    }
    if (b == '{' || (b >= 'A' && b <= 'I')) return 1;
    if (b == '}' || (b >= 'J' && b <= 'R') || (b >= 0x70 && b <= 0x79)) return -1;
    return 0;
  }
  char Zero() const { return cs == Charset::Ebcdic ? char(0xF0) : '0'; }
};

// ---------------------------------------------------------------- columns

struct Column {
  std::uint32_t present = 0;
  std::array<std::uint32_t, 256> hist{};
  int distinct = 0;
  bool all_digit = false;    // zoned digit in every record
  bool sign_zone = false;    // digit or signed digit, some signed
  bool signed_zero = false;  // holds a signed 0 ('{' / '}'-like)
  bool pack_body = false;    // both nibbles 0-9
  bool pack_sign = false;    // high nibble 0-9, low nibble C, D or F
  bool text = false;         // characters (or 0x00) only, mostly common ones
  bool constant = false;
  std::uint8_t value = 0;    // the byte, when constant
  double zero_share = 0;     // share of the digit 0 (zoned columns)
  double entropy = 0;        // bits
  double high_share = 0;     // share of 0x00 and 0xFF
};

std::vector<Column> ColumnStats(const Matrix& m, const Bytes& by) {
  std::vector<Column> cols(m.width);
  for (std::size_t r = 0; r < m.rows(); ++r) {
    const std::uint8_t* p = m.row(r);
    const std::uint32_t n = m.length[r];
    for (std::uint32_t c = 0; c < n; ++c) cols[c].hist[p[c]]++;
  }
  for (auto& col : cols) {
    std::uint32_t total = 0, digits = 0, signs = 0, body = 0, packsign = 0, text = 0, common = 0;
    for (int b = 0; b < 256; ++b) {
      const std::uint32_t k = col.hist[b];
      if (!k) continue;
      total += k;
      col.distinct++;
      col.value = static_cast<std::uint8_t>(b);
      const std::uint8_t hi = b >> 4, lo = b & 15;
      if (by.Digit(b) >= 0) digits += k;
      else if (by.SignOf(b) != 0) {
        signs += k;
        if (by.cs == Charset::Ebcdic ? lo == 0 : (b == '{' || b == '}' || b == 0x70))
          col.signed_zero = true;
      }
      if (hi <= 9 && lo <= 9) body += k;
      if (hi <= 9 && (lo == 0xC || lo == 0xD || lo == 0xF)) packsign += k;
      if (by.text[b]) text += k;
      if (by.common[b]) common += k;
    }
    col.present = total;
    if (!total) continue;
    col.all_digit = digits == total;
    col.sign_zone = signs > 0 && digits + signs == total;
    col.pack_body = body == total;
    col.pack_sign = packsign == total;
    col.text = text == total && common >= 0.95 * total;
    col.constant = col.distinct == 1;
    double h = 0;
    for (int b = 0; b < 256; ++b) {
      if (!col.hist[b]) continue;
      const double q = double(col.hist[b]) / total;
      h -= q * std::log2(q);
    }
    col.entropy = h;
    col.high_share = double(col.hist[0] + col.hist[255]) / total;
    if (col.all_digit) col.zero_share = double(col.hist[static_cast<std::uint8_t>(by.Zero())]) / total;
  }
  return cols;
}

// ---------------------------------------------------------------- readings

// Decoded values for the checks (not the samples: those use the formatters).
bool HfpToDouble(const std::uint8_t* p, std::size_t n, double& v) {
  std::uint64_t frac = 0;
  for (std::size_t i = 1; i < n; ++i) frac = (frac << 8) | p[i];
  const int exp = (p[0] & 0x7F) - 64;
  if (frac == 0) { v = 0; return p[0] == 0 || p[0] == 0x80; }
  const int bits = int(n - 1) * 8;
  if ((frac >> (bits - 4)) == 0) return false;  // not normalised
  v = std::ldexp(double(frac), 4 * exp - bits);
  if (p[0] & 0x80) v = -v;
  return true;
}

bool IeeeToDouble(const std::uint8_t* p, std::size_t n, double& v) {
  if (n == 4) {
    std::uint32_t u = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                      (std::uint32_t(p[2]) << 8) | p[3];
    const float f = std::bit_cast<float>(u);
    if (!std::isfinite(f)) return false;
    v = f;
    return true;
  }
  std::uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | p[i];
  v = std::bit_cast<double>(u);
  return std::isfinite(v);
}

// Significant digits of a decimal text ("-1.25e+03" -> 3).
int CountDigits(const char* b, const char* e) {
  int digits = 0, trailing_zeros = 0;
  bool lead = true;
  for (const char* q = b; q < e; ++q) {
    if (*q == 'e' || *q == 'E') break;
    if (*q < '0' || *q > '9') continue;
    if (lead && *q == '0') continue;
    lead = false;
    digits++;
    trailing_zeros = (*q == '0') ? trailing_zeros + 1 : 0;
  }
  return std::max(1, digits - trailing_zeros);
}

// The fraction of the nearest HFP value of n bytes to v (v > 0), with its
// exponent; false when out of range.
bool NearestHfp(long double v, std::size_t n, std::uint64_t& frac, int& exp) {
  const int bits = int(n - 1) * 8;
  int e2 = 0;
  const long double m = std::frexp(v, &e2);  // v = m * 2^e2, m in [0.5, 1)
  // v = f * 16^e with f in [1/16, 1): e = ceil(e2 / 4).
  int e = (e2 >= 0) ? (e2 + 3) / 4 : -((-e2) / 4);
  long double f = std::ldexp(m, e2 - 4 * e);
  if (f >= 1) { f /= 16; e++; }
  if (f < 1.0L / 16) { f *= 16; e--; }
  long double scaled = std::ldexp(f, bits);
  std::uint64_t q = static_cast<std::uint64_t>(std::llroundl(scaled));
  if (q >> bits) { q >>= 4; e++; }
  if (e + 64 < 0 || e + 64 > 127) return false;
  frac = q;
  exp = e;
  return true;
}

// Significant digits of the shortest decimal that reads back as the same
// value of the format (a short one for values written from decimals).
int ShortDigits(const std::uint8_t* p, std::size_t n, values::FloatFormat f, double v) {
  char buf[64];
  if (f == values::FloatFormat::Ieee) {
    std::to_chars_result r = n == 4 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v))
                                    : std::to_chars(buf, buf + sizeof buf, v);
    return CountDigits(buf, r.ptr);
  }
  std::uint64_t frac = 0;
  for (std::size_t i = 1; i < n; ++i) frac = (frac << 8) | p[i];
  const int exp = (p[0] & 0x7F) - 64;
  const long double mag = std::ldexp(static_cast<long double>(frac), 4 * exp - int(n - 1) * 8);
  for (int k = 1; k <= 18; ++k) {
    std::snprintf(buf, sizeof buf, "%.*Le", k - 1, mag);
    const long double back = std::strtold(buf, nullptr);
    std::uint64_t f2 = 0;
    int e2 = 0;
    if (back > 0 && NearestHfp(back, n, f2, e2) && f2 == frac && e2 == exp) return k;
  }
  return 19;
}

// The shortest decimal of a float sample (the formatter's form where it
// has one; this one for formats it refuses).
std::string FloatText(const std::uint8_t* p, std::size_t n, values::FloatFormat f) {
  double v = 0;
  const bool ok = f == values::FloatFormat::Hfp ? HfpToDouble(p, n, v) : IeeeToDouble(p, n, v);
  if (!ok) return "invalid";
  if (v == 0) return "0";
  char buf[64];
  if (f == values::FloatFormat::Ieee) {
    auto r = n == 4 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v)) : std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
  }
  const int k = ShortDigits(p, n, f, v);
  std::uint64_t frac = 0;
  for (std::size_t i = 1; i < n; ++i) frac = (frac << 8) | p[i];
  long double mag = std::ldexp(static_cast<long double>(frac), 4 * ((p[0] & 0x7F) - 64) - int(n - 1) * 8);
  if (p[0] & 0x80) mag = -mag;
  std::snprintf(buf, sizeof buf, "%.*Lg", std::min(k, 18), mag);
  return buf;
}

// ---------------------------------------------------------------- guesser

struct Guesser {
  const Matrix& m;
  const Bytes& by;
  std::vector<Column> cols;
  std::vector<int> owner;      // field index per column, -1 free
  std::vector<Field> fields;

  Guesser(const Matrix& mx, const Bytes& b) : m(mx), by(b), cols(ColumnStats(mx, b)), owner(mx.width, -1) {}

  bool Free(std::uint32_t a, std::uint32_t b) const {  // [a, b)
    if (b > m.width) return false;
    for (std::uint32_t c = a; c < b; ++c)
      if (owner[c] >= 0) return false;
    return true;
  }
  void Claim(Field f) {
    for (std::uint32_t c = f.offset; c < f.offset + f.length; ++c) owner[c] = int(fields.size());
    fields.push_back(std::move(f));
  }
  std::uint32_t Present(std::uint32_t c) const { return cols[c].present; }

  // --- packed: a sign column, and the digit columns before it
  void Packed() {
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
      // of text before it. Text padded with 0x00 keeps them.
      // Text padded with 0x00 keeps them, unless its values are cut at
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
      f.confidence = uncertain ? 0.7 : 0.95;
      f.evidence = "sign nibble ";
      f.evidence += neg ? (pos ? "C/D" : "D") : (pos ? "C" : "F");
      f.evidence += " in every record";
      if (uncertain) f.evidence += "; leading zero bytes: start uncertain";
      Claim(std::move(f));
    }
  }
  // The high nibble of column k is not 0 in at least 30% of the records
  // (an id, a date or a code over its whole range, not a count).
  bool TopDigitUsed(std::uint32_t k) const {
    const Column& q = cols[k];
    if (!q.present) return false;
    std::uint32_t used = 0;
    for (int b = 0x10; b < 256; ++b) used += q.hist[b];
    return used >= 0.3 * q.present;
  }
  // Text padded with 0x00 whose values are cut at column e (its end): the
  // last column before e holds a character about as often as the one
  // before it (values longer than the field), not in a thinning tail.
  bool TextCutAt(std::uint32_t e) const {
    if (e < 2) return false;
    auto filled = [&](std::uint32_t k) { return cols[k].present - cols[k].hist[0]; };
    const double last = filled(e - 1), prev = filled(e - 2);
    return cols[e - 1].present && last >= 0.01 * cols[e - 1].present && last >= 0.5 * prev;
  }
  std::uint32_t SignCount(std::uint32_t c, std::uint8_t nib) const {
    std::uint32_t k = 0;
    for (int hi = 0; hi <= 9; ++hi) k += cols[c].hist[(hi << 4) | nib];
    return k;
  }

  // --- zoned: runs of digit columns, a sign column ending (or starting) one
  // Signed digits: a units digit takes every value, a high one shows signed
  // zeros; a few letters (a flag, a code) do neither.
  bool SignColumn(std::uint32_t c) const {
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
  int SignDigit(std::uint8_t b) const {
    if (by.cs == Charset::Ebcdic) return b & 15;
    if (b == '{' || b == '}') return 0;
    if (b >= 'A' && b <= 'I') return b - 'A' + 1;
    if (b >= 'J' && b <= 'R') return b - 'J' + 1;
    if (b >= 0x70 && b <= 0x79) return b - 0x70;
    return -1;
  }
  bool DigitColumn(std::uint32_t c) const { return cols[c].present && cols[c].all_digit; }

  void Zoned() {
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
      Run(c, run_end);
      c = e;
    }
  }

  // The share of the digit 0 in column c, sign zones included.
  double ZeroShare(std::uint32_t c) const {
    const Column& q = cols[c];
    if (!q.present) return 0;
    std::uint32_t k = 0;
    if (by.cs == Charset::Ebcdic) k = q.hist[0xF0] + q.hist[0xC0] + q.hist[0xD0];
    else k = q.hist['0'] + q.hist['{'] + q.hist['}'] + q.hist[0x70];
    return double(k) / q.present;
  }
  // A sign column that starts a number (its digit is a high one, often 0)
  // rather than ending one (a units digit, any value).
  bool LeadingLike(std::uint32_t k) const {
    const double z = ZeroShare(k);
    return z >= 0.3 && (k == 0 || !DigitColumn(k - 1) || z >= ZeroShare(k - 1) + 0.15);
  }

  // A sign column followed by digits whose 0s are far more common than its
  // own: it is no number's high digit there (leading zeros only grow
  // toward a number's start), so it starts no number: a signed digit of
  // its own.
  bool StandsAlone(std::uint32_t k) const {
    return SignColumn(k) && k + 1 < m.width && DigitColumn(k + 1) && owner[k + 1] < 0 &&
           ZeroShare(k + 1) >= ZeroShare(k) + 0.3;
  }

  void Run(std::uint32_t a, std::uint32_t e) {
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
  void TextDates() {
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
        Field f;
        f.offset = c;
        f.length = n;
        f.kind = Kind::Text;
        f.confidence = 0.8;
        f.evidence = "dates written as text";
        Claim(std::move(f));
        c += n - 1;
        break;
      }
    }
  }

  // Whether digits [a, a+n) read as a date (CCYYMMDD or YYMMDD) in every
  // record (zeros allowed), in at least some.
  bool Date(std::uint32_t a, std::uint32_t n) const {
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
  bool Starts(std::uint32_t k) const {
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
    const bool uniform = top <= 0.35 * low.present && low.zero_share <= 0.3;
    if (uniform && share >= 0.15 && cols[k].zero_share >= cols[k - 1].zero_share + 0.15) return true;
    return ZeroAfterAnyDigit(k);
  }

  // Column k is often 0 whatever non-zero digit column k-1 holds: in one
  // number a digit after a non-zero one is an inner digit, 0 about one time
  // in ten; a new number's leading zero does not care what is before it.
  // (A number whose high digits repeat, as a sequence's do, shows 0 after
  // one digit only.)
  bool ZeroAfterAnyDigit(std::uint32_t k) const {
    if (cols[k].zero_share < 0.3) return false;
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
      if (zero_after[d] < 0.35 * after[d]) return false;
    }
    return seen >= 2;
  }

  // A run [x, y) of the columns [a, e) that reads as a number one more than
  // in the record before, in at least 15 % of the records read back to back
  // (up to 2,000; a sequence in every record, or in some): its units are
  // the last column that counts so; its start, where the share falls by a
  // fifth when one more column is taken in (the column before is another
  // number's). Runs of min_w to max_w columns, in a span of at least
  // min_span; add(byte, k) is what the byte k columns before the units adds.
  template <class Add>
  bool CountingRun(std::uint32_t a, std::uint32_t e, std::uint32_t min_span, std::uint32_t min_w,
                   std::uint32_t max_w, Add add, std::uint32_t& sx, std::uint32_t& sy) const {
    const std::size_t n = std::min<std::size_t>(m.in_order, 2000);
    if (n < 200 || e - a < min_span || e - a > 64) return false;
    std::vector<std::uint64_t> val(n);
    double best = 0;
    for (std::uint32_t y = a + min_w; y <= e; ++y) {
      std::fill(val.begin(), val.end(), 0);
      double top = 0;           // the best share of readings ending at y
      std::uint32_t top_x = y;  // the longest reading nearly as good
      for (std::uint32_t x = y; x-- > a && y - x <= max_w;) {
        std::uint32_t next = 0;
        const std::uint32_t k = y - x - 1;
        for (std::size_t r = 0; r < n; ++r) {
          val[r] += add(m.row(r)[x], k);
          if (r > 0 && val[r] == val[r - 1] + 1) next++;
        }
        if (y - x < min_w) continue;  // a few low digits or bytes count up by chance too
        const double share = double(next) / double(n - 1);
        // Taking in column x makes the share fall: x is another number's.
        if (share < 0.8 * top) break;
        top = std::max(top, share);
        if (share >= 0.9 * top) top_x = x;
      }
      if (top_x + min_w <= y && top >= 0.15 && top > best + 0.02) {
        best = top;
        sx = top_x;
        sy = y;
      }
    }
    return best > 0;
  }

  // A serial number among digit columns [a, e), of 4 to 18 digits.
  bool Sequence(std::uint32_t a, std::uint32_t e, std::uint32_t& sx, std::uint32_t& sy) const {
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
  bool EvenDigits(std::uint32_t a, std::uint32_t e) const {
    if (e - a < 3 || m.rows() < 200) return false;
    const std::uint8_t zero = static_cast<std::uint8_t>(by.Zero());
    for (std::uint32_t k = a; k < e; ++k) {
      const Column& q = cols[k];
      if (!q.all_digit) return false;
      for (int d = 0; d < 10; ++d) {
        const double share = double(q.hist[zero + d]) / q.present;
        if (share < 0.05 || share > 0.15) return false;
      }
    }
    return true;
  }

  // Digit columns [a, e), the sign (if any) in the last or the first.
  void Digits(std::uint32_t a, std::uint32_t e, SignKind sign) {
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
           cols[a].value != static_cast<std::uint8_t>(by.Zero()) && cols[a + 1].zero_share >= 0.5)
      ++a;
    // Dates first: their month and day look like new numbers.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> parts;  // [a, e) pieces
    std::vector<bool> is_date;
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
          f.confidence = 0.6;
          f.evidence = "digits spread evenly in every column: a code, read as text";
          Claim(std::move(f));
          x += len;
          continue;
        }
        f.confidence = date ? 0.9 : (cuts.empty() ? 0.9 : 0.7);
        f.evidence = date ? "digits reading as dates" : "digits in every record";
        if (f.is_signed) f.evidence += std::string(", sign in the ") + (f.sign == SignKind::Leading ? "first" : "last") + " byte's zone";
        if (!date && (cuts.size() || len == 18)) f.evidence += "; cut where leading zeros start";
        Claim(std::move(f));
        x += len;
      }
    }
  }

  // --- floats: an exponent byte, and short decimal readings
  struct FloatReading {
    bool ok = false;
    double mean_digits = 99;
    std::uint32_t nonzero = 0;
  };

  FloatReading ReadFloats(std::uint32_t a, std::uint32_t n, values::FloatFormat f) const {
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
    fr.ok = fr.mean_digits <= (n == 4 ? 6.5 : 11.0);
    return fr;
  }

  void Floats() {
    for (std::uint32_t c = 0; c + 4 <= m.width; ++c) {
      if (owner[c] >= 0) continue;
      const Column& e = cols[c];
      if (!e.present || e.text || cols[c + 1].distinct < 4) continue;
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
        for (std::uint32_t k = c + 1; k < c + n; ++k) any_binary = any_binary || !cols[k].text;
        if (!any_binary) continue;
        for (auto f : {values::FloatFormat::Hfp, values::FloatFormat::Ieee}) {
          FloatReading r = ReadFloats(c, n, f);
          if (r.ok && (best.n == 0 || r.mean_digits < best.r.mean_digits - 0.5)) best = {n, f, r};
        }
      }
      if (!best.n) continue;
      Field fd;
      fd.offset = c;
      fd.length = best.n;
      fd.kind = Kind::Float;
      fd.float_format = best.f;
      fd.is_signed = true;
      fd.confidence = 0.8;
      char buf[96];
      std::snprintf(buf, sizeof buf, "%s exponent byte, short decimal readings (%.1f digits)",
                    best.f == values::FloatFormat::Hfp ? "hexadecimal" : "IEEE", best.r.mean_digits);
      fd.evidence = buf;
      Claim(std::move(fd));
      c += best.n - 1;
    }
  }

  // --- binary: columns no text holds, with their high bytes
  bool HighColumn(std::uint32_t c) const {  // only 0x00 / 0xFF
    const Column& q = cols[c];
    return owner[c] < 0 && q.present && q.hist[0] + q.hist[255] == q.present;
  }

  // Binary fields tile each run of columns no text holds, together with
  // the 0x00 / 0xFF columns just before it (their high bytes). A field
  // starts where the share of 0x00 and 0xFF rises again (a high byte after
  // a low one); among tilings as good, fewer fields, and 4 bytes before 2
  // before 8. A field of constant columns only says nothing: none is made.
  void Binary() {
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

  void Tile(std::uint32_t first, std::uint32_t c, std::uint32_t end) {
    auto hs = [&](std::uint32_t x) { return x == 0 ? 0.0 : cols[x - 1].high_share; };
    auto gain = [&](std::uint32_t x) { return cols[x].high_share - hs(x); };
    // A sign-extended high byte (mostly 0x00 and 0xFF, 0xFF often) after a
    // constant 0x00 column starts a field: a field's sign extension is in
    // all its high bytes, so the 0x00 before belongs to something else.
    auto sign_start = [&](std::uint32_t x) {
      const Column& q = cols[x];
      return x > 0 && cols[x - 1].constant && cols[x - 1].value == 0 && q.present &&
             q.hist[255] >= 0.05 * q.present && q.high_share >= 0.5;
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
        const double bonus = w == 4 ? 0.01 : w == 2 ? 0.005 : 0.0;
        const double v = gain(x) - 0.05 + bonus + best[i + w];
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
      const bool clear = gain(first + i) > 0.2;
      BinaryField(first + i, w, fallback ? 0.4 : clear ? 0.75 : 0.6);
      i += w;
    }
  }

  // The most common bytes of columns a and b come in the same records: of
  // the room between chance and always together, they fill 80 %.
  bool Linked(std::uint32_t a, std::uint32_t b) const {
    const Column& p = cols[a];
    const Column& q = cols[b];
    if (!p.present || !q.present) return false;
    const auto mode = [](const Column& c) {
      return static_cast<std::uint8_t>(std::max_element(c.hist.begin(), c.hist.end()) - c.hist.begin());
    };
    const std::uint8_t ma = mode(p), mb = mode(q);
    const double pa = double(p.hist[ma]) / p.present, pb = double(q.hist[mb]) / q.present;
    if (pa < 0.02 || pb < 0.02 || pa > 0.9 || pb > 0.9) return false;
    std::uint32_t both = 0, n = 0;
    for (std::size_t r = 0; r < m.rows(); ++r) {
      if (!m.has(r, b + 1)) continue;
      n++;
      const std::uint8_t* row = m.row(r);
      both += row[a] == ma && row[b] == mb;
    }
    if (!n) return false;
    const double pab = double(both) / n, chance = pa * pb, most = std::min(pa, pb);
    return most - chance >= 0.05 && pab - chance >= 0.8 * (most - chance);
  }

  // A serial number among binary columns [a, e): 2 to 8 bytes read as a
  // big-endian number.
  bool BinarySequence(std::uint32_t a, std::uint32_t e, std::uint32_t& sx, std::uint32_t& sy) const {
    const auto add = [](std::uint8_t b, std::uint32_t k) { return std::uint64_t(b) << (8 * k); };
    return CountingRun(a, e, 2, 2, 8, add, sx, sy);
  }

  void BinaryField(std::uint32_t a, std::uint32_t n, double confidence) {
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
    f.is_signed = top > 0 && top_low >= 0.9 * top && clear_high >= 0.9 * clear;
    f.digits = n == 2 ? 4 : n == 4 ? 9 : 18;
    f.confidence = confidence;
    f.evidence = f.is_signed ? "binary digits, negative values" : "binary digits";
    if (confidence < 0.75) f.evidence += "; width uncertain";
    Claim(std::move(f));
  }

  // --- text, constants and filler: what is left
  void Rest() {
    // Constant digits among text: a zoned field of one value, or a code; a
    // constant of its own either way.
    auto solid = [&](std::uint32_t k) {  // a constant character, not padding
      const Column& q = cols[k];
      return owner[k] < 0 && q.present && q.constant && q.text && q.value != 0 && q.value != by.blank;
    };
    for (std::uint32_t c = 0; c < m.width; ++c) {
      if (!solid(c)) continue;
      std::uint32_t e = c;
      bool digit = false;
      for (; e < m.width && solid(e); ++e) digit = digit || by.Digit(cols[e].value) >= 0;
      if (digit) {
        Field f;
        f.offset = c;
        f.length = e - c;
        f.kind = Kind::Constant;
        f.confidence = 0.6;
        f.evidence = "the same characters in every record (a code, or a number of one value)";
        Claim(std::move(f));
      }
      c = e - 1;
    }
    std::uint32_t c = 0;
    while (c < m.width) {
      if (owner[c] >= 0) { ++c; continue; }
      const bool text = cols[c].present && cols[c].text;
      std::uint32_t e = c;
      while (e < m.width && owner[e] < 0 && (cols[e].present && cols[e].text) == text) ++e;
      Field f;
      f.offset = c;
      f.length = e - c;
      bool constant = true;
      for (std::uint32_t k = c; k < e; ++k) constant = constant && cols[k].present && cols[k].constant;
      if (text && constant) {
        f.kind = Kind::Constant;
        f.confidence = 0.9;
        f.evidence = "the same bytes in every record";
      } else if (text) {
        f.kind = Kind::Text;
        f.confidence = 0.8;
        f.evidence = "characters";
        bool nul = false;
        for (std::uint32_t k = c; k < e; ++k) nul = nul || cols[k].hist[0] > 0;
        if (nul) f.evidence += ", padded with 0x00";
      } else {
        f.kind = constant ? Kind::Constant : Kind::Filler;
        f.confidence = constant ? 0.5 : 0.1;
        f.evidence = constant ? "the same bytes in every record" : "no reading fits every record";
      }
      Claim(std::move(f));
      c = e;
    }
  }

  void Run() {
    Packed();
    TextDates();
    Zoned();
    Floats();
    Binary();
    Rest();
    std::sort(fields.begin(), fields.end(),
              [](const Field& x, const Field& y) { return x.offset < y.offset; });
    // Neighbouring constants are one (a record-type code "H1").
    std::vector<Field> merged;
    for (Field& f : fields) {
      if (!merged.empty() && merged.back().kind == Kind::Constant && f.kind == Kind::Constant &&
          merged.back().offset + merged.back().length == f.offset) {
        merged.back().length += f.length;
        merged.back().confidence = std::max(merged.back().confidence, f.confidence);
        continue;
      }
      merged.push_back(std::move(f));
    }
    fields = std::move(merged);
  }
};

// ---------------------------------------------------------------- samples

std::string Ascii(const char* s, std::size_t n) {  // UTF-8 to plain ASCII for a comment
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char ch = static_cast<unsigned char>(s[i]);
    if (ch >= 0x80) {
      if ((ch & 0xC0) != 0x80) out += '?';
    } else if (ch < 0x20 || ch == 0x7F) {
      out += '.';
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

std::string Hex(const std::uint8_t* p, std::size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) { s += d[p[i] >> 4]; s += d[p[i] & 15]; }
  return s;
}

std::string Sample(const Field& f, const std::uint8_t* p, const Bytes& by) {
  std::vector<char> out(std::max<std::size_t>(values::MaxTextLength(f.length),
                                              values::MaxNumberLength(40, 0) + values::kMaxFloatLength) + 8);
  int n = values::kInvalid;
  switch (f.kind) {
    case Kind::Text:
    case Kind::Constant:
    case Kind::Filler: {
      if (f.kind == Kind::Filler) return "X'" + Hex(p, std::min<std::uint32_t>(f.length, 8)) + (f.length > 8 ? "..'" : "'");
      bool printable = true;
      for (std::uint32_t i = 0; i < f.length; ++i) printable = printable && p[i] != 0 && by.text[p[i]];
      if (f.kind == Kind::Constant && !printable)
        return "X'" + Hex(p, std::min<std::uint32_t>(f.length, 8)) + (f.length > 8 ? "..'" : "'");
      const std::size_t k = values::FormatText(p, f.length, *by.cp, values::Trim::Right, out.data());
      std::string t = "\"" + Ascii(out.data(), k) + "\"";
      if (f.kind == Kind::Constant)  // the bytes too: a record-type code is matched by them
        t += " X'" + Hex(p, std::min<std::uint32_t>(f.length, 8)) + (f.length > 8 ? "..'" : "'");
      return t;
    }
    case Kind::Zoned: n = values::FormatZoned(p, f.length, f.sign, 0, by.cs, out.data()); break;
    case Kind::Packed: n = values::FormatPacked(p, f.length, 0, out.data()); break;
    case Kind::Binary: n = values::FormatBinary(p, f.length, f.is_signed, 0, out.data()); break;
    case Kind::Float:
      n = values::FormatFloat(p, f.length, f.float_format, out.data());
      if (n < 0) return FloatText(p, f.length, f.float_format);
      break;
  }
  if (n < 0) return "invalid";
  return std::string(out.data(), static_cast<std::size_t>(n));
}

void AddSamples(std::vector<Field>& fields, const Matrix& m, const Bytes& by) {
  for (Field& f : fields) {
    f.samples.clear();
    // Distinct values, spread over the sample; non-empty ones first.
    const std::size_t step = std::max<std::size_t>(1, m.rows() / 64);
    for (int pass = 0; pass < 2 && f.samples.size() < 3; ++pass) {
      for (std::size_t r = 0; r < m.rows() && f.samples.size() < 3; r += step) {
        if (!m.has(r, f.offset + f.length)) continue;
        std::string s = Sample(f, m.row(r) + f.offset, by);
        if (pass == 0 && (s == "\"\"" || s == "0")) continue;
        if (std::find(f.samples.begin(), f.samples.end(), s) == f.samples.end()) f.samples.push_back(s);
      }
      if (f.kind == Kind::Constant) break;
    }
  }
}

// ---------------------------------------------------------------- length

// The agreement of bytes one period apart: class and value, 0..2. (The hot
// loop of the length search: kept out of the fuzzer's coverage tracing,
// which would cost it a hundredfold.)
#if defined(__clang__) && __clang_major__ >= 13
__attribute__((no_sanitize("coverage")))
#endif
double PeriodScore(const std::uint8_t* b, const std::uint8_t* cl, std::size_t n, std::size_t period,
                   std::size_t max_pairs) {
  if (period >= n) return 0;
  const std::size_t pairs = std::min(n - period, max_pairs);
  std::size_t same = 0;
  for (std::size_t i = 0; i < pairs; ++i)
    same += std::size_t(cl[i] == cl[i + period]) + std::size_t(b[i] == b[i + period]);
  return double(same) / double(pairs);
}

struct LengthFound {
  std::uint32_t length = 0;
  std::string evidence;
};

LengthFound FindLength(std::span<const std::uint8_t> head, std::uint64_t file_size, const Bytes& by) {
  LengthFound out;
  const std::size_t n = head.size();
  if (n < 4) return out;
  std::vector<std::uint8_t> cl(n);
  for (std::size_t i = 0; i < n; ++i) cl[i] = by.cls[head[i]];
  const std::size_t limit = std::min<std::size_t>(n / 2, 32768);
  if (limit < 2) return out;
  // A period stands out from its neighbours: bytes one record apart agree
  // more than bytes a record and one apart. (Neighbouring bytes agree by
  // themselves, in text and padding, so the score alone favours 1.)
  struct Score { std::size_t period; double score, prominence; };
  constexpr std::size_t kPairs = 1u << 18;
  auto score_at = [&](std::size_t p, std::size_t pairs) {
    return PeriodScore(head.data(), cl.data(), n, p, pairs);
  };
  auto scored = [&](std::size_t p, std::size_t pairs) {
    const double s = score_at(p, pairs);
    const double left = p > 1 ? score_at(p - 1, pairs) : 0.0;
    const double right = score_at(p + 1, pairs);
    return Score{p, s, s - std::max(left, right)};
  };
  // The smallest period that divides the most prominent one and stands out
  // nearly as much (a multiple of the length agrees as well as the length;
  // the noise of a score over k pairs is about 1 / sqrt(k)).
  auto pick = [&](const std::vector<Score>& v, double& best) {
    best = 0;
    std::size_t top = 0;
    for (auto& s : v)
      if (s.prominence > best) { best = s.prominence; top = s.period; }
    if (!top) return std::size_t(0);
    const double noise = 4.0 / std::sqrt(double(std::min<std::size_t>(n - top, kPairs)));
    const double floor = std::min(0.7 * best, best - noise);
    std::size_t choice = top;
    for (auto& s : v)
      if (s.period < choice && top % s.period == 0 && s.prominence >= floor && s.prominence > 0)
        choice = s.period;
    return choice;
  };
  std::vector<Score> divs;
  if (file_size > 0) {
    for (std::uint64_t d = 1; d * d <= file_size; ++d) {
      if (file_size % d) continue;
      for (std::uint64_t q : {d, file_size / d})
        if (q >= 2 && q <= limit &&
            std::none_of(divs.begin(), divs.end(), [&](const Score& s) { return s.period == q; }))
          divs.push_back(scored(std::size_t(q), kPairs));
    }
  }
  double best_div = 0;
  const std::size_t div = divs.empty() ? 0 : pick(divs, best_div);
  // Every period up to the limit, over fewer pairs: for files whose last
  // record is short, or where no divisor stands out clearly.
  double best_scan = 0;
  std::vector<Score> scan;
  if (!(div && best_div >= 0.03)) {
    std::vector<double> all(limit + 2, 0.0);
    for (std::size_t p = 1; p <= limit + 1; ++p) all[p] = score_at(p, std::max<std::size_t>(8192, 2 * p));
    for (std::size_t p = 2; p <= limit; ++p)
      scan.push_back({p, all[p], all[p] - std::max(all[p - 1], all[p + 1])});
    pick(scan, best_scan);
  }
  char buf[256];
  if (div && best_div >= 0.5 * best_scan && best_div > 0.05) {
    const Score own = scored(div, kPairs);
    out.length = std::uint32_t(div);
    std::snprintf(buf, sizeof buf,
                  "bytes %zu apart agree %.0f%% (class and value), %.0f points above %zu and %zu apart; "
                  "it divides the file size %llu (%llu records)",
                  div, 50 * own.score, 50 * own.prominence, div - 1, div + 1,
                  static_cast<unsigned long long>(file_size),
                  static_cast<unsigned long long>(file_size / div));
    out.evidence = buf;
    return out;
  }
  if (best_scan <= 0.02) return out;
  // The best of the scan, re-scored over more pairs, smallest first.
  std::vector<Score> near;
  for (const Score& s : scan)
    if (s.prominence >= 0.5 * best_scan && near.size() < 64) near.push_back(scored(s.period, kPairs));
  double best = 0;
  const std::size_t p = pick(near, best);
  if (!p) return out;
  const Score own = scored(p, kPairs);
  out.length = std::uint32_t(p);
  std::snprintf(buf, sizeof buf, "bytes %zu apart agree %.0f%% (class and value), %.0f points above %zu and %zu apart",
                p, 50 * own.score, 50 * own.prominence, p - 1, p + 1);
  out.evidence = buf;
  if (file_size % p) {
    std::snprintf(buf, sizeof buf, "; the file size %llu is not a multiple: the last record is %llu bytes",
                  static_cast<unsigned long long>(file_size), static_cast<unsigned long long>(file_size % p));
    out.evidence += buf;
  }
  return out;
}

// Records looked at, at most: max_records, and no more than 256 MiB of them.
std::size_t RowCap(const Options& o, std::uint32_t width) {
  return std::max<std::size_t>(
      64, std::min<std::size_t>(o.max_records, (256ull << 20) / std::max<std::uint32_t>(width, 1)));
}

const values::CodePage* PageOf(const Options& o) {
  if (o.codepage) return o.codepage;
  const values::CodePage* cp = values::FindCodePage("cp037");
  return cp;
}

Result FromMatrix(const Matrix& m, const Bytes& by, Result res) {
  if (m.rows() == 0 || m.width == 0) {
    res.ok = false;
    res.error = "no whole record in the data";
    return res;
  }
  Guesser g(m, by);
  g.Run();
  AddSamples(g.fields, m, by);
  res.fields = std::move(g.fields);
  res.records_sampled = m.rows();
  res.float_format = values::FloatFormat::Hfp;
  for (const Field& f : res.fields)
    if (f.kind == Kind::Float) { res.float_format = f.float_format; break; }
  res.ok = true;
  return res;
}

}  // namespace

std::vector<Range> SamplePlan(std::uint64_t file_size, RecordFormat format, std::uint64_t max_bytes) {
  std::vector<Range> plan;
  const std::uint64_t head = std::min<std::uint64_t>({file_size, max_bytes, 8ull << 20});
  if (!head) return plan;
  plan.push_back({0, head});
  if (format == RecordFormat::Variable || file_size <= max_bytes) {
    if (file_size > head) plan[0].length = std::min(file_size, max_bytes);
    return plan;
  }
  // The rest: pieces of 1 MiB spread evenly after the head.
  const std::uint64_t piece = 1ull << 20;
  const std::uint64_t pieces = (max_bytes - head) / piece;
  const std::uint64_t span = file_size - head;
  for (std::uint64_t i = 0; i < pieces; ++i) {
    const std::uint64_t off = head + (span - piece) / std::max<std::uint64_t>(1, pieces - 1) * i;
    if (off + piece > file_size) break;
    if (off < plan.back().offset + plan.back().length) continue;
    plan.push_back({off, piece});
  }
  return plan;
}

Result Guess(std::span<const Chunk> chunks, std::uint64_t file_size, const Options& options) {
  Result res;
  const values::CodePage* cp = PageOf(options);
  if (!cp) { res.error = "no code page"; return res; }
  const Bytes by(cp);
  if (chunks.empty() || chunks[0].offset != 0 || chunks[0].bytes.empty()) {
    res.error = "no data";
    return res;
  }
  const std::span<const std::uint8_t> head = chunks[0].bytes;
  Matrix m;
  if (options.format == RecordFormat::Variable) {
    // RDW records from the start: each length includes its 4-byte header.
    std::vector<std::span<const std::uint8_t>> recs;
    std::size_t at = 0;
    std::uint32_t longest = 0;
    while (at + 4 <= head.size() && recs.size() < options.max_records) {
      const std::uint32_t len = (std::uint32_t(head[at]) << 8) | head[at + 1];
      if (len < 4 || head[at + 2] != 0 || head[at + 3] != 0) {
        if (recs.empty()) {
          res.error = "no RDW at the start of the file (bytes 0-3 are not a record length and two zero bytes)";
          return res;
        }
        break;
      }
      if (at + len > head.size()) break;
      recs.push_back(head.subspan(at + 4, len - 4));
      longest = std::max(longest, len - 4);
      at += len;
    }
    m.width = longest;
    const std::size_t vcap = RowCap(options, longest);
    for (std::size_t i = 0; i < recs.size() && m.rows() < vcap; ++i) m.Add(recs[i]);
    m.in_order = m.rows();
    res.record_length = longest;
    char buf[160];
    std::snprintf(buf, sizeof buf, "variable records (RDW), the longest %u bytes of %zu read",
                  longest, recs.size());
    res.length_evidence = buf;
    return FromMatrix(m, by, std::move(res));
  }
  std::uint32_t len = options.record_length;
  if (len) {
    res.length_given = true;
    res.length_evidence = "given";
  } else {
    LengthFound lf = FindLength(head, file_size, by);
    if (!lf.length) {
      res.error = "the record length cannot be found (too little data)";
      return res;
    }
    len = lf.length;
    res.length_evidence = lf.evidence;
  }
  res.record_length = len;
  res.records_in_file = file_size / len;
  // Whole records from every chunk, at multiples of the length.
  struct Piece { std::span<const std::uint8_t> rec; };
  std::vector<std::span<const std::uint8_t>> recs;
  std::size_t head_records = 0;  // those of the first piece: back to back
  for (const Chunk& ch : chunks) {
    std::uint64_t first = (ch.offset + len - 1) / len * len;
    for (std::uint64_t off = first; off + len <= ch.offset + ch.bytes.size(); off += len)
      recs.push_back(ch.bytes.subspan(off - ch.offset, len));
    if (&ch == &chunks[0]) head_records = recs.size();
  }
  const std::size_t cap = RowCap(options, len);
  m.width = len;
  if (recs.size() <= cap) {
    for (auto r : recs) m.Add(r);
  } else {
    // The first records, then an even spread of the rest.
    const std::size_t first = cap / 2;
    for (std::size_t i = 0; i < first; ++i) m.Add(recs[i]);
    const std::size_t rest = cap - first;
    for (std::size_t i = 0; i < rest; ++i)
      m.Add(recs[first + (recs.size() - first) * i / rest]);
  }
  m.in_order = std::min(head_records, recs.size() <= cap ? m.rows() : cap / 2);
  return FromMatrix(m, by, std::move(res));
}

Result GuessRecords(std::span<const std::span<const std::uint8_t>> records, const Options& options) {
  Result res;
  const values::CodePage* cp = PageOf(options);
  if (!cp) { res.error = "no code page"; return res; }
  const Bytes by(cp);
  Matrix m;
  for (auto r : records) m.width = std::max<std::uint32_t>(m.width, std::uint32_t(std::min<std::size_t>(r.size(), 1u << 20)));
  if (options.format == RecordFormat::Fixed && options.record_length) m.width = options.record_length;
  const std::size_t cap = std::min(records.size(), RowCap(options, m.width));
  for (std::size_t i = 0; i < cap; ++i) m.Add(records[i * records.size() / cap]);
  if (cap == records.size()) m.in_order = m.rows();
  res.record_length = m.width;
  res.length_given = true;
  res.length_evidence = "given";
  res.records_in_file = records.size();
  return FromMatrix(m, by, std::move(res));
}

// ---------------------------------------------------------------- text

std::string FieldName(const Field& f) {
  if (f.kind == Kind::Filler) return "FILLER";
  char buf[32];
  std::snprintf(buf, sizeof buf, "FLD-%04u", f.offset + 1);
  return buf;
}

namespace {

std::string Picture(const Field& f) {
  char buf[64];
  switch (f.kind) {
    case Kind::Text:
    case Kind::Constant:
    case Kind::Filler:
      std::snprintf(buf, sizeof buf, "PIC X(%u)", f.length);
      return buf;
    case Kind::Zoned:
      std::snprintf(buf, sizeof buf, "PIC %s9(%d)", f.is_signed ? "S" : "", f.digits);
      return std::string(buf) + (f.sign == SignKind::Leading ? " SIGN LEADING" : "");
    case Kind::Packed:
      std::snprintf(buf, sizeof buf, "PIC %s9(%d) COMP-3", f.is_signed ? "S" : "", f.digits);
      return buf;
    case Kind::Binary:
      std::snprintf(buf, sizeof buf, "PIC %s9(%d) COMP", f.is_signed ? "S" : "", f.digits);
      return buf;
    case Kind::Float:
      return f.length == 4 ? "COMP-1" : "COMP-2";
  }
  return "PIC X";
}

const char* KindName(const Field& f) {
  switch (f.kind) {
    case Kind::Text: return "text";
    case Kind::Constant: return "constant";
    case Kind::Zoned: return "zoned";
    case Kind::Packed: return "packed";
    case Kind::Binary: return "binary";
    case Kind::Float: return f.float_format == values::FloatFormat::Hfp ? "float (hex)" : "float (IEEE)";
    case Kind::Filler: return "filler";
  }
  return "";
}

// Comment lines of at most 72 columns: "      * " then the text, wrapped.
void Comment(std::string& out, const std::string& text) {
  constexpr std::size_t width = 72 - 8;
  std::size_t at = 0;
  do {
    std::size_t n = std::min(width, text.size() - at);
    if (at + n < text.size()) {
      const std::size_t sp = text.rfind(' ', at + n);
      if (sp != std::string::npos && sp > at) n = sp - at;
    }
    out += "      * ";
    out.append(text, at, n);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += '\n';
    at += n;
    while (at < text.size() && text[at] == ' ') ++at;
  } while (at < text.size());
}

std::string Quote(const std::string& s) {  // a word of a command line
  bool plain = !s.empty();
  for (char ch : s) plain = plain && (std::isalnum(static_cast<unsigned char>(ch)) || std::strchr("-_./=:+,", ch));
  if (plain) return s;
  std::string q = "'";
  for (char ch : s) {
    if (ch == '\'') q += "'\\''";
    else q += ch;
  }
  return q + "'";
}

}  // namespace

std::string CopybookText(const Result& r, const TextOptions& o) {
  std::string out;
  char buf[256];
  Comment(out, "Draft layout guessed from the data of " + o.data_name + " by trolvane-copybook --guess.");
  if (o.format == RecordFormat::Fixed) {
    std::snprintf(buf, sizeof buf, "Record length %u: %s.", r.record_length, r.length_evidence.c_str());
  } else {
    std::snprintf(buf, sizeof buf, "Records: %s.", r.length_evidence.c_str());
  }
  Comment(out, buf);
  std::snprintf(buf, sizeof buf, "%llu records looked at.", static_cast<unsigned long long>(r.records_sampled));
  Comment(out, buf);
  Comment(out, "A decimal scale is not in the data: every number here is whole. Put the V "
               "(S9(5)V99) where the documentation places the decimal point. Names are FLD- and "
               "the field's first byte (from 1); each field's comment gives its kind, the "
               "confidence (0 to 1) and sample values read with that type.");
  Comment(out, "Decode the file with this draft:");
  std::string cmd = "trolvane-copybook --record-format ";
  cmd += o.format == RecordFormat::Fixed ? "F" : "V";
  if (o.format == RecordFormat::Fixed) cmd += " --record-length " + std::to_string(r.record_length);
  cmd += " --encoding " + Quote(o.encoding);
  cmd += r.float_format == values::FloatFormat::Hfp ? " --float hfp" : " --float ieee";
  cmd += " " + Quote(o.copybook_name) + " " + Quote(o.data_name);
  // Shell lines of at most 72 columns, joined by backslashes; a word too
  // long for one line is cut (the copybook must keep its columns).
  {
    std::string line = "      *   ";
    std::size_t at = 0;
    while (at < cmd.size()) {
      std::size_t sp = cmd.find(' ', at);
      if (sp == std::string::npos) sp = cmd.size();
      std::string word = cmd.substr(at, sp - at);
      at = sp + 1;
      if (line.size() > 12 && line.size() + 1 + word.size() + 2 > 72) {
        out += line + " \\\n";
        line = "      *     ";
      }
      while (line.size() + 1 + word.size() > 72) {
        const std::size_t room = 72 - line.size() - 1;
        out += line + " " + word.substr(0, room) + "\n";
        word.erase(0, room);
        line = "      *     ";
      }
      line += " " + word;
    }
    out += line + "\n";
  }
  out += "       01  " + o.record_name + ".\n";
  for (const Field& f : r.fields) {
    std::snprintf(buf, sizeof buf, "%s, %u byte%s at %u, confidence %.2f: %s.", KindName(f), f.length,
                  f.length == 1 ? "" : "s", f.offset + 1, f.confidence, f.evidence.c_str());
    std::string c = buf;
    if (!f.samples.empty()) {
      c += " E.g.";
      for (const std::string& s : f.samples) c += " " + s;
    }
    if (c.size() > 3 * 64) c.resize(3 * 64);
    Comment(out, c);
    std::string line = "           05  " + FieldName(f);
    const std::string pic = Picture(f);
    while (line.size() < 32) line += ' ';
    if (line.size() + 1 + pic.size() + 1 > 72) {
      out += line + "\n";
      line = "               ";
    }
    line += " " + pic + ".";
    out += line + "\n";
  }
  return out;
}

}  // namespace trolvane::guess
