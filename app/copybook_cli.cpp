// trolvane-copybook: decodes mainframe records laid out by a COBOL copybook
// into CSV or JSON lines.
//
//   trolvane-copybook [OPTIONS] COPYBOOK [FILE...]
//
// Messages go to standard error. Exit status: 0 when every record was read
// (invalid field data included, as reported; --strict: none); 1 after an I/O
// failure or a malformed record; 2 for a usage or copybook error. A reader
// that goes away (`| head`) ends the run by SIGPIPE, as other tools.
//
// This file holds the arguments, the messages and the exit status; the
// reading, decoding and writing with threads is run/'s record pipeline.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "copybook_cli.h"
#include "trolvane/choices.h"
#include "trolvane/compressed.h"
#include "trolvane/segments.h"
#include "trolvane/trees.h"
#include "trolvane/copybook_run.h"
#include "trolvane/guess_run.h"
#include "trolvane/fileio.h"
#include "trolvane/copybook.h"
#include "trolvane/guess.h"
#include "trolvane/records.h"
#include "trolvane/values.h"
#include "trolvane/version.h"

namespace {

namespace cb = trolvane::copybook;
namespace rec = trolvane::records;
namespace values = trolvane::values;
namespace fileio = trolvane::fileio;
namespace run = trolvane::run;

// This serves as the prefix of Message's lines and the name --version prints. Help spells the name
// out in its own text, so a rename has to touch both places.
constexpr const char* kProgram = "trolvane-copybook";
constexpr const char* kVersion = TROLVANE_VERSION;
// The count starts anew for each input: Run resets told.malformed before reading one and sums up
// the rest after it. With 13 malformed records in a file, 10 get a message of their own and one
// more message says that 3 were not told.
constexpr int kToldMalformed = 10; // malformed records told one by one

// Standard output was closed when the program started: StartProgram put the
// null device there, so nothing meant for it may go there.
bool g_stdout_closed = false;

// The text comes without a line end. The whole line is built first and written by length in one
// call, so a % or other odd byte in a file name is written as it is, and the flush puts the
// message out at once.
void Message(const std::string& text) {
  std::string line = std::string(kProgram) + ": " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// ": " and what the system said of an error number; nothing when it gave none.
std::string Why(int error) { return error != 0 ? ": " + fileio::ErrorText(error) : std::string(); }

// Ends the run with a status: thrown where the run is over (a usage error,
// --help), caught by CopybookCommand, so nothing calls exit.
struct Exit {
  // UsageError throws 2. --help and --version throw 0, or 1 when their text could not be written.
  int status;
};

// Since it is declared never to return, callers rely on it to end a path: Choose has no return
// after it, and the cases of SetFraming do not fall through. The throw unwinds through Run, so
// open files and buffers are released by their destructors.
[[noreturn]] void UsageError(const std::string& text) {
  Message(text + " (see --help)");
  throw Exit{2};
}

// The option values' lists come from the one table of choices.
std::string Help() {
  namespace ch = trolvane::choices;
  // The code pages, wrapped under their option.
  const std::string indent(28, ' ');
  // Finished lines collect in pages, while line is the one being filled. The latter starts as the
  // bare indent, and its size compared with indent's tells whether it holds a name yet.
  std::string pages, line = indent;
  const std::string names = ch::CodePageList(",");
  // Each round takes the name from at up to the next comma. After the last name at becomes
  // names.size() + 1, which is what ends the loop; the <= lets a round run even when at stands
  // exactly at the end.
  for (std::size_t at = 0; at <= names.size();) {
    std::size_t end = names.find(',', at);
    if (end == std::string::npos) end = names.size();
    // The comma stays with the name before it, so a wrapped line ends in a comma and the next one
    // starts with a name.
    const std::string word = names.substr(at, end - at) + (end < names.size() ? "," : "");
    // A line may fill 79 columns. With 70 already used, a word of 8 still fits (70 + 1 + 8 = 79)
    // and one of 9 starts a new line. The first condition keeps a word too long for any line from
    // leaving an empty line before it.
    if (line.size() > indent.size() && line.size() + 1 + word.size() > 79) {
      pages += line + "\n";
      line = indent;
    }
    line += (line.size() > indent.size() ? " " : "") + word;
    at = end + 1;
  }
  pages += line + "\n";
  // The value lists are built from the tables that Apply gives to Choose, so a new value shows up
  // here without an edit. The defaults and explanations are typed by hand: "default cp037", for
  // instance, has to agree with Settings::encoding.
  return std::string() +
    "Usage: trolvane-copybook [OPTIONS] COPYBOOK [FILE...]\n"
    "   or: trolvane-copybook --guess [--record-length=N] [--encoding=NAME]\n"
    "                         [--record-format=F|V|VB] [-o DRAFT] FILE\n"
    "Decode the records of FILE (standard input when absent or -), laid out by the\n"
    "COBOL copybook COPYBOOK, into CSV or JSON lines (UTF-8, LF line ends); of\n"
    "several FILEs, one after the other into one output. gzip and bzip2 FILEs are\n"
    "decompressed as they are read.\n"
    "With --guess, write a draft copybook for FILE guessed from its data alone.\n"
    "\n"
    "Output:\n"
    "  -o, --output=OUTPUT       write to OUTPUT instead of standard output\n"
    "      --format=" + ch::List(ch::kFormat, "|") + "  CSV with a header row (default), one JSON object a\n"
    "                            line, or tab-separated (\\t \\r \\n \\\\ escaped, no quotes)\n"
    "      --delimiter=C         CSV: the field separator, one character (\\t: a tab)\n"
    "      --no-header           CSV, TSV: no header row\n"
    "      --null=TEXT           CSV, TSV: what a field without a value is written as\n"
    "                            (default: nothing)\n"
    "      --json-decimals=" + ch::List(ch::kJsonDecimals, "|") + "  JSON: numbers of fields that can hold more\n"
    "                            than 15 digits as numbers (default) or strings\n"
    "      --as-text=NAME[,NAME...]  zoned or packed fields written as their digits'\n"
    "                            text, leading zeros kept (a string in JSON)\n"
    "      --names=" + ch::List(ch::kNames, "|") + "   column names and keys as written (default), or\n"
    "                            snake_case (ORD-ID: ord_id)\n"
    "      --fillers             keep FILLER items (FILLER_1, FILLER_2, ...)\n"
    "      --layout              print the computed layout and exit\n"
    "      --guess               write a draft copybook guessed from FILE's data\n"
    "      --progress            show bytes, records and rate on standard error\n"
    "Records:\n"
    "      --record-format=" + ch::List(ch::kRecordFormat, "|") + "\n"
    "                            F: fixed length (default); V: variable, each\n"
    "                            record behind an RDW; VB: V records in blocks\n"
    "                            behind BDWs; VS, VBS: spanned records, V and VB\n"
    "                            whose records are cut into segments; L: lines\n"
    "                            ended by LF or CR LF (text fields only)\n"
    "      --record-length=N     F: bytes per record; L: the length short lines are\n"
    "                            padded to with blanks (default: the layout's size)\n"
    "      --record-length-field=NAME  F: each record's length is the value of its\n"
    "                            binary or zoned field NAME (files without RDWs)\n"
    "      --record-length-adjust=N  add N to that length (default 0)\n"
    "      --record-start-offset=N  N bytes before each record are not part of it\n"
    "      --record-end-offset=N  N bytes after each record are not part of it\n"
    "      --rdw=" + ch::List(ch::kRdw, "|") + "      V, VB, VS, VBS: length in bytes 0-1 big-endian\n"
    "                            (default), or the header as one little-endian\n"
    "                            32-bit word\n"
    "      --rdw-adjust=N        V, VB, VS, VBS: add N to every RDW length (+4 when\n"
    "                            the lengths leave out the 4 header bytes)\n"
    "      --skip-header=N       N bytes at the start of FILE are not records\n"
    "      --skip-footer=N       N bytes at the end of FILE are not records\n"
    "Inputs:\n"
    "      --compression=" + ch::List(ch::kCompression, "|") + "  gzip and bzip2 FILEs told by their first bytes\n"
    "                            and decompressed (default), or every FILE read as\n"
    "                            it is\n"
    "      --file-column=NAME    a first column (CSV) or key (JSON) NAME holding\n"
    "                            each record's FILE as given\n"
    "Kinds of record:\n"
    "      --segment-field=NAME  the field whose value (text trimmed of blanks, or a\n"
    "                            number) tells each record's kind\n"
    "      --segment=VALUE:ITEM  records of kind VALUE are read by ITEM, one of the\n"
    "                            alternatives of a REDEFINES, the others left out,\n"
    "                            or an 01 record (repeatable); other kinds: the\n"
    "                            shared fields only\n"
    "      --segment-only=VALUE[,VALUE...]  only the records of these kinds\n"
    "      --segment-parent=CHILD:PARENT  records of ITEM CHILD belong to the record\n"
    "                            of ITEM PARENT before them: one JSON line per tree,\n"
    "                            a child kind's records in an array named after it\n"
    "                            (repeatable; JSON lines only)\n"
    "Copybook:\n"
    "      --record=NAME         the 01-level record to use (default: the first)\n"
    "      --source-format=" + ch::List(ch::kSourceFormat, "|") + "  (default: auto, detected)\n"
    "      --binary-size=" + ch::List(ch::kBinarySize, "|") + "\n"
    "                            COMP sizes by digits (default 2-4-8; 1-2-4-8: byte\n"
    "                            storage; 1-2-3-4-5-6-7-8: the fewest bytes)\n"
    "      --sync-align=" + ch::List(ch::kSyncAlign, "|") + "  SYNC binary on its own size (default),\n"
    "                            on at most 4 bytes, or not at all\n"
    "      --occurs-map=TABLE:VALUE=COUNT[,VALUE=COUNT...]\n"
    "                            TABLE's DEPENDING ON counter is text: its values'\n"
    "                            counts (repeatable, one per table)\n"
    "      --variable-occurs     F: each record ends after its OCCURS DEPENDING ON\n"
    "                            tables' counted elements; the next starts there\n"
    "Values:\n"
    "      --encoding=NAME       code page of text and zoned fields (default cp037):\n" + pages +
    "      --code-page=FILE      a code page of your own instead of --encoding: 256\n"
    "                            lines of 4 hex digits, the code point of each byte\n"
    "      --float=" + ch::List(ch::kFloat, "|") + "      COMP-1/COMP-2: hexadecimal float (default) or IEEE 754\n"
    "      --comp5=" + ch::List(ch::kComp5, "|") + "    COMP-5 byte order (default big; little: written on PCs)\n"
    "      --trim=" + ch::List(ch::kTrim, "|") + "  blanks removed from text fields (default right)\n"
    "      --controls=" + ch::List(ch::kControls, "|") + "  control characters in text: kept (default),\n"
    "                            each made a blank, or removed\n"
    "      --group-text=NAME[,NAME...]  those groups also as one text column each,\n"
    "                            NAME-TEXT, after their fields\n"
    "      --edited=" + ch::List(ch::kEdited, "|") + "  edited fields (Z(6)9.99-) as the number they print\n"
    "                            (default) or as the printed text\n"
    "      --decimal-point=" + ch::List(ch::kDecimalPoint, "|") + "  the point of edited fields and lenient\n"
    "                            numbers (default period; comma: 1.234,50)\n"
    "      --numbers=" + ch::List(ch::kNumbers, "|") + "  DISPLAY numbers as COBOL writes them (default),\n"
    "                            or also with blanks, 0x00, a +/- sign or a point\n"
    "Other:\n"
    "      --threads=N           decode with N threads (default: the cores available,\n"
    "                            at most 8, for files of 8 MiB and more; else one)\n"
    "      --strict              status 1 when any field holds invalid data, a record\n"
    "                            has no parent record (--segment-parent) or its\n"
    "                            segment no --segment\n"
    "  -h, --help                show this help and exit\n"
    "  -V, --version             show the version and exit\n"
    "\n"
    "Only full option names are stable; a unique prefix works while it stays unique.\n"
    "\n"
    "Exit status: 0 when every record was read (invalid field data is reported on\n"
    "standard error, and its fields are empty or null), 1 after an I/O failure, a\n"
    "malformed record or, with --strict, invalid field data, orphans or unmapped\n"
    "segments, 2 for a usage or copybook error. A reader that goes away (| head)\n"
    "ends the run by SIGPIPE.\n";
}

// ---------------------------------------------------------------------------
// Arguments

struct Settings {
  // The first operand. It stays empty under --guess, where the one operand is the data file and
  // goes to input.
  std::string copybook;
  std::string input = "-";              // --guess
  // Replaced as a whole when operands follow the copybook, so it holds at least one name, and Run
  // may use inputs[0] without a test.
  std::vector<std::string> inputs{"-"};  // decoding
  std::string file_column;               // --file-column
  bool file_column_set = false;
  trolvane::choices::CompressionMode compression = trolvane::choices::CompressionMode::Auto;
  // The command line fills the names and values; Run adds the copybook's text and parse options
  // before it makes the segments from them.
  run::SegmentRequest segments;  // --segment-field, --segment, --segment-only
  std::vector<std::pair<std::string, std::string>> parents;  // --segment-parent (CHILD, PARENT)
  std::string output;  // empty: standard output
  cb::ParseOptions parse;
  cb::DecodeOptions decode;
  // Kept as a name and looked up late, in Run or GuessLayout. An unknown name is therefore
  // reported after the copybook has been parsed, and --layout ends before the lookup.
  std::string encoding = "cp037";
  bool encoding_set = false;
  std::string code_page;  // a file of the user's; empty: none
  rec::Options framing;
  // The _set flags tell an option that was given from a default of the same value. ParseArguments
  // needs the difference to refuse an option that does not apply, even when the value given equals
  // the default.
  bool record_length_set = false, rdw_set = false, rdw_adjust_set = false;
  bool format_set = false, delimiter_set = false, null_set = false, json_decimals_set = false;
  bool header = true, header_set = false;
  // Names cannot be checked until the copybook is parsed; Run then turns them into column numbers
  // in decode.as_text.
  std::vector<std::string> as_text;  // field names, as given
  bool strict = false;
  std::string length_field;  // --record-length-field
  bool length_adjust_set = false;
  bool layout = false;
  bool guess = false;
  bool progress = false;
  bool variable_occurs = false;
  unsigned threads = 0;  // 0: from the cores
};

// The order here carries no meaning: a row of kOptions links a name to an id, and Apply switches
// on the id. That switch has no default case, so a compiler can warn when an enumerator is added
// without a case.
enum class Opt {
  Output, Format, Fillers, Layout, Progress, RecordFormat, RecordLength, Rdw, RdwAdjust,
  SkipHeader, SkipFooter, Record, SourceFormat, BinarySize, SyncAlign, OccursMap, VariableOccurs, Encoding, Float, Trim, Threads,
  Help, Version, Guess, Delimiter, NoHeader, Null, JsonDecimals, AsText, Names, Strict,
  CodePage, Comp5, Controls, Edited, DecimalPoint, Numbers, GroupText,
  // Framing: records that carry their length, bytes around each record.
  LengthField, LengthAdjust, StartOffset, EndOffset,
  // Inputs: compressed, several.
  Compression, FileColumn,
  // Kinds of record.
  SegmentField, Segment, SegmentOnly, SegmentParent,
};

// One row serves the long and the short spelling. The name is stored without its dashes, and when
// takes_value is false Apply gets an empty string as the value.
struct OptSpec {
  const char* name;
  char short_name;  // 0: none
  bool takes_value;
  Opt id;
};

// New options go here and in Apply.
const OptSpec kOptions[] = {
    {"output", 'o', true, Opt::Output},
    {"format", 0, true, Opt::Format},
    {"delimiter", 0, true, Opt::Delimiter},
    {"no-header", 0, false, Opt::NoHeader},
    {"null", 0, true, Opt::Null},
    {"json-decimals", 0, true, Opt::JsonDecimals},
    {"as-text", 0, true, Opt::AsText},
    {"names", 0, true, Opt::Names},
    {"strict", 0, false, Opt::Strict},
    {"fillers", 0, false, Opt::Fillers},
    {"layout", 0, false, Opt::Layout},
    {"guess", 0, false, Opt::Guess},
    {"progress", 0, false, Opt::Progress},
    {"record-format", 0, true, Opt::RecordFormat},
    {"record-length", 0, true, Opt::RecordLength},
    {"rdw", 0, true, Opt::Rdw},
    {"rdw-adjust", 0, true, Opt::RdwAdjust},
    {"skip-header", 0, true, Opt::SkipHeader},
    {"skip-footer", 0, true, Opt::SkipFooter},
    {"record", 0, true, Opt::Record},
    {"source-format", 0, true, Opt::SourceFormat},
    {"binary-size", 0, true, Opt::BinarySize},
    {"sync-align", 0, true, Opt::SyncAlign},
    {"occurs-map", 0, true, Opt::OccursMap},
    {"variable-occurs", 0, false, Opt::VariableOccurs},
    {"encoding", 0, true, Opt::Encoding},
    {"code-page", 0, true, Opt::CodePage},
    {"float", 0, true, Opt::Float},
    {"comp5", 0, true, Opt::Comp5},
    {"trim", 0, true, Opt::Trim},
    {"controls", 0, true, Opt::Controls},
    {"edited", 0, true, Opt::Edited},
    {"decimal-point", 0, true, Opt::DecimalPoint},
    {"numbers", 0, true, Opt::Numbers},
    {"group-text", 0, true, Opt::GroupText},
    {"threads", 0, true, Opt::Threads},
    {"help", 'h', false, Opt::Help},
    {"version", 'V', false, Opt::Version},
    // Framing: records that carry their length, bytes around each record.
    {"record-length-field", 0, true, Opt::LengthField},
    {"record-length-adjust", 0, true, Opt::LengthAdjust},
    {"record-start-offset", 0, true, Opt::StartOffset},
    {"record-end-offset", 0, true, Opt::EndOffset},
    // Inputs: compressed, several.
    {"compression", 0, true, Opt::Compression},
    {"file-column", 0, true, Opt::FileColumn},
    // Kinds of record.
    {"segment-field", 0, true, Opt::SegmentField},
    {"segment", 0, true, Opt::Segment},
    {"segment-only", 0, true, Opt::SegmentOnly},
    {"segment-parent", 0, true, Opt::SegmentParent},
};

// A decimal number in [lo, hi], or a usage error naming the option. Digits
// are added only while the value stays within 2^62, so no value wraps.
std::int64_t Number(const std::string& opt, const std::string& v, std::int64_t lo, std::int64_t hi) {
  std::size_t i = 0;
  bool neg = false;
  // One optional sign is consumed by the increment, so the digit loop starts behind it. A second
  // sign, as in "--5", then fails as a character that is not a digit.
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) neg = v[i++] == '-';
  // This catches both an empty value and a sign with nothing after it.
  if (i == v.size()) UsageError("--" + opt + " needs a number, not '" + v + "'");
  constexpr std::uint64_t kMax = std::uint64_t(1) << 62;
  std::uint64_t n = 0;
  bool too_big = false;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') UsageError("--" + opt + " needs a number, not '" + v + "'");
    const unsigned d = static_cast<unsigned>(v[i] - '0');
    // The same test as n * 10 + d > 2^62, rearranged so that nothing is multiplied before it is
    // known to fit. The scan goes on after too_big, so a long run of digits ending in a letter is
    // reported as not being a number rather than as out of range.
    if (n > (kMax - d) / 10) too_big = true;
    if (!too_big) n = n * 10 + d;
  }
  const std::int64_t x = neg ? -static_cast<std::int64_t>(n) : static_cast<std::int64_t>(n);
  // too_big has to count on its own, because n then holds just the leading digits and may happen
  // to lie inside the range. With the bounds of --threads, 300 fails here as being above 256.
  if (too_big || x < lo || x > hi)
    UsageError("--" + opt + " " + v + " is out of range (" + std::to_string(lo) + " to " +
               std::to_string(hi) + ")");
  return x;
}

