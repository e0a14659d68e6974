// The layout guesser: see trolvane/guess.h. Here: the records of the
// sample, in a matrix (one row a record), and the steps on it: the record
// length (guess_length.cpp), the fields (guess_fields.cpp) and their sample
// values (guess_samples.cpp). The draft's text: guess_draft.cpp.
#include "trolvane/guess.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "guess_internal.h"

namespace trolvane::guess {
namespace detail {

Bytes::Bytes(const values::CodePage* page) : cp(page) {
  blank = cp->blank;
  cs = (std::string_view(cp->name) == "ascii") ? values::Charset::Ascii : values::Charset::Ebcdic;
  for (int b = 0; b < 256; ++b) {
    const std::uint16_t u = cp->to_unicode[b];
    const bool printable = (u >= 0x20 && u < 0x7F) || (u >= 0xA0 && u != 0xAD);
    text[b] = b == 0 || printable;
    const bool alnum = (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
    common[b] = b == 0 || alnum || (u >= 0x20 && u < 0x7F);
    letter[b] = (u >= 0xC0 && u <= 0x24F && u != 0xD7 && u != 0xF7) || u == 0xAA || u == 0xB5 || u == 0xBA;
    std::uint8_t c = 7;
    if (b == 0) c = 0;
    else if (b == blank) c = 1;
    else if (u >= '0' && u <= '9') c = 2;
    else if (u >= 'A' && u <= 'Z') c = 3;
    else if (u >= 'a' && u <= 'z') c = 4;
    else if (u >= 0x20 && u < 0x7F) c = 5;
    else if (b < 0x10 || b >= 0xF0) c = 6;
    cls[b] = c;
  }
}

}  // namespace detail

namespace {

using detail::Bytes;
using detail::LengthFound;
using detail::Matrix;

// Records looked at, at most: max_records, and no more than 256 MiB of them.
std::size_t RowCap(const Options& o, std::uint32_t width) {
  return std::max<std::size_t>(
      64, std::min<std::size_t>(o.max_records, (256ull << 20) / std::max<std::uint32_t>(width, 1)));
}

const values::CodePage* PageOf(const Options& o) {
  if (o.codepage) return o.codepage;
  const values::CodePage* cp = values::FindCodePage("cp037");
  return cp;
}

// The records of a V file (RDWs) or a VB file (BDWs, each block holding
// RDW records) from the start of head, the first `max` of them kept. The
// walk goes to the end of head, or to the first header that is none; a
// record or block cut by the end of head ends it too.
struct Chain {
  std::vector<std::span<const std::uint8_t>> records;  // at most max
  std::uint64_t count = 0;   // whole records walked
  std::uint64_t blocks = 0;  // VB: whole blocks walked
  std::uint64_t end = 0;     // where the walk ended
  bool broken = false;       // at a header that is none, not at the end of head
};

// A record or block descriptor word at b[at]: the length, header included
// (big-endian), and two zero bytes. 0 when it is none.
std::uint32_t Descriptor(std::span<const std::uint8_t> b, std::size_t at) {
  const std::uint32_t len = (std::uint32_t(b[at]) << 8) | b[at + 1];
  return len >= 4 && b[at + 2] == 0 && b[at + 3] == 0 ? len : 0;
}

// A block descriptor word: as a record's, or the extended form (the top
// bit set, the length in the low 31 bits of all four bytes).
std::uint32_t BlockDescriptor(std::span<const std::uint8_t> b, std::size_t at) {
  if (!(b[at] & 0x80)) return Descriptor(b, at);
  const std::uint32_t len = (std::uint32_t(b[at] & 0x7F) << 24) | (std::uint32_t(b[at + 1]) << 16) |
                            (std::uint32_t(b[at + 2]) << 8) | b[at + 3];
  return len >= 4 ? len : 0;
}

Chain ReadChain(std::span<const std::uint8_t> head, bool blocked, std::size_t max) {
  Chain ch;
  // The RDW records of [at, end): true when they fill it, or reach it when
  // it is where head cuts the file or the block.
  auto records = [&](std::size_t at, std::size_t end, bool cut) {
    while (at + 4 <= end) {
      const std::uint32_t len = Descriptor(head, at);
      if (len == 0 || (at + len > end && !cut)) {
        ch.end = at;
        return false;
      }
      if (at + len > end) break;
      if (ch.records.size() < max) ch.records.push_back(head.subspan(at + 4, len - 4));
      ch.count++;
      at += len;
    }
    ch.end = at;
    return at == end || cut;
  };
  if (!blocked) {
    ch.broken = !records(0, head.size(), true);
    return ch;
  }
  std::size_t at = 0;
  while (at + 4 <= head.size()) {
    const std::uint32_t len = BlockDescriptor(head, at);
    if (len == 0 || !records(at + 4, std::min<std::size_t>(at + len, head.size()), at + len > head.size())) {
      ch.broken = true;
      ch.end = at;
      return ch;
    }
    if (at + len > head.size()) return ch;  // cut by the end of head
    ch.blocks++;
    at += len;
    ch.end = at;
  }
  return ch;
}

// A chain that tells V or VB: unbroken to the end of head (where the last
// record may be cut), of two whole records at least, eight when the last
// is cut.
bool Chained(const Chain& ch, std::size_t head_size) {
  return !ch.broken && ch.count >= 2 && (ch.end == head_size || ch.count >= 8);
}

Result FromMatrix(const Matrix& m, const Bytes& by, Result res) {
  if (m.rows() == 0 || m.width == 0) {
    res.ok = false;
    res.error = "no whole record in the data";
    return res;
  }
  res.fields = detail::FindFields(m, by);
  detail::AddSamples(res.fields, m, by);
  res.records_sampled = m.rows();
  res.float_format = values::FloatFormat::Hfp;
  for (const Field& f : res.fields)
    if (f.kind == Kind::Float) { res.float_format = f.float_format; break; }
  res.ok = true;
  return res;
}

}  // namespace

std::vector<Range> SamplePlan(std::uint64_t file_size, RecordFormat format, std::uint64_t max_bytes) {
  std::vector<Range> plan;
  const std::uint64_t head = std::min<std::uint64_t>({file_size, max_bytes, 8ull << 20});
  if (!head) return plan;
  plan.push_back({0, head});
  if (format == RecordFormat::Variable || format == RecordFormat::Blocked || file_size <= max_bytes) {
    if (file_size > head) plan[0].length = std::min(file_size, max_bytes);
    return plan;
  }
  // The rest: pieces of 1 MiB spread evenly after the head.
  const std::uint64_t piece = 1ull << 20;
  const std::uint64_t pieces = (max_bytes - head) / piece;
  const std::uint64_t span = file_size - head;
  for (std::uint64_t i = 0; i < pieces; ++i) {
    const std::uint64_t off = head + (span - piece) / std::max<std::uint64_t>(1, pieces - 1) * i;
    if (off + piece > file_size) break;
    if (off < plan.back().offset + plan.back().length) continue;
    plan.push_back({off, piece});
  }
  return plan;
}

Result Guess(std::span<const Chunk> chunks, std::uint64_t file_size, const Options& options) {
  Result res;
  const values::CodePage* cp = PageOf(options);
  if (!cp) { res.error = "no code page"; return res; }
  const Bytes by(cp);
  if (chunks.empty() || chunks[0].offset != 0 || chunks[0].bytes.empty()) {
    res.error = "no data";
    return res;
  }
  const std::span<const std::uint8_t> head = chunks[0].bytes;
  Matrix m;
  RecordFormat format = options.format;
  Chain chain;
  if (format == RecordFormat::Any) {
    // V or VB when the headers chain from the start; blocks first (a VB
    // file's blocks chain as V records too).
    format = RecordFormat::Fixed;
    for (const RecordFormat f : {RecordFormat::Blocked, RecordFormat::Variable}) {
      chain = ReadChain(head, f == RecordFormat::Blocked, options.max_records);
      if (Chained(chain, head.size())) {
        format = f;
        break;
      }
    }
  } else if (format != RecordFormat::Fixed) {
    chain = ReadChain(head, format == RecordFormat::Blocked, options.max_records);
    if (chain.count == 0 && chain.broken) {
      res.error = format == RecordFormat::Blocked
                      ? "no BDW at the start of the file (bytes 0-3 are not a block length and two zero bytes, "
                        "or its first RDW is none)"
                      : "no RDW at the start of the file (bytes 0-3 are not a record length and two zero bytes)";
      return res;
    }
  }
  res.format = format;
  if (format != RecordFormat::Fixed) {
    std::uint32_t longest = 0;
    for (const auto& r : chain.records) longest = std::max<std::uint32_t>(longest, std::uint32_t(r.size()));
    m.width = longest;
    const std::size_t vcap = RowCap(options, longest);
    for (std::size_t i = 0; i < chain.records.size() && m.rows() < vcap; ++i) m.Add(chain.records[i]);
    m.in_order = m.rows();
    res.record_length = longest;
    const bool vb = format == RecordFormat::Blocked;
    char buf[320];
    if (options.format == RecordFormat::Any) {
      char blocks[64] = "";
      if (vb) std::snprintf(blocks, sizeof blocks, "%llu blocks, ", static_cast<unsigned long long>(chain.blocks));
      std::snprintf(buf, sizeof buf,
                    "%s found from the data: the %s from the file's start through the %llu bytes read "
                    "(%s%llu records); the longest %u bytes of %zu read",
                    vb ? "variable blocked records (VB)" : "variable records (V)",
                    vb ? "block descriptor words (BDW) chain, and the RDWs in each block,"
                       : "record descriptor words (RDW) chain",
                    static_cast<unsigned long long>(chain.end), blocks,
                    static_cast<unsigned long long>(chain.count), longest, chain.records.size());
    } else {
      std::snprintf(buf, sizeof buf, "variable %srecords (%s), the longest %u bytes of %zu read", vb ? "blocked " : "",
                    vb ? "BDW and RDW" : "RDW", longest, chain.records.size());
    }
    res.length_evidence = buf;
    return FromMatrix(m, by, std::move(res));
  }
  std::uint32_t len = options.record_length;
  if (len) {
    res.length_given = true;
    res.length_evidence = "given";
  } else {
    LengthFound lf = detail::FindLength(head, file_size, by);
    if (!lf.length) {
      res.error = "the record length cannot be found (too little data)";
      return res;
    }
    len = lf.length;
    res.length_evidence = lf.evidence;
  }
  res.record_length = len;
  res.records_in_file = file_size / len;
  // Whole records from every chunk, at multiples of the length.
  std::vector<std::span<const std::uint8_t>> recs;
  std::size_t head_records = 0;  // those of the first piece: back to back
  for (const Chunk& ch : chunks) {
    std::uint64_t first = (ch.offset + len - 1) / len * len;
    for (std::uint64_t off = first; off + len <= ch.offset + ch.bytes.size(); off += len)
      recs.push_back(ch.bytes.subspan(off - ch.offset, len));
    if (&ch == &chunks[0]) head_records = recs.size();
  }
  const std::size_t cap = RowCap(options, len);
  m.width = len;
  if (recs.size() <= cap) {
    for (auto r : recs) m.Add(r);
  } else {
    // The first records, then an even spread of the rest.
    const std::size_t first = cap / 2;
    for (std::size_t i = 0; i < first; ++i) m.Add(recs[i]);
    const std::size_t rest = cap - first;
    for (std::size_t i = 0; i < rest; ++i)
      m.Add(recs[first + (recs.size() - first) * i / rest]);
  }
  m.in_order = std::min(head_records, recs.size() <= cap ? m.rows() : cap / 2);
  return FromMatrix(m, by, std::move(res));
}

Result GuessRecords(std::span<const std::span<const std::uint8_t>> records, const Options& options) {
  Result res;
  const values::CodePage* cp = PageOf(options);
  if (!cp) { res.error = "no code page"; return res; }
  const Bytes by(cp);
  Matrix m;
  for (auto r : records) m.width = std::max<std::uint32_t>(m.width, std::uint32_t(std::min<std::size_t>(r.size(), 1u << 20)));
  if (options.format == RecordFormat::Fixed && options.record_length) m.width = options.record_length;
  const std::size_t cap = std::min(records.size(), RowCap(options, m.width));
  for (std::size_t i = 0; i < cap; ++i) m.Add(records[i * records.size() / cap]);
  if (cap == records.size()) m.in_order = m.rows();
  res.format = options.format == RecordFormat::Any ? RecordFormat::Fixed : options.format;
  res.record_length = m.width;
  res.length_given = true;
  res.length_evidence = "given";
  res.records_in_file = records.size();
  return FromMatrix(m, by, std::move(res));
}

}  // namespace trolvane::guess
