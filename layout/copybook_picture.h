// PICTURE strings: what a picture holds (class, digits, scale, sign,
// length), and the size of a binary item.
#pragma once

#include <cstdint>
#include <string>

#include "trolvane/copybook.h"

namespace trolvane::copybook::detail {

struct Pic {
  Kind kind = Kind::Text;  // Text (incl. edited), National, Zoned (numeric of any usage)
  bool numeric = false;
  bool edited = false;
  int digits = 0;
  int scale = 0;
  bool is_signed = false;
  std::uint64_t chars = 0;  // display length for text / edited, characters for N
  int point = -1;           // numeric with an explicit '.' (S9(3).99): the digits before it
};

// Reads a picture string; on error, why holds the message.
bool AnalyzePicture(const std::string& pic, Pic& out, std::string& why);

// Bytes of a binary item of the given digits (the fewest-bytes sizes
// depend on the sign too).
std::uint32_t BinaryBytes(int digits, bool is_signed, BinarySize mode);

}  // namespace trolvane::copybook::detail
