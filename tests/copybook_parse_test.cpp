// Copybook parser tables: good copybooks and the layouts they give (through
// Columns() and Describe()), bad ones and their exact messages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trolvane/copybook.h"

namespace {

using trolvane::copybook::Column;
using trolvane::copybook::Error;
using trolvane::copybook::Kind;
using trolvane::copybook::Layout;
using trolvane::copybook::ParseOptions;

// One column as "NAME@OFFSET+LENGTH:kind[digits,scale,s]".
std::string Show(const Column& c) {
  static const char* kinds[] = {"group", "text", "national", "zoned", "packed", "binary", "float"};
  std::string s = c.name + "@" + std::to_string(c.offset) + "+" + std::to_string(c.length) + ":" +
                  kinds[static_cast<int>(c.kind)];
  if (c.kind == Kind::Zoned || c.kind == Kind::Packed || c.kind == Kind::Binary)
    s += "[" + std::to_string(c.digits) + "," + std::to_string(c.scale) + (c.is_signed ? ",s" : "") + "]";
  return s;
}

std::string ShowAll(const Layout& l, bool fillers = false) {
  std::string s;
  for (const Column& c : l.Columns(fillers)) {
    if (!s.empty()) s += ' ';
    s += Show(c);
  }
  return s;
}

// Free-format text indented into the fixed columns (8-72).
std::string Fixed(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += (l[0] == '*' || l[0] == '-' ? "000100" : "000100 ") + l + "\n";
  return s;
}

struct Good {
  const char* name;
  std::string text;
  std::string columns;
  std::uint32_t length;
  bool fillers = false;
  trolvane::copybook::BinarySize binary = trolvane::copybook::BinarySize::Standard;
  trolvane::copybook::SyncAlign sync = trolvane::copybook::SyncAlign::Natural;
};

// A record of one COMP item of each digit count from 1 to 18, signed and
// not, under the fewest-bytes sizes, with its expected columns: the sizes
// are those GnuCOBOL gives with -fbinary-size=1--8.
Good FewestBytes() {
  const int signed_sizes[18] = {1, 1, 2, 2, 3, 3, 4, 4, 4, 5, 5, 6, 6, 6, 7, 7, 8, 8};
  const int unsigned_sizes[18] = {1, 1, 2, 2, 3, 3, 3, 4, 4, 5, 5, 5, 6, 6, 7, 7, 8, 8};
  Good g{"fewest bytes", "01 R.\n", "", 0};
  for (int d = 1; d <= 18; ++d)
    for (const bool s : {true, false}) {
      const std::string digits = std::to_string(d);
      const std::string size = std::to_string((s ? signed_sizes : unsigned_sizes)[d - 1]);
      const std::string name = std::string(s ? "S" : "U") + digits;
      g.text += " 05 " + name + " PIC " + (s ? "S9(" : "9(") + digits + ") COMP.\n";
      if (g.length) g.columns += ' ';
      g.columns += name + "@" + std::to_string(g.length) + "+" + size + ":binary[" + digits + (s ? ",0,s]" : ",0]");
      g.length += static_cast<std::uint32_t>(std::stoi(size));
    }
  g.binary = trolvane::copybook::BinarySize::Fewest;
  return g;
}

TEST(CopybookParse, GoodLayouts) {
  using trolvane::copybook::BinarySize;
  using trolvane::copybook::SyncAlign;
  const std::string sync_text = "01 R.\n 05 A PIC X.\n 05 B PIC S9(4) COMP SYNC.\n 05 C PIC X.\n"
                                " 05 D PIC S9(9) COMP SYNC.\n 05 E COMP-2 SYNC.\n 05 F PIC X(3) SYNC.\n";
  // As GnuCOBOL lays it out with -fbinary-size=1--8: SYNC moves the items
  // of 2, 4 and 8 bytes only.
  const std::string odd_sync_text =
      "01 R.\n 05 A PIC X.\n 05 B PIC S9(5) COMP SYNC.\n 05 C PIC X.\n 05 D PIC S9(12) COMP SYNC.\n"
      " 05 E PIC X.\n 05 F PIC S9(17) COMP SYNC.\n 05 G PIC X.\n 05 H PIC S9(3) COMP SYNC.\n 05 I PIC X.\n"
      " 05 J PIC S9(15) COMP SYNC.\n 05 K PIC X.\n 05 L PIC S9(8) COMP SYNC.\n";
  const std::vector<Good> cases = {
      FewestBytes(),
      {"fewest bytes, SYNC", odd_sync_text,
       "A@0+1:text B@1+3:binary[5,0,s] C@4+1:text D@5+6:binary[12,0,s] E@11+1:text F@16+8:binary[17,0,s] "
       "G@24+1:text H@26+2:binary[3,0,s] I@28+1:text J@29+7:binary[15,0,s] K@36+1:text L@40+4:binary[8,0,s]",
       44, false, BinarySize::Fewest},
      {"sync on at most 4", sync_text,
       "A@0+1:text B@2+2:binary[4,0,s] C@4+1:text D@8+4:binary[9,0,s] E@12+8:float F@20+3:text", 23, false,
       BinarySize::Standard, SyncAlign::Four},
      {"sync ignored", sync_text,
       "A@0+1:text B@1+2:binary[4,0,s] C@3+1:text D@4+4:binary[9,0,s] E@8+8:float F@16+3:text", 19, false,
       BinarySize::Standard, SyncAlign::None},
      {"sync on at most 4, in a table",
       "01 R.\n 05 A PIC X.\n 05 T OCCURS 2.\n  10 B PIC X.\n  10 C PIC S9(18) COMP SYNC.\n",
       "A@0+1:text B_1@1+1:text C_1@4+8:binary[18,0,s] B_2@13+1:text C_2@16+8:binary[18,0,s]", 25, false,
       BinarySize::Standard, SyncAlign::Four},
      {"usages", "01 R.\n 05 A PIC X(3).\n 05 B PIC S9(5)V99 COMP-3.\n 05 C PIC 9(4) COMP.\n"
                 " 05 D PIC S9(9) BINARY.\n 05 E PIC S9(18) COMP-5.\n 05 F COMP-1.\n 05 G USAGE IS COMP-2.\n"
                 " 05 H PIC 9(3)V9.\n 05 I PIC N(2).\n",
       "A@0+3:text B@3+4:packed[7,2,s] C@7+2:binary[4,0] D@9+4:binary[9,0,s] E@13+8:binary[18,0,s] "
       "F@21+4:float G@25+8:float H@33+4:zoned[4,1] I@37+4:national",
       41},
      {"binary widths", "01 R.\n 05 A PIC 9(19) COMP.\n 05 B PIC S9(28) COMP.\n 05 C PIC 9(37) COMP-4.\n",
       "A@0+9:binary[19,0] B@9+12:binary[28,0,s] C@21+16:binary[37,0]", 37},
      {"byte storage", "01 R.\n 05 A PIC 99 COMP.\n 05 B PIC S9(3) COMP.\n 05 C PIC 9(7) COMP.\n",
       "A@0+1:binary[2,0] B@1+2:binary[3,0,s] C@3+4:binary[7,0]", 7, false, BinarySize::Bytes},
      {"P scaling", "01 R.\n 05 A PIC 9(3)PP COMP-3.\n 05 B PIC PP99.\n 05 C PIC SVPP9.\n",
       "A@0+2:packed[3,-2] B@2+2:zoned[2,4] C@4+1:zoned[1,3,s]", 5},
      {"signs", "01 R SIGN IS LEADING SEPARATE.\n 05 A PIC S99.\n 05 B PIC 99.\n"
                " 05 C PIC S9 SIGN TRAILING.\n 05 D PIC S9 COMP-3.\n",
       "A@0+3:zoned[2,0,s] B@3+2:zoned[2,0] C@5+1:zoned[1,0,s] D@6+1:packed[1,0,s]", 7},
      {"group usage", "01 R.\n 05 G COMP-3.\n  10 A PIC S9(3).\n  10 B PIC 9(4).\n 05 C PIC X.\n",
       "A@0+2:packed[3,0,s] B@2+3:packed[4,0] C@5+1:text", 6},
      {"edited", "01 R.\n 05 A PIC ZZ,ZZ9.99-.\n 05 B PIC $***9CR.\n 05 C PIC XXBXX/X.\n 05 D PIC +9.9E+99.\n",
       "A@0+10:text B@10+7:text C@17+7:text D@24+8:text", 32},
      {"occurs", "01 R.\n 05 T OCCURS 2 TIMES.\n  10 A PIC X.\n  10 U OCCURS 2.\n   15 B PIC 9.\n 05 C PIC X.\n",
       "A_1@0+1:text B_1_1@1+1:zoned[1,0] B_1_2@2+1:zoned[1,0] A_2@3+1:text B_2_1@4+1:zoned[1,0] "
       "B_2_2@5+1:zoned[1,0] C@6+1:text",
       7},
      {"odo", "01 R.\n 05 N PIC 9.\n 05 T OCCURS 1 TO 3 DEPENDING ON N PIC XX.\n 05 C PIC X.\n",
       "N@0+1:zoned[1,0] T_1@1+2:text T_2@3+2:text T_3@5+2:text C@7+1:text", 8},
      {"odo without a least count", "01 R.\n 05 N PIC 9.\n 05 T OCCURS 2 DEPENDING ON N PIC X.\n",
       "N@0+1:zoned[1,0] T_1@1+1:text T_2@2+1:text", 3},
      {"redefines", "01 R.\n 05 A PIC X(4).\n 05 B REDEFINES A PIC 9(4).\n 05 C REDEFINES A.\n"
                    "  10 C1 PIC X(6).\n 05 D PIC X.\n",
       "A@0+4:text B@0+4:zoned[4,0] C1@0+6:text D@6+1:text", 7},
      {"sync", "01 R.\n 05 A PIC X.\n 05 B PIC S9(4) COMP SYNC.\n 05 C PIC X.\n 05 D PIC S9(9) COMP SYNC.\n"
               " 05 E COMP-2 SYNC.\n 05 F PIC X(3) SYNC.\n",
       "A@0+1:text B@2+2:binary[4,0,s] C@4+1:text D@8+4:binary[9,0,s] E@16+8:float F@24+3:text", 27},
      {"sync in table", "01 R.\n 05 A PIC X.\n 05 T OCCURS 2.\n  10 B PIC X.\n  10 C PIC 9(9) COMP SYNC.\n",
       "A@0+1:text B_1@1+1:text C_1@4+4:binary[9,0] B_2@9+1:text C_2@12+4:binary[9,0]", 17},
      {"duplicates", "01 R.\n 05 CURRENT.\n  10 AMOUNT PIC 9.\n 05 PREVIOUS.\n  10 AMOUNT PIC 9.\n 05 OTHER PIC 9.\n",
       "CURRENT.AMOUNT@0+1:zoned[1,0] PREVIOUS.AMOUNT@1+1:zoned[1,0] OTHER@2+1:zoned[1,0]", 3},
      {"fillers", "01 R.\n 05 FILLER PIC X.\n 05 A PIC X.\n 05 PIC X(2).\n 05 FILLER.\n  10 B PIC X.\n",
       "FILLER_1@0+1:text A@1+1:text FILLER_2@2+2:text B@4+1:text", 5, true},
      {"fillers left out", "01 R.\n 05 FILLER PIC X.\n 05 A PIC X.\n 05 PIC X(2).\n 05 FILLER.\n  10 B PIC X.\n",
       "A@1+1:text B@4+1:text", 5},
      {"below 01", "  05 A PIC X.\n  05 B PIC 9.\n", "A@0+1:text B@1+1:zoned[1,0]", 2},
      {"skipped entries", "01 R.\n 05 A PIC 9.\n  88 YES VALUE 1.\n  88 NO VALUES ARE 2 THRU 5, 7.\n"
                          " 05 B PIC X VALUE 'A. B'.\n 66 ALIAS RENAMES A THRU B.\n"
                          " 05 C PIC X(2) JUST RIGHT VALUE SPACES.\n 05 D PIC 9 BLANK WHEN ZERO VALUE ZERO.\n"
                          " 05 T OCCURS 2 ASCENDING KEY IS K INDEXED BY I1 I2.\n  10 K PIC X.\n",
       "A@0+1:zoned[1,0] B@1+1:text C@2+2:text D@4+1:zoned[1,0] K_1@5+1:text K_2@6+1:text", 7},
      {"fixed format", Fixed({"01  R.", "*   a comment line", "    05 A PIC X(2).        *> note",
                              "    05 B PIC S9(", "-       3) COMP-3.", "    05 L PIC X(6) VALUE 'ABC", "-    'DEF'."}) +
                           "000400     05 C PIC X.                                                  IGNORED8\n",
       "A@0+2:text B@2+2:packed[3,0,s] L@4+6:text C@10+1:text", 11},
      {"tabs and free format", "01 R.\n\t05 A\tPIC X(2).  *> tab\n\t05 B PIC 9. \n", "A@0+2:text B@2+1:zoned[1,0]",
       3},
      {"free-format comment lines and listing directives",
       "* cut-off sequence area\n01 R.\n/ page\nEJECT\n 05 A PIC X.\nSKIP2.\n*> note\n 05 B PIC X.\n",
       "A@0+1:text B@1+1:text", 2},
      {"77 level", "77 COUNTER PIC S9(4) COMP.\n", "COUNTER@0+2:binary[4,0,s]", 2},
      {"names of 63 characters", "01 R.\n 05 " + std::string(63, 'A') + " PIC X.\n 05 B REDEFINES " +
                                     std::string(63, 'a') + " PIC 9.\n",
       std::string(63, 'A') + "@0+1:text B@0+1:zoned[1,0]", 1},
  };
  for (const Good& c : cases) {
    ParseOptions opt;
    opt.binary_size = c.binary;
    opt.sync_align = c.sync;
    Error err;
    auto l = Layout::Parse(c.text, opt, err);
    ASSERT_TRUE(l) << c.name << ": " << err.line << ":" << err.column << ": " << err.message;
    EXPECT_EQ(ShowAll(*l, c.fillers), c.columns) << c.name;
    EXPECT_EQ(l->record_length(), c.length) << c.name;
  }
}

TEST(CopybookParse, RecordChoice) {
  const std::string text = "01 FIRST.\n 05 A PIC X.\n01 SECOND.\n 05 B PIC X(3).\n";
  Error err;
  ParseOptions opt;
  auto l = Layout::Parse(text, opt, err);
  ASSERT_TRUE(l);
  EXPECT_EQ(ShowAll(*l), "A@0+1:text");
  opt.record = "second";
  l = Layout::Parse(text, opt, err);
  ASSERT_TRUE(l);
  EXPECT_EQ(ShowAll(*l), "B@0+3:text");
  EXPECT_EQ(l->items()[0].name, "SECOND");
  opt.record = "THIRD";
  EXPECT_FALSE(Layout::Parse(text, opt, err));
  EXPECT_EQ(err.line, 0);
  EXPECT_EQ(err.message, "no record named 'THIRD' in the copybook");

  opt = ParseOptions{};
  opt.default_name = "custfile";
  l = Layout::Parse("05 A PIC X.\n", opt, err);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->items()[0].name, "custfile");
  EXPECT_EQ(l->items()[0].level, 0);
}

