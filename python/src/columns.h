// Records decoded into columns for pandas, on the record pipeline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common.h"
#include "stream.h"
#include "structure.h"
#include "trolvane/copybook.h"
#include "trolvane/records.h"

namespace trolvane::python {

// How numbers with digits after the point are given: decimal.Decimal
// objects, float64, or the Int64 of their unscaled value (where it fits).
enum class Decimals { Decimal, Float, Scaled };

// The frames a read makes: one of every column (records of a kind leave
// the other kinds' columns missing), or one per kind of record, each of the
// columns its records hold, after "_record" (the record's number) and,
// with a tree, "_parent" (its parent record's number; missing for roots).
enum class Frames { Wide, ByKind };

// Where the records come from, beyond each input's file and name.
struct InputPlace {
  bool raise = true;  // errors="raise": a malformed record raises RecordError
  std::optional<std::uint64_t> limit;  // bytes read at most (a part of a file)
  std::uint64_t first_record = 1, first_offset = 0;  // the part's first record and byte in its file
};

// The records of every input of inputs (an iterable of (binary file, name)
// pairs, taken one at a time, in order; each framed on its own by
// st.framing, decompressed when st.detect finds gzip or bzip2 at the start
// of a whole file), decoded with threads threads, as (frames, invalid,
// report):
//   frames: a list of (keys, names, arrays, types, orphans), one per frame:
//     the segment values read into it (None: the wide frame, or that of the
//     records of no segment), the columns' names, one NumPy array per
//     column (Int64: a pair of values and mask), each column's type from
//     the layout alone ("Int64", "float64", "decimal", "int", "string" or
//     "scaled:S", the Int64 of the unscaled value of a number of scale S),
//     and the rows of records that have no parent before them (to drop);
//   invalid: the invalid field data met (see InvalidSeen::Tuple);
//   report: a dict of what the segments found: "invalid_name" (the input
//     of the first invalid field), "unknown" ([(value, records)]),
//     "unknown_other", "no_value", "orphans" (count), "orphans_told"
//     ([(input, record, offset, child, parent)]).
// rows: the rows expected, to size the columns once (0: unknown);
// max_records: the records read at most, none past them. Takes the GIL
// held and releases it while it decodes; a malformed record raises or is
// counted (one RecordWarning per input), a corrupt compressed stream raises
// OSError naming the input and the place.
py::tuple ReadColumns(const Structure& st, Decimals decimals, Frames frames, py::iterable inputs,
                      const InputPlace& place, std::size_t rows, unsigned threads, std::uint64_t max_records);

// The same for no records, from the layout alone (nothing is read).
py::tuple NoColumns(const Structure& st, Decimals decimals, Frames frames);

}  // namespace trolvane::python
