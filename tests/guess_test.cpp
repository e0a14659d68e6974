// The layout guesser: one table of record layouts, each written by a small
// encoder here, guessed back, and the draft read by the copybook parser.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "trolvane/copybook.h"
#include "trolvane/guess.h"

namespace {

namespace g = trolvane::guess;
namespace cb = trolvane::copybook;
using Bytes = std::vector<std::uint8_t>;

// A xorshift generator, so a run is repeatable from its seed and does not lean on the C++
// library's distributions. The state must start nonzero: shifts and XORs of zero give zero again,
// and the sequence would stay there.
struct Rng {
  std::uint64_t s;
  std::uint64_t Next() {
    s ^= s << 13; s ^= s >> 7; s ^= s << 17;
    return s;
  }
  // Both ends are included. Range(-9, 9) spans 19 values, so Next() % 19 gives 0 to 18 and the
  // result runs from -9 to 9. hi must not be below lo: with hi equal to lo - 1 the divisor would
  // be zero.
  std::int64_t Range(std::int64_t lo, std::int64_t hi) { return lo + std::int64_t(Next() % std::uint64_t(hi - lo + 1)); }
  // A magnitude spread over the decades (amounts, counts).
  std::int64_t Amount(std::int64_t max) {
    // The exponent, not the value, is drawn evenly, so short numbers are as common as long ones
    // and the fields get leading zeros. For max 999999 the logarithm is 6; a draw of 2500 gives d
    // = 1.5, 10 to that power is 31.6, and the result is 30. A draw of 0 gives 1 - 1 = 0.
    const double d = std::log10(double(max) + 1) * double(Next() % 10000) / 10000.0;
    return std::min<std::int64_t>(max, std::int64_t(std::pow(10.0, d)) - 1);
  }
};

std::uint8_t E(char c) {  // cp037 for the characters used here
  if (c == ' ') return 0x40;
  if (c >= '0' && c <= '9') return std::uint8_t(0xF0 + c - '0');
  if (c >= 'A' && c <= 'I') return std::uint8_t(0xC1 + c - 'A');
  if (c >= 'J' && c <= 'R') return std::uint8_t(0xD1 + c - 'J');
  if (c >= 'S' && c <= 'Z') return std::uint8_t(0xE2 + c - 'S');
  if (c == '-') return 0x60;
  return 0x4B;  // '.'
}

// Writes exactly n bytes, cutting a longer string and filling up a shorter one. The pad is a raw
// byte that does not go through E, so an empty string with pad 0x00 writes a run of n zero bytes.
void Text(Bytes& r, const std::string& s, std::size_t n, std::uint8_t pad = 0x40) {
  for (std::size_t i = 0; i < n; ++i) r.push_back(i < s.size() ? E(s[i]) : pad);
}
// Digits are set to the right and a sign replaces the zone of one byte. For v = -42, n = 5, sign
// 't', k is negative for the first three bytes, which become 0xF0, and the field is F0 F0 F0 F4
// D2. With 'u' the sign is dropped and the magnitude written.
void Zoned(Bytes& r, std::int64_t v, int n, char sign) {  // sign: 'u', 't', 'l'
  const std::string d = std::to_string(v < 0 ? -v : v);
  const std::size_t at = r.size();
  for (int i = 0; i < n; ++i) {
    // k is the place in d for byte i. With more digits than n it starts above zero, so the low n
    // digits are the ones kept.
    const int k = i - (n - int(d.size()));
    r.push_back(std::uint8_t(0xF0 + (k >= 0 ? d[k] - '0' : 0)));
  }
  const std::uint8_t zone = v < 0 ? 0xD0 : 0xC0;
  if (sign == 't') r.back() = zone | (r.back() & 15);
  // The leading sign goes on this field's first byte, found through at, since r already holds the
  // fields before it.
  if (sign == 'l') r[at] = zone | (r[at] & 15);
}
// n bytes hold 2n - 1 digits and a sign nibble at the end. For v = -123 and n = 3, d becomes
// "00123" and the bytes are 00 12 3D; a positive value ends in C, an unsigned one in F. v must
// have no more than 2n - 1 digits, or the count of zeros to insert wraps round.
void Packed(Bytes& r, std::int64_t v, int n, bool is_signed) {
  std::string d = std::to_string(v < 0 ? -v : v);
  d.insert(0, std::size_t(2 * n - 1) - d.size(), '0');
  const int sign = is_signed ? (v < 0 ? 0xD : 0xC) : 0xF;
  for (int i = 0; i < n; ++i) {
    const int hi = d[2 * i] - '0';
    const int lo = 2 * i + 1 < int(d.size()) ? d[2 * i + 1] - '0' : sign;
    r.push_back(std::uint8_t(hi << 4 | lo));
  }
}
// Writes the low n bytes of the two's complement form, high byte first, whatever the host's byte
// order: -2 in four bytes is FF FF FF FE. It also serves for raw bit patterns, as in Ieee4.
void Binary(Bytes& r, std::int64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) r.push_back(std::uint8_t(std::uint64_t(v) >> (8 * i)));
}
void Ieee4(Bytes& r, float f) {
  // The float's bits are copied into an integer, since a cast would convert the value instead.
  // Binary then puts them in big-endian order: 1.0 is written as 3F 80 00 00.
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  Binary(r, u, 4);
}
void Hfp8(Bytes& r, long double v) {  // the nearest long float to v, as writers store decimals
  // Zero needs its own way out: the loop that scales small values up would multiply it by 16 for
  // ever.
  if (v == 0) { Binary(r, 0, 8); return; }
  const bool neg = v < 0;
  v = std::fabs(v);
  int e = 0;
  // Brings v into the range from 1/16 up to 1, counting powers of 16 in e. For 100 two divisions
  // give 0.390625 and e = 2; times 2^56 the fraction is hexadecimal 64 followed by zeros, so the
  // bytes are 42 64 00 00 00 00 00 00.
  while (v >= 1) { v /= 16; e++; }
  while (v < 1.0L / 16) { v *= 16; e--; }
  std::uint64_t frac = std::uint64_t(std::llroundl(std::ldexp(v, 56)));
  // Rounding can carry a fraction just below 1 up to 2^56, one bit too many for seven bytes. It is
  // then one hex digit to the right with the exponent raised, which keeps the value.
  if (frac >> 56) { frac >>= 4; e++; }
  r.push_back(std::uint8_t((neg ? 0x80 : 0) | (e + 64)));
  for (int i = 6; i >= 0; --i) r.push_back(std::uint8_t(frac >> (8 * i)));
}

