// The record pipeline (run/): every way it reads a stream (a regular F file
// read at offsets by the decoders, V and VB headers walked without the
// framer, the framer on the calling thread) with 1 to 8 threads and blocks
// of 16 bytes up, against the plain way: the framer on the calling thread,
// one thread. The records each stage sees, their numbers and order, the
// malformed records told and the counts must be the same. Also: a stage that
// stops the run, and one that runs out of memory, end it without a hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "trolvane/copybook_run.h"
#include "trolvane/detail/copybook_run.h"

namespace {

namespace run = trolvane::run;
namespace rec = trolvane::records;
using Bytes = std::vector<std::uint8_t>;

// Writes each record as "number:length:bytes\n"; records retired in order.
class EchoStage : public run::Stage {
 public:
  std::size_t Bound(std::size_t size) const override { return 2 * size + 32; }
  void Decode(run::Block& b) override {
    if (throw_at && decoded_++ == throw_at) throw std::bad_alloc();
    for (const run::Block::Item& r : b.records) {
      const auto data = b.record(r);
      std::string line = std::to_string(r.number) + ":" + std::to_string(data.size()) + ":";
      line.append(reinterpret_cast<const char*>(data.data()), data.size());
      line += '\n';
      if (b.out.size() < b.out_len + line.size()) b.out.resize(b.out_len + line.size());
      std::memcpy(b.out.data() + b.out_len, line.data(), line.size());
      b.out_len += line.size();
      if (!data.empty() && data[0] == 0xEE) {  // counted as an invalid field
        ++b.invalid;
        ++b.invalid_records;
        if (b.named.size() < run::kNamedInvalid) b.named.emplace_back(r.number, 0);
      }
    }
  }
  bool Retire(run::Block& b) override {
    out.append(b.out.data(), b.out_len);
    return !stop_after || ++retired_ < stop_after;
  }
  std::string out;
  std::size_t stop_after = 0;      // Retire returns false at this block
  std::atomic<std::size_t> throw_at{0};  // Decode throws bad_alloc at this call (from 1)

 private:
  std::size_t retired_ = 0;
  std::atomic<std::size_t> decoded_{1};
};

class MemorySource : public run::Source {
 public:
  explicit MemorySource(const Bytes& b) : b_(b) {}
  std::ptrdiff_t ReadFull(unsigned char* buf, std::size_t n) override {
    const std::size_t k = std::min(n, b_.size() - at_);
    std::memcpy(buf, b_.data() + at_, k);
    at_ += k;
    return static_cast<std::ptrdiff_t>(k);
  }

 private:
  const Bytes& b_;
  std::size_t at_ = 0;
};

struct Outcome {
  std::string out, malformed;
  std::uint64_t records = 0, bytes = 0, invalid = 0, invalid_records = 0;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> named;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << o.records << " records, " << o.bytes << " bytes, " << o.invalid << " invalid, malformed: "
            << o.malformed << "\n" << o.out.substr(0, 400);
}

constexpr std::uint64_t kAll = ~std::uint64_t(0);

Outcome Through(run::Source& in, const rec::Options& o, unsigned threads, const run::detail::Tuning& t,
                std::uint64_t max_records = kAll) {
  EchoStage stage;
  Outcome got;
  run::Hooks hooks;
  hooks.user = &got.malformed;
  hooks.malformed = [](void* user, const rec::Record& r) {
    *static_cast<std::string*>(user) += std::to_string(r.number) + "@" + std::to_string(r.offset) + " " +
                                        rec::Describe(r.problem) + " " + std::to_string(r.data.size()) + "/" +
                                        std::to_string(r.expected) + " left " + std::to_string(r.left) + "\n";
  };
  const run::Result r = run::detail::DecodeRecords(in, o, threads, stage, hooks, max_records, t);
  EXPECT_FALSE(r.read_failed || r.stopped || r.out_of_memory);
  got.out = std::move(stage.out);
  got.records = r.records;
  got.bytes = r.bytes;
  got.invalid = r.invalid;
  got.invalid_records = r.invalid_records;
  got.named = r.named;
  EXPECT_EQ(r.malformed, static_cast<std::uint64_t>(std::count(got.malformed.begin(), got.malformed.end(), '\n')));
  return got;
}

std::string TempFile(const Bytes& b) {
  char name[] = "/tmp/trolvane_run_testXXXXXX";
  const int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  std::FILE* f = fdopen(fd, "wb");
  if (!b.empty()) {
    EXPECT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
  }
  std::fclose(f);
  return name;
}

// Every way against the plain one, on one stream.
void CheckAllWays(const Bytes& input, const rec::Options& o) {
  MemorySource plain_in(input);
  const Outcome want = Through(plain_in, o, 1, {run::kBlock, false, false});
  const std::string file = TempFile(input);
  for (const std::size_t block : {std::size_t(16), std::size_t(100), std::size_t(4096), run::kBlock})
    for (const unsigned threads : {1u, 2u, 3u, 8u})
      for (const bool positional : {false, true})
        for (const bool scan : {false, true}) {
          SCOPED_TRACE("block " + std::to_string(block) + ", " + std::to_string(threads) + " threads" +
                       (positional ? ", from a file" : ", from a stream") + (scan ? ", walk" : ""));
          Outcome got;
          if (positional) {
            run::FileSource in;
            ASSERT_TRUE(in.Open(file));
            got = Through(in, o, threads, {block, true, scan});
          } else {
            MemorySource in(input);
            got = Through(in, o, threads, {block, false, scan});
          }
          EXPECT_EQ(got, want);
        }
  // At most max_records records: nothing read or framed after them.
  for (const std::uint64_t max : {std::uint64_t(0), std::uint64_t(1), std::uint64_t(37), want.records})
    for (const unsigned threads : {1u, 3u})
      for (const bool positional : {false, true}) {
        SCOPED_TRACE("at most " + std::to_string(max) + " records, " + std::to_string(threads) + " threads" +
                     (positional ? ", from a file" : ", from a stream"));
        MemorySource limited_in(input);
        Outcome limited = Through(limited_in, o, 1, {run::kBlock, false, false}, max);
        run::FileSource file_in;
        ASSERT_TRUE(file_in.Open(file));
        MemorySource mem_in(input);
        run::Source& in = positional ? static_cast<run::Source&>(file_in) : mem_in;
        Outcome got = Through(in, o, threads, {100, positional, true}, max);
        // The bytes read past the last record taken are as many as the last read brought.
        EXPECT_LE(got.bytes, limited.bytes);
        got.bytes = limited.bytes = 0;
        EXPECT_EQ(got, limited);
      }
  std::remove(file.c_str());
}

std::mt19937 rng(20);

Bytes Random(std::size_t n) {
  Bytes b(n);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0xEE : rng());
  return b;
}

