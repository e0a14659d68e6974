// The streaming converter: the byte loop's cases, the mended faults, block
// splits, fields beyond the hold limit and failing sink calls. Every test runs
// on every kernel this machine has.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "trolvane/decode.h"

namespace trolvane {
// Test names and messages show the kernel by name.
void PrintTo(Kernel k, std::ostream* os) { *os << KernelName(k); }
}  // namespace trolvane

namespace {

using Bytes = std::vector<unsigned char>;
using trolvane::ConvertOptions;
using trolvane::Converter;
using trolvane::Kernel;
using trolvane::Sink;

// Larger than the converter's hold limit for one open field (1 MiB).
constexpr std::size_t kOverHold = 1024 * 1024 + 3;

// A sink that collects the output, reads back from a copy of the input, and
// can be told to fail.
struct MemSink {
  Bytes in;
  std::string out;
  int writes = 0, reads = 0;
  int fail_write_at = -1;  // the write call (0-based) from which writes fail
  bool fail_read = false;

  Sink Make(bool can_read_back = true) {
    Sink s;
    s.user = this;
    s.write = [](void* u, const unsigned char* d, std::size_t n) {
      auto& m = *static_cast<MemSink*>(u);
      if (m.fail_write_at >= 0 && m.writes++ >= m.fail_write_at) return false;
      if (m.fail_write_at < 0) ++m.writes;
      m.out.append(reinterpret_cast<const char*>(d), n);
      return true;
    };
    if (can_read_back)
      s.read_back = [](void* u, std::uint64_t off, unsigned char* dst, std::size_t n) {
        auto& m = *static_cast<MemSink*>(u);
        ++m.reads;
        if (m.fail_read || off > m.in.size() || n > m.in.size() - off) return false;
        std::memcpy(dst, m.in.data() + off, n);
        return true;
      };
    return s;
  }
};

// An independent model of the byte loop with the mended rules, for random
// inputs: text through the table, fields rendered on their own, record line
// feeds, and an open field at the end written as text.
std::string Reference(const Bytes& in, std::uint32_t byte_max, unsigned char CharNULL) {
  auto text = [&](unsigned char b) {
    const unsigned char x = trolvane::TrolvaneToAscii(b);
    return static_cast<char>(x == 0 ? CharNULL : x);
  };
  auto digit = [](unsigned n) { return n <= 9 ? static_cast<char>('0' + n) : '?'; };
  std::string out;
  Bytes pack;
  bool comp3 = false;
  std::uint32_t count = 0;
  for (unsigned char a : in) {
    if (!comp3 && (a >> 4) == 0) comp3 = true;
    if (!comp3) {
      out += text(a);
    } else {
      pack.push_back(a);
      if ((a >> 4) <= 9 && (a & 0x0F) >= 0x0A) {
        const unsigned s = a & 0x0F;
        out += (s == 0xA || s == 0xC || s == 0xF) ? '+' : '-';
        for (std::size_t i = 0; i < pack.size(); ++i) {
          out += digit(pack[i] >> 4);
          if (i + 1 < pack.size()) out += digit(pack[i] & 0x0F);
        }
        pack.clear();
        comp3 = false;
      }
    }
    if (byte_max != 0 && ++count >= byte_max) {
      count = 0;
      out += '\n';
    }
  }
  for (unsigned char b : pack) out += text(b);
  return out;
}

class ConverterTest : public ::testing::TestWithParam<Kernel> {
 protected:
  ConvertOptions Options(std::uint32_t byte_max = 0, unsigned char CharNULL = 0) const {
    ConvertOptions o;
    o.byte_max = byte_max;
    o.CharNULL = CharNULL;
    o.kernel = GetParam();
    return o;
  }