// --occurs-map=TABLE:VALUE=COUNT[,VALUE=COUNT...]: the counts of one table
// whose counter is a text field.
cb::OccursMap OccursMapOf(const std::string& v) {
  const std::string how = "--occurs-map takes TABLE:VALUE=COUNT[,VALUE=COUNT...], not '" + v + "'";
  // The first colon ends the table's name, so a VALUE may itself hold colons. "ITEMS:A=1,B=3"
  // gives the table ITEMS with the counts A=1 and B=3.
  const std::size_t colon = v.find(':');
  if (colon == 0 || colon == std::string::npos) UsageError(how);
  cb::OccursMap map{v.substr(0, colon), {}};
  std::size_t at = colon + 1;
  while (true) {
    const std::size_t comma = std::min(v.find(',', at), v.size());
    const std::string pair = v.substr(at, comma - at);
    // The last equals sign splits the pair, so a VALUE may contain one: "X==2" maps the value "X="
    // to 2. A comma cannot be part of a VALUE, since the pairs were cut at commas before this.
    const std::size_t eq = pair.rfind('=');
    if (eq == std::string::npos) UsageError(how);
    const std::string value = pair.substr(0, eq);
    // Values are compared exactly as typed. A repeat is refused even when both counts agree, so no
    // later code has to choose between two entries.
    for (const auto& [seen, count] : map.counts)
      if (seen == value) UsageError("--occurs-map maps '" + value + "' twice for " + map.table);
    // The cap of 2^30 keeps the count within the 32-bit type it is stored in. An empty count, as
    // in "A=", is refused by Number.
    map.counts.emplace_back(value, static_cast<std::uint32_t>(Number("occurs-map", pair.substr(eq + 1), 0, 1 << 30)));
    // min() above turned "no further comma" into the end of the text. A trailing comma does not
    // end the loop here: it leads to one more round with an empty pair, which has no equals sign
    // and is a usage error.
    if (comma == v.size()) break;
    at = comma + 1;
  }
  return map;
}

