// What real writers store, read by the value formatters: numeric-edited
// fields as numbers, DISPLAY numbers read leniently, control characters in
// text, and code pages of the user's own.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "edited_printer.h"
#include "trolvane/values.h"

namespace v = trolvane::values;
using namespace std::string_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

// These two stand in for the formatters' special return codes, so a table can keep refusals and
// numbers in one text column. Neither can be mistaken for a formatted number.
constexpr const char* kInvalidText = "<invalid>";
constexpr const char* kBlankText = "<blank>";

const v::CodePage& Cp037() { return *v::FindCodePage("cp037"); }

// ASCII text in a code page (every character must be in it).
Bytes In(const std::string& s, const v::CodePage& cp = Cp037()) {
  Bytes b;
  for (const char c : s) {
    // The page maps bytes to characters, so encoding searches it backwards and takes the lowest
    // byte that matches: 'A' becomes 0xC1 in cp037. A character that is not found fails the test
    // but still adds a byte, which keeps the field's length equal to the text's.
    int at = -1;
    for (int i = 0; i < 256 && at < 0; ++i)
      if (cp.to_unicode[i] == static_cast<unsigned char>(c)) at = i;
    EXPECT_GE(at, 0) << "'" << c << "' is not in " << cp.name;
    b.push_back(static_cast<std::uint8_t>(at < 0 ? 0 : at));
  }
  return b;
}

// A formatter's text into exactly cap bytes between guards.
template <class F>
std::string Formatted(std::size_t cap, F f) {
  // The formatter gets a pointer 16 bytes in, with cap bytes of its own and 16 guard bytes on
  // either side. The cap comes from the library's own length functions, so a length that is too
  // small for what the formatter writes shows up as a changed guard.
  std::vector<char> buf(cap + 32, '#');
  const int r = f(buf.data() + 16);
  // The guards are checked before the return code is looked at, so a formatter that refuses a
  // field is also held to its buffer.
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(buf[i], '#') << "written before the buffer";
    EXPECT_EQ(buf[buf.size() - 1 - i], '#') << "written past the buffer";
  }
  if (r == v::kInvalid) return kInvalidText;
  if (r == v::kBlank) return kBlankText;
  EXPECT_GE(r, 0);
  EXPECT_LE(static_cast<std::size_t>(r), cap);
  // An unexpected negative result has already failed above; taking it as 0 here keeps the cast
  // from turning it into a huge length.
  return std::string(buf.data() + 16, static_cast<std::size_t>(r < 0 ? 0 : r));
}

// There are three kinds of outcome: the picture does not compile, the field is refused or blank,
// or a number comes back. The picture is compiled first, so for one that is refused the text plays
// no part. The room for the number follows from the compiled digits and scale, not from the
// field's length.
std::string Edited(const std::string& picture, const std::string& text, bool comma = false, bool bwz = false) {
  v::EditedPicture pic;
  if (!v::CompileEdited(picture, comma, bwz, pic)) return "<not compiled>";
  const Bytes b = In(text);
  return Formatted(v::MaxNumberLength(pic.digits, pic.scale),
             [&](char* o) { return v::FormatEdited(b.data(), b.size(), pic, Cp037(), o); });
}

// ------------------------------------------------------------ edited

struct EditedCase {
  const char* picture;
  // The whole field with its blanks, one character for each byte. A missing or extra blank changes
  // the field's length and makes it invalid.
  const char* text;
  const char* want;
  // Exchanges the roles of point and comma, in the picture and in the field alike.
  bool comma = false;
  bool bwz = false;
};

