// Compressed inputs: see compressed.h.
//
// The decompressing thread reads the inner source in blocks, decompresses
// them into a few buffers of its own and hands each full one to the reader;
// the reader copies from them into its blocks. Both wait on one mutex: the
// thread when every buffer is full, the reader when none is.

#include "trolvane/compressed.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#ifdef TROLVANE_HAVE_ZLIB
#include <zlib.h>
#endif
#ifdef TROLVANE_HAVE_BZIP2
#include <bzlib.h>
#endif

#include "trolvane/workers.h"

namespace trolvane::run {

Compression Sniff(std::span<const std::uint8_t> h) {
  if (h.size() >= 4 && h[0] == 0x1F && h[1] == 0x8B && h[2] == 0x08 && (h[3] & 0xE0) == 0)
    return Compression::Gzip;
  static const std::uint8_t kBlock[] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
  static const std::uint8_t kEnd[] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
  if (h.size() >= 10 && h[0] == 'B' && h[1] == 'Z' && h[2] == 'h' && h[3] >= '1' && h[3] <= '9' &&
      (std::memcmp(h.data() + 4, kBlock, 6) == 0 || std::memcmp(h.data() + 4, kEnd, 6) == 0))
    return Compression::Bzip2;
  return Compression::None;
}

const char* NameOf(Compression c) {
  switch (c) {
    case Compression::Gzip: return "gzip";
    case Compression::Bzip2: return "bzip2";
    case Compression::None: break;
  }
  return "uncompressed";
}

const char* LibraryOf(Compression c) {
  switch (c) {
    case Compression::Gzip: return "zlib";
    case Compression::Bzip2: return "libbz2";
    case Compression::None: break;
  }
  return "";
}

bool Built(Compression c) {
  switch (c) {
#ifdef TROLVANE_HAVE_ZLIB
    case Compression::Gzip: return true;
#endif
#ifdef TROLVANE_HAVE_BZIP2
    case Compression::Bzip2: return true;
#endif
    default: return false;
  }
}

namespace {

// The libraries take at most 4 GiB at a time.
constexpr std::size_t kStepMax = std::size_t(1) << 30;

#ifdef TROLVANE_HAVE_ZLIB
class Gunzip : public Decompressor {
 public:
  Gunzip() {
    z_ = {};
    if (inflateInit2(&z_, 15 + 16) != Z_OK) throw std::bad_alloc();  // gzip wrapping only
  }
  ~Gunzip() override { inflateEnd(&z_); }

  bool Step(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out) override {
    while (!out.empty()) {  // (with no input left, output may still be due)
      if (member_done_) {  // another member follows
        if (in.empty()) break;
        inflateReset(&z_);
        member_done_ = false;
      }
      z_.next_in = const_cast<Bytef*>(in.data());
      z_.avail_in = static_cast<uInt>(std::min(in.size(), kStepMax));
      z_.next_out = out.data();
      z_.avail_out = static_cast<uInt>(std::min(out.size(), kStepMax));
      const std::size_t took_in = z_.avail_in, took_out = z_.avail_out;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const std::size_t used_in = took_in - z_.avail_in, used_out = took_out - z_.avail_out;
      in = in.subspan(used_in);
      out = out.subspan(used_out);
      offset_ += used_in;
      if (rc == Z_STREAM_END) {
        member_done_ = true;
        continue;
      }
      if (rc == Z_MEM_ERROR) throw std::bad_alloc();
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        error_ = z_.msg ? z_.msg : "corrupt data";
        return false;
      }
      if (used_in == 0 && used_out == 0) break;
    }
    return true;
  }

  bool AtEnd() const override { return member_done_; }

 private:
  z_stream z_;
  bool member_done_ = false;
};
#endif

#ifdef TROLVANE_HAVE_BZIP2
class Bunzip2 : public Decompressor {
 public:
  Bunzip2() { Init(); }
  ~Bunzip2() override { BZ2_bzDecompressEnd(&b_); }

  bool Step(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out) override {
    while (!out.empty()) {  // (with no input left, output may still be due)
      if (stream_done_) {  // another stream follows
        if (in.empty()) break;
        BZ2_bzDecompressEnd(&b_);
        Init();
        stream_done_ = false;
      }
      b_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
      b_.avail_in = static_cast<unsigned>(std::min(in.size(), kStepMax));
      b_.next_out = reinterpret_cast<char*>(out.data());
      b_.avail_out = static_cast<unsigned>(std::min(out.size(), kStepMax));
      const std::size_t took_in = b_.avail_in, took_out = b_.avail_out;
      const int rc = BZ2_bzDecompress(&b_);
      const std::size_t used_in = took_in - b_.avail_in, used_out = took_out - b_.avail_out;
      in = in.subspan(used_in);
      out = out.subspan(used_out);
      offset_ += used_in;
      if (rc == BZ_STREAM_END) {
        stream_done_ = true;
        continue;
      }
      if (rc == BZ_MEM_ERROR) throw std::bad_alloc();
      if (rc != BZ_OK) {
        error_ = rc == BZ_DATA_ERROR_MAGIC ? "not a bzip2 stream" : "corrupt data";
        return false;
      }
      if (used_in == 0 && used_out == 0) break;
    }
    return true;
  }

