// The record decoder allocates nothing per record, through Write as through
// Visit, once the caller's string has room for a line and the visitor has
// seen a record:
// layouts with values over 1 KiB and lines over Write's stack buffer,
// counted by the operator-new hook this test is linked with.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "faults/alloc_hook.h"
#include "trolvane/copybook.h"

namespace {

using trolvane::copybook::DecodeOptions;
using trolvane::copybook::Decoder;
using trolvane::copybook::Format;
using trolvane::copybook::Kind;
using trolvane::copybook::Layout;
using Bytes = std::vector<std::uint8_t>;

// Visit's values joined by commas: the CSV line of a record whose text needs
// no quotes. Allocates nothing once line has its capacity.
class Joined : public trolvane::copybook::Visitor {
 public:
  std::string line;
  void BeginGroup(std::string_view) override {}
  void EndGroup() override {}
  void BeginArray(std::string_view) override {}
  void EndArray() override {}
  void Value(std::string_view, std::size_t column, Kind, std::string_view text, bool) override {
    if (column != 0) line += ',';
    line.append(text);
  }
};

// A record of the layout: digits, letters and blanks (cp037), a packed number.
Bytes Record(std::size_t text, std::size_t i) {
  Bytes r;
  for (std::size_t k = 0; k < 6; ++k) r.push_back(static_cast<std::uint8_t>(0xF0 + (i >> k) % 10));
  const std::size_t used = (i * 37) % (text + 1);
  for (std::size_t k = 0; k < text; ++k) r.push_back(k < used ? static_cast<std::uint8_t>(0xC1 + (i + k) % 9) : 0x40);
  r.push_back(static_cast<std::uint8_t>((i % 10) << 4 | (i / 10) % 10));
  r.push_back(static_cast<std::uint8_t>(((i / 100) % 10) << 4 | (i % 3 ? 0x0C : 0x0D)));
  return r;
}

TEST(CopybookAlloc, NoAllocationPerRecord) {
  for (const std::size_t text : {std::size_t{400}, std::size_t{2000}}) {
    trolvane::copybook::Error err;
    const auto layout = Layout::Parse("01 REC.\n  05 ID PIC 9(6).\n  05 NAME PIC X(" + std::to_string(text) +
                                          ").\n  05 AMT PIC S9(3)V99 COMP-3.\n",
                                      {}, err);
    ASSERT_TRUE(layout) << err.message;
    std::vector<Bytes> records;
    for (std::size_t i = 0; i < 1000; ++i) records.push_back(Record(text, i));
    for (const Format format : {Format::Csv, Format::Jsonl}) {
      SCOPED_TRACE(std::to_string(text) + (format == Format::Csv ? " csv" : " jsonl"));
      DecodeOptions opt;
      opt.format = format;
      const Decoder d(layout, opt);
      Joined visited;
      visited.line.reserve(4 * text);
      std::string out;
      out.reserve(d.buffer_length());
      d.Visit(records[0], visited);
      std::size_t visit_calls = 0, write_calls = 0;
      for (const Bytes& r : records) {
        visited.line.clear();
        out.clear();
        std::size_t before = trolvane::test::NewCalls();
        d.Visit(r, visited);
        visit_calls += trolvane::test::NewCalls() - before;
        before = trolvane::test::NewCalls();
        d.Write(r, out);
        write_calls += trolvane::test::NewCalls() - before;
        if (format == Format::Csv) {
          ASSERT_EQ(visited.line + "\n", out);
        }
      }
      EXPECT_EQ(visit_calls, 0u);
      EXPECT_EQ(write_calls, 0u);
    }
  }
}

// The hook sees the decoder's allocations: a visitor new to Visit, of a
// layout with values over 1 KiB, makes room once.
TEST(CopybookAlloc, HookCountsTheDecodersAllocations) {
  trolvane::copybook::Error err;
  const auto layout = Layout::Parse("01 REC.\n  05 NAME PIC X(400).\n", {}, err);
  ASSERT_TRUE(layout) << err.message;
  const Decoder d(layout, DecodeOptions{});
  const Bytes rec(400, 0xC1);
  Joined visited;
  visited.line.reserve(4096);
  const std::size_t before = trolvane::test::NewCalls();
  d.Visit(rec, visited);
  EXPECT_EQ(trolvane::test::NewCalls() - before, 1u);
  EXPECT_EQ(visited.line, std::string(400, 'A'));
}

}  // namespace
