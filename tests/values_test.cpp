// Value formatters: table cases for every number form, a plain string model
// compared over random and exhaustive inputs, code pages against iconv.

#include "trolvane/values.h"
#include "trolvane/detail/values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <iconv.h>
#endif

#include "float_reader.h"

namespace v = trolvane::values;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Stands in for the kInvalid return code, so a table row can hold either an expected text or a
// refusal in the same field. No number text the tests expect contains angle brackets, so the two
// cannot be confused.
constexpr const char* kInvalidText = "<invalid>";

// Runs a number formatter into a buffer of exactly `cap` bytes between
// guard bytes, checks the guards and the bound, returns the text.
template <class F>
std::string Run(std::size_t cap, F f) {
  // The formatter writes from index 16, with 16 guard bytes on either side. With cap 5 the vector
  // has 37 bytes: guards at 0 to 15, output at 16 to 20, guards at 21 to 36. Any changed guard
  // shows up as something other than '#'.
  std::vector<char> buf(cap + 32, '#');
  const int r = f(buf.data() + 16);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(buf[i], '#') << "written before the buffer";
    EXPECT_EQ(buf[buf.size() - 1 - i], '#') << "written past the buffer";
  }
  // The guards are checked before this return, so a refused field is held to the same bounds as a
  // formatted one. The length checks below come after it because kInvalid is not a length.
  if (r == v::kInvalid) return kInvalidText;
  EXPECT_GE(r, 0);
  EXPECT_LE(static_cast<std::size_t>(r), cap);
  return std::string(buf.data() + 16, static_cast<std::size_t>(r));
}

// Sizes the buffer from the digit count: n bytes hold 2n nibbles and the last is the sign, so 2
// bytes give 3 digits. An empty field gives -1, which MaxNumberLength must cope with for the empty
// table case.
std::string Packed(const Bytes& b, int scale) {
  return Run(v::MaxNumberLength(static_cast<int>(2 * b.size()) - 1, scale),
             [&](char* o) { return v::FormatPacked(b.data(), b.size(), scale, o); });
}

std::string Zoned(const Bytes& b, v::SignKind s, int scale, v::Charset cs) {
  // A separate sign takes a whole byte and holds no digit, so 3 bytes with TrailingSeparate leave
  // 2 digits. With the other kinds the sign shares a byte with a digit and every byte counts.
  const bool sep = s == v::SignKind::LeadingSeparate || s == v::SignKind::TrailingSeparate;
  const int digits = static_cast<int>(b.size()) - (sep ? 1 : 0);
  // The clamp covers an empty field with a separate sign, where the subtraction above gives -1.
  return Run(v::MaxNumberLength(std::max(digits, 0), scale),
             [&](char* o) { return v::FormatZoned(b.data(), b.size(), s, scale, cs, o); });
}

std::string Binary(const Bytes& b, bool is_signed, int scale) {
  // The bound comes from the byte width, not from the value, and is the same for signed and
  // unsigned. The table also passes widths 0 and 17 through here, so BinaryDigits is called
  // outside the range of widths that format.
  return Run(v::MaxNumberLength(v::BinaryDigits(b.size()), scale),
             [&](char* o) { return v::FormatBinary(b.data(), b.size(), is_signed, scale, o); });
}

// The plain model: a digit string and a sign laid out with the scale.
std::string Model(std::string digits, bool negative, int scale) {
  // Finding no digit other than 0 means the value is zero, and that branch returns without looking
  // at the sign. This is the rule that negative zero prints as plain zero.
  const std::size_t nz = digits.find_first_not_of('0');
  if (nz == std::string::npos) {
    std::string r = "0";
    // Zero keeps its decimals, so scale 2 gives "0.00". A negative scale adds nothing here: the
    // result is "0", not "000".
    if (scale > 0) r += "." + std::string(static_cast<std::size_t>(scale), '0');
    return r;
  }
  if (scale <= 0) {
    // Leading zeros are cut first and the scale's zeros appended after, so "012" at scale -2
    // becomes "1200".
    digits = digits.substr(nz) + std::string(static_cast<std::size_t>(-scale), '0');
  } else {
    // Pads on the left until one digit stands before the point. "012" at scale 4 has 3 digits,
    // gets 2 zeros and becomes "00012", which splits into "0" and "0012" for "0.0012".
    if (digits.size() <= static_cast<std::size_t>(scale))
      digits = std::string(static_cast<std::size_t>(scale) + 1 - digits.size(), '0') + digits;
    std::string whole = digits.substr(0, digits.size() - static_cast<std::size_t>(scale));
    // Strips the whole part's leading zeros but keeps one when nothing else is left. "0000500" at
    // scale 2 splits into "00005" and "00", giving "5.00".
    const std::size_t wz = whole.find_first_not_of('0');
    whole = wz == std::string::npos ? "0" : whole.substr(wz);
    digits = whole + "." + digits.substr(digits.size() - static_cast<std::size_t>(scale));
  }
  // Zero has already returned, so a minus sign is added to nonzero values alone.
  return (negative ? "-" : "") + digits;
}

std::string Hex(const Bytes& b) {
  std::string s;
  // Two hex digits, a space and the terminator fill the four bytes exactly.
  char t[4];
  for (auto x : b) {
    std::snprintf(t, sizeof t, "%02X ", x);
    s += t;
  }
  return s;
}

// ---------------------------------------------------------------- packed

struct PackedCase {
  Bytes bytes;
  // A positive scale is the number of digits after the point; a negative one is the number of
  // zeros appended. The digits 123 give "1.23" at 2 and "12300" at -2.
  int scale;
  const char* want;
};

// A packed field has one digit per nibble and the sign in the low nibble of the last byte: A, C, E
// and F are plus, B and D are minus. {0x12, 0x3D} holds 1, 2, 3 and D, so scale 3 gives "-0.123".
TEST(Packed, Table) {
  // The 20-byte row has 39 digits and a value near 9.9 * 10^38, above the largest 128-bit integer
  // (about 3.4 * 10^38). It therefore fails if digits are gathered into one machine integer.
  const PackedCase cases[] = {
      {{0x12, 0x3C}, 0, "123"},
      {{0x12, 0x3D}, 0, "-123"},
      {{0x12, 0x3F}, 0, "123"},
      {{0x12, 0x3A}, 0, "123"},
      {{0x12, 0x3E}, 0, "123"},
      {{0x12, 0x3B}, 0, "-123"},
      {{0x00, 0x5D}, 2, "-0.05"},
      {{0x00, 0x00, 0x50, 0x0D}, 2, "-5.00"},    // S9(5)V99 holding -5
      {{0x00, 0x0D}, 2, "0.00"},                 // negative zero
      {{0x0D}, 0, "0"},
      {{0x0C}, -3, "0"},
      {{0x1C}, 0, "1"},
      {{0x9D}, 0, "-9"},
      {{0x01, 0x2C}, 4, "0.0012"},               // PP99
      {{0x12, 0x3C}, -2, "12300"},               // 999PP
      {{0x12, 0x3D}, 3, "-0.123"},
      {{0x12, 0x3D}, 2, "-1.23"},
      {{0x12, 0x3D}, 5, "-0.00123"},
      {{0x10, 0x0C}, 2, "1.00"},
      {{0x00, 0x00, 0x00, 0x1C}, 0, "1"},
      {{0x98, 0x76, 0x54, 0x32, 0x10, 0x98, 0x76, 0x54, 0x32, 0x10, 0x98, 0x76, 0x54, 0x32, 0x10,
        0x98, 0x76, 0x54, 0x32, 0x1D},
       0, "-987654321098765432109876543210987654321"},
      {{0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99,
        0x99, 0x99, 0x99, 0x9C},
       10, "999999999999999999999999999.9999999999"},  // 37 digits
      // invalid: a digit nibble above 9, a sign nibble below A, no bytes
      {{0x1A, 0x3C}, 0, kInvalidText},
      {{0xA2, 0x3C}, 0, kInvalidText},
      {{0x12, 0xFC}, 0, kInvalidText},
      {{0x12, 0x39}, 0, kInvalidText},
      {{0x12, 0x30}, 0, kInvalidText},
      {{0x40, 0x40}, 0, kInvalidText},           // blanks
      {{0x00, 0x00}, 0, kInvalidText},           // low values
      {{}, 0, kInvalidText},
  };
  for (const auto& c : cases) EXPECT_EQ(Packed(c.bytes, c.scale), c.want) << Hex(c.bytes) << " scale " << c.scale;
}

// Every packed byte pair, at scales around the digit count, against the model.
TEST(Packed, EveryTwoByteValueMatchesTheModel) {
  for (int hi = 0; hi < 256; ++hi)
    for (int lo = 0; lo < 256; ++lo) {
      const Bytes b{static_cast<std::uint8_t>(hi), static_cast<std::uint8_t>(lo)};
      // The three digits in reading order; the low nibble of the second byte is the sign. For 0x12
      // 0x3D this is 1, 2, 3 with sign D.
      const int d[3] = {hi >> 4, hi & 15, lo >> 4};
      const int s = lo & 15;
      const bool valid = d[0] < 10 && d[1] < 10 && d[2] < 10 && s >= 10;
      // With three digits these scales cover each layout: -2 appends zeros, 0 writes no point, 1
      // and 2 put it among the digits, 3 puts it ahead of all of them, and 4 needs an extra zero
      // after it.
      for (int scale : {-2, 0, 1, 2, 3, 4}) {
        const std::string got = Packed(b, scale);
        if (!valid) {
          ASSERT_EQ(got, kInvalidText) << Hex(b);
          // The refusal is checked at every scale, but the model is skipped: it takes digit
          // characters and has no notion of a bad nibble.
          continue;
        }
        std::string digits{char('0' + d[0]), char('0' + d[1]), char('0' + d[2])};
        // Digits 000 with sign B or D pass negative = true, and Model still returns an unsigned
        // zero, so this also pins negative zero.
        ASSERT_EQ(got, Model(digits, s == 0xB || s == 0xD, scale)) << Hex(b) << " scale " << scale;
      }
    }
}

