// Items of a layout found by the names options give them (run/ only).
#pragma once

#include <string_view>

#include "trolvane/copybook.h"

namespace trolvane::run::detail {

// What a kind of item is called in messages: "a group", "text", "packed", ...
const char* KindName(copybook::Kind k);

// The index of the item named name (case aside, FILLERs and the record
// itself not counted), or -1; count tells how many have that name.
int FindItem(const copybook::Layout& layout, std::string_view name, int& count);

// Whether item k lies in a table (it or a group above it has OCCURS).
bool InTable(const copybook::Layout& layout, int k);

}  // namespace trolvane::run::detail