// Two words of one to three syllables, so 5 to 19 characters with the blank between them. A
// 20-byte field therefore holds the whole name and ends in padding, while in a 10-byte field
// longer names are cut and fill it to the last byte.
std::string Name(Rng& rng) {
  static const char* syll[] = {"AN", "BER", "CA", "DO", "EL", "FRA", "GU", "HAN", "JO", "KAR", "LI", "MA", "NO", "PE", "RA", "SO", "TE", "VAN", "WIL", "ZA"};
  std::string s;
  for (int i = rng.Range(1, 3); i > 0; --i) s += syll[rng.Next() % 20];
  s += ' ';
  for (int i = rng.Range(1, 3); i > 0; --i) s += syll[rng.Next() % 20];
  return s;
}

// What the guess must say of one field. The signedness is compared for zoned, packed and binary
// fields, and the sign's position for zoned ones alone; for the other kinds these members are not
// looked at.
struct Expect {
  std::uint32_t offset, length;
  g::Kind kind;
  bool is_signed = false;
  trolvane::values::SignKind sign = trolvane::values::SignKind::Unsigned;
};

// The name becomes both the gtest parameter name and the name of a kept draft, so it must be
// unique and made of letters, digits and underscores. The function appends one record to the
// buffer; its last argument is the record's index, which the serial-number cases count up from. A
// case's records must have one length, as Records reports that of the last.
struct Case {
  const char* name;
  std::function<void(Rng&, Bytes&, std::size_t)> record;
  std::vector<Expect> fields;  // the whole draft, in order
};

using SK = trolvane::values::SignKind;
using K = g::Kind;

