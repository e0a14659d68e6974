// The named values of the copybook tools' options, written once: the
// command's arguments, its --help and the Python keyword arguments all read
// these tables, so a value added here is accepted, listed and refused alike
// everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "trolvane/copybook.h"
#include "trolvane/records.h"
#include "trolvane/values.h"

namespace trolvane::choices {

// Pairs the spelling a user types with the enumerator it selects. T is the option's own enum, so
// what Find returns can be assigned to the matching option field without a cast, and a table of
// one option cannot be mixed up with another's.
template <class T>
struct Choice {
  // Must be a non-null, zero-terminated string: Find compares it and List appends it without a
  // check.
  const char* name;
  T value;
};

// The first entry of each table is the default.
inline constexpr Choice<copybook::Format> kFormat[] = {
    {"csv", copybook::Format::Csv}, {"jsonl", copybook::Format::Jsonl}, {"tsv", copybook::Format::Tsv}};
// The first entry has to agree with the initialiser of DecodeOptions::json_decimals, or callers
// that leave the option alone would get something other than the listed default.
inline constexpr Choice<copybook::JsonDecimals> kJsonDecimals[] = {{"number", copybook::JsonDecimals::Number},
                                                                  {"string", copybook::JsonDecimals::String}};
inline constexpr Choice<copybook::Names> kNames[] = {{"cobol", copybook::Names::Cobol},
                                                    {"snake", copybook::Names::Snake}};
// These are records::Format values, not the output formats of kFormat. The names are upper case
// and Find does not fold case, so "vb" finds nothing.
inline constexpr Choice<records::Format> kRecordFormat[] = {
    {"F", records::Format::F},   {"V", records::Format::V},   {"VB", records::Format::VB},
    {"VS", records::Format::VS}, {"VBS", records::Format::VBS}, {"L", records::Format::L}};
inline constexpr Choice<records::ByteOrder> kRdw[] = {{"big", records::ByteOrder::Big},
                                                      {"little", records::ByteOrder::Little}};
inline constexpr Choice<copybook::SourceFormat> kSourceFormat[] = {{"auto", copybook::SourceFormat::Auto},
                                                                  {"fixed", copybook::SourceFormat::Fixed},
                                                                  {"free", copybook::SourceFormat::Free}};
// Each name lists the byte sizes a binary field can take. A COMP field of 2 digits takes 2 bytes
// under the first, 1 under the others; one of 5 digits takes 4, 4 and 3.
inline constexpr Choice<copybook::BinarySize> kBinarySize[] = {{"2-4-8", copybook::BinarySize::Standard},
                                                              {"1-2-4-8", copybook::BinarySize::Bytes},
                                                              {"1-2-3-4-5-6-7-8", copybook::BinarySize::Fewest}};
// "4" is a name compared as text, not a parsed number: it caps the alignment, so an 8-byte item
// goes on a multiple of 4.
inline constexpr Choice<copybook::SyncAlign> kSyncAlign[] = {{"natural", copybook::SyncAlign::Natural},
                                                            {"4", copybook::SyncAlign::Four},
                                                            {"none", copybook::SyncAlign::None}};
inline constexpr Choice<values::FloatFormat> kFloat[] = {{"hfp", values::FloatFormat::Hfp},
                                                         {"ieee", values::FloatFormat::Ieee}};
inline constexpr Choice<values::Trim> kTrim[] = {
    {"right", values::Trim::Right}, {"both", values::Trim::Both}, {"none", values::Trim::None}};
inline constexpr Choice<copybook::EditedAs> kEdited[] = {{"number", copybook::EditedAs::Number},
                                                        {"text", copybook::EditedAs::Text}};
inline constexpr Choice<copybook::DecimalPoint> kDecimalPoint[] = {{"period", copybook::DecimalPoint::Period},
                                                                  {"comma", copybook::DecimalPoint::Comma}};
inline constexpr Choice<copybook::Numbers> kNumbers[] = {{"strict", copybook::Numbers::Strict},
                                                        {"lenient", copybook::Numbers::Lenient}};
inline constexpr Choice<values::Controls> kControls[] = {
    {"keep", values::Controls::Keep}, {"blank", values::Controls::Blank}, {"drop", values::Controls::Drop}};
// Affects COMP-5 fields alone; COMP, COMP-4 and BINARY stay big-endian under either choice.
inline constexpr Choice<copybook::Comp5Order> kComp5[] = {{"big", copybook::Comp5Order::Big},
                                                         {"little", copybook::Comp5Order::Little}};

// Compressed input (gzip, bzip2): told by its first bytes, or read as it is.
enum class CompressionMode : std::uint8_t { Auto, None };
inline constexpr Choice<CompressionMode> kCompression[] = {{"auto", CompressionMode::Auto},
                                                          {"none", CompressionMode::None}};

// The entry named name, or null.
template <class T, std::size_t N>
const Choice<T>* Find(const Choice<T> (&table)[N], std::string_view name) {
  // Whole strings are compared, so "VB" passes over the entry "V" and stops at its own. The result
  // points into the table and lives as long as it does.
  for (const Choice<T>& c : table)
    if (name == c.name) return &c;
  // An unknown or empty name does not fall back to the default, so callers must test for null
  // before reading value.
  return nullptr;
}

// The names joined by sep: "F, V, VB" or "F|V|VB".
template <class T, std::size_t N>
std::string List(const Choice<T> (&table)[N], std::string_view sep = ", ") {
  std::string out;
  for (const Choice<T>& c : table) {
    // The separator goes in before every name but the first, which leaves none at the end:
    // kCompression with "|" gives "auto|none". This relies on the first name not being empty.
    if (!out.empty()) out += sep;
    out += c.name;
  }
  return out;
}

// The built-in code pages' names.
inline std::string CodePageList(std::string_view sep = ", ") {
  std::string out;
  // The names come from the list the values library returns at run time, in its order, so no table
  // here needs to change with it.
  for (const values::CodePage* cp : values::CodePages()) {
    if (!out.empty()) out += sep;
    out += cp->name;
  }
  return out;
}

}  // namespace trolvane::choices
