/*
 * Puts a suffix into a name by cutting it at the first dot with instr, strleft and strright and
 * joining the parts again.
 */
#include "trolvane/strutil.h"

namespace trolvane {

std::ptrdiff_t instr(std::ptrdiff_t start, std::string_view str, std::string_view substr) {
  if (start < 0 || static_cast<std::size_t>(start) >= str.size()) return -1;
  const std::size_t t = str.find(substr, static_cast<std::size_t>(start));
  return t == std::string_view::npos ? -1 : static_cast<std::ptrdiff_t>(t);
}

void strleft(std::string& str1, std::string_view str2, std::size_t len) {
  str1.assign(str2.substr(0, len));
}

void strright(std::string& str1, std::string_view str2, std::size_t len) {
  str1.assign(len >= str2.size() ? str2 : str2.substr(str2.size() - len));
}

void AddSuffixToStr(std::string& str, std::string_view suffix) {
  const std::ptrdiff_t p = instr(0, str, ".");
  // Leaves out -1 (no dot) and 0 (a leading dot): ".b" with "_x" becomes ".b_x".
  if (p > 0) {
    std::string s1;
    std::string s2;
    strleft(s1, str, static_cast<std::size_t>(p));
    // Without the dot: "a.b.c" has p = 1, so the last 5 - 1 - 1 = 3 characters, "b.c".
    strright(s2, str, str.size() - static_cast<std::size_t>(p) - 1);
    str = s1;
    str += suffix;
    str += '.';
    str += s2;
  } else {
    str += suffix;
  }
}

}  // namespace trolvane
