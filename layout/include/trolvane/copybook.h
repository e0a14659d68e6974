// COBOL copybooks: the parser, the layout it computes, and the decoder that
// turns records laid out by it into CSV or JSON lines.
//
//   Error err;
//   auto layout = Layout::Parse(text, ParseOptions{}, err);   // once
//   if (!layout) ... err.line, err.column, err.message
//   const Decoder dec(layout, DecodeOptions{});               // once, shared
//   std::string out;
//   dec.Header(out);
//   for each record: RecordReport r = dec.Write(record, out); // any thread
//
// Pure code: nothing here prints, exits or touches a file. A Layout and a
// Decoder are immutable once made, so any number of threads may use one at
// the same time, each with its own output string. Decoding a record walks a
// plan of steps compiled once: no lookups by name, and no allocation once
// the caller's string has grown to hold a line (but for a layout with more
// than 64 OCCURS DEPENDING ON tables inside other tables, counting each
// element of those, whose counts a record keeps on the heap).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trolvane/values.h"

namespace trolvane::copybook {

// Where and why a copybook was refused. line and column count from 1 (tabs
// advance to the next multiple of 8 columns); line 0 means the error is not
// tied to a place in the text (a --record name that is not there).
struct Error {
  int line = 0;
  int column = 0;
  std::string message;  // "PICTURE expected after 'PIC', near '.'"
};

// The most copybook text Parse reads (real copybooks are well under a few
// MB); a longer text is refused. A caller reading a file needs to read no
// more than kMaxTextBytes + 1 bytes to know.
inline constexpr std::size_t kMaxTextBytes = std::size_t{16} << 20;

// Something Parse read other than as the text says, or chose for it, to be
// told once (the command writes it to standard error). line 0: not tied to
// a place in the text.
struct Warning {
  int line = 0;
  int column = 0;
  std::string message;  // "'AMOUNT' has SIGN SEPARATE but no S in its picture: ..."
};

enum class SourceFormat : std::uint8_t {
  Auto,   // fixed unless a line has code in columns 1-6 (see Parse); the other when that fails
  Fixed,  // 1-6 sequence, 7 indicator (or the text's first character), 8-72 text, 73- ignored
  Free,   // no columns; "*>" starts a comment
};

enum class BinarySize : std::uint8_t {
  Standard,  // COMP with 1-4 digits: 2 bytes, 5-9: 4, 10-18: 8
  Bytes,     // byte-storage mode: 1-2 digits: 1 byte, 3-4: 2, 5-9: 4, 10-18: 8
  Fewest,    // the fewest bytes that hold the digits: 1-2: 1, 3-4: 2, 5-6: 3, 7-9: 4, 10-11: 5,
             // 12-14: 6, 15-16: 7, 17-18: 8; unsigned 7 digits: 3, 12: 5 (-fbinary-size=1--8)
};

// Where SYNC puts a binary or float item.
enum class SyncAlign : std::uint8_t {
  Natural,  // on a multiple of its own size (the largest of 1, 2, 4, 8 within it)
  Four,     // the same, but at most on 4 (Fujitsu)
  None,     // where it falls: SYNC adds no slack bytes
};

// The counts of an OCCURS DEPENDING ON table whose counter is a text field:
// the counter's value (blanks around it not counted) gives the count.
struct OccursMap {
  std::string table;  // the table's name
  std::vector<std::pair<std::string, std::uint32_t>> counts;  // value, count
};

struct ParseOptions {
  SourceFormat source_format = SourceFormat::Auto;
  BinarySize binary_size = BinarySize::Standard;
  SyncAlign sync_align = SyncAlign::Natural;
  std::vector<OccursMap> occurs_maps;  // at most one per table
  std::string record;        // the 01 (or 77) level to lay out; empty: the first
  std::string default_name = "RECORD";  // the record's name when the copybook starts below 01
};

enum class Kind : std::uint8_t {
  Group,     // no value of its own
  Text,      // PIC X / A, and edited pictures (the text as printed; see DecodeOptions::edited)
  National,  // PIC N: UTF-16BE
  Zoned,     // DISPLAY numeric
  Packed,    // COMP-3 / PACKED-DECIMAL
  Binary,    // COMP / COMP-4 / BINARY / COMP-5
  Float,     // COMP-1 (4 bytes) / COMP-2 (8 bytes)
};

// One item of the copybook, laid out. Items are kept in source order, the
// record first (index 0); parent and children are indices into that list.
struct Item {
  int level = 0;            // 1-49 or 77; 0 for the record made for a copybook that starts below 01
  std::string name;         // as written; "FILLER" for FILLER and unnamed items
  bool filler = false;
  int line = 0, column = 0; // where the level number is
  Kind kind = Kind::Group;
  bool edited = false;      // Text from an edited picture (numeric, or X / A with B 0 /)
  bool blank_when_zero = false;  // BLANK WHEN ZERO
  std::string picture;      // as written, empty when there is none
  std::string usage;        // "DISPLAY", "COMP-3", ... as it applies (inherited included); empty for groups
  values::SignKind sign = values::SignKind::Unsigned;
  int digits = 0;           // digit positions of a numeric picture (9s)
  int scale = 0;            // digits after the implied point; negative for trailing P
  bool is_signed = false;   // also for SIGN SEPARATE on a picture without S (its sign is read)
  int point = -1;           // Zoned: the byte of the field holding an explicit '.' (PIC S9(3).99), -1: none
  bool sync = false;
  std::uint32_t offset = 0; // of the first occurrence, every OCCURS DEPENDING ON table at its maximum
  std::uint32_t length = 0; // of one occurrence, slack bytes included
  std::uint32_t occurs_min = 0, occurs_max = 0;  // 0, 0: not a table; OCCURS n DEPENDING ON: 0, n
  int depending_on = -1;    // the item holding the count of an OCCURS DEPENDING ON table
  std::vector<std::pair<std::string, std::uint32_t>> count_map;  // a text counter's values and counts
  int redefines = -1;       // the item this one redefines
  int parent = -1;
  std::vector<int> children;
};

// One column of the flat (CSV) form: an elementary item, or one element of
// it in a table.
struct Column {
  std::string name;  // CSV header: "AMOUNT", "AMOUNT_2" (tables, from 1), "X_2_3" (nested),
                     // "CURRENT.AMOUNT" (qualified with as many groups as it takes where two
                     // would clash; "#2", "#3" where no group tells them apart), "FILLER_1"
                     // (the n-th FILLER of the record). JSON keys are the names as written,
                     // "#2" on the second of two children of one group with one name.
  std::string path;  // every group from the record down, dotted: "REC.CURRENT.AMOUNT"
  std::uint32_t offset = 0;  // every OCCURS DEPENDING ON table at its maximum
  std::uint32_t length = 0;
  Kind kind = Kind::Text;
  int digits = 0, scale = 0;
  bool is_signed = false;
  int point = -1;    // Zoned: the byte holding an explicit '.', -1: none (see Item)
  bool filler = false;
  int item = 0;      // index into Layout::items()
};

class Layout {
 public:
  // Parses a copybook and lays out one record of it (see ParseOptions).
  // Returns nullptr and fills err for anything it cannot read for certain:
  // an unknown word, a picture that does not parse, levels that do not nest,
  // a usage that does not fit the picture, a REDEFINES or DEPENDING ON of an
  // item that is not there, a text longer than kMaxTextBytes, a name longer
  // than 63 characters, a record past 1 GiB. Messages show text that is not
  // printable ASCII as X'..'.
  // The text as it arrives: a 0x1A byte (DOS end of file) ends it; control
  // bytes outside literals are blanks; a line whose first character that is
  // not blank is '*' is a comment. Fixed format reads columns 8-72, or 7-72
  // where column 7 holds no indicator (blank * / - D). Auto source format:
  // free when a line of code has code in columns 1-6 (two words, or a level
  // number), else fixed; when that format fails and the other one reads,
  // the other one, with a warning.
  // Read though not as written, each with a warning: SIGN SEPARATE on a
  // picture without S (the sign byte is counted and read). COMP-0 of up to
  // 4 digits is COMP of 2 bytes (more digits are refused). PIC S9(n).9(m)
  // is a signed DISPLAY number with an explicit point (Item::point).
  // OCCURS DEPENDING ON may be inside other tables (each element of the
  // outer table holds it by its count there: a counter before the outer
  // table gives every element the same size, a counter in each element
  // each its own) and inside REDEFINES alternatives; a counter in a table
  // must be in each element of a table that holds its table too.
  // Not supported (refused with an error): PIC G, USAGE INDEX / POINTER.
  static std::shared_ptr<const Layout> Parse(std::string_view text, const ParseOptions& options,
                                             Error& err);