// Built on first use inside the function, so the table exists when the test suite is instantiated
// during static initialization. Other tests pick cases 0, 1, 4 and 5 by index and rely on their
// layouts, so new cases belong after those.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"text_then_signed_packed",
       [](Rng& r, Bytes& b, std::size_t) { Text(b, Name(r), 20); Packed(b, r.Amount(999999) * (r.Next() % 4 ? 1 : -1), 5, true); },
       {{0, 20, K::Text}, {20, 5, K::Packed, true}}},
      {"unsigned_packed_after_zoned",
       [](Rng& r, Bytes& b, std::size_t) { Zoned(b, r.Amount(99999), 5, 'u'); Packed(b, r.Amount(9999999), 4, false); },
       {{0, 5, K::Zoned}, {5, 4, K::Packed, false}}},
      {"zoned_trailing_sign_then_leading_sign",
       [](Rng& r, Bytes& b, std::size_t) {
         Text(b, Name(r), 12);
         Zoned(b, r.Amount(9999999) * (r.Next() % 3 ? 1 : -1), 7, 't');
         Text(b, Name(r), 12);
         // At most four digits in six bytes, so the first digit is zero and the signed byte is C0
         // for a positive value and D0 for a negative one.
         Zoned(b, r.Amount(9999) * (r.Next() % 3 ? 1 : -1), 6, 'l');
         // Two bytes that are the same in each record, X and a blank, hence the expected constant
         // at offset 37.
         Text(b, "X", 2);
       },
       {{0, 12, K::Text}, {12, 7, K::Zoned, true, SK::Trailing}, {19, 12, K::Text},
        {31, 6, K::Zoned, true, SK::Leading}, {37, 2, K::Constant}}},
      {"zoned_cut_where_leading_zeros_start",
       [](Rng& r, Bytes& b, std::size_t) { Zoned(b, r.Range(0, 999999), 6, 'u'); Zoned(b, r.Amount(999), 7, 'u'); Text(b, Name(r), 10); },
       {{0, 6, K::Zoned}, {6, 7, K::Zoned}, {13, 10, K::Text}}},
      {"binary_signed_and_unsigned",
       [](Rng& r, Bytes& b, std::size_t) {
         Text(b, Name(r), 10);
         // A small negative value fills the high bytes with FF, as -5 is FF FF FF FB, while a
         // positive one has zeros there. This mix marks the field as signed.
         Binary(b, r.Amount(100000000) * (r.Next() % 4 ? 1 : -1), 4);
         Text(b, Name(r), 10);
         // Values up to 60000 (EA60) go past 32767, so the top bit is at times set in a field that
         // is expected to be unsigned.
         Binary(b, r.Amount(60000), 2);
         Text(b, Name(r), 10);
       },
       {{0, 10, K::Text}, {10, 4, K::Binary, true}, {14, 10, K::Text}, {24, 2, K::Binary, false}, {26, 10, K::Text}}},
      {"hexadecimal_float",
       [](Rng& r, Bytes& b, std::size_t) { Text(b, Name(r), 10); Hfp8(b, (long double)r.Amount(99999999) / 100 * (r.Next() % 5 ? 1 : -1)); Text(b, Name(r), 10); },
       {{0, 10, K::Text}, {10, 8, K::Float, true}, {18, 10, K::Text}}},
      {"ieee_float",
       [](Rng& r, Bytes& b, std::size_t) { Text(b, Name(r), 10); Ieee4(b, float(r.Range(1, 99999)) / 100); Text(b, Name(r), 10); },
       {{0, 10, K::Text}, {10, 4, K::Float, true}, {14, 10, K::Text}}},
      {"record_type_code_and_text_date",
       [](Rng& r, Bytes& b, std::size_t) {
         Text(b, "H1", 2);
         Packed(b, r.Amount(99999), 3, true);
         char d[16];
         // Days stop at 28 so that each date exists whatever the month. The text takes 10
         // characters and a terminator, within the 16 bytes of d.
         std::snprintf(d, sizeof d, "%04d-%02d-%02d", int(r.Range(1950, 2030)), int(r.Range(1, 12)), int(r.Range(1, 28)));
         Text(b, d, 10);
         Packed(b, r.Amount(99999), 3, true);
       },
       {{0, 2, K::Constant}, {2, 3, K::Packed, true}, {5, 10, K::Text}, {15, 3, K::Packed, true}}},
      {"zoned_dates_are_not_cut",
       [](Rng& r, Bytes& b, std::size_t) {
         // The parts are put together as one number: 1987, 5 and 9 give 19870509. The year is at
         // least 1950, so there are eight digits with no leading zero, though the month and day
         // digits inside vary in a narrower way, which must not split the field.
         Zoned(b, r.Range(1950, 2030) * 10000 + r.Range(1, 12) * 100 + r.Range(1, 28), 8, 'u');
         Text(b, Name(r), 10);
       },
       {{0, 8, K::Zoned}, {8, 10, K::Text}}},
      // Ambiguities: what the draft says where two readings fit equally.
      {"two_text_fields_read_as_one",
       [](Rng& r, Bytes& b, std::size_t) { Text(b, Name(r), 15); Text(b, Name(r), 15); Packed(b, r.Amount(999), 2, true); },
       {{0, 30, K::Text}, {30, 2, K::Packed, true}}},
      {"always_full_zoned_fields_read_as_one",
       [](Rng& r, Bytes& b, std::size_t) { Zoned(b, r.Range(1000, 9999), 4, 'u'); Zoned(b, r.Range(100, 999), 3, 'u'); Text(b, Name(r), 8); },
       {{0, 7, K::Zoned}, {7, 8, K::Text}}},
      {"zoned_field_of_one_value_is_a_constant",
       [](Rng& r, Bytes& b, std::size_t) { Text(b, Name(r), 10); Zoned(b, 1, 3, 'u'); Packed(b, r.Amount(99999), 3, true); },
       {{0, 10, K::Text}, {10, 3, K::Constant}, {13, 3, K::Packed, true}}},
      {"zero_padded_text_keeps_zero_bytes_before_packed",
       [](Rng& r, Bytes& b, std::size_t) { Text(b, Name(r), 24, 0x00); Packed(b, r.Amount(999), 5, true); },
       {{0, 27, K::Text}, {27, 2, K::Packed, true}}},
      {"one_digit_sign_reads_trailing",
       [](Rng& r, Bytes& b, std::size_t) { Text(b, Name(r), 10); Zoned(b, r.Range(-9, 9), 1, 'l'); Text(b, Name(r), 10); },
       {{0, 10, K::Text}, {10, 1, K::Zoned, true, SK::Trailing}, {11, 10, K::Text}}},
      {"evenly_spread_digits_alone_read_as_text",
       [](Rng& r, Bytes& b, std::size_t) { Text(b, Name(r), 10); Zoned(b, r.Range(0, 999999), 6, 'u'); Packed(b, r.Amount(99999), 3, true); },
       {{0, 10, K::Text}, {10, 6, K::Text}, {16, 3, K::Packed, true}}},
      {"zero_after_any_digit_starts_a_number",
       [](Rng& r, Bytes& b, std::size_t) {
         // Two records in three hold 99 and the rest 10 to 99, so this field has no leading zero.
         // The next one has at most five digits in eight bytes and so begins with three zeros; the
         // cut is expected at that change, at offset 2.
         Zoned(b, r.Next() % 3 ? 99 : r.Range(10, 99), 2, 'u');
         Zoned(b, r.Amount(99999) * (r.Next() % 4 ? 1 : -1), 8, 't');
         Text(b, Name(r), 10);
       },
       {{0, 2, K::Zoned}, {2, 8, K::Zoned, true, SK::Trailing}, {10, 10, K::Text}}},
      {"constant_digits_beside_a_number_are_a_code",
       [](Rng& r, Bytes& b, std::size_t) {
         Text(b, Name(r), 10);
         Zoned(b, r.Amount(99999), 6, 'u');
         // The byte is 0xF7, the same as a zoned digit 7, so by its value it could be the last
         // digit of the number before it. Its being constant is what sets it apart. In the X7
         // below the digit stands in front of a number instead.
         Text(b, "7", 1);
         Text(b, Name(r), 10);
         Text(b, "X7", 2);
         Zoned(b, r.Amount(9999) * (r.Next() % 4 ? 1 : -1), 7, 't');
       },
       {{0, 10, K::Text}, {10, 6, K::Zoned}, {16, 1, K::Constant}, {17, 10, K::Text}, {27, 2, K::Constant},
        {29, 7, K::Zoned, true, SK::Trailing}}},
      {"zero_padded_text_cut_at_its_end_leaves_zeros_to_packed",
       [](Rng& r, Bytes& b, std::size_t) { Text(b, Name(r), 8, 0x00); Packed(b, r.Amount(99999), 5, true); },
       {{0, 8, K::Text}, {8, 5, K::Packed, true}}},
      {"packed_whose_top_digit_is_used_starts_after_zero_bytes",
       [](Rng& r, Bytes& b, std::size_t) {
         Text(b, Name(r), 10);
         // Three zero bytes that belong to neither neighbour by their value. They could be
         // high-order digits of the packed field, but five evenly drawn digits fill its three
         // bytes in about nine records of ten, so the zeros are expected to go to the text: 10 + 3
         // = 13 bytes.
         Text(b, "", 3, 0x00);
         Packed(b, r.Range(0, 99999), 3, true);
         Text(b, Name(r), 10);
       },
       {{0, 13, K::Text}, {13, 3, K::Packed, true}, {16, 10, K::Text}}},
      {"packed_zero_bytes_past_ten_leave_nine",
       [](Rng& r, Bytes& b, std::size_t) { Text(b, Name(r), 10); Text(b, "", 4, 0x00); Packed(b, r.Amount(99999), 9, true); },
       {{0, 14, K::Text}, {14, 9, K::Packed, true}}},
      {"leading_sign_then_a_trailing_signed_number",
       [](Rng& r, Bytes& b, std::size_t) {
         Text(b, Name(r), 10);
         // The two numbers touch, with sign zones on the first byte of one and on the last byte of
         // the other. The digits between carry no sign, so the boundary at 15 has to come from
         // elsewhere, such as the leading zeros of the second number.
         Zoned(b, r.Amount(99999) * (r.Next() % 4 ? 1 : -1), 5, 'l');
         Zoned(b, r.Amount(9999) * (r.Next() % 4 ? 1 : -1), 6, 't');
         Text(b, Name(r), 10);
       },
       {{0, 10, K::Text}, {10, 5, K::Zoned, true, SK::Leading}, {15, 6, K::Zoned, true, SK::Trailing}, {21, 10, K::Text}}},
      {"signed_digit_before_a_number_of_leading_zeros_stands_alone",
       [](Rng& r, Bytes& b, std::size_t) {
         Zoned(b, r.Amount(999999), 6, 'u');
         // Half the records hold a plain zero, written C0, and the rest a digit with its sign. The
         // four digits after it hold at most 99 and so start with two zeros. The signed byte is
         // expected to close a field of one digit, apart from the six unsigned digits before it.
         Zoned(b, r.Next() % 2 ? 0 : r.Range(-9, 9), 1, 't');
         Zoned(b, r.Amount(99), 4, 'u');
         Text(b, Name(r), 10);
       },
       {{0, 6, K::Zoned}, {6, 1, K::Zoned, true, SK::Trailing}, {7, 4, K::Zoned}, {11, 10, K::Text}}},
      {"binary_bytes_whose_common_values_come_together_are_one_field",
       [](Rng& r, Bytes& b, std::size_t i) {
         Text(b, Name(r), 10);
         // An id: half the records a sequence (its high bytes repeat, one
         // of them 0x00), half spread over the whole range.
         const std::uint64_t id = r.Next() % 2 ? 0x038800ECE7870000ull + i : r.Next() >> 1;
         // Over the 600 records of the test, adding i changes just the last two bytes of the
         // sequence. The shift in the other half clears the top bit, so no value is negative and
         // the field is expected to be unsigned.
         Binary(b, std::int64_t(id), 8);
         Text(b, Name(r), 10);
       },
       {{0, 10, K::Text}, {10, 8, K::Binary, false}, {18, 10, K::Text}}},
      {"serial_number_after_a_count_starts_where_it_counts_up",
       [](Rng& r, Bytes& b, std::size_t i) {
         // Over 600 records the serial half runs from 4051234 to 4051833, so the digits 4051 stay
         // put in it while the other half varies. The field must start at the first of these, not
         // at the digits that count up.
         Zoned(b, r.Amount(999), 3, 'u');
         // Half the records numbered one after another, half any id.
         Zoned(b, r.Next() % 2 ? 4051234 + std::int64_t(i) : r.Range(0, 9999999), 7, 'u');
         Text(b, Name(r), 10);
       },
       {{0, 3, K::Zoned}, {3, 7, K::Zoned}, {10, 10, K::Text}}},
      {"binary_serial_number_is_a_field_of_its_own",
       [](Rng& r, Bytes& b, std::size_t i) {
         Text(b, Name(r), 10);
         Binary(b, r.Amount(100000000) * (r.Next() % 4 ? 1 : -1), 4);
         // The mask clears the top bit, and the serial numbers start with 0x35, so this field has
         // no negative values. The one before it does, which helps tell two four-byte fields from
         // one of eight.
         Binary(b, r.Next() % 2 ? 0x35123456 + std::int64_t(i) : std::int64_t(r.Next() & 0x7FFFFFFF), 4);
         Text(b, Name(r), 10);
       },
       {{0, 10, K::Text}, {10, 4, K::Binary, true}, {14, 4, K::Binary, false}, {18, 10, K::Text}}},
      {"signed_binary_after_zero_padding_starts_at_its_sign",
       [](Rng& r, Bytes& b, std::size_t) {
         Text(b, Name(r), 10);
         Text(b, "", 4, 0x00);
         // The values stay below 2^24, so the field's first byte is 00 or FF and nothing else. The
         // four padding bytes before it are 00 in each record, so FF at offset 14 is the sign that
         // shows where the number begins.
         Binary(b, r.Amount(1000000) * (r.Next() % 4 ? 1 : -1), 4);
         Text(b, Name(r), 10);
       },
       {{0, 14, K::Text}, {14, 4, K::Binary, true}, {18, 10, K::Text}}},
      {"binary_small_values_take_four_bytes",
       [](Rng& r, Bytes& b, std::size_t) { Text(b, Name(r), 10); Binary(b, r.Range(0, 200), 4); Text(b, Name(r), 10); },
       {{0, 10, K::Text}, {10, 4, K::Binary, false}, {14, 10, K::Text}}},
      // A status code then a FILLER of constant bytes: the code alone, the
      // filler a constant, after a number or after text.
      {"status_code_after_a_number_then_constant_filler",
       [](Rng& r, Bytes& b, std::size_t) {
         Zoned(b, r.Amount(999999), 6, 'u');
         Text(b, std::string(1, "AIDX"[r.Next() % 4]), 1);
         Text(b, "", 4);
         Packed(b, r.Range(-999999, 9999999), 4, true);
       },
       {{0, 6, K::Zoned}, {6, 1, K::Text}, {7, 4, K::Constant}, {11, 4, K::Packed, true}}},
      {"status_code_after_text_then_zero_filler",
       [](Rng& r, Bytes& b, std::size_t) {
         Text(b, Name(r), 12);
         // Two text fields side by side are expected here, unlike in the case where two names read
         // as one: this byte takes just four values and is followed by constant bytes.
         Text(b, std::string(1, "AIDX"[r.Next() % 4]), 1);
         Text(b, "", 3, 0x00);
         Text(b, Name(r), 12);
       },
       {{0, 12, K::Text}, {12, 1, K::Text}, {13, 3, K::Constant}, {16, 12, K::Text}}},
  };
  return cases;
}

