// Internal data of the decoder; not installed.
#pragma once

namespace trolvane::detail {

// EBCDIC byte -> ASCII byte; see table.cpp for the layout.
extern const unsigned char kEbcdicToAscii[256];

// The two characters of a packed byte that is not the field's last: its high
// and low nibble as '0'..'9', '?' above 9, at v[2*b] and v[2*b+1].
struct DigitPairTable {
  char v[512];
  constexpr DigitPairTable() : v() {
    for (int b = 0; b < 256; ++b) {
      v[2 * b] = (b >> 4) <= 9 ? static_cast<char>('0' + (b >> 4)) : '?';
      v[2 * b + 1] = (b & 15) <= 9 ? static_cast<char>('0' + (b & 15)) : '?';
    }
  }
};
alignas(64) inline constexpr DigitPairTable kDigitPairs{};

}  // namespace trolvane::detail