  bool AtEnd() const override { return stream_done_; }

 private:
  void Init() {
    b_ = {};
    if (BZ2_bzDecompressInit(&b_, 0, 0) != BZ_OK) throw std::bad_alloc();
  }
  bz_stream b_;
  bool stream_done_ = false;
};
#endif

// Decompressed bytes handed from the thread to the reader.
constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kChunks = 4;  // buffers ahead of the reader

}  // namespace

std::unique_ptr<Decompressor> Decompressor::Make(Compression c) {
  switch (c) {
#ifdef TROLVANE_HAVE_ZLIB
    case Compression::Gzip: return std::make_unique<Gunzip>();
#endif
#ifdef TROLVANE_HAVE_BZIP2
    case Compression::Bzip2: return std::make_unique<Bunzip2>();
#endif
    default: return nullptr;
  }
}

struct DecompressingSource::State {
  Source& inner;
  bool detect;
  bool detected = false;
  Compression compression = Compression::None;
  std::vector<std::uint8_t> head;  // the first bytes, read to tell the compression
  std::size_t head_at = 0;         // uncompressed: head bytes handed out so far
  bool failed = false;             // the reader's side: ReadFull gave -1
  bool positional = true;          // Positional may give the inner source's file
  std::string error;

  // Compressed: the thread's side.
  std::unique_ptr<Decompressor> dec;
  std::vector<std::uint8_t> in;    // compressed bytes read
  std::span<const std::uint8_t> pending;  // not yet decompressed
  bool in_ended = false;

  // Shared, under m.
  std::mutex m;
  std::condition_variable filled, emptied;
  std::deque<std::vector<std::uint8_t>> full, spare;
  bool done = false;               // no more chunks come (the end, or a failure)
  std::string thread_error;        // set with done when it failed
  bool read_error = false;         // the inner source failed
  bool stop = false;               // the reader is gone
  std::optional<os::Workers> thread;
  bool threaded = false;

  // The reader's current chunk.
  std::vector<std::uint8_t> cur;
  std::size_t cur_at = 0;

  State(Source& s, bool d) : inner(s), detect(d) {}

  // Fills one chunk; false at the end or on a failure (then done is due).
  bool Produce(std::vector<std::uint8_t>& out, std::string& why, bool& read_failed) {
    out.resize(kChunk);
    std::span<std::uint8_t> room(out);
    for (;;) {
      if (pending.empty() && !in_ended) {
        const std::ptrdiff_t n = inner.ReadFull(in.data(), in.size());
        if (n < 0) {
          out.resize(out.size() - room.size());
          read_failed = true;
          return false;
        }
        if (n == 0) in_ended = true;
        pending = std::span<const std::uint8_t>(in.data(), static_cast<std::size_t>(n));
      }
      const std::size_t before = room.size(), fed = pending.size();
      if (!dec->Step(pending, room)) {
        out.resize(out.size() - room.size());
        why = std::string("the ") + NameOf(compression) + " stream is corrupt at compressed byte " +
              std::to_string(dec->offset()) + " (" + dec->error() + ")";
        return false;
      }
      if (room.empty()) return true;
      if (!pending.empty() && pending.size() == fed && room.size() == before) {  // takes nothing more
        out.resize(out.size() - room.size());
        why = std::string("the ") + NameOf(compression) + " stream is corrupt at compressed byte " +
              std::to_string(dec->offset());
        return false;
      }
      if (pending.empty() && in_ended && room.size() == before) {  // the input has ended, all given out
        out.resize(out.size() - room.size());
        if (!dec->AtEnd()) {
          why = std::string("the ") + NameOf(compression) + " stream is cut short at compressed byte " +
                std::to_string(dec->offset());
          return false;
        }
        return !out.empty();
      }
    }
  }

  void Run() {
    for (;;) {
      std::vector<std::uint8_t> buf;
      {
        std::unique_lock<std::mutex> l(m);
        emptied.wait(l, [&] { return stop || !spare.empty(); });
        if (stop) return;
        buf = std::move(spare.front());
        spare.pop_front();
      }
      std::string why;
      bool read_failed = false;
      bool more;
      try {
        more = Produce(buf, why, read_failed);
      } catch (const std::bad_alloc&) {
        more = false;
        why = "out of memory";
      }
      {
        std::lock_guard<std::mutex> l(m);
        if (!buf.empty()) full.push_back(std::move(buf));
        if (!more) {
          done = true;
          thread_error = why;
          read_error = read_failed;
        }
      }
      filled.notify_one();
      if (!more) return;
    }
  }