  // Bytes of a record with every OCCURS DEPENDING ON table at its maximum.
  std::uint32_t record_length() const { return record_length_; }

  // Items in source order, the record first.
  const std::vector<Item>& items() const { return items_; }

  // What Parse chose or read other than as written (see Parse), in order:
  // the source format it fell back to, then the items'.
  const std::vector<Warning>& warnings() const { return warnings_; }

  // The layout as text, one item a line: offset, length, type, picture and
  // name indented by level, then notes (occurs, redefines, sign, sync);
  // a last line with the record length.
  std::string Describe() const;

  // The CSV columns in layout order; FILLER items only when fillers.
  std::vector<Column> Columns(bool fillers) const;

  // The columns of Columns(fillers) that names name, as sorted indices into
  // it: a name stands for the column of that CSV name, or for every column
  // of the item of that name (each element of a table); case does not
  // count, nor '-' against '_' (so "ord_id" is ORD-ID). False, with the
  // first name that names nothing in unknown, when there is one.
  bool FindColumns(std::span<const std::string> names, bool fillers, std::vector<std::uint32_t>& out,
                   std::string& unknown) const;

  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;
  Layout() = default;

 private:
  friend struct LayoutBuilder;
  std::vector<Item> items_;
  std::vector<Warning> warnings_;
  std::uint32_t record_length_ = 0;
};

enum class Format : std::uint8_t {
  Csv,    // a header row, fields quoted where they need it
  Jsonl,  // one JSON object a line
  Tsv,    // tab-separated with a header row, no quotes; tab, CR, LF and backslash in
          // text written as \t, \r, \n and \\ (two characters each)
};

// How columns and JSON keys are named.
enum class Names : std::uint8_t {
  Cobol,  // as written ("ORD-ID")
  Snake,  // lower case, '-' as '_' ("ord_id")
};

// How JSON lines write numbers that a double may not hold exactly.
enum class JsonDecimals : std::uint8_t {
  Number,  // as JSON numbers, all digits
  String,  // every value of a field that can hold more than 15 significant
           // digits as a JSON string: zoned and packed fields of more than 15
           // digits, binary fields of 8 bytes or more, COMP-2
};

// The name a column or key takes under names.
std::string NameAs(std::string_view name, Names names);

// Whether a column can be written as the text of its digits (DecodeOptions::
// as_text): zoned and packed fields without P scaling.
bool DigitsAsText(const Column& c);

// What a numeric-edited field (Z(6)9.99-, $$,$$9.99 ...) gives: the number
// it prints (values::FormatEdited), or its text as printed.
enum class EditedAs : std::uint8_t { Number, Text };

// The character of the decimal point in edited fields and in lenient
// DISPLAY numbers: programs compiled with DECIMAL-POINT IS COMMA print
// 1.234,50, and their pictures have ',' where others have '.'.
enum class DecimalPoint : std::uint8_t { Period, Comma };

// How DISPLAY numbers are read: as COBOL writes them (values::FormatZoned),
// or also as writers fill them by hand (values::FormatZonedLenient).
enum class Numbers : std::uint8_t { Strict, Lenient };

// The byte order of COMP-5 (the writer's native order; COMP, COMP-4 and
// BINARY are big-endian whatever it is).
enum class Comp5Order : std::uint8_t { Big, Little };

struct DecodeOptions {
  Format format = Format::Csv;
  // Text and zoned digits; nullptr: cp037. Kept by the caller while the
  // decoder lives. A page of values::ParseCodePage reads zoned digits and
  // signs through its characters.
  const values::CodePage* codepage = nullptr;
  values::FloatFormat float_format = values::FloatFormat::Hfp;
  values::Trim trim = values::Trim::Right;
  bool fillers = false;   // FILLER items are columns / keys too
  char separator = ',';   // CSV field separator: not a quote, CR, LF, digit, '-', '.' or 'E'
                          // (numbers are never quoted); TSV's is a tab whatever this says
  std::string null_text;  // CSV and TSV: what a field without a value is written as (invalid
                          // data, past the end of a short record, past an OCCURS DEPENDING ON
                          // count); JSON writes null. Not a quote, CR, LF or the separator.
  Names names = Names::Cobol;
  JsonDecimals json_decimals = JsonDecimals::Number;
  // Columns (indices into Layout::Columns(fillers), see FindColumns) that
  // are written as the text of their digits, leading zeros kept ("00123",
  // "-001.50"): CSV as it is, JSON as a string, Kind::Text to a Visitor and
  // in columns(). Only columns DigitsAsText allows.
  std::vector<std::uint32_t> as_text;
  // The columns decoded (indices into Layout::Columns(fillers)); the others
  // are left out of the plan, so not decoded at all. Empty: every column.
  std::vector<std::uint32_t> only;
  // A numeric-edited field read as a number is a Zoned column (its
  // picture's digit positions, scale and sign) in Decoder::columns() and
  // Visitor::Value. Pictures values::CompileEdited does not read (floating
  // point, symbols out of COBOL's order) stay text.
  EditedAs edited = EditedAs::Number;
  DecimalPoint decimal_point = DecimalPoint::Period;
  // Lenient: a field of blanks and 0x00 bytes alone is null, not invalid.
  Numbers numbers = Numbers::Strict;
  values::Controls controls = values::Controls::Keep;  // in text fields (edited ones read as text too)
  Comp5Order comp5 = Comp5Order::Big;
  // Groups that also give one text column each: the group's bytes as text
  // (code page, controls and trim as for text fields), named NAME-TEXT
  // (NAME as the copybook writes it, with a table's suffixes: NAME-TEXT_2),
  // after the group's fields; in JSON its last key. Names match whatever
  // their case; those GroupTextProblem refuses are left out.
  std::vector<std::string> group_text;
};

// Why DecodeOptions::group_text cannot name these groups of layout: a name
// that is no group of the record, names more than one, or a group that
// holds an OCCURS DEPENDING ON table (its bytes have no fixed length).
// Empty when every name can be one.
std::string GroupTextProblem(const Layout& layout, const std::vector<std::string>& names);

// What Write or Visit found in one record.
struct RecordReport {
  static constexpr int kMaxNamed = 8;
  std::uint32_t invalid = 0;          // fields empty / null because their bytes are not valid data
  std::uint32_t named = 0;            // how many of first_invalid are set (at most kMaxNamed)
  std::uint32_t first_invalid[kMaxNamed] = {};  // their column indices (Decoder::columns())
  bool short_record = false;          // the record ends before the layout does
  // Of invalid: the DISPLAY numbers, and how many of those
  // Numbers::Lenient would have read (counted under Numbers::Strict).
  std::uint32_t invalid_zoned = 0;
  std::uint32_t lenient_would_read = 0;
};

// Typed events of one record, for bindings. For a record
//   01 R. 05 A PIC X(2). 05 T OCCURS 2. 10 B PIC 9.
// Visit calls BeginGroup("R"), Value("A", ...), BeginArray("T"),
// BeginGroup(""), Value("B", ...), EndGroup(), BeginGroup(""), Value("B",
// ...), EndGroup(), EndArray(), EndGroup(). The elements of a table of
// elementary items are Values with an empty key. A table whose count is
// invalid is one Value (key, column of its first column, Kind::Group, "",
// is_null true) and no array. text is a number's exact decimal text or the
// UTF-8 of a text field; it is valid only during the call. When a table
// whose count is invalid has no columns (all FILLER), its column is 0.
// A visitor takes one record at a time: a Visit from inside its callbacks
// must use another visitor.
class Visitor {
 public:
  virtual ~Visitor() = default;
  virtual void BeginGroup(std::string_view key) = 0;
  virtual void EndGroup() = 0;
  virtual void BeginArray(std::string_view key) = 0;
  virtual void EndArray() = 0;
  virtual void Value(std::string_view key, std::size_t column, Kind kind, std::string_view text,
                     bool is_null) = 0;