// The prints are GnuCOBOL's (MOVE of the value, then DISPLAY).
TEST(Edited, Table) {
  // Take "Z(6)9.99-", which is 11 bytes: "     12.50-" has five blanks, the number and the sign,
  // and reads as -12.50. A V takes no byte, so "-00001250" under "+9(6)V99" is eight digits with
  // two decimals, also -12.50. Characters the picture inserts are not digits of the value: under
  // "9(3)09" the 0 in "12304" is dropped and 1234 remains.
  const EditedCase cases[] = {
      {"Z(6)9.99-", "     12.50-", "-12.50"},
      {"Z(6)9.99-", "9999999.99 ", "9999999.99"},
      {"Z(6)9.99-", "      0.00 ", "0.00"},
      {"Z(6)9.99-", "      0.00-", "0.00"},  // a negative zero
      {"+9(6)V99", "-00001250", "-12.50"},
      {"+9(6)V99", "+99999999", "999999.99"},
      {"9(6).99-", "000012.50-", "-12.50"},
      {"-9(5)", " 00123", "123"},
      {"-9(5)", "-99999", "-99999"},
      {"Z(5)9CR", "     3CR", "-3"},
      {"Z(5)9CR", "     3  ", "3"},
      {"ZZZ9DB", " 123DB", "-123"},
      {"$$,$$9.99", "  $234.00", "234.00"},
      {"$$,$$9.99", "    $5.00", "5.00"},
      {"$$,$$9.99", "    $0.00", "0.00"},
      {"$$,$$9.99", "$9,999.99", "9999.99"},
      {"***9.99", "***0.00", "0.00"},
      {"***9.99", "**12.50", "12.50"},
      {"9(3)B9(3)", "123 456", "123456"},
      {"9(3)09", "12304", "1234"},
      {"99/99/99", "12/31/26", "123126"},
      {"ZZ.ZZ", "     ", "0.00"},
      {"ZZ.ZZ", "  .05", "0.05"},
      {"**.**", "**.**", "0.00"},
      {"**.**", "**.05", "0.05"},
      {"$$$.99", "  $.05", "0.05"},
      {"++++9", "  -12", "-12"},
      {"++++9", "   +0", "0"},
      {"----.--", "   -.05", "-0.05"},
      {"----.--", "       ", "0.00"},
      {"----.--", "  12.30", "12.30"},
      {"***.**CR", "***.****", "0.00"},
      {"***.**CR", "**1.50CR", "-1.50"},
      {"Z,ZZZ", "    5", "5"},
      {"Z,ZZZ", "     ", "0"},
      {"$$$$$", "     ", "0"},
      {"$$$$$", "  $12", "12"},
      {"+++,+++.99", " -1,234.00", "-1234.00"},
      {"+++,+++.99", "    -12.00", "-12.00"},
      {"+++,+++.99", "      +.00", "0.00"},
      {"ZZBZZ9", " 1 234", "1234"},
      {"+$$$9.99", "-  $1.50", "-1.50"},
      {"-$$$9.99", "-  $1.50", "-1.50"},
      {"$$$,99", "   $05", "5"},      // the symbol in the blanked comma's place
      {"$$$,99", "   $00", "0"},
      {"$$$$.$$", "       ", "0.00"},
      {"$$$$.$$", "   $.50", "0.50"},
      {"$ZZZ9.99", "$   1.50", "1.50"},
      {"$ZZZ9.99", "$   0.00", "0.00"},
      {"ZZZ,99", "    05", "5"},
      {"B(2)ZZ9", "    5", "5"},
      {"+Z(3)", "    ", "0"},
      {"+Z(3)", "-  5", "-5"},
      {"ZZZ9.99", "       ", "0.00", false, true},  // BLANK WHEN ZERO
      {"ZZZ9.99", "   0.00", "0.00", false, true},  // and zero printed without it
      {"ZZZ9.99", "  12.50", "12.50", false, true},
      // DECIMAL-POINT IS COMMA
      {"Z.ZZ9,99-", "1.234,50-", "-1234.50", true},
      {"$$.$$9,99", "   $12,00", "12.00", true},
      // what no picture prints: invalid
      {"Z(6)9.99-", "0000012.50-", kInvalidText},  // zeros where Z suppresses
      {"Z(6)9.99-", "     12.50+", kInvalidText},
      {"Z(6)9.99-", "     12,50-", kInvalidText},
      {"Z(6)9.99-", "    12.50-", kInvalidText},    // a byte short
      {"ZZ9", "1 2", kInvalidText},
      {"ZZ9", "-12", kInvalidText},                 // no sign symbol: never negative
      {"-9(5)", "+00123", kInvalidText},
      {"9(3)B9(3)", "1234567", kInvalidText},
      {"$$,$$9.99", " $1234.00", kInvalidText},
      {"$$,$$9.99", "   $ 5.00", kInvalidText},
      {"ZZZ9.99", "       ", kInvalidText},         // blanks without BLANK WHEN ZERO
      {"Z(5)9CR", "     3CX", kInvalidText},
      {"Z(5)9CR", "     3 R", kInvalidText},
      {"***9.99", "  12.50", kInvalidText},
      {"Z.ZZ9,99-", "1,234.50-", kInvalidText, true},
      // pictures that are not read as numbers
      {"X(3)", "ABC", "<not compiled>"},
      {"ZZ*9", "  12", "<not compiled>"},
      {"+ZZ9-", "+ 12 ", "<not compiled>"},
      {"9.9.9", "1.2.3", "<not compiled>"},
      {"9(3)V9.9", "123.4", "<not compiled>"},
      {"Z9Z", "1 2", "<not compiled>"},
      {"ZZ.Z9", " 1.23", "<not compiled>"},
      {"+9.9E+99", "+1.0E+01", "<not compiled>"},
      {"Z.ZZ9,99-", "1.234,50-", "<not compiled>"},  // a point then Z, in period mode
  };
  for (const auto& c : cases)
    EXPECT_EQ(Edited(c.picture, c.text, c.comma, c.bwz), c.want)
        << c.picture << " [" << c.text << "]" << (c.comma ? " comma" : "") << (c.bwz ? " bwz" : "");
}

