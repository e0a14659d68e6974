// Record framing: cuts a byte stream into the records of a mainframe file.
//
// Pure code: nothing here prints, exits or touches a file. The framer is fed
// blocks of any size (empty ones too) and hands out whole records; a record
// cut by a block boundary is gathered in the framer's own buffer, every other
// record points straight into the caller's block. Memory is bounded by the
// longest record plus the footer held back.
//
//   Framer framer(options);
//   while (read a block) {
//     framer.Feed(block);
//     Record r;
//     while (framer.Next(r)) use(r);    // the block must stay unchanged until Next is false
//   }
//   framer.Finish();
//   Record r;
//   while (framer.Next(r)) use(r);      // a short last record, a problem at the end
//
// Formats:
//   F   records of one length, back to back. With a length field, each
//       record's length is read from a binary or zoned field inside it
//       instead (files without RDWs whose records carry their length).
//   V   each record preceded by a 4-byte RDW whose length includes the RDW.
//       Big: the length in bytes 0-1, big-endian. Little: the header is one
//       little-endian 32-bit word, so the length is in bytes 2-3, low byte
//       first. rdw_adjust is added to every length (+4 for writers whose
//       lengths leave the header out). Bytes 2-3 (the word's low half) are
//       zero: a segment code there (1-3, then 0) is a spanned file read as V,
//       a malformed record; any other nonzero value is only marked
//       (Record::odd_rdw) and the RDW read as usual.
//   VB  V records inside blocks, each preceded by a 4-byte BDW whose length
//       includes the BDW, read in the RDW's byte order; a BDW whose top bit is
//       set (bit 7 of byte 0 when big, of byte 3 when little) is the extended
//       form: its length is the low 31 bits of the whole 32-bit word.
//   VS  spanned records: each segment behind a 4-byte descriptor read as an
//       RDW, whose byte 2 is the segment code (0 whole record, 1 first, 3
//       middle, 2 last) and byte 3 zero. A record is its segments' data
//       joined, at most kMaxRecord bytes.
//   VBS VS segments inside VB blocks.
//   L   line sequential: each record ends with LF or CR LF, which is not part
//       of it. A shorter line is padded with the pad byte to record_length
//       (writers drop trailing blanks); a longer one is malformed. The last
//       line may lack its line end.
// skip_header bytes at the start and skip_footer bytes at the end of the
// stream are outside the records; the footer is held back while streaming.
// start_offset bytes at the start and end_offset bytes at the end of every
// record (in F: around each record_length bytes; with a length field: around
// the length it gives) are not handed out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace trolvane::records {

enum class Format : std::uint8_t { F, V, VB, L, VS, VBS };
enum class ByteOrder : std::uint8_t { Big, Little };

// The longest record a spanned file or a length field may give.
inline constexpr std::uint64_t kMaxRecord = 16u << 20;

// F: a field inside each record that holds its length.
struct LengthField {
  enum class Kind : std::uint8_t { None, Binary, Zoned };
  Kind kind = Kind::None;
  std::uint32_t offset = 0;  // in the record (after start_offset)
  std::uint32_t size = 0;    // Binary: 1, 2, 4 or 8 bytes, big-endian; Zoned: 1 to 18 digits
  bool is_signed = false;    // Binary: two's complement
  std::int64_t adjust = 0;   // added to the value
};

struct Options {
  Format format = Format::F;
  std::uint32_t record_length = 0;  // F (without a length field), L: must be above 0
  ByteOrder rdw = ByteOrder::Big;   // V, VB, VS, VBS: the order of RDWs, BDWs and descriptors
  std::int32_t rdw_adjust = 0;      // added to every RDW (descriptor) length
  std::uint64_t skip_header = 0;
  std::uint64_t skip_footer = 0;
  // F: when set, each record is as long as this says from its first
  // record_length bytes (or all there are at the end), at most record_length;
  // the next record starts right after it.
  std::function<std::uint64_t(std::span<const std::uint8_t>)> length_of;
  std::uint32_t start_offset = 0;   // bytes before each record that are not part of it
  std::uint32_t end_offset = 0;     // bytes after each record that are not part of it
  std::uint8_t pad = 0x20;          // L: the blank that pads a short line
  LengthField length_field;         // F only
};

// What is wrong with a record, or with the stream where a record was due.
enum class Problem : std::uint8_t {
  None,
  // The record is handed out, but only the part that is there:
  ShortRecord,     // F: the input ends inside the last record
  RdwPastEnd,      // V, VB, VS, VBS: the RDW's length runs past the end of the input
  RdwPastBlock,    // VB, VBS: the RDW's length runs past the end of its block (framing goes on at the next block)
  SpannedCut,      // VS, VBS: a record whose last segment never came (the next record starts, or the input ends)
  // The record is handed out whole, yet it is not right:
  LineTooLong,     // L: the line is longer than record_length; its first record_length bytes are handed out
  SpannedInV,      // V, VB: the RDW holds a segment code: a spanned file read as V
  // Nothing to decode, framing goes on (data is empty):
  SegmentOrphan,   // VS, VBS: a middle or last segment with no first one before it
  SpannedTooLong,  // VS, VBS: the record passes kMaxRecord; its segments up to its last are passed over
  OffsetsPastRecord,  // the record is shorter than start_offset + end_offset
  // Nothing to decode; framing stops there (the rest of the input is not read
  // as records). Handed out after Finish, once the bytes left are known:
  RdwZero,         // the RDW's length field is 0 (whatever rdw_adjust)
  RdwTooShort,     // the RDW's length (adjusted) is below 4
  RdwCut,          // the input ends inside an RDW
  BdwTooShort,     // a BDW's length is below 4
  BdwCut,          // the input ends inside a BDW
  BlockPastEnd,    // the input ends before the block its BDW announced (its records were handed out)
  HeaderCut,       // the input is shorter than skip_header + skip_footer
  SegmentCode,     // VS, VBS: a descriptor's byte 2 is above 3 or its byte 3 is not 0
  LengthBad,       // the length field gives a length below the field's end or above kMaxRecord
  LengthNotNumber, // the length field does not hold a number (or a negative one)
};