// A nibble above 9 anywhere but the sign place, or a sign below A, makes a
// field of any length invalid.
TEST(Packed, AnyBadNibbleMakesTheFieldInvalid) {
  for (std::size_t n = 1; n <= 24; ++n) {
    Bytes b(n, 0x37);
    // Digit 7 with a plus sign in the last byte. The other bytes are 0x37, two valid digits, so
    // the base field is valid at every length.
    b[n - 1] = 0x7C;
    // Proves the base field is valid before anything is changed, so a refusal further down can
    // come only from the replaced nibble.
    ASSERT_NE(Packed(b, 2), kInvalidText);
    // nib counts nibbles from the left: even ones are the high half of byte nib / 2, odd ones the
    // low half. The last, 2n - 1, is the sign.
    for (std::size_t nib = 0; nib < 2 * n; ++nib)
      for (int bad : {0xA, 0xC, 0xF, 0x0, 0x9}) {
        Bytes c = b;
        std::uint8_t& x = c[nib / 2];
        // Replaces one half of the byte and keeps the other. With x = 0x37 and bad = 0xA, an even
        // nib gives 0xA7 and an odd one 0x3A.
        x = static_cast<std::uint8_t>(nib % 2 ? (x & 0xF0) | bad : (x & 0x0F) | bad << 4);
        const bool sign_place = nib == 2 * n - 1;
        // The same values are good in one place and bad in the other: A, C and F pass as signs and
        // fail as digits, while 0 and 9 do the reverse.
        const bool ok = sign_place ? bad >= 0xA : bad <= 9;
        ASSERT_EQ(Packed(c, 2) == kInvalidText, !ok) << Hex(c);
      }
  }
}

// Random valid fields of 1 to 40 bytes (wider than 38 digits too).
TEST(Packed, RandomFieldsMatchTheModel) {
  // The seed is fixed and the values are drawn with % from the engine itself, whose output the C++
  // standard fixes. The library's distributions may differ between implementations, so using them
  // could change the sequence.
  std::mt19937_64 rng(12345);
  for (int iter = 0; iter < 20000; ++iter) {
    const std::size_t n = 1 + rng() % 40;
    Bytes b(n);
    std::string digits;
    // Ranges from 0 to 2n - 1, and 2n - 1 is the full digit count, so fields of all zeros turn up
    // as well.
    const int zeros = static_cast<int>(rng() % (2 * n));  // leading zero digits
    for (std::size_t i = 0; i < 2 * n - 1; ++i) {
      const int d = static_cast<int>(i) < zeros ? 0 : static_cast<int>(rng() % 10);
      digits += static_cast<char>('0' + d);
      // The bytes start at zero, so OR can place the nibbles one at a time. The last digit, i = 2n
      // - 2, is even and lands in a high half, leaving the low half for the sign.
      b[i / 2] |= static_cast<std::uint8_t>(i % 2 ? d : d << 4);
    }
    const int sign = 0xA + static_cast<int>(rng() % 6);
    b[n - 1] |= static_cast<std::uint8_t>(sign);
    // Scales run from -8 to 41. For short fields that reaches far past the digits, where the text
    // is mostly padding zeros.
    const int scale = static_cast<int>(rng() % 50) - 8;
    ASSERT_EQ(Packed(b, scale), Model(digits, sign == 0xB || sign == 0xD, scale)) << Hex(b) << " scale " << scale;
  }
}

// The vector path (where this CPU has it) against the scalar one: every
// field length of the path (1 to 8 bytes) and then some, every scale it
// takes and the ones around, input and output at every alignment, leading
// zeros of every count, bad nibbles now and then. Nothing may be written
// outside the output's MaxNumberLength.
TEST(Packed, VectorPathMatchesTheScalarOne) {
  // Skipping makes the report show that nothing was compared, where a plain return would count as
  // a pass.
  if (!v::detail::TextVectorPath()) GTEST_SKIP() << "no vector paths on this CPU";
  std::mt19937_64 rng(21);
  // Sized for the largest offset and length together: 63 + 10 = 73 bytes, within the 80 allocated.
  std::vector<std::uint8_t> in(16 + 64);
  std::vector<char> got(64 + 64), want(got.size());
  for (std::size_t n = 1; n <= 10; ++n)
    for (int scale = -20; scale <= 22; ++scale)
      for (std::size_t align = 0; align < 64; ++align) {
        std::uint8_t* p = in.data() + align;
        // Can be 2n - 1 or 2n, and either makes all 2n - 1 digits zero, so zero values come up a
        // little more often than other counts.
        const std::size_t zeros = rng() % (2 * n + 1);
        // The nibbles below are ORed in, so what the previous round left at these addresses has to
        // go first.
        for (std::size_t i = 0; i < n; ++i) p[i] = 0;
        for (std::size_t i = 0; i < 2 * n - 1; ++i) {
          // About one digit in 16 is drawn from 0 to 15 and the rest from 0 to 9. Of those 16
          // values 6 are bad, so a drawn digit is bad about 2.3% of the time, and valid fields
          // still get through to the text comparison.
          const unsigned d = i < zeros ? 0 : static_cast<unsigned>(rng() % (rng() % 16 == 0 ? 16 : 10));
          p[i / 2] |= static_cast<std::uint8_t>(i % 2 ? d : d << 4);
        }
        // One sign in 16 is drawn from all nibbles, where 0 to 9 are refused; the rest come from A
        // to F.
        p[n - 1] |= static_cast<std::uint8_t>(rng() % 16 == 0 ? rng() % 16 : 0xA + rng() % 6);
        // Between 16 and 31, so there are at least 16 guard bytes in front of the output, and its
        // alignment changes from round to round.
        const std::size_t at = 16 + rng() % 16;
        std::fill(got.begin(), got.end(), '#');
        std::fill(want.begin(), want.end(), '#');
        const int g = v::FormatPacked(p, n, scale, got.data() + at);
        const int w = v::detail::FormatPackedScalar(p, n, scale, want.data() + at);
        // Compares the refusals too: both paths must return kInvalid for the same fields, and the
        // same length for the others.
        ASSERT_EQ(g, w) << Hex(Bytes(p, p + n)) << " scale " << scale;
        // The index just past the space the formatter may use. Bytes between the end of the text
        // and cap are left unchecked, since a wide store may spill there; from cap on they must be
        // untouched.
        const std::size_t cap = at + v::MaxNumberLength(static_cast<int>(2 * n - 1), scale);
        ASSERT_TRUE(std::all_of(got.begin(), got.begin() + at, [](char c) { return c == '#'; }));
        ASSERT_TRUE(std::all_of(got.begin() + cap, got.end(), [](char c) { return c == '#'; }))
            << Hex(Bytes(p, p + n)) << " scale " << scale;
        // With kInvalid there is no length to build a string from, so the text comparison is left
        // out. The guard checks above have already run for this field.
        if (g == v::kInvalid) continue;
        ASSERT_EQ(std::string(got.data() + at, g), std::string(want.data() + at, w))
            << Hex(Bytes(p, p + n)) << " scale " << scale;
      }
}

// ---------------------------------------------------------------- zoned

struct ZonedCase {
  Bytes bytes;
  // Says where the sign is: over the first or last digit, or in a byte of its own at either end.
  // Unsigned fields still have their last byte read for a sign zone.
  v::SignKind sign;
  v::Charset cs;
  int scale;
  const char* want;
};

// EBCDIC digits are 0xF0 to 0xF9 and the zone of the sign byte gives the sign: 0xD3 is digit 3,
// negative. In ASCII the sign byte may be a plain digit, a letter or brace, or 0x70 to 0x79 for
// minus, so '1', '2', 'R' reads as -129.
TEST(Zoned, Table) {
  using S = v::SignKind;
  constexpr auto E = v::Charset::Ebcdic;
  constexpr auto A = v::Charset::Ascii;
  // Besides bad digits and zones, the invalid rows pin that a lone separate sign has no digits to
  // show, that a zone sign may not be combined with a separate one, and that the sign byte of the
  // other charset is refused.
  const ZonedCase cases[] = {
      {{0xF1, 0xF2, 0xF3}, S::Unsigned, E, 0, "123"},
      {{0xF1, 0xF2, 0xD3}, S::Trailing, E, 0, "-123"},
      {{0xF1, 0xF2, 0xC3}, S::Trailing, E, 0, "123"},
      {{0xF1, 0xF2, 0xF3}, S::Trailing, E, 0, "123"},
      {{0xF1, 0xF2, 0xA3}, S::Trailing, E, 0, "123"},
      {{0xF1, 0xF2, 0xE3}, S::Trailing, E, 0, "123"},
      {{0xF1, 0xF2, 0xB3}, S::Trailing, E, 0, "-123"},
      {{0xF0, 0xF0, 0xF0, 0xF0, 0xF5, 0xF0, 0xD0}, S::Trailing, E, 2, "-5.00"},
      {{0xF0, 0xF0, 0xD0}, S::Trailing, E, 0, "0"},       // negative zero
      {{0xD1, 0xF2, 0xF3}, S::Leading, E, 0, "-123"},
      {{0xC1, 0xF2, 0xF3}, S::Leading, E, 1, "12.3"},
      {{0xF1, 0xF2, 0x60}, S::TrailingSeparate, E, 0, "-12"},
      {{0xF1, 0xF2, 0x4E}, S::TrailingSeparate, E, 0, "12"},
      {{0x60, 0xF1, 0xF2}, S::LeadingSeparate, E, 3, "-0.012"},
      {{0x4E, 0xF0, 0xF0}, S::LeadingSeparate, E, 0, "0"},
      {{0xF1, 0xF2}, S::Unsigned, E, -2, "1200"},
      {{0xF0, 0xF1, 0xF2}, S::Unsigned, E, 4, "0.0012"},
      {{0xF1, 0xF2, 0xD3}, S::Unsigned, E, 0, "-123"},      // a sign on an unsigned field, as stored
      // invalid EBCDIC
      {{0xF1, 0xC2, 0xF3}, S::Trailing, E, 0, kInvalidText},  // a zone inside
      {{0xF1, 0xF2, 0x93}, S::Trailing, E, 0, kInvalidText},  // zone 9
      {{0xF1, 0xF2, 0xFA}, S::Trailing, E, 0, kInvalidText},  // digit nibble A
      {{0x40, 0x40, 0x40}, S::Unsigned, E, 0, kInvalidText},
      {{0xF1, 0xF2, 0xD3}, S::Leading, E, 0, kInvalidText},
      {{0xF1, 0xF2, 0x40}, S::TrailingSeparate, E, 0, kInvalidText},
      {{0xF1, 0xF2, 0x2D}, S::TrailingSeparate, E, 0, kInvalidText},  // the ASCII minus
      {{0xF1, 0xD2, 0x60}, S::TrailingSeparate, E, 0, kInvalidText},  // an overpunch with a separate sign
      {{0x60}, S::LeadingSeparate, E, 0, kInvalidText},
      {{}, S::Unsigned, E, 0, kInvalidText},
      {{}, S::Trailing, E, 0, kInvalidText},
      {{0x31, 0x32, 0x33}, S::Unsigned, E, 0, kInvalidText},  // ASCII digits under EBCDIC
      // ASCII
      {{'1', '2', '3'}, S::Unsigned, A, 0, "123"},
      {{'1', '2', '3'}, S::Trailing, A, 2, "1.23"},
      {{'1', '2', '{'}, S::Trailing, A, 0, "120"},
      {{'1', '2', 'C'}, S::Trailing, A, 0, "123"},
      {{'1', '2', 'I'}, S::Trailing, A, 0, "129"},
      {{'1', '2', '}'}, S::Trailing, A, 0, "-120"},
      {{'1', '2', 'J'}, S::Trailing, A, 0, "-121"},
      {{'1', '2', 'R'}, S::Trailing, A, 0, "-129"},
      {{'1', '2', 0x70}, S::Trailing, A, 0, "-120"},
      {{'1', '2', 0x79}, S::Trailing, A, 0, "-129"},
      {{'0', '0', 0x70}, S::Trailing, A, 1, "0.0"},
      {{'L', '2', '3'}, S::Leading, A, 0, "-323"},
      {{'-', '2', '3'}, S::LeadingSeparate, A, 0, "-23"},
      {{'2', '3', '+'}, S::TrailingSeparate, A, 0, "23"},
      {{'1', '2', 'S'}, S::Trailing, A, 0, kInvalidText},
      {{'1', '2', 0x7A}, S::Trailing, A, 0, kInvalidText},
      {{'1', 'A', '3'}, S::Trailing, A, 0, kInvalidText},
      {{'1', '2', ' '}, S::Unsigned, A, 0, kInvalidText},
      {{'1', '2', 0x60}, S::TrailingSeparate, A, 0, kInvalidText},  // the EBCDIC minus
      {{0xF1, 0xF2}, S::Unsigned, A, 0, kInvalidText},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Zoned(c.bytes, c.sign, c.scale, c.cs), c.want)
        << Hex(c.bytes) << " sign " << int(c.sign) << " ascii " << (c.cs == v::Charset::Ascii);
}

