// The value formatters: exact decimal text for packed, zoned and binary
// numbers, shortest round-trip text for floats, UTF-8 for text.

#include "trolvane/values.h"

#include <cstring>

#ifndef __SIZEOF_INT128__
#error "the binary formatter needs unsigned __int128 (GCC or Clang)"
#endif

namespace trolvane::values {
namespace {

__extension__ typedef unsigned __int128 u128;

// "00" .. "99".
constexpr struct DigitPairs {
  char c[200];
  constexpr DigitPairs() : c() {
    for (int i = 0; i < 100; ++i) {
      c[2 * i] = static_cast<char>('0' + i / 10);
      c[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
} kPairs;

// Packed bytes: the two digit characters of a byte, and which bytes hold a
// nibble above 9 (invalid as a digit pair).
constexpr struct PackedTable {
  char digits[256][2];
  bool bad[256];
  constexpr PackedTable() : digits(), bad() {
    for (int b = 0; b < 256; ++b) {
      digits[b][0] = static_cast<char>('0' + (b >> 4));
      digits[b][1] = static_cast<char>('0' + (b & 15));
      bad[b] = (b >> 4) > 9 || (b & 15) > 9;
    }
  }
} kPacked;

// Lays out D digits (leading zeros included, z of them) with the sign and
// scale as the header describes. write(a, b, o) writes digits [a, b) at o.
template <class Write>
inline int Compose(std::size_t D, std::size_t z, bool negative, int scale, char* out,
                   Write write) {
  char* o = out;
  if (z >= D) {  // zero: no sign
    *o++ = '0';
    if (scale > 0) {
      *o++ = '.';
      std::memset(o, '0', static_cast<std::size_t>(scale));
      o += scale;
    }
    return static_cast<int>(o - out);
  }
  if (negative) *o++ = '-';
  if (scale <= 0) {
    write(z, D, o);
    o += D - z;
    std::memset(o, '0', static_cast<std::size_t>(-scale));
    o += -scale;
    return static_cast<int>(o - out);
  }
  const std::size_t s = static_cast<std::size_t>(scale);
  const std::size_t whole = D > s ? D - s : 0;  // digits before the point
  if (z < whole) {
    write(z, whole, o);
    o += whole - z;
  } else {
    *o++ = '0';
  }
  *o++ = '.';
  if (s > D) {
    std::memset(o, '0', s - D);
    o += s - D;
  }
  write(whole, D, o);
  o += D - whole;
  return static_cast<int>(o - out);
}

// Digits [a, b) of packed bytes p: digit i is nibble i, high nibble first.
inline void WriteNibbles(const std::uint8_t* p, std::size_t a, std::size_t b, char* o) {
  if (a >= b) return;
  if (a & 1) {
    *o++ = static_cast<char>('0' + (p[a >> 1] & 15));
    ++a;
  }
  for (; a + 2 <= b; a += 2, o += 2) std::memcpy(o, kPacked.digits[p[a >> 1]], 2);
  if (a < b) *o = static_cast<char>('0' + (p[a >> 1] >> 4));
}

// Writes the decimal digits of v (no leading zeros, "" for 0) ending at
// end; returns the first.
inline char* WriteU64Back(std::uint64_t v, char* end) {
  while (v >= 100) {
    end -= 2;
    std::memcpy(end, kPairs.c + 2 * (v % 100), 2);
    v /= 100;
  }
  if (v >= 10) {
    end -= 2;
    std::memcpy(end, kPairs.c + 2 * v, 2);
  } else if (v > 0) {
    *--end = static_cast<char>('0' + v);
  }
  return end;
}

inline char* WriteU128Back(u128 v, char* end) {
  constexpr std::uint64_t k1e19 = 10000000000000000000ull;
  while (v > ~std::uint64_t{0}) {
    const std::uint64_t low = static_cast<std::uint64_t>(v % k1e19);
    v /= k1e19;
    char* first = WriteU64Back(low, end);
    while (first > end - 19) *--first = '0';
    end = first;
  }
  return WriteU64Back(static_cast<std::uint64_t>(v), end);
}

// Zoned bytes. EBCDIC: digit F0-F9; sign byte zone A-F with a digit low
// nibble. ASCII: digit 0x30-0x39; overpunched sign bytes.
constexpr int kNoDigit = -1;
struct ZoneSign {
  signed char digit;  // 0-9, or kNoDigit
  bool negative;
};
constexpr struct ZonedTables {
  signed char digit[2][256];      // plain digit byte -> 0-9, else kNoDigit
  ZoneSign sign[2][256];          // a byte carrying the sign in its zone
  constexpr ZonedTables() : digit(), sign() {
    for (int cs = 0; cs < 2; ++cs)
      for (int b = 0; b < 256; ++b) {
        digit[cs][b] = kNoDigit;
        sign[cs][b] = {kNoDigit, false};
      }
    for (int d = 0; d < 10; ++d) {
      digit[0][0xF0 + d] = static_cast<signed char>(d);
      digit[1][0x30 + d] = static_cast<signed char>(d);
      for (int zone = 0xA; zone <= 0xF; ++zone)
        sign[0][zone * 16 + d] = {static_cast<signed char>(d), zone == 0xB || zone == 0xD};
      sign[1][0x30 + d] = {static_cast<signed char>(d), false};
      sign[1][0x70 + d] = {static_cast<signed char>(d), true};
    }
    sign[1][static_cast<unsigned char>('{')] = {0, false};
    sign[1][static_cast<unsigned char>('}')] = {0, true};
    for (int d = 1; d <= 9; ++d) {
      sign[1]['A' + d - 1] = {static_cast<signed char>(d), false};
      sign[1]['J' + d - 1] = {static_cast<signed char>(d), true};
    }
  }
} kZoned;

}  // namespace

int FormatPacked(const std::uint8_t* p, std::size_t n, int scale, char* out) {
  if (n == 0) return kInvalid;
  const std::uint8_t last = p[n - 1];
  bool bad = (last >> 4) > 9 || (last & 15) < 0xA;
  for (std::size_t i = 0; i + 1 < n; ++i) bad |= kPacked.bad[p[i]];
  if (bad) return kInvalid;
  const bool negative = (last & 15) == 0xB || (last & 15) == 0xD;
  const std::size_t D = 2 * n - 1;
  std::size_t z = 0;
  while (z + 2 <= D && p[z >> 1] == 0) z += 2;
  while (z < D && ((p[z >> 1] >> ((z & 1) ? 0 : 4)) & 15) == 0) ++z;
  return Compose(D, z, negative, scale, out,
                 [p](std::size_t a, std::size_t b, char* o) { WriteNibbles(p, a, b, o); });
}

int FormatZoned(const std::uint8_t* p, std::size_t n, SignKind sign, int scale, Charset cs,
                char* out) {
  if (n == 0) return kInvalid;
  const int c = cs == Charset::Ascii ? 1 : 0;
  const std::uint8_t plus = c ? 0x2B : 0x4E;
  const std::uint8_t minus = c ? 0x2D : 0x60;
  const std::uint8_t* d = p;  // the digit bytes
  std::size_t D = n;
  bool negative = false;
  std::size_t zoned_at = n;   // the byte whose zone holds the sign, n for none
  switch (sign) {
    case SignKind::Unsigned:
    case SignKind::Trailing:
      zoned_at = n - 1;
      break;
    case SignKind::Leading:
      zoned_at = 0;
      break;
    case SignKind::TrailingSeparate:
    case SignKind::LeadingSeparate: {
      if (n < 2) return kInvalid;
      const std::uint8_t s = sign == SignKind::TrailingSeparate ? p[n - 1] : p[0];
      if (s != plus && s != minus) return kInvalid;
      negative = s == minus;
      if (sign == SignKind::LeadingSeparate) ++d;
      D = n - 1;
      break;
    }
  }
  int sign_digit = 0;
  if (zoned_at < n) {
    const ZoneSign zs = kZoned.sign[c][p[zoned_at]];
    if (zs.digit == kNoDigit) return kInvalid;
    sign_digit = zs.digit;
    negative = zs.negative;
  }
  const signed char* table = kZoned.digit[c];
  bool bad = false;
  for (std::size_t i = 0; i < D; ++i) bad |= table[d[i]] == kNoDigit && i != zoned_at;
  if (bad) return kInvalid;
  // Digit i as a value, the sign byte's from its zone entry.
  auto digit = [&](std::size_t i) { return i == zoned_at ? sign_digit : table[d[i]]; };
  std::size_t z = 0;
  while (z < D && digit(z) == 0) ++z;
  return Compose(D, z, negative, scale, out, [&](std::size_t a, std::size_t b, char* o) {
    for (std::size_t i = a; i < b; ++i) *o++ = static_cast<char>('0' + digit(i));
  });
}

int FormatBinary(const std::uint8_t* p, std::size_t n, bool is_signed, int scale, char* out) {
  if (n == 0 || n > 16) return kInvalid;
  char buf[40];
  char* const end = buf + sizeof buf;
  char* first;
  bool negative = false;
  if (n <= 8) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | p[i];
    if (is_signed && (p[0] & 0x80)) {
      negative = true;
      if (n < 8) v |= ~std::uint64_t{0} << (8 * n);  // sign-extend
      v = 0 - v;
    }
    first = WriteU64Back(v, end);
  } else {
    u128 v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | p[i];
    if (is_signed && (p[0] & 0x80)) {
      negative = true;
      if (n < 16) v |= ~u128{0} << (8 * n);
      v = 0 - v;
    }
    first = WriteU128Back(v, end);
  }
  const std::size_t D = static_cast<std::size_t>(end - first);
  return Compose(D, 0, negative, scale, out, [first](std::size_t a, std::size_t b, char* o) {
    std::memcpy(o, first + a, b - a);
  });
}

std::size_t FormatText(const std::uint8_t* p, std::size_t n, const CodePage& cp, Trim trim,
                       char* out) {
  const std::uint8_t blank = cp.blank;
  if (trim != Trim::None)
    while (n > 0 && p[n - 1] == blank) --n;
  if (trim == Trim::Both)
    while (n > 0 && p[0] == blank) ++p, --n;
  char* o = out;
  // Each character is stored as 4 bytes where at least 4 are left (every
  // character but the last has room: out holds 3 per input byte).
  std::size_t i = 0;
  for (; i + 1 < n; ++i) {
    const Utf8Char& u = cp.utf8[p[i]];
    std::memcpy(o, &u, 4);
    o += u.length;
  }
  if (i < n) {
    const Utf8Char& u = cp.utf8[p[i]];
    std::memcpy(o, u.bytes, 3);
    o += u.length;
  }
  return static_cast<std::size_t>(o - out);
}

std::size_t FormatNational(const std::uint8_t* p, std::size_t n, Trim trim, char* out) {
  std::size_t units = n / 2;
  auto unit = [p](std::size_t i) -> unsigned { return static_cast<unsigned>(p[2 * i] << 8 | p[2 * i + 1]); };
  auto is_blank = [](unsigned u) { return u == 0x20 || u == 0x3000; };
  std::size_t first = 0;
  const bool odd = n & 1;  // a stray last byte: U+FFFD, and no trimming behind it
  if (trim != Trim::None && !odd)
    while (units > 0 && is_blank(unit(units - 1))) --units;
  if (trim == Trim::Both)
    while (first < units && is_blank(unit(first))) ++first;
  char* o = out;
  auto put = [&o](unsigned c) {
    if (c < 0x80) {
      *o++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *o++ = static_cast<char>(0xC0 | (c >> 6));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *o++ = static_cast<char>(0xE0 | (c >> 12));
      *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *o++ = static_cast<char>(0xF0 | (c >> 18));
      *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (std::size_t i = first; i < units; ++i) {
    const unsigned u = unit(i);
    if (u < 0xD800 || u > 0xDFFF) {
      put(u);
    } else if (u < 0xDC00 && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      put(0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else {
      put(0xFFFD);
    }
  }
  if (odd) put(0xFFFD);
  return static_cast<std::size_t>(o - out);
}

// Floats come in the next change; until then every float is invalid.
int FormatFloat(const std::uint8_t*, std::size_t, FloatFormat, char*) { return kInvalid; }

const CodePage* FindCodePage(std::string_view name) {
  for (const CodePage* cp : CodePages())
    if (name == cp->name) return cp;
  return nullptr;
}

}  // namespace trolvane::values
