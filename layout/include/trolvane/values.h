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

// Returned by FormatZonedLenient for a field with no digits at all (every
// byte a blank or 0x00): null, and no invalid data.
constexpr int kBlank = -2;

// How DISPLAY numbers are read: for each byte, the digit it is (a plain
// digit), the digit and sign it is where a byte carries the sign in its zone
// (the last byte of a trailing sign, the first of a leading one), and the
// marks that separate signs and lenient reading look for.
struct ZonedCharset {
  enum Mark : std::uint8_t { kNone = 0, kPlus, kMinus, kPeriod, kComma, kSpace };
  signed char digit[256];  // 0-9, or -1
  signed char sign[256];   // 0-9 for +0..+9, 10-19 for -0..-9, or -1
  std::uint8_t mark[256];  // a Mark; kSpace: the blank and 0x00
  bool zones;              // EBCDIC: the low nibble of every digit byte is its digit
};

// The rules FormatZoned follows for cs (see there).
const ZonedCharset& ZonedCharsetOf(Charset cs);

// Lenient reading of a DISPLAY number, for fields that writers filled by
// hand: what FormatZoned reads, and also digits with blanks or 0x00 bytes
// before and after them ("F3 F3 00" in PIC 9(3) is 33), a '+' or '-'
// before or after the digits (the field's own sign is then not looked for),
// and where scale > 0 an explicit decimal point (period, or comma with
// decimal_comma) with at most scale digits after it (zeros are added up to
// scale: "1.5" at scale 2 is 1.50) and before it no more than the field's
// digits leave (n, less a separate sign's byte, less scale). Blanks inside
// the digits, two signs, and a point where scale <= 0 are invalid. A field
// of blanks and 0x00 bytes alone is kBlank. out holds
// MaxNumberLength(n, scale).
int FormatZonedLenient(const std::uint8_t* p, std::size_t n, SignKind sign, int scale,
                       const ZonedCharset& cs, bool decimal_comma, char* out);

// FormatZoned by the rules of cs (the table path, whatever cs is).
int FormatZonedBy(const std::uint8_t* p, std::size_t n, SignKind sign, int scale,
                  const ZonedCharset& cs, char* out);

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
  // Made by ParseCodePage: zoned digits and signs are read through its
  // characters (see ZonedCharsetOf), and serial tells it from a page made
  // before at the same address. 0 for the built-in pages.
  std::uint32_t serial = 0;
};

// Where ParseCodePage found a fault: the line (from 1; 0 when the file as a
// whole is at fault) and what is wrong.
struct CodePageError {
  int line = 0;
  const char* what = "";
};

// A code page of the user's own, from the text of its file: 256 entries,
// one a line, entry N giving the Unicode code point of byte value N as 4
// hex digits ("0020"); '#' starts a comment; blank lines and comments do
// not count. Code points U+D800-U+DFFF are not characters. One entry must
// be U+0020 (the blank that text fields are trimmed of). name is kept as
// the page's name (the caller keeps it alive). False with err set when
// the text is not such a file.
bool ParseCodePage(std::string_view text, const char* name, CodePage& out, CodePageError& err);

// The zoned rules of a code page: ZonedCharsetOf(Ascii) for `ascii`, of
// Ebcdic for the other built-in pages; for a page of ParseCodePage, through
// its characters: digits '0'-'9'; a byte that carries the sign '0'-'9' or
// '{' 'A'-'I' (+0..+9), '}' 'J'-'R' (-0..-9); separate signs '+' and '-'.
ZonedCharset ZonedCharsetOf(const CodePage& cp);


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

// What control characters (U+0000-U+001F, U+007F-U+009F) in text become.
enum class Controls : std::uint8_t { Keep, Blank, Drop };

// Whether the code point is such a control character.
constexpr bool IsControl(unsigned u) { return u < 0x20 || (u >= 0x7F && u <= 0x9F); }

// FormatText with the code page's control characters each replaced by a
// blank or removed, before trimming (Keep: FormatText itself).
std::size_t FormatTextControls(const std::uint8_t* p, std::size_t n, const CodePage& cp, Trim trim,
                               Controls controls, char* out);

// ------------------------------------------------------ numeric-edited fields
//
// A numeric-edited picture (Z(6)9.99-, +9(6)V99, $$,$$9.99, ***9.99,
// 9(3)B9(3), Z(5)9CR ...) compiled once for reading the number its field
// prints. Digit positions are 9, Z, * and every floating symbol ($, +, -)
// but the first; the scale counts those after the decimal point or V;
// B 0 / and the grouping separator are insertion characters, not digits.
constexpr std::size_t kMaxEditedLength = 255;

struct EditedPicture {
  std::uint16_t length = 0;  // bytes of the field
  int digits = 0;            // digit positions
  int scale = 0;             // digit positions after the point
  bool is_signed = false;    // a sign symbol (+ - CR DB): else the value is never negative
  bool blank_when_zero = false;
  // Internal: what each byte is and prints.
  int whole = 0;             // digit positions before the point
  bool suppress_all = false; // no 9: zero prints as all blanks (or *s and the point)
  char fill = ' ';           // what a suppressed position prints: ' ', or '*' for *
  char floating = 0;         // the floating symbol, 0 for none
  std::uint16_t float_first = 0, float_last = 0;  // where its string is
  std::uint8_t sym[kMaxEditedLength] = {};
  char text[kMaxEditedLength] = {};  // an insertion character, the point
};

// Compiles picture (as written, repeats allowed: "Z(6)9.99-"). With
// decimal_comma, ',' is the decimal point and '.' inserts, as programs
// compiled with DECIMAL-POINT IS COMMA have it. False when the picture is
// not a numeric-edited picture this reads: one with X, A, S, P, E (floating
// point), more than one point, more than one sign, symbols in an order
// COBOL does not allow, more than 38 digit positions or kMaxEditedLength
// bytes.
bool CompileEdited(std::string_view picture, bool decimal_comma, bool blank_when_zero, EditedPicture& out);

// The number an edited field prints, as exact decimal text (see
// MaxNumberLength; out holds MaxNumberLength(pic.digits, pic.scale)). The
// field must be exactly what COBOL prints for some value (its characters
// through the code page): digits where digits print, blanks or *s where
// leading zeros are suppressed, the sign symbols as the value's sign has
// them. Also read: zero printed with a minus sign ("-0.00" is 0), and with
// BLANK WHEN ZERO a zero printed as if without it; an all-blank field is 0
// with BLANK WHEN ZERO or where every digit position suppresses zeros.
// Anything else is kInvalid, and so is a field of another length.
int FormatEdited(const std::uint8_t* p, std::size_t n, const EditedPicture& pic, const CodePage& cp, char* out);

// PIC N: n bytes of UTF-16BE to UTF-8 (a lone surrogate becomes U+FFFD),
// blanks (U+0020, U+3000) trimmed as asked. out holds MaxTextLength(n).
std::size_t FormatNational(const std::uint8_t* p, std::size_t n, Trim trim, char* out);

}  // namespace trolvane::values
