// Picture analysis: a PICTURE string read into runs of symbols, then
// classed (alphanumeric, national, numeric edited, numeric) and measured.

#include "copybook_picture.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "copybook_lexer.h"

namespace trolvane::copybook::detail {

bool AnalyzePicture(const std::string& pic, Pic& out, std::string& why) {
  // Expand into (symbol, count) runs; CR and DB are two-character symbols.
  struct Run {
    char sym;
    std::uint64_t n;
  };
  std::vector<Run> runs;
  const std::string s = Upper(pic);
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    std::uint64_t width = 1;
    if ((c == 'C' && i + 1 < s.size() && s[i + 1] == 'R') ||
        (c == 'D' && i + 1 < s.size() && s[i + 1] == 'B')) {
      runs.push_back({c == 'C' ? 'c' : 'd', 2});
      i += 2;
      continue;
    }
    if (std::string_view("XA9NGSVPZ*+-.,$B0/E").find(c) == std::string_view::npos) {
      why = "bad symbol " + Quoted(std::string_view(&c, 1)) + " in picture";
      return false;
    }
    ++i;
    if (i < s.size() && s[i] == '(') {
      std::size_t j = i + 1;
      std::uint64_t n = 0;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        n = n * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (n > 100000000) {
          why = "repeat count too large in picture";
          return false;
        }
        ++j;
      }
      if (j == i + 1 || j >= s.size() || s[j] != ')') {
        why = "bad repeat count in picture";
        return false;
      }
      if (n == 0) {
        why = "repeat count 0 in picture";
        return false;
      }
      width = n;
      i = j + 1;
    }
    runs.push_back({c, width});
  }
  if (runs.empty()) {
    why = "empty picture";
    return false;
  }
  std::uint64_t nx = 0, na = 0, n9 = 0, nn = 0, ng = 0, ns = 0, nv = 0, np = 0, nedit = 0, ntotal = 0;
  for (const Run& r : runs) {
    switch (r.sym) {
      case 'X': nx += r.n; break;
      case 'A': na += r.n; break;
      case '9': n9 += r.n; break;
      case 'N': nn += r.n; break;
      case 'G': ng += r.n; break;
      case 'S': ns += r.n; break;
      case 'V': nv += r.n; break;
      case 'P': np += r.n; break;
      case 'c': case 'd': nedit += 1; break;
      default: nedit += r.n; break;
    }
    if (r.sym != 'V' && r.sym != 'P' && r.sym != 'S') ntotal += r.sym == 'c' || r.sym == 'd' ? 2 : r.n;
  }
  if (ng) {
    why = "PIC G (DBCS) is not supported";
    return false;
  }
  if (nn) {
    if (nx || na || n9 || ns || nv || np || nedit) {
      why = "PIC N mixed with other symbols";
      return false;
    }
    out.kind = Kind::National;
    out.chars = nn;
    return true;
  }
  if (nx || na) {
    // Alphanumeric, or alphanumeric edited with B 0 /.
    for (const Run& r : runs) {
      if (r.sym != 'X' && r.sym != 'A' && r.sym != '9' && r.sym != 'B' && r.sym != '0' &&
          r.sym != '/') {
        why = std::string("symbol '") + (r.sym == 'c' ? "CR" : r.sym == 'd' ? "DB" : std::string(1, r.sym)) +
              "' in an alphanumeric picture";
        return false;
      }
    }
    out.kind = Kind::Text;
    out.edited = nedit > 0;
    out.chars = ntotal;
    return true;
  }
  // S, 9s and one '.': a signed DISPLAY number with an explicit decimal
  // point (PIC S9(3).99), not an edited picture.
  std::uint64_t npoint = 0;
  for (const Run& r : runs) npoint += r.sym == '.' ? r.n : 0;
  const bool explicit_point = npoint == 1 && nedit == 1 && ns == 1 && nv == 0 && np == 0;
  if (nedit && !explicit_point) {
    // Numeric edited: the field holds the printed text. S and P have no place in it.
    if (ns || np) {
      why = "S or P in an edited picture";
      return false;
    }
    if (nv > 1) {
      why = "more than one V in picture";
      return false;
    }
    out.kind = Kind::Text;
    out.edited = true;
    out.chars = ntotal;
    return true;
  }
  // Numeric: S first, at most one V, P only at one end of the digits.
  if (ns > 1 || (ns == 1 && runs.front().sym != 'S')) {
    why = "S must come first in a picture, once";
    return false;
  }
  if (nv > 1) {
    why = "more than one V in picture";
    return false;
  }
  if (n9 == 0) {
    why = "no digit in numeric picture";
    return false;
  }
  if (n9 > 38) {
    why = "more than 38 digits";
    return false;
  }
  // Positions: where the 9s, the Ps and the V are.
  int state = 0;  // 0: before any 9, 1: in the 9s, 2: after them (trailing Ps)
  bool after_v = false;
  bool lead_p = false, trail_p = false;
  int scale = 0;
  int before_point = 0;  // digits before an explicit point
  bool after_point = false;
  for (const Run& r : runs) {
    if (r.sym == 'S') continue;
    if (r.sym == '.') {
      after_point = true;
      continue;
    }
    if (r.sym == 'V') {
      after_v = true;
      continue;
    }
    if (r.sym == 'P') {
      if (state == 0) {
        lead_p = true;
      } else {
        trail_p = true;
        state = 2;
        if (after_v) {
          why = "P after V must come before the digits";
          return false;
        }
      }
      continue;
    }
    // a 9
    if (state == 2) {
      why = "P between digits in picture";
      return false;
    }
    state = 1;
    if (after_v || lead_p || after_point) scale += static_cast<int>(r.n);
    if (!after_point) before_point += static_cast<int>(r.n);
  }
  if (lead_p && trail_p) {
    why = "P at both ends of a picture";
    return false;
  }
  if (trail_p && after_v) {
    why = "V after trailing P digits";
    // 99PPV is allowed by the standard and means the same as 99PP.
  }
  if (np > 38) {
    why = "too many P in picture";
    return false;
  }
  if (lead_p) scale += static_cast<int>(np);
  if (trail_p) scale = -static_cast<int>(np);
  out.kind = Kind::Zoned;
  out.numeric = true;
  out.digits = static_cast<int>(n9);
  out.scale = scale;
  out.is_signed = ns == 1;
  out.point = explicit_point ? before_point : -1;
  return true;
}

