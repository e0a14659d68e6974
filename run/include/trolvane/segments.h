// Records of several kinds (segments) in one file: a field that every kind
// shares holds each record's kind, and the records of a kind are read either
// by one alternative of a REDEFINES chain, the other alternatives left out,
// or by one 01 record of the copybook, each laid out by its own. With 01
// records, the CSV columns are those of every one of them in copybook order
// (a name that two have qualified with its record's: "HDR-REC.REC-TYPE"), a
// record's cells among them and the others empty.
//
//     run::SegmentRequest q;                  // --segment-field, --segment, --segment-only
//     run::SegmentError e;
//     auto segs = run::Segments::Make(layout, decode_options, q, e);
//     stage.SetSegments(segs.get());          // TextStage: each record by its kind's decoder
//
// Nothing here prints or exits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trolvane/copybook.h"

namespace trolvane::run {

struct SegmentRequest {
  std::string field;  // the field naming each record's kind (in the first record with 01 records)
  std::vector<std::pair<std::string, std::string>> segments;  // (VALUE, ITEM), in the order given
  std::vector<std::string> only;  // the values whose records are kept; empty: every one
  // The copybook and how it was parsed, to lay out the 01 records that ITEMs name.
  std::string_view text;
  copybook::ParseOptions parse;
};

// Why a request cannot be met: the option at fault and a text that follows
// its name ("CUST-TYPE: the layout has no such field").
struct SegmentError {
  enum class Option : std::uint8_t { None, Field, Segment, Only };
  Option option = Option::None;
  std::string text;
};

// What the records of a run were, beyond those read by a --segment.
struct SegmentCounts {
  static constexpr std::size_t kValues = 16;  // values named one by one
  std::vector<std::pair<std::string, std::uint64_t>> unknown;  // values with no segment, first seen first
  std::uint64_t unknown_other = 0;  // records of further values
  std::uint64_t invalid = 0;        // records whose segment field is not valid data (or not there)
  std::uint64_t skipped = 0;        // records of values left out by only
  void Add(const SegmentCounts& o);
  void AddUnknown(std::string_view value, std::uint64_t n);
};

class Segments {
 public:
  // The field is looked up by name (case aside), elementary text or a
  // zoned, packed or binary number, outside every alternative an ITEM is
  // in, outside tables. Each ITEM is a member of a REDEFINES chain; a value
  // is compared as text trimmed of blanks, or for a numeric field as a
  // number (7 matches 007). Null, with error set, when the request cannot
  // be met.
  static std::unique_ptr<Segments> Make(std::shared_ptr<const copybook::Layout> layout,
                                        const copybook::DecodeOptions& options, const SegmentRequest& request,
                                        SegmentError& error);
  ~Segments();

  // How a record of one kind is written: by decoder, after `before` empty
  // CSV cells and before `after` (01 records; 0 and 0 else).
  struct Kind {
    const copybook::Decoder* decoder;
    std::uint32_t before, after;
    std::string item;  // the ITEM as the copybook writes it; empty for the records of no segment
    std::string key;   // the ITEM's key in the decoder's JSON (its name under DecodeOptions::names)
    bool record;       // the ITEM is an 01 record (else an alternative within the record)
    std::uint32_t first_column;  // where its decoder's columns are among column_names() (01 records)
    // The columns of its decoder that its records hold, in order: every one
    // but those of the alternatives it leaves out.
    std::vector<std::uint32_t> columns;
  };

  // The kind of a record, or null when it is skipped; counts what is not
  // read by a segment's item.
  const Kind* Choose(std::span<const std::uint8_t> record, SegmentCounts& counts) const;

  // 01 records: the longest (F records are that long), and the CSV columns'
  // names; 0 and empty for alternatives (the layout's own then).
  std::uint32_t record_length() const;
  const std::vector<std::string>& column_names() const;
  // The room a record of record_size bytes may take, every kind's at most.
  std::size_t buffer_length(std::size_t record_size) const;
  // The kind read by the ITEM named name (case aside), or null.
  const Kind* KindOf(std::string_view name) const;
  // Every kind: with 01 records each record's in copybook order, else each
  // ITEM's in the order given; then that of the records of no segment (shared()).
  std::vector<const Kind*> kinds() const;
  const Kind* shared() const;

  struct Impl;

 private:
  explicit Segments(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> p_;
};

}  // namespace trolvane::run
