// Records of a file or stream decoded by copybook, with threads: the one
// record pipeline that trolvane-copybook and the Python module share.
//
// The input is read in blocks and framed into records on the calling thread
// (a regular F file that Source::Positional gives is read by the decoding
// threads themselves, a block each); each block's records go to a Stage,
// whose Decode runs on worker threads and the calling thread in any order
// and whose Retire runs on one thread in input order. Nothing here prints
// or exits: problems reach the caller through Hooks and the Result.
//
//     trolvane::run::FileSource in;          // or a Source of the caller's own
//     if (!in.Open(name)) ...                // in.error() says why
//     trolvane::run::TextStage stage(decoder, sink);
//     trolvane::run::Result r = trolvane::run::DecodeRecords(in, framing, threads, stage, hooks);
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trolvane/copybook.h"
#include "trolvane/fileio.h"
#include "trolvane/records.h"
#include "trolvane/segments.h"
#include "trolvane/values.h"

namespace trolvane::run {

// Input bytes read and framed at a time.
inline constexpr std::size_t kBlock = 256 * 1024;
// A block's output is handed on once it may pass this many bytes, so that
// memory stays bounded whatever one record's line may take.
inline constexpr std::size_t kBlockOutput = 2u * 1024 * 1024;
// Threads at most, and the default for inputs of kThreadedFrom bytes or more.
inline constexpr unsigned kMaxThreads = 8;
inline constexpr std::uint64_t kThreadedFrom = 8u * 1024 * 1024;
// Invalid fields named one by one in a Result.
inline constexpr std::size_t kNamedInvalid = 5;

// Where the records come from.
class Source {
 public:
  virtual ~Source() = default;
  // Fills buf as far as the input goes; the count read (0 at the end), or -1 on error.
  virtual std::ptrdiff_t ReadFull(unsigned char* buf, std::size_t n) = 0;
  // After a failed read: the system's error number (fileio::ErrorText), 0 if none.
  virtual int error() const { return 0; }
  // A regular, uncompressed file that the pipeline may read itself at
  // offsets (fileio::Input::ReadUpTo, from several threads at once), from
  // start on, where ReadFull would go on; null when there is none (a pipe,
  // a stream of the caller's). When it is read so, ReadFull is not called.
  virtual fileio::Input* Positional(std::uint64_t& start) {
    (void)start;
    return nullptr;
  }
};

// A named file through the file layer, or standard input ("-").
class FileSource : public Source {
 public:
  // False when the file cannot be opened (error() tells why).
  bool Open(const std::string& name);
  // The system's error number of the failed Open or read (fileio::ErrorText).
  int error() const override { return error_; }
  bool folder() const { return file_ && file_->folder(); }
  bool regular() const { return file_ && file_->regular(); }
  // The file layer's input, or null for standard input.
  const fileio::Input* input() const { return file_ ? &*file_ : nullptr; }
  fileio::Input* input() { return file_ ? &*file_ : nullptr; }
  // The input's identity: the named file's, or standard input's.
  fileio::FileId id() const;
  std::ptrdiff_t ReadFull(unsigned char* buf, std::size_t n) override;
  // The named file when it is a regular one.
  fileio::Input* Positional(std::uint64_t& start) override;

 private:
  std::optional<fileio::Input> file_;
  std::uint64_t consumed_ = 0;  // bytes ReadFull gave
  int error_ = 0;
};

// The output: a file through the file layer (written unseen, published by
// Commit), or standard output.
class Sink {
 public:
  // Opens name ("" or "-": standard output). False when it cannot be made;
  // then refusal() and avoided() say why (see fileio::Output).
  bool Open(const std::string& name, const fileio::OutputOptions& options);
  bool to_stdout() const { return !file_; }
  fileio::Output::Refusal refusal() const { return file_ ? file_->refusal() : fileio::Output::Refusal::None; }
  std::size_t avoided() const { return file_ ? file_->avoided() : 0; }
  bool Write(std::string_view data);
  // Publishes the output; false when it could not be written whole.
  bool Commit();
  void Abort();
  // The system's error number of the failed Open, Write or Commit (fileio::ErrorText).
  int error() const { return file_ ? file_->error() : stdout_error_; }