// Random fields of every sign kind in both charsets against the model.
TEST(Zoned, RandomFieldsMatchTheModel) {
  std::mt19937_64 rng(777);
  // Indexed by the digit under the sign: for 3, a_pos gives 'C' and a_neg gives 'L'.
  const std::string a_pos = "{ABCDEFGHI", a_neg = "}JKLMNOPQR";
  for (int iter = 0; iter < 20000; ++iter) {
    // Relies on the five sign kinds having the values 0 to 4. A new kind would need a larger
    // modulus here and a branch below.
    const auto sign = static_cast<v::SignKind>(rng() % 5);
    const bool ascii = rng() % 2;
    const std::size_t digits_n = 1 + rng() % 50;  // beyond 40: the general path
    std::string digits;
    // A third of the digits are forced to zero, on top of the zeros the draw itself gives, so
    // leading zeros and zeros at the point are common.
    for (std::size_t i = 0; i < digits_n; ++i)
      digits += static_cast<char>('0' + (rng() % 3 == 0 ? 0 : rng() % 10));
    bool negative = rng() % 2;
    Bytes b;
    for (char d : digits) b.push_back(static_cast<std::uint8_t>(ascii ? d : 0xF0 + (d - '0')));
    // Unsigned goes with the zone-signed kinds because the formatter reads a sign zone in the last
    // byte of such a field, as the table's {0xF1, 0xF2, 0xD3} row shows.
    if (sign == v::SignKind::Trailing || sign == v::SignKind::Leading || sign == v::SignKind::Unsigned) {
      std::uint8_t& s = sign == v::SignKind::Leading ? b.front() : b.back();
      // The low four bits are the digit in both charsets: 0x37 and 0xF7 both give 7.
      const int d = s & 15;
      if (ascii) {
        // One time in three the sign byte is a plain digit for plus or the 0x70 form for minus;
        // otherwise it is the letter or brace.
        const int form = static_cast<int>(rng() % 3);
        if (!negative) s = static_cast<std::uint8_t>(form == 0 ? '0' + d : a_pos[d]);
        else s = static_cast<std::uint8_t>(form == 0 ? 0x70 + d : a_neg[d]);
      } else {
        const int pos_zone[] = {0xA, 0xC, 0xE, 0xF}, neg_zone[] = {0xB, 0xD};
        // Any zone of the right sign is allowed, so the formatter has to accept A, C, E and F
        // alike for plus and B and D alike for minus. Zone D over digit 3 gives 0xD3.
        s = static_cast<std::uint8_t>((negative ? neg_zone[rng() % 2] : pos_zone[rng() % 4]) << 4 | d);
      }
    } else {
      // EBCDIC uses 0x4E for plus and 0x60 for minus. The byte is added to the field and not to
      // digits, so the model's digit count stays as it was.
      const std::uint8_t s = static_cast<std::uint8_t>(ascii ? (negative ? '-' : '+') : (negative ? 0x60 : 0x4E));
      if (sign == v::SignKind::LeadingSeparate) b.insert(b.begin(), s);
      else b.push_back(s);
    }
    const int scale = static_cast<int>(rng() % 50) - 8;
    ASSERT_EQ(Zoned(b, sign, scale, ascii ? v::Charset::Ascii : v::Charset::Ebcdic),
              Model(digits, negative, scale))
        << Hex(b) << " sign " << int(sign);
  }
}

// One bad byte anywhere in a field of any length makes it invalid; a good
// sign byte where the sign belongs does not.
TEST(Zoned, AnyBadByteMakesTheFieldInvalid) {
  for (auto cs : {v::Charset::Ebcdic, v::Charset::Ascii}) {
    const bool ascii = cs == v::Charset::Ascii;
    for (int si = 0; si < 5; ++si) {
      const auto sign = static_cast<v::SignKind>(si);
      const bool sep = sign == v::SignKind::LeadingSeparate || sign == v::SignKind::TrailingSeparate;
      for (std::size_t digits = 1; digits <= 26; ++digits) {
        // All sevens, valid in either charset and for a zone sign as well: 0xF7 has a plus zone
        // and '7' is an unsigned digit.
        Bytes b(digits, ascii ? '7' : 0xF7);
        if (sign == v::SignKind::LeadingSeparate) b.insert(b.begin(), ascii ? '-' : 0x60);
        if (sign == v::SignKind::TrailingSeparate) b.push_back(ascii ? '-' : 0x60);
        const std::string good = Zoned(b, sign, 1, cs);
        // Without a valid starting field the refusals below would prove nothing about the byte
        // being changed.
        ASSERT_NE(good, kInvalidText);
        const std::size_t sign_at = sign == v::SignKind::Leading ? 0 : b.size() - 1;
        for (std::size_t at = 0; at < b.size(); ++at) {
          const bool sign_byte = sign == v::SignKind::Leading || sign == v::SignKind::Trailing ||
                                 sign == v::SignKind::Unsigned
                                     ? at == sign_at
                                     : false;
          const bool separate_byte = sep && at == sign_at;
          // None of these is a plain digit in either charset, and several sit on an edge: 0x2F and
          // 0x3A enclose the ASCII digits, and 0xFA follows 0xF9. Some are good sign bytes, such
          // as 0xC1 and 0xD5 in EBCDIC and 0x7B, 0x4A and 0x70 in ASCII.
          for (int bad : {0x00, 0x40, 0xFA, 0xFF, 0xC1, 0xD5, 0x3A, 0x2F, 0x7B, 0x4A, 0x70, 0x90, 0xE0}) {
            Bytes c = b;
            c[at] = static_cast<std::uint8_t>(bad);
            // What the byte may legitimately be where it is.
            bool ok;
            if (separate_byte) {
              // The list holds neither 0x4E and 0x60 nor ASCII '+' and '-', so no value in it can
              // stand as a separate sign.
              ok = false;
            } else if (sign_byte) {
              const int hi = bad >> 4, lo = bad & 15;
              ok = ascii ? (bad >= '0' && bad <= '9') || bad == '{' || bad == '}' || (bad >= 'A' && bad <= 'R') ||
                               (bad >= 0x70 && bad <= 0x79)
                         : hi >= 0xA && lo <= 9;
            } else {
              ok = ascii ? bad >= '0' && bad <= '9' : bad >= 0xF0 && bad <= 0xF9;
            }
            if (!ok)
              ASSERT_EQ(Zoned(c, sign, 1, cs), kInvalidText)
                  << Hex(c) << " sign " << si << " ascii " << ascii << " at " << at;
            else
              ASSERT_NE(Zoned(c, sign, 1, cs), kInvalidText) << Hex(c) << " sign " << si << " at " << at;
          }
        }
      }
    }
  }
}

// Every byte as a one-byte field: what it reads as in each charset.
TEST(Zoned, EverySingleByte) {
  // In a one-byte field the byte is digit and sign at once, so Trailing shows the whole sign table
  // of each charset.
  for (int x = 0; x < 256; ++x) {
    const Bytes b{static_cast<std::uint8_t>(x)};
    const int hi = x >> 4, lo = x & 15;
    const std::string e = Zoned(b, v::SignKind::Trailing, 0, v::Charset::Ebcdic);
    if (hi >= 0xA && lo <= 9)
      EXPECT_EQ(e, Model(std::string(1, char('0' + lo)), hi == 0xB || hi == 0xD, 0)) << x;
    else
      EXPECT_EQ(e, kInvalidText) << x;
    // Starts from the refusal, and the ranges below carve out what is accepted. 'C' maps to '1' +
    // 2, which is "3", and 'L' to "-3". The minus-zero forms '}' and 0x70 have their own branch,
    // since they read as "0" and not "-0".
    std::string want = kInvalidText;
    if (x >= '0' && x <= '9') want = std::string(1, char(x));
    else if (x == '{') want = "0";
    else if (x >= 'A' && x <= 'I') want = std::string(1, char('1' + x - 'A'));
    else if (x == '}' || x == 0x70) want = "0";
    else if (x >= 'J' && x <= 'R') want = "-" + std::string(1, char('1' + x - 'J'));
    else if (x >= 0x71 && x <= 0x79) want = "-" + std::string(1, char('0' + x - 0x70));
    EXPECT_EQ(Zoned(b, v::SignKind::Trailing, 0, v::Charset::Ascii), want) << x;
  }
}

