// A record decoder that keeps to its plain loops, for the tests and fuzz
// targets that compare them with the vector ones; not installed.
#pragma once

#include <memory>
#include <vector>

#include "trolvane/copybook.h"

namespace trolvane::copybook::detail {

// A Decoder whose Write takes the plain loops whatever the CPU has: the same
// bytes as Decoder's vector loops.
std::unique_ptr<const Decoder> PlainDecoder(std::shared_ptr<const Layout> layout, const DecodeOptions& options);
// The same with REDEFINES alternatives left out (see Decoder's constructor).
std::unique_ptr<const Decoder> PlainDecoder(std::shared_ptr<const Layout> layout, const DecodeOptions& options,
                                            const std::vector<int>& absent);

}  // namespace trolvane::copybook::detail