TEST(Edited, DigitsScaleAndSign) {
  // digits counts digit positions and length counts bytes, so they differ by signs, symbols and
  // insertions. The first of a floating run holds no digit: "$$,$$9.99" has three more $, one 9
  // and two decimals, which makes 6 digits in 9 bytes. In "Z(5)9CR" the CR adds two bytes to 6
  // digits, and in "+9(6)V99" the V adds none.
  struct {
    const char* picture;
    int digits, scale, length;
    bool is_signed;
  } const cases[] = {
      {"Z(6)9.99-", 9, 2, 11, true}, {"+9(6)V99", 8, 2, 9, true}, {"9(6).99-", 8, 2, 10, true},
      {"-9(5)", 5, 0, 6, true},      {"Z(5)9CR", 6, 0, 8, true},  {"$$,$$9.99", 6, 2, 9, false},
      {"***9.99", 6, 2, 7, false},   {"9(3)B9(3)", 6, 0, 7, false}, {"----.--", 5, 2, 7, true},
      {"9(3)09", 4, 0, 5, false},
  };
  for (const auto& c : cases) {
    v::EditedPicture pic;
    // The loop must stop here on failure, since the fields compared below are filled in by a
    // successful compile.
    ASSERT_TRUE(v::CompileEdited(c.picture, false, false, pic)) << c.picture;
    EXPECT_EQ(pic.digits, c.digits) << c.picture;
    EXPECT_EQ(pic.scale, c.scale) << c.picture;
    EXPECT_EQ(pic.length, c.length) << c.picture;
    EXPECT_EQ(pic.is_signed, c.is_signed) << c.picture;
  }
}