// The vector path (where this CPU has it) against the scalar one: every
// sign kind, every length of the path (up to 16 digits) and beyond, every
// scale it takes and the ones around, both charsets, input and output at
// every alignment, leading zeros of every count, zero, and bad digits,
// zones and signs now and then. Nothing may be written outside the
// output's MaxNumberLength.
TEST(Zoned, VectorPathMatchesTheScalarOne) {
  if (!v::detail::TextVectorPath()) GTEST_SKIP() << "no vector paths on this CPU";
  std::mt19937_64 rng(31);
  std::vector<std::uint8_t> in(20 + 64);
  std::vector<char> got(64 + 64), want(got.size());
  const v::SignKind kinds[] = {v::SignKind::Unsigned, v::SignKind::Trailing, v::SignKind::Leading,
                               v::SignKind::TrailingSeparate, v::SignKind::LeadingSeparate};
  for (const v::SignKind sign : kinds)
    for (const v::Charset cs : {v::Charset::Ebcdic, v::Charset::Ascii})
      for (std::size_t n = 0; n <= 19; ++n)
        for (int scale = -18; scale <= 20; ++scale)
          for (std::size_t align = 0; align < 16; ++align) {
            const bool ebcdic = cs == v::Charset::Ebcdic;
            const bool separate = sign == v::SignKind::TrailingSeparate || sign == v::SignKind::LeadingSeparate;
            std::uint8_t* p = in.data() + align;
            // A length of zero has to be caught before the subtraction, because n - 1 would wrap
            // round to a huge unsigned value.
            const std::size_t D = separate ? (n ? n - 1 : 0) : n;
            // The first digit byte, one further on when a separate sign leads.
            std::uint8_t* d = sign == v::SignKind::LeadingSeparate && n ? p + 1 : p;
            // Both D and D + 1 make the whole field zero, so the case exists even when D is 0 and
            // the modulus would otherwise be 1.
            const std::size_t zeros = rng() % (D + 2);
            for (std::size_t i = 0; i < D; ++i)
              d[i] = static_cast<std::uint8_t>((ebcdic ? 0xF0 : 0x30) + (i < zeros ? 0 : rng() % 10));
            if (!separate && n) {  // a sign zone, often
              std::uint8_t& b = sign == v::SignKind::Leading ? p[0] : p[n - 1];
              const unsigned digit = b & 15;
              // Every zone from A to F is a valid sign in EBCDIC. In ASCII half the fields take
              // the 0x70 minus form and the others keep the plain digit; a letter or brace can
              // come only from the random byte written further down.
              if (ebcdic) b = static_cast<std::uint8_t>((0xA + rng() % 6) << 4 | digit);
              else if (rng() % 2) b = static_cast<std::uint8_t>(0x70 | digit);
            }
            if (separate && n) {
              const std::uint8_t plus = ebcdic ? 0x4E : 0x2B, minus = ebcdic ? 0x60 : 0x2D;
              // Either sign with equal chance, always in the charset of the field, so the field
              // stays valid up to this point.
              p[sign == v::SignKind::TrailingSeparate ? n - 1 : 0] = rng() % 2 ? plus : minus;
            }
            // One field in eight gets a random byte at a random place. It may still be valid
            // there, so the test expects no particular outcome, just the same one from both paths.
            if (n && rng() % 8 == 0) p[rng() % n] = static_cast<std::uint8_t>(rng());  // anything
            const std::size_t at = 16 + rng() % 16;
            std::fill(got.begin(), got.end(), '#');
            std::fill(want.begin(), want.end(), '#');
            const int g = v::FormatZoned(p, n, sign, scale, cs, got.data() + at);
            const int w = v::detail::FormatZonedScalar(p, n, sign, scale, cs, want.data() + at);
            ASSERT_EQ(g, w) << Hex(Bytes(p, p + n)) << " sign " << static_cast<int>(sign) << " scale " << scale;
            // The bound uses the digit count D and not n, so a separate sign byte does not widen
            // the space the formatter may touch.
            const std::size_t cap = at + v::MaxNumberLength(static_cast<int>(D), scale);
            ASSERT_TRUE(std::all_of(got.begin(), got.begin() + at, [](char c) { return c == '#'; }));
            ASSERT_TRUE(std::all_of(got.begin() + cap, got.end(), [](char c) { return c == '#'; }))
                << Hex(Bytes(p, p + n)) << " scale " << scale;
            if (g == v::kInvalid) continue;
            ASSERT_EQ(std::string(got.data() + at, g), std::string(want.data() + at, w))
                << Hex(Bytes(p, p + n)) << " sign " << static_cast<int>(sign) << " scale " << scale;
          }
}

// ---------------------------------------------------------------- binary

struct BinaryCase {
  Bytes bytes;
  // Decides how the top bit is read: {0xFF, 0x85} is 65413 unsigned and 65413 - 65536 = -123
  // signed.
  bool is_signed;
  int scale;
  const char* want;
};

// Fields are big-endian integers of 1 to 16 bytes. The extremes matter most: the magnitudes of
// -128 and -2^127 do not fit the signed type of the same width, and {0x01, 0, ...} over 9 bytes is
// 2^64, the first value past 64 bits. Widths 0 and 17 are refused.
TEST(Binary, Table) {
  const BinaryCase cases[] = {
      {{0x00, 0x7B}, true, 0, "123"},
      {{0xFF, 0x85}, true, 0, "-123"},
      {{0xFF, 0x85}, false, 0, "65413"},
      {{0xFF, 0xFB}, true, 2, "-0.05"},
      {{0x00, 0x00}, true, 2, "0.00"},
      {{0x80}, true, 0, "-128"},
      {{0x80}, false, 0, "128"},
      {{0x7F, 0xFF, 0xFF, 0xFF}, true, 0, "2147483647"},
      {{0x80, 0x00, 0x00, 0x00}, true, 0, "-2147483648"},
      {{0x00, 0x00, 0x01, 0xF4}, true, -3, "500000"},
      {{0x00, 0x0C}, false, 4, "0.0012"},
      {{0xFF, 0xFF, 0xFF}, true, 0, "-1"},
      {{0x80, 0, 0, 0, 0, 0, 0, 0}, true, 0, "-9223372036854775808"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false, 0, "18446744073709551615"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true, 0, "-1"},
      {{0x01, 0, 0, 0, 0, 0, 0, 0, 0}, false, 0, "18446744073709551616"},
      {{0xFF, 0, 0, 0, 0, 0, 0, 0, 0}, true, 0, "-18446744073709551616"},
      {{0x0D, 0xE0, 0xB6, 0xB3, 0xA7, 0x64, 0x00, 0x00}, true, 18, "1.000000000000000000"},
      {Bytes(16, 0xFF), false, 0, "340282366920938463463374607431768211455"},
      {Bytes(16, 0xFF), true, 0, "-1"},
      {[] { Bytes b(16, 0); b[0] = 0x80; return b; }(), true, 0, "-170141183460469231731687303715884105728"},
      {[] { Bytes b(16, 0xFF); b[0] = 0x7F; return b; }(), true, 5, "1701411834604692317316873037158841.05727"},
      {[] { Bytes b(12, 0); b[11] = 1; return b; }(), true, 30, "0.000000000000000000000000000001"},
      {{}, true, 0, kInvalidText},
      {Bytes(17, 0), false, 0, kInvalidText},
  };
  for (const auto& c : cases) EXPECT_EQ(Binary(c.bytes, c.is_signed, c.scale), c.want) << Hex(c.bytes);
}

// Decimal digits of a big-endian unsigned byte string, by long division.
std::string DecimalOf(Bytes b) {
  std::string r;
  // Each pass divides the whole number by ten in place and yields one digit, which is why b is
  // taken by value. {0x01, 0x00} is 256: the first pass leaves 25 and gives 6, then come 5 and 2.
  while (std::any_of(b.begin(), b.end(), [](std::uint8_t x) { return x != 0; })) {
    unsigned rem = 0;
    for (auto& x : b) {
      // The remainder is at most 9, so cur is at most 9 * 256 + 255 = 2559 and the quotient at
      // most 255, which fits back into the byte.
      const unsigned cur = rem * 256 + x;
      x = static_cast<std::uint8_t>(cur / 10);
      rem = cur % 10;
    }
    // Remainders come out lowest digit first, so each goes in front of those already there.
    r.insert(r.begin(), static_cast<char>('0' + rem));
  }
  // A zero value never enters the loop and needs its single digit supplied here.
  return r.empty() ? "0" : r;
}

TEST(Binary, RandomValuesMatchTheModel) {
  std::mt19937_64 rng(99);
  for (int iter = 0; iter < 20000; ++iter) {
    const std::size_t n = 1 + rng() % 16;
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    if (rng() % 4 == 0) b[0] = rng() % 2 ? 0x80 : 0x7F;  // near the extremes
    // Overwrites up to n - 1 leading bytes with 00 or FF, giving small values and small negative
    // ones in wide fields. The last byte is never overwritten.
    if (rng() % 4 == 0) std::fill(b.begin(), b.begin() + static_cast<long>(rng() % n), rng() % 2 ? 0x00 : 0xFF);
    const bool is_signed = rng() % 2;
    const int scale = static_cast<int>(rng() % 50) - 8;
    bool negative = is_signed && (b[0] & 0x80);
    Bytes mag = b;
    if (negative) {  // two's complement negation
      for (auto& x : mag) x = static_cast<std::uint8_t>(~x);
      // Adds one to the inverted bytes from the right and stops at the first that does not wrap to
      // zero. 0x80 0x00 inverts to 0x7F 0xFF and comes back as 0x80 0x00, which DecimalOf reads
      // unsigned as 32768, the right magnitude.
      for (std::size_t i = n; i-- > 0;)
        if (++mag[i] != 0) break;
    }
    ASSERT_EQ(Binary(b, is_signed, scale), Model(DecimalOf(mag), negative, scale)) << Hex(b);
  }
}

// The widest value of n bytes is all FF: 255 has 3 digits for one byte, and 16 bytes need 39.
// Signed fields need no more, because their largest magnitude, 2^(8n-1), is smaller.
TEST(Binary, DigitsOfTheLargestValue) {
  for (std::size_t n = 1; n <= 16; ++n)
    EXPECT_EQ(static_cast<std::size_t>(v::BinaryDigits(n)), DecimalOf(Bytes(n, 0xFF)).size()) << n;
}

