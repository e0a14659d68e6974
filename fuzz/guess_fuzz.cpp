// Fuzz target: the layout guesser on any bytes, as a file of that size in
// pieces, then its draft read by the copybook parser, which must accept it
// with the guessed fields, and one record decoded with it.
//
// Input layout: [0] flags (bit 0: variable records; bits 1-2: code page
// cp037 / ascii / cp500 / cp1047; bit 3: the file in two pieces with a gap;
// bit 4: with bit 0 blocked (VB) records, without it the record format
// found from the data), [1] record length given (0: found from the data),
// then the file's bytes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "trolvane/copybook.h"
#include "trolvane/guess.h"

namespace g = trolvane::guess;
namespace cb = trolvane::copybook;

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "guess fuzz: %s\n%s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t flags = data[0];
  g::Options o;
  const bool bit4 = flags & 16;
  o.format = (flags & 1) ? (bit4 ? g::RecordFormat::Blocked : g::RecordFormat::Variable)
                         : (bit4 ? g::RecordFormat::Any : g::RecordFormat::Fixed);
  static const char* pages[] = {"cp037", "ascii", "cp500", "cp1047"};
  const char* page = pages[(flags >> 1) & 3];
  o.codepage = trolvane::values::FindCodePage(page);
  o.record_length = data[1];
  o.max_records = 500;
  const std::span<const std::uint8_t> file(data + 2, size - 2);
  std::vector<g::Chunk> chunks;
  if (file.empty()) {
    chunks.push_back({0, file});
  } else if ((flags & 8) && file.size() > 8) {
    const std::size_t cut = file.size() / 3;
    chunks.push_back({0, file.subspan(0, cut)});
    chunks.push_back({cut + 1, file.subspan(cut + 1)});
  } else {
    chunks.push_back({0, file});
  }
  const g::Result r = g::Guess(chunks, file.size(), o);
  if (!r.ok) {
    if (r.error.empty()) Fail("refused without a reason");
    return 0;
  }
  if (r.format == g::RecordFormat::Any || (o.format != g::RecordFormat::Any && r.format != o.format))
    Fail("records read in another format");
  // The fields tile the record.
  std::uint32_t at = 0;
  for (const g::Field& f : r.fields) {
    if (f.offset != at || f.length == 0) Fail("fields do not tile the record");
    at += f.length;
  }
  if (at != r.record_length) Fail("fields do not cover the record");
  g::TextOptions t;
  t.encoding = page;
  const std::string text = g::CopybookText(r, t);
  cb::Error err;
  auto layout = cb::Layout::Parse(text, cb::ParseOptions{}, err);
  if (!layout) Fail(("draft refused: " + std::to_string(err.line) + ":" + err.message).c_str(), text);
  if (layout->record_length() != r.record_length) Fail("draft length differs", text);
  const auto cols = layout->Columns(true);
  if (cols.size() != r.fields.size()) Fail("draft columns differ", text);
  for (std::size_t i = 0; i < cols.size(); ++i)
    if (cols[i].offset != r.fields[i].offset || cols[i].length != r.fields[i].length)
      Fail("draft column placed elsewhere", text);
  cb::DecodeOptions d;
  d.codepage = o.codepage;
  d.float_format = r.float_format;
  cb::Decoder dec(layout, d);
  std::string out;
  const std::size_t n = std::min<std::size_t>(file.size(), r.record_length);
  dec.Write(file.subspan(0, n), out);
  return 0;
}
