// What the parts of the layout guesser share (not installed): the sampled
// records, the bytes of the code page, the tuned numbers, and the steps.
//   guess.cpp          the entry points: the sample's records, in a matrix
//   guess_length.cpp   the record length, from the period of the bytes
//   guess_fields.h     the field finder's steps, shared by the three below
//   guess_fields.cpp   column statistics, the order of the field search,
//                      text, constants and fillers
//   guess_decimal.cpp  packed and zoned fields (dates, serial numbers)
//   guess_binary.cpp   binary and floating-point fields
//   guess_samples.cpp  values read with a field's type (checks, samples)
//   guess_draft.cpp    the draft copybook's text
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trolvane/guess.h"

namespace trolvane::guess::detail {

// The guesser's tuned numbers. Shares are of the records (or of a column's
// bytes) and run 0..1; "by" is a margin between two shares.
struct Tuning {
  // --- Columns
  // A text column: common characters (letters, digits, blank, ASCII signs) at least this share ...
  double text_common = 0.95;
  // ... letters outside ASCII (Ä, ß, É) counted in, when ASCII characters (not 0x00) are this share at least.
  double text_ascii = 0.25;
  // --- Packed
  // A packed number's top nibble is not 0 in this share: it fills its bytes (zero bytes before are another's).
  double top_digit_used = 0.30;
  // 0x00-padded text cut at its end: its last column holds a character in this share at least ...
  double cut_text_filled = 0.01;
  // ... and at least this part as often as the column before it.
  double cut_text_keep = 0.5;
  // Confidence: a packed field.
  double packed_sure = 0.95;
  // Confidence: a packed field after zero bytes (start uncertain).
  double packed_unsure = 0.7;
  // --- Zoned: where numbers start
  // A sign column starts a number (its digit a high one) when 0 in this share ...
  double leading_zeros = 0.30;
  // ... and 0 more often than the digit before by this much.
  double leading_zeros_by = 0.15;
  // A sign column stands alone when the digits after it are 0 more often by this much.
  double alone_zeros_by = 0.30;
  // A low (units) digit column: no digit in more than this share ...
  double low_digit_top = 0.35;
  // ... and 0 in this share at most.
  double low_digit_zeros = 0.30;
  // A new number starts after a low digit: 0 after a non-zero digit in this share ...
  double start_zero_after = 0.15;
  // ... and 0 more often than in the low digit by this much.
  double start_zeros_by = 0.15;
  // A leading 0 after any digit: the column is 0 in this share at least ...
  double zero_after_column = 0.30;
  // ... and after each non-zero digit before it in this share.
  double zero_after_each = 0.35;
  // A constant digit after text is a code (not the number's) when the digit after it is 0 in this share.
  double code_zeros_after = 0.5;
  // Digits spread evenly (a code, not a quantity): each digit in this share at least ...
  double even_digit_low = 0.05;
  // ... and at most.
  double even_digit_high = 0.15;
  // --- Serial numbers (zoned and binary)
  // A serial number: one more than the record before in this share of the records.
  double count_up = 0.15;
  // The next end of a serial number is taken when its share is higher by this much.
  double count_up_better = 0.02;
  // The share falls below this part of the best: the column taken in is another number's.
  double count_fall = 0.8;
  // The longest reading whose share is this part of the best gives the start.
  double count_near = 0.9;
  // --- Zoned confidences
  // Confidence: digits in every record (one number), or dates.
  double zoned_sure = 0.9;
  // Confidence: digits cut where leading zeros start.
  double zoned_cut = 0.7;
  // Confidence: evenly spread digits read as text.
  double zoned_code = 0.6;
  // Confidence: dates written as text.
  double text_date = 0.8;
  // --- Floats
  // COMP-1: decimal readings of at most this many significant digits on average.
  double float_digits_short = 6.5;
  // COMP-2: the same.
  double float_digits_long = 11.0;
  // A reading of another width or format wins when shorter by this many digits.
  double float_better = 0.5;
  // Confidence: a float.
  double float_sure = 0.8;
  // --- Binary
  // A sign-extended high byte: 0xFF in this share at least ...
  double sign_byte_ff = 0.05;
  // ... and 0x00 or 0xFF in this share.
  double sign_byte_high = 0.5;
  // A tiling of binary fields pays this for each field ...
  double tile_field_cost = 0.05;
  // ... and gains this for a 4-byte field ...
  double tile_bonus_4 = 0.01;
  // ... and this for a 2-byte one (8 bytes: none).
  double tile_bonus_2 = 0.005;
  // A field whose first byte is 0x00 or 0xFF this much more often than the byte before is clear.
  double tile_clear_gain = 0.2;
  // Linked columns: each one's most common byte in this share at least ...
  double linked_mode_min = 0.02;
  // ... and at most.
  double linked_mode_max = 0.9;
  // ... the room between chance and always together at least this ...
  double linked_room = 0.05;
  // ... and filled to this part.
  double linked_fill = 0.8;
  // Signed binary: of the values with the top bit, this share near -1 (0xC0-0xFF) ...
  double signed_low = 0.9;
  // ... and of the others, this share near 0 (0x00-0x3F).
  double signed_high = 0.9;
  // Confidence: a binary field that clearly starts (below it: "width uncertain").
  double binary_clear = 0.75;
  // Confidence: a binary field whose start shows less.
  double binary_unclear = 0.6;
  // Confidence: a binary field where no tiling covers the run.
  double binary_fallback = 0.4;
  // --- Text, constants, fillers
  // Confidence: constant digits among text (a code, or a number of one value).
  double constant_digits = 0.6;
  // Confidence: the same characters in every record.
  double constant_text = 0.9;
  // Confidence: characters.
  double text = 0.8;
  // Confidence: the same bytes (not characters) in every record.
  double constant_bytes = 0.5;
  // Confidence: no reading fits.
  double filler = 0.1;
  // --- Record length
  // The noise of a period score over k pairs of bytes is this / sqrt(k).
  double period_noise = 4.0;
  // A period dividing the most prominent one is taken when this part as prominent (or within the noise).
  double period_divisor_near = 0.7;
  // A divisor of the file size this prominent needs no scan of every period.
  double period_divisor_enough = 0.03;
  // A divisor of the file size wins when this part as prominent as the scan's best ...
  double period_divisor_vs_scan = 0.5;
  // ... and at least this prominent.
  double period_divisor_min = 0.05;
  // The scan's best must be at least this prominent.
  double period_scan_min = 0.02;
  // The scan's periods this part as prominent as its best are scored again.
  double period_scan_near = 0.5;
};
inline constexpr Tuning kTuning{};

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

// The bytes of the code page: which are characters, digits, signs.
struct Bytes {
  values::Charset cs = values::Charset::Ebcdic;
  const values::CodePage* cp = nullptr;
  std::uint8_t blank = 0x40;
  std::array<bool, 256> text{};    // a character or 0x00
  std::array<bool, 256> common{};  // letters, digits, blank, usual signs
  std::array<bool, 256> letter{};  // a letter outside ASCII (Ä, ß, É)
  std::array<std::uint8_t, 256> cls{};  // coarse class for the period search

