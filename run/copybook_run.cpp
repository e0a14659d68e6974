// The copybook record pipeline: blocks of records read and framed by the
// calling thread (or, for a regular F file, read by the decoders
// themselves), decoded by workers in any order, retired by one writer in
// input order.

#include "trolvane/copybook_run.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

#include "named_items.h"
#include "trolvane/detail/copybook_run.h"
#include "trolvane/workers.h"

namespace trolvane::run {

// ---- input and output

bool FileSource::Open(const std::string& name) {
  if (name == "-") return true;
  file_.emplace();
  if (file_->Open(name.c_str())) return true;
  error_ = file_->error();
  return false;
}

fileio::FileId FileSource::id() const { return file_ ? file_->id() : fileio::StandardInputFile(); }

std::ptrdiff_t FileSource::ReadFull(unsigned char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    std::ptrdiff_t r;
    if (file_) {
      r = file_->Read(buf + got, n - got);
      if (r < 0) error_ = file_->error();
    } else {
      r = static_cast<std::ptrdiff_t>(std::fread(buf + got, 1, n - got, stdin));
      if (r == 0 && std::ferror(stdin)) {
        r = -1;
        error_ = fileio::LastError();
      }
    }
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  consumed_ += got;
  return static_cast<std::ptrdiff_t>(got);
}

fileio::Input* FileSource::Positional(std::uint64_t& start) {
  if (!file_ || !file_->regular()) return nullptr;
  start = consumed_;
  return &*file_;
}

bool Sink::Open(const std::string& name, const fileio::OutputOptions& options) {
  if (name.empty() || name == "-") return true;
  file_.emplace();
  return file_->Open(name.c_str(), options);
}

bool Sink::Write(std::string_view data) {
  if (failed_ || data.empty()) return !failed_;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  if (file_) {
    failed_ = !file_->Write(p, data.size());
  } else {
    failed_ = std::fwrite(p, 1, data.size(), stdout) != data.size();
    if (failed_) stdout_error_ = fileio::LastError();
  }
  return !failed_;
}

bool Sink::Commit() {
  if (file_) return !failed_ ? file_->Commit() : (file_->Abort(), false);
  if (failed_) return false;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  stdout_error_ = fileio::LastError();
  return false;
}

void Sink::Abort() {
  if (file_) file_->Abort();
}

// ---- blocks and stages

void Block::Reset() {
  extra.clear();
  records.clear();
  bound = 0;
  out_len = 0;
  invalid = 0;
  invalid_records = 0;
  invalid_zoned = lenient_would_read = 0;
  named.clear();
  // A block that once held a huge line gives its memory back.
  if (out.capacity() > 2 * kBlockOutput) std::string().swap(out);
  if (extra.capacity() > 2 * kBlock) std::vector<unsigned char>().swap(extra);
}

std::string CsvField(std::string_view t, char sep) {
  if (t.find_first_of(std::string{'"', '\r', '\n', sep}) == std::string_view::npos) return std::string(t);
  std::string out = "\"";
  for (char c : t) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

std::string JsonString(std::string_view t) {
  std::string out = "\"";
  for (char c : t) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + '"';
}

std::string JsonFileColumn(std::string_view key, std::string_view value) {
  // (appended to a '{': "{" + a string has g++ 12 at -O3 warn of an overlap that is not there)
  std::string out(1, '{');
  out += JsonString(key);
  out += ':';
  out += JsonString(value);
  return out;
}

void TextStage::SetFileColumn(std::string_view key, std::string_view value, copybook::Format format, char sep) {
  json_ = format == copybook::Format::Jsonl;
  prefix_ = json_ ? JsonFileColumn(key, value) : CsvField(value, sep) + sep;
}

// Each record is written straight into out, grown only when its line might
// not fit: first to the room the pipeline reserved for the block's records
// (on the calling thread, so that workers allocate nothing), then doubled.
void TextStage::Decode(Block& b) {
  copybook::RecordReport rep;
  SegmentCounts* counts = nullptr;
  if (segments_) {
    std::lock_guard<std::mutex> l(counts_mutex_);
    counts = &block_counts_[&b];
    *counts = {};
  }
  for (const Block::Item& r : b.records) {
    const std::span<const std::uint8_t> rec = b.record(r);
    const copybook::Decoder* d = &d_;
    std::uint32_t before = 0, after = 0;  // empty CSV cells around the record's own
    std::uint32_t first_column = 0;       // of its decoder among all the kinds' columns
    if (segments_) {
      const Segments::Kind* k = segments_->Choose(rec, *counts);
      if (!k) continue;
      d = k->decoder;
      before = k->before;
      after = k->after;
      first_column = k->first_column;
    }
    const std::size_t room = d->buffer_length(rec.size()) + prefix_.size() + before + after;
    if (b.out.size() - b.out_len < room)
      b.out.resize(std::max({b.out_len + room, b.out.capacity(), 2 * b.out.size()}));
    char* const start = b.out.data();
    if (!prefix_.empty()) {
      std::memcpy(start + b.out_len, prefix_.data(), prefix_.size());
      b.out_len += prefix_.size();
    }
    std::memset(start + b.out_len, ',', before);
    b.out_len += before;
    const std::size_t line = b.out_len;
    b.out_len = static_cast<std::size_t>(d->Write(rec, start + b.out_len, rep) - start);
    if (json_) start[line] = ',';  // {"FILE":"a.dat" + {"REC":...} = {"FILE":"a.dat","REC":...}
    if (after) {  // before the line's end
      std::memset(start + b.out_len - 1, ',', after);
      b.out_len += after;
      start[b.out_len - 1] = '\n';
    }
    if (rep.invalid == 0) continue;
    b.invalid += rep.invalid;
    ++b.invalid_records;
    b.invalid_zoned += rep.invalid_zoned;
    b.lenient_would_read += rep.lenient_would_read;
    for (std::uint32_t k = 0; k < rep.named && b.named.size() < kNamedInvalid; ++k)
      b.named.emplace_back(r.number, rep.first_invalid[k] + first_column);
  }
}

bool TextStage::Retire(Block& b) {
  if (segments_) {
    std::lock_guard<std::mutex> l(counts_mutex_);
    const auto it = block_counts_.find(&b);
    if (it != block_counts_.end()) {
      segment_counts_.Add(it->second);
      it->second = {};  // (a block not decoded, the run stopping, adds nothing)
    }
  }
  if (!write_failed_ && !out_.Write(std::string_view(b.out.data(), b.out_len))) write_failed_ = true;
  return !write_failed_;
}

namespace {

constexpr std::uint64_t kNoEnd = ~std::uint64_t(0);
// The blocks in flight, input and output budget together, at most this many
// bytes whatever the thread count.
constexpr std::size_t kRingBytes = 40u << 20;
constexpr std::size_t kMaxBlocks = kRingBytes / (kBlock + kBlockOutput);

// The blocks of a regular F file read at offsets: block s holds the records
// [s * per, (s + 1) * per) from start on. Each record takes stride bytes of
// the file: its start offset's bytes (lead), its record bytes, its end
// offset's; the framer's Cut is done here the same way.
struct Ranges {
  fileio::Input* file = nullptr;
  std::uint64_t start = 0;
  std::size_t record = 0;  // the record length
  std::size_t stride = 0;  // the record length and both offsets
  std::size_t lead = 0;    // the start offset
  std::size_t per = 0;     // records a block
  std::uint64_t max_records = 0;  // records taken at most

  // Reads block s's records into b; false on a read error. last: the input
  // ends in it; a short record at its end is problem.
  bool Fill(Block& b, std::uint64_t s, std::uint64_t& bytes, bool& last,
            std::optional<records::Record>& problem, std::vector<unsigned char>& problem_bytes) const {
    const std::uint64_t before = s * per;  // records of the blocks before
    const std::size_t count = before < max_records ? static_cast<std::size_t>(std::min<std::uint64_t>(per, max_records - before)) : 0;
    const std::size_t want = count * stride;
    const std::ptrdiff_t n = want ? file->ReadUpTo(start + before * stride, b.in.get(), want) : 0;
    if (n < 0) return false;
    const std::size_t got = static_cast<std::size_t>(n);
    bytes = got;
    last = got < want || before + count >= max_records;
    const std::size_t whole = got / stride;
    b.records.resize(whole);
    const std::uint64_t first = s * per + 1;
    for (std::size_t i = 0; i < whole; ++i)
      b.records[i] = {false, i * stride + lead, record, first + i, (before + i) * stride};
    if (got % stride) {
      // As the framer hands out a short record: what is there, less the
      // start offset, at most the record length.
      const std::size_t at = whole * stride;
      const std::size_t from = at + std::min(lead, got - at);
      const std::size_t size = std::min(got - from, record);
      b.records.push_back({false, from, size, first + whole, before * stride + at});
      problem_bytes.assign(b.in.get() + from, b.in.get() + from + size);
      records::Record r;
      r.data = problem_bytes;
      r.number = first + whole;
      r.offset = before * stride + at;  // in the stream from start, as the framer counts
      r.problem = records::Problem::ShortRecord;
      r.expected = record;
      problem = r;
    }
    return true;
  }
};

// Threads of a run: decoders (the workers, and the calling thread where it
// has nothing else to do) take blocks in input order and decode them, and a
// writer retires them in input order. The blocks are a ring: block s is
// blocks[s % n], free again once block s - n is retired. Blocks come from the
// calling thread (Next and Submit: it reads and frames them), or, for a
// regular F file (Ranges), each decoder reads the block it takes itself.
// Threads are woken for batches of blocks, not for each one (batch_).
// Without threads the calling thread does it all, block after block.
class Pipeline {
 public:
  Pipeline(Stage& stage, std::vector<Block>& blocks, unsigned workers, const Ranges* ranges)
      : stage_(stage), blocks_(blocks), n_(blocks.size()), ranges_(ranges), slots_(blocks.size()),
        batch_(std::clamp<std::uint64_t>((n_ - std::min<std::uint64_t>(n_, workers + 1)) / 3, 1, 4)) {
    if (!workers) return;
    // The system layer's threads leave the signals that end a run to the
    // main thread. Fewer workers than asked still work (the calling thread
    // decodes too); without the writer the calling thread does it all.
    writer_.emplace(1, [](void* p) { static_cast<Pipeline*>(p)->RetireInOrder(); }, this);
    if (writer_->started() != 1) {
      writer_.reset();
      return;
    }
    threaded_ = true;
    workers_.emplace(workers, [](void* p) { static_cast<Pipeline*>(p)->Work(nullptr); }, this);
  }
  ~Pipeline() {
    if (!finished_) stopped_ = true;  // left by an exception: nothing more is retired
    Finish();
  }

  // ---- blocks from the calling thread

  // The block for the next records, once one is free (decoding blocks
  // meanwhile); null once the run has stopped.
  Block* Next() {
    if (!threaded_) return stopped_ ? nullptr : &blocks_[0];
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      if (stopped_) return nullptr;
      if (framed_ < retired_ + n_) return &blocks_[framed_ % n_];
      if (taken_ < framed_) {
        Take(l, nullptr);
        continue;
      }
      Flush();
      reader_waits_ = true;
      reader_.wait(l);
      reader_waits_ = false;
    }
  }

  // Hands the framed block from Next over for decoding and retiring.
  void Submit(Block& b) {
    if (!threaded_) {
      b.seq = framed_++;
      Process(b, slots_[0], b.seq);
      Retire(b, slots_[0]);
      ++retired_;
      return;
    }
    Reserve(b);
    std::lock_guard<std::mutex> l(m_);
    b.seq = framed_;
    b.state = Block::Framed;
    ++framed_;
    if (idle_ && framed_ - taken_ >= batch_) work_.notify_one();
  }

  // ---- blocks read by the decoders (Ranges)

  // Reads and decodes blocks with the workers until the input ends or the
  // run stops; progress is told here between blocks.
  void RunRanges(const Hooks& hooks) {
    if (!threaded_) {
      for (std::uint64_t s = 0; s < end_ && !stopped_; ++s) {
        taken_ = s + 1;
        Process(blocks_[0], slots_[0], s);
        Processed(blocks_[0], slots_[0], s);
        Retire(blocks_[0], slots_[0]);
        ++retired_;
        if (hooks.progress) hooks.progress(hooks.user, bytes_, records_);
      }
      return;
    }
    Work(&hooks);
  }

  // Waits until every block handed over is retired; stops the threads.
  void Finish() {
    {
      std::lock_guard<std::mutex> l(m_);
      if (finished_) return;
      finished_ = true;
    }
    WakeAll();
    workers_.reset();
    writer_.reset();
  }

  // Room for the output of the block's records, taken on this thread: the
  // allocator of a thread that allocates nothing makes no arena for it.
  void Reserve(Block& b) const { b.out.reserve(b.bound); }

  bool stopped() const { return stopped_.load(); }
  bool out_of_memory() const { return out_of_memory_.load(); }
  bool read_failed() const { return read_failed_.load(); }
  // Retired so far (Ranges): input bytes and records.
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t records() const { return records_; }
  std::optional<records::Record> problem;  // Ranges: the short record at the end
  std::uint64_t invalid = 0, invalid_records = 0;
  std::uint64_t invalid_zoned = 0, lenient_would_read = 0;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> named;

 private:
  // What the pipeline keeps of a block beside it.
  struct Slot {
    std::uint64_t bytes = 0;  // Ranges: input bytes read for it
    bool last = false;        // Ranges: the input ends in it
  };

  // Whether a decoder may take block taken_ (under m_).
  bool CanTake() const {
    if (stopped_ || taken_ >= end_) return false;
    return ranges_ ? taken_ < retired_ + n_ : taken_ < framed_;
  }
  // Whether no block will come for the decoders any more (under m_).
  bool Over() const { return stopped_ || taken_ >= end_ || (!ranges_ && finished_ && taken_ == framed_); }
  bool Ready(std::uint64_t s) const {
    const Block& b = blocks_[s % n_];
    return b.state == Block::Decoded && b.seq == s;
  }
  // Whether the writer should be woken: a batch of blocks is ready for it
  // in order, or all there are (under m_).
  bool WriterReady() const {
    const std::uint64_t limit = std::min(end_, ranges_ ? taken_ : framed_);
    std::uint64_t k = retired_;
    while (k < limit && k - retired_ < batch_ && Ready(k)) ++k;
    return k > retired_ && (k == limit || k - retired_ >= batch_);
  }

  // Before a thread sleeps, the threads that have work it held back are
  // woken (under m_).
  void Flush() {
    if (idle_ && CanTake()) work_.notify_one();
    if (reader_waits_ && framed_ < retired_ + n_) reader_.notify_one();
  }
  void WakeAll() {
    work_.notify_all();
    writer_cv_.notify_all();
    reader_.notify_all();
  }

  // A decoder's loop: takes blocks until there are none (hooks: on the calling thread).
  void Work(const Hooks* hooks) {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      if (!CanTake()) {
        if (Over()) return;
        Flush();
        ++idle_;
        work_.wait(l);
        --idle_;
        continue;
      }
      Take(l, hooks);
    }
  }

  // Takes block taken_, reads (Ranges) and decodes it (called under m_,
  // which it leaves while it works).
  void Take(std::unique_lock<std::mutex>& l, const Hooks* hooks) {
    const std::uint64_t s = taken_++;
    // More blocks than this thread takes: one more decoder wakes (and so on).
    if (idle_ && CanTake() && (ranges_ ? retired_ + n_ : framed_) - taken_ >= batch_) work_.notify_one();
    Block& b = blocks_[s % n_];
    Slot& slot = slots_[s % n_];
    l.unlock();
    Process(b, slot, s);
    l.lock();
    Processed(b, slot, s);
    if (hooks && hooks->progress) {
      const std::uint64_t bytes = bytes_read_, records = records_read_;
      l.unlock();
      hooks->progress(hooks->user, bytes, records);
      l.lock();
    }
  }

  // Reads (Ranges) and decodes block s; out of memory or a failed read
  // stops the run instead of ending the process.
  void Process(Block& b, Slot& slot, std::uint64_t s) {
    try {
      if (ranges_) {
        b.Reset();
        slot = {};
        std::optional<records::Record> short_record;
        std::vector<unsigned char> bytes;
        if (!ranges_->Fill(b, s, slot.bytes, slot.last, short_record, bytes)) {
          read_failed_ = true;
          stopped_ = true;
          return;
        }
        if (short_record) {
          std::lock_guard<std::mutex> l(problem_m_);
          if (!problem || problem->number > short_record->number) {
            problem_bytes_ = std::move(bytes);
            problem = short_record;
            problem->data = problem_bytes_;
          }
        }
      }
      if (!stopped_) stage_.Decode(b);
    } catch (const std::bad_alloc&) {
      out_of_memory_ = true;
      stopped_ = true;
    }
  }

  // Block s is decoded: the writer may take it (under m_ when threaded).
  void Processed(Block& b, const Slot& slot, std::uint64_t s) {
    b.seq = s;
    b.state = Block::Decoded;
    bytes_read_ += slot.bytes;
    records_read_ += b.records.size();
    bool ended = false;
    if (slot.last && s + 1 < end_) {
      end_ = s + 1;
      ended = true;
    }
    if (!threaded_) return;
    if (stopped_ || ended) WakeAll();
    else if (writer_waits_ && WriterReady()) writer_cv_.notify_one();
  }

  // The writer: retires blocks in input order.
  void RetireInOrder() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      const std::uint64_t s = retired_;
      if (stopped_ || s >= end_ || (!ranges_ && finished_ && s == framed_)) return;
      if (!Ready(s)) {
        Flush();
        writer_waits_ = true;
        writer_cv_.wait(l);
        writer_waits_ = false;
        continue;
      }
      l.unlock();
      Retire(blocks_[s % n_], slots_[s % n_]);
      l.lock();
      blocks_[s % n_].state = Block::Free;
      ++retired_;
      if (stopped_) {
        WakeAll();
        return;
      }
      // Free blocks are handed back in batches.
      if ((ranges_ ? retired_ + n_ - taken_ : retired_ + n_ - framed_) >= batch_) {
        if (idle_ && CanTake()) work_.notify_one();
        if (reader_waits_) reader_.notify_one();
      }
    }
  }

  // Retires a decoded block and takes its counts.
  void Retire(Block& b, const Slot& slot) {
    if (!stopped_ && !stage_.Retire(b)) stopped_ = true;
    invalid += b.invalid;
    invalid_records += b.invalid_records;
    invalid_zoned += b.invalid_zoned;
    lenient_would_read += b.lenient_would_read;
    for (const auto& n : b.named)
      if (named.size() < kNamedInvalid) named.push_back(n);
    bytes_ += slot.bytes;
    records_ += b.records.size();
  }

  Stage& stage_;
  std::vector<Block>& blocks_;
  const std::uint64_t n_;
  const Ranges* ranges_;
  std::vector<Slot> slots_;
  // A sleeping thread is woken once this many blocks wait for it (or when
  // nothing else would wake it): a wake-up costs more than a block's
  // hand-over. A third of the blocks that the decoders do not hold, so that
  // the writer and the decoders still overlap.
  const std::uint64_t batch_;
  std::optional<os::Workers> writer_, workers_;
  bool threaded_ = false;
  std::mutex m_;
  std::condition_variable work_, writer_cv_, reader_;
  // Under m_ when threaded: blocks framed by the calling thread, taken by
  // decoders, retired; one past the last block (Ranges, once known).
  std::uint64_t framed_ = 0, taken_ = 0, retired_ = 0, end_ = kNoEnd;
  std::uint64_t bytes_read_ = 0, records_read_ = 0;  // of the blocks decoded (Ranges)
  unsigned idle_ = 0;  // decoders asleep
  bool writer_waits_ = false, reader_waits_ = false;
  bool finished_ = false;
  std::atomic<bool> stopped_{false}, out_of_memory_{false}, read_failed_{false};
  std::uint64_t bytes_ = 0, records_ = 0;  // retired (the writer's)
  std::mutex problem_m_;
  std::vector<unsigned char> problem_bytes_;
};