 private:
  std::optional<fileio::Output> file_;
  bool failed_ = false;
  int stdout_error_ = 0;
};

// One block of framed records.
struct Block {
  // A Stage's own working state for a block (the columns of its records,
  // say), made by the stage when it first needs it and kept, with its
  // memory, while the block is reused; Reset leaves it alone.
  struct Data {
    virtual ~Data() = default;
  };
  struct Item {
    bool in_extra;
    std::size_t at, size;
    std::uint64_t number;  // the record's number in the input, from 1
    std::uint64_t offset = 0;  // where it (its RDW) starts in the input
  };
  std::unique_ptr<unsigned char[]> in{new unsigned char[kBlock]};
  std::vector<unsigned char> extra;  // records that straddled blocks, gathered by the framer
  std::vector<Item> records;
  std::size_t bound = 0;  // the output its records may take (Stage::Bound of each, summed)
  // A Stage's own output and counts for the block.
  std::string out;
  std::size_t out_len = 0;
  std::uint64_t invalid = 0;
  std::uint64_t invalid_records = 0;  // records with an invalid field
  std::uint64_t invalid_zoned = 0, lenient_would_read = 0;  // see RecordReport
  std::vector<std::pair<std::uint64_t, std::uint32_t>> named;  // (record, column) of the first few
  std::unique_ptr<Data> data;  // the Stage's, for stages that keep more than text
  // Ordering, kept by the pipeline.
  std::uint64_t seq = 0;
  enum State { Free, Framed, Decoded } state = Free;

  std::span<const std::uint8_t> record(const Item& r) const {
    return {(r.in_extra ? extra.data() : in.get()) + r.at, r.size};
  }
  void Reset();
};

// What is done with each block's records.
class Stage {
 public:
  virtual ~Stage() = default;
  // The output a record of this size may take, for the block budget.
  virtual std::size_t Bound(std::size_t record_size) const = 0;
  // Decodes the block's records (any thread, several blocks at once). May
  // throw std::bad_alloc: the run then stops, out of memory.
  virtual void Decode(Block& b) = 0;
  // Takes a decoded block, in input order, one at a time (on a thread of the
  // pipeline's, or on the calling thread when the run has one thread);
  // false stops the run. Must not throw.
  virtual bool Retire(Block& b) = 0;
};

// Records written as CSV or JSON lines to a Sink.
class TextStage : public Stage {
 public:
  TextStage(const copybook::Decoder& d, Sink& out) : d_(d), out_(out) {}
  std::size_t Bound(std::size_t record_size) const override {
    const std::size_t n = d_.buffer_length(record_size);
    return (segments_ ? std::max(n, segments_->buffer_length(record_size)) : n) + prefix_.size();
  }
  void Decode(Block& b) override;
  bool Retire(Block& b) override;
  bool write_failed() const { return write_failed_; }
  // Every line from now on starts with a column (CSV: the first field) or
  // key (JSON lines: the first key) named key holding value; the CSV header
  // is the caller's (CsvField(key) and the separator before the decoder's).
  void SetFileColumn(std::string_view key, std::string_view value, copybook::Format format, char separator = ',');
  // Each record from now on by the decoder segments chooses for its kind
  // (see segments.h), among its cells, or left out; what they found is
  // counted in segment_counts(). CSV with the comma as separator.
  void SetSegments(const Segments* segments) { segments_ = segments; }
  const SegmentCounts& segment_counts() const { return segment_counts_; }