  explicit Bytes(const values::CodePage* page);
  int Digit(std::uint8_t b) const {  // 0-9, or -1
    if (cs == values::Charset::Ebcdic) return (b >= 0xF0 && b <= 0xF9) ? b - 0xF0 : -1;
    return (b >= 0x30 && b <= 0x39) ? b - 0x30 : -1;
  }
  // A sign-carrying digit (C/D zone, or the ASCII overpunch forms): +1 / -1,
  // 0 when it is not one.
  int SignOf(std::uint8_t b) const {
    if (cs == values::Charset::Ebcdic) {
      if ((b & 0x0F) > 9) return 0;
      if ((b >> 4) == 0xC) return 1;
      if ((b >> 4) == 0xD) return -1;
      return 0;
    }
    if (b == '{' || (b >= 'A' && b <= 'I')) return 1;
    if (b == '}' || (b >= 'J' && b <= 'R') || (b >= 0x70 && b <= 0x79)) return -1;
    return 0;
  }
  char Zero() const { return cs == values::Charset::Ebcdic ? char(0xF0) : '0'; }
};

// The record length found from the start of a file, and why.
struct LengthFound {
  std::uint32_t length = 0;  // 0: none stands out
  std::string evidence;
};
LengthFound FindLength(std::span<const std::uint8_t> head, std::uint64_t file_size, const Bytes& by);

// The fields of the sampled records, in offset order, covering the record
// (no samples yet).
std::vector<Field> FindFields(const Matrix& m, const Bytes& by);

// A few distinct values of each field, read with its type.
void AddSamples(std::vector<Field>& fields, const Matrix& m, const Bytes& by);

// Float readings for the checks: false when the bytes are no such value.
bool HfpToDouble(const std::uint8_t* p, std::size_t n, double& v);
bool IeeeToDouble(const std::uint8_t* p, std::size_t n, double& v);
// Significant digits of the shortest decimal that reads back as the same
// value v of the format (few for values written from decimals).
int ShortDigits(const std::uint8_t* p, std::size_t n, values::FloatFormat f, double v);

}  // namespace trolvane::guess::detail
