// The copybook record pipeline: the calling thread reads and frames blocks,
// workers decode them in any order, one writer retires them in input order.

#include "trolvane/copybook_run.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

#include "named_items.h"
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
  return static_cast<std::ptrdiff_t>(got);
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

// Each record is written straight into out, grown (doubled) only when its
// line might not fit.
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
    if (b.out.size() - b.out_len < room) b.out.resize(std::max(b.out_len + room, 2 * b.out.size()));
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

// Threads of a run: workers decode framed blocks in any order, and a writer
// retires decoded ones in input order, while the calling thread reads and
// frames the next blocks. Without workers the calling thread does it all.
class Pipeline {
 public:
  Pipeline(Stage& stage, unsigned workers, std::vector<Block>& blocks) : stage_(stage), blocks_(blocks) {
    // The system layer's threads leave the signals that end a run to the
    // main thread.
    if (workers) {
      workers_.emplace(workers, [](void* p) { static_cast<Pipeline*>(p)->Work(); }, this);
      writer_.emplace(1, [](void* p) { static_cast<Pipeline*>(p)->RetireInOrder(); }, this);
      threaded_ = workers_->started() > 0 && writer_->started() == 1;
      if (!threaded_) Finish();  // the system gave no threads: the calling thread does it all
    }
  }
  ~Pipeline() { Finish(); }

  // The block for the next records, once it is free.
  Block& Next() {
    std::unique_lock<std::mutex> l(m_);
    Block& b = blocks_[submitted_ % blocks_.size()];
    freed_.wait(l, [&] { return b.state == Block::Free; });
    return b;
  }

  // Hands the framed block over for decoding and retiring.
  void Submit(Block& b) {
    if (!threaded_) {
      b.seq = submitted_++;
      if (!stopped_) stage_.Decode(b);
      Retire(b);
      return;
    }
    {
      std::lock_guard<std::mutex> l(m_);
      b.seq = submitted_++;
      b.state = Block::Framed;
      queue_.push_back(&b);
    }
    work_.notify_one();
  }

  // Waits until every block handed over is retired; stops the threads.
  void Finish() {
    {
      std::lock_guard<std::mutex> l(m_);
      if (done_) return;
      done_ = true;
    }
    work_.notify_all();
    decoded_.notify_all();
    workers_.reset();
    writer_.reset();
  }

  bool stopped() const { return stopped_.load(); }
  bool out_of_memory() const { return out_of_memory_.load(); }
  std::uint64_t invalid = 0, invalid_records = 0;
  std::uint64_t invalid_zoned = 0, lenient_would_read = 0;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> named;

 private:
  // Decodes a block; out of memory stops the run instead of ending the process.
  void Decode(Block& b) {
    if (stopped_) return;
    try {
      stage_.Decode(b);
    } catch (const std::bad_alloc&) {
      out_of_memory_ = true;
      stopped_ = true;
    }
  }

  void Work() {
    for (;;) {
      Block* b;
      {
        std::unique_lock<std::mutex> l(m_);
        work_.wait(l, [this] { return done_ || !queue_.empty(); });
        if (queue_.empty()) return;
        b = queue_.front();
        queue_.pop_front();
      }
      Decode(*b);
      {
        std::lock_guard<std::mutex> l(m_);
        b->state = Block::Decoded;
      }
      decoded_.notify_one();  // the writer is the only one waiting for it
    }
  }

  void RetireInOrder() {
    for (std::uint64_t seq = 0;; ++seq) {
      Block& b = blocks_[seq % blocks_.size()];
      {
        std::unique_lock<std::mutex> l(m_);
        decoded_.wait(l, [&] { return (b.state == Block::Decoded && b.seq == seq) || (done_ && seq == submitted_); });
        if (b.state != Block::Decoded || b.seq != seq) return;
      }
      Retire(b);
    }
  }

  // Retires a decoded block, takes its counts and frees it.
  void Retire(Block& b) {
    if (!stopped_ && !stage_.Retire(b)) stopped_ = true;
    invalid += b.invalid;
    invalid_records += b.invalid_records;
    invalid_zoned += b.invalid_zoned;
    lenient_would_read += b.lenient_would_read;
    for (const auto& n : b.named)
      if (named.size() < kNamedInvalid) named.push_back(n);
    {
      std::lock_guard<std::mutex> l(m_);
      b.state = Block::Free;
    }
    freed_.notify_one();  // the calling thread is the only one waiting for it
  }

  Stage& stage_;
  std::vector<Block>& blocks_;
  std::optional<os::Workers> workers_, writer_;
  bool threaded_ = false;
  std::mutex m_;
  std::condition_variable work_, decoded_, freed_;
  std::deque<Block*> queue_;
  std::uint64_t submitted_ = 0;  // blocks handed over (under m_ when threaded)
  bool done_ = false;
  std::atomic<bool> stopped_{false}, out_of_memory_{false};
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

Result DecodeRecords(Source& in, const records::Options& framing, unsigned threads, Stage& stage,
                     const Hooks& hooks, std::uint64_t max_records) {
  Result res;
  const unsigned workers = threads > 1 ? threads : 0;
  try {
    records::Framer framer(framing);
    std::vector<Block> blocks(workers ? 2 * workers + 2 : 1);
    Pipeline pipe(stage, workers, blocks);
    for (bool ended = max_records == 0; !ended && !pipe.stopped();) {
      Block* b = &pipe.Next();
      b->Reset();
      const std::ptrdiff_t n = in.ReadFull(b->in.get(), kBlock);
      if (n < 0) {
        res.read_failed = true;
        res.read_error = in.error();
        break;
      }
      res.bytes += static_cast<std::uint64_t>(n);
      if (n == 0) {
        framer.Finish();
        ended = true;
      } else {
        framer.Feed({b->in.get(), static_cast<std::size_t>(n)});
      }
      // Records of this read stay where they are while they fill the block
      // they were read into; once a block's output may pass its budget it is
      // handed on, and the next records are copied into the next block.
      const unsigned char* const base = b->in.get();
      const unsigned char* const base_end = base + (n > 0 ? n : 0);
      std::size_t budget = 0;
      records::Record r;
      while (res.records < max_records && framer.Next(r)) {
        if (r.problem != records::Problem::None) {
          ++res.malformed;
          if (hooks.malformed) hooks.malformed(hooks.user, r);
        }
        if (r.odd_rdw && hooks.odd_rdw) hooks.odd_rdw(hooks.user, r);
        if (records::Drops(r.problem)) continue;
        const std::size_t bound = stage.Bound(r.data.size());
        if (!b->records.empty() && budget + bound > kBlockOutput) {
          pipe.Submit(*b);
          b = &pipe.Next();
          b->Reset();
          budget = 0;
        }
        budget += bound;
        ++res.records;
        Block::Item it;
        it.number = r.number;
        it.offset = r.offset;
        it.size = r.data.size();
        const unsigned char* p = r.data.data();
        if (p >= base && p + r.data.size() <= base_end && b->in.get() == base) {
          it.in_extra = false;
          it.at = static_cast<std::size_t>(p - base);
        } else {
          it.in_extra = true;
          it.at = b->extra.size();
          b->extra.insert(b->extra.end(), p, p + r.data.size());
        }
        b->records.push_back(it);
      }
      if (res.records == max_records) ended = true;
      pipe.Submit(*b);
      if (hooks.progress) hooks.progress(hooks.user, res.bytes, res.records);
    }
    pipe.Finish();
    res.stopped = pipe.stopped();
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

}  // namespace trolvane::run
