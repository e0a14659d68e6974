// Internal data of the decoder; not installed.
#pragma once

namespace trolvane::detail {

// EBCDIC byte -> ASCII byte; see table.cpp for the layout.
extern const unsigned char kEbcdicToAscii[256];

}  // namespace trolvane::detail