std::uint32_t BinaryBytes(int digits, bool is_signed, BinarySize mode) {
  if (mode == BinarySize::Fewest && digits <= 18) {
    // The most digits each size from 1 to 8 bytes takes, as PC compilers
    // store them: an unsigned 3 bytes holds 7 digits, 5 bytes 12.
    constexpr int kSigned[8] = {2, 4, 6, 9, 11, 14, 16, 18};
    constexpr int kUnsigned[8] = {2, 4, 7, 9, 12, 14, 16, 18};
    const int* most = is_signed ? kSigned : kUnsigned;
    std::uint32_t b = 1;
    while (digits > most[b - 1]) ++b;
    return b;
  }
  if (mode == BinarySize::Bytes && digits <= 2) return 1;
  if (digits <= 4) return 2;
  if (digits <= 9) return 4;
  if (digits <= 18) return 8;
  // The fewest bytes that hold 10^digits - 1 as a signed value.
  // log2(10) = 3.3219...; bytes b with 8b - 1 >= digits * log2(10).
  double bits = digits * 3.321928094887362 + 1;
  std::uint32_t b = static_cast<std::uint32_t>((bits + 7.999) / 8);
  // Exact for the digit counts that matter: 19-20 -> 9, 28 -> 12, 37-38 -> 16.
  return b;
}

}  // namespace trolvane::copybook::detail
