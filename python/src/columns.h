// Records decoded into columns for pandas, on the record pipeline.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common.h"
#include "stream.h"
#include "trolvane/copybook.h"
#include "trolvane/records.h"

namespace trolvane::python {

// How numbers with digits after the point are given: decimal.Decimal
// objects, float64, or the Int64 of their unscaled value (where it fits).
enum class Decimals { Decimal, Float, Scaled };

// Every record of in, framed by framing and decoded by dec (with threads
// threads), as (names, arrays, types, invalid): one NumPy array per column
// (Int64: a pair of values and mask), each column's type, from the layout
// alone: "Int64", "float64", "decimal", "int", "string" or "scaled:S" (the
// Int64 of the unscaled value of a number of scale S), and the invalid
// field data met (see InvalidSeen::Tuple; records numbered from
// first_record). rows: the rows expected, to size the columns once (0:
// unknown); max_records: the records read at most, none past them. Takes
// the GIL held and releases it while it decodes; problems raises or counts
// the malformed records.
py::tuple ReadColumns(const copybook::Decoder& dec, Decimals decimals, FileSource& in, Problems& problems,
                      const records::Options& framing, std::size_t rows, unsigned threads,
                      std::uint64_t max_records, std::uint64_t first_record);

// The same for no records, from the layout alone (nothing is read).
py::tuple NoColumns(const copybook::Decoder& dec, Decimals decimals);

}  // namespace trolvane::python