 private:
  const copybook::Decoder& d_;
  Sink& out_;
  bool write_failed_ = false;
  std::string prefix_;  // written before each line
  bool json_ = false;   // the decoder's '{' then becomes the ',' after the prefix
  const Segments* segments_ = nullptr;
  // Each block's counts while it is decoded (a node each, found under the
  // mutex), added up as it is retired.
  std::mutex counts_mutex_;
  std::map<const Block*, SegmentCounts> block_counts_;
  SegmentCounts segment_counts_;
};

// Text as one CSV field: quoted (quotes doubled) when it holds a quote, CR,
// LF or the separator.
std::string CsvField(std::string_view text, char separator = ',');
// Text as a JSON string, quotes included (quote, backslash and control
// characters escaped).
std::string JsonString(std::string_view text);
// The start of a JSON line whose first member is a file column: {"KEY":"VALUE".
std::string JsonFileColumn(std::string_view key, std::string_view value);

// What a run tells as it goes. Each may be null.
struct Hooks {
  void* user = nullptr;
  // A record the framer found malformed (said before the records after it
  // are written; for a file read at offsets, its short last record, after
  // the run).
  void (*malformed)(void* user, const records::Record& r) = nullptr;
  // Input bytes read and records framed so far, once a block: on the
  // calling thread, after the block is handed on and before the next read
  // (for a file read at offsets: after each block the calling thread
  // decodes), so a caller may do work of its own there while the workers
  // decode.
  void (*progress)(void* user, std::uint64_t bytes, std::uint64_t records) = nullptr;
  // A record whose RDW's bytes 2-3 are not zero, read as usual (records::Record::odd_rdw).
  void (*odd_rdw)(void* user, const records::Record& r) = nullptr;
};

struct Result {
  std::uint64_t records = 0;  // framed and decoded
  std::uint64_t bytes = 0;    // input bytes read
  std::uint64_t malformed = 0;  // told through Hooks::malformed (those not decoded among them)
  std::uint64_t invalid = 0;  // invalid fields
  std::uint64_t invalid_records = 0;  // records with one or more of them
  // Of the invalid fields, the DISPLAY numbers, and how many of those lenient reading
  // would have read (copybook::RecordReport).
  std::uint64_t invalid_zoned = 0, lenient_would_read = 0;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> named;  // the first kNamedInvalid of them
  bool read_failed = false;
  int read_error = 0;    // the source's error() when read_failed
  bool stopped = false;  // a Retire returned false
  bool out_of_memory = false;
};

// The framing options a caller takes beyond records::Options, which
// CompleteFraming completes from the layout.
struct FramingRequest {
  bool record_length_set = false;   // records::Options::record_length was given
  std::string length_field;         // the name of the field holding each record's length, or empty
  const values::CodePage* codepage = nullptr;  // L: its blank pads short lines; nullptr: cp037
};

// Why framing cannot be completed: the option at fault and a text that
// follows its name ("BALANCE is packed; ...").
struct FramingError {
  enum class Option : std::uint8_t {
    None,          // nothing is wrong
    RecordLength,  // text: "the layout has no bytes"
    LengthField,   // text: "NAME: the layout has no such field", "NAME is packed; ..."
    RecordFormat,  // L: text: "NAME is binary (its bytes may hold a line end)"
  };
  Option option = Option::None;
  std::string text;
};

// Completes framing for layout: F and L without a record length take the
// layout's; the length field is looked up by name (case aside: a binary or
// zoned whole number with no leading or separate sign, outside any table
// and before any OCCURS DEPENDING ON table) and its adjust kept; L takes the
// code page's blank and refuses layouts with binary, packed, float or
// national fields, whose bytes may hold a line end.
FramingError CompleteFraming(records::Options& framing, const copybook::Layout& layout,
                             const FramingRequest& request);

// The threads a run takes by default: one for small inputs and pipes (a pool
// does not pay for them, and a pipe's size is not known), else the
// processors this process may use, at most kMaxThreads.
unsigned DefaultThreads(std::uint64_t regular_size);

// Reads in to its end, framing records by framing, and passes them through
// stage with threads threads (1: all on the calling thread). max_records:
// the records taken at most; once they are framed nothing more is read or
// framed (a malformed record after them is not met).
Result DecodeRecords(Source& in, const records::Options& framing, unsigned threads, Stage& stage,
                     const Hooks& hooks = {},
                     std::uint64_t max_records = std::numeric_limits<std::uint64_t>::max());

}  // namespace trolvane::run
