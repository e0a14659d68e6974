// The value formatters without their vector paths (AVX-512 VBMI): the same
// text, for the tests and fuzz targets that compare the two; not installed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trolvane/values.h"

namespace trolvane::values::detail {

// Whether this CPU takes the vector paths (of FormatText, FormatPacked,
// FormatZoned and FormatBinary).
bool TextVectorPath();

// FormatPacked without its vector path (fields of up to 8 bytes).
int FormatPackedScalar(const std::uint8_t* p, std::size_t n, int scale, char* out);

// FormatZoned without its vector path (EBCDIC fields of up to 16 digits).
int FormatZonedScalar(const std::uint8_t* p, std::size_t n, SignKind sign, int scale, Charset cs, char* out);

// FormatBinary without its vector path (fields of up to 8 bytes).
int FormatBinaryScalar(const std::uint8_t* p, std::size_t n, bool is_signed, int scale, char* out);

// FormatText without its vector path (fields of up to 64 bytes).
std::size_t FormatTextScalar(const std::uint8_t* p, std::size_t n, const CodePage& cp, Trim trim, char* out);

}  // namespace trolvane::values::detail
