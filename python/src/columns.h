// Records decoded into columns for pandas, on the record pipeline.
#pragma once

#include <cstddef>

#include "common.h"
#include "stream.h"
#include "trolvane/copybook.h"
#include "trolvane/records.h"

namespace trolvane::python {

// Every record of in, framed by framing and decoded by dec (with threads
// threads), as (names, arrays, types): one NumPy array per column (Int64:
// a pair of values and mask), and each column's type, from the layout
// alone: "Int64", "float64", "decimal", "int" or "string". rows: the rows
// expected, to size the columns once (0: unknown). Takes the GIL held and
// releases it while it decodes; problems raises or counts the malformed
// records.
py::tuple ReadColumns(const copybook::Decoder& dec, bool decimals_as_float, FileSource& in, Problems& problems,
                      const records::Options& framing, std::size_t rows, unsigned threads);

// The same for no records, from the layout alone (nothing is read).
py::tuple NoColumns(const copybook::Decoder& dec, bool decimals_as_float);

}  // namespace trolvane::python
