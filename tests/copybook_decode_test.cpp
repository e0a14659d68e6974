// The record decoder: whole CSV and JSON lines for records built byte by
// byte here (EBCDIC text, zoned, packed, binary), tables, OCCURS DEPENDING
// ON, REDEFINES, SYNC, clashing names, fillers, short records and invalid
// data, and what the report says about them.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "trolvane/copybook.h"
#include "trolvane/detail/copybook.h"

namespace {

using trolvane::copybook::DecodeOptions;
using trolvane::copybook::Decoder;
using trolvane::copybook::Error;
using trolvane::copybook::Format;
using trolvane::copybook::Kind;
using trolvane::copybook::Layout;
using trolvane::copybook::ParseOptions;
using trolvane::copybook::RecordReport;
using Bytes = std::vector<std::uint8_t>;

// cp037 for the characters the tests use.
Bytes E(const std::string& s) {
  Bytes b;
  for (const char c : s) {
    std::uint8_t e = 0x6F;  // '?'
    if (c >= 'A' && c <= 'I') e = static_cast<std::uint8_t>(0xC1 + (c - 'A'));
    else if (c >= 'J' && c <= 'R') e = static_cast<std::uint8_t>(0xD1 + (c - 'J'));
    else if (c >= 'S' && c <= 'Z') e = static_cast<std::uint8_t>(0xE2 + (c - 'S'));
    else if (c >= '0' && c <= '9') e = static_cast<std::uint8_t>(0xF0 + (c - '0'));
    else if (c == ' ') e = 0x40;
    else if (c == ',') e = 0x6B;
    else if (c == '"') e = 0x7F;
    else if (c == '.') e = 0x4B;
    else if (c == '-') e = 0x60;
    else if (c == '+') e = 0x4E;
    else if (c == '$') e = 0x5B;
    else if (c == '*') e = 0x5C;
    else if (c == '/') e = 0x61;
    b.push_back(e);
  }
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

std::shared_ptr<const Layout> Parse(const std::string& text) {
  Error err;
  auto l = Layout::Parse(text, ParseOptions{}, err);
  EXPECT_TRUE(l) << err.line << ":" << err.column << ": " << err.message;
  return l;
}

struct Out {
  std::string header, csv, json;
  RecordReport csv_report, json_report;
};

Out Decode(const std::string& copybook, const Bytes& record, DecodeOptions opt) {
  Out o;
  auto l = Parse(copybook);
  if (!l) return o;
  opt.format = Format::Csv;
  const Decoder csv(l, opt);
  csv.Header(o.header);
  o.csv_report = csv.Write(record, o.csv);
  opt.format = Format::Jsonl;
  const Decoder json(l, opt);
  std::string none;
  json.Header(none);
  EXPECT_EQ(none, "");
  o.json_report = json.Write(record, o.json);
  // Both writers find the same invalid fields.
  EXPECT_EQ(o.csv_report.invalid, o.json_report.invalid);
  EXPECT_EQ(o.csv_report.named, o.json_report.named);
  for (std::uint32_t i = 0; i < o.csv_report.named; ++i)
    EXPECT_EQ(o.csv_report.first_invalid[i], o.json_report.first_invalid[i]);
  EXPECT_EQ(o.csv_report.short_record, o.json_report.short_record);
  EXPECT_EQ(o.csv_report.invalid_zoned, o.json_report.invalid_zoned);
  EXPECT_EQ(o.csv_report.lenient_would_read, o.json_report.lenient_would_read);
  return o;
}

Out Decode(const std::string& copybook, const Bytes& record, bool fillers = false) {
  DecodeOptions opt;
  opt.fillers = fillers;
  return Decode(copybook, record, opt);
}

const char* const kMixed =
    "01 REC.\n"
    "  05 NAME PIC X(5).\n"
    "  05 AMT PIC S9(3)V99 COMP-3.\n"
    "  05 QTY PIC S9(4) COMP.\n"
    "  05 ZN PIC S9(3).\n"
    "  05 CURRENT.\n"
    "    10 AMOUNT PIC 9(2).\n"
    "  05 PREVIOUS.\n"
    "    10 AMOUNT PIC 9(2).\n";

TEST(CopybookDecode, MixedRecord) {
  const Bytes rec = Cat({E("AB,C "), {0x12, 0x34, 0x5D}, {0xFF, 0xFE}, {0xF1, 0xF2, 0xD3}, E("07"), E("10")});
  const Out o = Decode(kMixed, rec);
  EXPECT_EQ(o.header, "NAME,AMT,QTY,ZN,CURRENT.AMOUNT,PREVIOUS.AMOUNT\n");
  EXPECT_EQ(o.csv, "\"AB,C\",-123.45,-2,-123,7,10\n");
  EXPECT_EQ(o.json,
            "{\"REC\":{\"NAME\":\"AB,C\",\"AMT\":-123.45,\"QTY\":-2,\"ZN\":-123,"
            "\"CURRENT\":{\"AMOUNT\":7},\"PREVIOUS\":{\"AMOUNT\":10}}}\n");
  EXPECT_EQ(o.csv_report.invalid, 0u);
  EXPECT_FALSE(o.csv_report.short_record);
}

TEST(CopybookDecode, ShortAndInvalid) {
  // Cut inside AMT: NAME is there, AMT is invalid, the rest absent.
  Out o = Decode(kMixed, Cat({E("AB   "), {0x12, 0x34}}));
  EXPECT_EQ(o.csv, "AB,,,,,\n");
  EXPECT_EQ(o.json,
            "{\"REC\":{\"NAME\":\"AB\",\"AMT\":null,\"QTY\":null,\"ZN\":null,"
            "\"CURRENT\":{\"AMOUNT\":null},\"PREVIOUS\":{\"AMOUNT\":null}}}\n");
  EXPECT_EQ(o.csv_report.invalid, 1u);
  ASSERT_EQ(o.csv_report.named, 1u);
  EXPECT_EQ(o.csv_report.first_invalid[0], 1u);
  EXPECT_TRUE(o.csv_report.short_record);

  // A bad packed digit, a blank zoned field: both invalid, the rest decoded.
  o = Decode(kMixed, Cat({E("A\"B  "), {0x1A, 0x34, 0x5C}, {0x00, 0x07}, E("   "), E("07"), E("10")}));
  EXPECT_EQ(o.csv, "\"A\"\"B\",,7,,7,10\n");
  EXPECT_EQ(o.json,
            "{\"REC\":{\"NAME\":\"A\\\"B\",\"AMT\":null,\"QTY\":7,\"ZN\":null,"
            "\"CURRENT\":{\"AMOUNT\":7},\"PREVIOUS\":{\"AMOUNT\":10}}}\n");
  EXPECT_EQ(o.csv_report.invalid, 2u);
  ASSERT_EQ(o.csv_report.named, 2u);
  EXPECT_EQ(o.csv_report.first_invalid[0], 1u);
  EXPECT_EQ(o.csv_report.first_invalid[1], 3u);
  EXPECT_FALSE(o.csv_report.short_record);

  // Control characters: a line feed (0x25 in cp037) quoted in CSV, escaped in JSON.
  o = Decode("01 R.\n 05 T PIC X(3).\n", {0xC1, 0x25, 0x05});
  EXPECT_EQ(o.csv, "\"A\n\t\"\n");
  EXPECT_EQ(o.json, "{\"R\":{\"T\":\"A\\n\\t\"}}\n");
}

const char* const kOdo =
    "01 R.\n"
    "  05 N PIC 9.\n"
    "  05 T OCCURS 0 TO 3 DEPENDING ON N.\n"
    "    10 A PIC X.\n"
    "    10 B PIC 9.\n"
    "  05 C PIC X(2).\n";

TEST(CopybookDecode, OccursDependingOn) {
  Out o = Decode(kOdo, E("2A1B2CD"));
  EXPECT_EQ(o.header, "N,A_1,B_1,A_2,B_2,A_3,B_3,C\n");
  EXPECT_EQ(o.csv, "2,A,1,B,2,,,CD\n");
  EXPECT_EQ(o.json, "{\"R\":{\"N\":2,\"T\":[{\"A\":\"A\",\"B\":1},{\"A\":\"B\",\"B\":2}],\"C\":\"CD\"}}\n");
  EXPECT_EQ(o.csv_report.invalid, 0u);
  EXPECT_FALSE(o.csv_report.short_record);

  o = Decode(kOdo, E("0CD"));
  EXPECT_EQ(o.csv, "0,,,,,,,CD\n");
  EXPECT_EQ(o.json, "{\"R\":{\"N\":0,\"T\":[],\"C\":\"CD\"}}\n");
  EXPECT_FALSE(o.csv_report.short_record);

  // OCCURS n DEPENDING ON without a least count: 0 to n.
  o = Decode("01 R.\n 05 N PIC 9.\n 05 T OCCURS 2 DEPENDING ON N PIC X.\n", E("0"));
  EXPECT_EQ(o.csv, "0,,\n");
  EXPECT_EQ(o.csv_report.invalid, 0u);

  o = Decode(kOdo, E("3A1B2C3XY"));
  EXPECT_EQ(o.csv, "3,A,1,B,2,C,3,XY\n");

  // A count out of range: the table is invalid, and C, whose place depends
  // on it, too.
  o = Decode(kOdo, E("5A1B2CD"));
  EXPECT_EQ(o.csv, "5,,,,,,,\n");
  EXPECT_EQ(o.json, "{\"R\":{\"N\":5,\"T\":null,\"C\":null}}\n");
  EXPECT_EQ(o.csv_report.invalid, 2u);
  ASSERT_EQ(o.csv_report.named, 2u);
  EXPECT_EQ(o.csv_report.first_invalid[0], 1u);
  EXPECT_EQ(o.csv_report.first_invalid[1], 7u);

  // A count with every digit and P scaling: far out of range, and read
  // without overrunning anything.
  o = Decode("01 R.\n 05 N PIC 9(38)P(38).\n 05 T OCCURS 0 TO 2 DEPENDING ON N PIC X.\n",
             E(std::string(38, '9') + "AB"));
  EXPECT_EQ(o.csv, std::string(38, '9') + std::string(38, '0') + ",,\n");
  EXPECT_EQ(o.csv_report.invalid, 1u);

  // The record ends inside C.
  o = Decode(kOdo, E("1A1C"));
  EXPECT_EQ(o.csv, "1,A,1,,,,,\n");
  EXPECT_EQ(o.csv_report.invalid, 1u);
  EXPECT_TRUE(o.csv_report.short_record);
}

// A record cut short: a field wholly past the cut is absent (empty / null,
// not invalid data), a field the cut runs through is invalid. With a table
// count past the cut or cut itself, the table and everything after it lie
// past the cut whatever the count; after a count out of range, a field that
// lies past the cut even where the fewest elements would put it is absent.
TEST(CopybookDecode, CutShort) {
  const char* cb =
      "01 R.\n"
      "  05 NAME PIC X(3).\n"
      "  05 V PIC 9 OCCURS 2.\n"
      "  05 N PIC 99.\n"
      "  05 T OCCURS 1 TO 3 DEPENDING ON N.\n"
      "    10 A PIC X.\n"
      "    10 B PIC 9.\n"
      "  05 N2 PIC 9.\n"
      "  05 T2 OCCURS 0 TO 2 DEPENDING ON N2 PIC X.\n"
      "  05 C PIC X(2).\n";
  const std::string after_n = "\"N2\":null,\"T2\":null,\"C\":null}}\n";
  const struct {
    const char* record;
    const char* csv;
    std::string json;
    std::vector<std::uint32_t> invalid;  // the columns counted, in order
    bool short_record;
  } cases[] = {
      // Cut inside NAME: the fixed table and both counted ones are absent.
      {"AB", ",,,,,,,,,,,,,\n",
       "{\"R\":{\"NAME\":null,\"V\":[null,null],\"N\":null,\"T\":null," + after_n, {0}, true},
      // Cut between two elements of the fixed table: nothing invalid.
      {"ABC1", "ABC,1,,,,,,,,,,,,\n",
       "{\"R\":{\"NAME\":\"ABC\",\"V\":[1,null],\"N\":null,\"T\":null," + after_n, {}, true},
      // Cut inside the count: the count is invalid, the table and the rest absent.
      {"ABC120", "ABC,1,2,,,,,,,,,,,\n",
       "{\"R\":{\"NAME\":\"ABC\",\"V\":[1,2],\"N\":null,\"T\":null," + after_n, {3}, true},
      // Cut inside the table after a good count: its second element absent.
      {"ABC1202A1", "ABC,1,2,2,A,1,,,,,,,,\n",
       "{\"R\":{\"NAME\":\"ABC\",\"V\":[1,2],\"N\":2,\"T\":[{\"A\":\"A\",\"B\":1},{\"A\":null,\"B\":null}]," +
           after_n,
       {}, true},
      // A count out of range right at the cut: counted once, the rest absent.
      {"ABC1209", "ABC,1,2,9,,,,,,,,,,\n",
       "{\"R\":{\"NAME\":\"ABC\",\"V\":[1,2],\"N\":9,\"T\":null," + after_n, {4}, true},
      // The same count with one more table element's bytes: N2 would be there
      // with one element, so it is invalid (its place unknown); T2 and C start
      // past the cut even then.
      {"ABC1209A1B", "ABC,1,2,9,,,,,,,,,,\n",
       "{\"R\":{\"NAME\":\"ABC\",\"V\":[1,2],\"N\":9,\"T\":null," + after_n, {4, 10}, true},
      // Whole, for comparison.
      {"ABC1202A1B21XYZ", "ABC,1,2,2,A,1,B,2,,,1,X,,YZ\n",
       "{\"R\":{\"NAME\":\"ABC\",\"V\":[1,2],\"N\":2,\"T\":[{\"A\":\"A\",\"B\":1},{\"A\":\"B\",\"B\":2}],"
       "\"N2\":1,\"T2\":[\"X\"],\"C\":\"YZ\"}}\n",
       {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    const Out o = Decode(cb, E(c.record));
    EXPECT_EQ(o.header, "NAME,V_1,V_2,N,A_1,B_1,A_2,B_2,A_3,B_3,N2,T2_1,T2_2,C\n");
    EXPECT_EQ(o.csv, c.csv);
    EXPECT_EQ(o.json, c.json);
    EXPECT_EQ(o.csv_report.invalid, c.invalid.size());
    EXPECT_EQ(std::vector<std::uint32_t>(o.csv_report.first_invalid,
                                         o.csv_report.first_invalid + o.csv_report.named),
              c.invalid);
    EXPECT_EQ(o.csv_report.short_record, c.short_record);
  }

  // The oracle's record: packed, zoned and text fields, a count, a table and
  // a field after it; cut inside the text. One invalid field, the text.
  const char* mixed =
      "01 C.\n"
      "  05 C-PACKED PIC S9(5) COMP-3.\n"
      "  05 C-ZONED PIC S9(4).\n"
      "  05 C-UZONED PIC 9(3).\n"
      "  05 C-SEP PIC S9(3) SIGN LEADING SEPARATE.\n"
      "  05 C-TEXT PIC X(4).\n"
      "  05 C-COUNT PIC 9(2).\n"
      "  05 C-ITEM PIC S9(3) COMP-3 OCCURS 1 TO 3 DEPENDING ON C-COUNT.\n"
      "  05 C-END PIC X(3).\n";
  const Bytes rec = Cat({{0x12, 0x34, 0x5D}, E("123"), {0xD4}, E("045"), {0x60}, E("012"), E("AB")});
  const Out o = Decode(mixed, rec);
  EXPECT_EQ(o.csv, "-12345,-1234,45,-12,,,,,,\n");
  EXPECT_EQ(o.json,
            "{\"C\":{\"C-PACKED\":-12345,\"C-ZONED\":-1234,\"C-UZONED\":45,\"C-SEP\":-12,"
            "\"C-TEXT\":null,\"C-COUNT\":null,\"C-ITEM\":null,\"C-END\":null}}\n");
  EXPECT_EQ(o.csv_report.invalid, 1u);
  ASSERT_EQ(o.csv_report.named, 1u);
  EXPECT_EQ(o.csv_report.first_invalid[0], 4u);
  EXPECT_TRUE(o.csv_report.short_record);
}

TEST(CopybookDecode, TwoCountedTables) {
  // N2 sits after the first table: where it is depends on N1.
  const char* cb =
      "01 R.\n"
      "  05 N1 PIC 9(4) COMP.\n"
      "  05 T1 OCCURS 1 TO 3 DEPENDING ON N1 PIC X.\n"
      "  05 N2 PIC S9(3) COMP-3.\n"
      "  05 T2 OCCURS 0 TO 2 DEPENDING ON N2 PIC 99.\n"
      "  05 TAIL PIC X(2).\n";
  Out o = Decode(cb, Cat({{0x00, 0x02}, E("AB"), {0x00, 0x1C}, E("07TL")}));
  EXPECT_EQ(o.header, "N1,T1_1,T1_2,T1_3,N2,T2_1,T2_2,TAIL\n");
  EXPECT_EQ(o.csv, "2,A,B,,1,7,,TL\n");
  EXPECT_EQ(o.json, "{\"R\":{\"N1\":2,\"T1\":[\"A\",\"B\"],\"N2\":1,\"T2\":[7],\"TAIL\":\"TL\"}}\n");
  EXPECT_EQ(o.csv_report.invalid, 0u);
  EXPECT_FALSE(o.csv_report.short_record);
  // The second count out of range: the first table still decodes.
  o = Decode(cb, Cat({{0x00, 0x01}, E("A"), {0x00, 0x3C}, E("TL")}));
  EXPECT_EQ(o.csv, "1,A,,,3,,,\n");
  EXPECT_EQ(o.json, "{\"R\":{\"N1\":1,\"T1\":[\"A\"],\"N2\":3,\"T2\":null,\"TAIL\":null}}\n");
  EXPECT_EQ(o.csv_report.invalid, 2u);
}

// OCCURS DEPENDING ON inside another table and inside a REDEFINES
// alternative: whole lines, the fields counted as invalid (their columns),
// a record cut short, and the length the counts give the record.
TEST(CopybookDecode, NestedCountedTables) {
  // A counter in each element: each element as long as its own count says.
  const char* own =
      "01 R.\n"
      "  05 V OCCURS 2.\n"
      "    10 M PIC 9.\n"
      "    10 W PIC X OCCURS 0 TO 3 DEPENDING ON M.\n"
      "    10 Z PIC X.\n"
      "  05 E PIC X.\n";
  // Counters before the outer table: every element of it the same size.
  const char* outside =
      "01 R.\n"
      "  05 N1 PIC 9.\n"
      "  05 N2 PIC 9.\n"
      "  05 T OCCURS 1 TO 3 DEPENDING ON N1.\n"
      "    10 A PIC X.\n"
      "    10 U PIC X OCCURS 1 TO 2 DEPENDING ON N2.\n"
      "  05 D PIC X.\n";
  // A table in a REDEFINES alternative moves what follows it there and
  // after the set; the other alternatives start where the set does. With
  // two alternatives that hold tables, the longer one by its counts
  // decides.
  const char* redefined =
      "01 R.\n"
      "  05 K PIC X.\n"
      "  05 A.\n"
      "    10 N PIC 9.\n"
      "    10 T PIC X OCCURS 0 TO 3 DEPENDING ON N.\n"
      "    10 Y PIC X.\n"
      "  05 B REDEFINES A PIC X(3).\n"
      "  05 C REDEFINES A.\n"
      "    10 C1 PIC X.\n"
      "    10 M PIC 9.\n"
      "    10 S PIC X OCCURS 0 TO 3 DEPENDING ON M.\n"
      "  05 Z PIC X.\n";
  // Alternatives with tables in each element of a table.
  const char* in_table =
      "01 R.\n"
      "  05 L OCCURS 2.\n"
      "    10 P.\n"
      "      15 PN PIC 9.\n"
      "      15 PT PIC X OCCURS 0 TO 3 DEPENDING ON PN.\n"
      "    10 Q REDEFINES P.\n"
      "      15 QN PIC 9.\n"
      "      15 QT PIC XX OCCURS 0 TO 2 DEPENDING ON QN.\n"
      "    10 E PIC X.\n";
  const std::string own_header = "M_1,W_1_1,W_1_2,W_1_3,Z_1,M_2,W_2_1,W_2_2,W_2_3,Z_2,E\n";
  const std::string in_table_header =
      "PN_1,PT_1_1,PT_1_2,PT_1_3,QN_1,QT_1_1,QT_1_2,E_1,PN_2,PT_2_1,PT_2_2,PT_2_3,QN_2,QT_2_1,QT_2_2,E_2\n";
  const std::string outside_header = "N1,N2,A_1,U_1_1,U_1_2,A_2,U_2_1,U_2_2,A_3,U_3_1,U_3_2,D\n";
  const std::string redefined_header = "K,N,T_1,T_2,T_3,Y,B,C1,M,S_1,S_2,S_3,Z\n";
  const struct {
    const char* copybook;
    const std::string* header;
    const char* record;
    const char* csv;
    const char* json;
    std::vector<std::uint32_t> invalid;  // the columns counted, in order
    bool short_record;
    std::uint64_t length;  // Decoder::RecordLength
  } cases[] = {
      {own, &own_header, "2ABX1CYE", "2,A,B,,X,1,C,,,Y,E\n",
       "{\"R\":{\"V\":[{\"M\":2,\"W\":[\"A\",\"B\"],\"Z\":\"X\"},{\"M\":1,\"W\":[\"C\"],\"Z\":\"Y\"}],\"E\":\"E\"}}\n",
       {}, false, 8},
      {own, &own_header, "0X0YE", "0,,,,X,0,,,,Y,E\n",
       "{\"R\":{\"V\":[{\"M\":0,\"W\":[],\"Z\":\"X\"},{\"M\":0,\"W\":[],\"Z\":\"Y\"}],\"E\":\"E\"}}\n", {}, false, 5},
      // The second element's count out of range: its table counted once,
      // what follows it (place unknown) each.
      {own, &own_header, "2ABX5CYE", "2,A,B,,X,5,,,,,\n",
       "{\"R\":{\"V\":[{\"M\":2,\"W\":[\"A\",\"B\"],\"Z\":\"X\"},{\"M\":5,\"W\":null,\"Z\":null}],\"E\":null}}\n",
       {6, 9, 10}, false, 11},
      // Cut inside the second element's table: the rest absent.
      {own, &own_header, "2ABX3C", "2,A,B,,X,3,C,,,,\n",
       "{\"R\":{\"V\":[{\"M\":2,\"W\":[\"A\",\"B\"],\"Z\":\"X\"},{\"M\":3,\"W\":[\"C\",null,null],\"Z\":null}],"
       "\"E\":null}}\n",
       {}, true, 10},
      // Cut before the second element's count: it and all after it absent.
      {own, &own_header, "2ABX", "2,A,B,,X,,,,,,\n",
       "{\"R\":{\"V\":[{\"M\":2,\"W\":[\"A\",\"B\"],\"Z\":\"X\"},{\"M\":null,\"W\":null,\"Z\":null}],\"E\":null}}\n",
       {}, true, 11},
      {outside, &outside_header, "21ABCDZ", "2,1,A,B,,C,D,,,,,Z\n",
       "{\"R\":{\"N1\":2,\"N2\":1,\"T\":[{\"A\":\"A\",\"U\":[\"B\"]},{\"A\":\"C\",\"U\":[\"D\"]}],\"D\":\"Z\"}}\n", {},
       false, 7},
      {outside, &outside_header, "32ABBCDDEFFZ", "3,2,A,B,B,C,D,D,E,F,F,Z\n",
       "{\"R\":{\"N1\":3,\"N2\":2,\"T\":[{\"A\":\"A\",\"U\":[\"B\",\"B\"]},{\"A\":\"C\",\"U\":[\"D\",\"D\"]},"
       "{\"A\":\"E\",\"U\":[\"F\",\"F\"]}],\"D\":\"Z\"}}\n",
       {}, false, 12},
      // N2 out of range: the inner table of each element there is counted
      // (its first column), and what follows the first of them each; the
      // third element is not there.
      {outside, &outside_header, "23ABCDZ", "2,3,A,,,,,,,,,\n",
       "{\"R\":{\"N1\":2,\"N2\":3,\"T\":[{\"A\":\"A\",\"U\":null},{\"A\":null,\"U\":null}],\"D\":null}}\n",
       {3, 5, 6, 11}, false, 12},
      // N1 out of range: the outer table counted once, D after it.
      {outside, &outside_header, "41ABZ", "4,1,,,,,,,,,,\n", "{\"R\":{\"N1\":4,\"N2\":1,\"T\":null,\"D\":null}}\n",
       {2, 11}, false, 12},
      // C's count is no count ('P' reads as -7): C is not the record's
      // reading, so it is null, not counted, and A decides.
      {redefined, &redefined_header, "A2PQYZ", "A,2,P,Q,,Y,2PQ,2,-7,,,,Z\n",
       "{\"R\":{\"K\":\"A\",\"A\":{\"N\":2,\"T\":[\"P\",\"Q\"],\"Y\":\"Y\"},\"B\":\"2PQ\","
       "\"C\":{\"C1\":\"2\",\"M\":-7,\"S\":null},\"Z\":\"Z\"}}\n",
       {}, false, 6},
      // Neither alternative's count holds: Z's place is unknown.
      {redefined, &redefined_header, "A9PQYZ", "A,9,,,,,9PQ,9,-7,,,,\n",
       "{\"R\":{\"K\":\"A\",\"A\":{\"N\":9,\"T\":null,\"Y\":null},\"B\":\"9PQ\","
       "\"C\":{\"C1\":\"9\",\"M\":-7,\"S\":null},\"Z\":null}}\n",
       {12}, false, 7},
      // C the longer by its counts: Z after its elements.
      {redefined, &redefined_header, "A12YXZ", "A,1,2,,,Y,12Y,1,2,Y,X,,Z\n",
       "{\"R\":{\"K\":\"A\",\"A\":{\"N\":1,\"T\":[\"2\"],\"Y\":\"Y\"},\"B\":\"12Y\","
       "\"C\":{\"C1\":\"1\",\"M\":2,\"S\":[\"Y\",\"X\"]},\"Z\":\"Z\"}}\n",
       {}, false, 6},
      // Q the longer in the first element, both of one byte in the second.
      {in_table, &in_table_header, "1XYE0F", "1,X,,,1,XY,,E,0,,,,0,,,F\n",
       "{\"R\":{\"L\":[{\"P\":{\"PN\":1,\"PT\":[\"X\"]},\"Q\":{\"QN\":1,\"QT\":[\"XY\"]},\"E\":\"E\"},"
       "{\"P\":{\"PN\":0,\"PT\":[]},\"Q\":{\"QN\":0,\"QT\":[]},\"E\":\"F\"}]}}\n",
       {}, false, 6},
      // 3 is past Q's count: P decides.
      {in_table, &in_table_header, "3XYZE0F", "3,X,Y,Z,3,,,E,0,,,,0,,,F\n",
       "{\"R\":{\"L\":[{\"P\":{\"PN\":3,\"PT\":[\"X\",\"Y\",\"Z\"]},\"Q\":{\"QN\":3,\"QT\":null},\"E\":\"E\"},"
       "{\"P\":{\"PN\":0,\"PT\":[]},\"Q\":{\"QN\":0,\"QT\":[]},\"E\":\"F\"}]}}\n",
       {}, false, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    const Out o = Decode(c.copybook, E(c.record));
    EXPECT_EQ(o.header, *c.header);
    EXPECT_EQ(o.csv, c.csv);
    EXPECT_EQ(o.json, c.json);
    EXPECT_EQ(std::vector<std::uint32_t>(o.csv_report.first_invalid,
                                         o.csv_report.first_invalid + o.csv_report.named),
              c.invalid);
    EXPECT_EQ(o.csv_report.invalid, c.invalid.size());
    EXPECT_EQ(o.csv_report.short_record, c.short_record);
    const Decoder dec(Parse(c.copybook), DecodeOptions{});
    EXPECT_EQ(dec.RecordLength(E(c.record)), c.length);
  }

  // A text counter in each element, its values mapped to counts; a value
  // not in the map is a bad count.
  ParseOptions po;
  po.occurs_maps = {{"W", {{"N", 0}, {"O", 1}, {"T", 2}}}};
  Error err;
  const auto mapped = Layout::Parse(
      "01 R.\n 05 V OCCURS 2.\n  10 KIND PIC X.\n  10 W PIC X OCCURS 0 TO 2 DEPENDING ON KIND.\n 05 E PIC X.\n",
      po, err);
  ASSERT_TRUE(mapped) << err.message;
  DecodeOptions json;
  json.format = Format::Jsonl;
  const Decoder dec(mapped, json);
  std::string out;
  RecordReport r = dec.Write(E("OATBCE"), out);
  EXPECT_EQ(out,
            "{\"R\":{\"V\":[{\"KIND\":\"O\",\"W\":[\"A\"]},{\"KIND\":\"T\",\"W\":[\"B\",\"C\"]}],\"E\":\"E\"}}\n");
  EXPECT_EQ(r.invalid, 0u);
  EXPECT_EQ(dec.RecordLength(E("OATBCE")), 6u);
  out.clear();
  r = dec.Write(E("OAXBCE"), out);
  EXPECT_EQ(out, "{\"R\":{\"V\":[{\"KIND\":\"O\",\"W\":[\"A\"]},{\"KIND\":\"X\",\"W\":null}],\"E\":null}}\n");
  EXPECT_EQ(r.invalid, 2u);

  // More table instances than a record keeps on the stack: element k holds
  // k % 3 letters, the last but one a count out of range.
  const auto many = Parse("01 R.\n 05 V OCCURS 70.\n  10 M PIC 9.\n  10 W PIC X OCCURS 0 TO 2 DEPENDING ON M.\n"
                          " 05 E PIC X.\n");
  std::string rec, want = "{\"R\":{\"V\":[";
  for (int k = 0; k < 70; ++k) {
    const int n = k % 3;
    rec += std::to_string(n) + std::string(static_cast<std::size_t>(n), 'A');
    want += std::string(k ? "," : "") + "{\"M\":" + std::to_string(n) + ",\"W\":[" + (n ? "\"A\"" : "") +
            (n == 2 ? ",\"A\"" : "") + "]}";
  }
  rec += "E";
  want += "],\"E\":\"E\"}}\n";
  const Decoder big(many, json);
  out.clear();
  r = big.Write(E(rec), out);
  EXPECT_EQ(out, want);
  EXPECT_EQ(r.invalid, 0u);
  EXPECT_EQ(big.RecordLength(E(rec)), rec.size());
  // The 69th element's "2AA" made "9AA": its table counted, and what
  // follows it, whose places are unknown.
  rec[rec.size() - 5] = '9';
  out.clear();
  r = big.Write(E(rec), out);
  EXPECT_NE(out.find("{\"M\":9,\"W\":null},{\"M\":null,\"W\":null}],\"E\":null}}"), std::string::npos) << out;
  EXPECT_EQ(r.invalid, 4u);  // W of the 69th element, M and W of the 70th, E
}

TEST(CopybookDecode, TablesAndNames) {
  const char* cb =
      "01 R.\n"
      "  05 V PIC 9 OCCURS 3.\n"
      "  05 G OCCURS 2.\n"
      "    10 X PIC X OCCURS 2.\n"
      "  05 FILLER PIC X.\n";
  Out o = Decode(cb, E("123ABCD."));
  EXPECT_EQ(o.header, "V_1,V_2,V_3,X_1_1,X_1_2,X_2_1,X_2_2\n");
  EXPECT_EQ(o.csv, "1,2,3,A,B,C,D\n");
  EXPECT_EQ(o.json, "{\"R\":{\"V\":[1,2,3],\"G\":[{\"X\":[\"A\",\"B\"]},{\"X\":[\"C\",\"D\"]}]}}\n");

  o = Decode("01 R.\n 05 FILLER PIC X.\n 05 A PIC X.\n 05 PIC X.\n", E("XAY"), true);
  EXPECT_EQ(o.header, "FILLER_1,A,FILLER_2\n");
  EXPECT_EQ(o.csv, "X,A,Y\n");
  EXPECT_EQ(o.json, "{\"R\":{\"FILLER_1\":\"X\",\"A\":\"A\",\"FILLER_2\":\"Y\"}}\n");
  o = Decode("01 R.\n 05 FILLER PIC X.\n 05 A PIC X.\n 05 PIC X.\n", E("XAY"));
  EXPECT_EQ(o.header, "A\n");
  EXPECT_EQ(o.json, "{\"R\":{\"A\":\"A\"}}\n");
}

TEST(CopybookDecode, ClashingNames) {
  // Qualified with as many groups as it takes; siblings of one name told
  // apart by a number.
  const char* cb =
      "01 R.\n"
      "  05 G1.\n    10 X.\n      15 AMT PIC 9.\n"
      "  05 G2.\n    10 X.\n      15 AMT PIC 9.\n"
      "  05 A PIC X.\n  05 A PIC X.\n";
  const Out o = Decode(cb, E("12xy"));
  EXPECT_EQ(o.header, "G1.X.AMT,G2.X.AMT,A,A#2\n");
  EXPECT_EQ(o.csv, "1,2,?,?\n");
  EXPECT_EQ(o.json,
            "{\"R\":{\"G1\":{\"X\":{\"AMT\":1}},\"G2\":{\"X\":{\"AMT\":2}},\"A\":\"?\",\"A#2\":\"?\"}}\n");
}

TEST(CopybookDecode, RedefinesAndSync) {
  const char* cb =
      "01 R.\n"
      "  05 K PIC X.\n"
      "  05 V PIC 9(3).\n"
      "  05 W REDEFINES V PIC X(3).\n"
      "  05 P REDEFINES V PIC S9(5) COMP-3.\n"
      "  05 B PIC S9(9) COMP SYNC.\n";
  // V holds text: the numeric readings are null but not invalid data.
  Out o = Decode(cb, Cat({E("AABC"), {0xFF, 0xFF, 0xFF, 0x85}}));
  EXPECT_EQ(o.header, "K,V,W,P,B\n");
  EXPECT_EQ(o.csv, "A,,ABC,,-123\n");
  EXPECT_EQ(o.json, "{\"R\":{\"K\":\"A\",\"V\":null,\"W\":\"ABC\",\"P\":null,\"B\":-123}}\n");
  EXPECT_EQ(o.csv_report.invalid, 0u);
  // V holds a packed number.
  o = Decode(cb, Cat({E("A"), {0x12, 0x34, 0x5C}, {0x00, 0x00, 0x00, 0x01}}));
  EXPECT_EQ(o.csv.substr(o.csv.rfind(',', o.csv.size() - 4) + 1), "12345,1\n");
  EXPECT_EQ(o.csv_report.invalid, 0u);
}

// Records the events of Visit as text.
class Trace : public trolvane::copybook::Visitor {
 public:
  std::string s;
  void BeginGroup(std::string_view k) override {
    s += '{';
    s.append(k);
    s += ' ';
  }
  void EndGroup() override { s += "} "; }
  void BeginArray(std::string_view k) override {
    s += '[';
    s.append(k);
    s += ' ';
  }
  void EndArray() override { s += "] "; }
  void Value(std::string_view k, std::size_t col, Kind, std::string_view text, bool null) override {
    s += std::string(k) + "#" + std::to_string(col) + "=" + (null ? "null" : std::string(text)) + " ";
  }
};

TEST(CopybookDecode, Visit) {
  auto l = Parse(kOdo);
  ASSERT_TRUE(l);
  const Decoder d(l, DecodeOptions{});
  Trace t;
  RecordReport r = d.Visit(E("2A1B2CD"), t);
  EXPECT_EQ(t.s, "{R N#0=2 [T { A#1=A B#2=1 } { A#3=B B#4=2 } ] C#7=CD } ");
  EXPECT_EQ(r.invalid, 0u);
  Trace bad;
  r = d.Visit(E("9"), bad);
  EXPECT_EQ(bad.s, "{R N#0=9 T#1=null C#7=null } ");
  // The count, under the table; C lies past the end of this one-byte record
  // wherever the count would put it, so it is absent.
  EXPECT_EQ(r.invalid, 1u);
  EXPECT_TRUE(r.short_record);
  // With bytes where C could be, its place is unknown: counted as well.
  Trace longer;
  r = d.Visit(E("9A1B2CD"), longer);
  EXPECT_EQ(longer.s, "{R N#0=9 T#1=null C#7=null } ");
  EXPECT_EQ(r.invalid, 2u);
  EXPECT_EQ(d.columns().size(), 8u);
  EXPECT_EQ(d.columns()[7].name, "C");
}

// A decoder for one kind of record leaves the other alternatives of a
// REDEFINES out: no key in JSON and Visit, an empty CSV cell (the columns
// and header stay whole), never invalid, short records included.
TEST(CopybookDecode, AlternativesLeftOut) {
  auto l = Parse(
      "01 R.\n"
      "  05 K PIC X.\n"
      "  05 A.\n"
      "    10 A1 PIC X(2).\n"
      "    10 A2 PIC 9(2).\n"
      "  05 B REDEFINES A.\n"
      "    10 B1 PIC S9(3) COMP-3.\n"
      "    10 B2 PIC X OCCURS 2.\n"
      "  05 C REDEFINES A PIC X(4).\n"
      "  05 T PIC X.\n");
  ASSERT_TRUE(l);
  const int A = 2, B = 5, C = 8;
  const Bytes rec = E("KXY12Z");
  struct Want {
    std::vector<int> absent;
    std::string csv, json, trace, cut;  // cut: the CSV of the record's first 3 bytes
  };
  const Want wants[] = {
      {{}, "K,XY,12,,1,2,XY12,Z\n",
       R"({"R":{"K":"K","A":{"A1":"XY","A2":12},"B":{"B1":null,"B2":["1","2"]},"C":"XY12","T":"Z"}})" "\n",
       "{R K#0=K {A A1#1=XY A2#2=12 } {B B1#3=null [B2 #4=1 #5=2 ] } C#6=XY12 T#7=Z } ", "K,XY,,,,,,\n"},
      {{B, C}, "K,XY,12,,,,,Z\n", R"({"R":{"K":"K","A":{"A1":"XY","A2":12},"T":"Z"}})" "\n",
       "{R K#0=K {A A1#1=XY A2#2=12 } T#7=Z } ", "K,XY,,,,,,\n"},
      {{A, C}, "K,,,,1,2,,Z\n", R"({"R":{"K":"K","B":{"B1":null,"B2":["1","2"]},"T":"Z"}})" "\n",
       "{R K#0=K {B B1#3=null [B2 #4=1 #5=2 ] } T#7=Z } ", "K,,,,,,,\n"},
      {{A, B, C}, "K,,,,,,,Z\n", R"({"R":{"K":"K","T":"Z"}})" "\n", "{R K#0=K T#7=Z } ", "K,,,,,,,\n"},
  };
  for (const Want& w : wants) {
    DecodeOptions opt;
    const Decoder csv(l, opt, w.absent);
    std::string header, line;
    csv.Header(header);
    EXPECT_EQ(header, "K,A1,A2,B1,B2_1,B2_2,C,T\n");
    EXPECT_EQ(csv.Write(rec, line).invalid, 0u);
    EXPECT_EQ(line, w.csv);
    opt.format = Format::Jsonl;
    const Decoder json(l, opt, w.absent);
    line.clear();
    EXPECT_EQ(json.Write(rec, line).invalid, 0u);
    EXPECT_EQ(line, w.json);
    Trace t;
    json.Visit(rec, t);
    EXPECT_EQ(t.s, w.trace);
    // Cut inside the alternatives.
    line.clear();
    const RecordReport r = csv.Write(Bytes(rec.begin(), rec.begin() + 3), line);
    EXPECT_EQ(line, w.cut);
    EXPECT_EQ(r.invalid, 0u);
    EXPECT_TRUE(r.short_record);
  }
  // The first child left out: no comma before the next.
  auto s = Parse("01 S.\n  05 X PIC X.\n  05 Y REDEFINES X PIC 9.\n  05 Z PIC X.\n");
  ASSERT_TRUE(s);
  DecodeOptions opt;
  opt.format = Format::Jsonl;
  for (const auto& [absent, want] : std::vector<std::pair<std::vector<int>, std::string>>{
           {{1}, R"({"S":{"Y":7,"Z":"Q"}})" "\n"}, {{1, 2}, R"({"S":{"Z":"Q"}})" "\n"}}) {
    std::string line;
    Decoder(s, opt, absent).Write(E("7Q"), line);
    EXPECT_EQ(line, want);
  }
}

// CSV quoting of text fields in whole records: a quote, comma, line feed or
// carriage return at every byte of the record, against the fields Visit
// gives quoted here (a byte outside the text fields quotes nothing).
TEST(CopybookDecode, QuotesWhereverTheByteIs) {
  auto l = Parse("01 R.\n 05 A PIC X(3).\n 05 P PIC S9(3) COMP-3.\n 05 B PIC X(20).\n"
                 " 05 N PIC 9.\n 05 C PIC X(5).\n");
  ASSERT_TRUE(l);
  const Decoder d(l, DecodeOptions{});
  const Bytes base = Cat({E("ABC"), {0x12, 0x3C}, E("THE TEXT OF B       "), E("7"), E("C    ")});
  ASSERT_EQ(base.size(), l->record_length());
  for (const std::uint8_t special : {0x7F, 0x6B, 0x25, 0x0D}) {
    for (std::size_t at = 0; at < base.size(); ++at) {
      SCOPED_TRACE(std::to_string(special) + " at " + std::to_string(at));
      Bytes rec = base;
      rec[at] = special;
      struct Fields : trolvane::copybook::Visitor {
        std::vector<std::string> v;
        void BeginGroup(std::string_view) override {}
        void EndGroup() override {}
        void BeginArray(std::string_view) override {}
        void EndArray() override {}
        void Value(std::string_view, std::size_t, Kind, std::string_view text, bool) override {
          v.emplace_back(text);
        }
      } fields;
      const RecordReport rv = d.Visit(rec, fields);
      std::string want;
      for (const std::string& f : fields.v) {
        if (!want.empty() || &f != &fields.v[0]) want += ',';
        if (f.find_first_of("\",\n\r") == std::string::npos) {
          want += f;
          continue;
        }
        want += '"';
        for (const char c : f) want += c == '"' ? std::string("\"\"") : std::string(1, c);
        want += '"';
      }
      std::string got;
      const RecordReport rc = d.Write(rec, got);
      EXPECT_EQ(got, want + "\n");
      EXPECT_EQ(rc.invalid, rv.invalid);
      // A record longer than the layout: the same line.
      Bytes longer = rec;
      longer.insert(longer.end(), 20, 0x6B);
      got.clear();
      d.Write(longer, got);
      EXPECT_EQ(got, want + "\n");
    }
  }
}

TEST(CopybookDecode, AppendsAndReusesTheBuffer) {
  auto l = Parse(kMixed);
  ASSERT_TRUE(l);
  const Decoder d(l, DecodeOptions{});
  const Bytes rec = Cat({E("AB   "), {0x12, 0x34, 0x5D}, {0x00, 0x02}, {0xF1, 0xF2, 0xC3}, E("07"), E("10")});
  std::string out = "x\n";
  d.Write(rec, out);
  d.Write(rec, out);
  EXPECT_EQ(out, "x\nAB,-123.45,2,123,7,10\nAB,-123.45,2,123,7,10\n");
  EXPECT_GE(d.max_line_length(), out.size() / 2);
  // Into a char buffer: the same line and report.
  std::vector<char> buf(d.buffer_length());
  RecordReport r;
  char* end = d.Write(rec, buf.data(), r);
  EXPECT_EQ(std::string(buf.data(), end), "AB,-123.45,2,123,7,10\n");
  EXPECT_EQ(r.invalid, 0u);
  const Bytes bad = Cat({E("AB   "), {0x12, 0x34}});
  end = d.Write(bad, buf.data(), r);
  EXPECT_EQ(std::string(buf.data(), end), "AB,,,,,\n");
  EXPECT_EQ(r.invalid, 1u);
  EXPECT_TRUE(r.short_record);
}

// A line too long for the stack buffer of Write(record, string) takes the
// way through the string itself: the same appending.
TEST(CopybookDecode, AppendsLongLines) {
  auto l = Parse("01 REC.\n  05 A PIC X(3000).\n  05 B PIC S9(3) COMP-3.\n");
  ASSERT_TRUE(l);
  const Decoder d(l, DecodeOptions{});
  ASSERT_GT(d.buffer_length(), 4096u);
  Bytes rec = E(std::string(2999, 'A') + ",");
  rec.insert(rec.end(), {0x12, 0x3D});
  std::string out = "x\n";
  d.Write(rec, out);
  d.Write(rec, out);
  const std::string line = "\"" + std::string(2999, 'A') + ",\",-123\n";
  EXPECT_EQ(out, "x\n" + line + line);
}

// The vector CSV and JSON loops (where this CPU has them) against the plain
// ones on the same records: every kind of field, groups and tables, the widths, signs and scales where the
// vector kernels take over or hand back (text of 64 and 65 bytes, zoned of
// 16 and 17 digits, packed of 8 and 9 bytes, binary of 8 and 16, scales
// past the digits, P scaling), a REDEFINES, kept fillers; records of
// plausible and of random bytes with quotes, separators and line breaks in
// the text, whole, cut short and longer; every code page kind, trim and
// separator.
// Signed numbers with an explicit point, SIGN SEPARATE without S, COMP-0:
// the number as stored; a point byte that is no point, or a sign byte
// that is no sign, is invalid data.
TEST(CopybookDecode, ExplicitPointsAndSeparateSigns) {
  const char* const copybook =
      "01 R.\n"
      "  05 A PIC S9(3).99.\n"
      "  05 C PIC S9(3).99 SIGN LEADING SEPARATE.\n"
      "  05 U PIC 9(3) SIGN TRAILING SEPARATE.\n"
      "  05 L PIC 9(2)V9 SIGN IS LEADING SEPARATE.\n"
      "  05 K PIC 9(2) COMP-0.\n";
  Out o = Decode(copybook, Cat({{0xF1, 0xF2, 0xF3, 0x4B, 0xF4, 0xC5}, {0x60, 0xF1, 0xF2, 0xF3, 0x4B, 0xF4, 0xF5},
                                {0xF1, 0xF2, 0xF3, 0x60}, {0x4E, 0xF0, 0xF0, 0xF7}, {0x00, 0x2A}}));
  EXPECT_EQ(o.header, "A,C,U,L,K\n");
  EXPECT_EQ(o.csv, "123.45,-123.45,-123,0.7,42\n");
  EXPECT_EQ(o.json, "{\"R\":{\"A\":123.45,\"C\":-123.45,\"U\":-123,\"L\":0.7,\"K\":42}}\n");
  EXPECT_EQ(o.csv_report.invalid, 0u);
  o = Decode(copybook, Cat({{0xF0, 0xF0, 0xF1, 0x4B, 0xF0, 0xD2}, {0x4E, 0xF0, 0xF0, 0xF0, 0x4B, 0xF0, 0xF1},
                            {0xF0, 0xF0, 0xF0, 0x4E}, {0x60, 0xF9, 0xF9, 0xF9}, {0xFF, 0xFF}}));
  EXPECT_EQ(o.csv, "-1.02,0.01,0,-99.9,65535\n");
  EXPECT_EQ(o.csv_report.invalid, 0u);
  // No point where the picture has it; no sign byte; a digit where the point is.
  o = Decode(copybook, Cat({{0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xC6}, {0x60, 0xF1, 0xF2, 0xF3, 0x6B, 0xF4, 0xF5},
                            {0xF1, 0xF2, 0xF3, 0xF4}, {0xF1, 0xF2, 0xF3, 0x4E}, {0x00, 0x01}}));
  EXPECT_EQ(o.csv, ",,,,1\n");
  EXPECT_EQ(o.csv_report.invalid, 4u);
  // ASCII: '.' 2E, signs '+' '-', overpunch 'N' for -5.
  auto l = Parse(copybook);
  ASSERT_TRUE(l);
  DecodeOptions ascii;
  ascii.codepage = trolvane::values::FindCodePage("ascii");
  const Decoder dec(l, ascii);
  std::string out;
  const std::string rec = std::string("123.4N") + "+123.45" + "007-" + "-123" + std::string("\0\x07", 2);
  const RecordReport r = dec.Write(Bytes(rec.begin(), rec.end()), out);
  EXPECT_EQ(out, "-123.45,123.45,-7,-12.3,7\n");
  EXPECT_EQ(r.invalid, 0u);
  // A code page of the user's own (cp037's table written out) reads the
  // point through its '.', as cp037 does; lenient reading takes it too.
  std::string table;
  for (const std::uint16_t u : trolvane::values::FindCodePage("cp037")->to_unicode) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X\n", u);
    table += hex;
  }
  trolvane::values::CodePage page;
  trolvane::values::CodePageError err;
  ASSERT_TRUE(trolvane::values::ParseCodePage(table, "mine", page, err)) << err.what;
  DecodeOptions own;
  own.codepage = &page;
  const Bytes good = Cat({{0xF0, 0xF0, 0xF1, 0x4B, 0xF0, 0xD2}, {0x4E, 0xF0, 0xF0, 0xF0, 0x4B, 0xF0, 0xF1},
                          {0xF0, 0xF0, 0xF0, 0x4E}, {0x60, 0xF9, 0xF9, 0xF9}, {0xFF, 0xFF}});
  const Bytes no_point = Cat({{0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xC6}, {0x60, 0xF1, 0xF2, 0xF3, 0x6B, 0xF4, 0xF5},
                              {0xF1, 0xF2, 0xF3, 0xF4}, {0xF1, 0xF2, 0xF3, 0x4E}, {0x00, 0x01}});
  EXPECT_EQ(Decode(copybook, good, own).csv, "-1.02,0.01,0,-99.9,65535\n");
  o = Decode(copybook, no_point, own);
  EXPECT_EQ(o.csv, ",,,,1\n");
  EXPECT_EQ(o.csv_report.invalid, 4u);
  DecodeOptions lenient;
  lenient.numbers = trolvane::copybook::Numbers::Lenient;
  EXPECT_EQ(Decode(copybook, good, lenient).csv, "-1.02,0.01,0,-99.9,65535\n");
}

// DecodeOptions::only: the columns left out are not in the plan; what is
// left is written as the full decoder writes it, JSON still well formed
// (an element with nothing left is not there; a count is still read).
TEST(CopybookDecode, OnlySomeColumns) {
  auto l = Parse(
      "01 R.\n"
      "  05 A PIC X(2).\n"
      "  05 G.\n"
      "    10 B PIC 9(2).\n"
      "    10 C PIC X.\n"
      "  05 T OCCURS 2.\n"
      "    10 D PIC 9.\n"
      "    10 E PIC X.\n"
      "  05 N PIC 9.\n"
      "  05 U OCCURS 0 TO 3 DEPENDING ON N.\n"
      "    10 F PIC 9.\n");
  ASSERT_TRUE(l);
  const Bytes rec = E("AB12X1P2Q278");
  std::vector<std::uint32_t> only;
  std::string unknown;
  const std::vector<std::string> names = {"a", "E_2", "F"};
  ASSERT_TRUE(l->FindColumns(names, false, only, unknown));
  EXPECT_EQ(only, (std::vector<std::uint32_t>{0, 6, 8, 9, 10}));
  const std::vector<std::string> wrong = {"A", "NOPE"};
  std::vector<std::uint32_t> none;
  EXPECT_FALSE(l->FindColumns(wrong, false, none, unknown));
  EXPECT_EQ(unknown, "NOPE");

  DecodeOptions opt;
  opt.only = only;
  const Decoder csv(l, opt);
  std::string out;
  csv.Header(out);
  csv.Write(rec, out);
  EXPECT_EQ(out, "A,E_2,F_1,F_2,F_3\nAB,Q,7,8,\n");
  ASSERT_EQ(csv.columns().size(), 5u);
  EXPECT_EQ(csv.columns()[1].name, "E_2");

  opt.format = Format::Jsonl;
  const Decoder json(l, opt);
  out.clear();
  json.Write(rec, out);
  EXPECT_EQ(out, "{\"R\":{\"A\":\"AB\",\"T\":[{\"E\":\"Q\"}],\"U\":[{\"F\":7},{\"F\":8}]}}\n");
  // The table alone, its count left out: still read.
  opt.only = {8, 9, 10};
  const Decoder counted(l, opt);
  out.clear();
  counted.Write(rec, out);
  EXPECT_EQ(out, "{\"R\":{\"U\":[{\"F\":7},{\"F\":8}]}}\n");
  // The Visitor sees the columns decoded only, numbered among them.
  struct Seen : trolvane::copybook::Visitor {
    std::string s;
    void BeginGroup(std::string_view) override {}
    void EndGroup() override {}
    void BeginArray(std::string_view) override {}
    void EndArray() override {}
    void Value(std::string_view, std::size_t column, Kind, std::string_view text, bool is_null) override {
      s += std::to_string(column) + "=" + (is_null ? "null" : std::string(text)) + " ";
    }
  } seen;
  opt.only = only;
  const Decoder visit(l, opt);
  visit.Visit(rec, seen);
  EXPECT_EQ(seen.s, "0=AB 1=Q 2=7 3=8 ");
}

// Null text, TSV escapes, digits as text and numbers as strings, written
// out whole.
TEST(CopybookDecode, OutputControls) {
  auto l = Parse(
      "01 R.\n"
      "  05 ID PIC 9(5).\n"
      "  05 NAME PIC X(4).\n"
      "  05 AMT PIC S9(3)V99 COMP-3.\n"
      "  05 BIG PIC S9(17) COMP-3.\n");
  ASSERT_TRUE(l);
  const Bytes rec = Cat({E("00042"), Bytes{0xC1, 0x05, 0xE0, 0x40}, Bytes{0x00, 0x12, 0x3D},
                         Bytes{0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x56, 0x7C}});
  const Bytes bad = Cat({E("000X4"), E("AB  "), Bytes{0x00, 0x12, 0x3D}});  // BIG past the end
  auto run = [&](const DecodeOptions& opt) {
    const Decoder d(l, opt);
    std::string out;
    d.Header(out);
    d.Write(rec, out);
    d.Write(bad, out);
    return out;
  };
  DecodeOptions opt;
  opt.null_text = "NULL";
  EXPECT_EQ(run(opt), "ID,NAME,AMT,BIG\n42,A\t\\,-1.23,12345678901234567\nNULL,AB,-1.23,NULL\n");
  opt.format = Format::Tsv;
  opt.null_text = "\\N";
  opt.names = trolvane::copybook::Names::Snake;
  EXPECT_EQ(run(opt), "id\tname\tamt\tbig\n42\tA\\t\\\\\t-1.23\t12345678901234567\n\\N\tAB\t-1.23\t\\N\n");
  opt = DecodeOptions{};
  opt.as_text = {0, 2};
  EXPECT_EQ(run(opt), "ID,NAME,AMT,BIG\n00042,A\t\\,-001.23,12345678901234567\n,AB,-001.23,\n");
  opt.format = Format::Jsonl;
  opt.json_decimals = trolvane::copybook::JsonDecimals::String;
  EXPECT_EQ(run(opt),
            "{\"R\":{\"ID\":\"00042\",\"NAME\":\"A\\t\\\\\",\"AMT\":\"-001.23\",\"BIG\":\"12345678901234567\"}}\n"
            "{\"R\":{\"ID\":null,\"NAME\":\"AB\",\"AMT\":\"-001.23\",\"BIG\":null}}\n");
  const Decoder d(l, opt);
  EXPECT_EQ(d.columns()[0].kind, Kind::Text);  // as text, to a binding too
  EXPECT_EQ(d.columns()[3].kind, Kind::Packed);
}

const char* const kEdited =
    "01 R.\n"
    "  05 E1 PIC Z(4)9.99-.\n"
    "  05 E2 PIC $$,$$9.99.\n"
    "  05 E3 PIC 9(3)B9(3).\n"
    "  05 E4 PIC ZZ9.99 BLANK WHEN ZERO.\n"
    "  05 E5 PIC +9(3)V99.\n"
    "  05 AX PIC XXBXX.\n";

TEST(CopybookDecode, EditedFields) {
  const Bytes rec = E("   12.50-$1,234.00123 456      -01250AB CD");
  // As numbers (the default): Zoned columns with their pictures' scale.
  Out o = Decode(kEdited, rec);
  EXPECT_EQ(o.header, "E1,E2,E3,E4,E5,AX\n");
  EXPECT_EQ(o.csv, "-12.50,1234.00,123456,0.00,-12.50,AB CD\n");
  EXPECT_EQ(o.json, "{\"R\":{\"E1\":-12.50,\"E2\":1234.00,\"E3\":123456,\"E4\":0.00,\"E5\":-12.50,\"AX\":\"AB CD\"}}\n");
  EXPECT_EQ(o.csv_report.invalid, 0u);
  auto l = Parse(kEdited);
  const Decoder d(l, DecodeOptions{});
  const Kind kinds[] = {Kind::Zoned, Kind::Zoned, Kind::Zoned, Kind::Zoned, Kind::Zoned, Kind::Text};
  const int scales[] = {2, 2, 0, 2, 2, 0}, digits[] = {7, 6, 6, 5, 5, 0};
  ASSERT_EQ(d.columns().size(), 6u);
  for (std::size_t c = 0; c < 6; ++c) {
    EXPECT_EQ(d.columns()[c].kind, kinds[c]) << c;
    EXPECT_EQ(d.columns()[c].scale, scales[c]) << c;
    EXPECT_EQ(d.columns()[c].digits, digits[c]) << c;
  }
  EXPECT_TRUE(d.columns()[0].is_signed);
  EXPECT_FALSE(d.columns()[1].is_signed);
  EXPECT_EQ(l->Columns(false)[0].kind, Kind::Text);  // the layout's view stays the picture's
  // A print no value gives: invalid, counted, the rest decoded.
  o = Decode(kEdited, E("  012.50-$1,234.00123 456  0.00+01250AB CD"));
  EXPECT_EQ(o.csv, ",1234.00,123456,0.00,12.50,AB CD\n");
  EXPECT_EQ(o.csv_report.invalid, 1u);
  EXPECT_EQ(o.csv_report.invalid_zoned, 0u);  // an edited field is no DISPLAY number of that kind
  // As text.
  DecodeOptions text;
  text.edited = trolvane::copybook::EditedAs::Text;
  o = Decode(kEdited, rec, text);
  EXPECT_EQ(o.csv, "   12.50-,\"$1,234.00\",123 456,,-01250,AB CD\n");
  EXPECT_EQ(Decoder(l, text).columns()[0].kind, Kind::Text);
  // DECIMAL-POINT IS COMMA: the pictures and the prints have ',' and '.' swapped.
  DecodeOptions comma;
  comma.decimal_point = trolvane::copybook::DecimalPoint::Comma;
  o = Decode("01 R.\n 05 E1 PIC Z.ZZ9,99-.\n 05 E2 PIC 9(3),9.\n", E("1.234,50-012,5"), comma);
  EXPECT_EQ(o.csv, "-1234.50,12.5\n");
}

TEST(CopybookDecode, LenientNumbers) {
  const char* const copybook =
      "01 R.\n"
      "  05 A PIC 9(3).\n"
      "  05 B PIC S9(3)V99.\n"
      "  05 C PIC 9(3).\n"
      "  05 D PIC S9(3).\n";
  const Bytes rec = Cat({{0xF3, 0xF3, 0x00}, E(" 1.5 "), E("   "), {0x60, 0xF1, 0xF2}});
  // Strict: all four invalid, and lenient reading would read them all.
  Out o = Decode(copybook, rec);
  EXPECT_EQ(o.csv, ",,,\n");
  EXPECT_EQ(o.csv_report.invalid, 4u);
  EXPECT_EQ(o.csv_report.invalid_zoned, 4u);
  EXPECT_EQ(o.csv_report.lenient_would_read, 4u);
  DecodeOptions lenient;
  lenient.numbers = trolvane::copybook::Numbers::Lenient;
  o = Decode(copybook, rec, lenient);
  EXPECT_EQ(o.csv, "33,1.50,,-12\n");
  EXPECT_EQ(o.json, "{\"R\":{\"A\":33,\"B\":1.50,\"C\":null,\"D\":-12}}\n");
  EXPECT_EQ(o.csv_report.invalid, 0u);  // the blank field is null, not invalid
  // What lenient reading does not take stays invalid under it too.
  o = Decode(copybook, Cat({{0xF3, 0x40, 0xF3}, E("1.5.5"), E("12 "), E("-1-")}), lenient);
  EXPECT_EQ(o.csv, ",,12,\n");
  EXPECT_EQ(o.csv_report.invalid, 3u);
  EXPECT_EQ(o.csv_report.invalid_zoned, 3u);
  EXPECT_EQ(o.csv_report.lenient_would_read, 0u);
}

TEST(CopybookDecode, ControlsAndComp5) {
  const char* const copybook =
      "01 R.\n"
      "  05 T PIC X(5).\n"
      "  05 N5 PIC S9(4) COMP-5.\n"
      "  05 NB PIC S9(4) COMP.\n";
  const Bytes rec = Cat({{0xC1, 0x25, 0xC2, 0x05, 0x40}, {0xFE, 0xFF}, {0xFE, 0xFF}});
  Out o = Decode(copybook, rec);
  EXPECT_EQ(o.csv, "\"A\nB\t\",-257,-257\n");
  DecodeOptions opt;
  opt.controls = trolvane::values::Controls::Blank;
  opt.comp5 = trolvane::copybook::Comp5Order::Little;
  o = Decode(copybook, rec, opt);
  EXPECT_EQ(o.csv, "A B,-2,-257\n");
  EXPECT_EQ(o.json, "{\"R\":{\"T\":\"A B\",\"N5\":-2,\"NB\":-257}}\n");
  opt.controls = trolvane::values::Controls::Drop;
  o = Decode(copybook, rec, opt);
  EXPECT_EQ(o.csv, "AB,-2,-257\n");
}

TEST(CopybookDecode, GroupText) {
  const char* const copybook =
      "01 R.\n"
      "  05 ID PIC X(2).\n"
      "  05 ADDR.\n"
      "    10 STREET PIC X(4).\n"
      "    10 NO PIC 9(2).\n"
      "  05 T OCCURS 2.\n"
      "    10 K PIC X.\n"
      "    10 V PIC 9.\n";
  DecodeOptions opt;
  opt.group_text = {"addr", "T"};
  const Out o = Decode(copybook, E("ABMAIN07X1Y2"), opt);
  EXPECT_EQ(o.header, "ID,STREET,NO,ADDR-TEXT,K_1,V_1,T-TEXT_1,K_2,V_2,T-TEXT_2\n");
  EXPECT_EQ(o.csv, "AB,MAIN,7,MAIN07,X,1,X1,Y,2,Y2\n");
  EXPECT_EQ(o.json,
            "{\"R\":{\"ID\":\"AB\",\"ADDR\":{\"STREET\":\"MAIN\",\"NO\":7,\"ADDR-TEXT\":\"MAIN07\"},"
            "\"T\":[{\"K\":\"X\",\"V\":1,\"T-TEXT\":\"X1\"},{\"K\":\"Y\",\"V\":2,\"T-TEXT\":\"Y2\"}]}}\n");
  auto l = Parse(copybook);
  const Decoder d(l, opt);
  ASSERT_EQ(d.columns().size(), 10u);
  EXPECT_EQ(d.columns()[3].path, "R.ADDR-TEXT");
  EXPECT_EQ(d.columns()[3].offset, 2u);
  EXPECT_EQ(d.columns()[3].length, 6u);
  EXPECT_EQ(d.columns()[9].offset, 10u);
  {  // With only some columns decoded, snake names: the group text columns too, among them.
    DecodeOptions some = opt;
    some.names = trolvane::copybook::Names::Snake;
    std::string unknown;
    const std::vector<std::string> names = {"NO", "V_2"};
    ASSERT_TRUE(l->FindColumns(names, false, some.only, unknown));
    const Out s = Decode(copybook, E("ABMAIN07X1Y2"), some);
    EXPECT_EQ(s.header, "no,addr_text,t_text_1,v_2,t_text_2\n");
    EXPECT_EQ(s.csv, "7,MAIN07,X1,2,Y2\n");
    EXPECT_EQ(s.json, "{\"r\":{\"addr\":{\"no\":7,\"addr_text\":\"MAIN07\"},"
                      "\"t\":[{\"t_text\":\"X1\"},{\"v\":2,\"t_text\":\"Y2\"}]}}\n");
    const Decoder ds(l, some);
    ASSERT_EQ(ds.columns().size(), 5u);
    EXPECT_EQ(ds.columns()[2].offset, 8u);
  }
  // Trimmed like text; the record itself may be one.
  opt.group_text = {"R"};
  const Out cut = Decode(copybook, E("AB    X1Y2"), opt);  // two bytes short: NO invalid, the record's text cut
  EXPECT_EQ(cut.csv, "AB,,,Y,2,,,\n");
  EXPECT_EQ(cut.csv_report.invalid, 2u);
  EXPECT_EQ(cut.csv_report.first_invalid[1], 7u);
  EXPECT_EQ(Decode(copybook, E("AB    00X1Y2"), opt).csv, "AB,,0,X,1,Y,2,AB    00X1Y2\n");
  // Names that cannot be.
  const struct {
    std::vector<std::string> names;
    std::string why;
  } bad[] = {{{"NOPE"}, "'NOPE' is not an item of the record"},
             {{"ID"}, "'ID' is not a group"},
             {{"ADDR", "V"}, "'V' is not a group"}};
  for (const auto& b : bad) EXPECT_EQ(trolvane::copybook::GroupTextProblem(*l, b.names), b.why);
  EXPECT_EQ(trolvane::copybook::GroupTextProblem(*l, {"addr", "T", "R"}), "");
  auto two = Parse("01 R.\n 05 A.\n  10 G.\n   15 X PIC X.\n 05 B.\n  10 G.\n   15 Y PIC X.\n"
                   " 05 N PIC 9.\n 05 C.\n  10 D PIC X OCCURS 1 TO 2 DEPENDING ON N.\n");
  EXPECT_EQ(trolvane::copybook::GroupTextProblem(*two, {"G"}), "'G' names 2 items");
  EXPECT_EQ(trolvane::copybook::GroupTextProblem(*two, {"C"}), "'C' holds an OCCURS DEPENDING ON table");
}

// The vector loops against the plain ones on one layout, in rounds of
// random records and options: the same line and report. adjust, if any,
// changes each record after it is filled.
void CheckVectorLoops(const char* copybook, void (*adjust)(Bytes& rec, std::mt19937_64& rng) = nullptr) {
  SCOPED_TRACE(copybook);
  auto l = Parse(copybook);
  ASSERT_TRUE(l);
  std::mt19937_64 rng(51);
  const std::uint8_t specials[] = {0x7F, 0x6B, 0x5E, 0x25, 0x0D, 0x22, 0x2C, 0x3B, 0x0A, 0x00, 0x40, 0x20};
  auto fill = [&](Bytes& rec, int mode) {
    for (auto& b : rec) b = static_cast<std::uint8_t>(rng());
    if (mode == 0) return;  // random bytes
    if (mode == 1) {        // one byte everywhere
      std::fill(rec.begin(), rec.end(), static_cast<std::uint8_t>(rng() % 2 ? 0x40 : rng()));
      return;
    }
    const Decoder columns_of(l, DecodeOptions{});  // outlives the loop over its columns
    for (const auto& c : columns_of.columns()) {
      std::uint8_t* p = rec.data() + c.offset;
      const std::size_t n = c.length;
      const auto sign = l->items()[c.item].sign;
      const std::size_t zeros = rng() % (2 * n + 1);
      if (l->items()[c.item].edited && rng() % 4) {  // prints of the pictures, now and then one byte changed
        static const char* const prints[] = {"   12.50-", "    0.00 ", "99999.99 ", "    1.05-", "    $5.00",
                                             "$9,999.99", "         ", "  $234.00"};
        const Bytes e = E(prints[(l->items()[c.item].name == "ED2" ? 4 : 0) + rng() % 4]);
        std::copy(e.begin(), e.end(), p);
        if (rng() % 4 == 0) p[rng() % n] = static_cast<std::uint8_t>(rng() % 2 ? 0x40 : 0xF0 + rng() % 10);
        continue;
      }
      switch (c.kind) {
        case Kind::Text: {
          const std::size_t used = rng() % (n + 1);
          for (std::size_t i = 0; i < n; ++i)
            p[i] = i >= used ? 0x40
                   : rng() % 16 == 0 ? specials[rng() % sizeof specials]
                   : static_cast<std::uint8_t>(rng() % 4 ? 0xC1 + rng() % 9 : rng());
          break;
        }
        case Kind::Zoned:
          for (std::size_t i = 0; i < n; ++i)
            p[i] = static_cast<std::uint8_t>(0xF0 + (i < zeros / 2 ? 0 : rng() % 10));
          if (sign == trolvane::values::SignKind::TrailingSeparate) p[n - 1] = rng() % 2 ? 0x4E : 0x60;
          else if (sign == trolvane::values::SignKind::LeadingSeparate) p[0] = rng() % 2 ? 0x4E : 0x60;
          else if (rng() % 2) {
            std::uint8_t& z = sign == trolvane::values::SignKind::Leading ? p[0] : p[n - 1];
            z = static_cast<std::uint8_t>((0xA + rng() % 6) << 4 | (z & 15));
          }
          if (c.point >= 0) p[c.point] = 0x4B;
          break;
        case Kind::Packed:
          for (std::size_t i = 0; i < n; ++i)
            p[i] = static_cast<std::uint8_t>((2 * i < zeros ? 0 : rng() % 10) << 4 |
                                             (2 * i + 1 < zeros ? 0 : rng() % 10));
          p[n - 1] = static_cast<std::uint8_t>((p[n - 1] & 0xF0) | (0xA + rng() % 6));
          break;
        case Kind::Binary:
          for (std::size_t i = 0; i < n; ++i) p[i] = i < zeros / 2 ? (rng() % 2 ? 0xFF : 0x00) : static_cast<std::uint8_t>(rng());
          break;
        default: break;
      }
    }
    if (rng() % 4 == 0) rec[rng() % rec.size()] = static_cast<std::uint8_t>(rng());  // one bad byte
  };
  const char* const pages[] = {"cp037", "cp1047", "cp273", "ascii"};
  Bytes rec(l->record_length());
  std::size_t clean = 0, with_invalid = 0;  // whole records: both kinds must be common
  for (int round = 0; round < 3000; ++round) {
    DecodeOptions opt;
    opt.codepage = trolvane::values::FindCodePage(pages[round % 4]);
    opt.trim = static_cast<trolvane::values::Trim>(rng() % 3);
    opt.separator = rng() % 2 ? ',' : ';';
    opt.fillers = rng() % 2;
    opt.float_format = rng() % 2 ? trolvane::values::FloatFormat::Ieee : trolvane::values::FloatFormat::Hfp;
    opt.format = round % 3 ? Format::Csv : Format::Jsonl;
    // The output controls, now and then: TSV, null text, numbers as
    // strings, digits as text, snake names.
    if (rng() % 4 == 0) {
      if (opt.format == Format::Csv && rng() % 2) opt.format = Format::Tsv;
      if (rng() % 2) opt.null_text = rng() % 2 ? "NULL" : "\\N";
      opt.json_decimals = rng() % 2 ? trolvane::copybook::JsonDecimals::String : trolvane::copybook::JsonDecimals::Number;
      opt.names = rng() % 2 ? trolvane::copybook::Names::Snake : trolvane::copybook::Names::Cobol;
      const auto cols = l->Columns(opt.fillers);
      for (std::uint32_t c = 0; c < cols.size(); ++c)
        if (trolvane::copybook::DigitsAsText(cols[c]) && rng() % 3 == 0) opt.as_text.push_back(c);
    }
    if (rng() % 4 == 0) {  // the options that leave the vector kernels to the plain formatters
      opt.edited = rng() % 2 ? trolvane::copybook::EditedAs::Text : trolvane::copybook::EditedAs::Number;
      opt.numbers = rng() % 2 ? trolvane::copybook::Numbers::Lenient : trolvane::copybook::Numbers::Strict;
      opt.controls = static_cast<trolvane::values::Controls>(rng() % 3);
      opt.comp5 = rng() % 2 ? trolvane::copybook::Comp5Order::Little : trolvane::copybook::Comp5Order::Big;
      opt.decimal_point = rng() % 2 ? trolvane::copybook::DecimalPoint::Comma : trolvane::copybook::DecimalPoint::Period;
      if (rng() % 2) opt.group_text = {"G", "GU"};
    }
    // Now and then one kind of record: some alternatives of R1's REDEFINES left out.
    std::vector<int> absent;
    if (round % 5 == 0)
      for (std::size_t k = 0; k < l->items().size(); ++k)
        if ((l->items()[k].redefines >= 0 || l->items()[k].name == "R1") && rng() % 2)
          absent.push_back(static_cast<int>(k));
    const Decoder fast(l, opt, absent);
    const auto plain = trolvane::copybook::detail::PlainDecoder(l, opt, absent);
    std::fill(rec.begin(), rec.end(), std::uint8_t{0});
    fill(rec, static_cast<int>(rng() % 6 == 0 ? rng() % 2 : 2));
    if (adjust && rng() % 4) adjust(rec, rng);
    Bytes r = rec;
    if (rng() % 8 == 0) r.resize(rng() % rec.size());            // cut short
    else if (rng() % 8 == 0) r.insert(r.end(), rng() % 70, std::uint8_t{0});  // longer
    std::string a, b;
    const RecordReport ra = fast.Write(r, a), rb = plain->Write(r, b);
    ASSERT_EQ(a, b) << "round " << round;
    ASSERT_EQ(ra.invalid, rb.invalid);
    ASSERT_EQ(ra.named, rb.named);
    for (std::uint32_t i = 0; i < ra.named; ++i) ASSERT_EQ(ra.first_invalid[i], rb.first_invalid[i]);
    ASSERT_EQ(ra.short_record, rb.short_record);
    ASSERT_EQ(ra.invalid_zoned, rb.invalid_zoned);
    ASSERT_EQ(ra.lenient_would_read, rb.lenient_would_read);
    if (r.size() >= rec.size()) ++(ra.invalid ? with_invalid : clean);
  }
  EXPECT_GT(clean, 300u);
  EXPECT_GT(with_invalid, 300u);
}

TEST(CopybookDecode, VectorLoopsMatchThePlainOnes) {
  CheckVectorLoops(
      "01 REC.\n"
      "  05 T1 PIC X.\n"
      "  05 T30 PIC X(30).\n"
      "  05 T64 PIC X(64).\n"
      "  05 T65 PIC X(65).\n"
      "  05 T200 PIC X(200).\n"
      "  05 FILLER PIC X(3).\n"
      "  05 N2 PIC N(2).\n"
      "  05 Z1 PIC 9.\n"
      "  05 Z5 PIC S9(3)V99.\n"
      "  05 ZL PIC S9(4) SIGN LEADING.\n"
      "  05 ZTS PIC S9(6)V9 SIGN TRAILING SEPARATE.\n"
      "  05 ZLS PIC S9(16) SIGN LEADING SEPARATE.\n"
      "  05 Z16 PIC 9(16).\n"
      "  05 Z17 PIC S9(17).\n"
      "  05 ZP PIC 9(3)PPP.\n"
      "  05 ZV PIC SV9(5).\n"
      "  05 ZPV PIC SVPP9(3).\n"
      "  05 ZPT PIC S9(5).9(3).\n"
      "  05 ZPL PIC S9.9(2) SIGN LEADING SEPARATE.\n"
      "  05 ZUS PIC 9(3) SIGN LEADING SEPARATE.\n"
      "  05 P1 PIC S9 COMP-3.\n"
      "  05 P3 PIC S9(3)V99 COMP-3.\n"
      "  05 P8 PIC 9(15) COMP-3.\n"
      "  05 P9 PIC S9(15)V9(2) COMP-3.\n"
      "  05 PV PIC SV9(5) COMP-3.\n"
      "  05 B2 PIC S9(4) COMP.\n"
      "  05 B4 PIC 9(9)V99 COMP.\n"
      "  05 B8 PIC S9(18) COMP.\n"
      "  05 B8U PIC 9(18) COMP-5.\n"
      "  05 B16 PIC S9(30) COMP.\n"
      "  05 BP PIC S9(4)PP COMP.\n"
      "  05 F4 COMP-1.\n"
      "  05 F8 COMP-2.\n"
      "  05 R1 PIC S9(5) COMP-3.\n"
      "  05 R2 REDEFINES R1 PIC X(3).\n"
      "  05 R3 REDEFINES R1 PIC 9(3).\n"
      "  05 ED1 PIC Z(4)9.99-.\n"
      "  05 ED2 PIC $$,$$9.99 BLANK WHEN ZERO.\n"
      "  05 B5L PIC S9(9) COMP-5.\n"
      "  05 G.\n"
      "    10 GA PIC X(2).\n"
      "    10 GT PIC S9(3) COMP-3 OCCURS 3.\n"
      "    10 GU OCCURS 2.\n"
      "      15 GX PIC X.\n"
      "      15 GZ PIC 9(2).\n");
  // OCCURS DEPENDING ON: counts before the first table, and one after it
  // whose place moves with it; text over 64 bytes.
  CheckVectorLoops(
      "01 ODO.\n"
      "  05 N1 PIC 9.\n"
      "  05 N3 PIC 9.\n"
      "  05 A OCCURS 0 TO 9 DEPENDING ON N1.\n"
      "    10 AX PIC X(3).\n"
      "    10 AP PIC S9(5)V99 COMP-3.\n"
      "    10 AT PIC X(70).\n"
      "  05 MID PIC X(7).\n"
      "  05 N4 PIC 9.\n"
      "  05 B PIC S9(4) COMP OCCURS 1 TO 9 DEPENDING ON N3.\n"
      "  05 C PIC X(2) OCCURS 0 TO 5 DEPENDING ON N4.\n"
      "  05 TZ PIC S9(5).\n"
      "  05 TR PIC X(3).\n"
      "  05 TS REDEFINES TR PIC 9(3).\n",
      [](Bytes& rec, std::mt19937_64& rng) {  // good counts, N4 and TZ where the tables put them
        const unsigned n1 = static_cast<unsigned>(rng() % 10), n3 = static_cast<unsigned>(1 + rng() % 9),
                       n4 = static_cast<unsigned>(rng() % 6);
        rec[0] = static_cast<std::uint8_t>(0xF0 + n1);
        rec[1] = static_cast<std::uint8_t>(0xF0 + n3);
        rec[2 + 77 * n1 + 7] = static_cast<std::uint8_t>(0xF0 + n4);
        for (unsigned i = 0; i < 5; ++i)
          rec[2 + 77 * n1 + 8 + 2 * n3 + 2 * n4 + i] = static_cast<std::uint8_t>(0xF0 + rng() % 10);
      });
  // Nested: a counter in each element of a counted table, and a table in a
  // REDEFINES alternative. Such plans stay on the plain loops; a decoder
  // that may take the vector ones writes the same.
  CheckVectorLoops(
      "01 NEST.\n"
      "  05 N1 PIC 9.\n"
      "  05 V OCCURS 1 TO 3 DEPENDING ON N1.\n"
      "    10 M PIC 9.\n"
      "    10 W OCCURS 0 TO 4 DEPENDING ON M.\n"
      "      15 WX PIC X(3).\n"
      "      15 WP PIC S9(3) COMP-3.\n"
      "    10 VT PIC X(70).\n"
      "  05 A.\n"
      "    10 AN PIC 9.\n"
      "    10 AT PIC X(2) OCCURS 0 TO 3 DEPENDING ON AN.\n"
      "  05 B REDEFINES A PIC X(7).\n"
      "  05 Z PIC S9(5).\n",
      [](Bytes& rec, std::mt19937_64& rng) {  // good counts, every field good where they put it
        std::size_t at = 0;
        const auto put = [&](unsigned b) { rec[at++] = static_cast<std::uint8_t>(b); };
        const auto text = [&](unsigned n) {
          for (unsigned i = 0; i < n; ++i) put(rng() % 4 ? 0xC1 + rng() % 9 : 0x40);
        };
        const unsigned n1 = static_cast<unsigned>(1 + rng() % 3);
        put(0xF0 + n1);
        for (unsigned v = 0; v < n1; ++v) {
          const unsigned m = static_cast<unsigned>(rng() % 5);
          put(0xF0 + m);
          for (unsigned w = 0; w < m; ++w) {
            text(3);
            put(static_cast<unsigned>(rng() % 10 << 4 | rng() % 10));
            put(static_cast<unsigned>(rng() % 10 << 4 | (0xC + rng() % 2)));
          }
          text(70);
        }
        const unsigned an = static_cast<unsigned>(rng() % 4);
        put(0xF0 + an);
        text(2 * an);
        for (int i = 0; i < 5; ++i) put(static_cast<unsigned>(0xF0 + rng() % 10));
      });
}

}  // namespace