// A write to name failed with error: said, unless the reader of a pipe has
// gone, which ends the run quietly as it ends other tools in a pipeline (by
// SIGPIPE; on Windows, status 1 without a message).
void WriteFailed(const std::string& name, int error) {
  if (fileio::BrokenPipe(error)) {
    fileio::EndByBrokenPipe();
    return;
  }
  Message("cannot write " + name + Why(error));
}

constexpr const char* kStdoutClosed = "cannot write standard output: it was closed";

// Writes text to standard output and flushes it; false (said on standard
// error) when it could not be written or standard output was closed.
bool PrintAll(std::string_view text) {
  if (g_stdout_closed) {
    Message(kStdoutClosed);
    return false;
  }
  // Standard output is buffered, so a full disk may show up no sooner than the flush. The write
  // count, the flush and the stream's error flag must all be good before the text counts as
  // written.
  const bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
                  std::fflush(stdout) == 0 && !std::ferror(stdout);
  if (!ok) WriteFailed("standard output", fileio::LastError());
  return ok;
}

// The value v names in table, or a usage error listing the names.
template <class T, std::size_t N>
T Choose(const std::string& opt, const std::string& v, const trolvane::choices::Choice<T> (&table)[N]) {
  // The table's type decides T, so an option cannot be assigned a value from another option's
  // table without a conversion the compiler sees. A null result from Find means that the word is
  // not in the table.
  if (const auto* c = trolvane::choices::Find(table, v)) return c->value;
  UsageError("--" + opt + " takes " + trolvane::choices::List(table) + ", not '" + v + "'");
}

// Stores one option's value and checks that value alone. Rules between options wait for
// ParseArguments, because options may come in any order. A repeated option replaces the earlier
// value where there is one field, and adds to it where there is a list, as with --as-text,
// --segment or --occurs-map.
void Apply(Settings& s, const OptSpec& o, const std::string& v) {
  namespace ch = trolvane::choices;
  const std::string name = o.name;
  switch (o.id) {
    case Opt::Output: s.output = v; break;
    case Opt::Format:
      s.decode.format = Choose(name, v, ch::kFormat);
      s.format_set = true;
      break;
    case Opt::Delimiter: {
      // One character, or \t for a tab. Numbers are never quoted, so
      // nothing that a number holds.
      const std::string d = v == "\\t" ? "\t" : v;
      // The size is tested first, so d[0] exists in the tests that follow. The cast matters where
      // char is signed: without it, a byte from 0x80 up would be negative and pass the comparison.
      if (d.size() != 1 || static_cast<unsigned char>(d[0]) >= 0x80)
        UsageError("--delimiter takes one ASCII character (or \\t), not '" + v + "'");
      if (d[0] == '"' || d[0] == '\r' || d[0] == '\n')
        UsageError("--delimiter cannot be a quote, CR or LF");
      // These are the characters of a number such as -1.5E+10. With a point as the separator, the
      // unquoted value 1.5 would read as two fields.
      if ((d[0] >= '0' && d[0] <= '9') || d[0] == '-' || d[0] == '+' || d[0] == '.' || d[0] == 'E')
        UsageError("--delimiter cannot be '" + d + "': numbers are written unquoted and may hold it");
      s.decode.separator = d[0];
      s.delimiter_set = true;
      break;
    }
    case Opt::NoHeader:
      s.header = false;
      s.header_set = true;
      break;
    case Opt::Null:
      s.decode.null_text = v;
      s.null_set = true;
      break;
    case Opt::JsonDecimals:
      s.decode.json_decimals = Choose(name, v, ch::kJsonDecimals);
      s.json_decimals_set = true;
      break;
    case Opt::AsText:
      // Splits at commas and refuses an empty name: "A,,B", a trailing comma and an empty value
      // all give end == at. The <= is what lets the loop see the empty name behind a trailing
      // comma.
      for (std::size_t at = 0; at <= v.size();) {
        std::size_t end = v.find(',', at);
        if (end == std::string::npos) end = v.size();
        if (end == at) UsageError("--as-text takes field names separated by commas, not '" + v + "'");
        s.as_text.push_back(v.substr(at, end - at));
        at = end + 1;
      }
      break;
    case Opt::Names: s.decode.names = Choose(name, v, ch::kNames); break;
    case Opt::Strict: s.strict = true; break;
    case Opt::Fillers: s.decode.fillers = true; break;
    case Opt::Layout: s.layout = true; break;
    case Opt::Guess: s.guess = true; break;
    case Opt::Progress: s.progress = true; break;
    case Opt::RecordFormat:
      s.framing.format = Choose(name, v, ch::kRecordFormat);
      break;
    case Opt::RecordLength:
      s.framing.record_length = static_cast<std::uint32_t>(Number(name, v, 1, 0x7FFFFFFF));
      s.record_length_set = true;
      break;
    case Opt::Rdw:
      s.framing.rdw = Choose(name, v, ch::kRdw);
      s.rdw_set = true;
      break;
    case Opt::RdwAdjust:
      // Negative values are allowed. The bounds keep the adjustment within 32 bits, so the cast
      // loses nothing.
      s.framing.rdw_adjust = static_cast<std::int32_t>(Number(name, v, -65535, 65535));
      s.rdw_adjust_set = true;
      break;
    // A quarter of the 64-bit range leaves room for later sums: Run adds this to skip_footer,
    // which is at most 2^30, and the result cannot overflow.
    case Opt::SkipHeader: s.framing.skip_header = Number(name, v, 0, INT64_MAX >> 2); break;
    case Opt::SkipFooter:
      s.framing.skip_footer = Number(name, v, 0, 1 << 30);  // held in memory
      break;
    case Opt::Record: s.parse.record = v; break;
    case Opt::SourceFormat:
      s.parse.source_format = Choose(name, v, ch::kSourceFormat);
      break;
    case Opt::BinarySize:
      s.parse.binary_size = Choose(name, v, ch::kBinarySize);
      break;
    case Opt::SyncAlign: s.parse.sync_align = Choose(name, v, ch::kSyncAlign); break;
    case Opt::OccursMap: {
      s.parse.occurs_maps.push_back(OccursMapOf(v));  // a table mapped twice: the parser says so
      break;
    }
    case Opt::VariableOccurs: s.variable_occurs = true; break;
    case Opt::Encoding:
      s.encoding = v;
      s.encoding_set = true;
      break;
    case Opt::CodePage:
      // An empty path means "no code page file" in Settings, so an empty value has to be refused
      // here; otherwise the option would be dropped without a word.
      if (v.empty()) UsageError("--code-page needs a FILE");
      s.code_page = v;
      break;
    case Opt::Comp5: s.decode.comp5 = Choose(name, v, ch::kComp5); break;
    case Opt::Controls: s.decode.controls = Choose(name, v, ch::kControls); break;
    case Opt::Edited: s.decode.edited = Choose(name, v, ch::kEdited); break;
    case Opt::DecimalPoint: s.decode.decimal_point = Choose(name, v, ch::kDecimalPoint); break;
    case Opt::Numbers: s.decode.numbers = Choose(name, v, ch::kNumbers); break;
    case Opt::GroupText:
      for (std::size_t at = 0; at <= v.size();) {
        std::size_t end = v.find(',', at);
        if (end == std::string::npos) end = v.size();
        // The same splitting and the same refusal of empty names as for --as-text. Whether the
        // groups exist is checked in Run, once there is a layout.
        if (end == at) UsageError("--group-text takes NAME[,NAME...], not '" + v + "'");
        s.decode.group_text.push_back(v.substr(at, end - at));
        at = end + 1;
      }
      break;
    case Opt::Float:
      s.decode.float_format = Choose(name, v, ch::kFloat);
      break;
    case Opt::Trim: s.decode.trim = Choose(name, v, ch::kTrim); break;
    case Opt::Threads: s.threads = static_cast<unsigned>(Number(name, v, 1, 256)); break;
    case Opt::LengthField: s.length_field = v; break;
    case Opt::LengthAdjust:
      // The cast comes before the minus sign so that the lower bound is negative whatever the type
      // of the constant. A length field can be corrected by up to one whole maximum record in
      // either direction.
      s.framing.length_field.adjust = Number(name, v, -std::int64_t(rec::kMaxRecord), rec::kMaxRecord);
      s.length_adjust_set = true;
      break;
    case Opt::StartOffset: s.framing.start_offset = static_cast<std::uint32_t>(Number(name, v, 0, 65535)); break;
    case Opt::EndOffset: s.framing.end_offset = static_cast<std::uint32_t>(Number(name, v, 0, 65535)); break;
    case Opt::Compression: s.compression = Choose(name, v, ch::kCompression); break;
    case Opt::FileColumn:
      if (v.empty()) UsageError("--file-column needs a name");
      s.file_column = v;
      s.file_column_set = true;
      break;
    case Opt::SegmentField:
      // An empty field name stands for "no segments" in ParseArguments and Run, so it cannot be
      // accepted as a value.
      if (v.empty()) UsageError("--segment-field needs a name");
      s.segments.field = v;
      break;
    case Opt::Segment: {
      // The last colon splits, because the kind's value is data and may hold colons:
      // "A:B:ORDER-REC" reads records of kind "A:B" by ORDER-REC. VALUE may be empty, which is
      // what a blank text field trims to, but ITEM may not.
      const std::size_t colon = v.rfind(':');
      if (colon == std::string::npos || colon + 1 == v.size())
        UsageError("--segment takes VALUE:ITEM, not '" + v + "'");
      s.segments.segments.emplace_back(v.substr(0, colon), v.substr(colon + 1));
      break;
    }
    case Opt::SegmentParent: {
      // Both sides are item names here, so the first colon splits and neither side may be empty.
      const std::size_t colon = v.find(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == v.size())
        UsageError("--segment-parent takes CHILD:PARENT, not '" + v + "'");
      s.parents.emplace_back(v.substr(0, colon), v.substr(colon + 1));
      break;
    }
    case Opt::SegmentOnly:
      // Unlike the name lists of --as-text and --group-text, empty pieces are kept: "A,,B" selects
      // three kinds, one of them the empty value.
      for (std::size_t at = 0; at <= v.size();) {
        const std::size_t comma = std::min(v.find(',', at), v.size());
        s.segments.only.push_back(v.substr(at, comma - at));
        at = comma + 1;
      }
      break;
    // Takes effect as soon as it is met, by the throw: arguments after it are not looked at, while
    // a bad option before it has already ended the run as a usage error.
    case Opt::Help: throw Exit{PrintAll(Help()) ? 0 : 1};
    case Opt::Version: throw Exit{PrintAll(std::string(kProgram) + " " + kVersion + "\n") ? 0 : 1};
  }
}