  // The next chunk for the reader; false when there is none (cur empty).
  bool NextChunk() {
    if (!threaded) {
      if (done) return false;
      cur.clear();
      std::string why;
      bool read_failed = false;
      if (!Produce(cur, why, read_failed)) {
        done = true;
        thread_error = why;
        read_error = read_failed;
      }
      cur_at = 0;
      return !cur.empty();
    }
    std::unique_lock<std::mutex> l(m);
    if (cur.capacity()) spare.push_back(std::move(cur));
    cur = {};
    cur_at = 0;
    l.unlock();
    emptied.notify_one();
    l.lock();
    filled.wait(l, [&] { return done || !full.empty(); });
    if (full.empty()) return false;
    cur = std::move(full.front());
    full.pop_front();
    cur_at = 0;
    return true;
  }
};

DecompressingSource::DecompressingSource(Source& inner, bool detect)
    : s_(std::make_unique<State>(inner, detect)) {}

DecompressingSource::~DecompressingSource() {
  if (s_->thread) {
    {
      std::lock_guard<std::mutex> l(s_->m);
      s_->stop = true;
    }
    s_->emptied.notify_all();
    s_->thread.reset();  // waits for it
  }
}

Compression DecompressingSource::Detect() {
  State& s = *s_;
  if (s.detected) return s.compression;
  s.detected = true;
  s.head.resize(kSniffBytes);
  const std::ptrdiff_t n = s.inner.ReadFull(s.head.data(), s.head.size());
  if (n < 0) {
    s.failed = true;
    s.head.clear();
    return Compression::None;
  }
  s.head.resize(static_cast<std::size_t>(n));
  if (!s.detect) return Compression::None;
  s.compression = Sniff(s.head);
  if (s.compression == Compression::None) return s.compression;
  s.dec = Decompressor::Make(s.compression);
  if (!s.dec) {
    s.failed = true;
    s.error = std::string("it is ") + NameOf(s.compression) + "-compressed, and this build has no " +
              LibraryOf(s.compression);
    return s.compression;
  }
  // The thread reads the head first, then the inner source.
  s.in.resize(kBlock);
  std::copy(s.head.begin(), s.head.end(), s.in.begin());
  s.pending = std::span<const std::uint8_t>(s.in.data(), s.head.size());
  for (std::size_t i = 0; i < kChunks; ++i) s.spare.emplace_back();
  s.thread.emplace(1, [](void* p) { static_cast<State*>(p)->Run(); }, &s);
  s.threaded = s.thread->started() == 1;
  if (!s.threaded) s.thread.reset();
  return s.compression;
}

std::ptrdiff_t DecompressingSource::ReadFull(unsigned char* buf, std::size_t n) {
  State& s = *s_;
  Detect();
  if (s.failed) return -1;
  std::size_t got = 0;
  if (!s.dec) {  // as it is: the head, then the inner source
    const std::size_t k = std::min(n, s.head.size() - s.head_at);
    std::memcpy(buf, s.head.data() + s.head_at, k);
    s.head_at += k;
    got = k;
    if (got < n) {
      const std::ptrdiff_t r = s.inner.ReadFull(buf + got, n - got);
      if (r < 0) {
        s.failed = true;
        return -1;
      }
      got += static_cast<std::size_t>(r);
    }
    return static_cast<std::ptrdiff_t>(got);
  }
  while (got < n) {
    if (s.cur_at == s.cur.size() && !s.NextChunk()) {
      // A failure is told once the bytes before it are handed out.
      if (got == 0 && (!s.thread_error.empty() || s.read_error)) {
        s.failed = true;
        s.error = s.thread_error;
        return -1;
      }
      break;
    }
    const std::size_t k = std::min(n - got, s.cur.size() - s.cur_at);
    std::memcpy(buf + got, s.cur.data() + s.cur_at, k);
    s.cur_at += k;
    got += k;
  }
  return static_cast<std::ptrdiff_t>(got);
}

fileio::Input* DecompressingSource::Positional(std::uint64_t& start) {
  State& s = *s_;
  Detect();
  if (!s.positional || s.failed || s.dec) return nullptr;
  fileio::Input* file = s.inner.Positional(start);
  if (file) start -= s.head.size() - s.head_at;  // the head's bytes not handed out yet come first
  return file;
}

void DecompressingSource::SetPositional(bool allowed) { s_->positional = allowed; }

std::string DecompressingSource::problem() const { return s_->error; }

int DecompressingSource::error() const { return s_->inner.error(); }

}  // namespace trolvane::run