  // Feeds in through a Converter in blocks cut at the given sizes (0 allowed),
  // the rest in one block; checks that every call succeeds.
  std::string FeedSplit(MemSink& m, const ConvertOptions& o, const std::vector<std::size_t>& cuts,
                        bool can_read_back = true) {
    Converter cv(o, m.Make(can_read_back));
    std::size_t pos = 0;
    for (std::size_t n : cuts) {
      n = std::min(n, m.in.size() - pos);
      EXPECT_TRUE(cv.Feed({m.in.data() + pos, n}));
      pos += n;
    }
    EXPECT_TRUE(cv.Feed({m.in.data() + pos, m.in.size() - pos}));
    EXPECT_TRUE(cv.Finish());
    return m.out;
  }
};

struct LoopCase {
  const char* what;
  Bytes in;
  std::uint32_t byte_max;
  unsigned char CharNULL;
  std::string out;
};

const LoopCase kLoop[] = {
    {"records of 3", {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7}, 3, ' ', "ABC\nDEF\nG"},
    {"no record length", {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7}, 0, 0, "ABCDEFG"},
    {"RECLEN -5", {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7}, 4294967291u, ' ', "ABCDEFG"},
    {"record ends on the last byte", {0xC1, 0xC2}, 2, ' ', "AB\n"},
    {"records of 1", {0xC1, 0x00, 0x0C, 0xC2}, 1, ' ', "A\n\n+000\nB\n"},
    {"fields and records of 4", {0xC1, 0x00, 0x12, 0x3C, 0xC2, 0xC3, 0x0D, 0xC4}, 4, ' ',
     "A+00123\nBC-0D\n"},
    {"one-byte fields", {0x25, 0x15, 0x0D, 0x0A}, 0, 0, "%\x15-0+0"},
    {"0A..0F each a whole field", {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}, 0, 0, "+0-0+0-0-0+0"},
    {"sign E is minus", {0x00, 0x0E}, 0, 0, "-000"},
    {"field needs a zero high nibble to open", {0x12, 0x3C}, 0, 0, "\x12<"},
    {"FF is text", {0xFF, 0xC1}, 0, 0, ".A"},
    {"blank, letter and digit inside a field", {0x00, 0x40, 0xC1, 0xF1, 0x4B, 0x4B}, 0, 0,
     "-0040?1?14."},
    {"line feed inside a field comes first", {0x00, 0x12, 0x3C}, 2, ' ', "\n+00123"},
    {"field closing on the record end", {0x00, 0x3C, 0xC1}, 2, ' ', "+003\nA"},
    {"empty input", {}, 3, ' ', ""},
    // Each field on its own: no digits or terminator of an earlier field.
    {"fields do not mix", {0x01, 0x23, 0x45, 0x6C, 0x05, 0xA2, 0x3C, 0x01, 0x2C, 0x01, 0xFF, 0x3C},
     0, 0, "+0123456+05?23+012+01??3"},
    // A field open at the end is written as text, 0x00 as CharNULL, after the
    // line feeds of the records it spans.
    {"open field at end", {0xC1, 0x05, 0xC2}, 0, 0, "A\x05" "B"},
    {"open field at end, RECLEN given", {0xC1, 0x05, 0xC2}, 7, ' ', "A\x05" "B"},
    {"open field with 00, blank fill", {0xC1, 0x00, 0xC2}, 0, ' ', "A B"},
    {"open field with 00, NUL fill", {0xC1, 0x00, 0xC2}, 0, 0, std::string("A\0B", 3)},
    {"open field across records", {0xC1, 0x05, 0xC2, 0xC3}, 2, ' ', "A\n\n\x05" "BC"},
    {"open field ending on a record end", {0xC1, 0x05, 0xC2}, 3, ' ', "A\n\x05" "B"},
    {"open field after a closed one", {0x00, 0x1C, 0x00, 0x00, 0x40}, 0, '#', "+001## "},
    // CharNULL reaches the output only through an open field.
    {"fill unused by closed fields", {0x00, 0x0C}, 0, ' ', "+000"},
};

TEST_P(ConverterTest, LoopCases) {
  for (const LoopCase& c : kLoop) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(trolvane::ConvertBuffer(c.in, Options(c.byte_max, c.CharNULL)), c.out);
    EXPECT_EQ(Reference(c.in, c.byte_max, c.CharNULL), c.out) << "the test's own model disagrees";
    // Byte by byte, with an empty block between bytes.
    MemSink m;
    m.in = c.in;
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < c.in.size(); ++i) cuts.insert(cuts.end(), {1, 0});
    EXPECT_EQ(FeedSplit(m, Options(c.byte_max, c.CharNULL), cuts), c.out);
  }
}