// The calling thread's part when it reads the input: frames blocks and hands
// them to the pipeline. V and VB records are framed by a walk over their
// headers while they are plain (every length in range, bytes 2-3 of every
// RDW zero, each record at least its start and end offsets long, VB blocks
// that their records fill exactly and that fit half a block); from the first
// that is not, and for the other formats, a records::Framer frames the rest,
// exactly as it would have framed the whole.
class Reader {
 public:
  Reader(Source& in, const records::Options& framing, Pipeline& pipe, Stage& stage, const Hooks& hooks,
         Result& res, std::size_t block, bool scan, std::uint64_t max_records)
      : in_(in), o_(framing), pipe_(pipe), stage_(stage), hooks_(hooks), res_(res), block_(block),
        max_records_(max_records),
        scanning_(scan && (framing.format == records::Format::V || framing.format == records::Format::VB) &&
                  framing.skip_header == 0 && framing.skip_footer == 0) {
    if (!scanning_) framer_.emplace(o_);
  }

  void Run() {
    std::vector<unsigned char> carry;  // bytes read but not framed, for the next block
    for (bool ended = max_records_ == 0; !ended || !carry.empty();) {
      Block* b = pipe_.Next();
      if (!b) return;
      b->Reset();
      const std::size_t have = carry.size();
      if (have) std::memcpy(b->in.get(), carry.data(), have);
      carry.clear();
      const std::ptrdiff_t n = in_.ReadFull(b->in.get() + have, block_ - have);
      if (n < 0) {
        res_.read_failed = true;
        res_.read_error = in_.error();
        return;
      }
      res_.bytes += static_cast<std::uint64_t>(n);
      ended = n == 0;
      const std::size_t len = have + static_cast<std::size_t>(n);
      std::size_t pos = 0;
      if (scanning_) {
        pos = Scan(b, len, ended);
        if (res_.records == max_records_) {  // all that are wanted: nothing more is read
          pipe_.Submit(*b);
          Told();
          return;
        }
        if (scanning_) {
          // What is left is a record not wholly read yet (or, past the
          // output budget, records for the next block).
          carry.assign(b->in.get() + pos, b->in.get() + len);
          pipe_.Submit(*b);
          Told();
          continue;
        }
        // From pos on the framer frames what the walk did not.
        framer_.emplace(o_);
        number_base_ = number_;
        offset_base_ = at_;
      }
      if (ended && pos == len) framer_->Finish();
      else framer_->Feed({b->in.get() + pos, len - pos});
      Frame(b, b->in.get() + pos, len - pos);
      if (!b) return;
      pipe_.Submit(*b);
      Told();
      if (res_.records == max_records_) return;
      if (ended && pos < len) {  // what the walk left at the end: the framer's last records
        b = pipe_.Next();
        if (!b) return;
        b->Reset();
        framer_->Finish();
        Frame(b, nullptr, 0);
        if (!b) return;
        pipe_.Submit(*b);
        Told();
      }
    }
  }

