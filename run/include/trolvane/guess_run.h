// trolvane-copybook --guess as a job: the pieces of a file that the guesser
// asks for read and handed to it (from a pipe, its start only).
#pragma once

#include <cstdint>

#include "trolvane/copybook_run.h"
#include "trolvane/guess.h"

namespace trolvane::run {

struct GuessRun {
  guess::Result result;      // valid unless read_failed
  bool read_failed = false;
  int error = 0;             // the system's error number of a failed read
};

// Guesses the layout of in: a regular file of regular_size bytes is read in
// the pieces guess::SamplePlan names, anything else up to its first 64 MiB.
GuessRun GuessFromSource(FileSource& in, std::uint64_t regular_size, const guess::Options& options);

}  // namespace trolvane::run
