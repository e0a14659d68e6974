// Internal state of a Converter, shared by the conversion kernels; not installed.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "trolvane/decode.h"

namespace trolvane {

struct Converter::State {
  ConvertOptions opt;
  Sink sink;
  Kernel kernel = Kernel::Scalar;

  // Output is gathered here and handed to the sink when full.
  static constexpr std::size_t kOutCap = 256 * 1024;
  std::unique_ptr<unsigned char[]> out{new unsigned char[kOutCap]};
  std::size_t out_len = 0;
  bool failed = false;

  std::uint32_t byte_count = 0;  // input bytes since the last record break
  bool comp3 = false;            // inside a packed field
  std::uint64_t offset = 0;      // input bytes consumed so far

  // The open packed field: its first byte's offset and its length so far. Its
  // bytes are held in pack up to kHoldMax; beyond that, when the input can be
  // read again, they are dropped (spilled) and read back when needed.
  static constexpr std::size_t kHoldMax = 1024 * 1024;
  std::uint64_t field_start = 0;
  std::uint64_t LP = 0;
  std::vector<unsigned char> pack;
  bool spilled = false;

  bool Flush();
  void Put(unsigned char c) {
    if (out_len == kOutCap) Flush();
    out[out_len++] = c;
  }
  // Ensures room for n more output bytes (n <= kOutCap).
  void Reserve(std::size_t n) {
    if (kOutCap - out_len < n) Flush();
  }

  void OpenField();
  void HoldFieldByte(unsigned char c);
  void CloseField(unsigned char last);
  void WriteOpenFieldAsText();
};

// Reference loop: one byte at a time through the four byte functions.
void FeedScalar(Converter::State& s, const unsigned char* p, std::size_t n);

}  // namespace trolvane
