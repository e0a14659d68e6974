// Fuzz target: every value formatter on the fuzzer's bytes, each into a
// buffer of exactly its Max* size (AddressSanitizer sees any write past it),
// with the text checked for its form; float texts are read back exactly and
// must give the same value.
//
// Edited pictures both ways: the field's bytes (as they are, and mapped to
// the characters prints hold) read through a picture must be what the
// tests' own printer prints for the number read; and a number made of the
// bytes, printed, must read back as itself. Lenient zoned reading takes
// what strict reading takes, the same way.
//
// Input layout: [0] scale (signed), [1] flags (bit 0: binary signed; bits
// 1-5: an edited picture; bit 6: decimal comma; bit 7: BLANK WHEN ZERO),
// then the field's bytes.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "trolvane/detail/values.h"
#include "trolvane/values.h"
#include "../tests/edited_printer.h"
#include "../tests/float_reader.h"

namespace v = trolvane::values;

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "values fuzz: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// The form of a decimal number: [-]digits[.scale digits], no leading zero
// unless it is the only integer digit, no "-0".
void CheckNumber(std::string_view t, int scale) {
  Check(!t.empty(), "empty number");
  std::size_t i = 0;
  const bool neg = t[0] == '-';
  if (neg) ++i;
  const std::size_t int_start = i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  Check(i > int_start, "no integer digits");
  Check(i - int_start == 1 || t[int_start] != '0', "leading zero");
  std::size_t frac = 0;
  if (i < t.size()) {
    Check(t[i] == '.', "stray character");
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++frac;
    Check(i == t.size(), "stray character after the point");
  }
  Check(frac == static_cast<std::size_t>(scale > 0 ? scale : 0), "wrong number of decimals");
  if (neg) Check(t.find_first_of("123456789") != std::string_view::npos, "negative zero");
}

template <class F>
void Number(std::size_t cap, int scale, F f) {
  std::unique_ptr<char[]> out(new char[cap]);
  const int r = f(out.get());
  if (r == v::kInvalid) return;
  Check(r > 0 && static_cast<std::size_t>(r) <= cap, "number longer than its bound");
  CheckNumber(std::string_view(out.get(), static_cast<std::size_t>(r)), scale);
}

// Edited pictures in period form: those the tests check against GnuCOBOL's
// prints, and a few more shapes.
const char* const kPictures[] = {
    "Z(6)9.99-", "+9(6)V99", "9(6).99-", "-9(5)",  "Z(5)9CR",  "$$,$$9.99", "***9.99",    "9(3)B9(3)",
    "ZZZ9.99",   "9(3)09",   "99/99/99", "ZZZ9DB", "ZZ.ZZ",    "**.**",     "***.**CR",   "----.--",
    "$$$,99",    "$ZZZ9.99", "$$$9.99-", "++++9",  "+++,+++.99", "ZZBZZ9",  "$$$$.$$",    "+Z(3)",
    "Z,ZZZ",     "$$$$$",    "Z(17)9V9(20)-",      "9",         "B9",       "0Z9",        "ZZZ/ZZ9",
    "99.9(5)"};
constexpr int kPictureCount = sizeof kPictures / sizeof kPictures[0];

