// How a reading call takes its records beyond the decoding options: the
// framing completed from the layout, compressed inputs, the kinds of record
// (segments) and their trees, as trolvane-copybook takes them. The Python
// side checks the keyword arguments' types and how they go together
// (_copybook._structure) and hands them over in a dict; what needs the
// layout is checked here, a ValueError with the command's words.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common.h"
#include "trolvane/copybook.h"
#include "trolvane/records.h"
#include "trolvane/segments.h"
#include "trolvane/trees.h"

namespace trolvane::python {

struct Structure {
  records::Options framing;
  bool detect = true;  // compression="auto": gzip and bzip2 told by their first bytes
  run::SegmentRequest request;
  std::unique_ptr<run::Segments> segments;  // segment_field given
  std::unique_ptr<run::TreeShape> tree;     // segment_parent given
  // The columns of the records read and their names: the decoder's, or
  // with 01 records as kinds those of every one of them.
  std::vector<copybook::Column> columns;
  std::vector<std::string> names;

  // What reads a record: its decoder, where that decoder's columns start
  // among columns, and its kind (null without segments).
  struct Reading {
    const copybook::Decoder* decoder;
    std::uint32_t first_column;
    const run::Segments::Kind* kind;
  };
  // The reading of a record, or false when segment_only leaves it out;
  // counts what the segments found.
  bool Choose(std::span<const std::uint8_t> record, run::SegmentCounts& counts, Reading& r) const {
    if (!segments) {
      r = {decoder.get(), 0, nullptr};
      return true;
    }
    const run::Segments::Kind* k = segments->Choose(record, counts);
    if (!k) return false;
    r = {k->decoder, k->first_column, k};
    return true;
  }
  std::shared_ptr<const copybook::Decoder> decoder;  // the layout's
};

// s: the keyword arguments (absent: the command's defaults); framing: the
// call's framing options, record_length_set when record_length was given;
// dec: the call's decoder of layout; text and parse: how the layout was
// made (segments of 01 records lay out each one).
std::unique_ptr<Structure> MakeStructure(const py::dict& s, records::Options framing, bool record_length_set,
                                         std::shared_ptr<const copybook::Layout> layout,
                                         std::shared_ptr<const copybook::Decoder> dec,
                                         const copybook::DecodeOptions& options, const std::string& text,
                                         const copybook::ParseOptions& parse);

// What the segments of a read found, as the Python side takes it:
// "unknown" ([(value, records)]), "unknown_other", "no_value", "orphans"
// (count), "orphans_told" ([(input, record, offset, child, parent)]) and
// "invalid_name" (the input of the first invalid field, or None).
py::dict SegmentReport(const run::SegmentCounts& counts, std::uint64_t orphans, py::list orphans_told,
                       py::object invalid_name);

}  // namespace trolvane::python
