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
//   F   records of one length, back to back.
//   V   each record preceded by a 4-byte RDW whose length includes the RDW.
//       Big: the length in bytes 0-1, big-endian. Little: the header is one
//       little-endian 32-bit word, so the length is in bytes 2-3, low byte
//       first. rdw_adjust is added to every length (+4 for writers whose
//       lengths leave the header out).
//   VB  V records inside blocks, each preceded by a 4-byte BDW whose length
//       includes the BDW, read in the RDW's byte order; a BDW whose top bit is
//       set (bit 7 of byte 0 when big, of byte 3 when little) is the extended
//       form: its length is the low 31 bits of the whole 32-bit word.
// skip_header bytes at the start and skip_footer bytes at the end of the
// stream are outside the records; the footer is held back while streaming.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace trolvane::records {

enum class Format : std::uint8_t { F, V, VB };
enum class ByteOrder : std::uint8_t { Big, Little };

struct Options {
  Format format = Format::F;
  std::uint32_t record_length = 0;  // F: must be above 0
  ByteOrder rdw = ByteOrder::Big;   // V, VB: the order of RDWs and BDWs
  std::int32_t rdw_adjust = 0;      // added to every RDW length
  std::uint64_t skip_header = 0;
  std::uint64_t skip_footer = 0;
  // F: when set, each record is as long as this says from its first
  // record_length bytes (or all there are at the end), at most record_length;
  // the next record starts right after it.
  std::function<std::uint64_t(std::span<const std::uint8_t>)> length_of;
};

// What is wrong with a record, or with the stream where a record was due.
enum class Problem : std::uint8_t {
  None,
  // The record is handed out, but only the part that is there:
  ShortRecord,     // F: the input ends inside the last record
  RdwPastEnd,      // V, VB: the RDW's length runs past the end of the input
  RdwPastBlock,    // VB: the RDW's length runs past the end of its block (framing goes on at the next block)
  // Nothing to decode; framing stops there (the rest of the input is not read
  // as records). Handed out after Finish, once the bytes left are known:
  RdwZero,         // the RDW's length field is 0 (whatever rdw_adjust)
  RdwTooShort,     // the RDW's length (adjusted) is below 4
  RdwCut,          // the input ends inside an RDW
  BdwTooShort,     // a BDW's length is below 4
  BdwCut,          // the input ends inside a BDW
  BlockPastEnd,    // the input ends before the block its BDW announced (its records were handed out)
  HeaderCut,       // the input is shorter than skip_header + skip_footer
};

// True for the problems after which the framer hands out nothing more.
constexpr bool Stops(Problem p) { return p >= Problem::RdwZero; }

// A short English description of a problem ("RDW length is 0", ...).
const char* Describe(Problem p);

struct Record {
  std::span<const std::uint8_t> data;  // the record's bytes without its RDW; empty for a problem that stops
  std::uint64_t number = 0;            // 1 for the first record
  std::uint64_t offset = 0;            // where the record (its RDW in V and VB) starts in the stream
  Problem problem = Problem::None;
  // ShortRecord, RdwPastEnd, RdwPastBlock: the length the record should have
  // (without its RDW). RdwZero, RdwTooShort: the RDW's adjusted length.
  // BlockPastEnd: the length the BDW announced. Stops: also see `left`.
  std::uint64_t expected = 0;
  std::uint64_t left = 0;              // stops: bytes from offset to the footer that are not read as records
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
  std::uint64_t Usable() const;  // end of the bytes that are not footer
  bool Stop(Record& r, Problem p, std::uint64_t expected);
  bool Whole(Record& r, std::uint64_t start, std::uint64_t data_at, std::uint64_t length,
             std::uint64_t next);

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
};

}  // namespace trolvane::records
