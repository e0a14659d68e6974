// What a call found of invalid field data, for the Python side to warn of
// or raise (InvalidDataWarning, InvalidDataError).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common.h"
#include "trolvane/copybook.h"

namespace trolvane::python {

// The fields, the records holding them, and the first of them (record
// number, column index).
struct InvalidSeen {
  std::uint64_t fields = 0, records = 0;
  std::uint64_t first_record = 0;  // 0: none
  std::uint32_t first_column = 0;

  void Add(const copybook::RecordReport& r, std::uint64_t record) {
    if (r.invalid == 0) return;
    fields += r.invalid;
    ++records;
    if (first_record == 0 || record < first_record) {
      first_record = record;
      first_column = r.named ? r.first_invalid[0] : 0;
    }
  }
  void Add(const InvalidSeen& o) {
    fields += o.fields;
    records += o.records;
    if (o.first_record != 0 && (first_record == 0 || o.first_record < first_record)) {
      first_record = o.first_record;
      first_column = o.first_column;
    }
  }
  // (fields, records, first record or None, its field's name or None).
  // Needs the GIL.
  py::tuple Tuple(const copybook::Decoder& d) const {
    if (first_record == 0) return py::make_tuple(fields, records, py::none(), py::none());
    const auto& cols = d.columns();
    return py::make_tuple(fields, records, first_record,
                          first_column < cols.size() ? py::object(Text(cols[first_column].name)) : py::none());
  }
  // The same, the columns named by names.
  py::tuple Tuple(const std::vector<std::string>& names) const {
    if (first_record == 0) return py::make_tuple(fields, records, py::none(), py::none());
    return py::make_tuple(fields, records, first_record,
                          first_column < names.size() ? py::object(Text(names[first_column])) : py::none());
  }
};

}  // namespace trolvane::python
