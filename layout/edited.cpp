// Numeric-edited fields read back as the numbers they print. A field is
// taken apart by its picture (the digits where digits may print, the sign
// from the sign symbols), then printed again by COBOL's editing rules; it
// is that number only when the print gives the field's characters back, so
// that nothing is read from a field COBOL could not have printed.

#include <cstdint>
#include <string_view>

#include "trolvane/values.h"
#include "values_compose.h"

namespace trolvane::values {
namespace {

// What a byte of the field is.
enum Sym : std::uint8_t {
  kDigit,       // 9
  kSuppress,    // Z or *: a digit, or the fill where it is a leading zero
  kFloatFirst,  // the first floating symbol: no digit
  kFloatDigit,  // the floating symbols after it: digits, or blanks where leading zeros
  kInsert,      // B 0 / and the grouping separator
  kPoint,       // the decimal point
  kPlus,        // fixed +: + or -
  kMinus,       // fixed -: blank or -
  kCurrency,    // fixed $
  kSignWord,    // CR or DB (two bytes): the letters when negative, else blanks
};

bool IsDigitPosition(std::uint8_t s) { return s == kDigit || s == kSuppress || s == kFloatDigit; }

// Prints digits (pic.digits of them, '0'-'9') with the sign as COBOL edits
// them into pic, BLANK WHEN ZERO aside.
void Print(const EditedPicture& pic, const char* digits, bool negative, char* out) {
  const int D = pic.digits;
  int nz = 0;
  while (nz < D && digits[nz] == '0') ++nz;
  const std::size_t len = pic.length;
  if (pic.suppress_all && nz == D) {
    // Zero where every digit position suppresses: all blanks, or all *s
    // but the point.
    for (std::size_t i = 0; i < len; ++i)
      out[i] = pic.fill == '*' && pic.sym[i] == kPoint ? pic.text[i] : pic.fill;
    return;
  }
  // Leading zeros are suppressed up to the first digit that is not one,
  // and never past the decimal point (zero aside, above).
  auto suppressed = [&](int k) { return k < nz && k < pic.whole; };
  // The floating symbol prints in the last place blanked before the first
  // digit printed or the point, whichever is first (an insertion
  // character's place too).
  std::size_t stop = len;
  if (pic.floating) {
    int k = 0;
    for (std::size_t i = 0; i < len; ++i) {
      const std::uint8_t s = pic.sym[i];
      if (s == kPoint || (IsDigitPosition(s) && !suppressed(k))) {
        stop = i;
        break;
      }
      if (IsDigitPosition(s)) ++k;
    }
  }
  std::size_t at_symbol = pic.float_first;
  int k = 0;
  bool last_suppressed = false;  // every digit position so far is suppressed (the floating symbol's first counts)
  for (std::size_t i = 0; i < len; ++i) {
    char c = ' ';
    bool blanked = false;
    switch (pic.sym[i]) {
      case kDigit:
        c = digits[k++];
        last_suppressed = false;
        break;
      case kSuppress:
      case kFloatDigit:
        last_suppressed = blanked = suppressed(k);
        c = blanked ? (pic.sym[i] == kSuppress ? pic.fill : ' ') : digits[k];
        ++k;
        break;
      case kFloatFirst:
        last_suppressed = blanked = true;
        break;
      case kInsert:
        blanked = last_suppressed;
        c = blanked ? pic.fill : pic.text[i];
        break;
      case kPoint: c = pic.text[i]; break;
      case kPlus: c = negative ? '-' : '+'; break;
      case kMinus: c = negative ? '-' : ' '; break;
      case kCurrency: c = '$'; break;
      case kSignWord: c = negative ? pic.text[i] : ' '; break;
    }
    if (blanked && i < stop) at_symbol = i;
    out[i] = c;
  }
  if (pic.floating)
    out[at_symbol] = pic.floating == '$' ? '$' : negative ? '-' : pic.floating == '+' ? '+' : ' ';
}

}  // namespace

bool CompileEdited(std::string_view picture, bool decimal_comma, bool blank_when_zero, EditedPicture& out) {
  out = EditedPicture{};
  out.blank_when_zero = blank_when_zero;
  const char point = decimal_comma ? ',' : '.';
  const char grouping = decimal_comma ? '.' : ',';
  // The symbols, repeats expanded, V taken out (the digits before it kept).
  char s[kMaxEditedLength];
  std::size_t n = 0;
  std::size_t v_at = kMaxEditedLength + 1;  // the symbols before V
  for (std::size_t i = 0; i < picture.size();) {
    char c = picture[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    ++i;
    std::uint64_t count = 1;
    if (i < picture.size() && picture[i] == '(') {
      std::size_t j = i + 1;
      count = 0;
      while (j < picture.size() && picture[j] >= '0' && picture[j] <= '9' && count <= kMaxEditedLength)
        count = count * 10 + static_cast<std::uint64_t>(picture[j++] - '0');
      if (j == i + 1 || j >= picture.size() || picture[j] != ')' || count == 0) return false;
      i = j + 1;
    }
    if (c == 'V') {
      if (v_at <= kMaxEditedLength || count != 1) return false;
      v_at = n;
      continue;
    }
    if (std::string_view("9Z*+-$B0/,.CRD").find(c) == std::string_view::npos) return false;
    for (std::uint64_t r = 0; r < count; ++r) {
      if (n == kMaxEditedLength) return false;
      s[n++] = c;
    }
  }
  if (n == 0) return false;
  // CR and DB only as the last two bytes.
  std::size_t body = n;
  if (n >= 2 && ((s[n - 2] == 'C' && s[n - 1] == 'R') || (s[n - 2] == 'D' && s[n - 1] == 'B'))) body = n - 2;
  for (std::size_t i = 0; i < body; ++i)
    if (s[i] == 'C' || s[i] == 'R' || s[i] == 'D') return false;
  const bool sign_word = body < n;
  int plus = 0, minus = 0, currency = 0, points = 0;
  bool z = false, star = false;
  for (std::size_t i = 0; i < body; ++i) {
    plus += s[i] == '+';
    minus += s[i] == '-';
    currency += s[i] == '$';
    points += s[i] == point;
    z |= s[i] == 'Z';
    star |= s[i] == '*';
  }
  if ((plus && minus) || ((plus || minus) && sign_word) || points > 1 || (points && v_at <= kMaxEditedLength) || (z && star))
    return false;
  const char sign_char = plus ? '+' : minus ? '-' : 0;
  const int sign_count = plus + minus;
  // The floating symbol: a sign or the currency written twice or more.
  char floating = 0;
  if (sign_count >= 2) floating = sign_char;
  if (currency >= 2) {
    if (floating) return false;
    floating = '$';
  }
  if (floating && (z || star)) return false;
  // A fixed sign at either end; a fixed currency first, or after a fixed sign.
  std::size_t fixed_sign = n;
  if (sign_char && floating != sign_char) {
    if (sign_count != 1) return false;
    fixed_sign = s[0] == sign_char ? 0 : s[body - 1] == sign_char && !sign_word ? body - 1 : n;
    if (fixed_sign == n) return false;
  }
  std::size_t fixed_currency = n;
  if (currency == 1) {
    fixed_currency = s[0] == '$' ? 0 : fixed_sign == 0 && body > 1 && s[1] == '$' ? 1 : n;
    if (fixed_currency == n) return false;
  }
  std::size_t first = n, last = 0;
  if (floating) {
    for (std::size_t i = 0; i < body; ++i)
      if (s[i] == floating) {
        if (first == n) first = i;
        last = i;
      }
    if (first != (fixed_sign == 0 || fixed_currency == 0 ? 1u : 0u)) return false;
    for (std::size_t i = first; i <= last; ++i)
      if (s[i] != floating && s[i] != 'B' && s[i] != '0' && s[i] != '/' && s[i] != grouping && s[i] != point)
        return false;
    out.floating = floating;
    out.float_first = static_cast<std::uint16_t>(first);
    out.float_last = static_cast<std::uint16_t>(last);
  }
  out.fill = star ? '*' : ' ';
  // Each byte's symbol, and the order of the digit positions: those that
  // suppress zeros first, and after the point only where there is no 9.
  int digits = 0, after_point = 0;
  bool seen_point = false, seen_nine = false, lead_after_point = false;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[i];
    std::uint8_t sym;
    char text = c;
    if (i >= body) {
      sym = kSignWord;
    } else if (i == fixed_sign) {
      sym = c == '+' ? kPlus : kMinus;
    } else if (i == fixed_currency) {
      sym = kCurrency;
    } else if (floating && c == floating) {
      sym = i == first ? kFloatFirst : kFloatDigit;
    } else if (c == '9') {
      sym = kDigit;
    } else if (c == 'Z' || c == '*') {
      sym = kSuppress;
    } else if (c == point) {
      sym = kPoint;
      seen_point = true;
    } else if (c == 'B') {
      sym = kInsert;
      text = ' ';
    } else if (c == '0' || c == '/' || c == grouping) {
      sym = kInsert;
    } else {
      return false;  // a sign or currency symbol in a place of its own
    }
    if (IsDigitPosition(sym)) {
      const bool lead = sym != kDigit;
      if (lead && seen_nine) return false;
      seen_nine |= !lead;
      const bool after = seen_point || i >= v_at;
      if (after) {
        ++after_point;
        lead_after_point |= lead;
      }
      ++digits;
    }
    out.sym[i] = sym;
    out.text[i] = text;
  }
  if (digits == 0 || digits > 38 || (lead_after_point && seen_nine)) return false;
  out.length = static_cast<std::uint16_t>(n);
  out.digits = digits;
  out.scale = after_point;
  out.whole = digits - after_point;
  out.suppress_all = !seen_nine;
  out.is_signed = sign_char != 0 || sign_word;
  return true;
}

int FormatEdited(const std::uint8_t* p, std::size_t n, const EditedPicture& pic, const CodePage& cp, char* out) {
  if (n != pic.length || n == 0) return kInvalid;
  char c[kMaxEditedLength];
  bool blank = true;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned u = cp.to_unicode[p[i]];
    if (u >= 0x80) return kInvalid;
    c[i] = static_cast<char>(u);
    blank &= u == ' ';
  }
  char digits[40];
  int k = 0;
  bool negative = false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t s = pic.sym[i];
    if (IsDigitPosition(s)) digits[k++] = c[i] >= '0' && c[i] <= '9' ? c[i] : '0';
    if (s == kPlus || s == kMinus) negative |= c[i] == '-';
    if (s == kSignWord) negative |= c[i] != ' ';
  }
  if (pic.floating == '+' || pic.floating == '-')  // anywhere in its string, an insertion character's place too
    for (std::size_t i = pic.float_first; i <= pic.float_last; ++i) negative |= c[i] == '-';
  const auto write = [&](std::size_t a, std::size_t b, char* o) {
    for (std::size_t i = a; i < b; ++i) *o++ = digits[i];
  };
  const std::size_t D = static_cast<std::size_t>(pic.digits);
  if (blank && pic.blank_when_zero) {
    for (std::size_t i = 0; i < D; ++i) digits[i] = '0';
    return detail::Compose(D, D, false, pic.scale, out, write);
  }
  char again[kMaxEditedLength];
  Print(pic, digits, negative, again);
  for (std::size_t i = 0; i < n; ++i)
    if (again[i] != c[i]) return kInvalid;
  std::size_t z = 0;
  while (z < D && digits[z] == '0') ++z;
  return detail::Compose(D, z, negative, pic.scale, out, write);
}

}  // namespace trolvane::values
