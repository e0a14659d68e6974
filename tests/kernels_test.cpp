// Every kernel this machine has against the scalar reference: the same bytes,
// handed to the sink in the same pieces, on random data with many field
// boundaries, every block split near vector widths and field ends, record
// lengths 1, 2, 3 and 155, both fill characters, fields at the hold limit and
// failing sinks.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "trolvane/decode.h"

namespace {

using Bytes = std::vector<unsigned char>;
using trolvane::ConvertOptions;
using trolvane::Converter;
using trolvane::Kernel;

// What a run gave: the output, the size of each write call, the results and
// the number of read backs. Runs with different cuts compare without feeds.
struct Outcome {
  std::string out;
  std::vector<std::size_t> writes;
  bool finish = false;
  int reads = 0;
  std::vector<bool> feeds;
  bool operator==(const Outcome& o) const {
    return out == o.out && writes == o.writes && finish == o.finish && reads == o.reads;
  }
  friend void PrintTo(const Outcome& r, std::ostream* os) {
    *os << r.out.size() << " bytes in " << r.writes.size() << " writes, finish " << r.finish
        << ", " << r.reads << " read backs";
  }
};

struct Io {
  const Bytes* in;
  Outcome* run;
  int fail_write_at;  // the write call (0-based) that fails, -1 none
};

// Feeds in cut at the given offsets (ascending), then finishes.
Outcome Convert(const Bytes& in, ConvertOptions opt, Kernel k, const std::vector<std::size_t>& cuts,
            bool read_back = true, int fail_write_at = -1) {
  Outcome run;
  Io io{&in, &run, fail_write_at};
  trolvane::Sink sink;
  sink.user = &io;
  sink.write = [](void* u, const unsigned char* d, std::size_t n) {
    Io& io = *static_cast<Io*>(u);
    if (static_cast<int>(io.run->writes.size()) == io.fail_write_at) {
      io.run->writes.push_back(0);
      return false;
    }
    io.run->writes.push_back(n);
    io.run->out.append(reinterpret_cast<const char*>(d), n);
    return true;
  };
  if (read_back)
    sink.read_back = [](void* u, std::uint64_t off, unsigned char* dst, std::size_t n) {
      Io& io = *static_cast<Io*>(u);
      ++io.run->reads;
      if (off > io.in->size() || n > io.in->size() - off) return false;
      std::memcpy(dst, io.in->data() + off, n);
      return true;
    };
  opt.kernel = k;
  Converter cv(opt, sink);
  EXPECT_EQ(cv.kernel(), k);
  std::size_t at = 0;
  for (std::size_t c : cuts) {
    run.feeds.push_back(cv.Feed({in.data() + at, c - at}));
    at = c;
  }
  run.feeds.push_back(cv.Feed({in.data() + at, in.size() - at}));
  run.finish = cv.Finish();
  return run;
}

// Random bytes of one of several mixes: all values; text with fields opened
// now and then; mostly field bytes (many short fields); long runs of one kind.
Bytes RandomInput(std::mt19937& rng, std::size_t n, int mix) {
  Bytes v(n);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t i = 0; i < n; ++i) {
    const int r = byte(rng);
    switch (mix) {
      case 0: v[i] = static_cast<unsigned char>(r); break;
      case 1: v[i] = static_cast<unsigned char>(r < 20 ? r % 16 : 0x40 + byte(rng) % 0xC0); break;
      case 2: v[i] = static_cast<unsigned char>(r < 80 ? r % 16 : r < 160 ? byte(rng) % 0xA0 : 0xC1 + r % 9); break;
      default: {
        // Runs of 1 to 100 bytes that are all text, all field bodies, or all closers.
        const int len = 1 + r % 100, kind = byte(rng) % 3;
        for (int j = 0; j < len && i < n; ++j, ++i)
          v[i] = static_cast<unsigned char>(kind == 0 ? 0x40 + byte(rng) % 0xC0
                                            : kind == 1 ? (byte(rng) % 10) << 4 | byte(rng) % 10
                                                        : 0x0C);
        --i;
      }
    }
  }
  return v;
}

class KernelsTest : public ::testing::TestWithParam<Kernel> {};

