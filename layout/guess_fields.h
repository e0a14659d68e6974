// The field finder (not installed): per column of the sampled records, a
// histogram of its bytes and what it can be; then the fields, claimed
// strongest evidence first. Its steps are spread over guess_fields.cpp (the
// order, text and what is left), guess_decimal.cpp (packed, zoned) and
// guess_binary.cpp (floats, binary).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "guess_internal.h"

namespace trolvane::guess::detail {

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
  bool ascii_text = false;   // text, its common ones ASCII (not Ä, ß, É)
  bool letters = false;      // text with letters outside ASCII among the common ones
  bool constant = false;
  std::uint8_t value = 0;    // the byte, when constant
  double zero_share = 0;     // share of the digit 0 (zoned columns)
  double high_share = 0;     // share of 0x00 and 0xFF
};

std::vector<Column> ColumnStats(const Matrix& m, const Bytes& by);

class FieldFinder {
 public:
  FieldFinder(const Matrix& mx, const Bytes& b);
  // Every step in turn; the fields in offset order, neighbouring constants
  // joined.
  std::vector<Field> Find();

 private:
  const Matrix& m;
  const Bytes& by;
  std::vector<Column> cols;
  std::vector<int> owner;  // field index per column, -1 free
  std::vector<Field> fields;

  bool Free(std::uint32_t a, std::uint32_t b) const;  // no field holds [a, b)
  void Claim(Field f);
  void Claim(std::uint32_t offset, std::uint32_t length, Kind kind, double confidence, const char* evidence);

  // guess_decimal.cpp: packed, a sign column and the digit columns before it
  void Packed();
  bool TopDigitUsed(std::uint32_t k) const;
  bool TextCutAt(std::uint32_t e) const;
  std::uint32_t SignCount(std::uint32_t c, std::uint8_t nib) const;
  // guess_decimal.cpp: zoned, runs of digit columns, a sign ending or starting one
  void Zoned();
  void ZonedRun(std::uint32_t a, std::uint32_t e);
  void Digits(std::uint32_t a, std::uint32_t e, values::SignKind sign);
  bool DigitColumn(std::uint32_t c) const { return cols[c].present && cols[c].all_digit; }
  bool SignColumn(std::uint32_t c) const;
  int SignDigit(std::uint8_t b) const;
  double ZeroShare(std::uint32_t c) const;
  bool LeadingLike(std::uint32_t k) const;
  bool StandsAlone(std::uint32_t k) const;
  bool Starts(std::uint32_t k) const;
  bool ZeroAfterAnyDigit(std::uint32_t k) const;
  bool Sequence(std::uint32_t a, std::uint32_t e, std::uint32_t& sx, std::uint32_t& sy) const;
  bool EvenDigits(std::uint32_t a, std::uint32_t e) const;
  bool Date(std::uint32_t a, std::uint32_t n) const;
  void TextDates();
  // guess_binary.cpp: floats, an exponent byte and short decimal readings
  struct FloatReading {
    bool ok = false;
    double mean_digits = 99;
    std::uint32_t nonzero = 0;
  };
  FloatReading ReadFloats(std::uint32_t a, std::uint32_t n, values::FloatFormat f) const;
  void Floats();
  // guess_binary.cpp: binary, the columns no text holds with their high bytes
  void Binary();
  void Tile(std::uint32_t first, std::uint32_t c, std::uint32_t end);
  bool HighColumn(std::uint32_t c) const;
  bool Linked(std::uint32_t a, std::uint32_t b) const;
  bool BinarySequence(std::uint32_t a, std::uint32_t e, std::uint32_t& sx, std::uint32_t& sy) const;
  void BinaryField(std::uint32_t a, std::uint32_t n, double confidence);
  // guess_fields.cpp: text, constants and fillers, what is left
  void Rest();

  // A run [x, y) of the columns [a, e) that reads as a number one more than
  // in the record before, in at least 15 % of the records read back to back
  // (up to 2,000; a sequence in every record, or in some): its units are
  // the last column that counts so; its start, where the share falls by a
  // fifth when one more column is taken in (the column before is another
  // number's). Runs of min_w to max_w columns, in a span of at least
  // min_span; add(byte, k) is what the byte k columns before the units adds.
  template <class Add>
  bool CountingRun(std::uint32_t a, std::uint32_t e, std::uint32_t min_span, std::uint32_t min_w,
                   std::uint32_t max_w, Add add, std::uint32_t& sx, std::uint32_t& sy) const;
};

template <class Add>
bool FieldFinder::CountingRun(std::uint32_t a, std::uint32_t e, std::uint32_t min_span, std::uint32_t min_w,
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
      if (share < kTuning.count_fall * top) break;
      top = std::max(top, share);
      if (share >= kTuning.count_near * top) top_x = x;
    }
    if (top_x + min_w <= y && top >= kTuning.count_up && top > best + kTuning.count_up_better) {
      best = top;
      sx = top_x;
      sy = y;
    }
  }
  return best > 0;
}

}  // namespace trolvane::guess::detail
