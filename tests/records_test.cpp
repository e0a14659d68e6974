// Record framer: a table of streams and the records they must give, each fed
// whole, a byte at a time and in random blocks (empty ones among them); and
// random files of random records that must come back exactly, however split.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "trolvane/records.h"

namespace {

using trolvane::records::ByteOrder;
using trolvane::records::Format;
using trolvane::records::LengthField;
using trolvane::records::Framer;
using trolvane::records::Options;
using trolvane::records::Problem;
using trolvane::records::Record;
using Bytes = std::vector<std::uint8_t>;

// Owned copy of what the framer handed out for one record. The bytes are copied because the
// record's data may point into a block that Frame overwrites later. The defaulted comparison takes
// in each field, so an expected row has to state number, offset, expected and left as well as the
// bytes and the problem. Rows are brace-initialised by position, so the order of the fields
// matters to the whole table.
struct Got {
  Bytes data;
  std::uint64_t number, offset;
  Problem problem;
  std::uint64_t expected, left;
  bool operator==(const Got&) const = default;
};

// Lets gtest print a mismatch in a readable form. The full size is printed but no more than 8
// bytes of data, since some records run to hundreds of bytes.
std::ostream& operator<<(std::ostream& os, const Got& g) {
  os << "{#" << g.number << " @" << g.offset << " " << trolvane::records::Describe(g.problem)
     << " expected " << g.expected << " left " << g.left << " data[" << g.data.size() << "]";
  // The cast to int prints numbers; a uint8_t would go to the stream as a character.
  for (std::size_t i = 0; i < g.data.size() && i < 8; ++i) os << ' ' << int(g.data[i]);
  return os << (g.data.size() > 8 ? " ...}" : "}");
}

// Feeds input in blocks whose sizes come from sizes (cycled; 0 is an empty block).
std::vector<Got> Frame(const Options& o, const Bytes& input, const std::vector<std::size_t>& sizes) {
  // A new framer for each run, so no state carries over from one split to the next.
  Framer f(o);
  std::vector<Got> out;
  Record r;
  // Empties the framer until Next is false. It has to run after each Feed and before the block is
  // reused, because that is when the bytes are copied out of the record.
  auto drain = [&] {
    while (f.Next(r))
      out.push_back({Bytes(r.data.begin(), r.data.end()), r.number, r.offset, r.problem, r.expected, r.left});
  };
  // at is the position in the input and i the position in the size list. A size of 0 leaves at
  // where it is, so sizes needs at least one entry above 0 or the loop would not end.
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
  // Some records can be told only here: a short last one, a line without its line end, or a stop
  // that reports the bytes left. Hence the second drain after Finish.
  f.Finish();
  drain();
  return out;
}

// Block size lists for one input: whole, byte by byte, three fixed patterns and 20 random ones, 25
// in all. Size + 1 gives one block that holds everything and stays above 0 for an empty input. The
// same seed gives the same lists, so a failure can be repeated.
std::vector<std::vector<std::size_t>> Splits(std::size_t size, std::uint32_t seed) {
  std::vector<std::vector<std::size_t>> all = {{size + 1}, {1}, {0, 1, 0, 2}, {3}, {7, 0, 5}};
  std::mt19937 rng(seed);
  for (int k = 0; k < 20; ++k) {
    std::vector<std::size_t> s;
    for (int j = 0; j < 16; ++j) s.push_back(std::uniform_int_distribution<std::size_t>(0, 9)(rng));
    // Sixteen draws from 0 to 9 could all be 0; the closing 1 makes sure that Frame moves forward
    // on each pass through the list.
    s.push_back(1);
    all.push_back(s);
  }
  return all;
}

// Fixed-length options. Header and footer are byte counts taken off the whole input once, not off
// each record: F(2, 3, 2) on 9 bytes leaves 4, which is two records.
Options F(std::uint32_t len, std::uint64_t header = 0, std::uint64_t footer = 0) {
  Options o;
  o.format = Format::F;
  o.record_length = len;
  o.skip_header = header;
  o.skip_footer = footer;
  return o;
}

// Options for the formats with descriptors. The default is V, but the table passes VB, VS and VBS
// through here too, so f decides whether blocks and segments are expected.
Options V(Format f = Format::V, ByteOrder order = ByteOrder::Big, std::int32_t adjust = 0,
          std::uint64_t header = 0, std::uint64_t footer = 0) {
  Options o;
  o.format = f;
  o.rdw = order;
  // Added to the length field, and the sum counts the 4-byte RDW. With 4, a field of 2 means 6
  // bytes, so 2 of data; with -4, a field of 6 gives 2, which is too short to hold the RDW itself.
  // A field of 0 stops the framing before any adjustment.
  o.rdw_adjust = adjust;
  o.skip_header = header;
  o.skip_footer = footer;
  return o;
}

// Line options. The length is that of the record handed out, after the offsets come off: L(3, 2,
// 1) turns "##abc!" into "abc" and "##a!" into "a" and two blanks.
Options L(std::uint32_t len, std::uint32_t start = 0, std::uint32_t end = 0) {
  Options o;
  o.format = Format::L;
  o.record_length = len;
  o.pad = ' ';
  o.start_offset = start;
  o.end_offset = end;
  return o;
}

// Puts per-record offsets on options made by another helper. It takes them by value, so the
// caller's copy stays as it was.
Options Offsets(Options o, std::uint32_t start, std::uint32_t end) {
  o.start_offset = start;
  o.end_offset = end;
  return o;
}

// F records whose length is in a field at offset 1.
Options Field(LengthField::Kind kind, std::uint32_t size, std::int64_t adjust = 0, bool is_signed = false) {
  Options o;
  o.format = Format::F;
  o.length_field.kind = kind;
  // Counted from the first byte after the start offset. At 1 rather than 0, the byte in front of
  // the field is plain data, so a framer that ignored the offset would read a wrong length: in 9 0
  // 4 8 the two-byte field is 0 4, a record of 4 bytes.
  o.length_field.offset = 1;
  o.length_field.size = size;
  o.length_field.adjust = adjust;
  o.length_field.is_signed = is_signed;
  return o;
}

// Bytes of a literal without its closing zero. The length comes from strlen, so the text must not
// hold a zero byte itself.
Bytes Str(const char* s) { return Bytes(s, s + std::strlen(s)); }

// One row of the table: options, the whole input, and the records it must give however it is cut
// into blocks.
struct Case {
  const char* name;
  Options options;
  Bytes input;
  std::vector<Got> want;
};

const Problem kOk = Problem::None;

// The rows of the table. Offsets count from the start of the input, header included, and point at
// the record's descriptor, or the first segment's, not at its data. In "V RDW 0 stops" the first
// record takes 5 of 11 bytes, so the stop is record 2 at offset 5 with 6 bytes left, the bad RDW
// among them. In "V RDW past the end" a field of 9 promises 5 data bytes and 2 are there, so
// expected is 5 and the data holds those 2. Problems that let framing go on have left 0.
std::vector<Case> Cases() {
  return {
      {"F whole records", F(3), {1, 2, 3, 4, 5, 6},
       {{{1, 2, 3}, 1, 0, kOk, 3, 0}, {{4, 5, 6}, 2, 3, kOk, 3, 0}}},
      {"F empty input", F(3), {}, {}},
      {"F records as long as their first byte says, at most the record length",
       [] {
         // With length_of set, 4 is the upper limit and not the length. The record that starts
         // with 6 is cut to 4 bytes and reported without a problem, and the next one starts right
         // after those 4.
         Options o = F(4);
         // Reads the first byte, so it needs a head that is not empty. The length it returns
         // includes that byte: 2 9 is a whole record of length 2.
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
      // V, VB: bytes 2-3 of an RDW.
      {"V segment code in byte 2: a spanned file", V(), {0, 5, 1, 0, 1, 0, 5, 2, 0, 2, 0, 5, 0, 0, 3},
       {{{1}, 1, 0, Problem::SpannedInV, 1, 0}, {{2}, 2, 5, Problem::SpannedInV, 1, 0}, {{3}, 3, 10, kOk, 1, 0}}},
      {"V little: the code is in the word's low half", V(Format::V, ByteOrder::Little), {0, 3, 5, 0, 1},
       {{{1}, 1, 0, Problem::SpannedInV, 1, 0}}},
      {"VB segment code", V(Format::VB), {0, 9, 0, 0, 0, 5, 3, 0, 1},
       {{{1}, 1, 4, Problem::SpannedInV, 1, 0}}},
      {"V other bytes 2-3 are read as usual", V(), {0, 5, 0, 1, 1, 0, 5, 4, 0, 2},
       {{{1}, 1, 0, kOk, 1, 0}, {{2}, 2, 5, kOk, 1, 0}}},

      // L: lines, padded to the record length.
      {"L lines, LF and CR LF", L(3), Str("abc\r\nde\nf\n\n"),
       {{Str("abc"), 1, 0, kOk, 3, 0}, {Str("de "), 2, 5, kOk, 3, 0}, {Str("f  "), 3, 8, kOk, 3, 0},
        {Str("   "), 4, 10, kOk, 3, 0}}},
      {"L last line without its line end", L(2), Str("ab\nc"),
       {{Str("ab"), 1, 0, kOk, 2, 0}, {Str("c "), 2, 3, kOk, 2, 0}}},
      {"L a CR alone is data", L(3), Str("a\rb\n"), {{Str("a\rb"), 1, 0, kOk, 3, 0}}},
      {"L empty input", L(3), {}, {}},
      {"L a line too long: its start, framing goes on", L(2), Str("abc\nde\n"),
       {{Str("ab"), 1, 0, Problem::LineTooLong, 2, 0}, {Str("de"), 2, 4, kOk, 2, 0}}},
      {"L a line far too long: no line end in reach", L(2), Str("abcdefghij\nde"),
       {{Str("ab"), 1, 0, Problem::LineTooLong, 2, 0}, {Str("de"), 2, 11, kOk, 2, 0}}},
      {"L a last line too long", L(2), Str("abcdefgh"), {{Str("ab"), 1, 0, Problem::LineTooLong, 2, 0}}},
      {"L exactly the length with CR LF; a last CR is data", L(2), Str("ab\r\ncd\r"),
       {{Str("ab"), 1, 0, kOk, 2, 0}, {Str("cd"), 2, 4, Problem::LineTooLong, 2, 0}}},
      {"L header and footer", [] { Options o = L(2); o.skip_header = 2; o.skip_footer = 3; return o; }(),
       Str("HHab\nc\nTTT"), {{Str("ab"), 1, 2, kOk, 2, 0}, {Str("c "), 2, 5, kOk, 2, 0}}},
      {"L offsets come off before the padding", L(3, 2, 1), Str("##abc!\n##a!\n#\n"),
       {{Str("abc"), 1, 0, kOk, 3, 0}, {Str("a  "), 2, 7, kOk, 3, 0}, {Str("   "), 3, 12, kOk, 3, 0}}},

      // VS, VBS: segments joined.
      {"VS whole, first-middle-last, first-last", V(Format::VS),
       {0, 5, 0, 0, 1, 0, 6, 1, 0, 2, 3, 0, 5, 3, 0, 4, 0, 5, 2, 0, 5, 0, 5, 1, 0, 6, 0, 4, 2, 0},
       {{{1}, 1, 0, kOk, 1, 0}, {{2, 3, 4, 5}, 2, 5, kOk, 4, 0}, {{6}, 3, 21, kOk, 1, 0}}},
      {"VS little descriptors", V(Format::VS, ByteOrder::Little), {0, 1, 6, 0, 1, 2, 0, 2, 5, 0, 3},
       {{{1, 2, 3}, 1, 0, kOk, 3, 0}}},
      {"VS a middle segment with no first", V(Format::VS), {0, 5, 3, 0, 1, 0, 5, 0, 0, 2},
       {{{}, 1, 0, Problem::SegmentOrphan, 0, 0}, {{2}, 2, 5, kOk, 1, 0}}},
      {"VS a last segment with no first", V(Format::VS), {0, 5, 2, 0, 1},
       {{{}, 1, 0, Problem::SegmentOrphan, 0, 0}}},
      {"VS a first segment after a first: the open record is cut", V(Format::VS),
       {0, 5, 1, 0, 1, 0, 5, 1, 0, 2, 0, 5, 2, 0, 3},
       {{{1}, 1, 0, Problem::SpannedCut, 1, 0}, {{2, 3}, 2, 5, kOk, 2, 0}}},
      {"VS a whole record after a first: both handed out", V(Format::VS), {0, 5, 1, 0, 1, 0, 5, 0, 0, 2},
       {{{1}, 1, 0, Problem::SpannedCut, 1, 0}, {{2}, 2, 5, kOk, 1, 0}}},
      {"VS the input ends inside a record", V(Format::VS), {0, 5, 1, 0, 1, 0, 5, 3, 0, 2},
       {{{1, 2}, 1, 0, Problem::SpannedCut, 2, 0}}},
      {"VS the last segment cut", V(Format::VS), {0, 5, 1, 0, 1, 0, 7, 2, 0, 2},
       {{{1, 2}, 1, 0, Problem::RdwPastEnd, 4, 0}}},
      {"VS a bad code stops", V(Format::VS), {0, 5, 0, 0, 1, 0, 5, 4, 0, 2},
       {{{1}, 1, 0, kOk, 1, 0}, {{}, 2, 5, Problem::SegmentCode, 0x400, 5}}},
      {"VS byte 3 not 0 stops, the open record first", V(Format::VS), {0, 5, 1, 0, 1, 0, 5, 2, 1, 2},
       {{{1}, 1, 0, Problem::SpannedCut, 1, 0}, {{}, 2, 5, Problem::SegmentCode, 0x201, 5}}},
      {"VS an RDW cut after a first segment", V(Format::VS), {0, 5, 1, 0, 1, 0, 5},
       {{{1}, 1, 0, Problem::SpannedCut, 1, 0}, {{}, 2, 5, Problem::RdwCut, 0, 2}}},
      {"VBS a record over two blocks", V(Format::VBS),
       {0, 10, 0, 0, 0, 6, 1, 0, 1, 2, 0, 9, 0, 0, 0, 5, 2, 0, 3},
       {{{1, 2, 3}, 1, 4, kOk, 3, 0}}},
      {"VBS a segment past its block", V(Format::VBS),
       {0, 9, 0, 0, 0, 6, 1, 0, 1, 0, 9, 0, 0, 0, 5, 0, 0, 2},
       {{{1}, 1, 4, Problem::RdwPastBlock, 2, 0}, {{2}, 2, 13, kOk, 1, 0}}},

      // Length fields: F records whose length is inside them.
      {"F binary length field", Field(LengthField::Kind::Binary, 2), {9, 0, 4, 8, 7, 0, 5, 3},
       {{{9, 0, 4, 8}, 1, 0, kOk, 4, 0}, {{7, 0, 5, 3}, 2, 4, Problem::ShortRecord, 5, 0}}},
      {"F binary length field, adjusted", Field(LengthField::Kind::Binary, 1, 3), {1, 1, 5, 6, 2, 0, 9},
       {{{1, 1, 5, 6}, 1, 0, kOk, 4, 0}, {{2, 0, 9}, 2, 4, kOk, 3, 0}}},
      {"F zoned length field, EBCDIC and ASCII digits", Field(LengthField::Kind::Zoned, 2),
       {7, 0xF0, 0xF4, 7, 7, 0x30, 0x33},
       {{{7, 0xF0, 0xF4, 7}, 1, 0, kOk, 4, 0}, {{7, 0x30, 0x33}, 2, 4, kOk, 3, 0}}},
      {"F zoned length field with a sign", Field(LengthField::Kind::Zoned, 2), {7, 0xF0, 0xC3},
       {{{7, 0xF0, 0xC3}, 1, 0, kOk, 3, 0}}},
      {"F length below the field's end stops", Field(LengthField::Kind::Binary, 2), {9, 0, 4, 8, 7, 0, 2, 3},
       {{{9, 0, 4, 8}, 1, 0, kOk, 4, 0}, {{}, 2, 4, Problem::LengthBad, 2, 4}}},
      {"F length past 16 MiB stops", Field(LengthField::Kind::Binary, 4), {0, 1, 0, 0, 1},
       {{{}, 1, 0, Problem::LengthBad, 0x1000001, 5}}},
      {"F negative length stops", Field(LengthField::Kind::Binary, 1, 0, true), {0, 0xFF, 0},
       {{{}, 1, 0, Problem::LengthBad, 0, 3}}},
      {"F zoned length field not a number", Field(LengthField::Kind::Zoned, 2), {7, 0xF0, 0xD3},
       {{{}, 1, 0, Problem::LengthNotNumber, 0, 3}}},
      {"F the input ends inside the length field", Field(LengthField::Kind::Binary, 2), {1, 0},
       {{{1, 0}, 1, 0, Problem::ShortRecord, 3, 0}}},

      // Start and end offsets.
      {"F offsets around each record", Offsets(F(2), 1, 2), {0, 1, 2, 8, 8, 0, 3, 4, 8, 8},
       {{{1, 2}, 1, 0, kOk, 2, 0}, {{3, 4}, 2, 5, kOk, 2, 0}}},
      {"F short last record with offsets", Offsets(F(2), 1, 2), {0, 1, 2, 8, 8, 0, 3},
       {{{1, 2}, 1, 0, kOk, 2, 0}, {{3}, 2, 5, Problem::ShortRecord, 2, 0}}},
      {"F only the end offset cut: still short", Offsets(F(2), 1, 2), {0, 1, 2, 8},
       {{{1, 2}, 1, 0, Problem::ShortRecord, 2, 0}}},
      {"V offsets", Offsets(V(), 2, 1), {0, 8, 0, 0, 7, 7, 1, 9, 0, 6, 0, 0, 7, 9},
       {{{1}, 1, 0, kOk, 1, 0}, {{}, 2, 8, Problem::OffsetsPastRecord, 3, 0}}},
      {"length field after the start offset", Offsets(Field(LengthField::Kind::Binary, 1), 1, 1),
       {8, 5, 3, 6, 9, 8, 3},
       {{{5, 3, 6}, 1, 0, kOk, 3, 0}, {{3}, 2, 5, Problem::ShortRecord, 2, 0}}},
      {"VS offsets around the joined record", Offsets(V(Format::VS), 1, 1),
       {0, 6, 1, 0, 7, 1, 0, 6, 2, 0, 2, 9},
       {{{1, 2}, 1, 0, kOk, 2, 0}}},
  };
}

// Runs each row through all its splits and compares the complete list of records, so an extra or
// missing record fails as well as a wrong one. The seed changes from row to row, which gives the
// rows different random splits.
TEST(Framer, Table) {
  std::uint32_t seed = 1;
  for (const Case& c : Cases()) {
    for (const auto& sizes : Splits(c.input.size(), seed++)) {
      // The block sizes as text, so that a failure message shows the split that caused it.
      std::string s;
      for (auto n : sizes) s += std::to_string(n) + ' ';
      EXPECT_EQ(Frame(c.options, c.input, sizes), c.want) << c.name << ", blocks " << s;
    }
  }
}

// After an RDW of 0 the framer takes in more input but frames none of it. The bytes behind the bad
// RDW form a valid record (0 6 0 0 1 2), which would be handed out if framing went on.
TEST(Framer, NothingAfterAStop) {
  Framer f(V());
  const Bytes in = {0, 0, 0, 0, 0, 6, 0, 0, 1, 2};
  f.Feed(in);
  Record r;
  EXPECT_FALSE(f.Next(r));  // told once the bytes left are known
  // The second block can't give a record either, but its bytes still count towards left.
  f.Feed(in);
  EXPECT_FALSE(f.Next(r));
  f.Finish();
  ASSERT_TRUE(f.Next(r));
  EXPECT_EQ(r.problem, Problem::RdwZero);
  EXPECT_EQ(r.offset, 0u);
  // Both blocks of 10 bytes, counted from the start of the bad RDW.
  EXPECT_EQ(r.left, 20u);
  // The stop is told once; asking again must not repeat it.
  EXPECT_FALSE(f.Next(r));
}

// Random files written the way each format lays them out, framed in random
// blocks: every record comes back whole, in order, at its offset.
TEST(Framer, RandomFilesRoundTrip) {
  // Fixed seed, so each run draws from the same sequence of random numbers.
  std::mt19937 rng(20261221);
  // Both ends are included, so uni(0, 1) is a coin toss and uni(0, 3) == 0 holds one time in four.
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int round = 0; round < 300; ++round) {
    // The code below lays out F, V and VB and nothing else, so these have to be the enumerators
    // with values 0 to 2. Another format in that range would give a file that doesn't match want.
    const Format format = static_cast<Format>(uni(0, 2));
    Options o;
    o.format = format;
    o.rdw = uni(0, 1) ? ByteOrder::Big : ByteOrder::Little;
    o.rdw_adjust = uni(0, 1) ? 4 : 0;
    // Used for F alone. V and VB records below run to 300 bytes whatever this says, and must still
    // come back whole.
    o.record_length = static_cast<std::uint32_t>(uni(1, 40));
    o.skip_header = static_cast<std::uint64_t>(uni(0, 1) ? uni(0, 50) : 0);
    o.skip_footer = static_cast<std::uint64_t>(uni(0, 1) ? uni(0, 50) : 0);
    const int count = uni(0, 60);
    std::vector<Got> want;
    // The file starts as the header, so file.size() already gives offsets that include it.
    Bytes file(o.skip_header, 0x11);
    // Appends one 4-byte descriptor; it serves for RDWs and for short BDWs. The length sits in
    // bytes 0-1 high first, or in bytes 2-3 low first: 304 is 01 30 00 00 in the big form and 00
    // 00 30 01 in the little one. The other two bytes stay 0, since a segment code there would
    // make a V file look spanned.
    auto rdw = [&](Bytes& out, std::uint32_t len) {  // len includes the header
      if (o.rdw == ByteOrder::Big)
        out.insert(out.end(), {std::uint8_t(len >> 8), std::uint8_t(len), 0, 0});
      else
        out.insert(out.end(), {0, 0, std::uint8_t(len), std::uint8_t(len >> 8)});
    };
    // Records of the open VB block. They collect here because the BDW in front of them holds the
    // block's length, which is known once the block is closed.
    Bytes block;
    std::uint64_t block_at = 0;
    std::vector<std::size_t> pending;  // want[] indices of records in the open block
    // Writes the BDW and then the collected records. It does nothing for other formats or for an
    // empty block, so calling it at any time is harmless.
    auto close_block = [&] {
      if (format != Format::VB || block.empty()) return;
      // A BDW counts its own 4 bytes, as an RDW does.
      const std::uint32_t len = static_cast<std::uint32_t>(block.size() + 4);
      Bytes bdw;
      if (uni(0, 3) == 0) {  // extended form
        // The top bit marks the extended form and the rest of the word is the length. A block
        // length of 9 becomes 80 00 00 09, or 09 00 00 80 in the little form.
        const std::uint32_t w = 0x80000000u | len;
        if (o.rdw == ByteOrder::Big)
          bdw = {std::uint8_t(w >> 24), std::uint8_t(w >> 16), std::uint8_t(w >> 8), std::uint8_t(w)};
        else
          bdw = {std::uint8_t(w), std::uint8_t(w >> 8), std::uint8_t(w >> 16), std::uint8_t(w >> 24)};
      } else {
        // The short form must keep its top bit clear or it would read as extended. It does: 60
        // records of at most 304 bytes and the BDW come to 18244, below 0x8000.
        rdw(bdw, len);
      }
      // Taken before the BDW is appended, so it is the position of the BDW itself.
      block_at = file.size();
      file.insert(file.end(), bdw.begin(), bdw.end());
      file.insert(file.end(), block.begin(), block.end());
      // Until now the offset was the position inside the block. Adding the block's place and the 4
      // bytes of its BDW makes it a position in the file; clearing pending afterwards keeps a
      // later block from shifting these records again.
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
        // For V this is already the final offset; for VB it is relative to the open block until
        // close_block corrects it.
        g.offset = out.size();
        // Takes off what the framer will add back. For 10 data bytes the field is 14 without
        // adjustment and 10 with an adjustment of 4.
        rdw(out, static_cast<std::uint32_t>(n + 4 - o.rdw_adjust));
        out.insert(out.end(), data.begin(), data.end());
      }
      want.push_back(g);
      if (format == Format::VB) {
        pending.push_back(want.size() - 1);
        // Closes the block after about one record in five, so that blocks hold differing numbers
        // of records.
        if (uni(0, 4) == 0) close_block();
      }
    }
    // The loop may end with records still in the open block; without this they would be in want
    // but not in the file.
    close_block();
    // The footer goes on last, behind the final block. The framer can't tell it from records until
    // the input ends, so it has to hold that many bytes back.
    for (std::uint64_t k = 0; k < o.skip_footer; ++k) file.push_back(0x22);
    for (const auto& sizes : Splits(file.size(), static_cast<std::uint32_t>(round))) {
      const std::vector<Got> got = Frame(o, file, sizes);
      // The sizes are compared first because the loop below indexes want by the positions in got.
      // On a mismatch the last record is shown, which is often where framing went wrong.
      ASSERT_EQ(got.size(), want.size()) << "round " << round << ", last " << (got.empty() ? Got{} : got.back());
      for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], want[i]) << "round " << round << ", record " << i;
    }
  }
}