// Random input, cut at random points (empty blocks included): the output
// equals the model's and is the same for every split. Even rounds are rich in
// field bytes; odd rounds are long text runs with a rare field, the shape that
// wide kernels speed up.
TEST_P(ConverterTest, RandomSplitsGiveTheSameOutput) {
  std::mt19937 rng(20241220);
  const std::uint32_t lengths[] = {0, 1, 3, 7, 40, 155};
  for (int round = 0; round < 60; ++round) {
    const std::size_t size = rng() % (round < 50 ? 3000 : 700000);
    const bool sparse = round % 2 == 1;
    Bytes in(size);
    for (auto& b : in) {
      if (sparse) {
        b = rng() % 300 == 0 ? static_cast<unsigned char>(rng() % 16)
                             : static_cast<unsigned char>(0x10 + rng() % 0xF0);
        continue;
      }
      switch (rng() % 4) {
        case 0: b = static_cast<unsigned char>(rng() % 16); break;              // opens a field
        case 1: b = static_cast<unsigned char>((rng() % 10) << 4 | (0xA + rng() % 6)); break;  // closes
        default: b = static_cast<unsigned char>(rng()); break;
      }
    }
    const std::uint32_t byte_max = lengths[rng() % 6];
    const unsigned char fill = rng() % 2 ? ' ' : 0;
    const std::string want = Reference(in, byte_max, fill);
    ASSERT_EQ(trolvane::ConvertBuffer(in, Options(byte_max, fill)), want) << "round " << round;
    for (int split = 0; split < 3; ++split) {
      std::vector<std::size_t> cuts;
      for (std::size_t left = size; left > 0;) {
        const std::size_t n = rng() % 5 == 0 ? 0 : std::min<std::size_t>(left, 1 + rng() % (size / 4 + 2));
        cuts.push_back(n);
        left -= n;
      }
      MemSink m;
      m.in = in;
      ASSERT_EQ(FeedSplit(m, Options(byte_max, fill), cuts), want) << "round " << round << " split " << split;
    }
  }
}

// A field longer than the hold limit: spilled and read back when the input can
// be read again, held in memory otherwise; same bytes either way.
TEST_P(ConverterTest, FieldOverHoldLimit) {
  Bytes in(1 + kOverHold + 1, 0x12);
  in.front() = 0x00;
  in.back() = 0x3C;
  in.push_back(0xC1);
  std::string want = "+00";
  for (std::size_t i = 0; i < kOverHold; ++i) want += "12";
  want += "3A";
  const std::vector<std::size_t> cuts = {5, 0, 64 * 1024, 1024 * 1024, 0, 7};

  MemSink spill;
  spill.in = in;
  EXPECT_EQ(FeedSplit(spill, Options(), cuts, true), want);
  EXPECT_GT(spill.reads, 0) << "a field over the hold limit should be read back";

  MemSink held;
  held.in = in;
  EXPECT_EQ(FeedSplit(held, Options(), cuts, false), want);
}

TEST_P(ConverterTest, OpenFieldOverHoldLimitAtEnd) {
  Bytes in(1 + kOverHold, 0x12);
  in.front() = 0x00;
  in.insert(in.begin(), 0xC1);
  const std::string want = "A#" + std::string(kOverHold, '\x12');
  for (bool can_read_back : {true, false}) {
    MemSink m;
    m.in = in;
    EXPECT_EQ(FeedSplit(m, Options(0, '#'), {300000, 0, 300000}, can_read_back), want);
    EXPECT_EQ(m.reads > 0, can_read_back);
  }
}

TEST_P(ConverterTest, FailingReadBackFailsFinish) {
  for (bool closed : {true, false}) {
    Bytes in(1 + kOverHold, 0x12);
    in.front() = 0x00;
    if (closed) in.push_back(0x3C);
    MemSink m;
    m.in = in;
    m.fail_read = true;
    Converter cv(Options(), m.Make());
    cv.Feed(in);
    EXPECT_FALSE(cv.Finish()) << (closed ? "closed field" : "open field");
    EXPECT_GT(m.reads, 0);
  }
}

