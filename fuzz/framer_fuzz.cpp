// Fuzz target: the record framer on any bytes.
//
// Input layout: [0] format (% 3: F, V, VB) and byte order (bit 2), [1] the
// record length for F (1 to 256), [2] rdw_adjust (signed, -8 to +8), [3]
// skip_header and [4] skip_footer (0 to 15 each), [5] a seed for the block
// sizes; the rest is the stream.
//
// Checks, for every input: the records of the stream fed whole equal those
// fed in blocks of sizes drawn from the seed (empty blocks among them); every
// record's bytes are the stream's at its offset (behind its RDW for V and
// VB), in order, never overlapping, inside the header and footer; an F
// record is whole except a last short one; nothing follows a stopping
// problem.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  Options o;
  o.format = static_cast<Format>(data[0] % 3);
  o.rdw = data[0] & 4 ? ByteOrder::Little : ByteOrder::Big;
  o.record_length = data[1] % 256 + 1;
  o.rdw_adjust = static_cast<std::int8_t>(data[2]) % 9;
  o.skip_header = data[3] % 16;
  o.skip_footer = data[4] % 16;
  const std::uint32_t seed = data[5] | 1u;
  const std::uint8_t* s = data + 6;
  const std::size_t n = size - 6;

  const std::vector<Got> whole = Frame(o, s, n, 0);
  if (!(Frame(o, s, n, seed) == whole)) std::abort();

  const std::uint64_t end = n > o.skip_footer ? n - o.skip_footer : 0;
  std::uint64_t next = o.skip_header;  // no record starts before this
  for (std::size_t i = 0; i < whole.size(); ++i) {
    const Got& g = whole[i];
    if (Stops(g.problem)) {
      if (i + 1 != whole.size()) std::abort();  // nothing after a stop
      continue;
    }
    const std::uint64_t head = o.format == Format::F ? 0 : 4;
    // (A block's last bytes too few for an RDW are a record with no data.)
    if (g.offset < next || g.offset > end || (!g.data.empty() && g.offset + head + g.data.size() > end))
      std::abort();
    if (!g.data.empty() && std::memcmp(s + g.offset + head, g.data.data(), g.data.size()) != 0) std::abort();
    if (o.format == Format::F && g.data.size() != o.record_length &&
        !(g.problem == Problem::ShortRecord && i + 1 == whole.size()))
      std::abort();
    if (g.problem == Problem::None && g.data.size() != g.expected) std::abort();
    if (g.problem != Problem::None && g.expected != 0 && g.data.size() >= g.expected) std::abort();
    next = g.data.empty() ? g.offset : g.offset + head + g.data.size();
  }
  return 0;
}