// --occurs-map: a text counter's values become counts; what cannot be
// used is refused.
TEST(CopybookParse, OccursMaps) {
  const std::string text = "01 R.\n 05 KIND PIC X.\n 05 N PIC 9.\n 05 T OCCURS 0 TO 3 DEPENDING ON KIND PIC X.\n"
                           " 05 U OCCURS 2 DEPENDING ON N PIC X.\n";
  ParseOptions opt;
  opt.occurs_maps = {{"t", {{"A", 1}, {"C", 3}}}};
  Error err;
  auto l = Layout::Parse(text, opt, err);
  ASSERT_TRUE(l) << err.message;
  const auto& t = l->items()[3];
  EXPECT_EQ(t.name, "T");
  EXPECT_EQ(t.count_map, (std::vector<std::pair<std::string, std::uint32_t>>{{"A", 1}, {"C", 3}}));
  EXPECT_TRUE(l->items()[4].count_map.empty());
  struct BadMap {
    std::vector<trolvane::copybook::OccursMap> maps;
    const char* error;  // "line:column: message"
  };
  const BadMap bad[] = {
      {{}, "4:34: DEPENDING ON 'KIND' is not a numeric item"},
      {{{"T", {{"A", 4}}}}, "4:7: the count 4 mapped from 'A' is outside the 0 to 3 of 'T'"},
      {{{"U", {{"A", 1}}}, {"T", {{"A", 1}}}}, "5:29: DEPENDING ON 'N' is not a text item, so its values map to no counts"},
      {{{"KIND", {{"A", 1}}}, {"T", {{"A", 1}}}},
       "0:0: counts are mapped for 'KIND', which is no OCCURS DEPENDING ON table of the record"},
      {{{"T", {{"A", 1}}}, {"t", {{"B", 1}}}}, "0:0: counts are mapped twice for 't'"},
  };
  for (const BadMap& c : bad) {
    opt.occurs_maps = c.maps;
    EXPECT_FALSE(Layout::Parse(text, opt, err)) << c.error;
    EXPECT_EQ(std::to_string(err.line) + ":" + std::to_string(err.column) + ": " + err.message, c.error);
  }
}

