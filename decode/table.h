// Internal data of the decoder; not installed.
#pragma once

namespace trolvane::detail {

// EBCDIC byte -> ASCII byte; see table.cpp for the layout.
extern const unsigned char kEbcdicToAscii[256];

// The text of a packed field is its sign, then its digit nibbles. Every
// kernel writes them by these two rules: the scalar code calls them, the
// vector code builds its lookup vectors from them or, where it computes
// them, is checked against the scalar kernel by the tests.

// A digit nibble as '0'..'9', '?' above 9.
constexpr char NibbleChar(unsigned nibble) {
  return nibble <= 9 ? static_cast<char>('0' + nibble) : '?';
}

// The sign of a field closed by byte last (low nibble A..F): '+' for A, C
// and F, '-' for B, D and E. Without a branch, as the run kernels want it.
inline constexpr unsigned kPlusSigns = 1u << 0xA | 1u << 0xC | 1u << 0xF;
[[gnu::always_inline]] constexpr unsigned char ClosingSign(unsigned char last) {
  return static_cast<unsigned char>('-' - 2 * ((kPlusSigns >> (last & 0x0F)) & 1));
}

// The two characters of a packed byte that is not the field's last: its high
// and low nibble, at v[2*b] and v[2*b+1].
struct DigitPairTable {
  char v[512];
  constexpr DigitPairTable() : v() {
    for (int b = 0; b < 256; ++b) {
      v[2 * b] = NibbleChar(static_cast<unsigned>(b >> 4));
      v[2 * b + 1] = NibbleChar(static_cast<unsigned>(b & 15));
    }
  }
};
alignas(64) inline constexpr DigitPairTable kDigitPairs{};

}  // namespace trolvane::detail
