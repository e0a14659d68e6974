// Builds a CodePage from its table of code points at compile time (used by
// the generated codepages.cpp).
#pragma once

#include <cstdint>

#include "trolvane/values.h"

namespace trolvane::values {

// Fills the lookup tables of a page in one pass over the 256 byte values, so that formatting can
// copy finished UTF-8 instead of encoding each character.
constexpr CodePage MakePage(const char* name, const std::uint16_t (&table)[256]) {
  CodePage p{};
  p.name = name;
  p.blank = 0;
  bool have_blank = false;
  for (int b = 0; b < 256; ++b) {
    const std::uint32_t c = table[b];
    p.to_unicode[b] = table[b];
    // When several bytes map to 0020, the lowest one becomes the blank.
    if (c == 0x20 && !have_blank) {
      p.blank = static_cast<std::uint8_t>(b);
      have_blank = true;
    }
    Utf8Char& u = p.utf8[b];
    // 0x100 fits no byte, so it marks characters that need more than one.
    p.single[b] = c < 0x80 ? static_cast<std::uint16_t>(c) : 0x100;
    if (c < 0x80) {
      u.bytes[0] = static_cast<char>(c);
      u.length = 1;
    } else if (c < 0x800) {
      u.bytes[0] = static_cast<char>(0xC0 | (c >> 6));
      u.bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
      u.length = 2;
    } else {
      // 20AC becomes E2 82 AC; 16-bit entries never need a fourth byte.
      u.bytes[0] = static_cast<char>(0xE0 | (c >> 12));
      u.bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      u.bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
      u.length = 3;
    }
  }
  return p;
}

}  // namespace trolvane::values