TEST(CopybookParse, Describe) {
  Error err;
  auto l = Layout::Parse(
      "01 CUSTOMER.\n 05 NAME PIC X(10).\n 05 N PIC 9.\n 05 T OCCURS 1 TO 3 DEPENDING ON N.\n"
      "  10 AMT PIC S9(5)V99 COMP-3.\n 05 S PIC S9(3) SIGN LEADING SEPARATE.\n 05 ALT REDEFINES S PIC X(4).\n"
      " 05 F COMP-1 SYNC.\n",
      ParseOptions{}, err);
  ASSERT_TRUE(l) << err.message;
  EXPECT_EQ(l->Describe(),
            "  OFFSET  LENGTH  TYPE      PICTURE           NAME\n"
            "       0      32  group                       CUSTOMER\n"
            "       0      10  text      X(10)               NAME\n"
            "      10       1  zoned     9                   N\n"
            "      11       4  group                         T  (occurs 1 to 3 depending on N)\n"
            "      11       4  packed    S9(5)V99              AMT\n"
            "      23       4  zoned     S9(3)               S  (sign leading separate)\n"
            "      23       4  text      X(4)                ALT  (redefines S)\n"
            "      28       4  float                         F  (comp-1, sync)\n"
            "record length 32\n");
}

// OCCURS DEPENDING ON inside tables and REDEFINES alternatives: offsets
// with every table at its maximum, and each element's bytes by the counts
// on the outer tables.
TEST(CopybookParse, DescribeNestedCountedTables) {
  const struct {
    const char* text;
    const char* layout;
  } cases[] = {
      // Counters before the outer table: every element the same size.
      {"01 R.\n 05 N1 PIC 9.\n 05 N2 PIC 9.\n 05 T OCCURS 1 TO 3 DEPENDING ON N1.\n  10 A PIC X.\n"
       "  10 U OCCURS 1 TO 4 DEPENDING ON N2.\n   15 B PIC X.\n   15 C PIC S9(3) COMP-3.\n 05 D PIC X.\n",
       "  OFFSET  LENGTH  TYPE      PICTURE           NAME\n"
       "       0      42  group                       R\n"
       "       0       1  zoned     9                   N1\n"
       "       1       1  zoned     9                   N2\n"
       "       2      13  group                         T  (occurs 1 to 3 depending on N1, each element 1 + 3 * N2 "
       "bytes)\n"
       "       2       1  text      X                     A\n"
       "       3       3  group                           U  (occurs 1 to 4 depending on N2)\n"
       "       3       1  text      X                       B\n"
       "       4       2  packed    S9(3)                   C\n"
       "      41       1  text      X                   D\n"
       "record length 42\n"},
      // A counter in each element, and a fixed table of counted ones in it.
      {"01 R.\n 05 V OCCURS 2.\n  10 M PIC 9.\n  10 W PIC X(2) OCCURS 0 TO 4 DEPENDING ON M.\n  10 G OCCURS 3.\n"
       "   15 H PIC 9.\n   15 I PIC X OCCURS 1 TO 2 DEPENDING ON H.\n",
       "  OFFSET  LENGTH  TYPE      PICTURE           NAME\n"
       "       0      36  group                       R\n"
       "       0      18  group                         V  (occurs 2, each element 1 + 2 * M + 3 * (1 + 1 * H) bytes)\n"
       "       0       1  zoned     9                     M\n"
       "       1       2  text      X(2)                  W  (occurs 0 to 4 depending on M)\n"
       "       9       3  group                           G  (occurs 3, each element 1 + 1 * H bytes)\n"
       "       9       1  zoned     9                       H\n"
       "      10       1  text      X                       I  (occurs 1 to 2 depending on H)\n"
       "record length 36\n"},
      // REDEFINES alternatives with tables, one of them in a table.
      {"01 R.\n 05 K PIC X.\n 05 A.\n  10 N PIC 9.\n  10 T PIC X OCCURS 0 TO 3 DEPENDING ON N.\n"
       " 05 B REDEFINES A PIC X(9).\n 05 Z PIC X.\n 05 L OCCURS 2.\n  10 P.\n   15 PN PIC 9.\n"
       "   15 PT PIC X OCCURS 0 TO 3 DEPENDING ON PN.\n  10 Q REDEFINES P.\n   15 QN PIC 9.\n"
       "   15 QT PIC XX OCCURS 0 TO 2 DEPENDING ON QN.\n  10 E PIC X.\n",
       "  OFFSET  LENGTH  TYPE      PICTURE           NAME\n"
       "       0      23  group                       R\n"
       "       0       1  text      X                   K\n"
       "       1       4  group                         A\n"
       "       1       1  zoned     9                     N\n"
       "       2       1  text      X                     T  (occurs 0 to 3 depending on N)\n"
       "       1       9  text      X(9)                B  (redefines A)\n"
       "      10       1  text      X                   Z\n"
       "      11       6  group                         L  (occurs 2, each element 1 + max(1 + 1 * PN, 1 + 2 * QN) "
       "bytes)\n"
       "      11       4  group                           P\n"
       "      11       1  zoned     9                       PN\n"
       "      12       1  text      X                       PT  (occurs 0 to 3 depending on PN)\n"
       "      11       5  group                           Q  (redefines P)\n"
       "      11       1  zoned     9                       QN\n"
       "      12       2  text      XX                      QT  (occurs 0 to 2 depending on QN)\n"
       "      16       1  text      X                     E\n"
       "record length 23\n"},
  };
  for (const auto& c : cases) {
    Error err;
    auto l = Layout::Parse(c.text, ParseOptions{}, err);
    ASSERT_TRUE(l) << err.line << ":" << err.column << ": " << err.message;
    EXPECT_EQ(l->Describe(), c.layout) << c.text;
  }
}