// Random values of every picture, printed by the test's own printer, read
// back; and random fields of the picture's characters, which read back only
// as a value that prints as they are.
TEST(Edited, PrintsReadBack) {
  const char* const pictures[] = {"Z(6)9.99-", "+9(6)V99", "9(6).99-", "-9(5)", "Z(5)9CR", "$$,$$9.99",
                                  "***9.99",   "9(3)B9(3)", "ZZ.ZZ",   "**.**", "$$$.99",  "++++9",
                                  "----.--",   "***.**CR", "Z,ZZZ",    "+++,+++.99", "ZZBZZ9", "ZZZ9DB",
                                  "+$$$9.99",  "99/99/99", "9(3)09", "$$$,99", "$$$$.$$", "$ZZZ9.99", "+Z(3)"};
  // The fixed seed gives the same fields on every run, so a failure can be repeated. The pictures
  // share one generator; adding or moving a picture changes the values drawn for those after it.
  std::mt19937_64 rng(16);
  for (const char* picture : pictures) {
    for (const bool comma : {false, true}) {
      // In comma mode the same picture is written with points and commas exchanged, so "$$,$$9.99"
      // is compiled and printed as "$$.$$9,99". The value wanted back still has a point.
      std::string pic_text = picture;
      if (comma)
        for (char& c : pic_text) c = c == '.' ? ',' : c == ',' ? '.' : c;
      v::EditedPicture pic;
      ASSERT_TRUE(v::CompileEdited(pic_text, comma, false, pic)) << pic_text;
      // The printer counts the digit positions by itself, which checks the compiler's count. Both
      // must agree before going on, because the digit strings below are D long but are split by
      // the compiled scale.
      const std::size_t D = edited_printer::DigitCount(pic_text);
      ASSERT_EQ(D, static_cast<std::size_t>(pic.digits)) << pic_text;
      for (int iter = 0; iter < 300; ++iter) {
        std::string digits(D, '0');
        // lead runs from 0 to D, both included. At D all digits stay zero, so zero values come up
        // often enough to exercise blanked fields and negative zeros.
        const std::size_t lead = rng() % (D + 1);  // leading zeros
        for (std::size_t i = lead; i < D; ++i) digits[i] = static_cast<char>('0' + rng() % 10);
        // A picture without a sign symbol cannot show a negative value, so none is asked of it.
        const bool negative = pic.is_signed && rng() % 2;
        const std::string print = edited_printer::Print(pic_text, digits, negative, comma, false);
        // The formatter takes a field of the picture's exact length, so a print of another size
        // would be refused for the wrong reason.
        ASSERT_EQ(print.size(), pic.length) << pic_text;
        const Bytes b = In(print);
        char out[64];
        const int n = v::FormatEdited(b.data(), b.size(), pic, Cp037(), out);
        ASSERT_GE(n, 0) << pic_text << " [" << print << "]";
        // the value: the digits with the sign and scale
        std::string want;
        {
          // nz looks at all the digits and wz, below, at the whole part alone. That keeps the sign
          // of -0.05, whose whole part is zero, while a value that is zero throughout loses it.
          // For "Z(6)9.99-" and negative digits "000001250", the whole part "0000012" becomes "12"
          // and the result is "-12.50".
          const std::size_t nz = digits.find_first_not_of('0');
          std::string whole = digits.substr(0, D - static_cast<std::size_t>(pic.scale));
          const std::size_t wz = whole.find_first_not_of('0');
          whole = wz == std::string::npos ? "0" : whole.substr(wz);
          want = (negative && nz != std::string::npos ? "-" : "") + whole;
          if (pic.scale > 0) want += "." + digits.substr(D - static_cast<std::size_t>(pic.scale));
        }
        EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), want) << pic_text << " [" << print << "]";
      }
      // Prints with a character or two changed: read only where the
      // change gives another print.
      const std::string chars = " 0123456789.,+-*$CRDB/";
      for (int iter = 0; iter < 3000; ++iter) {
        std::string digits(D, '0');
        for (std::size_t i = rng() % (D + 1); i < D; ++i) digits[i] = static_cast<char>('0' + rng() % 10);
        std::string text = edited_printer::Print(pic_text, digits, pic.is_signed && rng() % 2, comma, false);
        // One or two places are overwritten. The new character may equal the old one and both may
        // land on the same place, so some of these fields are still true prints.
        for (int k = 1 + static_cast<int>(rng() % 2); k > 0; --k) text[rng() % text.size()] = chars[rng() % chars.size()];
        const Bytes b = In(text);
        char out[64];
        const int n = v::FormatEdited(b.data(), b.size(), pic, Cp037(), out);
        // A refusal is not judged here; that true prints are accepted is what the loop before this
        // one asks. What is checked is that an accepted field is a print of the value read from
        // it.
        if (n < 0) continue;
        // It is what the printer prints for the value read (with its sign as printed).
        std::string read;
        bool negative = false;
        // Keeps the digits and notes the sign, leaving out the point: "-0.05" gives "005" and
        // negative.
        for (char c : std::string(out, static_cast<std::size_t>(n))) {
          if (c >= '0' && c <= '9') read += c;
          negative |= c == '-';
        }
        // The printer needs exactly D digits, so "005" becomes "00005" for "----.--", where D is
        // 5. The subtraction cannot wrap for the pictures listed: they all have a whole digit
        // position for the 0 that the formatter puts before the point.
        read = std::string(D - read.size(), '0') + read;  // the leading zeros dropped
        const bool zero = read.find_first_not_of('0') == std::string::npos;
        const std::string again = edited_printer::Print(pic_text, read, negative, comma, false);
        // The formatter drops the sign of a negative zero, so the value read no longer tells which
        // of two prints it came from. "      0.00-" reads as 0.00 and prints back with a blank at
        // the end; printing it as negative gives the field again. This second form counts for a
        // zero in a signed picture and nowhere else.
        const std::string again_neg = edited_printer::Print(pic_text, read, true, comma, false);
        EXPECT_TRUE(again == text || (zero && pic.is_signed && again_neg == text))
            << pic_text << " [" << text << "] read as " << std::string(out, static_cast<std::size_t>(n))
            << ", printed back [" << again << "]";
      }
    }
  }
}

// ------------------------------------------------------------ lenient zoned

struct LenientCase {
  // There is no picture here: the field's size together with the sign kind and scale says how many
  // digits it may hold.
  Bytes bytes;
  v::SignKind sign;
  int scale;
  const char* want;
  bool comma = false;
};

