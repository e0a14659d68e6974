/*
 * Samples an input and hands the bytes, with their offsets, to guess::Guess: a regular file at the
 * ranges SamplePlan gives, a pipe by its first 64 MiB at most. A failed sample read returns early
 * with the error number and no guess made.
 */
#include "trolvane/guess_run.h"

#include <vector>

namespace trolvane::run {

GuessRun GuessFromSource(FileSource& in, std::uint64_t regular_size, const guess::Options& options) {
  GuessRun run;
  std::vector<std::vector<unsigned char>> pieces;
  std::vector<guess::Chunk> chunks;
  std::uint64_t size = 0;
  if (in.regular()) {
    size = regular_size;
    fileio::Input* file = in.input();
    for (const guess::Range& r : guess::SamplePlan(size, options.format)) {
      pieces.emplace_back(static_cast<std::size_t>(r.length));
      const std::ptrdiff_t n = file->ReadUpTo(r.offset, pieces.back().data(), pieces.back().size());
      if (n < 0) {
        run.read_failed = true;
        run.error = file->error();
        return run;
      }
      // Drops the zero filler left when the file ends inside the range.
      pieces.back().resize(static_cast<std::size_t>(n));
      chunks.push_back({r.offset, pieces.back()});
    }
  } else {  // a pipe: its start only
    pieces.emplace_back(std::size_t(64) << 20);
    const std::ptrdiff_t n = in.ReadFull(pieces.back().data(), pieces.back().size());
    if (n < 0) {
      run.read_failed = true;
      run.error = in.error();
      return run;
    }
    pieces.back().resize(static_cast<std::size_t>(n));
    unsigned char probe;
    // One byte more tells whether the pipe ended within the buffer: 1000 bytes and then the end
    // give 1000, while a further byte or a failed read gives 0.
    size = in.ReadFull(&probe, 1) == 0 ? pieces.back().size() : 0;  // 0: the size is not known
    chunks.push_back({0, pieces.back()});
  }
  run.result = guess::Guess(chunks, size, options);
  return run;
}

}  // namespace trolvane::run
