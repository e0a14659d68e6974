// Fuzz target: the record framer on any bytes.
//
// Input layout: [0] the format (% 3: F, V, VB; with bit 3 set: L, VS, VBS),
// the byte order (bit 2), for F a length field (bit 4: binary, bit 5: zoned)
// at offset bits 6-7; [1] the record length for F and L (1 to 256), or the
// length field's size (binary 1, 2, 4 or 8 from bits 0-1; zoned 1 to 8 from
// bits 0-2); [2] rdw_adjust and the length field's adjust (signed, -8 to
// +8); [3] skip_header (bits 0-3), start_offset (bits 4-5) and end_offset
// (bits 6-7); [4] skip_footer (bits 0-3) and the stream's compression (bits
// 4-5: none, gzip, bzip2, told by its first bytes); [5] a seed for the block
// sizes; the rest is the stream.
//
// A compressed stream is decompressed whole by a Decompressor and, in
// blocks of sizes drawn from the seed, by a DecompressingSource (its thread
// ahead of the reader): both give the same bytes, and fail alike (what
// comes just before a failure may be cut in one); what they give (at most 1
// MiB) is then framed as below.
//
// Checks, for every input: the records of the stream fed whole equal those
// fed in blocks of sizes drawn from the seed (empty blocks among them);
// records come in order, inside the header and footer, never overlapping;
// F, V and VB records are the stream's bytes at their offset (behind the RDW
// and start offset), an F record whole except a last short one; L records
// hold the line's bytes, padded, no line end; spanned records are at most
// kMaxRecord; a record with nothing to decode has no data; nothing follows
// a stopping problem.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "trolvane/compressed.h"
#include "trolvane/records.h"