// GNU-style: long options with =VALUE or the next argument, unique prefixes,
// short options (bundled, -oFILE), "--" ends the options, "-" is an operand.
Settings ParseArguments(int argc, char** argv) {
  Settings s;
  std::vector<std::string> operands;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // The emptiness test must stand before a[0] is compared. It also makes an empty argument an
    // operand. Past this line the argument starts with '-' and has at least two characters, so
    // a[1] can be read.
    if (options_done || a == "-" || a.empty() || a[0] != '-') {
      operands.push_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    if (a[1] == '-') {
      // The first equals sign ends the option's name, and the rest belongs to the value:
      // "--output=a=b" writes to a file named "a=b".
      const std::size_t eq = a.find('=');
      const std::string key = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const OptSpec* found = nullptr;
      int prefixed = 0;
      // An exact name wins over the longer names it begins. For "--segment" the loop first counts
      // "segment-field" as a prefix match, then finds "segment" itself and sets the count back to
      // 1. A key such as "--rec" ends with a count above 1 and is ambiguous.
      for (const OptSpec& o : kOptions) {
        if (key == o.name) {
          found = &o;
          prefixed = 1;
          break;
        }
        // Without the emptiness test, "--=x" would be a prefix of every name and be called
        // ambiguous; this way it is an unknown option.
        if (!key.empty() && std::string_view(o.name).substr(0, key.size()) == key) {
          found = &o;
          ++prefixed;
        }
      }
      if (!found) UsageError("unknown option '--" + key + "'");
      if (prefixed > 1) UsageError("option '--" + key + "' is ambiguous");
      std::string value;
      // With no equals sign the next argument is taken as the value, even when it starts with a
      // dash. That makes "--rdw-adjust -4" work, and it also means that a forgotten value swallows
      // the option after it.
      if (found->takes_value) {
        if (eq != std::string::npos) {
          value = a.substr(eq + 1);
        } else if (i + 1 < argc) {
          value = argv[++i];
        } else {
          UsageError("option '--" + std::string(found->name) + "' needs a value");
        }
      } else if (eq != std::string::npos) {
        UsageError("option '--" + std::string(found->name) + "' takes no value");
      }
      Apply(s, *found, value);
      continue;
    }
    for (std::size_t j = 1; j < a.size(); ++j) {
      const OptSpec* found = nullptr;
      // Rows without a short name hold 0 here. They cannot match, because the characters come from
      // a C string, which ends at its first zero byte.
      for (const OptSpec& o : kOptions)
        if (o.short_name == a[j]) found = &o;
      if (!found) UsageError("unknown option '-" + std::string(1, a[j]) + "'");
      if (!found->takes_value) {
        Apply(s, *found, "");
        continue;
      }
      std::string value;
      // The rest of the argument is the value, so "-oFILE" names FILE, and the break below ends
      // the bundle there. When the letter is the last one, the next argument is the value instead.
      if (j + 1 < a.size()) {
        value = a.substr(j + 1);
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        UsageError("option '-" + std::string(1, a[j]) + "' needs a value");
      }
      Apply(s, *found, value);
      break;
    }
  }
  // All options are known from here on, so those that depend on one another can be compared in
  // whatever order they were given.
  if (!s.code_page.empty() && s.encoding_set) UsageError("--code-page and --encoding both name the code page: give one");
  // This branch returns on its own, so the rules further down, which concern decoding, are not
  // applied to a guess.
  if (s.guess) {  // the one operand is the data file
    if (!s.code_page.empty()) UsageError("--guess takes --encoding, not --code-page");
    if (operands.empty()) UsageError("--guess needs the data FILE");
    if (operands.size() > 1) UsageError("--guess takes one FILE, no copybook: '" + operands[1] + "'");
    s.input = operands[0];
    if (s.framing.format != rec::Format::F && s.framing.format != rec::Format::V &&
        s.framing.format != rec::Format::VB)
      UsageError("--guess reads --record-format F, V or VB");
    return s;
  }
  if (operands.empty()) UsageError("no COPYBOOK given");
  s.copybook = operands[0];
  if (operands.size() > 1) s.inputs.assign(operands.begin() + 1, operands.end());
  // Standard input can be read through once, so a second "-" would have nothing left to read.
  if (std::count(s.inputs.begin(), s.inputs.end(), "-") > 1)
    UsageError("standard input (-) is given more than once");
  const rec::Format f = s.framing.format;
  const bool rdws = f == rec::Format::V || f == rec::Format::VB || f == rec::Format::VS || f == rec::Format::VBS;
  if (!rdws && (s.rdw_set || s.rdw_adjust_set))
    UsageError(std::string(s.rdw_set ? "--rdw" : "--rdw-adjust") + " applies to --record-format V, VB, VS and VBS");
  if (f != rec::Format::F && f != rec::Format::L && s.record_length_set)
    UsageError("--record-length applies to --record-format F and L");
  if (!s.length_field.empty() && f != rec::Format::F)
    UsageError("--record-length-field applies to --record-format F");
  if (!s.length_field.empty() && s.record_length_set)
    UsageError("--record-length-field and --record-length cannot both be given");
  if (s.length_adjust_set && s.length_field.empty())
    UsageError("--record-length-adjust needs --record-length-field");
  // Together with the next check this makes a promise Run depends on: a --segment-parent implies a
  // --segment, and that implies a --segment-field. Run can therefore dereference its segments
  // whenever parents are given.
  if (s.segments.field.empty() && (!s.segments.segments.empty() || !s.segments.only.empty()))
    UsageError(std::string(s.segments.segments.empty() ? "--segment-only" : "--segment") + " needs --segment-field");
  if (!s.parents.empty() && s.segments.segments.empty()) UsageError("--segment-parent needs --segment");
  if (!s.parents.empty() && s.decode.format != cb::Format::Jsonl)
    UsageError("--segment-parent writes trees, which CSV cannot hold: give --format=jsonl "
               "(in Python, to_pandas_segments)");
  // The record's length can come from one source: its counted tables, a length field or a fixed
  // number. With more than one given, the message names the fixed length if that was set and the
  // record format otherwise.
  if (s.variable_occurs && (s.framing.format != rec::Format::F || s.record_length_set || !s.length_field.empty()))
    UsageError(s.record_length_set ? "--variable-occurs takes each record's length from its counts, not --record-length"
                                   : "--variable-occurs applies to --record-format F");
  const cb::Format cf = s.decode.format;
  if (s.delimiter_set && cf != cb::Format::Csv) UsageError("--delimiter applies to --format=csv");
  if ((s.null_set || s.header_set) && cf == cb::Format::Jsonl)
    UsageError(std::string(s.null_set ? "--null" : "--no-header") + " applies to --format=csv and tsv");
  if (s.json_decimals_set && cf != cb::Format::Jsonl) UsageError("--json-decimals applies to --format=jsonl");
  // The check has to wait until here because --delimiter may come after --null: with "--null=;
  // --delimiter=;" a missing value would look like two empty fields. TSV is held against the tab,
  // and it may use a quote because it has no quoting.
  if (s.null_set) {
    const char sep = cf == cb::Format::Tsv ? '\t' : s.decode.separator;
    for (const char c : s.decode.null_text)
      if (c == '\r' || c == '\n' || c == sep || (cf == cb::Format::Csv && c == '"'))
        UsageError("--null cannot hold a line break, the separator" +
                   std::string(cf == cb::Format::Csv ? " or a quote" : ""));
  }
  return s;
}