TEST_P(KernelsTest, RandomDataAndSplitsMatchScalar) {
  std::mt19937 rng(20240601);
  const std::uint32_t reclens[] = {0, 1, 2, 3, 155, 7, 64, 65};
  for (int iter = 0; iter < 400; ++iter) {
    const std::size_t n = iter % 50 == 0 ? 600000 : rng() % 2000;
    const Bytes in = RandomInput(rng, n, iter % 4);
    ConvertOptions opt;
    opt.byte_max = reclens[iter % 8];
    opt.CharNULL = iter % 3 == 0 ? ' ' : '\0';
    std::vector<std::size_t> cuts;
    for (std::size_t c = 0; n > 0 && c < n; c += 1 + rng() % (iter % 5 == 0 ? 3 : 300)) cuts.push_back(c);
    const Outcome ref = Convert(in, opt, Kernel::Scalar, {});
    ASSERT_EQ(Convert(in, opt, GetParam(), {}), ref) << "iter " << iter;
    ASSERT_EQ(Convert(in, opt, GetParam(), cuts), ref) << "iter " << iter << " split";
    ASSERT_EQ(Convert(in, opt, GetParam(), {}, false), Convert(in, opt, Kernel::Scalar, {}, false))
        << "iter " << iter << " no read back";
  }
}

// One cut at every offset of an input whose fields end near the 16, 32 and
// 64-byte vector widths, and two cuts around each of those offsets.
TEST_P(KernelsTest, EveryCutNearBoundaries) {
  Bytes in;
  const unsigned char text[] = {0xC1, 0x40, 0x81, 0xF5, 0x4B, 0x6B};
  for (int len : {1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 3}) {
    for (int j = 0; j < 61 - len % 7; ++j) in.push_back(text[j % 6]);
    in.push_back(0x00);
    for (int j = 1; j < len - 1; ++j) in.push_back(static_cast<unsigned char>(0x12 + 0x11 * (j % 8)));
    if (len > 1) in.push_back(0x3D);
    else in.back() = 0x0C;
  }
  in.push_back(0x01);  // a field left open at the end
  in.push_back(0x23);
  for (std::uint32_t reclen : {0u, 1u, 3u, 155u}) {
    for (unsigned char fill : {'\0', ' '}) {
      ConvertOptions opt;
      opt.byte_max = reclen;
      opt.CharNULL = fill;
      const Outcome ref = Convert(in, opt, Kernel::Scalar, {});
      for (std::size_t c = 0; c <= in.size(); ++c) {
        ASSERT_EQ(Convert(in, opt, GetParam(), {c}), ref) << "cut " << c << " reclen " << reclen;
        if (c >= 1 && c + 1 <= in.size()) {
          ASSERT_EQ(Convert(in, opt, GetParam(), {c - 1, c + 1}), ref) << "cuts around " << c;
        }
      }
    }
  }
}

// Fields of every length up to 600 bytes (past the vector and pair renders),
// whole and cut at every place inside.
TEST_P(KernelsTest, FieldLengths) {
  for (std::size_t len = 1; len <= 600; len += len < 70 ? 1 : 53) {
    Bytes in = {0xC1, 0xC2};
    in.push_back(len == 1 ? 0x0D : 0x00);
    for (std::size_t j = 1; j + 1 < len; ++j) in.push_back(static_cast<unsigned char>((j * 37) % 0xA0 | 0x01));
    for (std::size_t j = 1; j + 1 < len; ++j)
      if ((in[2 + j] >> 4) <= 9 && (in[2 + j] & 15) >= 10) in[2 + j] = 0x19;  // no early close
    if (len > 1) in.push_back(0x9F);
    in.push_back(0xC3);
    ConvertOptions opt;
    opt.byte_max = 155;
    const Outcome ref = Convert(in, opt, Kernel::Scalar, {});
    EXPECT_EQ(ref.out.size(), 2 + 2 * len + 1 + in.size() / 155) << len;
    for (std::size_t c = 0; c <= in.size(); c += len < 70 ? 1 : 7)
      ASSERT_EQ(Convert(in, opt, GetParam(), {c}), ref) << "len " << len << " cut " << c;
  }
}

