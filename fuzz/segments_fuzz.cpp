// Fuzz target: records of several kinds, each read by its kind's decoder
// (run::Segments over REDEFINES alternatives) on any bytes.
//
// Input layout: [0] options: bit 0 the code page (cp037 or ascii), bit 1
// fillers, bits 2-3 the segment field (text KIND, zoned NUM, packed PK);
// [1] which alternatives the kinds 0-3 are read by (two bits each: A, B, C,
// or the nested D); [2] bit 0: --segment-only keeps kinds 0 and 2 alone;
// the rest is records of the layout's length back to back (the last one
// may be short).
//
// Checks, for every record: a kind's decoder writes as many CSV cells as the
// whole layout's, each the same as its cell or empty; its typed events are
// the whole layout's with some of them left out, in the same order, groups
// and arrays balanced, and every value the same; what the JSON line of the
// kind's decoder holds is well nested; a record is left out only when
// --segment-only leaves its kind out.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "trolvane/copybook.h"
#include "trolvane/segments.h"

namespace {

namespace cb = trolvane::copybook;
namespace run = trolvane::run;

const char* const kCopybook =
    "01 R.\n"
    "  05 KIND PIC X.\n"
    "  05 NUM PIC 9(2).\n"
    "  05 PK PIC S9(3) COMP-3.\n"
    "  05 A.\n"
    "    10 A1 PIC X(3).\n"
    "    10 A2 PIC S9(3) COMP-3 OCCURS 2.\n"
    "  05 B REDEFINES A.\n"
    "    10 B1 PIC 9(4).\n"
    "    10 C REDEFINES B1 PIC X(4).\n"
    "    10 FILLER PIC X.\n"
    "    10 B2 PIC S9(4) COMP.\n"
    "  05 D REDEFINES A PIC X(7).\n"
    "  05 TAIL PIC X(2).\n";

// CSV cells of one line (quotes undone).
std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {  // (the LF left out)
    const char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        out.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        out.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

struct Event {
  char op;  // { } [ ] v
  std::string key, text;
  std::size_t column;
  bool null;
  bool operator==(const Event&) const = default;
};

class Events : public cb::Visitor {
 public:
  std::vector<Event> e;
  void BeginGroup(std::string_view k) override { e.push_back({'{', std::string(k), "", 0, false}); }
  void EndGroup() override { e.push_back({'}', "", "", 0, false}); }
  void BeginArray(std::string_view k) override { e.push_back({'[', std::string(k), "", 0, false}); }
  void EndArray() override { e.push_back({']', "", "", 0, false}); }
  void Value(std::string_view k, std::size_t col, cb::Kind, std::string_view text, bool null) override {
    e.push_back({'v', std::string(k), std::string(text), col, null});
  }
};

// Whether the JSON line's braces and brackets nest, outside its strings.
bool Nests(const std::string& line) {
  std::string stack;
  bool in = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in) {
      if (c == '\\') ++i;
      else if (c == '"') in = false;
      continue;
    }
    if (c == '"') in = true;
    else if (c == '{' || c == '[') stack += c;
    else if (c == '}' || c == ']') {
      if (stack.empty() || stack.back() != (c == '}' ? '{' : '[')) return false;
      stack.pop_back();
    } else if (c == ',' && (i == 0 || line[i - 1] == '{' || line[i - 1] == '[' || line[i - 1] == ',')) {
      return false;  // no element before a comma
    }
  }
  return stack.empty() && !in;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static const std::shared_ptr<const cb::Layout> layout = [] {
    cb::Error err;
    auto l = cb::Layout::Parse(kCopybook, cb::ParseOptions{}, err);
    if (!l) std::abort();
    return l;
  }();
  cb::DecodeOptions o;
  o.codepage = trolvane::values::FindCodePage(data[0] & 1 ? "ascii" : "cp037");
  o.fillers = data[0] & 2;
  const char* const fields[] = {"KIND", "NUM", "PK", "KIND"};
  const char* const items[] = {"A", "B", "C", "D"};
  run::SegmentRequest q;
  q.field = fields[(data[0] >> 2) & 3];
  const bool text = q.field == std::string("KIND");
  for (int k = 0; k < 4; ++k)
    q.segments.emplace_back(text ? std::string(1, "PQRS"[k]) : std::to_string(k), items[(data[1] >> (2 * k)) & 3]);
  if (data[2] & 1) q.only = text ? std::vector<std::string>{"P", "R"} : std::vector<std::string>{"0", "2"};
  run::SegmentError error;
  const auto segs = run::Segments::Make(layout, o, q, error);
  if (!segs) return 0;  // (two kinds of one value with different items cannot be asked for)

  const cb::Decoder full(layout, o);
  cb::DecodeOptions oj = o;
  oj.format = cb::Format::Jsonl;
  const auto segs_json = run::Segments::Make(layout, oj, q, error);
  if (!segs_json) std::abort();
  const std::size_t len = layout->record_length();
  for (std::size_t at = 3; at < size; at += len) {
    const std::span<const std::uint8_t> rec(data + at, std::min(len, size - at));
    run::SegmentCounts counts;
    const run::Segments::Kind* kind = segs->Choose(rec, counts);
    run::SegmentCounts counts_json;
    const run::Segments::Kind* kind_json = segs_json->Choose(rec, counts_json);
    if ((kind == nullptr) != (kind_json == nullptr)) std::abort();
    if (!kind) {  // left out: only by --segment-only
      if (q.only.empty() || counts.skipped != 1) std::abort();
      continue;
    }
    if (kind->before != 0 || kind->after != 0) std::abort();
    std::string whole_line, line;
    full.Write(rec, whole_line);
    kind->decoder->Write(rec, line);
    const std::vector<std::string> whole = Cells(whole_line), mine = Cells(line);
    if (whole.size() != mine.size()) std::abort();
    for (std::size_t i = 0; i < whole.size(); ++i)
      if (!mine[i].empty() && mine[i] != whole[i]) std::abort();
    Events we, me;
    full.Visit(rec, we);
    kind->decoder->Visit(rec, me);
    std::size_t j = 0;
    int depth = 0;
    for (const Event& ev : me.e) {
      while (j < we.e.size() && !(we.e[j] == ev)) ++j;
      if (j == we.e.size()) std::abort();  // not among the whole layout's, in order
      ++j;
      depth += ev.op == '{' || ev.op == '[' ? 1 : ev.op == '}' || ev.op == ']' ? -1 : 0;
      if (depth < 0) std::abort();
    }
    if (depth != 0) std::abort();
    std::string json;
    kind_json->decoder->Write(rec, json);
    if (!Nests(json)) std::abort();
  }
  return 0;
}