// The same for lines, spanned records, length fields and per-record offsets:
// each generated as its writer lays it out.
TEST(Framer, RandomNewFormatsRoundTrip) {
  std::mt19937 rng(20270117);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // The layouts under test, taken in turn by round % 6, so each gets 66 or 67 of the 400 rounds.
  enum Kind { Lines, Spanned, SpannedBlocked, LengthF, OffsetsF, OffsetsV };
  for (int round = 0; round < 400; ++round) {
    const Kind kind = static_cast<Kind>(round % 6);
    Options o;
    o.rdw = uni(0, 1) ? ByteOrder::Big : ByteOrder::Little;
    // Adjusted for the spanned kinds alone. OffsetsV writes its descriptors without taking an
    // adjustment off, so it relies on 0 here.
    o.rdw_adjust = kind == Spanned || kind == SpannedBlocked ? (uni(0, 1) ? 4 : 0) : 0;
    o.start_offset = static_cast<std::uint32_t>(uni(0, 1) ? uni(0, 3) : 0);
    o.end_offset = static_cast<std::uint32_t>(uni(0, 1) ? uni(0, 3) : 0);
    o.record_length = static_cast<std::uint32_t>(uni(1, 30));
    o.pad = ' ';
    switch (kind) {
      case Lines: o.format = Format::L; break;
      case Spanned: o.format = Format::VS; break;
      case SpannedBlocked: o.format = Format::VBS; break;
      case LengthF:
        o.format = Format::F;
        o.length_field.kind = LengthField::Kind::Binary;
        o.length_field.offset = static_cast<std::uint32_t>(uni(0, 3));
        o.length_field.size = 2;
        // The framer adds this to the field's value. The shortest record below is 2 bytes, so even
        // with 2 taken off the stored value does not go below 0.
        o.length_field.adjust = uni(-2, 2);
        break;
      case OffsetsF: o.format = Format::F; break;
      case OffsetsV: o.format = Format::V; break;
    }
    // Bytes around the data of each record. V lengths include them; F lengths and length fields
    // don't.
    const std::size_t around = o.start_offset + o.end_offset;
    auto random_bytes = [&](std::size_t n, int lo, int hi) {
      Bytes b(n);
      for (auto& x : b) x = static_cast<std::uint8_t>(uni(lo, hi));
      return b;
    };
    // Like rdw above, with a segment code in the byte beside the length: byte 2 in the big form,
    // byte 1 in the little one. With code 0 it also serves for BDWs and plain V records.
    auto descriptor = [&](Bytes& out, std::uint32_t len, std::uint8_t code) {  // len includes the header
      if (o.rdw == ByteOrder::Big)
        out.insert(out.end(), {std::uint8_t(len >> 8), std::uint8_t(len), code, 0});
      else
        out.insert(out.end(), {0, code, std::uint8_t(len), std::uint8_t(len >> 8)});
    };
    const int count = uni(0, 40);
    std::vector<Got> want;
    Bytes file;
    Bytes block;  // VBS: the open block
    std::vector<std::size_t> pending;
    auto close_block = [&] {
      if (kind != SpannedBlocked || block.empty()) return;
      const std::size_t at = file.size();
      descriptor(file, static_cast<std::uint32_t>(block.size() + 4), 0);
      file.insert(file.end(), block.begin(), block.end());
      for (std::size_t i : pending) want[i].offset += at + 4;
      pending.clear();
      block.clear();
    };
    for (int i = 0; i < count; ++i) {
      // The offset holds for the kinds that write straight to the file; the spanned branch sets
      // its own, as its records may go to the open block first.
      Got g{{}, static_cast<std::uint64_t>(i + 1), file.size(), Problem::None, 0, 0};
      // Letters only, so that a prefix or suffix can't bring a line end into a line.
      const Bytes pre = random_bytes(o.start_offset, 'a', 'z'), post = random_bytes(o.end_offset, 'a', 'z');
      if (kind == Lines) {
        // Text with blanks among it; trailing blanks dropped unless a suffix follows.
        Bytes text = random_bytes(static_cast<std::size_t>(uni(0, static_cast<int>(o.record_length))), ' ', '~');
        // The expected record is the text padded to the full length, copied before trailing blanks
        // are dropped from the text. With length 5, "ab" and two blanks is written as "ab" and
        // must come back as "ab" and three blanks.
        g.data = text;
        g.data.resize(o.record_length, ' ');
        if (o.end_offset == 0)
          while (!text.empty() && text.back() == ' ') text.pop_back();
        file.insert(file.end(), pre.begin(), pre.end());
        file.insert(file.end(), text.begin(), text.end());
        file.insert(file.end(), post.begin(), post.end());
        // An earlier line needs its line end, or it would run into the next one; the last line may
        // go without.
        if (i + 1 < count || uni(0, 1)) {
          // The text holds no CR of its own, so one before the LF belongs to the line end and must
          // not show up in the data.
          if (uni(0, 1)) file.push_back('\r');
          file.push_back('\n');
        }
      } else if (kind == Spanned || kind == SpannedBlocked) {
        const std::size_t n = static_cast<std::size_t>(uni(0, 200));
        g.data = random_bytes(n, 0, 255);
        // The offsets surround the joined record and not each segment. A cut can therefore fall
        // inside the prefix or suffix, and the framer has to join before it strips.
        Bytes whole = pre;
        whole.insert(whole.end(), g.data.begin(), g.data.end());
        whole.insert(whole.end(), post.begin(), post.end());
        // Cut into segments of a byte at least when the lengths are adjusted.
        std::vector<std::size_t> cuts = {0};
        // A record of fewer than 2 bytes can't be cut into parts that each hold a byte.
        const int segments = whole.size() < 2 ? 1 : uni(1, 4);
        for (int k = 1; k < segments; ++k) cuts.push_back(static_cast<std::size_t>(uni(1, static_cast<int>(whole.size()) - 1)));
        std::sort(cuts.begin(), cuts.end());
        // Equal cut points would make an empty segment, whose length field is 0 under an
        // adjustment of 4 and would stop the framing. Draws of 7, 3 and 7 on 10 bytes leave cuts
        // 0, 3, 7 and 10: three segments of 3, 4 and 3 bytes.
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        // Added after the duplicates are gone, so that an empty record keeps both its 0 entries
        // and is written as one empty segment.
        cuts.push_back(whole.size());
        if (o.rdw_adjust && whole.empty()) {  // a 0 length field stops: one byte of prefix
          // Draws this record again under the same number: the loop's ++i undoes the step back,
          // and nothing has been written yet.
          --i;
          continue;
        }
        Bytes& out = kind == Spanned ? file : block;
        g.offset = out.size();
        for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
          const std::size_t m = cuts[k + 1] - cuts[k];
          // Codes: 0 a whole record, 1 the first segment, 2 the last, 3 one in between. Four cut
          // points mean three segments, coded 1, 3, 2.
          const std::uint8_t code = cuts.size() == 2 ? 0 : k == 0 ? 1 : k + 2 == cuts.size() ? 2 : 3;
          descriptor(out, static_cast<std::uint32_t>(m + 4 - o.rdw_adjust), code);
          out.insert(out.end(), whole.begin() + static_cast<std::ptrdiff_t>(cuts[k]),
                     whole.begin() + static_cast<std::ptrdiff_t>(cuts[k + 1]));
        }
        // This branch leaves the loop body early, so it sets expected and stores the record itself
        // instead of reaching the shared lines below. pending needs the index of the stored
        // record.
        if (kind == SpannedBlocked) {
          g.expected = g.data.size();
          want.push_back(g);
          pending.push_back(want.size() - 1);
          // Blocks close between records, so here no record runs over two blocks; the table has a
          // row for that.
          if (uni(0, 3) == 0) close_block();
          continue;
        }
      } else if (kind == LengthF) {
        const LengthField& lf = o.length_field;
        // A record must at least hold its own length field; a shorter length would stop the
        // framing as LengthBad.
        const int lo = static_cast<int>(lf.offset + lf.size);
        const std::size_t n = static_cast<std::size_t>(uni(lo, 60));
        g.data = random_bytes(n, 0, 255);
        // The field stores the length less the adjustment: for 40 bytes and an adjustment of -2 it
        // holds 42, and the framer gets back to 40.
        const std::int64_t v = static_cast<std::int64_t>(n) - lf.adjust;
        // Written over the random data, high byte first whatever o.rdw says, as that order applies
        // to descriptors. The field stays part of the record, so the expected data includes it.
        g.data[lf.offset] = static_cast<std::uint8_t>(v >> 8);
        g.data[lf.offset + 1] = static_cast<std::uint8_t>(v);
        file.insert(file.end(), pre.begin(), pre.end());
        file.insert(file.end(), g.data.begin(), g.data.end());
        file.insert(file.end(), post.begin(), post.end());
      } else {
        // For F, record_length counts the data alone and the offsets come on top: length 2 with
        // offsets 1 and 2 takes 5 bytes of file.
        const std::size_t n = kind == OffsetsF ? o.record_length : static_cast<std::size_t>(uni(0, 100));
        g.data = random_bytes(n, 0, 255);
        // The RDW covers prefix, data, suffix and its own 4 bytes, while expected below counts the
        // data alone.
        if (kind == OffsetsV) descriptor(file, static_cast<std::uint32_t>(n + around + 4), 0);
        file.insert(file.end(), pre.begin(), pre.end());
        file.insert(file.end(), g.data.begin(), g.data.end());
        file.insert(file.end(), post.begin(), post.end());
      }
      g.expected = g.data.size();
      want.push_back(g);
    }
    close_block();
    for (const auto& sizes : Splits(file.size(), static_cast<std::uint32_t>(round))) {
      const std::vector<Got> got = Frame(o, file, sizes);
      ASSERT_EQ(got.size(), want.size()) << "round " << round << ", last " << (got.empty() ? Got{} : got.back());
      for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], want[i]) << "round " << round << ", record " << i;
    }
  }
}