std::string Repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// Two tables of 1,000 elements, 45 groups deep inside them: a million
// columns with paths of 2,900 characters each.
std::string DeepTable() {
  std::string s = "01 R.\n 02 T1 OCCURS 1000.\n  03 T2 OCCURS 1000.\n";
  for (int lv = 4; lv < 49; ++lv)
    s += "   " + std::to_string(lv) + " G" + std::to_string(lv) + std::string(58, 'N') + ".\n";
  return s + "   49 LEAF PIC X.\n";
}

// A string of every byte of a literal, NULs too.
template <std::size_t N>
std::string Bytes(const char (&s)[N]) {
  return std::string(s, N - 1);
}

// Copybook text as it arrives from other systems, and what --layout shows
// for it (Describe), with the warnings Parse gives.
struct Arrived {
  const char* name;
  std::string text;
  std::string layout;    // Describe() without its heading line
  std::string warnings;  // "line:column: message" each, one a line
};

TEST(CopybookParse, TextAsItArrives) {
  const std::string ra2b9 =  // R: A X(2), B 9
      "       0       3  group                       R\n"
      "       0       2  text      X(2)                A\n"
      "       2       1  zoned     9                   B\n"
      "record length 3\n";
  const std::string ra2 =
      "       0       2  group                       R\n"
      "       0       2  text      X(2)                A\n"
      "record length 2\n";
  static const char eof_junk[] = "01 R.\n 05 A PIC X(2).\n\x1a\0\xff junk 05 B PIC X.\n\n";
  static const char controls[] = "01 R.\0\n 05\x01" "A PIC\x0cX(2) VALUE 'A\x01" "B'.\x7f\n 05\x1f" "B PIC 9.\n";
  auto pad = [](std::string line) {  // to column 72
    line.resize(72, ' ');
    return line;
  };
  const std::vector<Arrived> cases = {
      {"0x1A at the end", "01 R.\n 05 A PIC X(2).\n\x1a", ra2, ""},
      {"0x1A, then bytes and blank lines", Bytes(eof_junk),
       ra2, ""},
      {"0x1A inside a line", "01 R.\n 05 A PIC X(2).\x1a 05 B PIC 9.\n", ra2, ""},
      {"CRLF", "       01  R.\r\n           05  A PIC X(2).\r\n           05  B PIC 9.\r\n", ra2b9, ""},
      {"tabs", "01 R.\n\t05 A\tPIC X(2).\n\t05\tB PIC 9.\n", ra2b9, ""},
      {"control bytes outside literals are blanks",
       Bytes(controls), ra2b9, ""},
      {"sequence numbers, change marks and text past column 72",
       pad("000100 01  R.") + "CUSTREC1\n" + pad("V5         05  A PIC X(2).") + "CUSTREC2 and more\n" +
           pad("  CHG      05  B PIC 9.") + "05 C PIC X.\n",
       ra2b9, ""},
      {"text written one column to the left",
       "      01 R.\n          05 A PIC X(2).\n      * a comment\nAB            05 B PIC 9.\n", ra2b9, ""},
      {"a star starts a comment wherever it stands",
       "000100 01  R.\n000200     * a comment line\n000300     05  A PIC X(2).\n  *  and another\n", ra2, ""},
      {"fixed format fails, free format reads",
       "       01  R.\n       05  A PIC X(2) VALUE 'A LITERAL THAT RUNS ON PAST COLUMN 72 IN FREE FORMAT'.\n",
       ra2,
       "0:0: the copybook cannot be read in fixed format (2:29: unclosed literal 'A LITERAL THAT RUNS), so it is "
       "read in free format\n"},
      {"free format fails, fixed format reads", "    10 01  R.\n    20     05  A PIC X(2).\n", ra2,
       "0:0: the copybook cannot be read in free format (1:8: bad data name near '01'), so it is read in fixed "
       "format\n"},
      {"COMP-0 of up to 4 digits: COMP of 2 bytes",
       "01 R.\n 05 A PIC 9(4) COMP-0.\n 05 B PIC S9(2) USAGE IS COMPUTATIONAL-0.\n 05 C PIC X.\n",
       "       0       5  group                       R\n"
       "       0       2  binary    9(4)                A\n"
       "       2       2  binary    S9(2)               B\n"
       "       4       1  text      X                   C\n"
       "record length 5\n",
       ""},
      {"a signed number with an explicit point",
       "01 R.\n 05 A PIC S9(3).99.\n 05 B PIC S9(5).9(5).\n 05 C PIC S9(3).99 SIGN LEADING SEPARATE.\n"
       " 05 D PIC S99.9 SIGN TRAILING SEPARATE.\n 05 E PIC 9(3).99.\n",
       "       0      35  group                       R\n"
       "       0       6  zoned     S9(3).99            A\n"
       "       6      11  zoned     S9(5).9(5)          B\n"
       "      17       7  zoned     S9(3).99            C  (sign leading separate)\n"
       "      24       5  zoned     S99.9               D  (sign trailing separate)\n"
       "      29       6  edited    9(3).99             E\n"
       "record length 35\n",
       ""},
      {"SIGN SEPARATE on a picture without S",
       "01 R.\n 05 U PIC 9(3) SIGN TRAILING SEPARATE.\n 05 L PIC 9(3)V9 SIGN IS LEADING SEPARATE CHARACTER.\n"
       " 05 N PIC 99 SIGN LEADING.\n 05 G SIGN LEADING SEPARATE.\n  10 GU PIC 9.\n  10 GS PIC S9.\n",
       "       0      14  group                       R\n"
       "       0       4  zoned     9(3)                U  (sign trailing separate)\n"
       "       4       5  zoned     9(3)V9              L  (sign leading separate)\n"
       "       9       2  zoned     99                  N\n"
       "      11       3  group                         G\n"
       "      11       1  zoned     9                     GU\n"
       "      12       2  zoned     S9                    GS  (sign leading separate)\n"
       "record length 14\n",
       "2:16: 'U' has SIGN SEPARATE but no S in its picture: its sign byte is counted and read\n"
       "3:18: 'L' has SIGN SEPARATE but no S in its picture: its sign byte is counted and read\n"},
  };
  for (const Arrived& c : cases) {
    Error err;
    auto l = Layout::Parse(c.text, ParseOptions{}, err);
    ASSERT_TRUE(l) << c.name << ": " << err.line << ":" << err.column << ": " << err.message;
    EXPECT_EQ(l->Describe(), "  OFFSET  LENGTH  TYPE      PICTURE           NAME\n" + c.layout) << c.name;
    std::string w;
    for (const auto& x : l->warnings())
      w += std::to_string(x.line) + ":" + std::to_string(x.column) + ": " + x.message + "\n";
    EXPECT_EQ(w, c.warnings) << c.name;
  }
  // Columns of the new kinds: the explicit point's byte, the sign read.
  Error err;
  auto l = Layout::Parse("01 R.\n 05 A PIC S9(3).99 SIGN LEADING SEPARATE.\n 05 U PIC 9(2) SIGN TRAILING SEPARATE.\n",
                         ParseOptions{}, err);
  ASSERT_TRUE(l);
  const auto cols = l->Columns(false);
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(ShowAll(*l), "A@0+7:zoned[5,2,s] U@7+3:zoned[2,0,s]");
  EXPECT_EQ(cols[0].point, 4);
  EXPECT_EQ(cols[1].point, -1);
  // An explicit format is kept: no other one is tried.
  ParseOptions fixed;
  fixed.source_format = trolvane::copybook::SourceFormat::Fixed;
  EXPECT_FALSE(Layout::Parse("       01  R.\n       05  A PIC X(2) VALUE 'A LITERAL THAT RUNS ON PAST COLUMN 72 "
                             "IN FREE FORMAT'.\n",
                             fixed, err));
  EXPECT_EQ(err.message, "unclosed literal 'A LITERAL THAT RUNS");
}