  std::uint64_t walked() const { return number_; }

 private:
  void Told() {
    if (hooks_.progress) hooks_.progress(hooks_.user, res_.bytes, res_.records);
  }

  std::uint32_t Word(const unsigned char* h) const {
    return o_.rdw == records::ByteOrder::Big
               ? std::uint32_t(h[0]) << 24 | std::uint32_t(h[1]) << 16 | std::uint32_t(h[2]) << 8 | h[3]
               : std::uint32_t(h[3]) << 24 | std::uint32_t(h[2]) << 16 | std::uint32_t(h[1]) << 8 | h[0];
  }
  // An RDW's record length with its RDW, or 0 when the framer must tell
  // what is wrong with it or mark it: a length of 0 or below 4, nonzero
  // bytes 2-3 (a segment code, or other bytes told as odd), a record
  // shorter than its start and end offsets.
  std::uint64_t RecordLength(const unsigned char* h) const {
    const bool big = o_.rdw == records::ByteOrder::Big;
    const std::uint32_t raw = big ? std::uint32_t(h[0]) << 8 | h[1] : std::uint32_t(h[3]) << 8 | h[2];
    const std::uint32_t low = big ? std::uint32_t(h[2]) | h[3] : std::uint32_t(h[0]) | h[1];
    const std::int64_t adjusted = std::int64_t(raw) + o_.rdw_adjust;
    if (raw == 0 || low != 0 || adjusted < 4 + std::int64_t(around_)) return 0;
    return static_cast<std::uint64_t>(adjusted);
  }

