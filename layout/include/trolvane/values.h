// Value formatters for mainframe record fields: each turns the bytes of one
// field into text (numbers as exact decimal text, text as UTF-8).
//
// Pure code: nothing here prints, exits, allocates or touches a file. Every
// formatter writes into a caller's buffer whose size the caller computes in
// advance from the field (see the Max* functions), so the decoder sizes its
// buffers once per layout and never per record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace trolvane::values {

// Where a DISPLAY numeric item keeps its sign.
enum class SignKind : std::uint8_t {
  Unsigned,          // no S in the picture
  Trailing,          // zone of the last byte (the default for S)
  Leading,           // zone of the first byte
  TrailingSeparate,  // a whole '+' / '-' byte after the digits
  LeadingSeparate,   // a whole '+' / '-' byte before the digits
};

// The character set of zoned digits and separate signs.
enum class Charset : std::uint8_t { Ebcdic, Ascii };

// Float formats of COMP-1 (4 bytes) and COMP-2 (8 bytes).
enum class FloatFormat : std::uint8_t { Hfp, Ieee };  // both big-endian

// Which blanks a text field loses.
enum class Trim : std::uint8_t { Right, Both, None };

// Returned by the number formatters for invalid data.
constexpr int kInvalid = -1;

// Decimal numbers are written exactly: an optional '-', the integer part
// without leading zeros ("0" when it is zero), then, when scale > 0, '.'
// and exactly scale digits. A negative scale multiplies by 10^-scale
// (zeros appended). Zero is never written with a minus sign. No '+'.
//   digits 5, scale 2, value -5  ->  "-5.00"
//   digits 2, scale 4 (PP99), stored 12  ->  "0.0012"
//   digits 3, scale -2 (999PP), stored 123  ->  "12300"
// The largest text for a field of `digits` digits and `scale`:
// 1 + max(digits - scale, 1) + (scale > 0 ? scale + 1 : 0). Packed fields
// of n bytes have 2n - 1 digits, zoned ones n (n - 1 with a separate sign),
// binary ones BinaryDigits(n) whatever their picture says.
constexpr std::size_t MaxNumberLength(int digits, int scale) {
  const long whole = static_cast<long>(digits) - scale;
  return static_cast<std::size_t>(1 + (whole > 1 ? whole : 1) + (scale > 0 ? scale + 1L : 0L));
}

// The decimal digits of the largest unsigned value of n bytes (0 to 16).
constexpr int BinaryDigits(std::size_t n) {
  constexpr int kDigits[17] = {0, 3, 5, 8, 10, 13, 15, 17, 20, 22, 25, 27, 29, 32, 34, 37, 39};
  return n <= 16 ? kDigits[n] : 0;
}

// COMP-3: n bytes, two digit nibbles a byte, the last low nibble the sign
// (C, A, E, F: +; D, B: -). A digit nibble above 9 or a sign nibble below A
// is invalid, and so is n = 0. The sign is written as stored, also for a
// field whose picture has no S. Any n is handled (the text then has 2n - 1
// digits at most).
// Returns the length written to out, or kInvalid (out's content is then
// unspecified; the same holds for every formatter).
int FormatPacked(const std::uint8_t* p, std::size_t n, int scale, char* out);

// DISPLAY numeric: n bytes (the sign byte included when separate).
// EBCDIC digits F0-F9; the sign zone C/A/E/F +, D/B -.
// ASCII digits 0x30-0x39; the sign byte a digit (+), '{' 'A'-'I' (+0..+9),
// '}' 'J'-'R' (-0..-9) or 0x70-0x79 (-0..-9).
// Separate signs are '+' / '-' of the charset (EBCDIC 4E / 60, ASCII 2B / 2D).
// Every other byte must be a plain digit. Unsigned fields are read as
// Trailing ones (a sign zone some writers leave on the last byte is taken,
// and written, as stored). No digits at all (n = 0, or a lone separate
// sign) is invalid.
int FormatZoned(const std::uint8_t* p, std::size_t n, SignKind sign, int scale,
                Charset cs, char* out);