 private:
  friend class Decoder;
  // Where Visit formats values too long for its stack: grown to the
  // decoder's longest value once, then reused, so that a visitor kept over
  // many records allocates nothing per record.
  std::string scratch_;
};

class Decoder {
 public:
  // Compiles the plan for the layout and options. The layout is kept alive
  // by the decoder. Write takes vector loops where the CPU has AVX-512 VBMI.
  Decoder(std::shared_ptr<const Layout> layout, const DecodeOptions& options);
  // A decoder for records of one kind (a segment): the items of absent
  // (indices into Layout::items(), each a member of a REDEFINES chain, with
  // what they hold) are left out, as if their bytes were not there: no key
  // in JSON or Visit, empty in CSV, never invalid. The columns stay every
  // column, so that the decoders of every kind share one CSV header.
  Decoder(std::shared_ptr<const Layout> layout, const DecodeOptions& options, const std::vector<int>& absent);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The columns written, in order (the CSV header's names); the indices of
  // RecordReport::first_invalid and Visitor::Value refer to it.
  const std::vector<Column>& columns() const;

  // Appends the CSV or TSV header line (LF-terminated); nothing for JSON lines.
  void Header(std::string& out) const;

  // Appends one output line (LF-terminated) for the record.
  //   CSV: one field per column; text quoted only when it holds a quote
  //   (doubled), CR, LF or the separator; numbers as their exact decimal
  //   text; invalid, absent or null fields empty.
  //   JSON: {"RECORD":{...}} nested as the groups, tables as arrays (an
  //   OCCURS DEPENDING ON table with exactly its count of elements),
  //   numbers as JSON numbers, text as strings (controls escaped), null for
  //   invalid or absent fields.
  // A record shorter than the layout is decoded as far as it goes: fields
  // wholly past its end are empty / null (not invalid), a field cut by its
  // end is invalid. An OCCURS DEPENDING ON count wholly past the end, or
  // cut by it, leaves the table and everything after it wholly past the end
  // too (the count comes before its table): the table is empty / null (in
  // JSON the table itself is null) and nothing after the count is counted
  // invalid; a cut count is counted as the field it is. In a REDEFINES (the
  // item redefined and every redefinition, with what they hold) bytes that
  // do not fit a reading make it null without counting as invalid. An
  // OCCURS DEPENDING ON count that is not a valid number in its range
  // counts once, under the table's first column; the table is empty / null,
  // and so is every field after it, each counted invalid (its place is
  // unknown) unless it lies past the end of the record even with every
  // table from that one on at its fewest elements (then absent, as above).
  // Elements past a valid count are empty in CSV and left out in JSON.
  // Tables inside tables: each element's table by its own count, in
  // column order. A table in a REDEFINES alternative moves what follows
  // it there; the other alternatives start where the REDEFINES does, and
  // what follows it comes after the longest of the alternatives that hold
  // tables, by their counts. A bad count in an alternative makes that
  // alternative's table and what follows it there null, not counted, and
  // the alternative places nothing.
  RecordReport Write(std::span<const std::uint8_t> record, std::string& out) const;

  // The length a record has by its OCCURS DEPENDING ON counts, read from
  // head (its first bytes, up to the layout's length): the layout's length
  // less what the tables leave out. The layout's length when a count is
  // bad or not wholly in head. For records stored at their true length.
  std::uint64_t RecordLength(std::span<const std::uint8_t> head) const;

  // The same, written at out, which has room for buffer_length(record.size()) bytes (the
  // line and working space); returns the end of the line. For callers that
  // keep their own output buffer: nothing is zero-filled first.
  char* Write(std::span<const std::uint8_t> record, char* out, RecordReport& report) const;

  // The room Write(record, out, report) needs at out.
  std::size_t buffer_length() const;
  // The room it needs for a record of record_size bytes: no more than the
  // above, and for a short record only what its bytes can become.
  std::size_t buffer_length(std::size_t record_size) const;

  // The same record as typed events (see Visitor).
  RecordReport Visit(std::span<const std::uint8_t> record, Visitor& visitor) const;

  // The longest line Write can write.
  std::size_t max_line_length() const;

 private:
  struct Plan;
  friend struct DecoderRun;
  friend struct PlainDecoderMaker;  // detail/copybook.h
  Decoder(std::shared_ptr<const Layout> layout, const DecodeOptions& options, bool vector_loops,
          const std::vector<int>& absent);
  std::shared_ptr<const Layout> layout_;
  std::unique_ptr<Plan> plan_;
};

}  // namespace trolvane::copybook