// Joins n records into one buffer and returns their length through the reference. The seed is
// fixed by default, so a case has the same bytes in each run and a shorter file is the start of a
// longer one. Mixing the seed this way also gives the generator a nonzero state for the default.
Bytes Records(const Case& c, std::size_t n, std::uint32_t& length, std::uint64_t seed = 1) {
  Rng rng{seed * 0x9E3779B97F4A7C15ull + 7};
  Bytes all;
  length = 0;
  for (std::size_t i = 0; i < n; ++i) {
    Bytes rec;
    c.record(rng, rec, i);
    length = std::uint32_t(rec.size());
    all.insert(all.end(), rec.begin(), rec.end());
  }
  return all;
}

// The table is indexed by the enumerator's value, so it must follow the order of the guesser's
// Kind and grow with it. Nothing checks the index.
const char* KindName(K k) {
  static const char* n[] = {"Text", "Constant", "Zoned", "Packed", "Binary", "Float", "Filler"};
  return n[int(k)];
}

// One line per field, as "20+4 Packed signed". The text is used in failure messages and also
// compared as a whole, at one place with a literal, so a change of its form changes what those
// tests accept.
std::string Show(const std::vector<g::Field>& fs) {
  std::string s;
  for (const auto& f : fs)
    s += std::to_string(f.offset) + "+" + std::to_string(f.length) + " " + KindName(f.kind) +
         (f.is_signed ? " signed" : "") + (f.sign == SK::Leading ? " leading" : f.sign == SK::Trailing ? " trailing" : "") + "\n";
  return s;
}

