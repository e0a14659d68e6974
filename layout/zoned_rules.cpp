// DISPLAY numbers by a table of rules: the charsets' rules as tables, code
// pages of the user's own (digits and signs through their characters), and
// the lenient reading of fields that writers filled by hand.

#include <cstdint>
#include <string_view>

#include "trolvane/values.h"
#include "values_compose.h"

namespace trolvane::values {
namespace {

// Blank table the builders below start from: -1 marks a byte that is no digit or no sign byte.
// Byte 0 counts as a space, so a field filled with zero bytes comes out as kBlank in the lenient
// reading.
constexpr ZonedCharset Empty() {
  ZonedCharset z{};
  for (int b = 0; b < 256; ++b) {
    z.digit[b] = -1;
    z.sign[b] = -1;
    z.mark[b] = ZonedCharset::kNone;
  }
  z.mark[0] = ZonedCharset::kSpace;
  return z;
}

// Sign entries pack digit and sign into one number: 0 to 9 is a positive digit, 10 to 19 the same
// digit negative. So 0xC5 gives 5 and 0xD5 gives 15, while only the F zone counts as a plain
// digit.
constexpr ZonedCharset MakeEbcdic() {
  ZonedCharset z = Empty();
  z.zones = true;
  for (int d = 0; d < 10; ++d) {
    z.digit[0xF0 + d] = static_cast<signed char>(d);
    for (int zone = 0xA; zone <= 0xF; ++zone)
      z.sign[zone * 16 + d] = static_cast<signed char>(zone == 0xB || zone == 0xD ? 10 + d : d);
  }
  z.mark[0x4E] = ZonedCharset::kPlus;
  z.mark[0x60] = ZonedCharset::kMinus;
  z.mark[0x4B] = ZonedCharset::kPeriod;
  z.mark[0x6B] = ZonedCharset::kComma;
  z.mark[0x40] = ZonedCharset::kSpace;
  return z;
}

// Through characters: '0'-'9', and the overpunch letters of a sign byte.
constexpr void SetCharacter(ZonedCharset& z, int b, unsigned c) {
  // A plain digit is entered as a sign byte too, so a field without an overpunch reads as
  // positive.
  if (c >= '0' && c <= '9') {
    z.digit[b] = static_cast<signed char>(c - '0');
    z.sign[b] = static_cast<signed char>(c - '0');
  } else if (c == '{') {
    z.sign[b] = 0;
  } else if (c >= 'A' && c <= 'I') {
    z.sign[b] = static_cast<signed char>(c - 'A' + 1);
  } else if (c == '}') {
    z.sign[b] = 10;
  } else if (c >= 'J' && c <= 'R') {
    // 'J' becomes 11 (-1) and 'R' 19 (-9); '}' above is 10, a negative zero.
    z.sign[b] = static_cast<signed char>(10 + c - 'J' + 1);
  } else if (c == '+') {
    z.mark[b] = ZonedCharset::kPlus;
  } else if (c == '-') {
    z.mark[b] = ZonedCharset::kMinus;
  } else if (c == '.') {
    z.mark[b] = ZonedCharset::kPeriod;
  } else if (c == ',') {
    z.mark[b] = ZonedCharset::kComma;
  } else if (c == ' ') {
    z.mark[b] = ZonedCharset::kSpace;
  }
}

// Bytes from 0x80 up keep the entries of Empty and so are refused in a number.
constexpr ZonedCharset MakeAscii() {
  ZonedCharset z = Empty();
  z.zones = false;
  for (int b = 0; b < 128; ++b) SetCharacter(z, b, static_cast<unsigned>(b));
  for (int d = 0; d < 10; ++d) z.sign[0x70 + d] = static_cast<signed char>(10 + d);  // 'p'-'y': -0..-9
  return z;
}

constexpr ZonedCharset kEbcdic = MakeEbcdic();
constexpr ZonedCharset kAscii = MakeAscii();

}  // namespace

const ZonedCharset& ZonedCharsetOf(Charset cs) { return cs == Charset::Ascii ? kAscii : kEbcdic; }

ZonedCharset ZonedCharsetOf(const CodePage& cp) {
  // Serial 0 selects a built-in table by name, and any name but "ascii" gets the EBCDIC one.
  if (cp.serial == 0) return std::string_view(cp.name) == "ascii" ? kAscii : kEbcdic;
  ZonedCharset z = Empty();
  z.zones = false;
  for (int b = 0; b < 256; ++b) SetCharacter(z, b, cp.to_unicode[b]);
  return z;
}

// Checks the whole field before Compose writes, so out is untouched when the result is kInvalid.
// For example EBCDIC F1 F2 D3, Trailing, scale 2: the last byte's entry is 13, so the digit is 3
// and the number negative, giving -1.23.
int FormatZonedBy(const std::uint8_t* p, std::size_t n, SignKind sign, int scale, const ZonedCharset& cs,
                  char* out) {
  if (n == 0) return kInvalid;
  const std::uint8_t* d = p;
  std::size_t D = n;
  bool negative = false;
  std::size_t zoned_at = n;  // the byte holding the sign in its zone, n for none
  switch (sign) {
    case SignKind::Unsigned:
    case SignKind::Trailing: zoned_at = n - 1; break;
    case SignKind::Leading: zoned_at = 0; break;
    case SignKind::TrailingSeparate:
    case SignKind::LeadingSeparate: {
      if (n < 2) return kInvalid;
      const std::uint8_t m = cs.mark[sign == SignKind::TrailingSeparate ? p[n - 1] : p[0]];
      if (m != ZonedCharset::kPlus && m != ZonedCharset::kMinus) return kInvalid;
      negative = m == ZonedCharset::kMinus;
      // Digit indexes now start after the sign. zoned_at stays n, beyond the D digits, so none of
      // them is read through the sign table.
      if (sign == SignKind::LeadingSeparate) ++d;
      D = n - 1;
      break;
    }
  }
  int sign_digit = -1;
  if (zoned_at < n) {
    const int s = cs.sign[p[zoned_at]];
    if (s < 0) return kInvalid;
    negative = s >= 10;
    sign_digit = s % 10;
  }
  bool bad = false;
  // The zoned byte is left out because an overpunched one has no entry in the digit table; its
  // sign entry was checked above.
  for (std::size_t i = 0; i < D; ++i) bad |= i != zoned_at && cs.digit[d[i]] < 0;
  if (bad) return kInvalid;
  auto digit = [&](std::size_t i) {
    return static_cast<char>('0' + (i == zoned_at ? sign_digit : cs.digit[d[i]]));
  };
  // If every digit is zero, z reaches D and Compose drops the sign, so a negative zero prints
  // without a minus.
  std::size_t z = 0;
  while (z < D && digit(z) == '0') ++z;
  return detail::Compose(D, z, negative, scale, out, [&](std::size_t a, std::size_t b, char* o) {
    for (std::size_t i = a; i < b; ++i) *o++ = digit(i);
  });
}

// A field the strict rules accept keeps its strict result; the rest runs only on their refusal.
// ASCII "12.5 " with scale 2 has its blank trimmed and a zero appended, giving 12.50. Without a
// point the scale is implied, so a lone 5 gives 0.05.
int FormatZonedLenient(const std::uint8_t* p, std::size_t n, SignKind sign, int scale, const ZonedCharset& cs,
                       bool decimal_comma, char* out) {
  const int strict = FormatZonedBy(p, n, sign, scale, cs, out);
  if (strict >= 0) return strict;
  std::size_t a = 0, b = n;
  while (a < b && cs.mark[p[a]] == ZonedCharset::kSpace) ++a;
  while (b > a && cs.mark[p[b - 1]] == ZonedCharset::kSpace) --b;
  // An empty field ends here too, as kBlank.
  if (a == b) return kBlank;
  // A sign character before or after the digits; else the field's own sign.
  bool negative = false;
  bool separate = false;
  auto sign_mark = [&](std::uint8_t byte) {
    const std::uint8_t m = cs.mark[byte];
    return m == ZonedCharset::kPlus || m == ZonedCharset::kMinus ? m : 0;
  };
  // Only one sign is taken. In "+5-" the minus stays among the digits and the loop below refuses
  // it, as it does a space between sign and digits.
  if (const std::uint8_t m = sign_mark(p[a])) {
    negative = m == ZonedCharset::kMinus;
    separate = true;
    ++a;
  } else if (const std::uint8_t m2 = sign_mark(p[b - 1])) {
    negative = m2 == ZonedCharset::kMinus;
    separate = true;
    --b;
  }
  if (a == b) return kInvalid;
  std::size_t zoned_at = n;  // the byte carrying the sign in its zone
  const std::uint8_t point = decimal_comma ? ZonedCharset::kComma : ZonedCharset::kPeriod;
  // The zoned sign is looked for at the ends of the trimmed text, not of the field. A
  // separate-sign field with no sign character is read as positive.
  if (!separate) {
    if (sign == SignKind::Unsigned || sign == SignKind::Trailing) zoned_at = b - 1;
    else if (sign == SignKind::Leading) zoned_at = a;
    if (zoned_at < n && cs.mark[p[zoned_at]] == point) zoned_at = n;  // "12.": no digit there
  }
  std::size_t at_point = n;  // where the point is, n for none
  for (std::size_t i = a; i < b; ++i) {
    if (i == zoned_at) {
      const int s = cs.sign[p[i]];
      if (s < 0) return kInvalid;
      negative = s >= 10;
    } else if (cs.digit[p[i]] < 0) {
      // A point is accepted once, and only where the scale leaves room for decimals.
      if (cs.mark[p[i]] != point || at_point != n || scale <= 0) return kInvalid;
      at_point = i;
    }
  }
  const std::size_t D = b - a - (at_point != n ? 1 : 0);  // digits present
  if (D == 0) return kInvalid;
  const std::size_t after = at_point != n ? b - at_point - 1 : 0;
  if (at_point != n) {
    // No more decimals than the scale, no more whole digits than the field
    // has room for beside them.
    const bool own_byte = sign == SignKind::LeadingSeparate || sign == SignKind::TrailingSeparate;
    const std::size_t room = n - (own_byte ? 1 : 0);
    // Four bytes holding "12.5" at scale 3 are refused: two whole digits and three decimals need
    // five places.
    if (after > static_cast<std::size_t>(scale) || D - after + static_cast<std::size_t>(scale) > room) return kInvalid;
  }
  // With a point, zeros up to the scale follow the digits present.
  const std::size_t pad = at_point != n ? static_cast<std::size_t>(scale) - after : 0;
  auto digit = [&](std::size_t k) -> char {  // digit k of the D + pad
    if (k >= D) return '0';
    // Digits from the point on sit one byte further along, so k = 2 in "12.5" reads the byte at 3.
    const std::size_t i = a + k + (at_point != n && a + k >= at_point ? 1 : 0);
    const int v = i == zoned_at ? cs.sign[p[i]] % 10 : cs.digit[p[i]];
    return static_cast<char>('0' + v);
  };
  std::size_t z = 0;
  while (z < D + pad && digit(z) == '0') ++z;
  return detail::Compose(D + pad, z, negative, scale, out, [&](std::size_t x, std::size_t y, char* o) {
    for (std::size_t k = x; k < y; ++k) *o++ = digit(k);
  });
}

}  // namespace trolvane::values