// An edited field read, checked for its form and printed back.
void Edited(const std::uint8_t* p, std::size_t n, int which, bool comma, bool bwz) {
  std::string picture = kPictures[which % kPictureCount];
  if (comma)
    for (char& c : picture) c = c == '.' ? ',' : c == ',' ? '.' : c;
  v::EditedPicture pic;
  Check(v::CompileEdited(picture, comma, bwz, pic), "a listed picture does not compile");
  const v::CodePage& cp = *v::FindCodePage("ascii");
  const std::size_t D = static_cast<std::size_t>(pic.digits);
  Check(edited_printer::DigitCount(picture) == D, "edited digit positions");
  const std::size_t cap = v::MaxNumberLength(pic.digits, pic.scale);
  std::unique_ptr<char[]> out(new char[cap]);
  // Bytes to number: the bytes as they are, and as the characters prints hold.
  static const char kChars[] = " 0123456789.,+-*$CRDB/";
  std::string mapped(pic.length, ' ');
  for (std::size_t i = 0; i < pic.length && i < n; ++i) mapped[i] = kChars[p[i] % (sizeof kChars - 1)];
  for (int round = 0; round < 2; ++round) {
    const std::uint8_t* b = round ? reinterpret_cast<const std::uint8_t*>(mapped.data()) : p;
    const std::size_t bn = round ? mapped.size() : n;
    const int r = v::FormatEdited(b, bn, pic, cp, out.get());
    if (r == v::kInvalid) continue;
    Check(bn == pic.length, "an edited field of another length read");
    Check(r > 0 && static_cast<std::size_t>(r) <= cap, "edited number longer than its bound");
    const std::string_view t(out.get(), static_cast<std::size_t>(r));
    CheckNumber(t, pic.scale);
    std::string digits;
    for (char c : t)
      if (c >= '0' && c <= '9') digits += c;
    digits = std::string(D - std::min(D, digits.size()), '0') + digits;
    Check(digits.size() == D, "more digits than the picture has");
    const bool negative = t[0] == '-';
    Check(!negative || pic.is_signed, "a negative value in a picture without a sign");
    const bool zero = digits.find_first_not_of('0') == std::string::npos;
    const std::string text(reinterpret_cast<const char*>(b), bn);
    const bool same = edited_printer::Print(picture, digits, negative, comma, bwz) == text ||
                      edited_printer::Print(picture, digits, negative, comma, false) == text ||
                      (zero && edited_printer::Print(picture, digits, true, comma, false) == text);
    Check(same, "an edited field read as a number that prints otherwise");
  }
  // Number to bytes and back.
  std::string digits(D, '0');
  for (std::size_t i = 0; i < D && i < n; ++i) digits[i] = static_cast<char>('0' + p[i] % 10);
  const bool negative = pic.is_signed && n > D && (p[D] & 1);
  const std::string print = edited_printer::Print(picture, digits, negative, comma, bwz);
  Check(print.size() == pic.length, "the printer's print has another length");
  const int r = v::FormatEdited(reinterpret_cast<const std::uint8_t*>(print.data()), print.size(), pic, cp, out.get());
  Check(r > 0, "a print does not read back");
  std::string back;
  for (char c : std::string_view(out.get(), static_cast<std::size_t>(r)))
    if (c >= '0' && c <= '9') back += c;
  back = std::string(D - std::min(D, back.size()), '0') + back;
  Check(back == digits, "a print reads back as another number");
  const bool zero = digits.find_first_not_of('0') == std::string::npos;
  Check((out[0] == '-') == (negative && !zero), "a print reads back with another sign");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int scale = static_cast<std::int8_t>(data[0]) % 48;
  const bool is_signed = data[1] & 1;
  const std::size_t n = size - 2;
  // A copy of exactly n bytes, so that a read past the field is caught.
  std::unique_ptr<std::uint8_t[]> field(new std::uint8_t[n ? n : 1]);
  for (std::size_t i = 0; i < n; ++i) field[i] = data[2 + i];
  const std::uint8_t* p = field.get();
  const int nd = static_cast<int>(n);

  Number(v::MaxNumberLength(2 * nd - 1, scale), scale,
         [&](char* o) { return v::FormatPacked(p, n, scale, o); });
  {  // the vector path (where the CPU has it) against the scalar one
    const std::size_t cap = v::MaxNumberLength(2 * nd - 1, scale);
    std::unique_ptr<char[]> a(new char[cap]), b(new char[cap]);
    const int ra = v::FormatPacked(p, n, scale, a.get());
    const int rb = v::detail::FormatPackedScalar(p, n, scale, b.get());
    Check(ra == rb && (ra < 0 || std::memcmp(a.get(), b.get(), static_cast<std::size_t>(ra)) == 0),
          "packed text differs from the scalar path's");
  }
  for (int s = 0; s < 5; ++s) {
    const auto sign = static_cast<v::SignKind>(s);
    const bool sep = sign == v::SignKind::LeadingSeparate || sign == v::SignKind::TrailingSeparate;
    const int digits = sep ? (nd > 0 ? nd - 1 : 0) : nd;
    for (auto cs : {v::Charset::Ebcdic, v::Charset::Ascii}) {
      Number(v::MaxNumberLength(digits, scale), scale,
             [&](char* o) { return v::FormatZoned(p, n, sign, scale, cs, o); });
      const std::size_t cap = v::MaxNumberLength(digits, scale);
      std::unique_ptr<char[]> a(new char[cap]), b(new char[cap]);
      const int ra = v::FormatZoned(p, n, sign, scale, cs, a.get());
      const int rb = v::detail::FormatZonedScalar(p, n, sign, scale, cs, b.get());
      Check(ra == rb && (ra < 0 || std::memcmp(a.get(), b.get(), static_cast<std::size_t>(ra)) == 0),
            "zoned text differs from the scalar path's");
    }
  }
  // Lenient zoned: within its bound, and what strict reading takes, the same.
  for (auto cs : {v::Charset::Ebcdic, v::Charset::Ascii})
    for (int s = 0; s < 5; ++s) {
      const auto sign = static_cast<v::SignKind>(s);
      const std::size_t cap = v::MaxNumberLength(nd, scale);
      std::unique_ptr<char[]> a(new char[cap]), b(new char[v::MaxNumberLength(nd, scale)]);
      const int ra = v::FormatZonedLenient(p, n, sign, scale, v::ZonedCharsetOf(cs), data[1] & 64, a.get());
      if (ra >= 0) {
        Check(static_cast<std::size_t>(ra) <= cap, "lenient zoned text longer than its bound");
        CheckNumber(std::string_view(a.get(), static_cast<std::size_t>(ra)), scale);
      } else {
        Check(ra == v::kInvalid || ra == v::kBlank, "lenient zoned: an unknown result");
      }
      const int rb = v::FormatZoned(p, n, sign, scale, cs, b.get());
      if (rb >= 0)
        Check(ra == rb && std::memcmp(a.get(), b.get(), static_cast<std::size_t>(ra)) == 0,
              "lenient zoned reads otherwise what strict reads");
    }
  Edited(p, n, (data[1] >> 1) & 31, data[1] & 64, data[1] & 128);
  Number(v::MaxNumberLength(v::BinaryDigits(n), scale), scale,
         [&](char* o) { return v::FormatBinary(p, n, is_signed, scale, o); });
  if (n >= 1 && n <= 16) {
    const std::size_t cap = v::MaxNumberLength(v::BinaryDigits(n), scale);
    std::unique_ptr<char[]> a(new char[cap]), b(new char[cap]);
    const int ra = v::FormatBinary(p, n, is_signed, scale, a.get());
    const int rb = v::detail::FormatBinaryScalar(p, n, is_signed, scale, b.get());
    Check(ra == rb && (ra < 0 || std::memcmp(a.get(), b.get(), static_cast<std::size_t>(ra)) == 0),
          "binary text differs from the scalar path's");
  }

  for (auto f : {v::FloatFormat::Hfp, v::FloatFormat::Ieee}) {
    std::unique_ptr<char[]> out(new char[v::kMaxFloatLength]);
    const int r = v::FormatFloat(p, n, f, out.get());
    if (r == v::kInvalid) {
      Check(n != 4 && n != 8 ? true : f == v::FloatFormat::Ieee, "a valid HFP float refused");
      continue;
    }
    Check(n == 4 || n == 8, "a float of another width formatted");
    Check(r > 0 && static_cast<std::size_t>(r) <= v::kMaxFloatLength, "float longer than its bound");
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < n; ++i) bits = bits << 8 | p[i];
    const std::string_view t(out.get(), static_cast<std::size_t>(r));
    const float_reader::Result back = float_reader::Read(t, f, n);
    Check(back.ok, "float text does not read back");
    std::uint64_t want = f == v::FloatFormat::Hfp ? float_reader::CanonicalHfp(bits, n) : bits;
    if ((want << 1) == 0 || (n == 4 && (want << 33) == 0)) want = 0;  // zero of either sign: "0"
    Check(back.bits == want, "float text reads back as another value");
    Check(f == v::FloatFormat::Ieee || !back.tie, "HFP text on a rounding edge");
  }

  const std::size_t cap = v::MaxTextLength(n);
  std::unique_ptr<char[]> text(new char[cap ? cap : 1]);
  std::unique_ptr<char[]> scalar(new char[cap ? cap : 1]);
  for (const v::CodePage* cp : v::CodePages())
    for (auto trim : {v::Trim::Right, v::Trim::Both, v::Trim::None}) {
      const std::size_t r = v::FormatText(p, n, *cp, trim, text.get());
      Check(r <= cap, "text longer than its bound");
      if (trim == v::Trim::None) Check(r >= n, "untrimmed text lost bytes");
      const std::size_t s = v::detail::FormatTextScalar(p, n, *cp, trim, scalar.get());
      Check(s == r && std::memcmp(text.get(), scalar.get(), r) == 0, "text differs from the scalar path's");
      for (auto controls : {v::Controls::Blank, v::Controls::Drop}) {
        const std::size_t c = v::FormatTextControls(p, n, *cp, trim, controls, scalar.get());
        Check(c <= cap, "text without controls longer than its bound");
        for (std::size_t i = 0; i < c; ++i) {
          const unsigned char u = static_cast<unsigned char>(scalar[i]);
          const bool c1 = u == 0xC2 && i + 1 < c && static_cast<unsigned char>(scalar[i + 1]) < 0xA0;  // U+0080-U+009F
          Check(u >= 0x20 && u != 0x7F && !c1, "a control left in the text");
        }
      }
    }
  for (auto trim : {v::Trim::Right, v::Trim::Both, v::Trim::None}) {
    const std::size_t r = v::FormatNational(p, n, trim, text.get());
    Check(r <= cap, "national text longer than its bound");
  }
  return 0;
}
