// The record pipeline with its choices open, for the tests that compare
// its ways of reading with the plain one (the framer on the calling thread).
// Not installed.
#pragma once

#include <cstddef>

#include "trolvane/copybook_run.h"

namespace trolvane::run::detail {

struct Tuning {
  std::size_t block = kBlock;  // input bytes a block (16 to kBlock)
  bool positional = true;      // a regular F file read by the decoders themselves
  bool scan = true;            // V and VB records framed by a walk over their headers while plain
};

// The ways a run took: its blocks read at offsets by the decoders, and the
// records the walk over V and VB headers framed (the framer the rest).
struct Taken {
  bool at_offsets = false;
  std::uint64_t walked = 0;
};

Result DecodeRecords(Source& in, const records::Options& framing, unsigned threads, Stage& stage,
                     const Hooks& hooks, std::uint64_t max_records, const Tuning& tuning,
                     Taken* taken = nullptr);

}  // namespace trolvane::run::detail