TEST(Lenient, Table) {
  using S = v::SignKind;
  const v::ZonedCharset& e = v::ZonedCharsetOf(v::Charset::Ebcdic);
  // Without a point the last digit present takes the last decimal place, so one digit 1 between
  // fillers at scale 2 is 0.01. With a point the decimals are filled up with zeros: 1, point, 5 at
  // scale 2 is 1.50. The whole digits allowed are the bytes less the scale and less one for a
  // separate sign. Five bytes at scale 2 allow three, or two with a separate sign, so 123 fits the
  // first and not the second.
  const LenientCase cases[] = {
      {{0xF1, 0xF2, 0xF3}, S::Unsigned, 0, "123"},            // what strict reads
      {{0xF3, 0xF3, 0x00}, S::Unsigned, 0, "33"},
      {{0x40, 0xF3, 0xF3}, S::Unsigned, 0, "33"},
      {{0x00, 0xF1, 0x40}, S::Unsigned, 2, "0.01"},
      {{0x40, 0xF1, 0xD2}, S::Trailing, 0, "-12"},            // the zone of the last digit there
      {{0xD1, 0xF2, 0x40}, S::Leading, 0, "-12"},
      {{0x60, 0xF1, 0xF2}, S::Trailing, 0, "-12"},            // a sign character first
      {{0xF1, 0xF2, 0x60}, S::Unsigned, 0, "-12"},            // or last
      {{0x4E, 0xF1, 0x40}, S::Trailing, 0, "1"},
      {{0xF1, 0x4B, 0xF5, 0x40}, S::Unsigned, 2, "1.50"},     // a point where the picture has V
      {{0xF1, 0xF2, 0x4B}, S::Unsigned, 1, "12.0"},
      {{0x4B, 0xF5}, S::Unsigned, 1, "0.5"},
      {{0x60, 0xF1, 0x6B, 0xF5}, S::Trailing, 2, "-1.50", true},  // DECIMAL-POINT IS COMMA
      {{0x40, 0x40, 0x40}, S::Unsigned, 0, kBlankText},
      {{0x00, 0x00}, S::Trailing, 2, kBlankText},
      {{0x40, 0x00, 0x40}, S::LeadingSeparate, 0, kBlankText},
      {{0xF1, 0x40, 0xF3}, S::Unsigned, 0, kInvalidText},      // a blank inside
      {{0xF1, 0x4B, 0xF5}, S::Unsigned, 0, kInvalidText},      // a point without V
      {{0xF1, 0x4B, 0xF5, 0xF5}, S::Unsigned, 1, kInvalidText},  // more decimals than V gives
      {{0xF1, 0x4B, 0xF5}, S::Unsigned, 2, "1.50"},
      {{0xF1, 0xF2, 0xF3, 0xF4, 0x4B}, S::Unsigned, 2, kInvalidText},  // 9(3)V99 has 3 whole digits
      {{0xF1, 0xF2, 0xF3, 0x4B, 0x40}, S::Unsigned, 2, "123.00"},
      {{0x60, 0xF1, 0xF2, 0xF3, 0x4B}, S::TrailingSeparate, 2, kInvalidText},  // S9(2)V99: two whole digits
      {{0x60, 0xF1, 0xF2, 0x4B, 0x40}, S::TrailingSeparate, 2, "-12.00"},
      {{0xF1, 0x6B, 0xF5}, S::Unsigned, 2, kInvalidText},      // a comma in period mode
      {{0x4B, 0xF1, 0x4B}, S::Unsigned, 2, kInvalidText},
      {{0x60, 0xF1, 0x60}, S::Unsigned, 0, kInvalidText},      // two signs
      {{0x60, 0xF1, 0xD2}, S::Trailing, 0, kInvalidText},      // a sign character and a zone
      {{0x60, 0x40}, S::Unsigned, 0, kInvalidText},
      {{0x4B}, S::Unsigned, 2, kInvalidText},
      {{0xC1, 0xF2, 0x40}, S::Unsigned, 0, kInvalidText},
  };
  for (const auto& c : cases) {
    const std::string got = Formatted(v::MaxNumberLength(static_cast<int>(c.bytes.size()), c.scale), [&](char* o) {
      return v::FormatZonedLenient(c.bytes.data(), c.bytes.size(), c.sign, c.scale, e, c.comma, o);
    });
    // For the failure message; the bytes are shown in decimal, so 0xF1 appears as 241.
    std::string hex;
    for (auto b : c.bytes) hex += std::to_string(b) + " ";
    EXPECT_EQ(got, c.want) << hex << "sign " << int(c.sign) << " scale " << c.scale;
  }
}

