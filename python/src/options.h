// The options of the copybook API, from the names the command line takes;
// a ValueError lists the choices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common.h"
#include "trolvane/copybook.h"
#include "trolvane/records.h"

namespace trolvane::python {

// occurs_map: per table, its counter's values and their counts.
using OccursMaps = std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::uint32_t>>>>;
copybook::ParseOptions MakeParseOptions(const std::optional<std::string>& record, const std::string& source_format,
                                        const std::string& binary_size, const std::string& sync_align,
                                        const OccursMaps& occurs_map, const std::string& default_name);

// For the typed events (JSON lines' form, Visit).
copybook::DecodeOptions MakeDecodeOptions(const std::string& encoding, const std::string& float_format,
                                          const std::string& trim, bool fillers);

// The options that came after encoding, float, trim and fillers, from the
// dict the Python side makes of its keyword arguments (absent: defaults):
// edited, decimal_point, numbers, controls, comp5. group_text and
// code_page, which need the layout, are PyLayout's.
void ApplyMore(copybook::DecodeOptions& o, const py::dict& more);

// The output controls of a decoding call: names= and the columns named by
// as_text= and columns= (None: none, every one), checked against the layout.
void ApplyControls(const copybook::Layout& layout, copybook::DecodeOptions& o, const std::string& names,
                   const std::optional<std::vector<std::string>>& as_text,
                   const std::optional<std::vector<std::string>>& only);

// F records are the layout's length unless record_length is given.
records::Options MakeFrameOptions(const std::string& record_format, std::optional<std::uint32_t> record_length,
                                  const std::string& rdw, std::int32_t rdw_adjust, std::uint64_t skip_header,
                                  std::uint64_t skip_footer, std::uint32_t layout_length);

}  // namespace trolvane::python
