// trolvane-copybook: decodes mainframe records laid out by a COBOL copybook
// into CSV or JSON lines.
//
//   trolvane-copybook [OPTIONS] COPYBOOK [FILE]
//
// Messages go to standard error. Exit status: 0 when every record was read
// (invalid field data included, as reported); 1 after an I/O failure or a
// malformed record; 2 for a usage or copybook error.
//
// The input is read in blocks, framed into records in the main thread, and
// each block's records decoded into the block's own output; with several
// threads, workers decode blocks while the main thread reads the next ones
// and writes finished ones, in input order.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "fileio.h"
#include "workers.h"
#include "trolvane/copybook.h"
#include "trolvane/guess.h"
#include "trolvane/records.h"
#include "trolvane/values.h"

namespace {

namespace cb = trolvane::copybook;
namespace rec = trolvane::records;
namespace values = trolvane::values;
namespace fileio = trolvane::fileio;

constexpr const char* kProgram = "trolvane-copybook";
constexpr const char* kVersion = "1.6.0";
constexpr std::size_t kBlock = 256 * 1024;  // input bytes per block
// Caps only the number chosen by default; an explicit --threads may go up to 256.
constexpr unsigned kMaxThreads = 8;
// A regular file below this size is decoded in one thread.
constexpr std::uint64_t kThreadedFrom = 8u * 1024 * 1024;
// Applied twice: each slot keeps at most this many, and the pipeline keeps at most this many of
// those.
constexpr int kNamedInvalid = 5;   // invalid fields named at the end
constexpr int kToldMalformed = 10; // malformed records told one by one

// The line is built whole and handed over in one write, and flushed at once so it is out even if
// the run ends right after.
void Message(const std::string& text) {
  std::string line = std::string(kProgram) + ": " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Leaves through std::exit, which does not destroy the locals of main. It may therefore be called
// only while no output is open and no thread runs; every call here comes before the Sink is opened
// and the Pipeline is built.
[[noreturn]] void UsageError(const std::string& text) {
  Message(text + " (see --help)");
  std::exit(2);
}

// The defaults and limits told here are plain text. They are really set in Settings, Apply and
// DefaultThreads, so a change there has to be repeated here.
const char* const kHelp =
    "Usage: trolvane-copybook [OPTIONS] COPYBOOK [FILE]\n"
    "   or: trolvane-copybook --guess [--record-length=N] [--encoding=NAME]\n"
    "                         [--record-format=F|V] [-o DRAFT] FILE\n"
    "Decode the records of FILE (standard input when absent or -), laid out by the\n"
    "COBOL copybook COPYBOOK, into CSV or JSON lines (UTF-8, LF line ends).\n"
    "With --guess, write a draft copybook for FILE guessed from its data alone.\n"
    "\n"
    "Output:\n"
    "  -o, --output=OUTPUT       write to OUTPUT instead of standard output\n"
    "      --format=csv|jsonl    CSV with a header row (default), or one JSON object a line\n"
    "      --fillers             keep FILLER items (FILLER_1, FILLER_2, ...)\n"
    "      --layout              print the computed layout and exit\n"
    "      --guess               write a draft copybook guessed from FILE's data\n"
    "      --progress            show bytes, records and rate on standard error\n"
    "Records:\n"
    "      --record-format=F|V|VB  fixed length (default), variable with RDWs,\n"
    "                            variable blocked (BDWs and RDWs)\n"
    "      --record-length=N     F: bytes per record (default: the layout's size)\n"
    "      --rdw=big|little      V, VB: length in bytes 0-1 big-endian (default), or\n"
    "                            the header as one little-endian 32-bit word\n"
    "      --rdw-adjust=N        V, VB: add N to every RDW length (+4 when the lengths\n"
    "                            leave out the 4 header bytes)\n"
    "      --skip-header=N       N bytes at the start of FILE are not records\n"
    "      --skip-footer=N       N bytes at the end of FILE are not records\n"
    "Copybook:\n"
    "      --record=NAME         the 01-level record to use (default: the first)\n"
    "      --source-format=fixed|free  (default: detected)\n"
    "      --binary-size=2-4-8|1-2-4-8  COMP sizes (default 2-4-8; 1-2-4-8: byte storage)\n"
    "Values:\n"
    "      --encoding=NAME       code page of text and zoned fields: cp037 (default),\n"
    "                            cp1047, cp500, cp273, cp277, cp278, cp280, cp284, cp285,\n"
    "                            cp297, cp871, cp1140 ... cp1149, ascii\n"
    "      --float=hfp|ieee      COMP-1/COMP-2: hexadecimal float (default) or IEEE 754\n"
    "      --trim=right|both|none  blanks removed from text fields (default right)\n"
    "Other:\n"
    "      --threads=N           decode with N threads (default: the cores available,\n"
    "                            at most 8, for files of 8 MiB and more; else one)\n"
    "  -h, --help                show this help and exit\n"
    "      --version             show the version and exit\n"
    "\n"
    "Exit status: 0 when every record was read (invalid field data is reported on\n"
    "standard error, and its fields are empty or null), 1 after an I/O failure or a\n"
    "malformed record, 2 for a usage or copybook error.\n";

// ---------------------------------------------------------------------------
// Arguments

struct Settings {
  // Filled by ParseArguments through Apply. main completes it later with what needs the copybook
  // or a lookup: the default record name, the code page and, for format F, the record length.
  std::string copybook;
  std::string input = "-";
  std::string output;  // empty: standard output
  cb::ParseOptions parse;
  cb::DecodeOptions decode;
  std::string encoding = "cp037";
  rec::Options framing;
  // Set when the option was given, whatever its value, so that an explicit default can be told
  // from no option. ParseArguments uses them to refuse combinations that have no effect, and main
  // to decide whether the layout supplies the record length.
  bool record_length_set = false, rdw_set = false, rdw_adjust_set = false;
  bool layout = false;
  bool guess = false;
  bool progress = false;
  unsigned threads = 0;  // 0: from the cores
};

enum class Opt {
  Output, Format, Fillers, Layout, Progress, RecordFormat, RecordLength, Rdw, RdwAdjust,
  SkipHeader, SkipFooter, Record, SourceFormat, BinarySize, Encoding, Float, Trim, Threads,
  Help, Version, Guess,
};

// One row of the option table. The name is stored without its dashes, and takes_value decides
// whether the parser may consume the next argument.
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
    {"encoding", 0, true, Opt::Encoding},
    {"float", 0, true, Opt::Float},
    {"trim", 0, true, Opt::Trim},
    {"threads", 0, true, Opt::Threads},
    {"help", 'h', false, Opt::Help},
    {"version", 0, false, Opt::Version},
};

// A decimal number in [lo, hi], or a usage error naming the option.
std::int64_t Number(const std::string& opt, const std::string& v, std::int64_t lo, std::int64_t hi) {
  // Accepts one optional sign and then decimal digits only: no blanks, no hex, no suffix such as
  // K. "+4" gives 4 and "-4" gives -4, while a lone "-" leaves i at the end of the string and is
  // refused as no number.
  std::size_t i = 0;
  bool neg = false;
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) neg = v[i++] == '-';
  if (i == v.size()) UsageError("--" + opt + " needs a number, not '" + v + "'");
  std::uint64_t n = 0;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') UsageError("--" + opt + " needs a number, not '" + v + "'");
    n = n * 10 + static_cast<unsigned>(v[i] - '0');
    if (n > (std::uint64_t(1) << 62)) UsageError("--" + opt + " " + v + " is out of range");
  }
  const std::int64_t x = neg ? -static_cast<std::int64_t>(n) : static_cast<std::int64_t>(n);
  // Both limits are inclusive. "--threads 0" reaches this point as 0, lies below 1 and is refused
  // with "out of range (1 to 256)".
  if (x < lo || x > hi)
    UsageError("--" + opt + " " + v + " is out of range (" + std::to_string(lo) + " to " +
               std::to_string(hi) + ")");
  return x;
}

