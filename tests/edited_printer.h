// COBOL's editing of a number into a numeric-edited picture, written apart
// from the decoder's (as a scan over the print, not by positions), for the
// tests and the fuzz target that read its prints back.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>

namespace edited_printer {

// The picture with repeats written out, V kept ("$$,$$9V99"); CR and DB
// stay two letters.
inline std::string Expand(const std::string& pic) {
  std::string out;
  for (std::size_t i = 0; i < pic.size(); ++i) {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(pic[i])));
    std::size_t count = 1;
    if (i + 1 < pic.size() && pic[i + 1] == '(') {
      const std::size_t close = pic.find(')', i);
      count = std::stoul(pic.substr(i + 2, close - i - 2));
      i = close;
    }
    out.append(count, c);
  }
  return out;
}

// The positions of digits in an expanded picture: 9, Z, *, and each
// floating symbol but the first of its string (a symbol written more than
// once is floating; a single + - $ is fixed).
inline std::string DigitMap(const std::string& x) {
  std::string map(x.size(), ' ');
  char floating = 0;
  for (char f : {'$', '+', '-'}) {
    std::size_t n = 0;
    for (char c : x) n += c == f;
    if (n >= 2) floating = f;
  }
  bool first = true;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const char c = x[i];
    if (c == '9' || c == 'Z' || c == '*') map[i] = 'd';
    if (floating && c == floating) {
      map[i] = first ? 'f' : 'd';
      first = false;
    }
  }
  return map;
}

inline std::size_t DigitCount(const std::string& pic) {
  std::size_t n = 0;
  for (char m : DigitMap(Expand(pic))) n += m == 'd';
  return n;
}

// digits: one '0'-'9' per digit position, most significant first.
inline std::string Print(const std::string& pic, const std::string& digits, bool negative, bool decimal_comma,
                         bool blank_when_zero) {
  const char point = decimal_comma ? ',' : '.';
  const char grouping = decimal_comma ? '.' : ',';
  std::string x = Expand(pic);
  std::string map = DigitMap(x);
  // V prints nothing: take it out, remembering its place.
  const std::size_t v = x.find('V');
  if (v != std::string::npos) {
    x.erase(v, 1);
    map.erase(v, 1);
  }
  const bool zero = digits.find_first_not_of('0') == std::string::npos;
  if (zero && blank_when_zero) return std::string(x.size(), ' ');
  const std::size_t tail = x.ends_with("CR") || x.ends_with("DB") ? 2 : 0;
  const std::size_t body = x.size() - tail;
  char floating = 0;
  for (std::size_t i = 0; i < body; ++i)
    if (map[i] == 'f') floating = x[i];
  const bool star = x.find('*') != std::string::npos;
  const bool nines = x.find('9') != std::string::npos;
  if (zero && !nines) {  // every digit position suppresses: blanks, or *s and the point
    std::string out(x.size(), star ? '*' : ' ');
    for (std::size_t i = 0; star && i < x.size(); ++i)
      if (x[i] == point) out[i] = point;
    return out;
  }
  // Digits and insertion characters in place, then the leading zeros
  // suppressed by a scan from the left.
  std::string out = x;
  std::size_t k = 0;
  for (std::size_t i = 0; i < body; ++i) {
    if (map[i] == 'd') out[i] = digits[k++];
    else if (map[i] == 'f' || x[i] == 'B') out[i] = ' ';
  }
  const std::size_t at_point = x.find(point);
  const std::size_t stop = at_point != std::string::npos ? at_point : body;
  const std::size_t float_end = floating ? x.rfind(floating) : 0;
  const char fill = star ? '*' : ' ';
  std::size_t symbol = 0;  // the last place blanked in the floating string
  bool digit_before = false;
  for (std::size_t i = 0; i < stop; ++i) {
    if (map[i] == 'f') {
      symbol = i;
      continue;
    }
    const bool insertion = map[i] != 'd' && (x[i] == 'B' || x[i] == '0' || x[i] == '/' || x[i] == grouping);
    const bool blanked_digit = map[i] == 'd' && x[i] != '9' && out[i] == '0';
    const bool blanked_insertion = insertion && (digit_before || (floating && i < float_end));
    if (blanked_digit || blanked_insertion) {
      out[i] = floating ? ' ' : fill;
      if (floating) symbol = i;
      digit_before |= map[i] == 'd';
      continue;
    }
    if (map[i] == 'd') break;  // a digit printed: suppression is over
  }
  if (floating) out[symbol] = floating == '$' ? '$' : negative ? '-' : floating == '+' ? '+' : ' ';
  for (std::size_t i = 0; i < body; ++i) {
    if (map[i] != ' ') continue;
    if (x[i] == '+') out[i] = negative ? '-' : '+';
    else if (x[i] == '-') out[i] = negative ? '-' : ' ';
  }
  if (tail && !negative) out.replace(body, 2, "  ");
  return out;
}

}  // namespace edited_printer