// Offsets and lengths of any width stay apart.
TEST(CopybookParse, DescribeWideNumbers) {
  Error err;
  auto l = Layout::Parse("01 R.\n 05 A PIC X(12345678).\n 05 B PIC X(100000000)X(87654321).\n 05 C PIC X.\n",
                         ParseOptions{}, err);
  ASSERT_TRUE(l) << err.message;
  EXPECT_EQ(l->Describe(),
            "  OFFSET  LENGTH  TYPE      PICTURE           NAME\n"
            "       0 200000000  group                       R\n"
            "       0 12345678  text      X(12345678)         A\n"
            "12345678 187654321  text      X(100000000)X(87654321)   B\n"
            "199999999       1  text      X                   C\n"
            "record length 200000000\n");
}

// Many items redefining one: each laid out over it, what follows after the
// longest.
TEST(CopybookParse, ManyRedefinitions) {
  std::string text = "01 R.\n 05 A PIC X(4).\n";
  std::string want = "A@0+4:text";
  for (int i = 1; i <= 3000; ++i) {
    const std::string n = std::to_string(i);
    text += " 05 B" + n + " REDEFINES A PIC X(" + std::to_string(i % 7 + 1) + ").\n";
    want += " B" + n + "@0+" + std::to_string(i % 7 + 1) + ":text";
  }
  text += " 05 C PIC X.\n 05 D REDEFINES C PIC 9.\n";
  want += " C@7+1:text D@7+1:zoned[1,0]";
  Error err;
  auto l = Layout::Parse(text, ParseOptions{}, err);
  ASSERT_TRUE(l) << err.line << ":" << err.column << ": " << err.message;
  EXPECT_EQ(ShowAll(*l), want);
  EXPECT_EQ(l->record_length(), 8u);
  EXPECT_EQ(l->items()[3001].redefines, 1);
  EXPECT_EQ(l->items()[3003].redefines, 3002);
}

