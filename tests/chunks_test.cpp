// Conversion in chunks against the scalar reference fed the whole input: the
// pipeline with worker threads and without, every kernel, chunk sizes small
// enough that fields cross chunks and chunks hold no closing byte at all, a
// field spanning the whole input, failing reads and writes.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "trolvane/decode.h"
#include "trolvane/detail/chunks.h"

namespace {

using Bytes = std::vector<unsigned char>;
using trolvane::ConvertOptions;
using trolvane::Kernel;

struct Io {
  const Bytes* in;
  std::string out;
  std::uint64_t fail_read_at = ~std::uint64_t{0};  // a read of this offset fails
  int fail_write_at = -1;                          // the write call (0-based) that fails
  int writes = 0;
  bool wrote_after_failure = false;
  bool write_failed = false;
};

bool Write(void* u, const unsigned char* d, std::size_t n) {
  Io& io = *static_cast<Io*>(u);
  if (io.write_failed) io.wrote_after_failure = true;
  if (io.writes++ == io.fail_write_at) {
    io.write_failed = true;
    return false;
  }
  io.out.append(reinterpret_cast<const char*>(d), n);
  return true;
}

bool ReadBack(void* u, std::uint64_t off, unsigned char* dst, std::size_t n) {
  const Bytes& in = *static_cast<Io*>(u)->in;
  if (off > in.size() || n > in.size() - off) return false;
  std::memcpy(dst, in.data() + off, n);
  return true;
}

std::ptrdiff_t ReadAt(void* u, std::uint64_t off, unsigned char* dst, std::size_t n) {
  const Io& io = *static_cast<Io*>(u);
  if (off == io.fail_read_at) return -1;
  const Bytes& in = *io.in;
  if (off >= in.size()) return 0;
  n = std::min<std::size_t>(n, in.size() - off);
  std::memcpy(dst, in.data() + off, n);
  return static_cast<std::ptrdiff_t>(n);
}

std::string Reference(const Bytes& in, ConvertOptions opt) {
  opt.kernel = Kernel::Scalar;
  return trolvane::ConvertBuffer(in, opt);
}

// Runs a pipeline over in; returns Run's result and the output in io.
// With the default memory bound there are 2 * workers + 2 slots; small bounds
// give two, so that the workers wait for the writer.
bool RunPipeline(Io& io, const ConvertOptions& opt, unsigned workers, std::size_t chunk, bool read_back = true,
                 std::size_t memory = trolvane::PipelineLimits{}.memory) {
  trolvane::Sink sink;
  sink.write = Write;
  sink.read_back = read_back ? ReadBack : nullptr;
  sink.user = &io;
  trolvane::Source src;
  src.read_at = ReadAt;
  src.user = &io;
  trolvane::PipelineLimits lim;
  lim.chunk = chunk;
  lim.memory = memory;
  trolvane::Pipeline pipe(opt, sink, src, workers, lim);
  std::vector<std::thread> ts;
  for (unsigned i = 0; i < workers; ++i) ts.emplace_back([&] { pipe.Work(); });
  const bool ok = pipe.Run();
  for (auto& t : ts) t.join();
  return ok;
}

// Random bytes of one of several mixes: all values; text with fields now
// and then; mostly short fields; runs of text, field bodies (digits, or
// nibbles above 9) and 0x00 padding.
Bytes RandomInput(std::mt19937& rng, std::size_t n, int mix) {
  Bytes v;
  std::uniform_int_distribution<int> byte(0, 255);
  while (v.size() < n) {
    const int r = byte(rng);
    switch (mix) {
      case 0: v.push_back(static_cast<unsigned char>(r)); break;
      case 1: v.push_back(static_cast<unsigned char>(r < 20 ? r % 16 : 0x40 + byte(rng) % 0xC0)); break;
      case 2: v.push_back(static_cast<unsigned char>(r < 80 ? r % 16 : r < 160 ? byte(rng) % 0xA0 : 0xC1 + r % 9)); break;
      default: {
        const int len = 1 + byte(rng) % 150, kind = r % 5;
        for (int j = 0; j < len; ++j)
          v.push_back(static_cast<unsigned char>(kind == 0   ? 0x40 + byte(rng) % 0xC0
                                                 : kind == 1 ? (byte(rng) % 10) << 4 | byte(rng) % 10
                                                 : kind == 2 ? 0xA0 + byte(rng) % 0x60
                                                 : kind == 3 ? 0x00
                                                             : 0x4B));
      }
    }
  }
  v.resize(n);
  return v;
}

class ChunksTest : public ::testing::TestWithParam<Kernel> {};

TEST_P(ChunksTest, RandomInputsAndChunkSizesMatchScalar) {
  std::mt19937 rng(1312);
  const std::uint32_t reclens[] = {0, 1, 3, 155, 64, 7};
  const std::size_t chunks[] = {1, 2, 3, 5, 16, 33, 64, 100, 257, 4096};
  for (int iter = 0; iter < 120; ++iter) {
    const bool big = iter % 30 == 0;
    const Bytes in = RandomInput(rng, big ? 200000 : rng() % 3000, iter % 4);
    ConvertOptions opt;
    opt.byte_max = reclens[iter % 6];
    opt.CharNULL = iter % 3 == 0 ? ' ' : '\0';
    opt.kernel = GetParam();
    const std::string ref = Reference(in, opt);
    const std::size_t chunk = big ? std::size_t{1000} << (iter / 30) : chunks[iter % 10];
    for (unsigned workers : {0u, 3u}) {
      Io io{&in, {}};
      ASSERT_TRUE(RunPipeline(io, opt, workers, chunk, iter % 2 == 0));
      ASSERT_EQ(io.out, ref) << "iter " << iter << " chunk " << chunk << " workers " << workers;
    }
  }
}

// Every chunk size from 1 to 70 over an input with fields of many lengths,
// so that every field is cut at every place and many chunks hold no closer.
TEST_P(ChunksTest, EveryChunkSize) {
  Bytes in;
  for (int len : {1, 2, 3, 15, 16, 17, 33, 40, 65, 130}) {
    in.insert(in.end(), 9, 0xC1);
    in.push_back(0x00);
    for (int j = 1; j < len - 1; ++j) in.push_back(static_cast<unsigned char>(j % 3 ? 0x00 : 0xA7));
    in.push_back(len > 1 ? 0x5D : 0x0C);
  }
  in.push_back(0x03);  // a field left open at the end: written as text
  in.push_back(0xC4);
  for (std::uint32_t reclen : {0u, 4u, 155u}) {
    ConvertOptions opt;
    opt.byte_max = reclen;
    opt.kernel = GetParam();
    const std::string ref = Reference(in, opt);
    for (std::size_t chunk = 1; chunk <= 70; ++chunk) {
      Io io{&in, {}};
      ASSERT_TRUE(RunPipeline(io, opt, 2, chunk, true, 1));
      ASSERT_EQ(io.out, ref) << "chunk " << chunk << " reclen " << reclen;
    }
  }
}

// A field from the first byte to the last, past what the converter holds
// (read back), and the same one left open (written as text); with and
// without read back, chunks far smaller than the field.
TEST_P(ChunksTest, FieldSpanningTheWholeInput) {
  for (bool closes : {true, false}) {
    Bytes in(1536 * 1024, 0x00);
    for (std::size_t i = 1; i < in.size(); i += 97) in[i] = 0x45;
    if (closes) in.back() = 0x3C;
    ConvertOptions opt;
    opt.byte_max = 155;
    opt.kernel = GetParam();
    const std::string ref = Reference(in, opt);
    for (bool rb : {true, false}) {
      for (std::size_t chunk : {std::size_t{4096}, std::size_t{300000}}) {
        Io io{&in, {}};
        ASSERT_TRUE(RunPipeline(io, opt, 3, chunk, rb));
        ASSERT_EQ(io.out, ref) << "closes " << closes << " read back " << rb << " chunk " << chunk;
      }
    }
  }
}

// The chunk API by hand: a chunk without a closing byte is all head, and a
// head's text goes in front of the tail's in the same buffer.
TEST(Chunks, HeadAndTail) {
  const Bytes in = {0xC1, 0x01, 0x2C, 0xC2, 0x00, 0x12};
  ConvertOptions opt;
  opt.byte_max = 4;
  Bytes out(trolvane::detail::ChunkOutputCapacity(in.size(), opt));
  const trolvane::detail::ChunkResult r = trolvane::detail::ConvertChunk(in, 0, opt, out.data());
  EXPECT_EQ(r.head, 3u);  // C1 01 2C: 2C closes
  EXPECT_TRUE(r.open);
  EXPECT_EQ(r.field_at, 4u);
  const Bytes none = {0xC1, 0x00, 0x12};
  EXPECT_EQ(trolvane::detail::ConvertChunk(none, 0, opt, out.data()).head, none.size());

  Io io{&in, {}};
  trolvane::Sink sink;
  sink.write = Write;
  sink.user = &io;
  trolvane::Converter cv(opt, sink);
  std::span<const unsigned char> ready;
  ASSERT_TRUE(trolvane::detail::Stitch(cv, in, r, out.data(), &ready));
  EXPECT_EQ(std::string(ready.begin(), ready.end()), "A+012B\n");
  EXPECT_EQ(cv.offset(), in.size());
  ASSERT_TRUE(cv.Finish());
  EXPECT_EQ(io.out, std::string("\0\x12", 2));  // the open field, as text
}

// A read failing at a chunk, and a sink failing at each of its first calls:
// Run reports it, nothing is written after a failed write, and what was
// written is the reference's beginning.
TEST(Chunks, Failures) {
  std::mt19937 rng(5);
  const Bytes in = RandomInput(rng, 100000, 3);
  ConvertOptions opt;
  opt.byte_max = 155;
  const std::string ref = Reference(in, opt);
  for (unsigned workers : {0u, 4u}) {
    Io io{&in, {}};
    io.fail_read_at = 7 * 1000;
    EXPECT_FALSE(RunPipeline(io, opt, workers, 1000));
    EXPECT_EQ(ref.compare(0, io.out.size(), io.out), 0);
    for (int at = 0; at < 5; ++at) {
      Io w{&in, {}};
      w.fail_write_at = at;
      EXPECT_FALSE(RunPipeline(w, opt, workers, 1000));
      EXPECT_FALSE(w.wrote_after_failure);
      EXPECT_EQ(ref.compare(0, w.out.size(), w.out), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, ChunksTest, ::testing::ValuesIn(trolvane::AvailableKernels()),
                         [](const auto& info) { return std::string(trolvane::KernelName(info.param)); });

}  // namespace