  // Walks the headers of the block's len bytes and lists its records; the
  // bytes walked. scanning_ turns false where the framer must go on.
  std::size_t Scan(Block* b, std::size_t len, bool ended) {
    const unsigned char* const p = b->in.get();
    const bool vb = o_.format == records::Format::VB;
    std::size_t pos = 0;
    while (pos < len) {
      // One unit: a V record, or a VB block with its records.
      std::size_t end = pos, count = 0, bound = 0;
      bool whole = true;
      if (vb) {
        if (len - pos < 4) whole = false;
        else {
          const std::uint32_t word = Word(p + pos);
          const std::uint64_t size = word & 0x80000000u ? word & 0x7FFFFFFFu : word >> 16;
          if (size < 4 || size > block_ / 2) return Bail(pos);
          if (size > len - pos) whole = false;
          else {
            end = pos + static_cast<std::size_t>(size);
            for (std::size_t r = pos + 4; r < end; ++count) {
              const std::uint64_t rl = end - r >= 4 ? RecordLength(p + r) : 0;
              if (rl == 0 || rl > end - r) return Bail(pos);
              bound += stage_.Bound(static_cast<std::size_t>(rl - 4 - around_));
              r += static_cast<std::size_t>(rl);
            }
          }
        }
      } else {
        const std::uint64_t rl = len - pos >= 4 ? RecordLength(p + pos) : 4;
        if (len - pos >= 4 && rl == 0) return Bail(pos);
        if (rl > block_ / 2) return Bail(pos);
        if (rl > len - pos) whole = false;
        else {
          end = pos + static_cast<std::size_t>(rl);
          count = 1;
          bound = stage_.Bound(static_cast<std::size_t>(rl - 4 - around_));
        }
      }
      if (!whole) {
        if (ended) return Bail(pos);  // cut by the end of the input: the framer tells how
        break;
      }
      if (bound > kBlockOutput || res_.records + count > max_records_) return Bail(pos);
      if (!b->records.empty() && b->bound + bound > kBlockOutput) break;
      b->bound += bound;
      for (std::size_t r = vb ? pos + 4 : pos; r < end;) {
        const std::size_t rl = static_cast<std::size_t>(RecordLength(p + r));
        b->records.push_back({false, r + 4 + o_.start_offset, rl - 4 - around_, ++number_, at_ + r});
        r += rl;
      }
      res_.records += count;
      pos = end;
    }
    at_ += pos;
    return pos;
  }

