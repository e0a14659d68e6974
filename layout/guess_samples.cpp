// Values read with a field's type: the float readings the field finder
// checks, and the sample values each field's comment shows (through the
// formatters of values.h, as the decoder reads them).
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "guess_internal.h"

namespace trolvane::guess::detail {
namespace {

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

}  // namespace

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

namespace {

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

// The first 8 bytes of a field as a hexadecimal literal (X'C1C2..' when
// there are more).
std::string Hex(const std::uint8_t* p, std::uint32_t length) {
  static const char* d = "0123456789ABCDEF";
  std::string s = "X'";
  for (std::uint32_t i = 0; i < std::min<std::uint32_t>(length, 8); ++i) { s += d[p[i] >> 4]; s += d[p[i] & 15]; }
  s += length > 8 ? "..'" : "'";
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
      if (f.kind == Kind::Filler) return Hex(p, f.length);
      bool printable = true;
      for (std::uint32_t i = 0; i < f.length; ++i) printable = printable && p[i] != 0 && by.text[p[i]];
      if (f.kind == Kind::Constant && !printable) return Hex(p, f.length);
      const std::size_t k = values::FormatText(p, f.length, *by.cp, values::Trim::Right, out.data());
      std::string t = "\"";
      t += Ascii(out.data(), k);
      t += '"';
      if (f.kind == Kind::Constant) {  // the bytes too: a record-type code is matched by them
        t += ' ';
        t += Hex(p, f.length);
      }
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

}  // namespace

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

}  // namespace trolvane::guess::detail