// With TROLVANE_GUESS_DRAFTS=DIR set, every draft made here is also written
// to DIR/NAME.cpy, for comparing the drafts of two builds
// (tests/guess/drafts.py).
void Keep(const std::string& name, const std::string& text) {
  // An unset and an empty variable both mean that nothing is written. The directory has to exist
  // already; a file that cannot be opened is passed over in silence and does not fail the test.
  const char* dir = std::getenv("TROLVANE_GUESS_DRAFTS");
  if (!dir || !*dir) return;
  std::ofstream(std::string(dir) + "/" + name + ".cpy", std::ios::binary) << text;
}

// The parameter is an index into Cases(), not the case itself.
class GuessCase : public ::testing::TestWithParam<std::size_t> {};

// Checks a case in two stages: the guess against the expected fields, then the draft text, parsed
// as a copybook, against the guess. The second stage compares with the guessed fields, so it shows
// that writing the draft lost nothing.
TEST_P(GuessCase, FieldsAndParsedDraft) {
  const Case& c = Cases()[GetParam()];
  std::uint32_t len = 0;
  const Bytes data = Records(c, 600, len);
  const g::Chunk chunk{0, data};
  const g::Result res = g::Guess(std::span(&chunk, 1), data.size(), g::Options{});
  ASSERT_TRUE(res.ok) << res.error;
  ASSERT_EQ(res.record_length, len) << res.length_evidence;
  // An ASSERT, since the loop below indexes both lists by one counter.
  ASSERT_EQ(res.fields.size(), c.fields.size()) << Show(res.fields);
  for (std::size_t i = 0; i < c.fields.size(); ++i) {
    const Expect& e = c.fields[i];
    const g::Field& f = res.fields[i];
    EXPECT_EQ(f.offset, e.offset) << Show(res.fields);
    EXPECT_EQ(f.length, e.length) << Show(res.fields);
    EXPECT_EQ(int(f.kind), int(e.kind)) << Show(res.fields);
    if (e.kind == K::Zoned || e.kind == K::Packed || e.kind == K::Binary) {
      EXPECT_EQ(f.is_signed, e.is_signed) << Show(res.fields);
    }
    if (e.kind == K::Zoned) {
      EXPECT_EQ(int(f.sign), int(e.sign)) << Show(res.fields);
    }
    // A field must show sample values, and none may be the word for bytes that did not decode, so
    // a wrong kind can be caught here even if its offsets are right.
    EXPECT_FALSE(f.samples.empty()) << i;
    for (const std::string& s : f.samples) EXPECT_NE(s, "invalid") << i;
  }
  // The draft as the parser reads it: the same fields, the same length.
  const std::string text = g::CopybookText(res, g::TextOptions{});
  Keep(c.name, text);
  for (std::size_t at = 0, nl; at < text.size(); at = nl + 1) {
    nl = text.find('\n', at);
    // The difference is the line's length without its newline, so a line of exactly 72 columns
    // passes.
    EXPECT_LE(nl - at, 72u) << text.substr(at, nl - at);
  }
  cb::Error err;
  auto layout = cb::Layout::Parse(text, cb::ParseOptions{}, err);
  ASSERT_TRUE(layout) << err.line << ":" << err.column << ": " << err.message << "\n" << text;
  EXPECT_EQ(layout->record_length(), len);
  const auto cols = layout->Columns(true);
  ASSERT_EQ(cols.size(), res.fields.size());
  for (std::size_t i = 0; i < cols.size(); ++i) {
    EXPECT_EQ(cols[i].offset, res.fields[i].offset);
    EXPECT_EQ(cols[i].length, res.fields[i].length);
    // Constants and fillers have no parser kind of their own here and are expected to come back as
    // text.
    const K k = res.fields[i].kind;
    const cb::Kind want = k == K::Zoned ? cb::Kind::Zoned : k == K::Packed ? cb::Kind::Packed
                        : k == K::Binary ? cb::Kind::Binary : k == K::Float ? cb::Kind::Float : cb::Kind::Text;
    EXPECT_EQ(int(cols[i].kind), int(want)) << cols[i].name;
    // A constant must be an ordinary named field; just the guesser's own Filler kind may turn into
    // a copybook FILLER.
    EXPECT_EQ(cols[i].filler, k == K::Filler);
  }
}

// The end of the range is left out, so the indexes are 0 to size - 1, and a case added to the
// table runs without a change here.
INSTANTIATE_TEST_SUITE_P(Layouts, GuessCase, ::testing::Range<std::size_t>(0, Cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& i) { return std::string(Cases()[i.param].name); });

// The record length from the data: a file of whole records, one whose last
// record is cut, and the same records through the sample plan's pieces.
TEST(GuessLength, FoundFromThePeriod) {
  const Case& c = Cases()[4];  // text and binary: 36 bytes
  std::uint32_t len = 0;
  Bytes data = Records(c, 3000, len);
  {
    const g::Chunk chunk{0, data};
    const g::Result r = g::Guess(std::span(&chunk, 1), data.size(), g::Options{});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.record_length, len) << r.length_evidence;
    EXPECT_NE(r.length_evidence.find("divides the file size"), std::string::npos) << r.length_evidence;
  }
  // 3000 records of 36 bytes make 108000; without 7 bytes, 2999 whole records and 29 bytes are
  // left. The length must still be found, with the evidence saying that it does not divide the
  // size.
  data.resize(data.size() - 7);  // the last record cut
  {
    const g::Chunk chunk{0, data};
    const g::Result r = g::Guess(std::span(&chunk, 1), data.size(), g::Options{});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.record_length, len) << r.length_evidence;
    EXPECT_NE(r.length_evidence.find("not a multiple"), std::string::npos) << r.length_evidence;
  }
}

TEST(GuessLength, GivenLengthIsKept) {
  std::uint32_t len = 0;
  const Bytes data = Records(Cases()[0], 100, len);
  g::Options o;
  // The data repeats after 25 bytes, so a result of 50 can come from the option alone and not from
  // the search for a period.
  o.record_length = 2 * len;
  const g::Chunk chunk{0, data};
  const g::Result r = g::Guess(std::span(&chunk, 1), data.size(), o);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.record_length, 2 * len);
  EXPECT_TRUE(r.length_given);
}

