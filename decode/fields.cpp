// The byte tests that find packed fields, and the field renderer.

#include "table.h"
#include "trolvane/decode.h"

namespace trolvane {

unsigned char TrolvaneToAscii(unsigned char c) { return detail::kEbcdicToAscii[c]; }

char StartComp3(unsigned char c) { return (c >> 4) == 0 ? 'T' : 'F'; }

char EndComp3(unsigned char c) { return (c >> 4) <= 9 && (c & 0x0F) >= 0x0A ? 'T' : 'F'; }

void CvComp3ToAscii(const unsigned char* pack, std::size_t LP, char* num) {
  for (std::size_t i = 0; i < LP; ++i) {
    num[2 * i + 1] = detail::NibbleChar(pack[i] >> 4);
    num[2 * i + 2] = detail::NibbleChar(pack[i] & 0x0F);
  }
  const unsigned char last = pack[LP - 1];
  num[0] = (last & 0x0F) <= 9 ? '?' : static_cast<char>(detail::ClosingSign(last));  // a digit is no sign
  num[2 * LP] = 0;
}

}  // namespace trolvane