  std::size_t Bail(std::size_t pos) {
    scanning_ = false;
    at_ += pos;
    return pos;
  }

  // Hands the framer's records to blocks: they stay where they are in the
  // block they were read into (data, len); once a block's output may pass
  // its budget it is handed on, and the next records are copied into the
  // next block. b is null when the run stopped.
  void Frame(Block*& b, const unsigned char* data, std::size_t len) {
    const unsigned char* const base_end = data + len;
    Block* const home = b;
    records::Record r;
    while (res_.records < max_records_ && framer_->Next(r)) {
      r.number += number_base_;
      r.offset += offset_base_;
      if (r.problem != records::Problem::None) {
        ++res_.malformed;
        if (hooks_.malformed) hooks_.malformed(hooks_.user, r);
      }
      if (r.odd_rdw && hooks_.odd_rdw) hooks_.odd_rdw(hooks_.user, r);
      if (records::Drops(r.problem)) continue;
      const std::size_t bound = stage_.Bound(r.data.size());
      if (!b->records.empty() && b->bound + bound > kBlockOutput) {
        pipe_.Submit(*b);
        b = pipe_.Next();
        if (!b) return;
        b->Reset();
      }
      b->bound += bound;
      ++res_.records;
      Block::Item it;
      it.number = r.number;
      it.offset = r.offset;
      it.size = r.data.size();
      const unsigned char* q = r.data.data();
      if (b == home && data && q >= data && q + r.data.size() <= base_end) {
        it.in_extra = false;
        it.at = static_cast<std::size_t>(q - b->in.get());
      } else {
        it.in_extra = true;
        it.at = b->extra.size();
        b->extra.insert(b->extra.end(), q, q + r.data.size());
      }
      b->records.push_back(it);
    }
  }