// The vector path (where this CPU has it) against the scalar one: every
// length 1 to 10 bytes, signed and not, every scale the path takes and the
// ones around, values of every digit count with the edges (0, 1, 10^k and
// 10^k - 1, 10^16 - 1 and 10^16 where the path hands over, the extremes),
// input and output at every alignment.
TEST(Binary, VectorPathMatchesTheScalarOne) {
  if (!v::detail::TextVectorPath()) GTEST_SKIP() << "no vector paths on this CPU";
  std::mt19937_64 rng(41);
  std::vector<std::uint64_t> values = {0, 1, ~0ull, 1ull << 63, (1ull << 63) - 1, 9999999999999999ull,
                                       10000000000000000ull, 99999999, 100000000};
  // t stops at 10^18, so t * 10 reaches 10^19, which still fits in 64 unsigned bits.
  for (std::uint64_t t = 1; t <= 10000000000000000000ull / 10; t *= 10) {
    values.push_back(t * 10);
    values.push_back(t * 10 - 1);
    // Unsigned wraparound gives the two's complement pattern of -10^k, and the next line that of
    // -(10^k - 1). For 10^19 the pattern no longer reads as that negative number, but both
    // formatters still get the same bytes.
    values.push_back(0 - t * 10);
    values.push_back(1 - t * 10);
  }
  // The random shift spreads the values over all bit lengths. Without it nearly all would have 19
  // or 20 digits.
  for (int i = 0; i < 200; ++i) values.push_back(rng() >> (rng() % 64));
  std::vector<std::uint8_t> in(16 + 32);
  std::vector<char> got(64 + 64), want(got.size());
  for (std::size_t n = 1; n <= 10; ++n)
    for (const bool is_signed : {false, true})
      for (int scale = -18; scale <= 18; ++scale)
        for (const std::uint64_t value : values) {
          std::uint8_t* p = in.data() + rng() % 16;
          // Here i counts from the least significant byte. The test for i < 8 also keeps the shift
          // below 64, past which it would be undefined. Fields under 8 bytes take just the low
          // bytes, so 256 in one byte becomes 0.
          for (std::size_t i = 0; i < n; ++i)  // big-endian, the high bytes of wide fields repeating the sign
            p[n - 1 - i] = i < 8 ? static_cast<std::uint8_t>(value >> (8 * i)) : (value >> 63 ? 0xFF : 0);
          const std::size_t at = 16 + rng() % 16;
          std::fill(got.begin(), got.end(), '#');
          std::fill(want.begin(), want.end(), '#');
          const int g = v::FormatBinary(p, n, is_signed, scale, got.data() + at);
          const int w = v::detail::FormatBinaryScalar(p, n, is_signed, scale, want.data() + at);
          ASSERT_EQ(g, w) << Hex(Bytes(p, p + n)) << " scale " << scale;
          // No bit pattern of 1 to 10 bytes is invalid as a binary number, so unlike the packed
          // and zoned tests this one allows no refusal.
          ASSERT_GT(g, 0);
          ASSERT_EQ(std::string(got.data() + at, g), std::string(want.data() + at, w))
              << Hex(Bytes(p, p + n)) << " signed " << is_signed << " scale " << scale;
          const std::size_t cap = at + v::MaxNumberLength(v::BinaryDigits(n), scale);
          ASSERT_TRUE(std::all_of(got.begin(), got.begin() + at, [](char c) { return c == '#'; }));
          ASSERT_TRUE(std::all_of(got.begin() + cap, got.end(), [](char c) { return c == '#'; }))
              << Hex(Bytes(p, p + n)) << " scale " << scale;
        }
}

// ---------------------------------------------------------------- floats

Bytes BigEndian(std::uint64_t bits, std::size_t n) {
  // Takes the low n bytes of bits, highest first: 0x41100000 with n = 4 gives 41 10 00 00. n must
  // not exceed 8, or the shift would reach 64; n = 0 gives an empty field.
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(bits >> (8 * (n - 1 - i)));
  return b;
}

std::string Float(std::uint64_t bits, std::size_t n, v::FloatFormat f) {
  const Bytes b = BigEndian(bits, n);
  // One bound serves both formats and both widths, so the longest text of any of them has to fit
  // in it.
  return Run(v::kMaxFloatLength, [&](char* o) { return v::FormatFloat(b.data(), n, f, o); });
}

struct FloatCase {
  std::uint64_t bits;
  // Widths 4 and 8 format. The table also has rows of 3 and 0 bytes, which must be refused.
  std::size_t n;
  v::FloatFormat f;
  const char* want;
};

TEST(Float, Table) {
  // An HFP value is its fraction times 16 to the power of the characteristic less 64. 0x42640000
  // has characteristic 0x42 and fraction 100/256, so it is 100/256 * 16^2 = 100. The rows also pin
  // the change of layout: 1e20 and 0.000001 are written plainly, 1E+21 and 1E-7 with an exponent.
  constexpr auto H = v::FloatFormat::Hfp, I = v::FloatFormat::Ieee;
  // HFP texts from a brute-force search with exact fractions: the fewest
  // digits that read back, the closest of those.
  const FloatCase cases[] = {
      {0x41100000, 4, H, "1"},
      {0xC1100000, 4, H, "-1"},
      {0x42640000, 4, H, "100"},
      {0xC2640000, 4, H, "-100"},
      {0x40800000, 4, H, "0.5"},
      {0x40100000, 4, H, "0.0625"},
      {0x3F100000, 4, H, "0.00390625"},
      {0x4019999A, 4, H, "0.1"},
      {0x41199999, 4, H, "1.599999"},
      {0x4B12D687, 4, H, "1294537000000"},
      {0x4C3B9ACA, 4, H, "65536000000000"},
      {0x7FFFFFFF, 4, H, "7.237005E+75"},             // the largest
      {0x00100000, 4, H, "5.397605E-79"},             // the smallest normalised
      {0x00FFFFFF, 4, H, "8.636168E-78"},
      {0x00000001, 4, H, "5E-85"},                    // unnormalised at the bottom
      {0x41000001, 4, H, "9.536743E-7"},              // unnormalised: its value
      {0x00000000, 4, H, "0"},
      {0x80000000, 4, H, "0"},                        // negative zero
      {0x4A000000, 4, H, "0"},                        // a zero fraction with an exponent
      {0x4110000000000000, 8, H, "1"},
      {0x401999999999999A, 8, H, "0.1"},
      {0x413243F6A8885A30, 8, H, "3.1415926535897931"},  // wider than a double's 3.141592653589793
      {0x7FFFFFFFFFFFFFFF, 8, H, "7.2370055773322621E+75"},
      {0x0010000000000000, 8, H, "5.397605346934028E-79"},
      {0x00FFFFFFFFFFFFFF, 8, H, "8.6361685550944445E-78"},
      {0x0000000000000001, 8, H, "1E-94"},
      {0x8000000000000000, 8, H, "0"},
      // just below a power of ten or an integer: digits of 9s
      {0x40FFFFFFFFFFFFFF, 8, H, "0.99999999999999999"},
      {0x41FFFFFFFFFFFFFF, 8, H, "15.9999999999999998"},
      {0x407FFFFFFFFFFFFF, 8, H, "0.49999999999999999"},
      {0x40FFFFFF, 4, H, "0.99999994"},
      {0x3FDFFFFFFFFFFFFF, 8, I, "0.49999999999999994"},
      {0x3FEFFFFFFFFFFFFF, 8, I, "0.9999999999999999"},
      {0x4023FFFFFFFFFFFF, 8, I, "9.999999999999998"},
      {0x3FB9999999999999, 8, I, "0.09999999999999999"},
      {0x3FF0000000000000, 8, I, "1"},
      {0xBFF8000000000000, 8, I, "-1.5"},
      {0x3FB999999999999A, 8, I, "0.1"},
      {0x400921FB54442D18, 8, I, "3.141592653589793"},
      {0x4415AF1D78B58C40, 8, I, "100000000000000000000"},   // 1e20: plain
      {0x444B1AE4D6E2EF50, 8, I, "1E+21"},
      {0x3EB0C6F7A0B5ED8D, 8, I, "0.000001"},
      {0x3E7AD7F29ABCAF48, 8, I, "1E-7"},
      {0x0000000000000001, 8, I, "5E-324"},
      {0x000FFFFFFFFFFFFF, 8, I, "2.225073858507201E-308"},
      {0x0010000000000000, 8, I, "2.2250738585072014E-308"},
      {0x7FEFFFFFFFFFFFFF, 8, I, "1.7976931348623157E+308"},
      {0x0000000000000000, 8, I, "0"},
      {0x8000000000000000, 8, I, "0"},                // negative zero
      {0x3F800000, 4, I, "1"},
      {0x3DCCCCCD, 4, I, "0.1"},
      {0xC0490FDB, 4, I, "-3.1415927"},
      {0x00000001, 4, I, "1E-45"},
      {0x7F7FFFFF, 4, I, "3.4028235E+38"},
      {0x4B189680, 4, I, "10000000"},
      // invalid: IEEE infinities and NaNs, other widths
      {0x7FF0000000000000, 8, I, kInvalidText},
      {0xFFF0000000000000, 8, I, kInvalidText},
      {0x7FF8000000000000, 8, I, kInvalidText},
      {0x7FF0000000000001, 8, I, kInvalidText},
      {0x7F800000, 4, I, kInvalidText},
      {0x7FC00000, 4, I, kInvalidText},
      {0x3F8000, 3, I, kInvalidText},
      {0x411000, 3, H, kInvalidText},
      {0, 0, H, kInvalidText},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Float(c.bits, c.n, c.f), c.want)
        << Hex(BigEndian(c.bits, c.n)) << (c.f == v::FloatFormat::Hfp ? "hfp" : "ieee");
  }
}

// The form FormatFloat writes: [-]digits[.digits] or [-]d[.digits]E(+|-)x,
// significant digits only (no trailing zero after the point, no leading one).
void CheckFloatForm(const std::string& t) {
  SCOPED_TRACE(t);
  std::size_t i = t[0] == '-' ? 1 : 0;
  const std::size_t e = t.find('E');
  // The part between the sign and the exponent: "1.5" for "-1.5E+7", or the whole unsigned text
  // when there is no E.
  const std::string mant = t.substr(i, e == std::string::npos ? std::string::npos : e - i);
  ASSERT_FALSE(mant.empty());
  const std::size_t dot = mant.find('.');
  if (dot != std::string::npos) {
    // Applies when there is a point. Zeros at the end of an integer such as "100" carry value and
    // are allowed.
    ASSERT_NE(mant.back(), '0');
    ASSERT_NE(mant.back(), '.');
  }
  if (e != std::string::npos) {
    ASSERT_TRUE(mant[0] >= '1' && mant[0] <= '9');
    ASSERT_TRUE(dot == std::string::npos || dot == 1);
    ASSERT_TRUE(t[e + 1] == '+' || t[e + 1] == '-');
    // Rules out padded exponents such as E+07, and E+0 as well.
    ASSERT_NE(t[e + 2], '0');
  } else if (mant[0] == '0') {
    // A leading zero may stand alone or directly before the point, so "0" and "0.05" pass and
    // "012" does not.
    ASSERT_TRUE(mant.size() == 1 || dot == 1);
  }
}