// The text's size: up to kMaxTextBytes is read, one byte more is refused
// before anything is read.
TEST(CopybookParse, TextSizeCap) {
  using trolvane::copybook::kMaxTextBytes;
  std::string text = "01 R.\n 05 A PIC X.\n";
  text.resize(kMaxTextBytes, '\n');
  Error err;
  auto l = Layout::Parse(text, ParseOptions{}, err);
  ASSERT_TRUE(l) << err.line << ":" << err.column << ": " << err.message;
  EXPECT_EQ(l->record_length(), 1u);
  text += '\n';
  EXPECT_FALSE(Layout::Parse(text, ParseOptions{}, err));
  EXPECT_EQ(std::to_string(err.line) + ":" + std::to_string(err.column) + ": " + err.message,
            "0:0: the copybook is larger than 16 MiB (16777217 bytes)");
}

struct Bad {
  std::string text;
  std::string error;  // "line:column: message"
  trolvane::copybook::SourceFormat format = trolvane::copybook::SourceFormat::Auto;
};

TEST(CopybookParse, BadCopybooks) {
  using trolvane::copybook::SourceFormat;
  const std::vector<Bad> cases = {
      {"01 R.\n 05 A PIC X(3)\n", "2:15: '.' expected to end the entry at the end of the copybook"},
      {"01 R.\n 05 A PIX X.\n", "2:7: unknown clause near 'PIX'"},
      // A missing period: the level number that starts the next line names it.
      {"01 R.\n 05 A PIC X(3)\n 05 B PIC X.\n",
       "3:2: unknown clause near '05': the entry A on line 2 lacks its period"},
      {"01 R.\n 05 G\n   10 B PIC X.\n", "3:4: unknown clause near '10': the entry G on line 2 lacks its period"},
      {"01 R.\n 05 A PIC X(3) 05 B PIC X.\n", "2:16: unknown clause near '05'"},
      {"01 R.\n 05 A PIC.\n", "2:10: picture string expected after PIC near '.'"},
      {"01 R.\n 05 A PIC X(0).\n", "2:11: repeat count 0 in picture"},
      {"01 R.\n 05 A PIC 9(3.\n", "2:11: bad repeat count in picture"},
      {"01 R.\n 05 A PIC 9Q9.\n", "2:11: bad symbol 'Q' in picture"},
      {"01 R.\n 05 A PIC 9(39).\n", "2:11: more than 38 digits"},
      {"01 R.\n 05 A PIC 9S9.\n", "2:11: S must come first in a picture, once"},
      {"01 R.\n 05 A PIC X COMP-3.\n", "2:13: USAGE COMP-3 does not fit PIC X"},
      {"01 R.\n 05 A PIC G(2).\n", "2:11: PIC G (DBCS) is not supported"},
      {"01 R.\n 05 A POINTER.\n", "2:7: USAGE POINTER is not supported near 'POINTER'"},
      {"01 R.\n 05 A PIC 9 COMP-1.\n", "2:11: COMP-1 takes no PICTURE"},
      {"01 R.\n 05 A.\n", "2:2: 'A' has neither a PICTURE nor items under it"},
      {"01 R.\n 05 A PIC X.\n  10 B PIC X.\n", "3:3: 'A' has a PICTURE, so it cannot hold other items"},
      {"01 R.\n 05 A.\n  10 B PIC X.\n 03 C PIC X.\n",
       "4:2: level 3 does not match the levels of the items above it"},
      {"01 R.\n 50 A PIC X.\n", "2:2: level number must be 01-49, 66, 77 or 88 near '50'"},
      {"01 R.\n A PIC X.\n", "2:2: level number expected near 'A'"},
      {"01 R.\n 05 A PIC X.\n 05 B REDEFINES C PIC X.\n",
       "3:17: REDEFINES 'C' must name the item just before it at level 5"},
      {"01 R.\n 05 T OCCURS 3 DEPENDING ON N PIC X.\n",
       "2:29: DEPENDING ON 'N': no such item"},
      {"01 R.\n 05 T OCCURS 1 TO 3 DEPENDING ON N PIC X.\n 05 N PIC 9.\n",
       "2:34: DEPENDING ON 'N' must come before the table"},
      {"01 R.\n 05 N PIC X.\n 05 T OCCURS 1 TO 3 DEPENDING ON N PIC X.\n",
       "3:34: DEPENDING ON 'N' is not a numeric item"},
      // A counter in a table must be in each element of a table that holds the table too.
      {"01 R.\n 05 U OCCURS 2.\n  10 N PIC 9.\n 05 T OCCURS 1 TO 3 DEPENDING ON N PIC X.\n",
       "4:34: DEPENDING ON 'N' is in a table that does not hold 'T'"},
      {"01 R.\n 05 U OCCURS 2.\n  10 V OCCURS 2.\n   15 N PIC 9.\n  10 T OCCURS 1 TO 3 DEPENDING ON N PIC X.\n",
       "5:35: DEPENDING ON 'N' is in a table that does not hold 'T'"},
      {"01 R.\n 05 T OCCURS 3 TO 2 DEPENDING ON N PIC X.\n",
       "2:19: the most a table holds must not be below the least near '2'"},
      {"01 R.\n 05 T OCCURS 1 TO 3 PIC X.\n", "2:21: OCCURS m TO n needs DEPENDING ON near 'PIC'"},
      {"01 R OCCURS 2.\n 05 A PIC X.\n", "1:6: OCCURS is not allowed at level 01"},
      {"01 R.\n 05 A PIC X VALUE 'ABC.\n", "2:19: unclosed literal 'ABC."},
      {"01 R.\n 05 A PIC 9(5) COMP SIGN LEADING.\n", "2:21: SIGN applies to DISPLAY numeric items only"},
      {"01 R.\n 05 A PIC X PIC X.\n", "2:13: PICTURE given twice near 'PIC'"},
      {"01 R.\n 05 T OCCURS 2000 TIMES.\n  10 U OCCURS 1000 PIC X.\n",
       "3:3: the layout grows past 1048576 fields at 'U'"},
      {"000100 01 R.\n000200X    05 A PIC X.\n", "2:7: level number expected near 'X'", SourceFormat::Fixed},
      {"", "0:0: the copybook holds no data items"},
      // Sizes past the record's limit, however the picture reaches them.
      {"01 R.\n 05 A PIC " + Repeat("N(100000000)", 22) + ".\n 05 B PIC X.\n",
       "2:2: the record grows past 1 GiB at 'A'"},
      {"01 R.\n 05 A PIC " + Repeat("X(100000000)", 11) + ".\n", "2:2: the record grows past 1 GiB at 'A'"},
      {"01 R.\n 05 A PIC " + Repeat("9(100000000)", 11) + "B.\n", "2:2: the record grows past 1 GiB at 'A'"},
      {"01 R.\n 05 A PIC X(100000000) OCCURS 11.\n", "2:2: the record grows past 1 GiB at 'A'"},
      // Names: at most 63 characters, wherever a name stands.
      {"01 R.\n 05 " + std::string(64, 'A') + " PIC X.\n",
       "2:5: a name has at most 63 characters, this one 64"},
      {"01 R.\n 05 A PIC X.\n 05 B REDEFINES " + std::string(64, 'A') + " PIC X.\n",
       "3:17: a name has at most 63 characters, this one 64"},
      {"01 R.\n 05 N PIC 9.\n 05 T OCCURS 1 TO 3 DEPENDING ON N OF " + std::string(100, 'R') + " PIC X.\n",
       "3:39: a name has at most 63 characters, this one 100"},
      {"01 R.\n 05 T OCCURS 2 INDEXED BY I " + std::string(64, 'I') + ".\n  10 A PIC X.\n",
       "2:29: a name has at most 63 characters, this one 64"},
      // Column names and paths of big tables are bounded too (here 1,000,000
      // columns under 45 groups of 60-character names).
      {DeepTable(), "49:4: the layout's column names grow past 64 MiB at 'LEAF'"},
      // Text that is not printable ASCII is shown as X'..'; long text is cut.
      {"01 R.\n 05 A PIC X\xc3\x84.\n", "2:11: bad symbol X'C3' in picture"},
      {"01 R.\n 05 A PIC X \xc3\x84.\n", "2:13: unknown clause near X'C384'"},
      {"01 R.\n 05 A PIC X VAL\xffUE 1.\n", "2:13: unknown clause near 'VAL' X'FF' 'UE'"},
      {"01 R.\n 05 A PIC X VALUE 'AB\x84" "CD.\n", "2:19: unclosed literal 'AB X'84' CD."},
      {"01 R.\n 05 A PIC X " + std::string(200, 'Q') + ".\n",
       "2:13: unknown clause near '" + std::string(64, 'Q') + "...'"},
      {"01 R.\n 05 A PIC N COMP-3.\n", "2:13: USAGE COMP-3 does not fit PIC N"},
      {"01 R.\n 05 A PIC 9(5) COMP-0.\n",
       "2:16: 'A' is COMP-0 of 5 digits, whose size compilers do not agree on: write COMP (4 bytes for 5-9 digits, "
       "8 for 10-18) or PIC X(n), as the file holds it"},
      {"01 R.\n 05 A PIC S9(3).99 COMP-3.\n", "2:20: USAGE COMP-3 does not fit PIC S9(3).99"},
      {"01 R.\n 05 A PIC S9(3).99 SIGN LEADING.\n 05 B PIC S9.9V9.\n", "3:11: S or P in an edited picture"},
  };
  for (const Bad& c : cases) {
    ParseOptions opt;
    opt.source_format = c.format;
    Error err;
    EXPECT_FALSE(Layout::Parse(c.text, opt, err)) << c.text;
    EXPECT_EQ(std::to_string(err.line) + ":" + std::to_string(err.column) + ": " + err.message, c.error)
        << c.text;
  }
}

}  // namespace
