// The record pipeline (run/): every way it reads a stream (a regular F file
// read at offsets by the decoders, V and VB headers walked without the
// framer, the framer on the calling thread) with 1 to 8 threads and blocks
// of 16 bytes up, against the plain way: the framer on the calling thread,
// one thread. The records each stage sees, their numbers, offsets and order,
// the malformed records and odd RDWs told and the counts must be the same,
// for every framing option, and the ways a run takes are the ones expected:
// the framer alone where the fast ways do not apply. Also: CSV and JSON
// lines of records of several kinds with a file column, every way; a stage
// that stops the run, and one that runs out of memory, end it without a hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "trolvane/compressed.h"
#include "trolvane/copybook.h"
#include "trolvane/copybook_run.h"
#include "trolvane/detail/copybook_run.h"
#include "trolvane/segments.h"
#include "trolvane/values.h"

namespace {

namespace run = trolvane::run;
namespace cb = trolvane::copybook;
namespace rec = trolvane::records;
using Bytes = std::vector<std::uint8_t>;

// Writes each record as "number@offset:length:bytes\n"; records retired in order.
class EchoStage : public run::Stage {
 public:
  std::size_t Bound(std::size_t size) const override { return 2 * size + 32; }
  void Decode(run::Block& b) override {
    if (throw_at && decoded_++ == throw_at) throw std::bad_alloc();
    for (const run::Block::Item& r : b.records) {
      const auto data = b.record(r);
      std::string line = std::to_string(r.number) + "@" + std::to_string(r.offset) + ":" +
                         std::to_string(data.size()) + ":";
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
    if (k) std::memcpy(buf, b_.data() + at_, k);  // (an empty input has no data() to copy from)
    at_ += k;
    return static_cast<std::ptrdiff_t>(k);
  }

 private:
  const Bytes& b_;
  std::size_t at_ = 0;
};

struct Outcome {
  std::string out, malformed, odd;
  std::uint64_t records = 0, bytes = 0, invalid = 0, invalid_records = 0;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> named;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << o.records << " records, " << o.bytes << " bytes, " << o.invalid << " invalid, malformed: "
            << o.malformed << ", odd RDWs: " << o.odd << "\n" << o.out.substr(0, 400);
}

constexpr std::uint64_t kAll = ~std::uint64_t(0);

// What the hooks tell, as text.
run::Hooks Telling(Outcome& got) {
  run::Hooks hooks;
  hooks.user = &got;
  hooks.malformed = [](void* user, const rec::Record& r) {
    static_cast<Outcome*>(user)->malformed +=
        std::to_string(r.number) + "@" + std::to_string(r.offset) + " " + rec::Describe(r.problem) + " " +
        std::to_string(r.data.size()) + "/" + std::to_string(r.expected) + " left " + std::to_string(r.left) + "\n";
  };
  hooks.odd_rdw = [](void* user, const rec::Record& r) {
    static_cast<Outcome*>(user)->odd += std::to_string(r.number) + "@" + std::to_string(r.offset) + ":" +
                                        std::to_string(r.data.size()) + " ";
  };
  return hooks;
}

Outcome Through(run::Source& in, const rec::Options& o, unsigned threads, const run::detail::Tuning& t,
                std::uint64_t max_records = kAll, run::detail::Taken* taken = nullptr) {
  EchoStage stage;
  Outcome got;
  const run::Hooks hooks = Telling(got);
  const run::Result r = run::detail::DecodeRecords(in, o, threads, stage, hooks, max_records, t, taken);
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

// The ways a run with blocks of kBlock bytes is expected to take, from a
// regular file with every way allowed: read at offsets or not, and how many
// of the records the walk over V and VB headers frames.
enum class Walk { None, Part, All };
struct Ways {
  bool at_offsets = false;
  Walk walk = Walk::None;
};
constexpr Ways kAtOffsets{true, Walk::None}, kWalked{false, Walk::All}, kWalkedPart{false, Walk::Part},
    kFramer{false, Walk::None};

// Every way against the plain one, on one stream; the ways taken are the
// ones expected. plain: the plain way's outcome.
void CheckAllWays(const Bytes& input, const rec::Options& o, Ways expect, Outcome* plain = nullptr) {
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
          run::detail::Taken taken;
          if (positional) {
            run::FileSource in;
            ASSERT_TRUE(in.Open(file));
            got = Through(in, o, threads, {block, true, scan}, kAll, &taken);
          } else {
            MemorySource in(input);
            got = Through(in, o, threads, {block, false, scan}, kAll, &taken);
          }
          EXPECT_EQ(got, want);
          if (!positional) {
            EXPECT_FALSE(taken.at_offsets);
          }
          if (!scan || taken.at_offsets) {
            EXPECT_EQ(taken.walked, 0u);
          }
          if (block == run::kBlock && positional && scan) {
            EXPECT_EQ(taken.at_offsets, expect.at_offsets);
            switch (expect.walk) {
              case Walk::None: EXPECT_EQ(taken.walked, 0u); break;
              case Walk::Part:
                EXPECT_TRUE(taken.walked > 0 && taken.walked < want.records) << taken.walked << " of " << want.records;
                break;
              case Walk::All: EXPECT_EQ(taken.walked, want.records); break;
            }
          }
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
  if (plain) *plain = want;
}

std::mt19937 rng(20);

Bytes Random(std::size_t n) {
  Bytes b(n);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0xEE : rng());
  return b;
}

// A descriptor (RDW, or a VS segment's with its code in byte 2) of length
// bytes with itself.
void Rdw(Bytes& out, std::size_t length, const rec::Options& o, std::uint8_t code = 0) {
  const std::size_t v = length - static_cast<std::size_t>(o.rdw_adjust);
  if (o.rdw == rec::ByteOrder::Big) out.insert(out.end(), {std::uint8_t(v >> 8), std::uint8_t(v), code, 0});
  else out.insert(out.end(), {0, code, std::uint8_t(v), std::uint8_t(v >> 8)});
}

Bytes VRecords(std::size_t count, std::size_t max, const rec::Options& o, std::size_t min = 0) {
  Bytes out;
  for (std::size_t i = 0; i < count; ++i) {
    const Bytes data = Random(min + rng() % (max - min + 1));
    Rdw(out, data.size() + 4, o);
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

void Bdw(Bytes& out, std::size_t length, const rec::Options& o, bool extended) {
  const std::uint32_t len = static_cast<std::uint32_t>(length);
  const std::uint32_t word = extended ? (len | 0x80000000u) : len << 16;
  if (o.rdw == rec::ByteOrder::Big)
    out.insert(out.end(), {std::uint8_t(word >> 24), std::uint8_t(word >> 16), std::uint8_t(word >> 8), std::uint8_t(word)});
  else
    out.insert(out.end(), {std::uint8_t(word), std::uint8_t(word >> 8), std::uint8_t(word >> 16), std::uint8_t(word >> 24)});
}

Bytes VbBlocks(std::size_t blocks, std::size_t per, std::size_t max, const rec::Options& o, bool extended,
               std::size_t min = 0) {
  Bytes out;
  for (std::size_t k = 0; k < blocks; ++k) {
    const Bytes records = VRecords(rng() % (per + 1), max, o, min);
    Bdw(out, records.size() + 4, o, extended);
    out.insert(out.end(), records.begin(), records.end());
  }
  return out;
}

// Where the RDW of record index (from 0) of V records (or VB blocks) is.
std::size_t RdwAt(const Bytes& in, const rec::Options& o, std::size_t index) {
  const bool big = o.rdw == rec::ByteOrder::Big;
  const auto half = [&](std::size_t at, bool high) {  // a 16-bit half of the word at at
    return big ? std::size_t(in[at + (high ? 0 : 2)]) << 8 | in[at + (high ? 1 : 3)]
               : std::size_t(in[at + (high ? 3 : 1)]) << 8 | in[at + (high ? 2 : 0)];
  };
  std::size_t at = 0, block_end = 0, n = 0;
  for (;;) {
    if (at + 4 > in.size()) throw std::out_of_range("no such record");
    if (o.format == rec::Format::VB && at >= block_end) {
      block_end = at + half(at, true);
      at += 4;
      continue;
    }
    if (n++ == index) return at;
    at += half(at, true) + static_cast<std::size_t>(o.rdw_adjust);
  }
}

// Bytes 2-3 of the RDW at at set as the big-endian form has them.
void SetLowHalf(Bytes& in, std::size_t at, const rec::Options& o, std::uint8_t b2, std::uint8_t b3) {
  in[at + (o.rdw == rec::ByteOrder::Big ? 2 : 1)] = b2;
  in[at + (o.rdw == rec::ByteOrder::Big ? 3 : 0)] = b3;
}

// Spanned records: each in 1 to 3 segments (codes 0; 1, 3..., 2); VBS puts
// up to per segments in a block.
Bytes VsRecords(std::size_t count, std::size_t max, const rec::Options& o, std::size_t per = 0) {
  std::vector<Bytes> units;
  for (std::size_t i = 0; i < count; ++i) {
    const Bytes data = Random(rng() % (max + 1));
    const std::size_t parts = 1 + rng() % 3;
    std::size_t at = 0;
    for (std::size_t k = 0; k < parts; ++k) {
      const std::size_t n = k + 1 == parts ? data.size() - at : std::min(data.size() - at, std::size_t(rng() % (max / 2 + 1)));
      Bytes u;
      Rdw(u, n + 4, o, static_cast<std::uint8_t>(parts == 1 ? 0 : k == 0 ? 1 : k + 1 == parts ? 2 : 3));
      u.insert(u.end(), data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n));
      units.push_back(u);
      at += n;
    }
  }
  Bytes out;
  for (std::size_t i = 0; i < units.size();) {
    const std::size_t take = per ? 1 + rng() % per : 1;
    Bytes block;
    for (std::size_t k = 0; k < take && i < units.size(); ++k, ++i) block.insert(block.end(), units[i].begin(), units[i].end());
    if (per) Bdw(out, block.size() + 4, o, false);
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

// Lines of letters of 0 to max bytes, some ending in CR LF, the last one
// maybe with no line end.
Bytes Lines(std::size_t count, std::size_t max) {
  Bytes out;
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t n = rng() % (max + 1); n > 0; --n) out.push_back(static_cast<std::uint8_t>(0xC1 + rng() % 9));
    if (i + 1 == count && rng() % 2) break;
    if (rng() % 4 == 0) out.push_back('\r');
    out.push_back('\n');
  }
  return out;
}

// F records that hold their length (with the field) in a 2-byte binary
// field at 1, from 3 to max bytes.
Bytes LengthRecords(std::size_t count, std::size_t max) {
  Bytes out;
  for (std::size_t i = 0; i < count; ++i) {
    Bytes r = Random(3 + rng() % (max - 2));
    r[1] = static_cast<std::uint8_t>(r.size() >> 8);
    r[2] = static_cast<std::uint8_t>(r.size());
    out.insert(out.end(), r.begin(), r.end());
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

rec::Options WithOffsets(rec::Options o, std::uint32_t start, std::uint32_t end) {
  o.start_offset = start;
  o.end_offset = end;
  return o;
}

TEST(Pipeline, FixedRecords) {
  for (const std::uint32_t length : {1u, 7u, 200u, 5000u}) {
    SCOPED_TRACE("record length " + std::to_string(length));
    const std::size_t count = length > 1000 ? 20 : 300;
    CheckAllWays({}, Fixed(length), kAtOffsets);
    CheckAllWays(Random(length * count), Fixed(length), kAtOffsets);
    CheckAllWays(Random(length * (count + 1) + length / 2 + 1), Fixed(length), kAtOffsets);  // a short record at the end
  }
  rec::Options o = Fixed(10);  // a header and footer left out
  o.skip_header = 7;
  o.skip_footer = 5;
  CheckAllWays(Random(10 * 500 + 12), o, kFramer);
  CheckAllWays(Random(9), o, kFramer);  // shorter than both
  // Records longer than a block: the framer.
  const rec::Options longer = Fixed(static_cast<std::uint32_t>(run::kBlock) + 10);
  const Bytes in = Random(longer.record_length * 2 + 7);
  const std::string file = TempFile(in);
  MemorySource plain_in(in);
  const Outcome want = Through(plain_in, longer, 1, {run::kBlock, false, false});
  for (const unsigned threads : {1u, 4u}) {
    run::FileSource file_in;
    ASSERT_TRUE(file_in.Open(file));
    run::detail::Taken taken;
    EXPECT_EQ(Through(file_in, longer, threads, {}, kAll, &taken), want);
    EXPECT_FALSE(taken.at_offsets);
  }
  std::remove(file.c_str());
}

// Bytes before and after each record: read at offsets and cut there as the
// framer cuts them, a short last record too (cut inside the start offset,
// the record, the end offset).
TEST(Pipeline, FixedRecordOffsets) {
  for (const auto& [start, end] : {std::pair{3u, 2u}, std::pair{0u, 5u}, std::pair{4u, 0u}}) {
    const rec::Options o = WithOffsets(Fixed(20), start, end);
    const std::size_t stride = 20 + start + end;
    for (const std::size_t tail : {std::size_t(0), std::size_t(2), std::size_t(11), stride - 1}) {
      SCOPED_TRACE("offsets " + std::to_string(start) + " and " + std::to_string(end) + ", " + std::to_string(tail) +
                   " bytes after the last whole record");
      CheckAllWays(Random(stride * 400 + tail), o, kAtOffsets);
    }
  }
}

// F records whose length is not the record length alone: a length field,
// lengths from the layout (OCCURS DEPENDING ON): the framer, on one reader.
TEST(Pipeline, FixedRecordsOfTheirOwnLength) {
  rec::Options o;
  o.length_field.kind = rec::LengthField::Kind::Binary;
  o.length_field.offset = 1;
  o.length_field.size = 2;
  CheckAllWays(LengthRecords(500, 60), o, kFramer);
  o.record_length = 60;  // (also with a record length given)
  CheckAllWays(LengthRecords(500, 60), o, kFramer);
  Bytes bad = LengthRecords(100, 60);  // a length below the field's end stops
  bad.insert(bad.end(), {0xC1, 0, 2});
  const Bytes more = LengthRecords(10, 60);
  bad.insert(bad.end(), more.begin(), more.end());
  CheckAllWays(bad, WithOffsets(o, 2, 1), kFramer);

  rec::Options odo = Fixed(30);
  odo.length_of = [](std::span<const std::uint8_t> head) -> std::uint64_t { return head.empty() ? 0 : 5 + head[0] % 26; };
  CheckAllWays(Random(30 * 400), odo, kFramer);
}

TEST(Pipeline, VariableRecords) {
  for (const rec::ByteOrder order : {rec::ByteOrder::Big, rec::ByteOrder::Little})
    for (const std::int32_t adjust : {0, 4}) {
      SCOPED_TRACE(std::string(order == rec::ByteOrder::Big ? "big" : "little") + ", adjust " + std::to_string(adjust));
      const rec::Options o = Variable(rec::Format::V, order, adjust);
      const std::size_t min = adjust ? 1 : 0;  // (an RDW of 0 stops)
      CheckAllWays(VRecords(700, 40, o, min), o, kWalked);
      CheckAllWays(VRecords(30, 3000, o, min), o, kWalked);
      Bytes cut = VRecords(300, 40, o, min);  // the last record cut by the end
      Rdw(cut, 30, o);
      cut.resize(cut.size() + 11, 0xC1);
      CheckAllWays(cut, o, kWalkedPart);
      Bytes bad = VRecords(300, 40, o, min);  // a length of 0 in the middle: the rest is not records
      bad.insert(bad.end(), {0, 0, 0, 0});
      const Bytes more = VRecords(20, 40, o);
      bad.insert(bad.end(), more.begin(), more.end());
      CheckAllWays(bad, o, kWalked);
      bad.resize(bad.size() - more.size() - 2);  // the input ends inside an RDW
      CheckAllWays(bad, o, kWalked);
    }
  rec::Options o = Variable(rec::Format::V);  // the framer all along
  o.skip_header = 3;
  Bytes h = {1, 2, 3};
  const Bytes v = VRecords(400, 50, o);
  h.insert(h.end(), v.begin(), v.end());
  CheckAllWays(h, o, kFramer);
  // Records longer than half a block: the framer from there on.
  CheckAllWays(VRecords(20, 20000, Variable(rec::Format::V)), Variable(rec::Format::V), kWalked);
}

// Start and end offsets of V and VB records: cut by the walk as the framer
// cuts them; a record shorter than both, from there on the framer.
TEST(Pipeline, VariableRecordOffsets) {
  for (const rec::Format f : {rec::Format::V, rec::Format::VB}) {
    SCOPED_TRACE(f == rec::Format::V ? "V" : "VB");
    const rec::Options o = WithOffsets(Variable(f, rec::ByteOrder::Little, 4), 3, 2);
    const bool v = f == rec::Format::V;
    Bytes in = v ? VRecords(500, 40, o, 5) : VbBlocks(60, 10, 40, o, false, 5);
    CheckAllWays(in, o, kWalked);
    Bytes more = v ? VRecords(300, 40, o) : VbBlocks(60, 10, 40, o, true);  // some shorter than 5 bytes
    in.insert(in.end(), more.begin(), more.end());
    CheckAllWays(in, o, kWalkedPart);
  }
}

// Bytes 2-3 of an RDW that are not zero: a segment code (a spanned file read
// as V) is a malformed record, other bytes an odd RDW, told as the framer
// tells them: from there on the framer.
TEST(Pipeline, RdwBytesTwoAndThree) {
  for (const rec::Format f : {rec::Format::V, rec::Format::VB})
    for (const rec::ByteOrder order : {rec::ByteOrder::Big, rec::ByteOrder::Little}) {
      SCOPED_TRACE(std::string(f == rec::Format::V ? "V" : "VB") + (order == rec::ByteOrder::Big ? ", big" : ", little"));
      const rec::Options o = Variable(f, order);
      const Bytes in = f == rec::Format::V ? VRecords(300, 40, o) : VbBlocks(50, 12, 40, o, false);
      for (const auto& [b2, b3] : {std::pair<std::uint8_t, std::uint8_t>{0x12, 0x34}, {0, 1}, {1, 0}, {3, 0}, {4, 0}}) {
        SCOPED_TRACE("bytes 2-3 " + std::to_string(b2) + " " + std::to_string(b3));
        Bytes odd = in;
        SetLowHalf(odd, RdwAt(odd, o, 150), o, b2, b3);
        SetLowHalf(odd, RdwAt(odd, o, 151), o, b2, b3);
        Outcome want;
        CheckAllWays(odd, o, kWalkedPart, &want);
        const std::string at = "151@" + std::to_string(RdwAt(odd, o, 150));  // the first told
        if (b2 >= 1 && b2 <= 3 && b3 == 0) {  // told as malformed, decoded
          EXPECT_EQ(want.malformed.find(at + " "), 0u) << want.malformed;
          EXPECT_EQ(want.odd, "");
        } else {
          EXPECT_EQ(want.odd.find(at + ":"), 0u) << want.odd;
          EXPECT_EQ(want.malformed, "");
        }
        SetLowHalf(odd, RdwAt(odd, o, 0), o, b2, b3);  // the first: the framer all along
        CheckAllWays(odd, o, kFramer);
      }
    }
  // A spanned file read as V: walked up to its first record in segments.
  const rec::Options vs = Variable(rec::Format::VS);
  const Bytes spanned = VsRecords(300, 60, vs);
  CheckAllWays(spanned, Variable(rec::Format::V), spanned[2] == 0 ? kWalkedPart : kFramer);
}

TEST(Pipeline, BlockedRecords) {
  for (const rec::ByteOrder order : {rec::ByteOrder::Big, rec::ByteOrder::Little})
    for (const bool extended : {false, true}) {
      SCOPED_TRACE(std::string(order == rec::ByteOrder::Big ? "big" : "little") + (extended ? ", extended" : ""));
      const rec::Options o = Variable(rec::Format::VB, order);
      CheckAllWays(VbBlocks(80, 12, 30, o, extended), o, kWalked);
      Bytes past = VbBlocks(40, 12, 30, o, extended);  // a record past its block's end
      const Bytes in_tail = VRecords(3, 30, o, 2);
      Bytes tail;  // the block is 2 bytes short of its records; the next block starts at its end
      Bdw(tail, in_tail.size() + 4 - 2, o, extended);
      tail.insert(tail.end(), in_tail.begin(), in_tail.end() - 2);
      past.insert(past.end(), tail.begin(), tail.end());
      const Bytes after = VbBlocks(10, 12, 30, o, extended);
      past.insert(past.end(), after.begin(), after.end());
      CheckAllWays(past, o, kWalkedPart);
      Bytes cut = VbBlocks(40, 12, 30, o, extended);   // the last block cut by the end
      Bdw(cut, 40, o, extended);
      const Bytes last = VRecords(1, 30, o);
      cut.insert(cut.end(), last.begin(), last.end());
      CheckAllWays(cut, o, kWalkedPart);
      Bytes small = VbBlocks(40, 12, 30, o, extended);  // a BDW below 4
      small.insert(small.end(), {0, 0, 0, 0});
      CheckAllWays(small, o, kWalked);
    }
  const rec::Options vb = Variable(rec::Format::VB);
  CheckAllWays(VbBlocks(5, 20, 2000, vb, false), vb, kWalked);
  // A block over half a block (an extended BDW): the framer from there on.
  Bytes big = VbBlocks(5, 20, 2000, vb, false);
  const Bytes huge = VRecords(4, 40000, vb, 40000);
  Bdw(big, huge.size() + 4, vb, true);
  big.insert(big.end(), huge.begin(), huge.end());
  CheckAllWays(big, vb, kWalkedPart);
}

// Formats the fast ways do not read: spanned records, lines. The framer.
TEST(Pipeline, SpannedRecordsAndLines) {
  for (const rec::ByteOrder order : {rec::ByteOrder::Big, rec::ByteOrder::Little}) {
    const rec::Options vs = Variable(rec::Format::VS, order, 4);
    CheckAllWays(VsRecords(400, 60, vs), vs, kFramer);
    const rec::Options vbs = WithOffsets(Variable(rec::Format::VBS, order), 1, 1);
    CheckAllWays(VsRecords(400, 60, vbs, 5), vbs, kFramer);
  }
  rec::Options l;
  l.format = rec::Format::L;
  l.record_length = 12;
  l.pad = 0x40;
  CheckAllWays(Lines(600, 16), l, kFramer);  // longer lines too
  CheckAllWays(Lines(600, 16), WithOffsets(l, 2, 1), kFramer);
}

// Records of several kinds, each laid out by its own 01 record (its cells
// between empty ones of the other kind's in CSV), behind a file column, in
// CSV and JSON lines through TextStage: every way against the plain one.
// With threads, the room the pipeline reserves for a block on the calling
// thread holds all its lines: no decoder grows a block's output.
const char* const kKinds =
    "01 A-REC.\n"
    "  05 A-KIND PIC X.\n"
    "  05 A-NAME PIC X(70).\n"
    "  05 A-AMT PIC S9(7)V99 COMP-3.\n"
    "01 B-REC.\n"
    "  05 B-KIND PIC X.\n"
    "  05 B-CODE PIC 9(4).\n"
    "  05 B-TEXT PIC X(8).\n";

// A stage that counts the blocks whose output its stage grew.
class Watched : public run::Stage {
 public:
  explicit Watched(run::Stage& s) : s_(s) {}
  std::size_t Bound(std::size_t size) const override { return s_.Bound(size); }
  void Decode(run::Block& b) override {
    const std::size_t room = b.out.capacity();
    s_.Decode(b);
    if (b.out.capacity() != room) ++grown;
  }
  bool Retire(run::Block& b) override { return s_.Retire(b); }
  std::atomic<int> grown{0};

 private:
  run::Stage& s_;
};

Outcome KindsThrough(run::Source& in, const rec::Options& o, cb::Format format, unsigned threads,
                     const run::detail::Tuning& t, int& grown) {
  static const std::shared_ptr<const cb::Layout> layout = [] {
    cb::Error err;
    return cb::Layout::Parse(kKinds, cb::ParseOptions{}, err);
  }();
  cb::DecodeOptions d;
  d.format = format;
  run::SegmentRequest q;
  q.field = "A-KIND";
  q.segments = {{"A", "A-REC"}, {"B", "B-REC"}};
  q.text = kKinds;
  run::SegmentError error;
  const auto kinds = run::Segments::Make(layout, d, q, error);
  EXPECT_TRUE(kinds) << error.text;
  const cb::Decoder decoder(layout, d);
  const std::string name = TempFile({});
  run::Sink sink;
  EXPECT_TRUE(sink.Open(name, {}));
  run::TextStage text(decoder, sink);
  text.SetSegments(kinds.get());
  text.SetFileColumn("FILE", "in \"1\",.dat", format);
  Watched stage(text);
  Outcome got;
  const run::Result r = run::detail::DecodeRecords(in, o, threads, stage, Telling(got), kAll, t);
  EXPECT_FALSE(r.read_failed || r.stopped || r.out_of_memory);
  EXPECT_TRUE(sink.Commit());
  std::FILE* f = std::fopen(name.c_str(), "rb");
  for (int c; (c = std::fgetc(f)) != EOF;) got.out += static_cast<char>(c);
  std::fclose(f);
  std::remove(name.c_str());
  got.records = r.records;
  got.bytes = r.bytes;
  got.invalid = r.invalid;
  got.invalid_records = r.invalid_records;
  got.named = r.named;
  const run::SegmentCounts& c = text.segment_counts();
  for (const auto& [value, n] : c.unknown) got.odd += value + "=" + std::to_string(n) + " ";
  got.odd += std::to_string(c.unknown_other) + " " + std::to_string(c.invalid);
  grown = stage.grown;
  return got;
}

TEST(Pipeline, KindsWithFileColumn) {
  // Kinds A and B, a kind with no segment, a kind field that is no text.
  const std::uint8_t kind_bytes[] = {0xC1, 0xC2, 0xC3, 0x05};
  Bytes fixed, variable;
  const rec::Options v = Variable(rec::Format::V);
  for (int i = 0; i < 3000; ++i) {
    const std::uint8_t kind = kind_bytes[rng() % 4];
    Bytes r = Random(76);
    r[0] = kind;
    fixed.insert(fixed.end(), r.begin(), r.end());
    r.resize(kind == 0xC2 ? 13 : 76);
    Rdw(variable, r.size() + 4, v);
    variable.insert(variable.end(), r.begin(), r.end());
  }
  for (const cb::Format format : {cb::Format::Csv, cb::Format::Jsonl})
    for (const bool is_fixed : {true, false}) {
      const Bytes& input = is_fixed ? fixed : variable;
      const rec::Options o = is_fixed ? Fixed(76) : v;
      const std::string file = TempFile(input);
      int grown = 0;
      MemorySource plain_in(input);
      const Outcome want = KindsThrough(plain_in, o, format, 1, {run::kBlock, false, false}, grown);
      EXPECT_EQ(want.records, 3000u);
      for (const std::size_t block : {std::size_t(100), std::size_t(4096), run::kBlock})
        for (const unsigned threads : {1u, 3u, 8u}) {
          SCOPED_TRACE(std::string(format == cb::Format::Csv ? "CSV" : "JSON lines") + (is_fixed ? ", F" : ", V") +
                       ", block " + std::to_string(block) + ", " + std::to_string(threads) + " threads");
          run::FileSource file_in;
          ASSERT_TRUE(file_in.Open(file));
          EXPECT_EQ(KindsThrough(file_in, o, format, threads, {block, true, true}, grown), want);
          if (threads > 1) {
            EXPECT_EQ(grown, 0);
          }
          MemorySource mem_in(input);
          EXPECT_EQ(KindsThrough(mem_in, o, format, threads, {block, false, false}, grown), want);
          if (threads > 1) {
            EXPECT_EQ(grown, 0);
          }
        }
      std::remove(file.c_str());
    }
}

// A gzip stream of data in stored deflate blocks.
Bytes Gzip(const Bytes& data) {
  Bytes out = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF};
  std::size_t at = 0;
  do {
    const std::size_t n = std::min<std::size_t>(data.size() - at, 65535);
    const bool last = at + n == data.size();
    out.insert(out.end(), {std::uint8_t(last), std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(~n),
                           std::uint8_t(~n >> 8)});
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
               data.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  } while (at < data.size());
  std::uint32_t crc = ~0u;
  for (const std::uint8_t c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = crc >> 1 ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  crc = ~crc;
  const auto size = static_cast<std::uint32_t>(data.size());
  for (const std::uint32_t w : {crc, size})
    out.insert(out.end(), {std::uint8_t(w), std::uint8_t(w >> 8), std::uint8_t(w >> 16), std::uint8_t(w >> 24)});
  return out;
}

// Through DecompressingSource: an uncompressed regular F file is read at
// offsets from the first byte on (the bytes read to tell its compression
// come first), unless the caller says not; a compressed one keeps the
// reader. Each as the plain way reads the uncompressed bytes.
TEST(Pipeline, DecompressingSourceAtOffsets) {
  const rec::Options f = Fixed(30);
  for (const std::size_t size : {std::size_t(7), std::size_t(30 * 2000 + 7)}) {
    const Bytes input = Random(size);
    MemorySource plain_in(input);
    const Outcome want = Through(plain_in, f, 1, {run::kBlock, false, false});
    const std::string plain_file = TempFile(input), gzip_file = TempFile(Gzip(input));
    for (const unsigned threads : {1u, 4u})
      for (const bool gzip : {false, true})
        for (const bool allowed : {true, false}) {
          if (gzip && !run::Built(run::Compression::Gzip)) continue;
          SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(threads) + " threads" +
                       (gzip ? ", gzip" : "") + (allowed ? "" : ", no reads at offsets"));
          run::FileSource file;
          ASSERT_TRUE(file.Open(gzip ? gzip_file : plain_file));
          run::DecompressingSource in(file, true);
          in.SetPositional(allowed);
          run::detail::Taken taken;
          EXPECT_EQ(Through(in, f, threads, {}, kAll, &taken), want);
          EXPECT_EQ(taken.at_offsets, allowed && !gzip);
        }
    std::remove(plain_file.c_str());
    std::remove(gzip_file.c_str());
  }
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