// The charsets' tables read as FormatZoned does, every sign kind, over
// random fields made mostly of the bytes that matter.
TEST(Lenient, TablesReadAsFormatZoned) {
  std::mt19937_64 rng(1600);
  const std::uint8_t some[] = {0xF0, 0xF5, 0xF9, 0xC1, 0xD3, 0xA2, 0xB4, 0xE5, 0x4E, 0x60, 0x40, 0x00,
                               0x30, 0x35, 0x7B, 0x7D, 0x41, 0x4A, 0x72, 0x2B, 0x2D, 0x20, 0x6B, 0x4B};
  for (int iter = 0; iter < 50000; ++iter) {
    // The 5 matches the five sign kinds used in this test file; a further kind would not be drawn
    // until it is raised.
    const auto sign = static_cast<v::SignKind>(rng() % 5);
    const auto cs = rng() % 2 ? v::Charset::Ascii : v::Charset::Ebcdic;
    Bytes b(rng() % 20);
    // Three bytes in four come from the list and the rest can be any value. Purely random bytes
    // would seldom form a valid number, and the comparison would then cover little more than
    // refusals.
    for (auto& x : b) x = rng() % 4 ? some[rng() % sizeof some] : static_cast<std::uint8_t>(rng());
    // Gives -2 to 4. With lengths from 0 to 19 this includes negative scales, empty fields and
    // scales larger than the number of digits.
    const int scale = static_cast<int>(rng() % 7) - 2;
    const std::size_t cap = v::MaxNumberLength(static_cast<int>(b.size()), scale);
    const std::string want = Formatted(cap, [&](char* o) { return v::FormatZoned(b.data(), b.size(), sign, scale, cs, o); });
    const std::string got = Formatted(cap, [&](char* o) {
      return v::FormatZonedBy(b.data(), b.size(), sign, scale, v::ZonedCharsetOf(cs), o);
    });
    // Stops at the first difference, as a broken table could otherwise report thousands of them.
    ASSERT_EQ(got, want);
    // Lenient reads at least what strict reads, the same way.
    const std::string lenient = Formatted(cap, [&](char* o) {
      return v::FormatZonedLenient(b.data(), b.size(), sign, scale, v::ZonedCharsetOf(cs), false, o);
    });
    // Where strict refuses, lenient is free to read a number or a blank. Anything else must agree,
    // and that includes a field that strict calls blank.
    if (want != kInvalidText) {
      ASSERT_EQ(lenient, want);
    }
  }
}

// ------------------------------------------------------------ controls

TEST(Controls, Table) {
  using C = v::Controls;
  constexpr auto R = v::Trim::Right, B = v::Trim::Both, N = v::Trim::None;
  // Controls are dealt with before blanks are trimmed. With Blank, the NUL near the end of the
  // first field turns into a blank and is trimmed with the real one, giving "A B"; with Keep it
  // stays and only the blank after it goes. In the same way a dropped line feed exposes the blank
  // behind it to Trim::Both.
  struct {
    Bytes bytes;
    v::Trim trim;
    C controls;
    std::string want;
  } const cases[] = {
      {{0xC1, 0x05, 0xC2, 0x00, 0x40}, R, C::Keep, "A\tB\0"s},
      {{0xC1, 0x05, 0xC2, 0x00, 0x40}, R, C::Blank, "A B"},
      {{0xC1, 0x05, 0xC2, 0x00, 0x40}, R, C::Drop, "AB"},
      {{0xC1, 0x05, 0xC2, 0x00, 0x40}, N, C::Blank, "A B  "},
      {{0xC1, 0x05, 0xC2, 0x00, 0x40}, N, C::Drop, "AB "},
      {{0x25, 0x40, 0xC1, 0xFF}, B, C::Blank, "A"},   // LF, a blank, A, U+009F
      {{0x25, 0x40, 0xC1, 0xFF}, B, C::Drop, "A"},
      {{0x25, 0x40, 0xC1, 0xFF}, R, C::Drop, " A"},
      {{0x25, 0x40, 0xC1, 0xFF}, R, C::Keep, "\n A\u009F"},
      {{0x07, 0x15, 0x41}, N, C::Drop, "\u00A0"},     // DEL and NEL go; the no-break space is no control
      {{0x07, 0x07}, R, C::Blank, ""},
      {{}, R, C::Drop, ""},
  };
  for (const auto& c : cases) {
    std::string out(v::MaxTextLength(c.bytes.size()) + 1, '#');
    const std::size_t n = v::FormatTextControls(c.bytes.data(), c.bytes.size(), Cp037(), c.trim, c.controls, out.data());
    // The returned count marks the end of the text, not a NUL, since with Keep a NUL can be part
    // of the result. The s on the wanted literal keeps its NUL for the same reason.
    EXPECT_EQ(out.substr(0, n), c.want) << int(c.controls) << " trim " << int(c.trim) << " bytes " << c.bytes.size();
  }
}

