// Fuzz target: the copybook parser on any text.
//
// Input layout: [0] options (bits 0-1 source format: auto, fixed, free;
// bit 2 byte-storage binary sizes; bits 3-7 decoding options), then the
// copybook text. A text that starts with 0xFE gives --occurs-map's maps
// first: TABLE:VALUE=COUNT[,VALUE=COUNT...], maps separated by ';', ended
// by a 0x00 byte (what does not read as a map is left out).
//
// Checks: Parse either fails with a message and a place inside the text
// (line 0 only for a missing record) or gives a layout whose items and
// columns lie inside record_length(); Describe() has a line per item and
// one more; and a record of that length (blanks, then zeros, then cut in
// half) decodes as copybook_checks.h requires.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "copybook_checks.h"

using namespace copybook_fuzz;

namespace {

// The maps of "T:A=1,B=2;U:X=0" (pieces that are not maps left out).
std::vector<OccursMap> Maps(std::string_view s) {
  std::vector<OccursMap> out;
  while (!s.empty()) {
    const std::size_t semi = s.find(';');
    const std::string_view one = s.substr(0, semi);
    s = semi == std::string_view::npos ? std::string_view() : s.substr(semi + 1);
    const std::size_t colon = one.find(':');
    if (colon == std::string_view::npos) continue;
    OccursMap m{std::string(one.substr(0, colon)), {}};
    std::string_view pairs = one.substr(colon + 1);
    while (!pairs.empty()) {
      const std::size_t comma = pairs.find(',');
      const std::string_view pair = pairs.substr(0, comma);
      pairs = comma == std::string_view::npos ? std::string_view() : pairs.substr(comma + 1);
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos || eq + 1 == pair.size() || pair.size() - eq > 6) continue;
      std::uint32_t count = 0;
      bool digits = true;
      for (const char c : pair.substr(eq + 1)) {
        digits = digits && c >= '0' && c <= '9';
        count = count * 10 + static_cast<std::uint32_t>(c - '0');
      }
      if (digits) m.counts.emplace_back(std::string(pair.substr(0, eq)), count);
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  ParseOptions po;
  po.source_format = static_cast<SourceFormat>((data[0] & 3) % 3);
  po.binary_size = static_cast<BinarySize>((data[0] >> 2 & 3) % 3);
  po.sync_align = static_cast<SyncAlign>((data[0] >> 4 & 3) % 3);
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!text.empty() && text[0] == '\xFE') {
    const std::size_t end = text.find('\0');
    po.occurs_maps = Maps(text.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  Error err;
  const auto layout = Layout::Parse(text, po, err);
  if (!layout) {
    Check(!err.message.empty(), "an error without a message");
    const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
    Check(err.line >= 0 && err.line <= lines, "an error line outside the text");
    Check(err.line == 0 || err.column >= 1, "an error column before the line");
    return 0;
  }
  const auto& items = layout->items();
  Check(!items.empty(), "a layout without items");
  for (const Item& it : items) {
    const std::uint64_t n = it.occurs_max ? it.occurs_max : 1;
    Check(static_cast<std::uint64_t>(it.offset) + static_cast<std::uint64_t>(it.length) * n <=
              layout->record_length(),
          "an item past the record's end");
  }
  const std::string desc = layout->Describe();
  Check(static_cast<std::size_t>(std::count(desc.begin(), desc.end(), '\n')) == items.size() + 2,
        "Describe: not one line per item plus header and length");
  for (const bool fillers : {false, true}) {
    for (const Column& c : layout->Columns(fillers)) {
      Check(static_cast<std::uint64_t>(c.offset) + c.length <= layout->record_length(),
            "a column past the record's end");
      Check(!c.name.empty(), "a column without a name");
    }
  }
  // Decoding costs a pass per column; keep the big layouts to the parser.
  if (layout->record_length() > (1u << 16) || layout->Columns(true).size() > 4096) return 0;
  std::vector<std::uint8_t> rec(layout->record_length(), 0x40);
  CheckRecord(layout, rec.data(), rec.size(), data[0] >> 3);
  std::fill(rec.begin(), rec.end(), 0xF0);
  CheckRecord(layout, rec.data(), rec.size(), static_cast<std::uint8_t>(data[0] >> 2));
  CheckRecord(layout, rec.data(), rec.size() / 2, data[0]);
  return 0;
}