TEST(GuessSample, PlanSpreadsPiecesAndRecordsAlign) {
  // The plan is made from a size alone, so a file of 1 GiB can be tested without data. The pieces
  // must come in ascending order without overlap, stay within 64 MiB together and reach into the
  // file's second half.
  const std::uint64_t size = 1ull << 30;
  const auto plan = g::SamplePlan(size, g::RecordFormat::Fixed);
  ASSERT_GT(plan.size(), 10u);
  std::uint64_t total = 0, prev_end = 0;
  for (const auto& r : plan) {
    EXPECT_GE(r.offset, prev_end);
    prev_end = r.offset + r.length;
    total += r.length;
  }
  EXPECT_LE(total, 64ull << 20);
  EXPECT_GT(plan.back().offset, size / 2);
  EXPECT_LE(prev_end, size);
  // Pieces at offsets that are not record boundaries: the records are
  // taken at multiples of the length, so the guess is the same.
  std::uint32_t len = 0;
  // Records of nine bytes. Offset 150001 lies seven bytes into one, so the next whole record
  // starts at 150003, two bytes into that piece.
  const Bytes data = Records(Cases()[1], 40000, len);
  std::vector<g::Chunk> chunks{{0, std::span(data).subspan(0, 100000)},
                               {150001, std::span(data).subspan(150001, 70000)},
                               {300007, std::span(data).subspan(300007, 60000)}};
  const g::Result r = g::Guess(chunks, data.size(), g::Options{});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.record_length, len);
  ASSERT_EQ(r.fields.size(), 2u) << Show(r.fields);
  EXPECT_EQ(r.fields[1].kind, K::Packed);
}

// Names with letters outside ASCII, in the code pages where they are
// other bytes: each name stays one text field, and the draft decodes it
// whole (the letters in UTF-8).
TEST(GuessText, LettersOutsideAsciiStayInTheirField) {
  // The names' letters as bytes of each code page (A-Z and blank as cp037).
  struct Page { const char* name; std::uint8_t ae, oe, ue, sz, e_acute; };
  // The first four letters have other bytes in each page and É has the same one in both. The data
  // must therefore be guessed and decoded with the page it was encoded in.
  const Page pages[] = {{"cp037", 0x63, 0xEC, 0xFC, 0x59, 0x71}, {"cp273", 0x4A, 0xE0, 0x5A, 0xA1, 0x71}};
  const std::vector<std::string> names = {"HANS MUELLER", "GUENTER SCHROEDER", "BAERBEL KRAEMER", "JOERG WEISS",
                                          "RENE1 GOETZ", "KARL MEYER", "ANNA LOEW", "MARIA SCHMIDT"};
  for (const Page& pg : pages) {
    // "UE" -> Ü, "OE" -> Ö, "AE" -> Ä, "SS" -> ß, "E1" -> É; the UTF-8 form alongside.
    auto encode = [&](const std::string& s, Bytes& out, std::string& utf8) {
      // Takes two letters at a time, so GUENTER SCHROEDER, 17 letters, becomes 15 bytes. At the
      // last letter substr gives one character, which matches no pair and is encoded by itself.
      for (std::size_t i = 0; i < s.size(); ++i) {
        const std::string two = s.substr(i, 2);
        if (two == "UE" || two == "OE" || two == "AE" || two == "SS" || two == "E1") {
          out.push_back(two == "UE" ? pg.ue : two == "OE" ? pg.oe : two == "AE" ? pg.ae : two == "SS" ? pg.sz : pg.e_acute);
          utf8 += two == "UE" ? "\xC3\x9C" : two == "OE" ? "\xC3\x96" : two == "AE" ? "\xC3\x84" : two == "SS" ? "\xC3\x9F" : "\xC3\x89";
          // Skips the pair's second letter; the loop's own step passes the first.
          ++i;
        } else {
          out.push_back(E(s[i]));
          utf8 += s[i];
        }
      }
    };
    Rng rng{11};
    Bytes data;
    // The header line of the decoded output. The number in a field's name is its first byte
    // counted from 1: the packed field at offset 20 is FLD-0021.
    std::string want = "FLD-0001,FLD-0021\n";
    for (int i = 0; i < 800; ++i) {
      Bytes name;
      std::string utf8;
      encode(names[rng.Next() % names.size()], name, utf8);
      // The padding goes into the record but not into the expected text, so the decoder has to
      // drop trailing blanks.
      name.resize(20, 0x40);
      data.insert(data.end(), name.begin(), name.end());
      const std::int64_t v = rng.Range(-999999, 9999999);
      Packed(data, v, 4, true);
      want += utf8 + "," + std::to_string(v) + "\n";
    }
    g::Options o;
    o.codepage = trolvane::values::FindCodePage(pg.name);
    // Options, draft and decoder must name the same page: the guesser judges bytes by o.codepage,
    // the draft states t.encoding, and the decoder below takes its page from d.
    const g::Chunk chunk{0, data};
    const g::Result r = g::Guess(std::span(&chunk, 1), data.size(), o);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.record_length, 24u) << pg.name;
    EXPECT_EQ(Show(r.fields), "0+20 Text\n20+4 Packed signed\n") << pg.name;
    g::TextOptions t;
    t.encoding = pg.name;
    cb::Error err;
    auto layout = cb::Layout::Parse(g::CopybookText(r, t), cb::ParseOptions{}, err);
    ASSERT_TRUE(layout) << err.message;
    cb::DecodeOptions d;
    d.codepage = o.codepage;
    const cb::Decoder dec(layout, d);
    std::string got;
    dec.Header(got);
    // Steps by the record length asserted above. The rows are added to the header already in got,
    // so one comparison covers the whole output.
    for (std::size_t at = 0; at < data.size(); at += 24) dec.Write(std::span(data).subspan(at, 24), got);
    EXPECT_EQ(got, want) << pg.name;
  }
}