namespace {

using namespace trolvane::records;

struct Got {
  std::vector<std::uint8_t> data;
  std::uint64_t number, offset, expected, left;
  Problem problem;
  bool operator==(const Got& o) const {
    return data == o.data && number == o.number && offset == o.offset && expected == o.expected &&
           left == o.left && problem == o.problem;
  }
};

std::vector<Got> Frame(const Options& o, const std::uint8_t* p, std::size_t n, std::uint32_t seed) {
  Framer f(o);
  std::vector<Got> out;
  Record r;
  auto drain = [&] {
    while (f.Next(r))
      out.push_back({{r.data.begin(), r.data.end()}, r.number, r.offset, r.expected, r.left, r.problem});
  };
  std::vector<std::uint8_t> block;
  std::size_t at = 0;
  while (at < n) {
    std::size_t k = n - at;
    if (seed != 0) {
      seed = seed * 1103515245u + 12345u;
      k = std::min<std::size_t>(k, (seed >> 16) % 40);
    }
    block.assign(p + at, p + at + k);  // a copy, spoilt after use, so stale pointers show
    f.Feed(block);
    drain();
    if (!block.empty()) std::memset(block.data(), 0xEE, block.size());
    at += k;
  }
  f.Finish();
  drain();
  return out;
}

namespace run = trolvane::run;

constexpr std::size_t kMaxPlain = 1 << 20;  // a small stream may decompress to far more

// The stream's bytes in blocks of sizes drawn from seed.
class MemorySource : public run::Source {
 public:
  MemorySource(const std::uint8_t* p, std::size_t n, std::uint32_t seed) : p_(p), n_(n), seed_(seed) {}
  std::ptrdiff_t ReadFull(unsigned char* buf, std::size_t n) override {
    seed_ = seed_ * 1103515245u + 12345u;
    const std::size_t k = std::min({n, n_ - at_, std::size_t((seed_ >> 16) % 300)});
    std::memcpy(buf, p_ + at_, k);
    at_ += k;
    return static_cast<std::ptrdiff_t>(k);
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_, at_ = 0;
  std::uint32_t seed_;
};

struct Plain {
  std::vector<std::uint8_t> data;
  bool failed = false;
  std::uint64_t offset = 0;  // failed: where
};

Plain Whole(run::Compression c, const std::uint8_t* p, std::size_t n) {
  Plain out;
  auto d = run::Decompressor::Make(c);
  if (!d) return out;
  std::span<const std::uint8_t> in(p, n);
  std::vector<std::uint8_t> buf(4096);
  while (out.data.size() < kMaxPlain) {
    std::span<std::uint8_t> room(buf);
    if (!d->Step(in, room)) {
      out.failed = true;
      out.offset = d->offset();
    }
    out.data.insert(out.data.end(), buf.begin(), buf.end() - static_cast<std::ptrdiff_t>(room.size()));
    if (out.failed) return out;
    if (in.empty() && room.size() == buf.size()) {  // all taken, nothing more comes
      if (!d->AtEnd()) {
        out.failed = true;
        out.offset = d->offset();
      }
      return out;
    }
  }
  out.data.resize(kMaxPlain);
  return out;
}

Plain Streamed(const std::uint8_t* p, std::size_t n, std::uint32_t seed) {
  Plain out;
  MemorySource inner(p, n, seed);
  run::DecompressingSource in(inner, true);
  std::vector<std::uint8_t> buf(777);
  while (out.data.size() < kMaxPlain) {
    seed = seed * 1103515245u + 12345u;
    const std::ptrdiff_t k = in.ReadFull(buf.data(), 1 + (seed >> 16) % buf.size());
    if (k < 0) {
      out.failed = true;
      const std::string e = in.problem();
      const std::size_t at = e.find("compressed byte ");
      if (at == std::string::npos) std::abort();
      out.offset = std::strtoull(e.c_str() + at + 16, nullptr, 10);
      return out;
    }
    if (k == 0) return out;
    out.data.insert(out.data.end(), buf.begin(), buf.begin() + k);
  }
  out.data.resize(kMaxPlain);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  Options o;
  const Format formats[] = {Format::F, Format::V, Format::VB, Format::L, Format::VS, Format::VBS};
  o.format = formats[data[0] % 3 + (data[0] & 8 ? 3 : 0)];
  o.rdw = data[0] & 4 ? ByteOrder::Little : ByteOrder::Big;
  o.record_length = data[1] % 256 + 1;
  o.rdw_adjust = static_cast<std::int8_t>(data[2]) % 9;
  o.skip_header = data[3] % 16;
  o.start_offset = (data[3] >> 4) & 3;
  o.end_offset = data[3] >> 6;
  o.skip_footer = data[4] % 16;
  o.pad = ' ';
  if (o.format == Format::F && (data[0] & 0x30)) {
    LengthField& lf = o.length_field;
    lf.kind = data[0] & 0x10 ? LengthField::Kind::Binary : LengthField::Kind::Zoned;
    lf.size = lf.kind == LengthField::Kind::Binary ? 1u << (data[1] & 3) : (data[1] & 7) + 1u;
    lf.is_signed = data[1] & 0x80;
    lf.offset = data[0] >> 6;
    lf.adjust = o.rdw_adjust;
  }
  const std::uint32_t seed = data[5] | 1u;
  const std::uint8_t* s = data + 6;
  std::size_t n = size - 6;

  Plain plain;
  if (const unsigned how = (data[4] >> 4) & 3) {
    const run::Compression told = run::Sniff({s, std::min(n, run::kSniffBytes)});
    const run::Compression c = how == 1 ? run::Compression::Gzip : how == 2 ? run::Compression::Bzip2 : told;
    if (c == run::Compression::None || !run::Built(c)) return 0;
    plain = Whole(c, s, n);
    if (told == c) {
      // On a failure, bytes decompressed just before it may be dropped by
      // the library depending on the room it had: one is a start of the other.
      const Plain streamed = Streamed(s, n, seed);
      const std::size_t k = std::min(streamed.data.size(), plain.data.size());
      if (streamed.failed != plain.failed || streamed.offset > n ||
          (plain.failed ? !std::equal(streamed.data.begin(), streamed.data.begin() + k, plain.data.begin())
                        : streamed.data != plain.data))
        std::abort();
    }
    if (plain.failed) return 0;
    s = plain.data.data();
    n = plain.data.size();
  }

  const std::vector<Got> whole = Frame(o, s, n, 0);
  if (!(Frame(o, s, n, seed) == whole)) std::abort();

  const bool spanned = o.format == Format::VS || o.format == Format::VBS;
  const bool lines = o.format == Format::L;
  const bool fixed = o.format == Format::F && o.length_field.kind == LengthField::Kind::None;
  const std::uint64_t end = n > o.skip_footer ? n - o.skip_footer : 0;
  const std::uint64_t around = o.start_offset + o.end_offset;
  std::uint64_t next = o.skip_header;  // no record starts before this
  for (std::size_t i = 0; i < whole.size(); ++i) {
    const Got& g = whole[i];
    if (Stops(g.problem)) {
      if (i + 1 != whole.size()) std::abort();  // nothing after a stop
      continue;
    }
    if (Drops(g.problem) && !g.data.empty()) std::abort();
    if (g.offset < next || g.offset > end) std::abort();
    if (g.problem == Problem::None && g.data.size() != g.expected) std::abort();
    const bool cut = g.problem == Problem::ShortRecord || g.problem == Problem::RdwPastEnd ||
                     g.problem == Problem::RdwPastBlock || g.problem == Problem::SpannedCut;
    if (cut && g.data.size() > g.expected) std::abort();
    if (cut && around == 0 && g.problem != Problem::SpannedCut && g.expected != 0 &&
        g.data.size() >= g.expected)
      std::abort();
    if (lines) {
      if (g.data.size() != o.record_length || std::memchr(g.data.data(), '\n', g.data.size())) std::abort();
      const std::uint8_t* line = s + g.offset + std::min<std::uint64_t>(o.start_offset, end - g.offset);
      const std::size_t k = std::min<std::size_t>(g.data.size(), static_cast<std::size_t>(s + end - line));
      // The line's bytes, then blanks (or what follows them in the line).
      for (std::size_t j = 0; j < k && line[j] != '\n'; ++j)
        if (line[j] != g.data[j] && g.data[j] != ' ') std::abort();
      next = g.offset + 1;
      continue;
    }
    if (spanned) {
      if (g.data.size() > kMaxRecord) std::abort();
      next = g.offset + 4;
      continue;
    }
    const std::uint64_t head = (o.format == Format::F ? 0 : 4) + (g.data.empty() ? 0 : o.start_offset);
    // (A block's last bytes too few for an RDW are a record with no data.)
    if (!g.data.empty() && g.offset + head + g.data.size() > end) std::abort();
    if (!g.data.empty() && std::memcmp(s + g.offset + head, g.data.data(), g.data.size()) != 0) std::abort();
    if (fixed && g.data.size() != o.record_length &&
        !(g.problem == Problem::ShortRecord && i + 1 == whole.size()))
      std::abort();
    next = g.data.empty() ? g.offset : g.offset + head + g.data.size() + (cut ? 0 : o.end_offset);
  }
  return 0;
}
