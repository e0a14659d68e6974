// The copybook API's option names and values.

#include "options.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common.h"
#include "trolvane/choices.h"
#include "trolvane/values.h"

namespace trolvane::python {

namespace cb = trolvane::copybook;

namespace {

// The value of table named value; else a ValueError that lists the names.
template <typename T, std::size_t N>
T Pick(const std::string& what, const std::string& value, const choices::Choice<T> (&table)[N]) {
  if (const choices::Choice<T>* c = choices::Find(table, value)) return c->value;
  // what is the option's name as the message shows it, which can differ from the C++ parameter:
  // float_format is reported as "float".
  throw py::value_error(what + " must be one of " + choices::List(table) + ", not '" + value + "'");
}

}  // namespace

cb::ParseOptions MakeParseOptions(const std::optional<std::string>& record, const std::string& source_format,
                                  const std::string& binary_size, const std::string& sync_align,
                                  const OccursMaps& occurs_map, const std::string& default_name) {
  cb::ParseOptions o;
  o.source_format = Pick("source_format", source_format, choices::kSourceFormat);
  o.binary_size = Pick("binary_size", binary_size, choices::kBinarySize);
  o.sync_align = Pick("sync_align", sync_align, choices::kSyncAlign);
  for (const auto& [table, counts] : occurs_map) o.occurs_maps.push_back({table, counts});
  // A missing record and an empty one look the same to the parser.
  o.record = record.value_or("");
  o.default_name = default_name;
  return o;
}

cb::DecodeOptions MakeDecodeOptions(const std::string& encoding, const std::string& float_format,
                                    const std::string& trim, bool fillers) {
  cb::DecodeOptions o;
  o.format = cb::Format::Jsonl;
  // The code page is looked up by a function of its own rather than a choices table, so an unknown
  // name comes back as a null pointer and is turned into a ValueError here.
  o.codepage = values::FindCodePage(encoding);
  if (o.codepage == nullptr)
    throw py::value_error("unknown encoding '" + encoding + "' (one of " + choices::CodePageList() + ")");
  o.float_format = Pick("float", float_format, choices::kFloat);
  o.trim = Pick("trim", trim, choices::kTrim);
  o.fillers = fillers;
  return o;
}

records::Options MakeFrameOptions(const std::string& record_format, std::optional<std::uint32_t> record_length,
                                  const std::string& rdw, std::int32_t rdw_adjust, std::uint64_t skip_header,
                                  std::uint64_t skip_footer, std::uint32_t layout_length) {
  records::Options o;
  o.format = Pick("record_format", record_format, choices::kRecordFormat);
  // A length given by the caller wins over the layout's: 100 with a layout of 80 bytes gives 100,
  // and None gives 80.
  o.record_length = record_length.value_or(layout_length);
  // Only format F is refused a zero length, whether the zero came from the caller or from the
  // layout; other formats pass it on.
  if (o.format == records::Format::F && o.record_length == 0)
    throw py::value_error("record_length must be above 0");
  o.rdw = Pick("rdw", rdw, choices::kRdw);
  o.rdw_adjust = rdw_adjust;
  o.skip_header = skip_header;
  o.skip_footer = skip_footer;
  return o;
}

void ApplyMore(cb::DecodeOptions& o, const py::dict& more) {
  // An option absent from more: its table's default.
  auto pick = [&more](const char* what, const auto& table) {
    // The first entry of each table serves as the default, so reordering a table in choices
    // changes what callers get when they leave the option out. A value that is present must
    // convert to a string and be one of the table's names.
    return more.contains(what) ? Pick(what, py::cast<std::string>(more[what]), table) : table[0].value;
  };
  o.edited = pick("edited", choices::kEdited);
  o.decimal_point = pick("decimal_point", choices::kDecimalPoint);
  o.numbers = pick("numbers", choices::kNumbers);
  o.controls = pick("controls", choices::kControls);
  o.comp5 = pick("comp5", choices::kComp5);
}

void ApplyControls(const cb::Layout& layout, cb::DecodeOptions& o, const std::string& names,
                   const std::optional<std::vector<std::string>>& as_text,
                   const std::optional<std::vector<std::string>>& only) {
  o.names = Pick("names", names, choices::kNames);
  std::string unknown;
  if (as_text) {
    if (!layout.FindColumns(*as_text, o.fillers, o.as_text, unknown))
      RaiseValueError("as_text: the layout has no field " + unknown);
    // Listed with the same fillers setting as the lookup above, so the indexes in o.as_text fit
    // cols.
    const std::vector<cb::Column> cols = layout.Columns(o.fillers);
    // Fields of kind Text and National are accepted as well, so a caller may name them along with
    // the numeric ones. The first field that is neither these nor fit for DigitsAsText ends the
    // call with its name.
    for (std::uint32_t c : o.as_text)
      if (!cb::DigitsAsText(cols[c]) && cols[c].kind != cb::Kind::Text && cols[c].kind != cb::Kind::National)
        RaiseValueError("as_text: " + cols[c].name + " is not a zoned or packed decimal field without P scaling");
  }
  // None leaves o.only untouched, while an empty list is an error; an empty as_text, by contrast,
  // is accepted.
  if (only) {
    if (only->empty()) throw py::value_error("columns must name at least one column");
    if (!layout.FindColumns(*only, o.fillers, o.only, unknown))
      RaiseValueError("columns: the layout has no column " + unknown);
  }
}

}  // namespace trolvane::python