  Source& in_;
  const records::Options& o_;
  Pipeline& pipe_;
  Stage& stage_;
  const Hooks& hooks_;
  Result& res_;
  const std::size_t block_;
  const std::uint64_t max_records_;
  bool scanning_;
  const std::size_t around_ = std::size_t(o_.start_offset) + o_.end_offset;  // cut off each record
  std::optional<records::Framer> framer_;
  std::uint64_t at_ = 0;       // stream offset of the next byte the walk has not framed
  std::uint64_t number_ = 0;   // records the walk framed
  std::uint64_t number_base_ = 0, offset_base_ = 0;  // where the framer started
};

}  // namespace

// ---- framing from the layout

namespace detail {

const char* KindName(copybook::Kind k) {
  switch (k) {
    case copybook::Kind::Group: return "a group";
    case copybook::Kind::Text: return "text";
    case copybook::Kind::National: return "national";
    case copybook::Kind::Zoned: return "zoned";
    case copybook::Kind::Packed: return "packed";
    case copybook::Kind::Binary: return "binary";
    case copybook::Kind::Float: return "a float";
  }
  return "?";
}

int FindItem(const copybook::Layout& layout, std::string_view name, int& count) {
  const auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
  };
  const auto& items = layout.items();
  int found = -1;
  count = 0;
  for (std::size_t i = 1; i < items.size(); ++i)
    if (!items[i].filler && same(items[i].name, name)) {
      if (found < 0) found = static_cast<int>(i);
      ++count;
    }
  return found;
}

