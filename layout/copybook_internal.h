// Helpers shared by the copybook parser, the layout views and the decoder.
#pragma once

#include <string>
#include <vector>

#include "trolvane/copybook.h"

namespace trolvane::copybook::detail {

// Whether an item is written: FILLER elementary items only with fillers;
// a FILLER group while it holds something that is written.
std::vector<bool> KeptItems(const Layout& layout, bool fillers);

// The name each item is written under: its own, or FILLER_n for the n-th
// FILLER of the record (counted in source order, kept or not).
std::vector<std::string> DisplayNames(const Layout& layout);

// CSV base names of the kept elementary items (before table suffixes):
// the display name, qualified with as many groups as it takes where two
// would clash ("CURRENT.AMOUNT"); names that no qualification can tell
// apart get "#2", "#3", ...
std::vector<std::string> ColumnBaseNames(const Layout& layout, const std::vector<bool>& kept,
                                         const std::vector<std::string>& display);

// JSON keys: the display name; a second child of the same group with the
// same name gets "#2", and so on.
std::vector<std::string> JsonKeys(const Layout& layout, const std::vector<bool>& kept,
                                  const std::vector<std::string>& display);

}  // namespace trolvane::copybook::detail