// The copybook file's name without folders and without its last extension.
std::string Stem(const std::string& path) {
  // Both kinds of slash count on every system. "lib/ORDERS.v2.cpy" becomes "ORDERS.v2", and a path
  // that ends in a slash leaves nothing and gives "RECORD".
  std::size_t from = path.find_last_of("/\\");
  from = from == std::string::npos ? 0 : from + 1;
  std::string name = path.substr(from);
  const std::size_t dot = name.rfind('.');
  // A dot in first place is not an extension, so ".cpy" stays whole instead of becoming empty.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name.empty() ? "RECORD" : name;
}

// Completes the framing from the layout (run::CompleteFraming), a usage
// error naming the option when it cannot be.
void SetFraming(Settings& s, const cb::Layout& layout) {
  // The request carries the code page, so s.decode.codepage has to be chosen before this is
  // called; Run keeps that order. On success s.framing has been completed in place.
  run::FramingRequest q;
  q.record_length_set = s.record_length_set;
  q.length_field = s.length_field;
  q.codepage = s.decode.codepage;
  const run::FramingError e = run::CompleteFraming(s.framing, layout, q);
  using W = run::FramingError::Option;
  // No case needs a break: one returns and the others end in UsageError, which throws.
  switch (e.option) {
    case W::None: return;
    case W::RecordLength: UsageError(e.text + ": give --record-length");
    case W::LengthField: UsageError("--record-length-field " + e.text);
    case W::RecordFormat: UsageError("--record-format=L reads lines of text, and " + e.text);
  }
}

// ---------------------------------------------------------------------------
// Input and output

// The output and the messages end lines with LF alone on every system.
void BinaryStandardStreams() {
#ifdef _WIN32
  // In text mode Windows turns CR LF into LF on input and takes a 0x1A byte as the end of the
  // data, which would damage binary records; on output it would write CR LF for each LF. The modes
  // must be set before the first byte passes through.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
}

using trolvane::run::FileSource;

// Opens the input named on the command line, saying why when it cannot.
bool OpenSource(FileSource& in, const std::string& name) {
  if (!in.Open(name)) {
    Message("cannot open " + name + Why(in.error()));
    return false;
  }
  // Some systems let a folder be opened for reading and fail at the first read. Asking here gives
  // a message that names the real cause.
  if (in.folder()) {
    Message("cannot read " + name + ": it is a folder");
    return false;
  }
  return true;
}

// Opens the output, saying why when it cannot. Besides the input, it must
// not be any file of avoid (standard output, standard input when that is the
// input, the copybook), named in order by avoid_names.
bool OpenSink(run::Sink& out, const std::string& name, const FileSource& in,
              const std::vector<fileio::FileId>& avoid, const std::vector<std::string>& avoid_names) {
  // For standard output out is left unopened and success is returned, unless the stream was closed
  // at the start. The comparison of standard output with the input is made separately, by
  // StdoutIsInput.
  if (name.empty() || name == "-") {
    if (!g_stdout_closed) return true;
    Message(kStdoutClosed);
    return false;
  }
  fileio::OutputOptions o;
  // The input and the files to avoid go along with the open call, so the refusal comes from there
  // and not from a comparison of names, which would miss links and other spellings of one path.
  o.input = in.input();
  o.avoid = avoid;
  if (out.Open(name, o)) return true;
  using R = fileio::Output::Refusal;
  switch (out.refusal()) {
    case R::Input: Message("output " + name + " is the input file"); break;
    // avoided() is a position in the list of ids, and it is used as a position in the list of
    // names. The two must have the same length and order, which Avoid::Add maintains.
    case R::Avoided: Message("output " + name + " is " + avoid_names[out.avoided()]); break;
    case R::Reopened: Message("cannot write " + name + ": standard output was closed"); break;
    default: Message("cannot create " + name + Why(out.error())); break;
  }
  return false;
}

// The unit is the decimal megabyte: 999999 is written as "999999 bytes", 1234567 as "1234567 bytes
// (1.2 MB)".
std::string Bytes(std::uint64_t n) {
  char buf[64];
  if (n < 1000000)
    std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(n));
  else
    std::snprintf(buf, sizeof buf, "%llu bytes (%.1f MB)", static_cast<unsigned long long>(n), n / 1e6);
  return buf;
}

// Rewrites one line on standard error in place. The clock is steady, so a change of the system
// time cannot disturb the rate or the interval. When it is switched off, Update returns before it
// reads the clock.
class Progress {
 public:
  explicit Progress(bool on) : on_(on), start_(std::chrono::steady_clock::now()), last_(start_) {}
  void Update(std::uint64_t bytes, std::uint64_t records, bool final) {
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    // At most one line a second is shown, whatever the rate of calls. Since last_ starts as the
    // time of construction, a run shorter than a second shows just its final line.
    if (!final && now - last_ < std::chrono::seconds(1)) return;
    last_ = now;
    const double s = std::chrono::duration<double>(now - start_).count();
    char buf[160];
    std::snprintf(buf, sizeof buf, "\r%s, %llu records, %.0f s, %.1f MB/s", Bytes(bytes).c_str(),
                  static_cast<unsigned long long>(records), s, s > 0 ? bytes / s / 1e6 : 0.0);
    std::string line = buf;
    // The carriage return moves back without erasing, so a shorter line is padded to the widest
    // one so far. When the rate falls from 100.0 to 99.9, a blank covers the character that would
    // be left over.
    if (line.size() < width_) line.append(width_ - line.size(), ' ');
    width_ = std::max(width_, line.size());
    // The line end comes with the final update alone, so later messages start on a line of their
    // own.
    if (final) line += '\n';
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }

 private:
  bool on_;
  // start_ must be declared before last_: members are initialized in this order, and the
  // constructor copies one into the other.
  std::chrono::steady_clock::time_point start_, last_;
  std::size_t width_ = 0;
};

std::string Name(const std::string& input) { return input == "-" ? "standard input" : input; }
std::string OutputName(const Settings& s) {
  return s.output.empty() || s.output == "-" ? std::string("standard output") : s.output;
}

// The files a run reads besides its input, and standard output: an output
// must be none of them.
struct Avoid {
  std::vector<fileio::FileId> ids;
  std::vector<std::string> names;  // as a message names each
  // Both lists grow together or not at all, so a position in one is good for the other. An invalid
  // id, as from a code page that was not given, is left out and cannot match an output.
  void Add(fileio::FileId id, std::string name) {
    if (!id.valid) return;
    ids.push_back(id);
    names.push_back(std::move(name));
  }
};

bool SameFile(fileio::FileId a, fileio::FileId b) {
  // Device and file number together identify a file. Two invalid ids are not the same file, so a
  // stream without an identity does not block the output.
  return a.valid && b.valid && a.dev == b.dev && a.ino == b.ino;
}

// Output to standard output when standard output is the input (`< f >> f`).
bool StdoutIsInput(const Settings& s, const FileSource& in, const std::string& name, fileio::FileId stdout_id) {
  // The test applies when the output goes to standard output, given as "-" or by default.
  // Appending a file to itself would otherwise feed the reader the rows just written.
  if (!(s.output.empty() || s.output == "-") || !SameFile(in.id(), stdout_id)) return false;
  Message("standard output is the input " + Name(name) + ": not written");
  return true;
}

// What a malformed record's message says after the input's name.
std::string DescribeMalformed(const rec::Record& r) {
  using P = rec::Problem;
  const auto u = [](std::uint64_t n) { return std::to_string(n); };
  // Most messages start with this text. It is built before the problem is sorted into those that
  // end the reading of the input and those after which reading goes on.
  const std::string at = "record " + u(r.number) + " at byte " + u(r.offset) + ": " + rec::Describe(r.problem);
  if (rec::Stops(r.problem)) {
    const std::string left = "; " + u(r.left) + " bytes from there not read as records";
    switch (r.problem) {
      case P::BlockPastEnd:
        // Here the offset is that of a block, so the common text, which speaks of a record, is not
        // used.
        return "block at byte " + u(r.offset) + ": " + rec::Describe(r.problem) + " (" + u(r.expected) +
               " bytes announced)";
      case P::HeaderCut: return std::string(rec::Describe(r.problem)) + " (" + u(r.left) + " bytes)";
      case P::SegmentCode: {
        char b[64];
        // r.expected holds two bytes, the higher one first: 0x0405 is printed as " (04 05)".
        std::snprintf(b, sizeof b, " (%02X %02X)", unsigned(r.expected >> 8), unsigned(r.expected & 0xFF));
        return at + b + left;
      }
      case P::LengthBad: return at + " (" + u(r.expected) + ")" + left;
      default: return at + left;
    }
  }
  switch (r.problem) {
    case P::LineTooLong: return at + " (" + u(r.expected) + " bytes)";
    case P::SpannedInV: return at + " (read it with --record-format=VS or VBS)";
    case P::SpannedCut: return at + " (" + u(r.data.size()) + " bytes)";
    case P::SegmentOrphan:
    case P::SpannedTooLong:
    case P::OffsetsPastRecord: return at + " (not decoded)";
    // The remaining problems are about size: the bytes present against the bytes expected, such as
    // "(60 of 80 bytes)".
    default: return at + " (" + u(r.data.size()) + " of " + u(r.expected) + " bytes)";
  }
}

// ---------------------------------------------------------------------------
// A wrong setup, told before it turns into garbage

