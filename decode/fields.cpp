// The byte tests that find packed fields, and the field renderer.

#include "table.h"
#include "trolvane/decode.h"

namespace trolvane {

unsigned char TrolvaneToAscii(unsigned char c) { return detail::kEbcdicToAscii[c]; }

char StartComp3(unsigned char c) { return (c >> 4) == 0 ? 'T' : 'F'; }

char EndComp3(unsigned char c) { return (c >> 4) <= 9 && (c & 0x0F) >= 0x0A ? 'T' : 'F'; }

namespace {
char Digit(unsigned nibble) { return nibble <= 9 ? static_cast<char>('0' + nibble) : '?'; }
}  // namespace

void CvComp3ToAscii(const unsigned char* pack, std::size_t LP, char* num) {
  for (std::size_t i = 0; i < LP; ++i) {
    num[2 * i + 1] = Digit(pack[i] >> 4);
    num[2 * i + 2] = Digit(pack[i] & 0x0F);
  }
  switch (pack[LP - 1] & 0x0F) {
    case 0xA: case 0xC: case 0xF: num[0] = '+'; break;
    case 0xB: case 0xD: case 0xE: num[0] = '-'; break;
    default: num[0] = '?'; break;
  }
  num[2 * LP] = 0;
}

}  // namespace trolvane