// True for the problems after which the framer hands out nothing more.
constexpr bool Stops(Problem p) { return p >= Problem::RdwZero; }
// True for the problems whose record has nothing to decode (those that stop too).
constexpr bool Drops(Problem p) { return p >= Problem::SegmentOrphan; }

// A short English description of a problem ("RDW length is 0", ...).
const char* Describe(Problem p);

struct Record {
  std::span<const std::uint8_t> data;  // the record's bytes without its RDW; empty for a problem that stops
  std::uint64_t number = 0;            // 1 for the first record
  std::uint64_t offset = 0;            // where the record (its RDW in V and VB) starts in the stream
  Problem problem = Problem::None;
  // ShortRecord, RdwPastEnd, RdwPastBlock: the length the record should have
  // (without its RDW). SpannedCut: the bytes its segments held. LineTooLong:
  // record_length. OffsetsPastRecord: start_offset + end_offset.
  // RdwZero, RdwTooShort: the RDW's adjusted length. BlockPastEnd: the
  // length the BDW announced. SegmentCode: bytes 2-3 as one number. LengthBad:
  // the length read (adjusted; 0 when below 0). Stops: also see `left`.
  std::uint64_t expected = 0;
  std::uint64_t left = 0;              // stops: bytes from offset to the footer that are not read as records
  // V, VB: the RDW's bytes 2-3 are not zero (and no segment code); it was
  // read as usual. The caller may warn.
  bool odd_rdw = false;
};

class Framer {
 public:
  // Options must be valid: record_length above 0 for F.
  explicit Framer(const Options& options);

  // Hands over the next block of input. Call only once Next has returned
  // false for the block before (or before the first Next).
  void Feed(std::span<const std::uint8_t> block);

  // The input has ended: Next then hands out what is left (a short record, a
  // problem) and false after it.
  void Finish();

  // Gives the next record and true, or false when more input is needed (or,
  // after Finish, when everything was handed out). r.data stays valid until
  // the next call of Next, Feed or Finish.
  bool Next(Record& r);

  // Bytes of records handed out so far, RDWs and BDWs included (for progress).
  std::uint64_t consumed() const { return cursor_; }

 private:
  // The bytes [at, at + n) of the stream as one contiguous range, gathered in
  // carry_ if they straddle it and the block; nullptr if not all fed yet.
  const std::uint8_t* Bytes(std::uint64_t at, std::uint64_t n);
  // Where the first LF of the stream bytes [from, to) is (all fed), or to.
  std::uint64_t FindLf(std::uint64_t from, std::uint64_t to) const;
  std::uint64_t Usable() const;  // end of the bytes that are not footer
  bool Stop(Record& r, Problem p, std::uint64_t expected);
  bool HandStop(Record& r);
  bool Whole(Record& r, std::uint64_t start, std::uint64_t data_at, std::uint64_t length,
             std::uint64_t next);
  bool NeedMore();                // keeps what is not handed out yet; false
  bool NextUnit(Record& r);       // F, V, VB: a record; VS, VBS: a segment (offsets not cut)
  bool NextLine(Record& r);       // L
  bool NextSpanned(Record& r);    // VS, VBS
  bool Span(Record& r, Problem p, std::uint64_t missing = 0);  // hands out the open spanned record
  std::uint64_t NumberFor(Problem p);
  void Hold(const Record& r);     // r is handed out by the next call of Next
  void Cut(Record& r) const;      // takes start_offset and end_offset off
  bool ReadLength(const std::uint8_t* field, std::int64_t& value) const;

  Options o_;
  std::vector<std::uint8_t> carry_;  // stream bytes [carry_at_, block_at_)
  std::uint64_t carry_at_ = 0;
  std::span<const std::uint8_t> block_;  // stream bytes [block_at_, block_at_ + size)
  std::uint64_t block_at_ = 0;
  std::uint64_t fed_ = 0;     // bytes fed so far
  std::uint64_t cursor_ = 0;  // the next byte not handed out
  std::uint64_t number_ = 0;
  std::uint64_t block_start_ = 0;  // VB: where the current block's BDW is
  std::uint64_t block_end_ = 0;    // VB: where the current block ends
  bool in_block_ = false;
  bool reported_end_ = false;      // VB: the block's cut end was told by its last record
  bool finished_ = false;
  bool stopped_ = false;
  Record stop_;  // the problem that stopped the framing, until handed out
  // L
  std::vector<std::uint8_t> line_;  // a short line, padded
  bool skip_line_ = false;          // passing over the rest of a line too long
  // VS, VBS: number_ counts segments, records_ the records handed out.
  std::uint64_t records_ = 0;
  std::uint8_t code_ = 0;           // the last segment's code
  bool code_read_ = false;          // false: the last unit had no descriptor
  std::vector<std::uint8_t> span_;  // the open record's data so far
  std::vector<std::uint8_t> out_;   // the spanned record handed out last
  std::uint64_t span_at_ = 0;       // where the open record's first segment is
  bool span_open_ = false;
  bool span_skip_ = false;          // passing over the segments of a record too long
  Record held_;                     // handed out by the next Next
  std::vector<std::uint8_t> held_data_;
  bool holding_ = false;
};

}  // namespace trolvane::records
