// Internal state of a Converter, shared by the conversion kernels; not installed.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "cpu_features.h"
#include "trolvane/decode.h"

// The features each vector kernel is compiled for, and so needs.
#define TROLVANE_AVX2_FEATURES "avx2,bmi,bmi2"
#define TROLVANE_AVX512_FEATURES "avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi,bmi2,lzcnt,popcnt,pclmul"

namespace trolvane {

struct Converter::State {
  ConvertOptions opt;
  Sink sink;
  Kernel kernel = Kernel::Scalar;
  void (*feed)(State& s, const unsigned char* p, std::size_t n) = nullptr;

  // Output is gathered in out and handed to the sink in pieces of exactly
  // out_cap bytes (the last one shorter), whatever the kernel. The kSlack
  // bytes beyond out_cap let the fast kernels store whole vectors and field
  // texts of up to kSlack / 2 - 64 bytes without checking room byte by byte;
  // what passes out_cap is carried over to the front after the flush. A
  // converter of one chunk writes into its caller's buffer instead, sized so
  // that it never fills.
  static constexpr std::size_t kOutCap = 256 * 1024;
  static constexpr std::size_t kSlack = kSinkBufferSlack;
  std::unique_ptr<unsigned char[]> own_out;
  unsigned char* out = nullptr;
  std::size_t out_cap = kOutCap;
  std::size_t out_len = 0;
  bool failed = false;

  std::uint32_t byte_count = 0;  // input bytes since the last record break
  bool comp3 = false;            // inside a packed field
  std::uint64_t offset = 0;      // input bytes consumed so far

  // The open packed field: its first byte's offset and its length so far. Its
  // bytes are held in pack up to kHoldMax; beyond that, when the input can be
  // read again, they are dropped (spilled) and read back when needed.
  static constexpr std::size_t kHoldMax = 1024 * 1024;
  std::size_t hold_max = kHoldMax;  // 0 in a chunk's converter, which reads back from the chunk
  std::uint64_t field_start = 0;
  std::uint64_t LP = 0;
  std::vector<unsigned char> pack;
  bool spilled = false;

  bool Flush();
  void Put(unsigned char c) {
    out[out_len++] = c;
    if (out_len == out_cap) Flush();
  }
  // Hands out_cap bytes to the sink while out_len has reached it, keeping what
  // lies beyond. With buffers lent by the sink, the carry-over goes from the
  // slack of the buffer just handed over (which the sink does not take) to
  // the next one; a step of a fast kernel may write more than a small lent
  // buffer holds, so that can take several buffers. Once the sink has
  // failed, full output is dropped, so that out_len stays below out_cap.
  void FlushIfFull() {
    while (out_len >= out_cap) {
      if (failed) {
        out_len = 0;
        return;
      }
      const std::size_t extra = out_len - out_cap;
      const unsigned char* const old = out;
      out_len = out_cap;
      Flush();
      std::memmove(out, old + out_cap, extra);
      out_len = extra;
    }
  }

  void OpenField(std::uint64_t start);
  void CloseField(unsigned char last);
  void WriteOpenFieldAsText();

  // Adds p[0..m) to the open field (held, or only counted once spilled); and,
  // for the run kernels, the closing of a field that began in an earlier
  // block or is too long to render from the block (p[0..m) its last bytes).
  void HoldFieldBytes(const unsigned char* p, std::size_t m);
  void CloseHeldField(const unsigned char* p, std::size_t m);
};

// What the chunk stitching (chunks.cpp) sees of a Converter.
struct detail::ConverterAccess {
  static Converter::State& Of(Converter& cv) { return *cv.s_; }
};

using FeedFn = void (*)(Converter::State& s, const unsigned char* p, std::size_t n);
// Best, or a kernel this machine lacks, becomes the best one it has.
Kernel Resolve(Kernel k);
FeedFn FeedFor(Kernel k);

// Reference loop: one byte at a time through the four byte functions.
void FeedScalar(Converter::State& s, const unsigned char* p, std::size_t n);

// Run kernels: the same output, a whole run of bytes at a time.
void FeedSwar(Converter::State& s, const unsigned char* p, std::size_t n);
#if TROLVANE_X86
void FeedAvx2(Converter::State& s, const unsigned char* p, std::size_t n);
void FeedAvx512(Converter::State& s, const unsigned char* p, std::size_t n);
#endif

}  // namespace trolvane