bool InTable(const copybook::Layout& layout, int k) {
  for (int p = k; p >= 0; p = layout.items()[static_cast<std::size_t>(p)].parent)
    if (layout.items()[static_cast<std::size_t>(p)].occurs_max) return true;
  return false;
}

}  // namespace detail

namespace {

using detail::KindName;

// The length field named name, or why it cannot be one.
FramingError FindLengthField(const std::string& name, const copybook::Layout& layout, records::LengthField& lf) {
  using Option = FramingError::Option;
  const auto& items = layout.items();
  int count = 0;
  const int found = detail::FindItem(layout, name, count);
  if (count == 0) return {Option::LengthField, name + ": the layout has no such field"};
  if (count > 1)
    return {Option::LengthField, name + ": " + std::to_string(count) + " fields of the layout have that name"};
  const copybook::Item& it = items[static_cast<std::size_t>(found)];
  const auto refuse = [&](const std::string& why) {
    return FramingError{Option::LengthField,
                        name + " is " + why + "; the length must be a binary or zoned whole number at a fixed place"};
  };
  if (it.kind != copybook::Kind::Binary && it.kind != copybook::Kind::Zoned) return refuse(KindName(it.kind));
  if (it.scale != 0) return refuse("not a whole number");
  if (detail::InTable(layout, found)) return refuse("in a table");
  for (const copybook::Item& t : items)
    if (t.depending_on >= 0 && t.offset < it.offset) return refuse("after an OCCURS DEPENDING ON table");
  lf.offset = it.offset;
  lf.size = it.length;
  if (it.kind == copybook::Kind::Binary) {
    lf.kind = records::LengthField::Kind::Binary;
    lf.is_signed = it.is_signed;
  } else {
    if (it.sign != values::SignKind::Unsigned && it.sign != values::SignKind::Trailing)
      return refuse("signed in a leading or separate sign");
    if (it.length > 18) return refuse("longer than 18 digits");
    lf.kind = records::LengthField::Kind::Zoned;
  }
  return {};
}

}  // namespace