// A field of every length up to 66 at every offset up to 130 from the start
// of a text run: fields that end on, or cross, the edges of 64-byte windows
// and record boundaries, followed by a second field right after it or one
// text byte later.
TEST_P(KernelsTest, FieldsAtWindowEdges) {
  for (std::size_t len = 1; len <= 66; ++len) {
    for (std::size_t at = 0; at <= 130; ++at) {
      Bytes in(at, 0xC1);
      in.push_back(len == 1 ? 0x0B : 0x01);
      for (std::size_t j = 1; j + 1 < len; ++j) in.push_back(static_cast<unsigned char>(0x10 * (j % 10) + j % 10));
      if (len > 1) in.push_back(at % 2 ? 0x5D : 0x0E);
      if (at % 3 == 0) in.push_back(0x40);
      in.push_back(0x07);
      in.push_back(0x9C);
      in.insert(in.end(), 70, 0x81);
      ConvertOptions opt;
      opt.byte_max = at % 4 == 0 ? 0 : at % 4 == 1 ? 155 : 64 + static_cast<std::uint32_t>(len);
      const Outcome ref = Convert(in, opt, Kernel::Scalar, {});
      ASSERT_EQ(Convert(in, opt, GetParam(), {}), ref) << "len " << len << " at " << at;
      ASSERT_EQ(Convert(in, opt, GetParam(), {at + 1}), ref) << "len " << len << " at " << at << " cut";
    }
  }
}

// Fields just under, at and over the 1 MiB hold limit, closing in the same
// block or later, with and without read back; and an open one at the end.
TEST_P(KernelsTest, FieldsAroundHoldLimit) {
  constexpr std::size_t kHold = 1024 * 1024;
  for (std::size_t len : {kHold - 1, kHold, kHold + 1, kHold + 70}) {
    for (bool closes : {true, false}) {
      Bytes in(len + 3, 0x45);
      in[0] = 0xC1;
      in[1] = 0x00;
      if (closes) in[len] = 0x1C;
      in[len + 1] = 0xC2;
      in[len + 2] = 0x00;
      ConvertOptions opt;
      opt.byte_max = 155;
      for (bool rb : {true, false}) {
        const Outcome ref = Convert(in, opt, Kernel::Scalar, {}, rb);
        for (std::vector<std::size_t> cuts : std::vector<std::vector<std::size_t>>{
                 {}, {1}, {2}, {len - 1}, {len}, {len + 1}, {1 << 20, (1 << 20) + 1}, {4096, 600000}}) {
          ASSERT_EQ(Convert(in, opt, GetParam(), cuts, rb), ref)
              << "len " << len << " closes " << closes << " read back " << rb;
        }
      }
    }
  }
}

// A sink failing at each of the first write calls: the same pieces before it,
// the same results after it, and no read back once it failed.
TEST_P(KernelsTest, FailingWriteAtEachCall) {
  std::mt19937 rng(7);
  Bytes in = RandomInput(rng, 900000, 2);
  in.insert(in.begin() + 300000, 1100000, 0x55);  // a field read back after the failure
  in[299999] = 0x00;
  ConvertOptions opt;
  opt.byte_max = 155;
  const std::vector<std::size_t> cuts = {100000, 250000, 700000, 1500000};
  for (int at = 0; at < 6; ++at) {
    const Outcome ref = Convert(in, opt, Kernel::Scalar, cuts, true, at);
    const Outcome got = Convert(in, opt, GetParam(), cuts, true, at);
    ASSERT_EQ(got, ref) << "fail at " << at;
    EXPECT_EQ(got.feeds, ref.feeds) << "fail at " << at;
    EXPECT_FALSE(got.finish);
    EXPECT_EQ(got.writes.size(), static_cast<std::size_t>(at) + 1);
  }
}