// V and VB files found from the data (Options::format Any): the records
// and fields of the same records read as F, the header saying how the
// format was found, the command with the format. Data whose headers do not
// chain through the sample is F.
TEST(GuessFormat, VariableAndBlockedFoundFromTheData) {
  std::uint32_t len = 0;
  const Bytes fixed = Records(Cases()[0], 3000, len);  // text, packed: 25 bytes
  Bytes v, vb, vbx, block;  // vbx: the blocks' BDWs in the extended form
  auto put_block = [&] {
    // A block's length counts its own four-byte header. A block of 34 records has 34 * 29 + 4 =
    // 990 bytes, so its header is 03 DE 00 00 in the short form and 80 00 03 DE in the extended
    // one.
    const std::size_t n = block.size() + 4;
    vb.insert(vb.end(), {std::uint8_t(n >> 8), std::uint8_t(n), 0, 0});
    vb.insert(vb.end(), block.begin(), block.end());
    vbx.insert(vbx.end(), {0x80, 0, std::uint8_t(n >> 8), std::uint8_t(n)});
    vbx.insert(vbx.end(), block.begin(), block.end());
    block.clear();
  };
  for (std::size_t at = 0; at < fixed.size(); at += len) {
    // The record's length, too, counts its four header bytes: 25 bytes of data give 00 1D 00 00.
    Bytes rec = {std::uint8_t((len + 4) >> 8), std::uint8_t(len + 4), 0, 0};
    rec.insert(rec.end(), fixed.begin() + at, fixed.begin() + at + len);
    v.insert(v.end(), rec.begin(), rec.end());
    // Closes the block before a record that would take it past 1000 bytes: 34 records make 986,
    // and one more would make 1015.
    if (block.size() + rec.size() > 1000) put_block();
    block.insert(block.end(), rec.begin(), rec.end());
  }
  // The loop writes a block when the next record does not fit, so the last 8 records are still
  // waiting here. They make the 89th block, which the expected evidence counts.
  put_block();
  g::Options any;
  any.format = g::RecordFormat::Any;
  const g::Chunk fc{0, fixed};
  const g::Result f = g::Guess(std::span(&fc, 1), fixed.size(), any);
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(f.format, g::RecordFormat::Fixed);
  EXPECT_EQ(f.record_length, len);
  struct Want { const Bytes* file; g::RecordFormat format; const char* evidence; const char* option; };
  const Want wants[] = {
      {&v, g::RecordFormat::Variable,
       "variable records (V) found from the data: the record descriptor words (RDW) chain from the "
       "file's start through the 87000 bytes read (3000 records); the longest 25 bytes of 3000 read",
       "--record-format V --encoding"},
      {&vb, g::RecordFormat::Blocked,
       "variable blocked records (VB) found from the data: the block descriptor words (BDW) chain, and "
       "the RDWs in each block, from the file's start through the 87356 bytes read (89 blocks, 3000 "
       "records); the longest 25 bytes of 3000 read",
       "--record-format VB --encoding"},
      {&vbx, g::RecordFormat::Blocked, nullptr, "--record-format VB --encoding"},
  };
  for (const Want& w : wants) {
    // The whole file, and its first 50,000 bytes (the last record cut).
    for (const std::size_t size : {w.file->size(), std::size_t(50000)}) {
      // The shortened file is also given as 50000 bytes in size. The V file then ends just after
      // the header of its 1725th record, and the VB file inside its 51st block; the format must
      // still be found from what chains up to there.
      const g::Chunk chunk{0, std::span(*w.file).subspan(0, size)};
      const g::Result r = g::Guess(std::span(&chunk, 1), size, any);
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.format, w.format) << size;
      EXPECT_EQ(r.record_length, len);
      EXPECT_EQ(Show(r.fields), Show(f.fields));
      // The counts in the evidence hold for the whole file, so the shortened one is not compared.
      // A null evidence means that the wording is left open.
      if (size == w.file->size() && w.evidence) {
        EXPECT_EQ(r.length_evidence, w.evidence);
      }
      const std::string text = g::CopybookText(r, g::TextOptions{});
      EXPECT_NE(text.find(w.option), std::string::npos) << text;
      // Told the format, the same guess.
      g::Options told;
      told.format = w.format;
      const g::Result t = g::Guess(std::span(&chunk, 1), size, told);
      ASSERT_TRUE(t.ok);
      EXPECT_EQ(t.format, w.format);
      EXPECT_EQ(Show(t.fields), Show(r.fields));
    }
  }
  // Headers that do not chain through: a V file with one record's bytes
  // 2-3 not zero; a V file read as VB; the start of a VB file whose second
  // block is broken.
  Bytes broken = v;
  // Byte 2 of the header of the 101st record. A hundred good headers before it must not be enough
  // for V.
  broken[29 * 100 + 2] = 0x40;
  const g::Chunk bc{0, broken};
  const g::Result b = g::Guess(std::span(&bc, 1), broken.size(), any);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.format, g::RecordFormat::Fixed);
  // With a format given there is no falling back to fixed records: the guess must fail and say
  // why.
  g::Options told_vb;
  told_vb.format = g::RecordFormat::Blocked;
  const Bytes junk(100, 0x40);
  const g::Chunk jc{0, junk};
  const g::Result e = g::Guess(std::span(&jc, 1), junk.size(), told_vb);
  EXPECT_FALSE(e.ok);
  EXPECT_NE(e.error.find("no BDW"), std::string::npos) << e.error;
}

TEST(GuessVariable, RdwRecords) {
  Rng rng{5};
  Bytes file;
  for (int i = 0; i < 500; ++i) {
    Bytes rec;
    Text(rec, Name(rng), 12);
    Packed(rec, rng.Amount(99999), 3, true);
    // Two records in three have 25 bytes and the others 15. The very first is a short one, so the
    // length cannot be taken from it.
    if (i % 3) Text(rec, Name(rng), 10);  // a shorter record without it
    file.push_back(std::uint8_t((rec.size() + 4) >> 8));
    file.push_back(std::uint8_t(rec.size() + 4));
    file.push_back(0);
    file.push_back(0);
    file.insert(file.end(), rec.begin(), rec.end());
  }
  g::Options o;
  o.format = g::RecordFormat::Variable;
  const g::Chunk chunk{0, file};
  const g::Result r = g::Guess(std::span(&chunk, 1), file.size(), o);
  ASSERT_TRUE(r.ok) << r.error;
  // The longest record's data, without the four header bytes. The third field must be found
  // although a third of the records end before it.
  EXPECT_EQ(r.record_length, 25u);
  ASSERT_EQ(r.fields.size(), 3u) << Show(r.fields);
  EXPECT_EQ(r.fields[1].kind, K::Packed);
  g::TextOptions t;
  Keep("rdw_records", g::CopybookText(r, t));
  EXPECT_NE(g::CopybookText(r, t).find("--record-format V"), std::string::npos);
  // Not RDW data: refused with a reason.
  const Bytes junk(100, 0x40);
  const g::Chunk bad{0, junk};
  const g::Result e = g::Guess(std::span(&bad, 1), junk.size(), o);
  EXPECT_FALSE(e.ok);
  EXPECT_NE(e.error.find("RDW"), std::string::npos);
}