// Whether the start of a copybook reads as record data, not text: more
// than half of its first KiB is bytes a text file does not hold (controls,
// or bytes above 0x7F that are not UTF-8).
bool LooksLikeData(std::string_view text) {
  // Looks at 1024 bytes at most, so even a large file costs little. EBCDIC letters and digits lie
  // above 0x7F and rarely form valid UTF-8: the digits F1 F2 count as two bad bytes. The EBCDIC
  // blank 0x40 is '@' in ASCII and counts as text.
  const std::size_t n = std::min<std::size_t>(text.size(), 1024);
  std::size_t bad = 0;
  for (std::size_t i = 0; i < n;) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      bad += (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c == 0x7F;
      ++i;
      continue;
    }
    // The length comes from the first byte alone. C0, C1, F5 and above, and stray continuation
    // bytes give 0, because no valid UTF-8 sequence starts with them.
    const std::size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    bool ok = len != 0;
    // Stopping at n means that a character cut off by the end of the sample passes as good and is
    // not held against a real text file.
    for (std::size_t k = 1; ok && k < len && i + k < n; ++k)
      ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (!ok) {
      // A broken sequence costs one byte and moves on by one, so the bytes after it are judged
      // afresh and none is skipped.
      ++bad;
      ++i;
      continue;
    }
    i += len;
  }
  // The share must be above one half: in a full sample 512 bad bytes still pass and 513 do not. An
  // empty text is not data, and the parser is left to judge it.
  return n != 0 && bad * 2 > n;
}

// How the start of a file's records reads as variable-length ones: "" (it
// does not), or the options that read it. A chain of RDWs (the two bytes
// beside the length zero, a length of 5 or more that counts the header)
// must run exactly to the end of a file read whole, or through at least
// `links` headers of a start of one; a chain whose first record is itself a
// chain of RDWs to its end is VB blocks.
std::string VariableOptions(std::span<const unsigned char> b, bool whole, int links) {
  // Big-endian is tried first, so it wins if both readings chain. For a record of 80 bytes the
  // header is 00 50 00 00 in that order and 00 00 50 00 as a little-endian word.
  for (const bool little : {false, true}) {
    auto length = [&](std::size_t at, std::size_t end) -> std::size_t {
      // A zero stands for "no header here". The bounds test comes first, since the four bytes are
      // read right after it.
      if (at + 4 > end) return 0;
      const unsigned len = little ? b[at + 2] | b[at + 3] << 8 : b[at] << 8 | b[at + 1];
      const bool zero = little ? b[at] == 0 && b[at + 1] == 0 : b[at + 2] == 0 && b[at + 3] == 0;
      return zero && len >= 5 ? len : 0;
    };
    // The headers that chain from at to end; -1 when the chain breaks
    // (end reached exactly counts as whole; past it, as cut).
    auto chain = [&](std::size_t at, std::size_t end, bool exact) -> int {
      int n = 0;
      while (at < end) {
        const std::size_t len = length(at, end);
        // Fewer than four bytes left means the sample ended inside a header. That is accepted for
        // the start of a longer file once at least one header was found, but not for a whole file,
        // whose last record must end exactly at the end.
        if (len == 0) return at + 4 > end && !exact && n > 0 ? n : -1;
        at += len;
        ++n;
      }
      return at == end || !exact ? n : -1;
    };
    const int n = chain(0, b.size(), whole);
    // A whole file is believed with a single header because the chain must also hit its end
    // exactly. A partial one has no such proof, so it needs the number of links the caller asks
    // for.
    if (n < 1 || (!whole && n < links)) continue;
    const std::string order = little ? " --rdw=little" : "";
    const std::size_t first = length(0, b.size());
    // Tests the first block from the inside: skip its own 4 bytes and see whether the headers
    // behind them fill it exactly. A block of length 84 holding one record of length 80 does: 4 +
    // 80 = 84.
    if (first <= b.size() && chain(4, first, true) >= 1)
      return "variable blocked records: try --record-format=VB" + order;
    return "variable-length records: try --record-format=V" + order;
  }
  return "";
}

// ---------------------------------------------------------------------------
// A code page of the user's own

// Reads and parses --code-page's FILE into page (whose name is FILE);
// false after saying what is wrong: where, and why.
bool ReadCodePage(const std::string& path, values::CodePage& page, fileio::FileId& id) {
  FileSource f;
  if (path == "-") {
    Message("cannot read code page -: the code page is a file, standard input holds the records");
    return false;
  }
  if (!f.Open(path)) {
    Message("cannot read code page " + path + Why(f.error()));
    return false;
  }
  if (f.folder()) {
    Message("cannot read code page " + path + ": it is a folder");
    return false;
  }
  std::string text;
  unsigned char buf[65536];
  for (;;) {
    const std::ptrdiff_t n = f.ReadFull(buf, sizeof buf);
    if (n < 0) {
      Message("cannot read code page " + path + Why(f.error()));
      return false;
    }
    if (n == 0) break;
    text.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    // Tested after each piece, so a wrong or endless file is given up soon after 1 MiB and is not
    // read into memory whole.
    if (text.size() > (1u << 20)) {
      Message(path + ": not a code page (over 1 MiB)");
      return false;
    }
  }
  // The identity is taken while the file is open, so that Run can later refuse an output that
  // would overwrite the code page.
  id = f.input()->id();
  values::CodePageError err;
  if (!values::ParseCodePage(text, path.c_str(), page, err)) {
    // A line of 0 means that the problem belongs to no single line, and the place is then the path
    // alone.
    Message(path + (err.line ? ":" + std::to_string(err.line) : std::string()) + ": " + err.what);
    return false;
  }
  return true;
}

// --guess: reads the pieces of FILE the guesser asks for (or the start of a
// pipe) and writes the draft copybook.
int GuessLayout(const Settings& s, fileio::FileId stdout_id) {
  namespace guess = trolvane::guess;
  guess::Options o;
  // An unknown name is a usage error with status 2 and is found before the file is opened;
  // failures to read or to guess return 1.
  o.codepage = values::FindCodePage(s.encoding);
  if (!o.codepage) UsageError("--encoding takes " + trolvane::choices::CodePageList() + ", not '" + s.encoding + "'");
  // F without a length: V or VB when the file's headers chain, else F.
  o.format = s.framing.format == rec::Format::V    ? guess::RecordFormat::Variable
             : s.framing.format == rec::Format::VB ? guess::RecordFormat::Blocked
             : s.record_length_set                 ? guess::RecordFormat::Fixed
                                                   : guess::RecordFormat::Any;
  if (s.record_length_set) o.record_length = s.framing.record_length;
  FileSource in;
  if (!OpenSource(in, s.input)) return 1;
  std::uint64_t size = 0;
  // A pipe has no size to ask for, and a failed query is treated alike: 0 tells the guesser that
  // the size is not known.
  if (in.regular()) {
    std::error_code ec;
    size = std::filesystem::file_size(s.input, ec);
    if (ec) size = 0;
  }
  const run::GuessRun g = run::GuessFromSource(in, size, o);
  if (g.read_failed) {
    Message("cannot read " + Name(s.input) + Why(g.error));
    return 1;
  }
  const guess::Result& r = g.result;
  if (!r.ok) {
    Message("cannot guess a layout for " + Name(s.input) + ": " + r.error);
    return 1;
  }
  // These names go into the text of the draft. Where a standard stream is used there is no file
  // name to give, so "FILE" and "draft.cpy" stand in.
  guess::TextOptions t;
  t.data_name = s.input == "-" ? "FILE" : s.input;
  t.copybook_name = s.output.empty() || s.output == "-" ? "draft.cpy" : s.output;
  t.encoding = s.encoding;
  if (StdoutIsInput(s, in, s.input, stdout_id)) return 1;
  Avoid avoid;
  avoid.Add(stdout_id, "standard output");
  // Without a file object of its own the input is standard input, whose identity must be added by
  // hand. Otherwise OpenSink gets the input directly.
  if (!in.input()) avoid.Add(fileio::StandardInputFile(), "the input file");
  run::Sink out;
  if (!OpenSink(out, s.output, in, avoid.ids, avoid.names)) return 1;
  // The draft is complete after both the write and the commit have succeeded. If either fails, the
  // output is aborted and the status is 1.
  if (!out.Write(guess::CopybookText(r, t)) || !out.Commit()) {
    out.Abort();
    WriteFailed(OutputName(s), out.error());
    return 1;
  }
  return 0;
}