void Rdw(Bytes& out, std::size_t length, const rec::Options& o) {  // length with the RDW
  const std::size_t v = length - static_cast<std::size_t>(o.rdw_adjust);
  if (o.rdw == rec::ByteOrder::Big) out.insert(out.end(), {std::uint8_t(v >> 8), std::uint8_t(v), 0, 0});
  else out.insert(out.end(), {0, 0, std::uint8_t(v), std::uint8_t(v >> 8)});
}

Bytes VRecords(std::size_t count, std::size_t max, const rec::Options& o) {
  Bytes out;
  for (std::size_t i = 0; i < count; ++i) {
    const Bytes data = Random(rng() % (max + 1));
    Rdw(out, data.size() + 4, o);
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

Bytes VbBlocks(std::size_t blocks, std::size_t per, std::size_t max, const rec::Options& o, bool extended) {
  Bytes out;
  for (std::size_t k = 0; k < blocks; ++k) {
    const Bytes records = VRecords(rng() % (per + 1), max, o);
    const std::uint32_t len = static_cast<std::uint32_t>(records.size() + 4);
    const std::uint32_t word = extended ? (len | 0x80000000u) : len << 16;
    if (o.rdw == rec::ByteOrder::Big)
      out.insert(out.end(), {std::uint8_t(word >> 24), std::uint8_t(word >> 16), std::uint8_t(word >> 8), std::uint8_t(word)});
    else
      out.insert(out.end(), {std::uint8_t(word), std::uint8_t(word >> 8), std::uint8_t(word >> 16), std::uint8_t(word >> 24)});
    out.insert(out.end(), records.begin(), records.end());
  }
  return out;
}

rec::Options Fixed(std::uint32_t length) {
  rec::Options o;
  o.record_length = length;
  return o;
}

rec::Options Variable(rec::Format f, rec::ByteOrder order = rec::ByteOrder::Big, std::int32_t adjust = 0) {
  rec::Options o;
  o.format = f;
  o.rdw = order;
  o.rdw_adjust = adjust;
  return o;
}

TEST(Pipeline, FixedRecords) {
  for (const std::uint32_t length : {1u, 7u, 200u, 5000u}) {
    SCOPED_TRACE("record length " + std::to_string(length));
    const std::size_t count = length > 1000 ? 20 : 300;
    CheckAllWays({}, Fixed(length));
    CheckAllWays(Random(length * count), Fixed(length));
    CheckAllWays(Random(length * (count + 1) + length / 2 + 1), Fixed(length));  // a short record at the end
  }
  rec::Options o = Fixed(10);  // a header and footer left out
  o.skip_header = 7;
  o.skip_footer = 5;
  CheckAllWays(Random(10 * 500 + 12), o);
  CheckAllWays(Random(9), o);  // shorter than both
}

TEST(Pipeline, VariableRecords) {
  for (const rec::ByteOrder order : {rec::ByteOrder::Big, rec::ByteOrder::Little})
    for (const std::int32_t adjust : {0, 4}) {
      SCOPED_TRACE(std::string(order == rec::ByteOrder::Big ? "big" : "little") + ", adjust " + std::to_string(adjust));
      const rec::Options o = Variable(rec::Format::V, order, adjust);
      CheckAllWays(VRecords(700, 40, o), o);
      CheckAllWays(VRecords(30, 3000, o), o);
      Bytes cut = VRecords(300, 40, o);  // the last record cut by the end
      Rdw(cut, 30, o);
      cut.resize(cut.size() + 11, 0xC1);
      CheckAllWays(cut, o);
      Bytes bad = VRecords(300, 40, o);  // a length of 0 in the middle: the rest is not records
      bad.insert(bad.end(), {0, 0, 0, 0});
      const Bytes more = VRecords(20, 40, o);
      bad.insert(bad.end(), more.begin(), more.end());
      CheckAllWays(bad, o);
      bad.resize(bad.size() - more.size() - 2);  // the input ends inside an RDW
      CheckAllWays(bad, o);
    }
  rec::Options o = Variable(rec::Format::V);  // the framer all along
  o.skip_header = 3;
  Bytes h = {1, 2, 3};
  const Bytes v = VRecords(400, 50, o);
  h.insert(h.end(), v.begin(), v.end());
  CheckAllWays(h, o);
  // Records longer than half a block: the framer from there on.
  CheckAllWays(VRecords(20, 20000, Variable(rec::Format::V)), Variable(rec::Format::V));
}

TEST(Pipeline, BlockedRecords) {
  for (const rec::ByteOrder order : {rec::ByteOrder::Big, rec::ByteOrder::Little})
    for (const bool extended : {false, true}) {
      SCOPED_TRACE(std::string(order == rec::ByteOrder::Big ? "big" : "little") + (extended ? ", extended" : ""));
      const rec::Options o = Variable(rec::Format::VB, order);
      CheckAllWays(VbBlocks(80, 12, 30, o, extended), o);
      Bytes past = VbBlocks(40, 12, 30, o, extended);  // a record past its block's end
      Bytes tail = VbBlocks(1, 5, 30, o, extended);
      tail.insert(tail.end() - 2, {0, 0});             // the block is 2 bytes short of its records
      past.insert(past.end(), tail.begin(), tail.end());
      const Bytes after = VbBlocks(10, 12, 30, o, extended);
      past.insert(past.end(), after.begin(), after.end());
      CheckAllWays(past, o);
      Bytes cut = VbBlocks(40, 12, 30, o, extended);   // the last block cut by the end
      cut.resize(cut.size() - 3);
      CheckAllWays(cut, o);
      Bytes small = VbBlocks(40, 12, 30, o, extended);  // a BDW below 4
      small.insert(small.end(), {0, 0, 0, 0});
      CheckAllWays(small, o);
    }
  CheckAllWays(VbBlocks(5, 20, 2000, Variable(rec::Format::VB), false), Variable(rec::Format::VB));
}

// A stage that stops the run, or runs out of memory, ends it on any way of
// reading, with a prefix of the output.
TEST(Pipeline, StopsWithoutHang) {
  const rec::Options f = Fixed(50);
  const Bytes input = Random(50 * 20000);
  const std::string file = TempFile(input);
  MemorySource plain_in(input);
  const Outcome whole = Through(plain_in, f, 1, {run::kBlock, false, false});
  for (const unsigned threads : {1u, 2u, 8u})
    for (const bool positional : {false, true})
      for (const bool oom : {false, true}) {
        SCOPED_TRACE(std::to_string(threads) + " threads" + (positional ? ", from a file" : "") +
                     (oom ? ", out of memory" : ", stopped"));
        EchoStage stage;
        if (oom) stage.throw_at = 3;
        else stage.stop_after = 3;
        run::FileSource file_in;
        ASSERT_TRUE(file_in.Open(file));
        MemorySource mem_in(input);
        run::Source& in = positional ? static_cast<run::Source&>(file_in) : mem_in;
        const run::Result r = run::detail::DecodeRecords(in, f, threads, stage, {}, kAll, {1000, positional, true});
        EXPECT_TRUE(r.stopped);
        EXPECT_EQ(r.out_of_memory, oom);
        EXPECT_EQ(whole.out.compare(0, stage.out.size(), stage.out), 0);
        EXPECT_LT(stage.out.size(), whole.out.size());
      }
  std::remove(file.c_str());
}

// A file read at offsets starts where the stream's reads left it.
TEST(Pipeline, FileReadFromWhereItWas) {
  const rec::Options f = Fixed(10);
  const Bytes input = Random(10 * 1000 + 3);
  const std::string file = TempFile(input);
  const Bytes rest(input.begin() + 40, input.end());
  MemorySource plain_in(rest);
  const Outcome want = Through(plain_in, f, 1, {run::kBlock, false, false});
  for (const unsigned threads : {1u, 4u}) {
    run::FileSource in;
    ASSERT_TRUE(in.Open(file));
    unsigned char skip[40];
    ASSERT_EQ(in.ReadFull(skip, 40), 40);
    // Offsets and the count of bytes are the stream's own, from where it was.
    EXPECT_EQ(Through(in, f, threads, {333, true, true}), want);
  }
  std::remove(file.c_str());
}

}  // namespace