// Reads the text back exactly, checks it gives the same value, and that no
// text with one digit fewer would (the two nearest such texts do not).
void CheckRoundTrip(std::uint64_t bits, std::size_t n, v::FloatFormat f) {
  const std::string t = Float(bits, n, f);
  const bool hfp = f == v::FloatFormat::Hfp;
  // One HFP value can have several encodings: 0x41100000 and 0x42010000 are both 1. The text
  // cannot tell them apart, so the comparison uses a canonical pattern. For IEEE the bits are
  // compared as they are.
  const std::uint64_t want = hfp ? float_reader::CanonicalHfp(bits, n) : bits;
  SCOPED_TRACE(Hex(BigEndian(bits, n)) + (hfp ? "hfp " : "ieee ") + t);
  ASSERT_NE(t, kInvalidText);
  ASSERT_LE(t.size(), v::kMaxFloatLength);
  CheckFloatForm(t);
  const float_reader::Result r = float_reader::Read(t, f, n);
  ASSERT_TRUE(r.ok);
  // The sign bit alone, 0x80000000 for 4 bytes, is negative zero. Its text is "0" without a sign,
  // so the original bits cannot come back and the text is checked instead.
  const std::uint64_t zero_bits = std::uint64_t{1} << (8 * n - 1);
  if (want == 0 || want == zero_bits) {
    ASSERT_EQ(t, "0");
    return;
  }
  ASSERT_EQ(r.bits, want);
  // A tie is a concern for HFP alone, since IEEE reading has a settled rule for halfway cases,
  // round to even.
  if (hfp) {
    ASSERT_FALSE(r.tie) << "a text on the rounding interval's edge";
  }
  // The significant digits and the position of the point.
  std::string digits;
  // point is the number of digits collected before the decimal point. "0.0625" gives digits
  // "00625" and point 1.
  int exp10 = 0, point = -1;
  const std::size_t e = t.find('E');
  for (std::size_t i = 0; i < t.size() && i < e; ++i) {
    if (t[i] == '.') point = static_cast<int>(digits.size());
    else if (t[i] != '-') digits += t[i];
  }
  if (e != std::string::npos) exp10 = std::stoi(t.substr(e + 1));
  // A text without a point has it after the last digit.
  if (point < 0) point = static_cast<int>(digits.size());
  const std::size_t nz = digits.find_first_not_of('0');
  // Cutting leading zeros moves the point left by as many places. "0.0625" loses two, so point
  // goes from 1 to -1 and the value reads as 0.625 * 10^-1. Zero has returned earlier, so a
  // nonzero digit is always found.
  point -= static_cast<int>(nz);
  digits = digits.substr(nz);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();  // trailing integer zeros
  // A single digit cannot be made shorter.
  if (digits.size() < 2) return;
  // value = 0.digits * 10^(point + exp10); the two (n-1)-digit neighbours.
  const std::string prefix = digits.substr(0, digits.size() - 1);
  std::string up = prefix;
  int carry_point = 0;
  for (std::size_t i = up.size();; --i) {
    // All digits were nines and are now zeros: 99 becomes 100. As the digits stand behind "0.",
    // the extra one needs the exponent raised by one, because 0.99 + 0.01 is 0.100 * 10^1. The
    // test must come before i - 1 is used as an index.
    if (i == 0) {
      up.insert(up.begin(), '1');
      carry_point = 1;
      break;
    }
    if (up[i - 1] == '9') {
      up[i - 1] = '0';
      continue;
    }
    ++up[i - 1];
    break;
  }
  const std::string sign = t[0] == '-' ? "-" : "";
  for (const auto& [cand, shift] : {std::pair{prefix, 0}, std::pair{up, carry_point}}) {
    // Written as 0.digits with an exponent so both candidates share one form: 0.0625 gives
    // "0.62E-1" and "0.63E-1".
    const std::string text = sign + "0." + cand + "E" + std::to_string(point + exp10 + shift);
    const float_reader::Result s = float_reader::Read(text, f, n);
    // HFP texts keep off the interval's edges (a reader's tie rule is not
    // known), so a shorter text exactly on an edge does not count.
    if (s.ok && s.bits == want && !(hfp && s.tie)) FAIL() << "shorter text " << text << " reads back too";
  }
}

TEST(Float, HfpRoundTripsAndIsShortest) {
  std::mt19937_64 rng(2024);
  for (int iter = 0; iter < 40000; ++iter) {
    const std::size_t n = iter % 2 ? 8 : 4;
    std::uint64_t bits = rng();
    if (n == 4) bits &= 0xFFFFFFFF;
    // The fraction's width: 24 of 32 bits or 56 of 64. Above it lie the seven bits of the
    // characteristic and the sign bit.
    const int fb = n == 4 ? 24 : 56;
    switch (iter % 8) {
      case 2:  // moderate exponents (plain decimals)
      case 3:
        // Sets the characteristic to 0x3A to 0x45, keeping sign and fraction. With 0x40 meaning
        // 16^0, that is 16^-6 to 16^5.
        bits = (bits & ~(std::uint64_t{0x7F} << fb)) | std::uint64_t(0x3A + rng() % 12) << fb;
        break;
      case 4:  // the smallest normalised fraction: a lower neighbour 16 times closer
        // Leaves a leading hex digit of 1 and zeros after it, as in 0x41100000. The spacing of
        // values changes here, so the interval that reads back is lopsided.
        bits = (bits & (std::uint64_t{0xFF} << fb)) | std::uint64_t{1} << (fb - 4);
        break;
      case 5:  // few fraction bits, unnormalised ones among them
        bits &= (std::uint64_t{0xFF} << fb) | (std::uint64_t{1} << (rng() % fb)) | (rng() & 0xFF);
        break;
      case 6:  // the bottom and top characteristics
        // Picks characteristics 0 to 2 or 125 to 127, where the exponent has little or no room
        // left to move.
        bits = (bits & ~(std::uint64_t{0x7F} << fb)) | std::uint64_t(rng() % 2 ? rng() % 3 : 125 + rng() % 3) << fb;
        break;
      default:
        break;
    }
    CheckRoundTrip(bits, n, v::FloatFormat::Hfp);
    // A failed ASSERT leaves the helper but not this loop, so the loop has to stop itself to avoid
    // repeating failures over the remaining rounds.
    if (HasFatalFailure()) return;
  }
}

TEST(Float, IeeeRoundTripsAndIsShortest) {
  std::mt19937_64 rng(7);
  for (int iter = 0; iter < 20000; ++iter) {
    const std::size_t n = iter % 2 ? 8 : 4;
    std::uint64_t bits = rng();
    if (n == 4) bits &= 0xFFFFFFFF;
    const int fb = n == 4 ? 23 : 52;
    const std::uint64_t emask = n == 4 ? 0xFF : 0x7FF;
    // Flipping the second lowest exponent bit turns 0xFF into 0xFD, or 0x7FF into 0x7FD, and makes
    // the value finite. The two masks below just clear bits, so neither can bring infinity or NaN
    // back.
    if ((bits >> fb & emask) == emask) bits ^= std::uint64_t{1} << (fb + 1);  // no inf / NaN
    if (iter % 5 == 1) bits &= ~((std::uint64_t{1} << fb) - 1);               // powers of two
    if (iter % 5 == 2) bits &= (std::uint64_t{1} << (8 * n - 1)) | ((std::uint64_t{1} << fb) - 1);  // subnormals
    CheckRoundTrip(bits, n, v::FloatFormat::Ieee);
    if (HasFatalFailure()) return;
  }
}

// IEEE: the same digits and exponent as the standard library's shortest
// round-trip conversion (std::to_chars), over many random values.
template <class T>
void CompareWithToChars(std::uint64_t bits, std::size_t n) {
  T x;
  // The bits are narrowed to 32 before the copy, because copying 4 bytes straight out of the
  // 64-bit value would take the wrong half on a big-endian machine.
  if constexpr (sizeof(T) == 4) {
    const std::uint32_t b32 = static_cast<std::uint32_t>(bits);
    std::memcpy(&x, &b32, 4);
  } else {
    std::memcpy(&x, &bits, 8);
  }
  char buf[64];
  // Without a precision argument, to_chars gives the shortest text that reads back. It writes no
  // terminator, so the string is built up to res.ptr.
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string sci(buf, res.ptr);  // d[.ddd]e(+|-)xx
  const std::string got = Float(bits, n, v::FloatFormat::Ieee);
  // Both as (sign, digits, exponent).
  auto split = [](const std::string& t, char echar) {
    std::string digits;
    int point = -1;
    const std::size_t e = t.find(echar);
    for (std::size_t i = 0; i < t.size() && i < e; ++i) {
      if (t[i] == '.') point = static_cast<int>(digits.size());
      else if (t[i] != '-') digits += t[i];
    }
    if (point < 0) point = static_cast<int>(digits.size());
    const int exp10 = e == std::string::npos ? 0 : std::stoi(t.substr(e + 1));
    const std::size_t nz = digits.find_first_not_of('0');
    if (nz == std::string::npos) return std::tuple{t[0] == '-', std::string("0"), 0};
    point -= static_cast<int>(nz);
    digits = digits.substr(nz);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    // The value is 0.digits * 10^exponent, so the layout drops out: "100000" has point 6, and
    // "1e+05" has point 1 and exponent 5. Both become ("1", 6).
    return std::tuple{t[0] == '-', digits, point + exp10};
  };
  auto want = split(sci, 'e');
  // to_chars writes negative zero with a minus sign and FormatFloat does not, so the sign is
  // dropped on the expected side.
  if (std::get<1>(want) == "0") want = {false, "0", 0};  // zero of either sign is "0"
  ASSERT_EQ(split(got, 'E'), want) << Hex(BigEndian(bits, n)) << " " << got << " vs " << sci;
}

