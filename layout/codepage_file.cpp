// Code pages of the user's own, from a text file of 256 code points; and
// what text fields make of control characters.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "codepages.h"
#include "trolvane/values.h"

namespace trolvane::values {
namespace {

// ParseCodePage collects the entries in a local table and builds the page only after the last
// check, so a failed parse leaves out as it was. FormatTextControls reads record bytes through
// such a page, testing code points in to_unicode and copying ready-made bytes from utf8. The
// counter is the state that parses share; it is atomic so that two at once draw different serials,
// the first being 1.
std::atomic<std::uint32_t> g_serial{0};

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// The position of an entry is its byte value: the first is for byte 0, the last for 255. Blank and
// comment lines take no position but still count in err.line.
bool ParseCodePage(std::string_view text, const char* name, CodePage& out, CodePageError& err) {
  std::uint16_t table[256] = {};
  int entries = 0;
  int line = 0;
  bool have_blank = false;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(at, end - at);
    at = end + 1;
    ++line;
    const std::size_t hash = l.find('#');
    if (hash != std::string_view::npos) l = l.substr(0, hash);
    while (!l.empty() && Blank(l.front())) l.remove_prefix(1);
    while (!l.empty() && Blank(l.back())) l.remove_suffix(1);
    if (l.empty()) continue;
    err.line = line;
    if (entries == 256) {
      err.what = "more than 256 entries";
      return false;
    }
    unsigned v = 0;
    bool ok = l.size() == 4;
    for (std::size_t i = 0; ok && i < 4; ++i) {
      const int h = Hex(l[i]);
      ok = h >= 0;
      // Each digit shifts the earlier ones up by four bits: "00e9" gives 0, 0, 0xE, then 0xE9.
      v = v << 4 | static_cast<unsigned>(h < 0 ? 0 : h);
    }
    if (!ok) {
      err.what = "an entry is 4 hex digits (a code point such as 0020)";
      return false;
    }
    if (v >= 0xD800 && v <= 0xDFFF) {
      err.what = "U+D800-U+DFFF are not characters";
      return false;
    }
    have_blank |= v == 0x20;
    table[entries++] = static_cast<std::uint16_t>(v);
  }
  // From here an error concerns the whole text, so it carries no line.
  err.line = 0;
  if (entries < 256) {
    err.what = entries == 0 ? "no entries (256 needed, one a line)" : "fewer than 256 entries";
    return false;
  }
  // Without this check blank would stay 0 in MakePage, and trimming would take byte 0 for padding.
  if (!have_blank) {
    err.what = "no entry is 0020 (the blank)";
    return false;
  }
  out = MakePage(name, table);
  out.serial = ++g_serial;
  return true;
}

// With a page from MakePage, out needs room for up to 3 bytes per input byte.
std::size_t FormatTextControls(const std::uint8_t* p, std::size_t n, const CodePage& cp, Trim trim,
                               Controls controls, char* out) {
  if (controls == Controls::Keep) return FormatText(p, n, cp, trim, out);
  // A control counts as a blank (Blank) or as nothing (Drop) for trimming.
  auto control = [&](std::size_t i) { return IsControl(cp.to_unicode[p[i]]); };
  auto gone = [&](std::size_t i) { return p[i] == cp.blank || control(i); };
  std::size_t a = 0, b = n;
  if (trim != Trim::None)
    while (b > 0 && gone(b - 1)) --b;
  if (trim == Trim::Both)
    while (a < b && gone(a)) ++a;
  char* o = out;
  for (std::size_t i = a; i < b; ++i) {
    if (control(i)) {
      // For A, tab, B this gives "A B" with Blank and "AB" with Drop.
      if (controls == Controls::Blank) *o++ = ' ';
      continue;
    }
    const Utf8Char& u = cp.utf8[p[i]];
    for (std::uint8_t k = 0; k < u.length; ++k) *o++ = u.bytes[k];
  }
  return static_cast<std::size_t>(o - out);
}

}  // namespace trolvane::values