FramingError CompleteFraming(records::Options& f, const copybook::Layout& layout, const FramingRequest& q) {
  using Option = FramingError::Option;
  if (((f.format == records::Format::F && q.length_field.empty()) || f.format == records::Format::L) &&
      !q.record_length_set) {
    f.record_length = layout.record_length();
    if (f.record_length == 0) return {Option::RecordLength, "the layout has no bytes"};
  }
  if (!q.length_field.empty()) {
    const FramingError e = FindLengthField(q.length_field, layout, f.length_field);
    if (e.option != Option::None) return e;
  }
  if (f.format == records::Format::L) {
    f.pad = q.codepage ? q.codepage->blank : 0x40;
    for (const copybook::Item& it : layout.items())
      if (it.kind == copybook::Kind::Binary || it.kind == copybook::Kind::Packed || it.kind == copybook::Kind::Float ||
          it.kind == copybook::Kind::National)
        return {Option::RecordFormat, it.name + " is " + KindName(it.kind) + " (its bytes may hold a line end)"};
  }
  return {};
}

unsigned DefaultThreads(std::uint64_t regular_size) {
  if (regular_size < kThreadedFrom) return 1;
  return std::clamp(os::UsableProcessors(), 1u, kMaxThreads);  // its affinity mask
}

Result detail::DecodeRecords(Source& in, const records::Options& framing, unsigned threads, Stage& stage,
                             const Hooks& hooks, std::uint64_t max_records, const Tuning& tuning, Taken* taken) {
  Result res;
  const std::size_t block = std::clamp<std::size_t>(tuning.block, 16, kBlock);
  try {
    // A regular F file is read by the decoders themselves, a block of whole
    // records each, when its records fit a block and each has the length
    // the options give (no length field, no lengths read from the layout).
    Ranges ranges;
    const std::uint64_t stride = std::uint64_t(framing.record_length) + framing.start_offset + framing.end_offset;
    if (tuning.positional && framing.format == records::Format::F && framing.record_length > 0 &&
        framing.length_field.kind == records::LengthField::Kind::None && !framing.length_of &&
        framing.skip_header == 0 && framing.skip_footer == 0 && stride <= block) {
      ranges.file = in.Positional(ranges.start);
      ranges.record = framing.record_length;
      ranges.stride = static_cast<std::size_t>(stride);
      ranges.lead = framing.start_offset;
      ranges.max_records = max_records;
      const std::size_t bound = std::max<std::size_t>(1, stage.Bound(ranges.record));
      ranges.per = std::max<std::size_t>(1, std::min(block / ranges.stride, kBlockOutput / bound));
    }
    const unsigned decoders = std::max(1u, threads);
    const std::size_t n = decoders > 1 ? std::clamp<std::size_t>(2 * decoders + 2, 8, kMaxBlocks) : 1;
    std::vector<Block> blocks(n);
    if (ranges.file)
      for (Block& b : blocks) {  // all that the decoders need, taken here (see Pipeline::Reserve)
        b.records.reserve(ranges.per + 1);
        b.out.reserve((ranges.per + 1) * stage.Bound(ranges.record));
      }
    const unsigned workers = decoders > 1 ? static_cast<unsigned>(std::min<std::size_t>(decoders - 1, n - 2)) : 0;
    Pipeline pipe(stage, blocks, workers, ranges.file ? &ranges : nullptr);
    if (taken) taken->at_offsets = ranges.file != nullptr;
    if (ranges.file) {
      pipe.RunRanges(hooks);
      pipe.Finish();
      res.bytes = pipe.bytes();
      res.records = pipe.records();
      res.read_failed = pipe.read_failed();
      if (res.read_failed) res.read_error = ranges.file->error();
      if (pipe.problem && !res.read_failed && pipe.problem->number <= res.records) {
        ++res.malformed;
        if (hooks.malformed) hooks.malformed(hooks.user, *pipe.problem);
      }
    } else {
      Reader reader(in, framing, pipe, stage, hooks, res, block, tuning.scan, max_records);
      reader.Run();
      pipe.Finish();
      if (taken) taken->walked = reader.walked();
    }
    res.stopped = pipe.stopped() && !res.read_failed;
    res.out_of_memory = pipe.out_of_memory();
    res.invalid = pipe.invalid;
    res.invalid_records = pipe.invalid_records;
    res.invalid_zoned = pipe.invalid_zoned;
    res.lenient_would_read = pipe.lenient_would_read;
    res.named = pipe.named;
  } catch (const std::bad_alloc&) {
    res.out_of_memory = true;
    res.stopped = true;
  }
  return res;
}

Result DecodeRecords(Source& in, const records::Options& framing, unsigned threads, Stage& stage,
                     const Hooks& hooks, std::uint64_t max_records) {
  return detail::DecodeRecords(in, framing, threads, stage, hooks, max_records, detail::Tuning{});
}

}  // namespace trolvane::run
