// The copybook API's option names and values.

#include "options.h"

#include <initializer_list>
#include <utility>

#include "common.h"
#include "trolvane/values.h"

namespace trolvane::python {

namespace cb = trolvane::copybook;

namespace {

template <typename T>
T Pick(const std::string& what, const std::string& value,
       std::initializer_list<std::pair<const char*, T>> choices) {
  std::string names;
  for (const auto& [name, v] : choices) {
    if (value == name) return v;
    names += names.empty() ? "" : ", ";
    names += name;
  }
  throw py::value_error(what + " must be one of " + names + ", not '" + value + "'");
}

}  // namespace

cb::ParseOptions MakeParseOptions(const std::optional<std::string>& record, const std::string& source_format,
                                  const std::string& binary_size, const std::string& default_name) {
  cb::ParseOptions o;
  o.source_format = Pick<cb::SourceFormat>("source_format", source_format,
                                           {{"auto", cb::SourceFormat::Auto}, {"fixed", cb::SourceFormat::Fixed},
                                            {"free", cb::SourceFormat::Free}});
  o.binary_size = Pick<cb::BinarySize>("binary_size", binary_size,
                                       {{"2-4-8", cb::BinarySize::Standard}, {"1-2-4-8", cb::BinarySize::Bytes}});
  o.record = record.value_or("");
  o.default_name = default_name;
  return o;
}

cb::DecodeOptions MakeDecodeOptions(const std::string& encoding, const std::string& float_format,
                                    const std::string& trim, bool fillers) {
  cb::DecodeOptions o;
  o.format = cb::Format::Jsonl;
  o.codepage = values::FindCodePage(encoding);
  if (o.codepage == nullptr) {
    std::string names;
    for (const values::CodePage* cp : values::CodePages()) names += (names.empty() ? "" : ", ") + std::string(cp->name);
    throw py::value_error("unknown encoding '" + encoding + "' (one of " + names + ")");
  }
  o.float_format = Pick<values::FloatFormat>("float", float_format,
                                             {{"hfp", values::FloatFormat::Hfp}, {"ieee", values::FloatFormat::Ieee}});
  o.trim = Pick<values::Trim>("trim", trim,
                              {{"right", values::Trim::Right}, {"both", values::Trim::Both}, {"none", values::Trim::None}});
  o.fillers = fillers;
  return o;
}

records::Options MakeFrameOptions(const std::string& record_format, std::optional<std::uint32_t> record_length,
                                  const std::string& rdw, std::int32_t rdw_adjust, std::uint64_t skip_header,
                                  std::uint64_t skip_footer, std::uint32_t layout_length) {
  records::Options o;
  o.format = Pick<records::Format>("record_format", record_format,
                                   {{"F", records::Format::F}, {"V", records::Format::V}, {"VB", records::Format::VB}});
  o.record_length = record_length.value_or(layout_length);
  if (o.format == records::Format::F && o.record_length == 0)
    throw py::value_error("record_length must be above 0");
  o.rdw = Pick<records::ByteOrder>("rdw", rdw, {{"big", records::ByteOrder::Big}, {"little", records::ByteOrder::Little}});
  o.rdw_adjust = rdw_adjust;
  o.skip_header = skip_header;
  o.skip_footer = skip_footer;
  return o;
}

}  // namespace trolvane::python