TEST(Float, IeeeMatchesToChars) {
  std::mt19937_64 rng(31337);
  for (int iter = 0; iter < 200000; ++iter) {
    std::uint64_t bits = rng();
    // Keeps sign and fraction and sets the biased exponent to 0x3F0 to 0x40F, which is 2^-15 to
    // 2^16.
    if (iter % 4 == 1) bits = (bits & 0x800FFFFFFFFFFFFF) | (std::uint64_t(0x3F0 + rng() % 32) << 52);  // moderate
    if (iter % 4 == 2) bits &= ~std::uint64_t{0xFFFFFFF};  // short fractions
    // FormatFloat refuses infinities and NaNs, so there would be no digits to compare.
    if ((bits >> 52 & 0x7FF) == 0x7FF) continue;
    CompareWithToChars<double>(bits, 8);
    if (HasFatalFailure()) return;
    std::uint32_t b32 = static_cast<std::uint32_t>(rng());
    if ((b32 >> 23 & 0xFF) == 0xFF) continue;
    CompareWithToChars<float>(b32, 4);
    if (HasFatalFailure()) return;
  }
  // One digit times a power of ten: the first digit divides exactly, which
  // the quotient estimate must not miss by one.
  for (int d = 1; d <= 9; ++d)
    for (int e = -40; e <= 40; ++e) {
      const std::string t = std::to_string(d) + "E" + std::to_string(e);
      CompareWithToChars<double>(float_reader::Read(t, v::FloatFormat::Ieee, 8).bits, 8);
      CompareWithToChars<float>(float_reader::Read(t, v::FloatFormat::Ieee, 4).bits, 4);
      if (HasFatalFailure()) return;
    }
  // Every power of two and its neighbours.
  for (int e = 0; e < 0x7FF; ++e)
    for (std::uint64_t f : {0ull, 1ull, 0xFFFFFFFFFFFFFull}) {
      CompareWithToChars<double>(std::uint64_t(e) << 52 | f, 8);
      if (HasFatalFailure()) return;
    }
  for (int e = 0; e < 0xFF; ++e)
    for (std::uint64_t f : {0ull, 1ull, 0x7FFFFFull}) {
      CompareWithToChars<float>(std::uint64_t(e) << 23 | f, 4);
      if (HasFatalFailure()) return;
    }
}

// HFP: one digit times a power of ten comes back as that digit (where it
// is not exactly halfway between two values).
TEST(Float, HfpSingleDigitsComeBack) {
  for (auto n : {std::size_t{4}, std::size_t{8}})
    for (int d = 1; d <= 9; ++d)
      for (int e = -40; e <= 40; ++e) {
        const std::string t = std::to_string(d) + "E" + std::to_string(e);
        const float_reader::Result r = float_reader::Read(t, v::FloatFormat::Hfp, n);
        ASSERT_TRUE(r.ok) << t;
        if (r.tie) continue;  // halfway between two values: an edge HFP texts avoid
        const std::string back = Float(r.bits, n, v::FloatFormat::Hfp);
        const float_reader::Result again = float_reader::Read(back, v::FloatFormat::Hfp, n);
        EXPECT_EQ(again.bits, r.bits) << t << " " << back;
        // One significant digit: the same digit.
        std::string sig;
        // Zeros, the point and the sign are skipped, so "300000" and "0.0003" both leave "3". A
        // stray digit further on, as in "3.0000001", leaves "31" and fails.
        for (char c : back.substr(0, back.find('E')))
          if (c >= '1' && c <= '9') sig += c;
        EXPECT_EQ(sig, std::to_string(d)) << t << " " << back;
      }
}

// Values as files hold them: decimals with few digits, written as IEEE
// doubles by the standard library's reader and converted to HFP long by an
// exact encoder; both come back as the decimal they were made from.
TEST(Float, DecimalsComeBackAsWritten) {
  std::mt19937_64 rng(11);
  for (int iter = 0; iter < 5000; ++iter) {
    const long long mant = static_cast<long long>(rng() % 100000000) - 50000000;
    if (mant == 0) continue;
    const int sc = static_cast<int>(rng() % 8);
    std::string dec = std::to_string(mant < 0 ? -mant : mant);
    if (sc > 0) {
      // Makes room for a digit before the point: 5 with scale 3 is padded to "0005" and becomes
      // "0.005".
      if (dec.size() <= static_cast<std::size_t>(sc)) dec.insert(0, static_cast<std::size_t>(sc) + 1 - dec.size(), '0');
      dec.insert(dec.size() - static_cast<std::size_t>(sc), ".");
      while (dec.back() == '0') dec.pop_back();
      // Runs after the trailing zeros are gone, so "12.000" ends as "12". It stays inside the
      // scale > 0 branch, and so does the zero stripping, because the zeros of an integer belong
      // to its value.
      if (dec.back() == '.') dec.pop_back();
    }
    if (mant < 0) dec.insert(0, "-");
    for (auto f : {v::FloatFormat::Hfp, v::FloatFormat::Ieee}) {
      const float_reader::Result r = float_reader::Read(dec, f, 8);
      ASSERT_TRUE(r.ok) << dec;
      ASSERT_EQ(Float(r.bits, 8, f), dec);
    }
  }
}

// ---------------------------------------------------------------- text

std::string Text(const char* page, const Bytes& b, v::Trim trim) {
  const v::CodePage* cp = v::FindCodePage(page);
  EXPECT_NE(cp, nullptr) << page;
  // An ASSERT needs a function returning void, so the missing page is reported by the EXPECT above
  // and the helper leaves here, before cp is dereferenced.
  if (!cp) return "";
  std::vector<char> buf(v::MaxTextLength(b.size()) + 32, '#');
  const std::size_t n = v::FormatText(b.data(), b.size(), *cp, trim, buf.data() + 16);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(buf[i], '#');
    EXPECT_EQ(buf[buf.size() - 1 - i], '#');
  }
  EXPECT_LE(n, v::MaxTextLength(b.size()));
  return std::string(buf.data() + 16, n);
}

struct TextCase {
  const char* page;
  Bytes bytes;
  v::Trim trim;
  // A std::string and not a pointer, because one row expects zero bytes inside the text and a C
  // string would end at the first.
  std::string want;
};

