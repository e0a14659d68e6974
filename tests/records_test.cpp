// Record framer: a table of streams and the records they must give, each fed
// whole, a byte at a time and in random blocks (empty ones among them); and
// random files of random records that must come back exactly, however split.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "trolvane/records.h"

namespace {

using trolvane::records::ByteOrder;
using trolvane::records::Format;
using trolvane::records::Framer;
using trolvane::records::Options;
using trolvane::records::Problem;
using trolvane::records::Record;
using Bytes = std::vector<std::uint8_t>;

struct Got {
  Bytes data;
  std::uint64_t number, offset;
  Problem problem;
  std::uint64_t expected, left;
  bool operator==(const Got&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Got& g) {
  os << "{#" << g.number << " @" << g.offset << " " << trolvane::records::Describe(g.problem)
     << " expected " << g.expected << " left " << g.left << " data[" << g.data.size() << "]";
  for (std::size_t i = 0; i < g.data.size() && i < 8; ++i) os << ' ' << int(g.data[i]);
  return os << (g.data.size() > 8 ? " ...}" : "}");
}

// Feeds input in blocks whose sizes come from sizes (cycled; 0 is an empty block).
std::vector<Got> Frame(const Options& o, const Bytes& input, const std::vector<std::size_t>& sizes) {
  Framer f(o);
  std::vector<Got> out;
  Record r;
  auto drain = [&] {
    while (f.Next(r))
      out.push_back({Bytes(r.data.begin(), r.data.end()), r.number, r.offset, r.problem, r.expected, r.left});
  };
  std::size_t at = 0, i = 0;
  // The block is a copy that is overwritten once Next is false, so that a
  // record pointing into a dead block shows.
  Bytes block;
  while (at < input.size()) {
    const std::size_t n = std::min(sizes[i++ % sizes.size()], input.size() - at);
    block.assign(input.begin() + at, input.begin() + at + n);
    f.Feed(block);
    drain();
    std::fill(block.begin(), block.end(), 0xEE);
    at += n;
  }
  f.Finish();
  drain();
  return out;
}

std::vector<std::vector<std::size_t>> Splits(std::size_t size, std::uint32_t seed) {
  std::vector<std::vector<std::size_t>> all = {{size + 1}, {1}, {0, 1, 0, 2}, {3}, {7, 0, 5}};
  std::mt19937 rng(seed);
  for (int k = 0; k < 20; ++k) {
    std::vector<std::size_t> s;
    for (int j = 0; j < 16; ++j) s.push_back(std::uniform_int_distribution<std::size_t>(0, 9)(rng));
    s.push_back(1);
    all.push_back(s);
  }
  return all;
}

Options F(std::uint32_t len, std::uint64_t header = 0, std::uint64_t footer = 0) {
  Options o;
  o.format = Format::F;
  o.record_length = len;
  o.skip_header = header;
  o.skip_footer = footer;
  return o;
}

Options V(Format f = Format::V, ByteOrder order = ByteOrder::Big, std::int32_t adjust = 0,
          std::uint64_t header = 0, std::uint64_t footer = 0) {
  Options o;
  o.format = f;
  o.rdw = order;
  o.rdw_adjust = adjust;
  o.skip_header = header;
  o.skip_footer = footer;
  return o;
}

struct Case {
  const char* name;
  Options options;
  Bytes input;
  std::vector<Got> want;
};

const Problem kOk = Problem::None;

std::vector<Case> Cases() {
  return {
      {"F whole records", F(3), {1, 2, 3, 4, 5, 6},
       {{{1, 2, 3}, 1, 0, kOk, 3, 0}, {{4, 5, 6}, 2, 3, kOk, 3, 0}}},
      {"F empty input", F(3), {}, {}},
      {"F records as long as their first byte says, at most the record length",
       [] {
         Options o = F(4);
         o.length_of = [](std::span<const std::uint8_t> head) { return std::uint64_t{head[0]}; };
         return o;
       }(),
       {2, 9, 1, 3, 7, 7, 6, 1, 1, 1, 3, 5},
       {{{2, 9}, 1, 0, kOk, 2, 0}, {{1}, 2, 2, kOk, 1, 0}, {{3, 7, 7}, 3, 3, kOk, 3, 0},
        {{6, 1, 1, 1}, 4, 6, kOk, 4, 0}, {{3, 5}, 5, 10, Problem::ShortRecord, 3, 0}}},
      {"F short last record", F(3), {1, 2, 3, 4},
       {{{1, 2, 3}, 1, 0, kOk, 3, 0}, {{4}, 2, 3, Problem::ShortRecord, 3, 0}}},
      {"F header and footer", F(2, 3, 2), {9, 9, 9, 1, 2, 3, 4, 8, 8},
       {{{1, 2}, 1, 3, kOk, 2, 0}, {{3, 4}, 2, 5, kOk, 2, 0}}},
      {"F footer cuts the last record", F(2, 0, 1), {1, 2, 3, 8},
       {{{1, 2}, 1, 0, kOk, 2, 0}, {{3}, 2, 2, Problem::ShortRecord, 2, 0}}},
      {"F input shorter than header and footer", F(2, 3, 2), {1, 2, 3, 4},
       {{{}, 1, 0, Problem::HeaderCut, 5, 4}}},
      {"F input exactly header and footer", F(2, 3, 2), {1, 2, 3, 4, 5}, {}},
      {"V big", V(), {0, 6, 0, 0, 1, 2, 0, 5, 0, 0, 3},
       {{{1, 2}, 1, 0, kOk, 2, 0}, {{3}, 2, 6, kOk, 1, 0}}},
      {"V empty record", V(), {0, 4, 0, 0, 0, 5, 0, 0, 7},
       {{{}, 1, 0, kOk, 0, 0}, {{7}, 2, 4, kOk, 1, 0}}},
      // 00 00 40 00 is a 64-byte length in the little form.
      {"V little", V(Format::V, ByteOrder::Little), {0, 0, 6, 0, 1, 2, 0, 0, 5, 0, 3},
       {{{1, 2}, 1, 0, kOk, 2, 0}, {{3}, 2, 6, kOk, 1, 0}}},
      {"V little reads bytes 2-3 low first", V(Format::V, ByteOrder::Little),
       [] { Bytes b = {0, 0, 0x04, 0x01}; b.resize(0x104, 7); return b; }(),
       {{Bytes(0x100, 7), 1, 0, kOk, 0x100, 0}}},
      {"V adjust +4", V(Format::V, ByteOrder::Big, 4), {0, 2, 0, 0, 1, 2, 0, 1, 0, 0, 3},
       {{{1, 2}, 1, 0, kOk, 2, 0}, {{3}, 2, 6, kOk, 1, 0}}},
      {"V RDW 0 stops", V(), {0, 5, 0, 0, 1, 0, 0, 0, 0, 2, 2},
       {{{1}, 1, 0, kOk, 1, 0}, {{}, 2, 5, Problem::RdwZero, 0, 6}}},
      {"V RDW 0 stops even with adjust", V(Format::V, ByteOrder::Big, 4), {0, 0, 0, 0},
       {{{}, 1, 0, Problem::RdwZero, 0, 4}}},
      {"V RDW too short", V(), {0, 3, 0, 0, 1},
       {{{}, 1, 0, Problem::RdwTooShort, 3, 5}}},
      {"V RDW too short after adjust", V(Format::V, ByteOrder::Big, -4), {0, 6, 0, 0, 1, 2},
       {{{}, 1, 0, Problem::RdwTooShort, 2, 6}}},
      {"V RDW past the end", V(), {0, 5, 0, 0, 1, 0, 9, 0, 0, 1, 2},
       {{{1}, 1, 0, kOk, 1, 0}, {{1, 2}, 2, 5, Problem::RdwPastEnd, 5, 0}}},
      {"V input ends in an RDW", V(), {0, 5, 0, 0, 1, 0, 9},
       {{{1}, 1, 0, kOk, 1, 0}, {{}, 2, 5, Problem::RdwCut, 0, 2}}},
      {"V header and footer", V(Format::V, ByteOrder::Big, 0, 2, 3), {7, 7, 0, 5, 0, 0, 1, 8, 8, 8},
       {{{1}, 1, 2, kOk, 1, 0}}},
      {"V footer holds back what looks like a record", V(Format::V, ByteOrder::Big, 0, 0, 5),
       {0, 5, 0, 0, 1, 0, 5, 0, 0, 2}, {{{1}, 1, 0, kOk, 1, 0}}},
      {"VB two blocks", V(Format::VB),
       {0, 13, 0, 0, 0, 5, 0, 0, 1, 0, 4, 0, 0, 0, 9, 0, 0, 0, 5, 0, 0, 2},
       {{{1}, 1, 4, kOk, 1, 0}, {{}, 2, 9, kOk, 0, 0}, {{2}, 3, 17, kOk, 1, 0}}},
      {"VB empty block", V(Format::VB), {0, 4, 0, 0, 0, 9, 0, 0, 0, 5, 0, 0, 3},
       {{{3}, 1, 8, kOk, 1, 0}}},
      {"VB extended BDW", V(Format::VB), {0x80, 0, 0, 9, 0, 5, 0, 0, 6},
       {{{6}, 1, 4, kOk, 1, 0}}},
      {"VB little with extended BDW", V(Format::VB, ByteOrder::Little),
       {9, 0, 0, 0x80, 0, 0, 5, 0, 6, 0, 0, 10, 0, 0, 0, 6, 0, 1, 2},
       {{{6}, 1, 4, kOk, 1, 0}, {{1, 2}, 2, 13, kOk, 2, 0}}},
      {"VB record past its block, framing goes on", V(Format::VB),
       {0, 9, 0, 0, 0, 7, 0, 0, 1, 0, 9, 0, 0, 0, 5, 0, 0, 2},
       {{{1}, 1, 4, Problem::RdwPastBlock, 3, 0}, {{2}, 2, 13, kOk, 1, 0}}},
      {"VB block leaves less than an RDW", V(Format::VB),
       {0, 11, 0, 0, 0, 5, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 5, 0, 0, 2},
       {{{1}, 1, 4, kOk, 1, 0}, {{}, 2, 9, Problem::RdwPastBlock, 0, 0}, {{2}, 3, 15, kOk, 1, 0}}},
      {"VB BDW too short", V(Format::VB), {0, 3, 0, 0, 1, 2},
       {{{}, 1, 0, Problem::BdwTooShort, 3, 6}}},
      {"VB input ends in a BDW", V(Format::VB), {0, 9, 0, 0, 0, 5, 0, 0, 1, 0, 9},
       {{{1}, 1, 4, kOk, 1, 0}, {{}, 2, 9, Problem::BdwCut, 0, 2}}},
      {"VB block past the end after whole records", V(Format::VB), {0, 20, 0, 0, 0, 5, 0, 0, 1},
       {{{1}, 1, 4, kOk, 1, 0}, {{}, 1, 0, Problem::BlockPastEnd, 20, 0}}},
      {"VB block and record past the end: one report", V(Format::VB), {0, 20, 0, 0, 0, 9, 0, 0, 1},
       {{{1}, 1, 4, Problem::RdwPastEnd, 5, 0}}},
  };
}

TEST(Framer, Table) {
  std::uint32_t seed = 1;
  for (const Case& c : Cases()) {
    for (const auto& sizes : Splits(c.input.size(), seed++)) {
      std::string s;
      for (auto n : sizes) s += std::to_string(n) + ' ';
      EXPECT_EQ(Frame(c.options, c.input, sizes), c.want) << c.name << ", blocks " << s;
    }
  }
}

TEST(Framer, NothingAfterAStop) {
  Framer f(V());
  const Bytes in = {0, 0, 0, 0, 0, 6, 0, 0, 1, 2};
  f.Feed(in);
  Record r;
  EXPECT_FALSE(f.Next(r));  // told once the bytes left are known
  f.Feed(in);
  EXPECT_FALSE(f.Next(r));
  f.Finish();
  ASSERT_TRUE(f.Next(r));
  EXPECT_EQ(r.problem, Problem::RdwZero);
  EXPECT_EQ(r.offset, 0u);
  EXPECT_EQ(r.left, 20u);
  EXPECT_FALSE(f.Next(r));
}

// Random files written the way each format lays them out, framed in random
// blocks: every record comes back whole, in order, at its offset.
TEST(Framer, RandomFilesRoundTrip) {
  std::mt19937 rng(20261221);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int round = 0; round < 300; ++round) {
    const Format format = static_cast<Format>(uni(0, 2));
    Options o;
    o.format = format;
    o.rdw = uni(0, 1) ? ByteOrder::Big : ByteOrder::Little;
    o.rdw_adjust = uni(0, 1) ? 4 : 0;
    o.record_length = static_cast<std::uint32_t>(uni(1, 40));
    o.skip_header = static_cast<std::uint64_t>(uni(0, 1) ? uni(0, 50) : 0);
    o.skip_footer = static_cast<std::uint64_t>(uni(0, 1) ? uni(0, 50) : 0);
    const int count = uni(0, 60);
    std::vector<Got> want;
    Bytes file(o.skip_header, 0x11);
    auto rdw = [&](Bytes& out, std::uint32_t len) {  // len includes the header
      if (o.rdw == ByteOrder::Big)
        out.insert(out.end(), {std::uint8_t(len >> 8), std::uint8_t(len), 0, 0});
      else
        out.insert(out.end(), {0, 0, std::uint8_t(len), std::uint8_t(len >> 8)});
    };
    Bytes block;
    std::uint64_t block_at = 0;
    std::vector<std::size_t> pending;  // want[] indices of records in the open block
    auto close_block = [&] {
      if (format != Format::VB || block.empty()) return;
      const std::uint32_t len = static_cast<std::uint32_t>(block.size() + 4);
      Bytes bdw;
      if (uni(0, 3) == 0) {  // extended form
        const std::uint32_t w = 0x80000000u | len;
        if (o.rdw == ByteOrder::Big)
          bdw = {std::uint8_t(w >> 24), std::uint8_t(w >> 16), std::uint8_t(w >> 8), std::uint8_t(w)};
        else
          bdw = {std::uint8_t(w), std::uint8_t(w >> 8), std::uint8_t(w >> 16), std::uint8_t(w >> 24)};
      } else {
        rdw(bdw, len);
      }
      block_at = file.size();
      file.insert(file.end(), bdw.begin(), bdw.end());
      file.insert(file.end(), block.begin(), block.end());
      for (std::size_t i : pending) want[i].offset += block_at + 4;
      pending.clear();
      block.clear();
    };
    for (int i = 0; i < count; ++i) {
      // An RDW length field of 0 always stops, so with +4 a record holds a byte at least.
      const std::size_t n = format == Format::F ? o.record_length
                                                 : static_cast<std::size_t>(uni(o.rdw_adjust ? 1 : 0, 300));
      Bytes data(n);
      for (auto& b : data) b = static_cast<std::uint8_t>(uni(0, 255));
      Got g{data, static_cast<std::uint64_t>(i + 1), 0, Problem::None, n, 0};
      if (format == Format::F) {
        g.offset = file.size();
        file.insert(file.end(), data.begin(), data.end());
      } else {
        Bytes& out = format == Format::V ? file : block;
        g.offset = out.size();
        rdw(out, static_cast<std::uint32_t>(n + 4 - o.rdw_adjust));
        out.insert(out.end(), data.begin(), data.end());
      }
      want.push_back(g);
      if (format == Format::VB) {
        pending.push_back(want.size() - 1);
        if (uni(0, 4) == 0) close_block();
      }
    }
    close_block();
    for (std::uint64_t k = 0; k < o.skip_footer; ++k) file.push_back(0x22);
    for (const auto& sizes : Splits(file.size(), static_cast<std::uint32_t>(round))) {
      const std::vector<Got> got = Frame(o, file, sizes);
      ASSERT_EQ(got.size(), want.size()) << "round " << round << ", last " << (got.empty() ? Got{} : got.back());
      for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], want[i]) << "round " << round << ", record " << i;
    }
  }
}

}  // namespace
