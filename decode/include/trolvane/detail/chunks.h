// The two halves of Pipeline's conversion in chunks (decode.h says why a
// chunk's tail converts by itself): ConvertChunk, on any thread with no
// shared state, and Stitch, in order. For the pipeline and the tests that
// drive them by hand; not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "trolvane/decode.h"

namespace trolvane::detail {

// Bytes kept free at the front of a chunk's output buffer for its head's text.
inline constexpr std::size_t kChunkHeadroom = 4096;

// What ConvertChunk did with a chunk.
struct ChunkResult {
  std::size_t head = 0;      // bytes up to its first closing byte, that one included (all when none)
  std::size_t size = 0;      // output bytes of the rest, at out + kChunkHeadroom
  bool open = false;         // a field is open at the chunk's end,
  std::size_t field_at = 0;  // from this byte of the chunk
};

// Bytes the output buffer of ConvertChunk needs for a chunk of size bytes.
std::size_t ChunkOutputCapacity(std::size_t size, const ConvertOptions& options);

// Converts chunk, the input bytes at stream offset offset, from just past its
// first closing byte to its end into out (ChunkOutputCapacity(chunk.size())
// bytes); the head is left to Stitch.
ChunkResult ConvertChunk(std::span<const unsigned char> chunk, std::uint64_t offset, const ConvertOptions& options,
                         unsigned char* out);

// Continues cv's stream with chunk, the next input bytes, whose tail
// ConvertChunk has converted into out (result r): converts the chunk's head
// from cv's state and takes on the state at the chunk's end. *ready is then
// the output that comes next: the tail's text with the head's (and any
// output not yet handed to the sink) put in front of it in out's headroom,
// to be written whole. What does not fit there is handed to the sink first.
// Returns false once a sink call has failed.
bool Stitch(Converter& cv, std::span<const unsigned char> chunk, const ChunkResult& r, unsigned char* out,
            std::span<const unsigned char>* ready);

}  // namespace trolvane::detail