// ------------------------------------------------------------ code page files

std::string Cp037File() {
  // This first line is a comment, so the entry for byte b stands on line b + 2, which the fault
  // table counts on. An entry's position gives its byte; the 0x number after the # is for the
  // reader. Byte 0x40 is written as "0020  # 0x40".
  std::string text = "# cp037\n";
  char line[32];
  for (int b = 0; b < 256; ++b) {
    std::snprintf(line, sizeof line, "%04X  # 0x%02X\n", Cp037().to_unicode[b], b);
    text += line;
  }
  return text;
}

TEST(CodePageFile, ReadsTheTableBack) {
  v::CodePage page;
  v::CodePageError err;
  // The added empty line and the indented comment must be skipped without being counted as
  // entries, or the bytes would shift against the table.
  ASSERT_TRUE(v::ParseCodePage("\n" + Cp037File() + "\n  # the end\n", "mine", page, err)) << err.line << ": " << err.what;
  EXPECT_STREQ(page.name, "mine");
  // The blank is not stated in the file; it is the byte whose entry is 0020.
  EXPECT_EQ(page.blank, 0x40);
  EXPECT_NE(page.serial, 0u);
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(page.to_unicode[b], Cp037().to_unicode[b]);
    EXPECT_EQ(page.utf8[b].length, Cp037().utf8[b].length);
    // Built from pointer and length because the UTF-8 form of U+0000 is itself a NUL byte, which
    // would end a plain C string early.
    EXPECT_EQ(std::string(page.utf8[b].bytes, page.utf8[b].length),
              std::string(Cp037().utf8[b].bytes, Cp037().utf8[b].length));
    EXPECT_EQ(page.single[b], Cp037().single[b]);
  }
  v::CodePage again;
  ASSERT_TRUE(v::ParseCodePage(Cp037File(), "again", again, err));
  // The two pages have the same table, so the serial tells one parsed page from another and does
  // not follow from the content.
  EXPECT_NE(again.serial, page.serial);
  // lower-case hex digits and CR LF line ends are fine
  std::string lower = Cp037File();
  for (char& c : lower) c = c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
  std::string crlf;
  for (char c : lower) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  ASSERT_TRUE(v::ParseCodePage(crlf, "crlf", again, err)) << err.line << ": " << err.what;
  EXPECT_EQ(again.to_unicode[0xC1], 'A');
}

TEST(CodePageFile, Faults) {
  const std::string good = Cp037File();  // line 1 a comment, entry N on line N + 2
  auto with_line = [&](int line, const std::string& text) {
    std::string s;
    int k = 0;
    for (std::size_t at = 0; at < good.size();) {
      const std::size_t end = good.find('\n', at);
      ++k;
      s += k == line ? text : good.substr(at, end - at);
      s += '\n';
      at = end + 1;
    }
    return s;
  };
  struct {
    std::string text;
    int line;
    std::string what;
  } const cases[] = {
      {"", 0, "no entries (256 needed, one a line)"},
      {"# nothing\n\n", 0, "no entries (256 needed, one a line)"},
      {with_line(257, "# the last entry gone"), 0, "fewer than 256 entries"},
      {good + "0041\n", 258, "more than 256 entries"},
      {with_line(5, "41"), 5, "an entry is 4 hex digits (a code point such as 0020)"},
      {with_line(5, "0x41"), 5, "an entry is 4 hex digits (a code point such as 0020)"},
      {with_line(5, "0041 0042"), 5, "an entry is 4 hex digits (a code point such as 0020)"},
      {with_line(5, "004G"), 5, "an entry is 4 hex digits (a code point such as 0020)"},
      {with_line(5, "00041"), 5, "an entry is 4 hex digits (a code point such as 0020)"},
      {with_line(7, "D800"), 7, "U+D800-U+DFFF are not characters"},
      {with_line(0x40 + 2, "00A0"), 0, "no entry is 0020 (the blank)"},
  };
  for (const auto& c : cases) {
    // A fresh page and error for each case, so nothing from an earlier fault can make a later one
    // pass.
    v::CodePage page;
    v::CodePageError err;
    EXPECT_FALSE(v::ParseCodePage(c.text, "x", page, err));
    EXPECT_EQ(err.line, c.line) << c.what;
    EXPECT_EQ(std::string(err.what), c.what);
  }
}