// A sink that lends its buffers (two or three in turn, as a writer thread
// would): the same bytes as the scalar reference with the converter's own
// buffer; each write hands over the start of a lent buffer, full but for the
// last; and the bytes handed over are spoilt at once, as a writer that still
// holds them may read them while the converter goes on in the next buffer.
TEST_P(KernelsTest, LentBuffersMatchScalar) {
  struct Lender {
    std::vector<std::vector<unsigned char>> bufs;
    std::size_t next = 0;
    std::string out;
    std::vector<std::size_t> sizes;
    bool wrong_start = false;
    unsigned char* lent = nullptr;
  };
  std::mt19937 rng(99);
  for (int iter = 0; iter < 60; ++iter) {
    const Bytes in = RandomInput(rng, iter % 10 == 0 ? 300000 : rng() % 20000, iter % 4);
    ConvertOptions opt;
    opt.byte_max = iter % 3 == 0 ? 0 : iter % 3 == 1 ? 155 : 1;
    const std::string ref = Convert(in, opt, Kernel::Scalar, {}).out;
    // Buffers smaller than what one step of a fast kernel writes, too.
    const std::size_t size = iter % 5 == 4 ? 1 + iter % 3 * 7 : iter % 2 ? 1000 : 65536;
    Lender l;
    l.bufs.assign(2 + iter % 2, std::vector<unsigned char>(size + trolvane::kSinkBufferSlack));
    trolvane::Sink sink;
    sink.user = &l;
    sink.buffer_size = size;
    sink.buffer = [](void* u) {
      Lender& l = *static_cast<Lender*>(u);
      l.lent = l.bufs[l.next++ % l.bufs.size()].data();
      return l.lent;
    };
    sink.write = [](void* u, const unsigned char* d, std::size_t n) {
      Lender& l = *static_cast<Lender*>(u);
      if (d != l.lent) l.wrong_start = true;
      l.sizes.push_back(n);
      l.out.append(reinterpret_cast<const char*>(d), n);
      std::memset(const_cast<unsigned char*>(d), 0xEE, n);
      return true;
    };
    opt.kernel = GetParam();
    Converter cv(opt, sink);
    std::size_t at = 0;
    while (at < in.size()) {
      const std::size_t n = std::min<std::size_t>(in.size() - at, 1 + rng() % 70000);
      ASSERT_TRUE(cv.Feed({in.data() + at, n}));
      at += n;
    }
    ASSERT_TRUE(cv.Finish());
    ASSERT_EQ(l.out, ref) << "iter " << iter;
    EXPECT_FALSE(l.wrong_start);
    for (std::size_t i = 0; i + 1 < l.sizes.size(); ++i) ASSERT_EQ(l.sizes[i], size) << "write " << i;
  }
}

// Small lent buffers and a sink that fails: the output accepted before the
// failure is a prefix of the reference, and the converter reports it.
TEST_P(KernelsTest, FailingSinkWithSmallLentBuffers) {
  struct Lender {
    std::vector<std::vector<unsigned char>> bufs;
    std::size_t next = 0, writes = 0, fail_at = 0;
    std::string out;
  };
  std::mt19937 rng(7);
  for (int iter = 0; iter < 24; ++iter) {
    const Bytes in = RandomInput(rng, 5000 + rng() % 20000, iter % 4);
    ConvertOptions opt;
    opt.byte_max = iter % 2 ? 155 : 0;
    const std::string ref = Convert(in, opt, Kernel::Scalar, {}).out;
    const std::size_t size = iter % 3 == 0 ? 1 : iter % 3 == 1 ? 8 : 100;
    Lender l;
    l.fail_at = 1 + iter % 6;
    l.bufs.assign(2, std::vector<unsigned char>(size + trolvane::kSinkBufferSlack));
    trolvane::Sink sink;
    sink.user = &l;
    sink.buffer_size = size;
    sink.buffer = [](void* u) {
      Lender& l = *static_cast<Lender*>(u);
      return l.bufs[l.next++ % l.bufs.size()].data();
    };
    sink.write = [](void* u, const unsigned char* d, std::size_t n) {
      Lender& l = *static_cast<Lender*>(u);
      if (++l.writes == l.fail_at) return false;
      l.out.append(reinterpret_cast<const char*>(d), n);
      return true;
    };
    opt.kernel = GetParam();
    Converter cv(opt, sink);
    bool fed = true;
    for (std::size_t at = 0; at < in.size(); at += 3000)
      fed = cv.Feed({in.data() + at, std::min<std::size_t>(3000, in.size() - at)}) && fed;
    EXPECT_FALSE(fed) << "iter " << iter;
    EXPECT_FALSE(cv.Finish()) << "iter " << iter;
    EXPECT_EQ(l.writes, l.fail_at) << "iter " << iter;
    EXPECT_EQ(ref.compare(0, l.out.size(), l.out), 0) << "iter " << iter;
    EXPECT_EQ(l.out.size(), (l.fail_at - 1) * size) << "iter " << iter;
  }
}

INSTANTIATE_TEST_SUITE_P(All, KernelsTest, ::testing::ValuesIn(trolvane::AvailableKernels()),
                         [](const auto& info) { return std::string(trolvane::KernelName(info.param)); });

TEST(Kernels, AvailableStartsWithScalarAndSwar) {
  const std::vector<Kernel> ks = trolvane::AvailableKernels();
  ASSERT_GE(ks.size(), 2u);
  EXPECT_EQ(ks[0], Kernel::Scalar);
  EXPECT_EQ(ks[1], Kernel::Swar);
  ConvertOptions opt;
  trolvane::Sink sink;
  sink.write = [](void*, const unsigned char*, std::size_t) { return true; };
  EXPECT_EQ(Converter(opt, sink).kernel(), ks.back());
}

}  // namespace
