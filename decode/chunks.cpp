// Conversion in chunks: a chunk's tail converted on its own from its first
// closing byte on, its head stitched on in order, and the pipeline that runs
// both over a whole input on the caller's threads.

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "converter_state.h"
#include "trolvane/decode.h"
#include "trolvane/detail/chunks.h"

namespace trolvane {

namespace {

// Index of the first byte that closes a field (high nibble 0..9, low A..F), or n.
std::size_t FirstCloser(const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] < 0xA0 && (p[i] & 0x0F) >= 0x0A) return i;
  return n;
}

// A chunk's converter reads a long field back from the chunk itself.
struct ChunkMemory {
  const unsigned char* p;
  std::uint64_t offset;
  std::size_t n;
};

bool ChunkReadBack(void* user, std::uint64_t off, unsigned char* dst, std::size_t size) {
  const ChunkMemory& m = *static_cast<const ChunkMemory*>(user);
  if (off < m.offset || off - m.offset > m.n || size > m.n - (off - m.offset)) return false;
  std::memcpy(dst, m.p + (off - m.offset), size);
  return true;
}

bool NoWrite(void*, const unsigned char*, std::size_t) { return false; }

// Output of n input bytes converted from text mode at most: two characters
// a byte (field bytes) and the record line feeds.
std::size_t TailBound(std::size_t n, std::uint32_t byte_max) {
  return 2 * n + (byte_max != 0 ? n / byte_max + 2 : 0) + 1;
}

}  // namespace

namespace detail {

std::size_t ChunkOutputCapacity(std::size_t size, const ConvertOptions& options) {
  return kChunkHeadroom + TailBound(size, options.byte_max) + Converter::State::kSlack;
}

ChunkResult ConvertChunk(std::span<const unsigned char> chunk, std::uint64_t offset, const ConvertOptions& options,
                         unsigned char* out) {
  ChunkResult r;
  const std::size_t n = chunk.size();
  const std::size_t c = FirstCloser(chunk.data(), n);
  if (c == n) {
    r.head = n;
    return r;
  }
  r.head = c + 1;
  ChunkMemory mem{chunk.data(), offset, n};
  Converter::State s;
  s.opt = options;
  s.kernel = Resolve(options.kernel);
  s.feed = FeedFor(s.kernel);
  s.out = out + kChunkHeadroom;
  s.out_cap = TailBound(n, options.byte_max);  // never reached: nothing is handed to the sink
  s.sink.write = NoWrite;
  s.sink.read_back = ChunkReadBack;
  s.sink.user = &mem;
  s.hold_max = 0;  // a field open at the end stays in the chunk, not copied
  s.offset = offset + r.head;
  s.byte_count = options.byte_max != 0 ? static_cast<std::uint32_t>(s.offset % options.byte_max) : 0;
  if (r.head < n) s.feed(s, chunk.data() + r.head, n - r.head);
  r.size = s.out_len;
  if (s.comp3) {
    r.open = true;
    r.field_at = static_cast<std::size_t>(s.field_start - offset);
  }
  return r;
}

bool Stitch(Converter& cv, std::span<const unsigned char> chunk, const ChunkResult& r, unsigned char* out,
            std::span<const unsigned char>* ready) {
  Converter::State& s = ConverterAccess::Of(cv);
  *ready = {};
  if (s.failed) return false;
  const std::uint64_t start = s.offset;
  if (r.head != 0) s.feed(s, chunk.data(), r.head);
  if (s.failed) return false;
  if (r.head < chunk.size()) {
    // The head ended on a closing byte, so the stream is in text mode here,
    // as the tail was converted; take on the tail's end state.
    s.offset = start + chunk.size();
    s.byte_count = s.opt.byte_max != 0 ? static_cast<std::uint32_t>(s.offset % s.opt.byte_max) : 0;
    if (r.open) {
      s.OpenField(start + r.field_at);
      s.HoldFieldBytes(chunk.data() + r.field_at, chunk.size() - r.field_at);
    }
  }
  unsigned char* tail = out + kChunkHeadroom;
  if (s.out_len <= kChunkHeadroom) {
    std::memcpy(tail - s.out_len, s.out, s.out_len);
    *ready = {tail - s.out_len, s.out_len + r.size};
    s.out_len = 0;
    return true;
  }
  if (!s.Flush()) return false;
  *ready = {tail, r.size};
  return true;
}

}  // namespace detail

std::uint64_t Converter::offset() const { return s_->offset; }

struct Pipeline::State {
  struct Slot {
    std::unique_ptr<unsigned char[]> in, out;
    std::uint64_t index = 0;
    std::size_t n = 0;
    detail::ChunkResult r;
    bool ready = false;
    bool failed = false;
  };

  ConvertOptions opt;
  Sink sink;
  Source src;
  unsigned workers;
  std::size_t chunk;
  Converter conv;
  std::vector<Slot> slots;