// DISPLAY numeric with an explicit decimal point (PIC S9(3).99): n bytes,
// the byte at `point` the charset's '.' (EBCDIC 4B, ASCII 2E), the others
// (n - 1 of them, at most 40) a zoned number as FormatZoned reads it, the
// sign where `sign` says among them. Anything else is invalid.
int FormatZonedPoint(const std::uint8_t* p, std::size_t n, std::size_t point, SignKind sign, int scale,
                     Charset cs, char* out);

// COMP / COMP-4 / BINARY / COMP-5: n bytes (1 to 16) big-endian, two's
// complement when is_signed. The whole stored value is written, whatever
// the picture's digit count; out holds MaxNumberLength(BinaryDigits(n), scale).
// Another n is invalid.
int FormatBinary(const std::uint8_t* p, std::size_t n, bool is_signed, int scale, char* out);

// The largest text FormatFloat writes.
constexpr std::size_t kMaxFloatLength = 40;

// COMP-1 (n = 4) / COMP-2 (n = 8) as the shortest decimal text that reads
// back as the same value of that format, of those the closest to it:
// the value is 0.d1..dn * 10^k, written as JavaScript writes numbers (and
// JSON, Python and spreadsheets read): plain when -6 < k <= 21 ("1.5",
// "-0.001", "100000000000000000000"), else one digit before the point and
// an exponent ("1E+21", "-1.2345E-7", "7.237005E+75").
// Exact: HFP is converted with integer arithmetic, never through a double
// (COMP-2's 56-bit fraction gives up to 18 digits: 0x413243F6A8885A30 is
// "3.1415926535897931"). An HFP text never lies on the edge of its value's
// rounding interval, so it reads back whatever a reader does with ties;
// IEEE texts are the ones round-half-even readers expect (the digits of
// std::to_chars). Zero of either sign is "0", and so is an HFP zero
// fraction with any exponent. Unnormalised HFP values are written by their
// value (0x41000001 is "9.536743E-7"). IEEE NaN and infinities, and any n
// but 4 and 8, are kInvalid.
int FormatFloat(const std::uint8_t* p, std::size_t n, FloatFormat f, char* out);

// The UTF-8 form of one character: bytes[0 .. length-1] (length 1 to 3).
struct Utf8Char {
  char bytes[3];
  std::uint8_t length;
};

// A single-byte code page: the Unicode code point of each byte.
struct CodePage {
  const char* name;          // "cp037", "ascii", ...
  std::uint16_t to_unicode[256];
  std::uint8_t blank;        // the byte of the space character
  Utf8Char utf8[256];        // to_unicode in UTF-8
  std::uint16_t single[256]; // the UTF-8 byte where it is one (U+0000-U+007F), else 0x100
};

// The code page of that name, or nullptr. Names as the command line takes
// them: cp037, cp1047, cp500, cp273, cp277, cp278, cp280, cp284, cp285,
// cp297, cp871, cp1140 ... cp1149, ascii. The EBCDIC tables are glibc's
// iconv tables; `ascii` is 0x00-0x7F as themselves and 0x80-0xFF read as
// Latin-1 (ISO 8859-1), so that no byte is lost.
const CodePage* FindCodePage(std::string_view name);

// Every code page, in the order of the list above.
std::span<const CodePage* const> CodePages();

// The largest UTF-8 text for n bytes of text.
constexpr std::size_t MaxTextLength(std::size_t n) { return 3 * n; }

// Text: n bytes through the code page to UTF-8, blanks trimmed as asked.
// Control characters are kept as they are (the writers escape them).
std::size_t FormatText(const std::uint8_t* p, std::size_t n, const CodePage& cp, Trim trim,
                       char* out);

// PIC N: n bytes of UTF-16BE to UTF-8 (a lone surrogate becomes U+FFFD),
// blanks (U+0020, U+3000) trimmed as asked. out holds MaxTextLength(n).
std::size_t FormatNational(const std::uint8_t* p, std::size_t n, Trim trim, char* out);

}  // namespace trolvane::values