// A spanned record past kMaxRecord is passed over to its last segment; 64
// MiB without a line end are one line too long.
TEST(Framer, LongRecordsStayBounded) {
  using trolvane::records::kMaxRecord;
  // Opens a spanned record with a first segment of one byte.
  Bytes vs = {0, 5, 1, 0, 1};
  // A middle segment: descriptor length 0x8004, which is 4 bytes of descriptor and 0x8000 of data,
  // with code 3 in byte 2.
  Bytes seg(0x8004, 7);
  seg[0] = 0x80;
  seg[1] = 0x04;
  seg[2] = 3;
  seg[3] = 0;
  // The <= gives one segment more than fits in kMaxRecord, so the joined data goes past the limit
  // whether or not it is a multiple of 0x8000.
  for (std::uint64_t n = 0; n <= kMaxRecord / 0x8000; ++n) vs.insert(vs.end(), seg.begin(), seg.end());
  // The last segment ends the oversized record, and a whole record of one byte follows to show
  // that framing goes on.
  vs.insert(vs.end(), {0, 5, 2, 0, 9, 0, 5, 0, 0, 4});
  const std::vector<Got> got = Frame(V(Format::VS), vs, {65536});
  ASSERT_EQ(got.size(), 2u);
  // The oversized record is reported once, without data, at the offset of its first segment; it
  // still takes number 1.
  EXPECT_EQ(got[0], (Got{{}, 1, 0, Problem::SpannedTooLong, 0, 0}));
  // The record after it is number 2, and its 5 bytes are the end of the input.
  EXPECT_EQ(got[1], (Got{{4}, 2, vs.size() - 5, kOk, 1, 0}));

  // Fed directly rather than through Frame, so one 1 MiB chunk can be used 64 times without
  // building the whole input.
  Framer f(L(4));
  const Bytes chunk(1 << 20, 'x');
  Record r;
  int records = 0;
  for (int i = 0; i < 64; ++i) {
    f.Feed(chunk);
    while (f.Next(r)) ++records;
  }
  f.Finish();
  while (f.Next(r)) ++records;
  // However the line is cut into blocks it counts once, whether the framer reports it during the
  // feeds or at Finish.
  EXPECT_EQ(records, 1);
}

}  // namespace
