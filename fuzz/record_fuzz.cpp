// Fuzz target: decoding any bytes against a layout.
//
// Input layout: [0] decoding options (see CheckRecord in copybook_checks.h);
// [1] the layout: below 0x80, one of the copybooks below (byte % count);
// otherwise a copybook text follows, ended by a 0x00 byte (when it does not
// parse, the first copybook below is used). The rest is the record, which
// may be shorter or longer than the layout.
//
// Checks: those of copybook_checks.h, for every input.

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "copybook_checks.h"

using namespace copybook_fuzz;

namespace {

const char* const kCopybooks[] = {
    // Every usage, signs and scales.
    "01 R.\n 05 T PIC X(4).\n 05 Z PIC S9(3)V9.\n 05 ZL PIC S99 SIGN LEADING.\n"
    " 05 ZS PIC S99 SIGN TRAILING SEPARATE.\n 05 P PIC S9(5)V99 COMP-3.\n 05 PP PIC 9(3)PP COMP-3.\n"
    " 05 B PIC S9(4) COMP.\n 05 BU PIC 9(9) COMP-5.\n 05 BW PIC S9(20) COMP.\n 05 F1 COMP-1.\n"
    " 05 F2 COMP-2.\n 05 N PIC N(2).\n 05 E PIC ZZ9.99-.\n",
    // Tables, a count, items after the table, a REDEFINES, SYNC.
    "01 R.\n 05 C PIC 9.\n 05 H PIC S9(3) COMP-3.\n 05 T OCCURS 0 TO 4 DEPENDING ON C.\n"
    "  10 A PIC X(2).\n  10 V PIC S9(3) COMP-3 OCCURS 2.\n 05 AFTER PIC X(3).\n"
    " 05 ALT REDEFINES AFTER PIC 9(3).\n 05 S PIC S9(9) COMP SYNC.\n 05 FILLER PIC X.\n",
    // Two tables with counts, a binary count, clashing names.
    "01 R.\n 05 N1 PIC 9(4) COMP.\n 05 N2 PIC S9(3) COMP-3.\n 05 CUR.\n  10 AMT PIC S9(5) COMP-3.\n"
    " 05 T1 OCCURS 1 TO 3 DEPENDING ON N1 PIC X.\n 05 PREV.\n  10 AMT PIC S9(5) COMP-3.\n"
    " 05 T2 OCCURS 2 TO 5 DEPENDING ON N2.\n  10 G PIC 99.\n 05 TAIL PIC X(2).\n",
    // Counted tables inside tables: an outer one with a counter in each
    // element, a fixed table of counted ones with theirs.
    "01 R.\n 05 N1 PIC 9.\n 05 V OCCURS 1 TO 3 DEPENDING ON N1.\n  10 M PIC 9.\n"
    "  10 W PIC X OCCURS 0 TO 3 DEPENDING ON M.\n  10 G OCCURS 2.\n   15 H PIC S9 COMP-3.\n"
    "   15 I PIC X OCCURS 1 TO 2 DEPENDING ON H.\n  10 Z PIC X.\n 05 E PIC X(2).\n",
    // Counted tables in REDEFINES alternatives, a counter before them, a
    // table of counted ones after the set.
    "01 R.\n 05 K PIC X.\n 05 N2 PIC 9.\n 05 A.\n  10 N PIC 9.\n  10 T PIC X OCCURS 0 TO 3 DEPENDING ON N.\n"
    "  10 Y PIC X.\n 05 B REDEFINES A PIC X(3).\n 05 C REDEFINES A.\n  10 C1 PIC X.\n"
    "  10 S PIC X OCCURS 0 TO 4 DEPENDING ON N2.\n 05 U OCCURS 2.\n  10 UN PIC 9.\n"
    "  10 UT PIC X OCCURS 0 TO 2 DEPENDING ON UN.\n 05 Z PIC X.\n",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static std::map<int, std::shared_ptr<const Layout>> builtin;
  const std::uint8_t opt = data[0];
  std::size_t at = 2;
  std::shared_ptr<const Layout> layout;
  Error err;
  if (data[1] >= 0x80) {
    const void* z = std::memchr(data + 2, 0, size - 2);
    const std::size_t end = z ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - data) : size;
    ParseOptions po;
    po.binary_size = static_cast<BinarySize>((data[1] & 3) % 3);
    po.sync_align = static_cast<SyncAlign>((data[1] >> 2 & 3) % 3);
    layout = Layout::Parse(std::string_view(reinterpret_cast<const char*>(data + 2), end - 2), po, err);
    at = end < size ? end + 1 : size;
    if (layout && (layout->record_length() > (1u << 16) || layout->Columns(true).size() > 4096))
      layout = nullptr;
  }
  if (!layout) {
    const int n = static_cast<int>(sizeof kCopybooks / sizeof kCopybooks[0]);
    const int k = data[1] >= 0x80 ? 0 : data[1] % n;
    auto& l = builtin[k];
    if (!l) {
      l = Layout::Parse(kCopybooks[k], ParseOptions{}, err);
      Check(l != nullptr, "a built-in copybook does not parse");
    }
    layout = l;
  }
  CheckRecord(layout, data + at, size - at, opt);
  return 0;
}
