// Fuzz target: output naming and its string routines against plain models.
//
// Input layout: [0] start for instr (signed), [1] len for strleft/strright,
// then str, suffix and substr separated by 0xFF bytes (any byte, NUL
// included, may appear inside them).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "trolvane/strutil.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "naming fuzz: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// First position t >= start where substr lies whole inside str, or -1; a
// start outside str gives -1.
std::ptrdiff_t ModelInstr(std::ptrdiff_t start, const std::string& str, const std::string& substr) {
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(str.size());
  const std::ptrdiff_t m = static_cast<std::ptrdiff_t>(substr.size());
  if (start < 0 || start >= n) return -1;
  for (std::ptrdiff_t t = start; t < n; ++t) {
    std::ptrdiff_t i = 0;
    while (i < m && t + i < n && str[t + i] == substr[i]) ++i;
    if (i == m) return t;
  }
  return -1;
}

// The suffix goes in front of the first dot when that dot is not the first
// character; otherwise it is appended.
std::string ModelSuffix(const std::string& str, const std::string& suffix) {
  std::size_t p = 0;
  while (p < str.size() && str[p] != '.') ++p;
  if (p == 0 || p == str.size()) return str + suffix;
  std::string r;
  for (std::size_t i = 0; i < p; ++i) r += str[i];
  r += suffix;
  for (std::size_t i = p; i < str.size(); ++i) r += str[i];
  return r;
}

std::string TakeUntil(const std::uint8_t*& p, const std::uint8_t* end) {
  std::string s;
  while (p < end && *p != 0xFF) s += static_cast<char>(*p++);
  if (p < end) ++p;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::ptrdiff_t start = static_cast<std::int8_t>(data[0]);
  const std::size_t len = data[1];
  const std::uint8_t* p = data + 2;
  const std::uint8_t* end = data + size;
  const std::string str = TakeUntil(p, end);
  const std::string suffix = TakeUntil(p, end);
  const std::string substr = TakeUntil(p, end);

  std::string named = str;
  trolvane::AddSuffixToStr(named, suffix);
  Check(named == ModelSuffix(str, suffix), "AddSuffixToStr differs from the model");
  Check(named.size() == str.size() + suffix.size(), "AddSuffixToStr changes the length wrongly");
  // The program's own suffix, on the same name.
  named = str;
  trolvane::AddSuffixToStr(named, "_ascii");
  Check(named == ModelSuffix(str, "_ascii"), "AddSuffixToStr(_ascii) differs from the model");

  Check(trolvane::instr(start, str, substr) == ModelInstr(start, str, substr), "instr differs");
  Check(trolvane::instr(0, str, ".") == ModelInstr(0, str, "."), "instr of a dot differs");

  const std::size_t keep = len < str.size() ? len : str.size();
  std::string out = "stale";
  trolvane::strleft(out, str, len);
  Check(out == str.substr(0, keep), "strleft differs");
  out = "stale";
  trolvane::strright(out, str, len);
  Check(out == str.substr(str.size() - keep), "strright differs");

  // The destination may be the source itself.
  out = str;
  trolvane::strleft(out, out, len);
  Check(out == str.substr(0, keep), "strleft onto its source differs");
  out = str;
  trolvane::strright(out, out, len);
  Check(out == str.substr(str.size() - keep), "strright onto its source differs");
  return 0;
}