TEST(Text, Table) {
  constexpr auto R = v::Trim::Right, B = v::Trim::Both, N = v::Trim::None;
  // Rows for related pages reuse the same bytes, such as 0x4A and 0x9F, which stand for different
  // characters from page to page. Trimming follows the page's own blank, so 0x40 is cut under
  // cp037 but stays as '@' under ascii.
  const TextCase cases[] = {
      {"cp037", {0xC8, 0x85, 0x93, 0x93, 0x96, 0x40, 0x40}, R, "Hello"},
      {"cp037", {0x40, 0xC8, 0x89, 0x40, 0x40}, R, " Hi"},
      {"cp037", {0x40, 0xC8, 0x89, 0x40, 0x40}, B, "Hi"},
      {"cp037", {0x40, 0xC8, 0x89, 0x40, 0x40}, N, " Hi  "},
      {"cp037", {0x40, 0x40, 0x40}, R, ""},
      {"cp037", {0x40, 0x40, 0x40}, B, ""},
      {"cp037", {}, B, ""},
      {"cp037", {0xC1, 0x00, 0x00}, R, std::string("A\0\0", 3)},  // low values are no blanks
      {"cp037", {0xC1, 0x41, 0x41}, R, "A\u00A0\u00A0"},                     // nor is the no-break space
      {"cp037", {0x4A, 0x5F, 0xBA, 0xBB}, N, "\u00A2\u00AC[]"},
      {"cp1047", {0x4A, 0x5F, 0xAD, 0xBD}, N, "\u00A2^[]"},
      {"cp500", {0x4A, 0x5A, 0xBB}, N, "[]|"},
      {"cp273", {0x4A, 0x5A, 0xC0, 0xBC}, N, "\u00C4\u00DC\u00E4\u00AF"},  // glibc's 0xBC, the macron (Python's: U+203E)
      {"cp277", {0x5B, 0x7B}, N, "\u00C5\u00C6"},
      {"cp278", {0x5B, 0x7B}, N, "\u00C5\u00C4"},
      {"cp280", {0x5A, 0xC0}, N, "\u00E9\u00E0"},
      {"cp284", {0x7B, 0x6A}, N, "\u00D1\u00F1"},
      {"cp285", {0x5B, 0x4A}, N, "\u00A3$"},
      {"cp297", {0x7B, 0xC0}, N, "\u00A3\u00E9"},
      {"cp871", {0x5F, 0x79}, N, "\u00D6\u00F0"},
      {"cp1140", {0x9F, 0xC1}, N, "\u20ACA"},
      {"cp1141", {0x9F}, N, "\u20AC"},
      {"cp1142", {0x5A, 0x9F}, N, "\u20AC]"},
      {"cp1143", {0x5A}, N, "\u20AC"},
      {"cp1144", {0x9F}, N, "\u20AC"},
      {"cp1145", {0x9F}, N, "\u20AC"},
      {"cp1146", {0x9F}, N, "\u20AC"},
      {"cp1147", {0x9F}, N, "\u20AC"},
      {"cp1148", {0x9F}, N, "\u20AC"},
      {"cp1149", {0x9F}, N, "\u20AC"},
      {"ascii", {'a', 'b', ' ', ' '}, R, "ab"},
      {"ascii", {' ', 'a', 0x40}, B, "a@"},
      {"ascii", {0x7F, 0x80, 0xE9, 0xFF}, N, "\x7F\u0080\u00E9\u00FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.page, c.bytes, c.trim), c.want) << c.page << " " << Hex(c.bytes);
}

TEST(Text, EveryPageHasTheCommonCharacters) {
  ASSERT_EQ(v::CodePages().size(), 22u);
  for (const v::CodePage* cp : v::CodePages()) {
    SCOPED_TRACE(cp->name);
    // Compares pointers: the lookup must return the listed object itself.
    EXPECT_EQ(v::FindCodePage(cp->name), cp);
    const bool ascii = std::string(cp->name) == "ascii";
    EXPECT_EQ(cp->blank, ascii ? 0x20 : 0x40);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(cp->to_unicode[(ascii ? 0x30 : 0xF0) + i], '0' + i);
    // Stops at 'I' because EBCDIC letters are not contiguous; 'J' does not follow at 0xCA.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(cp->to_unicode[(ascii ? 0x41 : 0xC1) + i], 'A' + i);
    // Every byte's UTF-8 form matches its code point, and no two bytes share one.
    std::vector<std::uint16_t> seen(cp->to_unicode, cp->to_unicode + 256);
    // Sorting puts equal code points next to each other, so adjacent_find detects any duplicate.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    for (int b = 0; b < 256; ++b) {
      const unsigned c = cp->to_unicode[b];
      const v::Utf8Char& u = cp->utf8[b];
      // Decodes the stored UTF-8 by hand. Code points are 16 bits wide, so three bytes suffice:
      // 0x20AC is held as E2 82 AC and decodes back to 0x20AC.
      unsigned back = 0;
      if (u.length == 1) back = static_cast<unsigned char>(u.bytes[0]);
      else if (u.length == 2) back = (u.bytes[0] & 0x1Fu) << 6 | (u.bytes[1] & 0x3Fu);
      else back = (u.bytes[0] & 0x0Fu) << 12 | (u.bytes[1] & 0x3Fu) << 6 | (u.bytes[2] & 0x3Fu);
      EXPECT_EQ(back, c) << b;
      EXPECT_EQ(u.length, c < 0x80 ? 1 : c < 0x800 ? 2 : 3) << b;
      // Holds the character itself when one UTF-8 byte is enough, and 0x100 otherwise, a value no
      // byte can have.
      EXPECT_EQ(cp->single[b], c < 0x80 ? c : 0x100u) << b;
    }
  }
  EXPECT_EQ(v::FindCodePage("cp1234"), nullptr);
  // Names are matched by exact case.
  EXPECT_EQ(v::FindCodePage("CP037"), nullptr);
  EXPECT_EQ(v::FindCodePage(""), nullptr);
}

#if defined(__GLIBC__)
// Each table against glibc's iconv, all 256 bytes one at a time.
TEST(Text, TablesMatchIconv) {
  for (const v::CodePage* cp : v::CodePages()) {
    const std::string name = cp->name;
    // The page named ascii maps 0x80 to 0xFF to the same code points, which is ISO-8859-1. Other
    // names swap the prefix, so "cp037" becomes "IBM037".
    const std::string from = name == "ascii" ? "ISO-8859-1" : "IBM" + name.substr(2);
    // UTF-32BE gives four bytes per character with no byte order mark, so one input byte must
    // produce exactly four.
    iconv_t cd = iconv_open("UTF-32BE", from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) {
      std::printf("iconv does not know %s: %s not checked\n", from.c_str(), name.c_str());
      continue;
    }
    for (int b = 0; b < 256; ++b) {
      char in[1] = {static_cast<char>(b)};
      unsigned char outb[8];
      char* ip = in;
      char* op = reinterpret_cast<char*>(outb);
      std::size_t il = 1, ol = sizeof outb;
      // A call with null buffers puts the converter back in its initial state, so no byte depends
      // on the one before.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      const std::size_t r = iconv(cd, &ip, &il, &op, &ol);
      ASSERT_NE(r, static_cast<std::size_t>(-1)) << name << " byte " << b;
      ASSERT_EQ(sizeof outb - ol, 4u) << name << " byte " << b;
      const unsigned c = outb[0] << 24 | outb[1] << 16 | outb[2] << 8 | outb[3];
      EXPECT_EQ(cp->to_unicode[b], c) << name << " byte " << b;
      // And the formatter's UTF-8 is iconv's UTF-8.
      const std::string got = Text(name.c_str(), Bytes{static_cast<std::uint8_t>(b)}, v::Trim::None);
      std::string want;
      if (c < 0x80) want = {char(c)};
      else if (c < 0x800) want = {char(0xC0 | c >> 6), char(0x80 | (c & 0x3F))};
      else want = {char(0xE0 | c >> 12), char(0x80 | (c >> 6 & 0x3F)), char(0x80 | (c & 0x3F))};
      EXPECT_EQ(got, want) << name << " byte " << b;
    }
    iconv_close(cd);
  }
}
#endif

// Random text against a per-byte model, every trim.
TEST(Text, RandomTextMatchesTheModel) {
  std::mt19937_64 rng(5);
  for (int iter = 0; iter < 20000; ++iter) {
    const v::CodePage& cp = *v::CodePages()[rng() % v::CodePages().size()];
    Bytes b(rng() % 70);
    const bool plain = rng() % 2;  // runs of one-byte characters (letters), now and then another
    for (auto& x : b) {
      x = rng() % 3 == 0 ? cp.blank : static_cast<std::uint8_t>(rng());
      if (plain && rng() % 20 != 0) x = cp.blank == 0x40 ? 0xC1 + rng() % 9 : 'A' + rng() % 26;
    }
    const auto trim = static_cast<v::Trim>(rng() % 3);
    std::size_t lo = 0, hi = b.size();
    // Both and Right cut the end first. A text of blanks alone ends with hi at 0, and the leading
    // loop then has nothing to do.
    if (trim != v::Trim::None)
      while (hi > lo && b[hi - 1] == cp.blank) --hi;
    if (trim == v::Trim::Both)
      while (lo < hi && b[lo] == cp.blank) ++lo;
    std::string want;
    for (std::size_t i = lo; i < hi; ++i) want.append(cp.utf8[b[i]].bytes, cp.utf8[b[i]].length);
    ASSERT_EQ(Text(cp.name, b, trim), want) << cp.name << " " << Hex(b);
  }
}

// The vector path (where this CPU has it) against the scalar one: every
// length 0..64 at every alignment of input and output, and longer ones (in
// pieces of 64) at some, random bytes with runs of blanks and of one-byte
// letters, every code page and trim. Nothing may be written outside the
// output's MaxTextLength.
TEST(Text, VectorPathMatchesTheScalarOne) {
  if (!v::detail::TextVectorPath()) GTEST_SKIP() << "no vector text path on this CPU";
  std::mt19937_64 rng(11);
  std::vector<std::uint8_t> in(300 + 64);
  // Three output bytes for each of 300 input bytes, the longest UTF-8 form the pages hold, and 96
  // more for the offset and the guards behind.
  std::vector<char> got(3 * 300 + 64 + 32), want(got.size());
  for (const v::CodePage* cp : v::CodePages())
    for (std::size_t n = 0; n <= 300; n += n < 64 ? 1 : 1 + rng() % 9)
      for (std::size_t align = 0; align < 64; align += n <= 64 ? 1 : 7) {
        const int mode = static_cast<int>(rng() % 5);  // blanks, letters, anything, a mix, blanks at the ends
        for (auto& x : in) {
          const unsigned r = static_cast<unsigned>(rng() % 8);
          // In the mixed mode r chooses: 0 to 2 give a blank, 3 to 6 a letter, and 7 any byte.
          // Mode 2 matches neither test and is random throughout.
          x = mode == 0 || (mode == 3 && r < 3) ? cp->blank
              : mode == 1 || mode == 4 || (mode == 3 && r < 7)
                  ? static_cast<std::uint8_t>(cp->blank == 0x40 ? 0xC1 + rng() % 9 : 'A' + rng() % 26)
                  : static_cast<std::uint8_t>(rng());
        }
        if (mode == 4 && n > 0) {  // a run of blanks over whole pieces at each end
          // trail is drawn from what lead leaves, so the two runs never exceed n. When they meet,
          // the text is all blanks and can trim to nothing.
          const std::size_t lead = rng() % (n + 1), trail = rng() % (n - lead + 1);
          std::fill(in.begin() + align, in.begin() + align + lead, cp->blank);
          std::fill(in.begin() + align + n - trail, in.begin() + align + n, cp->blank);
        }
        if (rng() % 2) in[align] = cp->blank;  // leading and trailing blanks, often
        if (n > 0 && rng() % 2) in[align + n - 1] = cp->blank;
        const auto trim = static_cast<v::Trim>(rng() % 3);
        const std::size_t at = 16 + rng() % 16;
        std::fill(got.begin(), got.end(), '#');
        std::fill(want.begin(), want.end(), '#');
        const std::size_t g = v::FormatText(in.data() + align, n, *cp, trim, got.data() + at);
        const std::size_t w = v::detail::FormatTextScalar(in.data() + align, n, *cp, trim, want.data() + at);
        ASSERT_EQ(g, w) << cp->name << " n " << n << " align " << align;
        ASSERT_TRUE(std::equal(got.begin(), got.begin() + at, want.begin()));
        ASSERT_EQ(std::string(got.data() + at, g), std::string(want.data() + at, w))
            << cp->name << " n " << n << " align " << align << " trim " << static_cast<int>(trim);
        // Past the text, up to the buffer's size, a formatter may leave anything.
        const std::size_t cap = at + v::MaxTextLength(n);
        ASSERT_TRUE(std::all_of(got.begin() + cap, got.end(), [](char c) { return c == '#'; }))
            << cp->name << " n " << n;
      }
}

// ---------------------------------------------------------------- national

std::string National(const Bytes& b, v::Trim trim) {
  std::vector<char> buf(v::MaxTextLength(b.size()) + 32, '#');
  // National text is big-endian UTF-16 and needs no code page. The bound is still taken from the
  // byte count.
  const std::size_t n = v::FormatNational(b.data(), b.size(), trim, buf.data() + 16);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(buf[i], '#');
    EXPECT_EQ(buf[buf.size() - 1 - i], '#');
  }
  EXPECT_LE(n, v::MaxTextLength(b.size()));
  return std::string(buf.data() + 16, n);
}

struct NationalCase {
  Bytes bytes;
  v::Trim trim;
  const char* want;
};

TEST(National, Table) {
  // Trimming treats both U+0020 and the ideographic space U+3000 as blanks. The pair D83D DE00
  // combines to 0x10000 + (0x3D << 10) + 0x200 = U+1F600, while a surrogate without its partner,
  // or an odd byte at the end, becomes U+FFFD.
  constexpr auto R = v::Trim::Right, B = v::Trim::Both, N = v::Trim::None;
  const NationalCase cases[] = {
      {{0x00, 'A', 0x00, 0xE9, 0x20, 0xAC, 0x00, 0x20}, R, "A\u00E9\u20AC"},
      {{0x00, 0x20, 0x00, 'A', 0x30, 0x00}, R, " A"},
      {{0x00, 0x20, 0x30, 0x00, 0x00, 'A', 0x30, 0x00}, B, "A"},
      {{0x00, 0x20, 0x00, 'A', 0x30, 0x00}, N, " A\u3000"},
      {{0xD8, 0x3D, 0xDE, 0x00}, N, "\U0001F600"},          // a surrogate pair
      {{0xD8, 0x3D, 0x00, 'A'}, N, "\uFFFDA"},              // a lone high surrogate
      {{0xDE, 0x00, 0xD8, 0x3D}, N, "\uFFFD\uFFFD"},        // reversed
      {{0x00, 'A', 0x00}, R, "A\uFFFD"},                    // an odd last byte
      {{0x00, 0x20}, B, ""},
      {{}, R, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(National(c.bytes, c.trim), c.want) << Hex(c.bytes);
}

}  // namespace