// The example file shipped with the tools is the built-in cp037.
TEST(CodePageFile, TheExampleIsTheBuiltInTable) {
  // The directory macro has to be a string literal, as it is joined to the path at compile time.
  // Binary mode hands the parser the file's own line ends.
  std::FILE* f = std::fopen(TROLVANE_SOURCE_DIR "/examples/cp037.txt", "rb");
  ASSERT_NE(f, nullptr);
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  v::CodePage page;
  v::CodePageError err;
  ASSERT_TRUE(v::ParseCodePage(text, "cp037.txt", page, err)) << err.line << ": " << err.what;
  for (int b = 0; b < 256; ++b) EXPECT_EQ(page.to_unicode[b], Cp037().to_unicode[b]) << b;
}

// Zoned digits through a page's characters: cp037's own table read that way
// gives what the EBCDIC rules give for the digits, the signs C and D, and
// the separate signs; the zones A, B, E are characters there, not signs.
TEST(CodePageFile, ZonedThroughTheCharacters) {
  v::CodePage page;
  v::CodePageError err;
  ASSERT_TRUE(v::ParseCodePage(Cp037File(), "mine", page, err));
  // With zones off, a byte counts by the character the page gives it. 0xC3 is 'C' and reads as +3,
  // 0xD3 is 'L' and reads as -3, while 0xA3 is 't' and is refused. A sign letter is accepted only
  // at the place the sign kind names, so 0xC2 in the middle is invalid.
  const v::ZonedCharset z = v::ZonedCharsetOf(page);
  EXPECT_FALSE(z.zones);
  using S = v::SignKind;
  struct {
    Bytes bytes;
    S sign;
    const char* want;
  } const cases[] = {
      {{0xF1, 0xF2, 0xF3}, S::Unsigned, "123"},
      {{0xF1, 0xF2, 0xC3}, S::Trailing, "123"},
      {{0xF1, 0xF2, 0xD3}, S::Trailing, "-123"},
      {{0xF1, 0xF2, 0xC0}, S::Trailing, "120"},   // '{'
      {{0xF1, 0xF2, 0xD0}, S::Trailing, "-120"},  // '}'
      {{0xD1, 0xF2, 0xF3}, S::Leading, "-123"},
      {{0x60, 0xF1, 0xF2}, S::LeadingSeparate, "-12"},
      {{0xF1, 0xF2, 0x4E}, S::TrailingSeparate, "12"},
      {{0xF1, 0xF2, 0xA3}, S::Trailing, kInvalidText},  // zone A: 't' in cp037
      {{0xF1, 0xF2, 0xB3}, S::Trailing, kInvalidText},
      {{0xF1, 0xC2, 0xF3}, S::Trailing, kInvalidText},
  };
  for (const auto& c : cases) {
    // Each row is a field of three bytes, which is where the 3 comes from.
    const std::string got = Formatted(v::MaxNumberLength(3, 0), [&](char* o) {
      return v::FormatZonedBy(c.bytes.data(), c.bytes.size(), c.sign, 0, z, o);
    });
    EXPECT_EQ(got, c.want) << int(c.bytes[2]);
  }
  // The built-in pages keep their charset's rules.
  EXPECT_TRUE(v::ZonedCharsetOf(Cp037()).zones);
  // Zones off is therefore not a mark of a user's page: the built-in ASCII page has it too.
  EXPECT_FALSE(v::ZonedCharsetOf(*v::FindCodePage("ascii")).zones);
  // Text through the page as through the built-in one.
  Bytes all(256);
  // One field with each byte value once, so a single call compares the text of the whole table.
  for (int b = 0; b < 256; ++b) all[b] = static_cast<std::uint8_t>(b);
  std::string a(v::MaxTextLength(256), 0), b(v::MaxTextLength(256), 0);
  const std::size_t na = v::FormatText(all.data(), all.size(), page, v::Trim::None, a.data());
  const std::size_t nb = v::FormatText(all.data(), all.size(), Cp037(), v::Trim::None, b.data());
  // The buffers are sized for the longest possible text, so the comparison stops at the lengths
  // returned.
  EXPECT_EQ(a.substr(0, na), b.substr(0, nb));
}

}  // namespace