TEST_P(ConverterTest, FailingWriteFailsFeedAndFinish) {
  // A small output is handed over at Finish, which then fails.
  {
    MemSink m;
    m.fail_write_at = 0;
    Converter cv(Options(), m.Make());
    const Bytes in = {0xC1, 0x00, 0x1C};
    EXPECT_TRUE(cv.Feed(in));
    EXPECT_FALSE(cv.Finish());
    EXPECT_EQ(m.writes, 1);
  }
  // Output is handed over during Feed once enough has gathered: the Feed that
  // meets the failure and every later call fail.
  for (int fail_at : {0, 1}) {
    MemSink m;
    m.fail_write_at = fail_at;
    Converter cv(Options(40), m.Make());
    const Bytes in(1024 * 1024, 0xC1);
    int feeds = 0;
    while (feeds < 64 && cv.Feed(in)) ++feeds;
    ASSERT_LT(feeds, 64) << "64 MiB of output never reached the sink during Feed";
    EXPECT_EQ(m.writes, fail_at + 1) << "write failing from call " << fail_at;
    const int writes = m.writes;
    EXPECT_FALSE(cv.Feed(in));
    EXPECT_FALSE(cv.Finish());
    EXPECT_EQ(m.writes, writes) << "no write after the first failure";
    for (char c : m.out) ASSERT_TRUE(c == 'A' || c == '\n');
  }
}

// A sink that offers a buffer callback but lends no buffer, by a buffer_size
// of 0 or by a null answer at the start: the converter writes from its own
// buffer (over 256 KiB of output, so it is handed over several times), never
// asks again, and gives the bytes of a sink without the callback.
TEST_P(ConverterTest, SinkLendingNoBufferGetsOwnBuffer) {
  struct Lender {
    std::string out;
    std::vector<unsigned char> buf = std::vector<unsigned char>(trolvane::kSinkBufferSlack);
    bool answer = true;
    int asked = 0;
  };
  std::mt19937 rng(31);
  Bytes in(1536 * 1024);
  for (auto& b : in)
    b = rng() % 200 == 0 ? static_cast<unsigned char>(rng() % 16) : static_cast<unsigned char>(0x10 + rng() % 0xF0);
  for (const std::uint32_t byte_max : {0u, 133u}) {
    MemSink plain;
    plain.in = in;
    const std::string want = FeedSplit(plain, Options(byte_max), {});
    ASSERT_GT(want.size(), 3u * 256 * 1024);
    for (const bool answer : {true, false}) {
      SCOPED_TRACE(answer ? "buffer_size 0" : "null answer");
      Lender l;
      l.answer = answer;
      Sink sink;
      sink.user = &l;
      sink.write = [](void* u, const unsigned char* d, std::size_t n) {
        static_cast<Lender*>(u)->out.append(reinterpret_cast<const char*>(d), n);
        return true;
      };
      sink.buffer = [](void* u) {
        Lender& l = *static_cast<Lender*>(u);
        ++l.asked;
        return l.answer ? l.buf.data() : nullptr;
      };
      sink.buffer_size = answer ? 0 : 65536;
      Converter cv(Options(byte_max), sink);
      for (std::size_t at = 0; at < in.size(); at += 100000)
        ASSERT_TRUE(cv.Feed({in.data() + at, std::min<std::size_t>(100000, in.size() - at)}));
      ASSERT_TRUE(cv.Finish());
      EXPECT_EQ(l.out, want) << "byte_max " << byte_max;
      EXPECT_EQ(l.asked, answer ? 0 : 1);
    }
  }
}

TEST_P(ConverterTest, KernelIsResolved) {
  MemSink m;
  Converter cv(Options(), m.Make());
  EXPECT_EQ(cv.kernel(), GetParam());
  Converter best(ConvertOptions{}, m.Make());
  EXPECT_NE(best.kernel(), Kernel::Best);
  const auto ks = trolvane::AvailableKernels();
  EXPECT_EQ(ks.front(), Kernel::Scalar);
  EXPECT_NE(std::find(ks.begin(), ks.end(), best.kernel()), ks.end());
}

INSTANTIATE_TEST_SUITE_P(Kernels, ConverterTest, ::testing::ValuesIn(trolvane::AvailableKernels()),
                         [](const auto& info) { return std::string(trolvane::KernelName(info.param)); });

}  // namespace