TEST(GuessText, HeaderSaysScaleAndCommand) {
  std::uint32_t len = 0;
  const Bytes data = Records(Cases()[5], 300, len);  // has a hexadecimal float
  const g::Chunk chunk{0, data};
  const g::Result r = g::Guess(std::span(&chunk, 1), data.size(), g::Options{});
  ASSERT_TRUE(r.ok);
  g::TextOptions t;
  t.data_name = "in.dat";
  t.copybook_name = "in.cpy";
  // The data is still in cp037; this option is there to show that the name given is the one that
  // reaches the command line.
  t.encoding = "cp500";
  const std::string text = g::CopybookText(r, t);
  Keep("header_says_scale_and_command", text);
  EXPECT_NE(text.find("A decimal scale is not in the data"), std::string::npos);
  EXPECT_NE(text.find("trolvane-copybook --record-format F --record-length " + std::to_string(len)), std::string::npos) << text;
  EXPECT_NE(text.find("--encoding cp500 --float hfp in.cpy in.dat"), std::string::npos) << text;
}

// The file names a draft holds, whatever their bytes: the draft parses
// back with the same fields and keeps its 72 columns; the header comment
// names the file on one line; the command line gives each name as a word
// for a shell: as it is, in single quotes, or in $'...' with the bytes that
// do not show escaped; a name too long for a line is cut into pieces, each
// quoted by itself, joined by a backslash at the line's end.
TEST(GuessText, NamesAreQuotedForTheShellAndTheDraftParsesBack) {
  std::uint32_t len = 0;
  const Bytes data = Records(Cases()[0], 300, len);  // 25 bytes: text, packed
  const g::Chunk chunk{0, data};
  const g::Result r = g::Guess(std::span(&chunk, 1), data.size(), g::Options{});
  ASSERT_TRUE(r.ok);
  // The expected command below has the length written into it.
  ASSERT_EQ(len, 25u);
  const std::string first = "      *    trolvane-copybook --record-format F --record-length 25 \\\n";
  struct NameCase {
    std::string data, copybook;
    std::string shown;    // the header's first comment line
    std::string command;  // the command's lines after the first
  };
  const std::vector<NameCase> cases = {
      {"in.dat", "in.cpy", "      * Draft layout guessed from the data of in.dat by\n",
       "      *      --encoding cp037 --float hfp in.cpy in.dat\n"},
      {"a\nb.dat", "draft.cpy", "      * Draft layout guessed from the data of $'a\\nb.dat' by\n",
       "      *      --encoding cp037 --float hfp draft.cpy $'a\\nb.dat'\n"},
      {"it's here.dat", "d\tr.cpy", "      * Draft layout guessed from the data of it's here.dat by\n",
       "      *      --encoding cp037 --float hfp $'d\\tr.cpy' \\\n"
       "      *      'it'\\''s here.dat'\n"},
      // A leading dash (then "--"), a control byte, a byte that is not
      // UTF-8, a quote, a backslash, and a letter that is.
      {"-x\x01\xff'\\\xc3\xa9.dat", "d.cpy",
       "      * Draft layout guessed from the data of $'-x\\x01\\xFF\\'\\\\\xc3\xa9.dat' by\n",
       "      *      --encoding cp037 --float hfp -- d.cpy \\\n"
       "      *      $'-x\\x01\\xFF\\'\\\\\xc3\xa9.dat'\n"},
      // Too long for a line: pieces of at most 72 columns with the backslash.
      {"/data/" + std::string(40, 'x') + " " + std::string(40, 'y') + "\n.dat", "draft.cpy",
       "      * Draft layout guessed from the data of\n",
       "      *      --encoding cp037 --float hfp draft.cpy \\\n"
       "      *      '/data/" + std::string(40, 'x') + " " + std::string(9, 'y') + "'\\\n"
       "      *" + "$'" + std::string(31, 'y') + "\\n.dat'\n"},
  };
  // In the long name the first piece fills column 72 exactly. The next one starts right after the
  // asterisk, with no indent: the shell drops the backslash and the newline, and a blank there
  // would split the name into two words.
  for (const NameCase& c : cases) {
    g::TextOptions t;
    t.data_name = c.data;
    t.copybook_name = c.copybook;
    const std::string text = g::CopybookText(r, t);
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), c.shown);
    const std::size_t at = text.find("      *    trolvane-copybook");
    ASSERT_NE(at, std::string::npos) << text;
    // The command must run up to the record's 01 line, so a stray line after it fails the
    // comparison as well.
    const std::size_t end = text.find("       01  ");
    EXPECT_EQ(text.substr(at, end - at), first + c.command) << text;
    for (std::size_t i = 0, nl; i < text.size(); i = nl + 1) {
      nl = text.find('\n', i);
      EXPECT_LE(nl - i, 72u) << text.substr(i, nl - i);
      // Needs at least seven characters in a line, so an empty line in the draft would fail here
      // too.
      EXPECT_TRUE(text.compare(i, 6, "      ") == 0 && (text[i + 6] == ' ' || text[i + 6] == '*'))
          << text.substr(i, nl - i);  // columns 1-6 blank, column 7 a comment or not
    }
    cb::Error err;
    auto layout = cb::Layout::Parse(text, cb::ParseOptions{}, err);
    ASSERT_TRUE(layout) << err.line << ":" << err.column << ": " << err.message << "\n" << text;
    EXPECT_EQ(layout->record_length(), len);
    EXPECT_EQ(layout->Columns(true).size(), r.fields.size());
  }
}

}  // namespace

namespace {

// Whole records handed over (a caller that frames them itself): the same
// fields as from the file's bytes.
TEST(GuessRecordsApi, SameFieldsAsFromTheFile) {
  std::uint32_t len = 0;
  const Bytes data = Records(Cases()[4], 800, len);
  std::vector<std::span<const std::uint8_t>> recs;
  // The spans point into data, which has to outlive them; the records are not copied here.
  for (std::size_t at = 0; at + len <= data.size(); at += len) recs.push_back(std::span(data).subspan(at, len));
  g::Options o;
  // Fewer than the 800 records given, so the sampling limit is tested along with the framing: the
  // count must be 300 exactly, and the fields the same as from the file's bytes.
  o.max_records = 300;  // a spread of them
  const g::Result a = g::GuessRecords(recs, o);
  const g::Chunk chunk{0, data};
  const g::Result b = g::Guess(std::span(&chunk, 1), data.size(), g::Options{});
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_EQ(a.records_sampled, 300u);
  EXPECT_EQ(Show(a.fields), Show(b.fields));
}

}  // namespace