  std::mutex m;
  std::condition_variable work_cv;  // a slot came free, or the run stopped
  std::condition_variable done_cv;  // a chunk is converted
  std::uint64_t next = 0;           // the next chunk to claim
  std::uint64_t stitched = 0;       // chunks handed to the sink
  std::uint64_t last = ~std::uint64_t{0};  // the last chunk, once a short or failed read shows it
  std::uint64_t wanted = ~std::uint64_t{0};  // the chunk Run waits for, if it waits
  bool stop = false;

  State(const ConvertOptions& o, const Sink& sk, const Source& sr, unsigned w, const PipelineLimits& lim)
      : opt(o), sink(sk), src(sr), workers(w), chunk(std::max<std::size_t>(lim.chunk, 1)), conv(o, sk) {
    opt.kernel = conv.kernel();
    const std::size_t per = chunk + detail::ChunkOutputCapacity(chunk, opt);
    std::size_t n = w == 0 ? 1 : std::clamp<std::size_t>(lim.memory / per, 2, 2 * std::size_t{w} + 2);
    slots.resize(n);
    // Pages are touched only as chunks fill them.
    for (Slot& sl : slots) {
      sl.in.reset(new unsigned char[chunk]);
      sl.out.reset(new unsigned char[detail::ChunkOutputCapacity(chunk, opt)]);
    }
  }

  // Reads and converts chunk k into sl.
  void Fill(Slot& sl, std::uint64_t k) {
    std::size_t got = 0;
    bool failed = false;
    const std::ptrdiff_t n = src.read_at(src.user, k * chunk, sl.in.get(), chunk);
    if (n < 0 || static_cast<std::size_t>(n) > chunk) failed = true;
    else got = static_cast<std::size_t>(n);
    if (!failed) sl.r = detail::ConvertChunk({sl.in.get(), got}, k * chunk, opt, sl.out.get());
    sl.index = k;
    sl.n = got;
    sl.failed = failed;
  }

  // Writes chunk sl out; false on failure. *end once it was the input's last.
  bool Emit(Slot& sl, bool* end) {
    *end = sl.failed || sl.n < chunk;
    if (sl.failed) return false;
    std::span<const unsigned char> ready;
    if (!detail::Stitch(conv, {sl.in.get(), sl.n}, sl.r, sl.out.get(), &ready)) return false;
    return ready.empty() || sink.write(sink.user, ready.data(), ready.size());
  }
};

Pipeline::Pipeline(const ConvertOptions& options, const Sink& sink, const Source& source, unsigned workers,
                   const PipelineLimits& limits)
    : s_(new State(options, sink, source, workers, limits)) {}

Pipeline::~Pipeline() = default;

std::size_t Pipeline::slots() const { return s_->slots.size(); }

void Pipeline::Work() {
  State& s = *s_;
  const std::size_t nslots = s.slots.size();
  std::unique_lock<std::mutex> lk(s.m);
  for (;;) {
    s.work_cv.wait(lk, [&] { return s.stop || s.next > s.last || s.next < s.stitched + nslots; });
    if (s.stop || s.next > s.last) return;
    const std::uint64_t k = s.next++;
    State::Slot& sl = s.slots[k % nslots];
    lk.unlock();
    s.Fill(sl, k);
    lk.lock();
    sl.ready = true;
    if ((sl.failed || sl.n < s.chunk) && k < s.last) {
      s.last = k;
      s.work_cv.notify_all();
    }
    // Wake-ups cost more than the work of a small chunk: only the one waited for.
    if (k == s.wanted) s.done_cv.notify_one();
  }
}

bool Pipeline::Run() {
  State& s = *s_;
  const std::size_t nslots = s.slots.size();
  // However Run ends (an exception from the sink included), the workers stop.
  struct StopWorkers {
    State& s;
    ~StopWorkers() {
      {
        std::lock_guard<std::mutex> lk(s.m);
        s.stop = true;
      }
      s.work_cv.notify_all();
    }
  } stop_workers{s};
  bool ok = true;
  for (std::uint64_t k = 0;; ++k) {
    State::Slot& sl = s.slots[k % nslots];
    if (s.workers == 0) {
      s.Fill(sl, k);
    } else {
      std::unique_lock<std::mutex> lk(s.m);
      s.wanted = k;
      s.done_cv.wait(lk, [&] { return sl.ready && sl.index == k; });
      s.wanted = ~std::uint64_t{0};
    }
    bool end = false;
    ok = s.Emit(sl, &end);
    {
      std::lock_guard<std::mutex> lk(s.m);
      sl.ready = false;
      s.stitched = k + 1;
      if (!ok || end) s.stop = true;
    }
    // One slot came free: one worker can take the next chunk.
    if (!ok || end) s.work_cv.notify_all();
    else s.work_cv.notify_one();
    if (!ok || end) break;
  }
  return ok && s.conv.Finish();
}

}  // namespace trolvane