// The index of v among choices, or a usage error listing them.
int Choice(const std::string& opt, const std::string& v, std::initializer_list<const char*> choices) {
  // Matching is exact and case-sensitive. The list for the message is built while searching, so it
  // is complete by the time no choice has matched. UsageError does not return, so no value is
  // needed after it.
  int i = 0;
  std::string list;
  for (const char* c : choices) {
    if (v == c) return i;
    list += (i ? ", " : "") + std::string(c);
    ++i;
  }
  UsageError("--" + opt + " takes " + list + ", not '" + v + "'");
}

// Stores one option; the parser has already checked that a value is there or absent as the table
// says. A repeated option overwrites its earlier value, so the last one wins. Checks that involve
// two options wait until ParseArguments has seen every argument.
void Apply(Settings& s, const OptSpec& o, const std::string& v) {
  const std::string name = o.name;
  switch (o.id) {
    case Opt::Output: s.output = v; break;
    case Opt::Format:
      // Choice gives 0 for the first name and 1 for the second, so the true branch of these
      // conditionals belongs to the second name: "jsonl" gives 1 and so Jsonl.
      s.decode.format = Choice(name, v, {"csv", "jsonl"}) ? cb::Format::Jsonl : cb::Format::Csv;
      break;
    case Opt::Fillers: s.decode.fillers = true; break;
    case Opt::Layout: s.layout = true; break;
    case Opt::Guess: s.guess = true; break;
    case Opt::Progress: s.progress = true; break;
    case Opt::RecordFormat:
      // The index is cast straight to the enum, so the order F, V, VB here must stay the order of
      // the enumerators in rec::Format.
      s.framing.format = static_cast<rec::Format>(Choice(name, v, {"F", "V", "VB"}));
      break;
    case Opt::RecordLength:
      s.framing.record_length = static_cast<std::uint32_t>(Number(name, v, 1, 0x7FFFFFFF));
      s.record_length_set = true;
      break;
    case Opt::Rdw:
      s.framing.rdw = Choice(name, v, {"big", "little"}) ? rec::ByteOrder::Little : rec::ByteOrder::Big;
      s.rdw_set = true;
      break;
    case Opt::RdwAdjust:
      s.framing.rdw_adjust = static_cast<std::int32_t>(Number(name, v, -65535, 65535));
      s.rdw_adjust_set = true;
      break;
    case Opt::SkipHeader: s.framing.skip_header = Number(name, v, 0, INT64_MAX >> 2); break;
    case Opt::SkipFooter:
      s.framing.skip_footer = Number(name, v, 0, 1 << 30);  // held in memory
      break;
    case Opt::Record: s.parse.record = v; break;
    case Opt::SourceFormat:
      s.parse.source_format = Choice(name, v, {"fixed", "free"}) ? cb::SourceFormat::Free
                                                                  : cb::SourceFormat::Fixed;
      break;
    case Opt::BinarySize:
      s.parse.binary_size = Choice(name, v, {"2-4-8", "1-2-4-8"}) ? cb::BinarySize::Bytes
                                                                   : cb::BinarySize::Standard;
      break;
    case Opt::Encoding: s.encoding = v; break;
    case Opt::Float:
      s.decode.float_format = Choice(name, v, {"hfp", "ieee"}) ? values::FloatFormat::Ieee
                                                                : values::FloatFormat::Hfp;
      break;
    case Opt::Trim: {
      // Kept in the same order as the names on the next line, as the index from Choice selects the
      // entry: "both" gives 1 and so Trim::Both.
      static const values::Trim trims[] = {values::Trim::Right, values::Trim::Both, values::Trim::None};
      s.decode.trim = trims[Choice(name, v, {"right", "both", "none"})];
      break;
    }
    case Opt::Threads: s.threads = static_cast<unsigned>(Number(name, v, 1, 256)); break;
    case Opt::Help:
      // Help and version act as soon as they are parsed, so mistakes in later arguments go
      // unreported, while an earlier mistake has already ended the run with 2. The flush comes
      // before the status is chosen, because a full disk may show only then.
      std::fputs(kHelp, stdout);
      std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1);
    case Opt::Version:
      std::printf("%s %s\n", kProgram, kVersion);
      std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1);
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
    // A lone "-" and an empty argument count as operands, so past this test the argument has at
    // least two characters and a[1] can be looked at.
    if (options_done || a == "-" || a.empty() || a[0] != '-') {
      operands.push_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    // The key is what lies between the dashes and the first "=", so a value may itself contain
    // "=": "--output=a=b" gives key "output" and value "a=b".
    if (a[1] == '-') {
      const std::size_t eq = a.find('=');
      const std::string key = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const OptSpec* found = nullptr;
      int prefixed = 0;
      for (const OptSpec& o : kOptions) {
        // An exact name ends the search and resets the count. Without this "--record" would be
        // ambiguous, as it is also the start of record-format and record-length. "--rec" fits all
        // three and is refused; "--out" fits only output and is taken.
        if (key == o.name) {
          found = &o;
          prefixed = 1;
          break;
        }
        if (!key.empty() && std::string_view(o.name).substr(0, key.size()) == key) {
          found = &o;
          ++prefixed;
        }
      }
      if (!found) UsageError("unknown option '--" + key + "'");
      if (prefixed > 1) UsageError("option '--" + key + "' is ambiguous");
      std::string value;
      if (found->takes_value) {
        if (eq != std::string::npos) {
          value = a.substr(eq + 1);
        } else if (i + 1 < argc) {
          // The next argument is taken whatever it looks like, so "-o --layout" names an output
          // file "--layout" rather than asking for the layout.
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
    // Goes through bundled letters until one takes a value; that one consumes the rest of the
    // argument, or the next argument if nothing is left, and ends the loop. "-oout.csv" gives the
    // value "out.csv".
    for (std::size_t j = 1; j < a.size(); ++j) {
      const OptSpec* found = nullptr;
      for (const OptSpec& o : kOptions)
        if (o.short_name == a[j]) found = &o;
      if (!found) UsageError("unknown option '-" + std::string(1, a[j]) + "'");
      if (!found->takes_value) {
        Apply(s, *found, "");
        continue;
      }
      std::string value;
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
  // Guess mode returns before the checks below, so it needs no copybook operand and the framing
  // options are not tested against each other.
  if (s.guess) {  // the one operand is the data file
    if (operands.empty()) UsageError("--guess needs the data FILE");
    if (operands.size() > 1) UsageError("--guess takes one FILE, no copybook: '" + operands[1] + "'");
    s.input = operands[0];
    return s;
  }
  if (operands.empty()) UsageError("no COPYBOOK given");
  if (operands.size() > 2) UsageError("too many arguments: '" + operands[2] + "'");
  s.copybook = operands[0];
  if (operands.size() == 2) s.input = operands[1];
  // Runs after all arguments are known, so the order of the options does not matter: --rdw may
  // stand before the --record-format it depends on.
  if (s.framing.format == rec::Format::F && (s.rdw_set || s.rdw_adjust_set))
    UsageError(std::string(s.rdw_set ? "--rdw" : "--rdw-adjust") + " applies to --record-format V and VB");
  if (s.framing.format != rec::Format::F && s.record_length_set)
    UsageError("--record-length applies to --record-format F");
  return s;
}

// The copybook file's name without folders and without its last extension.
std::string Stem(const std::string& path) {
  // Both separators are looked for on every system. "dir/CUST.cpy" gives "CUST" and "a.b.cpy"
  // gives "a.b"; ".cpy" keeps its leading dot and stays whole; "dir/" leaves nothing and gives
  // "RECORD".
  std::size_t from = path.find_last_of("/\\");
  from = from == std::string::npos ? 0 : from + 1;
  std::string name = path.substr(from);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name.empty() ? "RECORD" : name;
}

// ---------------------------------------------------------------------------
// Input and output

// The output and the messages end lines with LF alone on every system.
void BinaryStandardStreams() {
#ifdef _WIN32
  // Text mode would also damage the input: the C runtime turns CR LF into LF and takes byte 0x1A
  // for the end of the file, both of which may occur inside binary records. This has to happen
  // before the first read or write.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
}

// The input: a file through the file layer, or standard input.
class Source {
 public:
  // For "-" file_ stays empty, and an empty file_ is what makes the other methods work on standard
  // input. Opening a folder may succeed here, which is why callers ask folder() afterwards.
  bool Open(const std::string& name) {
    if (name == "-") return true;
    file_.emplace();
    return file_->Open(name.c_str());
  }
  bool folder() const { return file_ && file_->folder(); }
  // Null for standard input, so callers must test it before use. The pointer is valid as long as
  // this Source lives.
  const fileio::Input* input() const { return file_ ? &*file_ : nullptr; }
  // The file's size when it is a regular file, else 0.
  bool regular() const { return file_ && file_->regular(); }
  // Fills buf as far as the input goes; the count read, or -1 on error.
  std::ptrdiff_t ReadFull(unsigned char* buf, std::size_t n) {
    // Goes on after short reads, as pipes often give less than asked. A count below n therefore
    // means the end of the input, and 0 means that nothing was left. On an error the bytes
    // gathered by this call are given up with it.
    std::size_t got = 0;
    while (got < n) {
      std::ptrdiff_t r;
      if (file_) {
        r = file_->Read(buf + got, n - got);
      } else {
        r = static_cast<std::ptrdiff_t>(std::fread(buf + got, 1, n - got, stdin));
        if (r == 0 && std::ferror(stdin)) r = -1;
      }
      if (r < 0) return -1;
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    return static_cast<std::ptrdiff_t>(got);
  }

 private:
  std::optional<fileio::Input> file_;
};

// Opens the input named on the command line, saying why when it cannot.
bool OpenSource(Source& in, const std::string& name) {
  if (!in.Open(name)) {
    Message("cannot open " + name);
    return false;
  }
  if (in.folder()) {
    Message("cannot read " + name + ": it is a folder");
    return false;
  }
  return true;
}

// The output: a file through the file layer, or standard output.
class Sink {
 public:
  bool Open(const std::string& name, const Source& in, fileio::FileId stdout_id) {
    if (name.empty() || name == "-") return true;
    // The file layer is told both the input and the file behind standard output, so that it can
    // compare the new output with them.
    file_.emplace();
    fileio::OutputOptions o;
    o.input = in.input();
    o.avoid = stdout_id;
    return file_->Open(name.c_str(), o);
  }
  bool Write(std::string_view data) {
    // A failure is remembered: after it nothing more is written and each further call returns
    // false, even for empty data. This keeps an output with a hole in the middle from being
    // committed.
    if (failed_ || data.empty()) return !failed_;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    if (file_)
      failed_ = !file_->Write(p, data.size());
    else
      failed_ = std::fwrite(p, 1, data.size(), stdout) != data.size();
    return !failed_;
  }
  // Publishes the output; false when it could not be written whole.
  bool Commit() {
    if (file_) return !failed_ ? file_->Commit() : (file_->Abort(), false);
    // fwrite may only have filled the stdio buffer, so a full disk or a closed pipe can first show
    // in this flush. Success may not be reported before it.
    return !failed_ && std::fflush(stdout) == 0 && !std::ferror(stdout);
  }
  void Abort() {
    // Only a file can be withdrawn; what has gone to standard output stays there.
    if (file_) file_->Abort();
  }

 private:
  std::optional<fileio::Output> file_;
  bool failed_ = false;
};

// ---------------------------------------------------------------------------
// Decoding

// One block of input and what its records became.
struct Slot {
  // Allocated once for each slot and reused for every block it carries. The bytes start out
  // uninitialised, so only the part filled by ReadFull may be read.
  std::unique_ptr<unsigned char[]> in{new unsigned char[kBlock]};
  std::vector<unsigned char> extra;  // records that straddled blocks, gathered by the framer
  // Positions are kept as offsets, not pointers, because extra may move in memory while the
  // framing loop still appends to it.
  struct Item {
    bool in_extra;
    std::size_t at, size;
    std::uint64_t number;
  };
  std::vector<Item> records;
  std::string out;          // out_len bytes of output; its size only grows (no zero-filling per block)
  std::size_t out_len = 0;
  // Filled by decoding:
  std::uint64_t invalid = 0;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> named;  // (record, column) of the first few
  // Ordering:
  std::uint64_t seq = 0;
  // With threads a slot goes from Free to Framed (Submit), to Decoded (Work) and back to Free
  // (Retire), with each change made under the pipeline's mutex. Whoever brought about the current
  // state's work owns the contents: the main thread while Free, one worker while Framed, the
  // writer while Decoded.
  enum State { Free, Framed, Decoded } state = Free;

  void Reset() {
    // Clearing keeps the capacity of the vectors, so a reused slot seldom allocates. out itself is
    // left alone and only its used length goes back to 0.
    extra.clear();
    records.clear();
    out_len = 0;
    invalid = 0;
    named.clear();
  }

  // Each record is written straight into out, which is grown (doubled)
  // only when a line might not fit.
  void Decode(const cb::Decoder& d) {
    // The space kept free before each record is written. If it is 1000, the first record grows out
    // to 1000; should that line take 300, the 700 left are too few, and out grows to max(1300,
    // 2000) = 2000.
    const std::size_t room = d.buffer_length();
    cb::RecordReport rep;
    for (const Item& r : records) {
      const unsigned char* p = (r.in_extra ? extra.data() : in.get()) + r.at;
      if (out.size() - out_len < room) out.resize(std::max(out_len + room, 2 * out.size()));
      // Taken anew for each record, after the resize, since growing the string may move its bytes.
      // Write returns the end of what it wrote, so the difference from start is the new used
      // length.
      char* const start = out.data();
      out_len = static_cast<std::size_t>(d.Write({p, r.size}, start + out_len, rep) - start);
      if (rep.invalid == 0) continue;
      invalid += rep.invalid;
      // Records are visited in input order, so the first entries kept are the earliest of the
      // block. The count in invalid goes on past this limit.
      for (std::uint32_t k = 0; k < rep.named && named.size() < kNamedInvalid; ++k)
        named.emplace_back(r.number, rep.first_invalid[k]);
    }
  }
};

// Threads of a run: workers decode framed slots in any order, and a writer
// writes decoded ones in input order, while the main thread reads and frames
// the next blocks. Without workers the main thread does it all, in turn.
class Pipeline {
 public:
  // The decoder, slots and sink are held by reference and must outlive the pipeline. The threads
  // get this as their argument and may start at once, which is sound because every member is
  // initialised before the constructor's body runs.
  Pipeline(const cb::Decoder& d, unsigned workers, std::vector<Slot>& slots, Sink& out)
      : d_(d), slots_(slots), out_(out) {
    // The system layer's threads leave the signals that end a run to the
    // main thread.
    if (workers) {
      workers_.emplace(workers, [](void* p) { static_cast<Pipeline*>(p)->Work(); }, this);
      writer_.emplace(1, [](void* p) { static_cast<Pipeline*>(p)->WriteInOrder(); }, this);
      // At least one worker and the writer are both needed. With fewer workers than asked the run
      // goes on; if either kind is lacking, Finish ends whatever did start and Submit then does
      // the work itself.
      threaded_ = workers_->started() > 0 && writer_->started() == 1;
      if (!threaded_) Finish();  // the system gave no threads: the main thread does it all
    }
  }
  ~Pipeline() { Finish(); }

  // The slot for the next block, once it is free.
  Slot& Next() {
    // Slots are used in rotation, so with 18 slots block 18 goes into slot 0 and waits here until
    // block 0 is written. This bounds memory when reading is faster than decoding or writing.
    // Repeated calls without a Submit return the same slot.
    std::unique_lock<std::mutex> l(m_);
    Slot& s = slots_[submitted_ % slots_.size()];
    freed_.wait(l, [&] { return s.state == Slot::Free; });
    return s;
  }

  // Hands the framed slot over for decoding and writing.
  void Submit(Slot& s) {
    // No other thread exists here, so submitted_ is changed without the lock. The slot stays Free
    // throughout, and the next call of Next does not wait.
    if (!threaded_) {
      s.seq = submitted_++;
      s.Decode(d_);
      Retire(s);
      return;
    }
    {
      std::lock_guard<std::mutex> l(m_);
      // The number is given in submission order and is what the writer follows. The slot belongs
      // to the workers from the moment it is in the queue, so the caller must not touch it after
      // this call.
      s.seq = submitted_++;
      s.state = Slot::Framed;
      queue_.push_back(&s);
    }
    work_.notify_one();
  }

  // Waits until every slot handed over is written; stops the threads.
  void Finish() {
    {
      std::lock_guard<std::mutex> l(m_);
      // Makes repeated calls harmless: the constructor's fallback, main and the destructor may
      // each call it. The flag is set under the mutex so that a thread between testing its
      // condition and going to sleep cannot miss the wake-up.
      if (done_) return;
      done_ = true;
    }
    work_.notify_all();
    decoded_.notify_all();
    workers_.reset();
    writer_.reset();
  }

  // Atomic because the main thread polls it between blocks while the writer may be setting it.
  bool write_failed() const { return write_failed_.load(); }
  // Changed by Retire without the lock, which in a threaded run only the writer calls. Read these
  // totals only after Finish, when that thread has ended.
  std::uint64_t invalid = 0;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> named;

 private:
  void Work() {
    for (;;) {
      Slot* s;
      {
        std::unique_lock<std::mutex> l(m_);
        // The wait ends with an empty queue only when done_ is set, so blocks still queued at the
        // end are decoded before the worker returns.
        work_.wait(l, [this] { return done_ || !queue_.empty(); });
        if (queue_.empty()) return;
        s = queue_.front();
        queue_.pop_front();
      }
      // Runs outside the lock, which is what lets several workers decode at the same time. Popping
      // the slot under the lock has made this thread its only user.
      s->Decode(d_);
      {
        std::lock_guard<std::mutex> l(m_);
        s->state = Slot::Decoded;
      }
      decoded_.notify_one();  // the writer is the only one waiting for it
    }
  }

  void WriteInOrder() {
    for (std::uint64_t seq = 0;; ++seq) {
      Slot& s = slots_[seq % slots_.size()];
      {
        std::unique_lock<std::mutex> l(m_);
        // Wakes for the very block that is next, not for any decoded one: if block 3 is ready
        // before block 2, the writer keeps waiting for 2. The second half ends the thread, and
        // only once seq has reached the count handed over, so no submitted block is left out.
        decoded_.wait(l, [&] { return (s.state == Slot::Decoded && s.seq == seq) || (done_ && seq == submitted_); });
        if (s.state != Slot::Decoded || s.seq != seq) return;
      }
      Retire(s);
    }
  }

  // Writes a decoded slot, takes its counts and frees it.
  void Retire(Slot& s) {
    // After a failed write the slots are still counted and freed. Otherwise the main thread could
    // wait forever in Next before it sees write_failed.
    if (!write_failed_ && !out_.Write(std::string_view(s.out.data(), s.out_len))) write_failed_ = true;
    invalid += s.invalid;
    // Slots are retired in input order, so the entries kept here are the first of the whole input
    // and do not depend on the number of threads.
    for (const auto& n : s.named)
      if (named.size() < kNamedInvalid) named.push_back(n);
    {
      std::lock_guard<std::mutex> l(m_);
      s.state = Slot::Free;
    }
    freed_.notify_one();  // the main thread is the only one waiting for it
  }

  const cb::Decoder& d_;
  std::vector<Slot>& slots_;
  Sink& out_;
  std::optional<trolvane::os::Workers> workers_, writer_;
  bool threaded_ = false;
  std::mutex m_;
  std::condition_variable work_, decoded_, freed_;
  std::deque<Slot*> queue_;
  std::uint64_t submitted_ = 0;  // slots handed over (under m_ when threaded)
  bool done_ = false;
  std::atomic<bool> write_failed_{false};
};

// Megabytes are decimal: 999999 gives "999999 bytes" and 1234567 gives "1234567 bytes (1.2 MB)".
std::string Bytes(std::uint64_t n) {
  char buf[64];
  if (n < 1000000)
    std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(n));
  else
    std::snprintf(buf, sizeof buf, "%llu bytes (%.1f MB)", static_cast<unsigned long long>(n), n / 1e6);
  return buf;
}

// Redraws one line on standard error, at most once a second, with a last call that always prints
// and ends the line. The figures count what has been read and framed, which may run ahead of what
// is decoded and written.
class Progress {
 public:
  explicit Progress(bool on) : on_(on), start_(std::chrono::steady_clock::now()), last_(start_) {}
  void Update(std::uint64_t bytes, std::uint64_t records, bool final) {
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!final && now - last_ < std::chrono::seconds(1)) return;
    last_ = now;
    const double s = std::chrono::duration<double>(now - start_).count();
    char buf[160];
    std::snprintf(buf, sizeof buf, "\r%s, %llu records, %.0f s, %.1f MB/s", Bytes(bytes).c_str(),
                  static_cast<unsigned long long>(records), s, s > 0 ? bytes / s / 1e6 : 0.0);
    std::string line = buf;
    // The carriage return overwrites without erasing, so a line shorter than an earlier one is
    // padded with blanks to cover the old tail.
    if (line.size() < width_) line.append(width_ - line.size(), ' ');
    width_ = std::max(width_, line.size());
    if (final) line += '\n';
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }

 private:
  bool on_;
  std::chrono::steady_clock::time_point start_, last_;
  std::size_t width_ = 0;
};

unsigned DefaultThreads() {
  // The lower limit turns a count of 0 into one thread; 16 processors give 8.
  return std::clamp(trolvane::os::UsableProcessors(), 1u, kMaxThreads);  // its affinity mask
}

std::string Name(const std::string& input) { return input == "-" ? "standard input" : input; }

// --guess: reads the pieces of FILE the guesser asks for (or the start of a
// pipe) and writes the draft copybook.
int GuessLayout(const Settings& s, fileio::FileId stdout_id) {
  namespace guess = trolvane::guess;
  guess::Options o;
  o.codepage = values::FindCodePage(s.encoding);
  if (!o.codepage) UsageError("--encoding takes a code page name (see --help), not '" + s.encoding + "'");
  // F without a length: V or VB when the file's headers chain, else F.
  o.format = s.framing.format == rec::Format::V    ? guess::RecordFormat::Variable
             : s.framing.format == rec::Format::VB ? guess::RecordFormat::Blocked
             : s.record_length_set                 ? guess::RecordFormat::Fixed
                                                   : guess::RecordFormat::Any;
  if (s.record_length_set) o.record_length = s.framing.record_length;
  Source in;
  if (!OpenSource(in, s.input)) return 1;
  std::vector<std::vector<unsigned char>> pieces;
  std::vector<guess::Chunk> chunks;
  std::uint64_t size = 0;
  if (in.regular()) {
    std::error_code ec;
    size = std::filesystem::file_size(s.input, ec);
    if (ec) size = 0;
    // Source lends its file as a pointer to const. Casting that away is well defined here, as the
    // object itself lies in the local, non-const in.
    auto* file = const_cast<fileio::Input*>(in.input());
    for (const guess::Range& r : guess::SamplePlan(size, o.format)) {
      // When pieces grows, its inner vectors are moved and their bytes stay where they are, so
      // views of earlier pieces remain valid.
      pieces.emplace_back(static_cast<std::size_t>(r.length));
      const std::ptrdiff_t n = file->ReadUpTo(r.offset, pieces.back().data(), pieces.back().size());
      if (n < 0) {
        Message("cannot read " + s.input);
        return 1;
      }
      // Cut to what was really read, so that zero bytes from the allocation are not taken for
      // data.
      pieces.back().resize(static_cast<std::size_t>(n));
      chunks.push_back({r.offset, pieces.back()});
    }
  } else {  // a pipe: its start only
    // Reserves 64 MiB whatever the pipe holds, then shrinks to the count read.
    pieces.emplace_back(std::size_t(64) << 20);
    const std::ptrdiff_t n = in.ReadFull(pieces.back().data(), pieces.back().size());
    if (n < 0) {
      Message("cannot read " + Name(s.input));
      return 1;
    }
    pieces.back().resize(static_cast<std::size_t>(n));
    unsigned char probe;
    // One more byte is tried: if none comes, the input ended within the buffer and its length is
    // the full size. A further byte, or an error, leaves the size as unknown.
    size = in.ReadFull(&probe, 1) == 0 ? pieces.back().size() : 0;  // 0: the size is not known
    chunks.push_back({0, pieces.back()});
  }
  const guess::Result r = guess::Guess(chunks, size, o);
  if (!r.ok) {
    Message("cannot guess a layout for " + Name(s.input) + ": " + r.error);
    return 1;
  }
  guess::TextOptions t;
  t.data_name = s.input == "-" ? "FILE" : s.input;
  t.copybook_name = s.output.empty() || s.output == "-" ? "draft.cpy" : s.output;
  t.encoding = s.encoding;
  Sink out;
  if (!out.Open(s.output, in, stdout_id)) {
    Message("cannot create " + s.output);
    return 1;
  }
  if (!out.Write(guess::CopybookText(r, t)) || !out.Commit()) {
    Message("cannot write " + (s.output.empty() ? std::string("standard output") : s.output));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  fileio::StartProgram();
  BinaryStandardStreams();
  // Identified at the start, as both modes later compare it with the files they open.
  const fileio::FileId stdout_id = fileio::StandardOutputFile();
  Settings s = ParseArguments(argc, argv);
  if (s.guess) return GuessLayout(s, stdout_id);

  // The copybook, wholly read and laid out before anything is written.
  std::string text;
  {
    Source cf;
    // The copybook must be a named file; "-" is refused here, since standard input is kept for the
    // records. Failures up to and including the parse end with 2, not with the 1 of later I/O
    // failures.
    if (s.copybook == "-" || !cf.Open(s.copybook) || cf.folder()) {
      Message("cannot read copybook " + s.copybook);
      return 2;
    }
    unsigned char buf[65536];
    for (;;) {
      const std::ptrdiff_t n = cf.ReadFull(buf, sizeof buf);
      if (n < 0) {
        Message("cannot read copybook " + s.copybook);
        return 2;
      }
      if (n == 0) break;
      text.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
  }
  // Has to be set before Parse, which receives it with the other options.
  s.parse.default_name = Stem(s.copybook);
  cb::Error err;
  const std::shared_ptr<const cb::Layout> layout = cb::Layout::Parse(text, s.parse, err);
  if (!layout) {
    // Uses the form FILE:LINE:COLUMN: message without the program's name, as compilers do, so that
    // editors can jump to the place. When the error has no line, only the file's name stands
    // before the message.
    std::string where = s.copybook + ":";
    if (err.line > 0) where += std::to_string(err.line) + ":" + std::to_string(err.column) + ":";
    std::string line = where + " " + err.message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 2;
  }
  // Comes before the code page and the data file are looked at, so --layout works without any
  // data, and a FILE given with it is not opened.
  if (s.layout) {
    const std::string d = layout->Describe();
    std::fwrite(d.data(), 1, d.size(), stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  }

  s.decode.codepage = values::FindCodePage(s.encoding);
  if (!s.decode.codepage) {
    std::string list;
    for (const values::CodePage* cp : values::CodePages()) list += (list.empty() ? "" : ", ") + std::string(cp->name);
    UsageError("--encoding takes " + list + ", not '" + s.encoding + "'");
  }
  // Must be done before the Framer is built from these options. A layout of 0 bytes would give
  // records of no length, so it is refused unless --record-length supplies one.
  if (s.framing.format == rec::Format::F && !s.record_length_set) {
    s.framing.record_length = layout->record_length();
    if (s.framing.record_length == 0) UsageError("the layout has no bytes: give --record-length");
  }
  const cb::Decoder decoder(layout, s.decode);

  Source in;
  if (!OpenSource(in, s.input)) return 1;
  if (s.output.empty() || s.output == "-") {
    const fileio::FileId id = in.input() ? in.input()->id() : fileio::FileId{};
    // Device and inode together identify a file, so this catches a redirection such as ">> data"
    // while data is also the input. The run would otherwise add to the file it is still reading.
    // With -o the Sink passes the same facts to the file layer instead.
    if (id.valid && stdout_id.valid && id.dev == stdout_id.dev && id.ino == stdout_id.ino) {
      Message("standard output is the input " + s.input + ": not written");
      return 1;
    }
  }
  Sink out;
  if (!out.Open(s.output, in, stdout_id)) {
    Message("cannot create " + s.output);
    return 1;
  }

  // By default small inputs and pipes are decoded in one thread: a pool does
  // not pay for a small file, and a pipe's size is not known. --threads N
  // asks for N whatever the input.
  unsigned threads = s.threads;
  if (threads == 0) {
    std::error_code ec;
    // Anything but a regular file counts as size 0 and so gets one thread. The limit is inclusive:
    // 8388608 bytes use the default count, 8388607 use one thread. If the size cannot be found,
    // one thread is used too.
    const std::uintmax_t size = in.regular() ? std::filesystem::file_size(s.input, ec) : 0;
    threads = !ec && size >= kThreadedFrom ? DefaultThreads() : 1;
  }
  // One thread means no workers at all, with everything done in the main thread. --threads 4 gives
  // four workers, and the writer comes on top of them.
  const unsigned workers = threads > 1 ? threads : 0;

  std::string head;
  decoder.Header(head);
  // A failure here needs no early exit: the sink remembers it, so the first retired block sets
  // write_failed and ends the loop.
  bool io_failed = !out.Write(head);

  rec::Framer framer(s.framing);
  Progress progress(s.progress);
  std::uint64_t records = 0, read_bytes = 0, invalid = 0;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> named;
  int malformed = 0;
  bool read_failed = false;
  const std::string input_name = Name(s.input);

  // Counts every malformed record but prints only the first ten. The full count is still needed
  // for the closing message and the exit status.
  auto tell = [&](const rec::Record& r) {
    ++malformed;
    if (malformed > kToldMalformed) return;
    char buf[256];
    // When framing cannot go on, the message tells how much is left unread. Two of these problems
    // then replace the text just made: a block that runs past the end is told by its announced
    // size, and a cut header by the bytes left.
    if (rec::Stops(r.problem)) {
      std::snprintf(buf, sizeof buf, "record %llu at byte %llu: %s; %llu bytes from there not read as records",
                    static_cast<unsigned long long>(r.number), static_cast<unsigned long long>(r.offset),
                    rec::Describe(r.problem), static_cast<unsigned long long>(r.left));
      if (r.problem == rec::Problem::BlockPastEnd)
        std::snprintf(buf, sizeof buf, "block at byte %llu: %s (%llu bytes announced)",
                      static_cast<unsigned long long>(r.offset), rec::Describe(r.problem),
                      static_cast<unsigned long long>(r.expected));
      if (r.problem == rec::Problem::HeaderCut)
        std::snprintf(buf, sizeof buf, "%s (%llu bytes)", rec::Describe(r.problem),
                      static_cast<unsigned long long>(r.left));
    } else {
      // Here the record is still decoded with the bytes it has, and the message sets them against
      // the expected length, as in "120 of 200 bytes".
      std::snprintf(buf, sizeof buf, "record %llu at byte %llu: %s (%llu of %llu bytes)",
                    static_cast<unsigned long long>(r.number), static_cast<unsigned long long>(r.offset),
                    rec::Describe(r.problem), static_cast<unsigned long long>(r.data.size()),
                    static_cast<unsigned long long>(r.expected));
    }
    Message(input_name + ": " + buf);
  };

  {
    // Declared before the pipeline, so it is destroyed after it and no thread can outlive the
    // slots. Four workers give ten slots: each worker can have one in hand and one waiting, with
    // two to spare for reading and writing. The vector must not be resized while the pipeline
    // refers to it.
    std::vector<Slot> slots(workers ? 2 * workers + 2 : 1);
    Pipeline pipe(decoder, workers, slots, out);
    for (bool ended = false; !ended && !pipe.write_failed();) {
      Slot& sl = pipe.Next();
      sl.Reset();
      const std::ptrdiff_t n = in.ReadFull(sl.in.get(), kBlock);
      if (n < 0) {
        // The slot in hand was not submitted and is dropped. Blocks already handed over are still
        // finished below, and the output is then aborted.
        read_failed = true;
        break;
      }
      read_bytes += static_cast<std::uint64_t>(n);
      // ReadFull gives 0 only at the end of the input. Finish may still release records the framer
      // was holding back, so this last round frames and submits a slot like any other. An empty
      // input passes through here at once.
      if (n == 0) {
        framer.Finish();
        ended = true;
      } else {
        framer.Feed({sl.in.get(), static_cast<std::size_t>(n)});
      }
      rec::Record r;
      const unsigned char* base = sl.in.get();
      while (framer.Next(r)) {
        if (r.problem != rec::Problem::None) tell(r);
        // Such an entry reports where framing ended and carries no record to decode, so it is
        // neither counted nor stored.
        if (rec::Stops(r.problem)) continue;
        ++records;
        Slot::Item it;
        it.number = r.number;
        it.size = r.data.size();
        const unsigned char* p = r.data.data();
        // Tells whether the record lies wholly in this slot's buffer. With 100-byte records and
        // nothing skipped, the first block holds 2621 whole records and 44 bytes over; the next
        // record is completed by 56 bytes of the second block and is found outside the buffer.
        if (n > 0 && p >= base && p + r.data.size() <= base + n) {
          it.in_extra = false;
          it.at = static_cast<std::size_t>(p - base);
        } else {
          it.in_extra = true;
          it.at = sl.extra.size();
          // Copied into the slot so that it can be decoded by a worker while the main thread feeds
          // the framer its next block.
          sl.extra.insert(sl.extra.end(), p, p + r.data.size());
        }
        sl.records.push_back(it);
      }
      // From here on sl may belong to another thread; the progress line uses only the main
      // thread's own counters.
      pipe.Submit(sl);
      progress.Update(read_bytes, records, false);
    }
    pipe.Finish();
    // Read after Finish, so a failure in the last blocks is seen as well.
    io_failed = io_failed || pipe.write_failed();
    invalid = pipe.invalid;
    named = pipe.named;
  }
  progress.Update(read_bytes, records, true);

  // A read failure withdraws an output file, since it would be incomplete. Malformed records do
  // not: their output is committed and only the exit status becomes 1.
  if (read_failed) {
    out.Abort();
    Message("cannot read " + input_name);
    return 1;
  }
  // Commit is tried only if every write succeeded, and its own failure takes the same path.
  if (io_failed || !out.Commit()) {
    out.Abort();
    Message("cannot write " + (s.output.empty() || s.output == "-" ? std::string("standard output") : s.output));
    return 1;
  }
  if (malformed > kToldMalformed)
    Message(input_name + ": " + std::to_string(malformed - kToldMalformed) + " more malformed records not told");
  if (invalid > 0) {
    std::string line = std::to_string(invalid) + (invalid == 1 ? " field holds" : " fields hold") +
                       " invalid data (empty in CSV, null in JSON):";
    const auto& cols = decoder.columns();
    // Each entry names a record and a column, giving for example "7 fields hold invalid data
    // (...): record 3 AMOUNT, record 9 RATE, ...". The closing dots appear when more fields were
    // invalid than are named.
    for (std::size_t i = 0; i < named.size(); ++i)
      line += (i ? ", record " : " record ") + std::to_string(named[i].first) + " " +
              (named[i].second < cols.size() ? cols[named[i].second].name : std::string("?"));
    if (invalid > named.size()) line += ", ...";
    Message(line);
  }
  // Invalid field data alone leaves the status at 0; only malformed records raise it here.
  return malformed ? 1 : 0;
}