int Run(int argc, char** argv) {
  // Taken before any argument is handled or file is opened, so it describes the stream that the
  // caller passed in.
  const fileio::FileId stdout_id = fileio::StandardOutputFile();
  Settings s = ParseArguments(argc, argv);
  if (s.guess) return GuessLayout(s, stdout_id);

  // The copybook, wholly read and laid out before anything is written.
  std::string text;
  fileio::FileId copybook_id;
  {
    FileSource cf;
    if (s.copybook == "-") {
      Message("cannot read copybook -: the copybook is a file, standard input holds the records");
      return 2;
    }
    if (!cf.Open(s.copybook)) {
      Message("cannot read copybook " + s.copybook + Why(cf.error()));
      return 2;
    }
    if (cf.folder()) {
      Message("cannot read copybook " + s.copybook + ": it is a folder");
      return 2;
    }
    // At most one byte past the parser's cap: enough for it to refuse a
    // longer text, and a bound on what an endless file (/dev/zero) can take.
    unsigned char buf[65536];
    while (text.size() <= cb::kMaxTextBytes) {
      // The last request is cut so that the text stops at exactly the cap plus one byte. That
      // extra byte is what the size check after the block recognizes as too long.
      const std::size_t want = std::min(sizeof buf, cb::kMaxTextBytes + 1 - text.size());
      const std::ptrdiff_t n = cf.ReadFull(buf, want);
      if (n < 0) {
        Message("cannot read copybook " + s.copybook + Why(cf.error()));
        return 2;
      }
      if (n == 0) break;
      text.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
    // The file is closed at the end of this block, so its identity is saved now for the comparison
    // with the output.
    copybook_id = cf.input()->id();
  }
  if (text.size() > cb::kMaxTextBytes) {
    Message(s.copybook + ": the copybook is larger than " + std::to_string(cb::kMaxTextBytes >> 20) +
            " MiB; real ones are far smaller");
    return 2;
  }
  // Must come before the parser, which would answer swapped arguments with a syntax error
  // somewhere in binary data.
  if (LooksLikeData(text)) {
    Message(s.copybook + " looks like record data, not a copybook (are the arguments in the right order?)");
    return 2;
  }
  s.parse.default_name = Stem(s.copybook);
  cb::Error err;
  // The layout is shared: the decoder and the segments both get this pointer. A null result is the
  // sign of failure, and err then holds the place and the text.
  const std::shared_ptr<const cb::Layout> layout = cb::Layout::Parse(text, s.parse, err);
  // Errors and warnings name their place: COPYBOOK:LINE:COLUMN: (LINE 0: the whole text).
  auto place = [&](int line, int column) {
    std::string where = s.copybook + ":";
    if (line > 0) where += std::to_string(line) + ":" + std::to_string(column) + ":";
    return where + " ";
  };
  if (!layout) {
    // Written without the program's name, unlike Message, so that the line begins with the place
    // in the copybook.
    const std::string line = place(err.line, err.column) + err.message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 2;
  }
  for (const cb::Warning& w : layout->warnings()) {
    const std::string line = place(w.line, w.column) + "warning: " + w.message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  // Ends before the code page is looked up and before any input is opened, so the layout can be
  // printed with no data file at hand.
  if (s.layout) return PrintAll(layout->Describe()) ? 0 : 1;
  if (const std::string why = cb::GroupTextProblem(*layout, s.decode.group_text); !why.empty())
    UsageError("--group-text: " + why);

  values::CodePage own_page;  // --code-page's, alive as long as the decoder
  fileio::FileId code_page_id;
  if (!s.code_page.empty()) {
    if (!ReadCodePage(s.code_page, own_page, code_page_id)) return 2;
    s.decode.codepage = &own_page;
  } else {
    s.decode.codepage = values::FindCodePage(s.encoding);
    if (!s.decode.codepage)
      UsageError("--encoding takes " + trolvane::choices::CodePageList() + ", not '" + s.encoding + "'");
  }
  // Has to follow the choice of the code page, which it passes on, and to come before anything
  // uses framing.record_length.
  SetFraming(s, *layout);
  if (!s.as_text.empty()) {
    std::string unknown;
    // The results are positions in the list of columns, and that list depends on whether fillers
    // are kept. The same flag must therefore be used for this search, for the list below and for
    // the decoder.
    if (!layout->FindColumns(s.as_text, s.decode.fillers, s.decode.as_text, unknown))
      UsageError("--as-text: the layout has no field " + unknown);
    const std::vector<cb::Column> cols = layout->Columns(s.decode.fillers);
    // Text and national fields pass without effect on their kind, as they are text already. Other
    // fields must be ones DigitsAsText accepts, so a binary field, say, is refused by name.
    for (std::uint32_t c : s.decode.as_text)
      if (!cb::DigitsAsText(cols[c]) && cols[c].kind != cb::Kind::Text && cols[c].kind != cb::Kind::National)
        UsageError("--as-text: " + cols[c].name + " is not a zoned or packed decimal field without P scaling");
  }
  const cb::Decoder decoder(layout, s.decode);
  std::unique_ptr<run::Segments> segments;
  if (!s.segments.field.empty()) {
    run::SegmentError e;
    // The segments are built from the copybook's text itself, so the text and the same parse
    // options are handed over, and other 01 records are read by the same rules.
    s.segments.text = text;
    s.segments.parse = s.parse;
    segments = run::Segments::Make(layout, s.decode, s.segments, e);
    using W = run::SegmentError::Option;
    if (e.option == W::Field) UsageError("--segment-field " + e.text);
    if (e.option == W::Segment) UsageError("--segment " + e.text);
    if (e.option == W::Only) UsageError("--segment-only: " + e.text);
    // --as-text's fields are places in one 01 record's columns, which in
    // another 01 record are other fields.
    if (!segments->column_names().empty() && !s.decode.as_text.empty())
      UsageError("--as-text names the fields of one 01 record, not of the several that --segment reads by");
    // 01 records as kinds: F records are the longest one's length.
    if ((s.framing.format == rec::Format::F || s.framing.format == rec::Format::L) && !s.record_length_set &&
        s.length_field.empty())
      s.framing.record_length = std::max(s.framing.record_length, segments->record_length());
  }
  const std::uint32_t layout_length = layout->record_length();
  if (s.record_length_set && s.framing.record_length != layout_length) {
    const std::uint32_t n = s.framing.record_length;
    // The lengths are unsigned, so the smaller is subtracted from the larger. With a layout of 100
    // bytes and --record-length=80 the warning says that each record is cut by 20 bytes.
    const std::uint32_t by = n > layout_length ? n - layout_length : layout_length - n;
    Message("warning: the layout is " + std::to_string(layout_length) + " bytes; --record-length=" +
            std::to_string(n) + (n < layout_length ? " cuts each record by " : " pads each record by ") +
            std::to_string(by) + (by == 1 ? " byte" : " bytes") + (n < layout_length ? "" : " (not decoded)"));
  }

  // The CSV columns' names: the layout's, or with 01 records as kinds all of theirs.
  std::vector<std::string> column_names;
  if (segments && !segments->column_names().empty()) {
    column_names = segments->column_names();
  } else {
    for (const cb::Column& c : decoder.columns()) column_names.push_back(c.name);
  }

  // Every input is opened before the output, which must be none of them.
  std::vector<std::unique_ptr<FileSource>> ins;
  // The sources stay open for the whole run, so a missing last file is found before the first
  // record is written. The check against standard output is made for each of them.
  for (const std::string& name : s.inputs) {
    ins.push_back(std::make_unique<FileSource>());
    if (!OpenSource(*ins.back(), name)) return 1;
    if (StdoutIsInput(s, *ins.back(), name, stdout_id)) return 1;
  }
  // The records' bytes of a lone regular file, for the hints below (0: not known).
  std::uint64_t data_size = 0;
  if (ins.size() == 1 && ins[0]->regular()) {
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(s.inputs[0], ec);
    // The bytes of header and footer are no records. If they take up the whole file or more,
    // data_size stays 0, which also avoids a wrap of the unsigned difference and switches the
    // hints off.
    const std::uint64_t skip = s.framing.skip_header + s.framing.skip_footer;
    if (!ec && size > skip) data_size = size - skip;
  }
  if (s.variable_occurs) {
    // The function refers to the decoder and does not own it. That holds because both live until
    // Run returns.
    s.framing.length_of = [&decoder](std::span<const std::uint8_t> head) { return decoder.RecordLength(head); };
  } else if (s.framing.format == rec::Format::F && s.length_field.empty() && !segments && data_size != 0) {
    // Variable-length records read as fixed ones decode into garbage.
    std::vector<unsigned char> start(static_cast<std::size_t>(std::min<std::uint64_t>(data_size, 64 * 1024)));
    // ReadAt, not ReadUpTo: on Windows a read at an offset moves the file
    // pointer, which ReadAt puts back for the run's reads after it.
    if (ins[0]->input()->ReadAt(s.framing.skip_header, start.data(), start.size())) {
      // A size that divides evenly into records speaks for fixed length, so 4 linked headers are
      // asked for before the hint contradicts it; otherwise 2 are enough. The outcome is a
      // message, and the run goes on as the options say.
      const bool fits = data_size % s.framing.record_length == 0;
      const std::string v = VariableOptions(start, start.size() == data_size, fits ? 4 : 2);
      if (!v.empty()) Message("hint: " + Name(s.inputs[0]) + " looks like " + v);
    }
  }
  Avoid avoid;
  avoid.Add(stdout_id, "standard output");
  // The first input is left out here when it has a file object, because OpenSink receives it
  // separately. Inputs after it are added by identity, and standard input by its own.
  for (std::size_t i = 0; i < ins.size(); ++i) {
    if (!ins[i]->input())
      avoid.Add(fileio::StandardInputFile(), "the input file");
    else if (i > 0)
      avoid.Add(ins[i]->id(), "the input file");
  }
  avoid.Add(copybook_id, "the copybook " + s.copybook);
  avoid.Add(code_page_id, "the code page " + s.code_page);
  run::Sink out;
  if (!OpenSink(out, s.output, *ins[0], avoid.ids, avoid.names)) return 1;

  std::string head;
  if (s.header) {
    if (s.file_column_set && s.decode.format == cb::Format::Csv) head = run::CsvField(s.file_column) + ",";
    if (s.decode.format == cb::Format::Csv && segments && !segments->column_names().empty()) {
      for (std::size_t i = 0; i < column_names.size(); ++i)
        head += (i ? "," : "") + run::CsvField(column_names[i]);
      head += '\n';
    } else {
      decoder.Header(head);
    }
  }
  // A failure is remembered and not told yet, so that it is reported in one place together with a
  // write failure of the records or of the commit.
  bool io_failed = !out.Write(head);

  // The state that the three hooks share. They are lambdas without captures and get a pointer to
  // this object as user, so it must live through every call of DecodeRecords.
  struct Told {
    std::string input_name;
    Progress progress;
    std::uint64_t bytes = 0, records = 0;  // of the inputs before this one
    std::uint64_t malformed = 0;
    std::string fixed_hint;  // told after a V or VB run's first record fails
    std::uint64_t odd_rdw = 0;
  } told{"", Progress(s.progress), 0, 0, 0, "", 0};
  if ((s.framing.format == rec::Format::V || s.framing.format == rec::Format::VB) && data_size != 0 &&
      layout_length != 0 && data_size % layout_length == 0)
    told.fixed_hint = "hint: " + Name(s.inputs[0]) + " looks like fixed-length records of " +
                      std::to_string(layout_length) + " bytes: try --record-format=F";
  run::Hooks hooks;
  hooks.user = &told;
  hooks.malformed = [](void* user, const rec::Record& r) {
    Told& t = *static_cast<Told*>(user);
    if (++t.malformed <= kToldMalformed) Message(t.input_name + ": " + DescribeMalformed(r));
    // Waits for the first record to fail: a wrong format tends to break at once, while a later
    // failure is more likely damage in the data.
    if (r.number == 1 && !t.fixed_hint.empty()) Message(t.fixed_hint);
  };
  hooks.progress = [](void* user, std::uint64_t bytes, std::uint64_t records) {
    Told& t = *static_cast<Told*>(user);
    // The pipeline counts within one input, so the totals of the inputs before it are added and
    // the display does not fall back at each new file.
    t.progress.Update(t.bytes + bytes, t.records + records, false);
  };
  hooks.odd_rdw = [](void* user, const rec::Record& r) {  // told once an input
    Told& t = *static_cast<Told*>(user);
    if (t.odd_rdw++ == 0)
      Message(t.input_name + ": record " + std::to_string(r.number) + " at byte " + std::to_string(r.offset) +
              ": the RDW's bytes 2-3 are not zero; read as a plain RDW (and so are any others)");
  };
  run::TextStage stage(decoder, out);
  stage.SetSegments(segments.get());
  std::unique_ptr<run::TreeStage> tree;
  if (!s.parents.empty()) {
    run::SegmentError e;
    // The dereference relies on ParseArguments, which refuses --segment-parent without --segment
    // and --segment without --segment-field; segments is therefore set here.
    tree = run::TreeStage::Make(*segments, s.segments, s.parents, out, e);
    if (!tree) UsageError("--segment-parent " + e.text);
  }
  // One of the two stages takes the records: the tree stage when parents were given, else the text
  // stage. The cast gives both branches one type.
  run::Stage& active = tree ? static_cast<run::Stage&>(*tree) : stage;

  // Each input framed on its own, one after the other into the one output.
  std::uint64_t malformed = 0, orphans = 0, invalid = 0, invalid_records = 0, records_read = 0;
  std::uint64_t invalid_zoned = 0, lenient_would_read = 0;
  std::vector<std::string> invalid_lines;  // told once the output is whole
  std::string failure;                     // what ended the run
  for (std::size_t i = 0; i < ins.size() && failure.empty(); ++i) {
    const std::string& name = s.inputs[i];
    told.input_name = Name(name);
    told.malformed = 0;
    told.odd_rdw = 0;
    if (i > 0) told.fixed_hint.clear();  // (about the first file, the one measured)
    run::DecompressingSource in(*ins[i], s.compression == trolvane::choices::CompressionMode::Auto);
    // The decoders read a lone regular F file themselves; several inputs
    // are each read by the one reader, as compressed ones are.
    in.SetPositional(ins.size() == 1);
    const bool compressed = in.Detect() != run::Compression::None;
    // --threads N asks for N whatever the input; else by the input's size
    // (a compressed one counted as four times as much).
    unsigned threads = s.threads;
    // A compressed file of 3 MiB is counted as 12 MiB. An input that is not a regular file, or
    // whose size cannot be read, counts as 0.
    if (threads == 0) {
      std::error_code ec;
      const std::uintmax_t size = ins[i]->regular() ? std::filesystem::file_size(name, ec) : 0;
      threads = run::DefaultThreads(ec ? 0 : compressed ? 4 * size : size);
    }
    // Set again for each input, since the column's value is that input's name as it was given.
    if (s.file_column_set) {
      stage.SetFileColumn(s.file_column, name, s.decode.format);
      if (tree) tree->SetFileColumn(s.file_column, name);
    }
    const run::Result res = run::DecodeRecords(in, s.framing, threads, active, hooks);
    if (tree && !res.stopped && !res.read_failed && !res.out_of_memory) tree->Finish();  // no tree spans two inputs
    // Added after the run over this input, because the progress hook adds these totals to the
    // current input's own counts; any earlier and they would be counted twice.
    told.bytes += res.bytes;
    told.records += res.records;
    malformed += res.malformed;
    invalid += res.invalid;
    invalid_records += res.invalid_records;
    records_read += res.records;
    invalid_zoned += res.invalid_zoned;
    lenient_would_read += res.lenient_would_read;
    // The order sets which cause is told when several apply: memory first, then the tree's own
    // error, then the read. The decompressor's explanation is preferred to the system's error text
    // when there is one.
    if (res.out_of_memory) {
      failure = "out of memory";
    } else if (tree && !tree->error().empty()) {
      failure = told.input_name + ": " + tree->error();
    } else if (res.read_failed) {
      const std::string why = in.problem();
      failure = "cannot read " + told.input_name + (why.empty() ? Why(res.read_error) : ": " + why);
    }
    if (!failure.empty()) break;
    if (res.malformed > kToldMalformed)
      Message(told.input_name + ": " + std::to_string(res.malformed - kToldMalformed) +
              " more malformed records not told");
    // Collected and told after the commit, so a run that fails does not also talk about fields of
    // an output that is not there. The input's name is put in front when there are several.
    if (res.invalid > 0) {
      std::string line = (ins.size() > 1 ? told.input_name + ": " : std::string()) + std::to_string(res.invalid) +
                         (res.invalid == 1 ? " field holds" : " fields hold") + " invalid data (empty in CSV, null in JSON):";
      // named holds pairs of a record number and a column position, possibly fewer than there are
      // invalid fields; the dots then say that the list goes on. A position outside the names
      // prints "?" and is not used as an index.
      for (std::size_t k = 0; k < res.named.size(); ++k)
        line += (k ? ", record " : " record ") + std::to_string(res.named[k].first) + " " +
                (res.named[k].second < column_names.size() ? column_names[res.named[k].second] : std::string("?"));
      if (res.invalid > res.named.size()) line += ", ...";
      invalid_lines.push_back(line);
    }
    // Told and cleared for each input, so that record numbers and offsets appear under the name of
    // the file they belong to. The total is kept for the summary.
    if (tree) {  // the first orphans of this input
      for (const auto& o : tree->orphans())
        Message(told.input_name + ": record " + std::to_string(o.number) + " at byte " + std::to_string(o.offset) +
                ": a record of " + o.child + " with no " + o.parent + " record before it (left out)");
      orphans += tree->orphan_count();
      tree->ClearOrphans();
    }
    if (res.stopped) break;  // the output could not be written
  }
  // Called on every way out of the loop, so the progress line is ended before the failure or the
  // summary is written.
  told.progress.Update(told.bytes, told.records, true);
  io_failed = io_failed || stage.write_failed() || (tree && tree->write_failed());

  // A read failure takes precedence over a write failure. The output is aborted and not committed,
  // even if earlier inputs were decoded in full.
  if (!failure.empty()) {
    out.Abort();
    Message(failure);
    return 1;
  }
  if (io_failed || !out.Commit()) {
    out.Abort();
    WriteFailed(OutputName(s), out.error());
    return 1;
  }
  for (const std::string& line : invalid_lines) Message(line);
  // Suggests the option when it would help with more than half of the invalid zoned fields: with
  // 10 of them, 6 readable ones bring the message (12 > 10) and 5 do not.
  if (invalid_zoned > 0 && 2 * lenient_would_read > invalid_zoned)
    Message(std::to_string(lenient_would_read) + " of them would read under --numbers=lenient");
  // Again more than half: 60 of 100 records bring the warning, 50 do not. With that many, a wrong
  // setup is likelier than bad data.
  if (invalid_records * 2 > records_read)
    Message("warning: " + std::to_string(invalid_records) + " of " + std::to_string(records_read) +
            " records hold invalid data: check the record length, the code page (--encoding) and "
            "that the copybook is the file's");
  if (orphans)
    Message(std::to_string(orphans) + (orphans == 1 ? " record with no parent record before it"
                                                    : " records with no parent record before them") +
            " left out (--segment-parent)");
  // The counts come from the stage that took the records; the other one has seen none.
  const run::SegmentCounts& kinds = tree ? tree->segment_counts() : stage.segment_counts();
  const auto records = [](std::uint64_t n) { return std::to_string(n) + (n == 1 ? " record" : " records"); };
  for (const auto& [value, n] : kinds.unknown)
    Message(records(n) + " of segment '" + value + "' with no --segment (the shared fields read)");
  if (kinds.unknown_other)
    Message(records(kinds.unknown_other) + " of further segments with no --segment (the shared fields read)");
  if (kinds.invalid)
    Message(records(kinds.invalid) + " whose --segment-field holds no valid value (the shared fields read)");
  if (kinds.skipped) Message(records(kinds.skipped) + " of other segments left out (--segment-only)");
  // --strict: invalid data, records with no parent and records of no --segment fail the run too.
  const bool unmapped = kinds.unknown_other || kinds.invalid || !kinds.unknown.empty();
  // Malformed records give status 1 with or without --strict. Records left out by --segment-only
  // are not part of unmapped, because the user asked for that, so they do not fail a strict run.
  return malformed || (s.strict && (invalid > 0 || orphans > 0 || unmapped)) ? 1 : 0;
}

}  // namespace

namespace trolvane::app {

int CopybookCommand(int argc, char** argv, bool stdout_closed) {
  // Must be set before Run, since --help already prints through PrintAll, which reads it.
  g_stdout_closed = stdout_closed;
  BinaryStandardStreams();
  // Every status leaves through here, either returned by Run or carried by Exit, so the caller
  // decides how the process ends. Running out of memory counts as a failed run with status 1, not
  // as a usage error.
  try {
    return Run(argc, argv);
  } catch (const Exit& e) {
    return e.status;
  } catch (const std::bad_alloc&) {
    Message("out of memory");
    return 1;
  }
}

}  // namespace trolvane::app
