// The run of `trolvane FILENAME [RECLEN]` (see convert_file.h).

#include "trolvane/convert_file.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "trolvane/os.h"
#include "trolvane/strutil.h"
#include "trolvane/workers.h"

namespace trolvane::run {
namespace {

namespace fileio = trolvane::fileio;

constexpr std::size_t kReadBlock = 1024 * 1024;
// The converter writes into one of two buffers of this size while the other
// is being written from the second thread.
constexpr std::size_t kStage = 2 * 1024 * 1024;

// A regular input of at least this many bytes, when the process may use at
// least kChunkedCores processors, is converted in chunks on worker threads
// (one fewer than the processors, at most kMaxWorkers); a smaller one, a
// pipe, or a run on fewer processors on this thread, which measured as fast
// or faster there (on two processors 1.01 s against 1.09 s for 1 GiB).
constexpr std::uint64_t kChunkedFrom = 8u << 20;
constexpr unsigned kChunkedCores = 4;
constexpr unsigned kMaxWorkers = 3;

// The run's files and the converter's callbacks. Which side failed decides
// the message.
struct Io {
  fileio::Input in;
  fileio::Output out;
  bool read_failed = false;
  bool write_failed = false;
  int write_error = 0;  // the writer's error number, when a write failed
  // Asked to stop by the caller's check between blocks (or chunks).
  bool stopped = false;
  bool (*keep_going)(void*) = nullptr;
  void* keep_going_user = nullptr;

  // Asks the caller's check; false (and stopped) when it says stop.
  bool KeepGoing() {
    if (keep_going != nullptr && !stopped && !keep_going(keep_going_user)) stopped = true;
    return !stopped;
  }
  std::atomic<bool> chunk_read_failed{false};  // set by the worker threads

  // Output: two buffers the converter writes into in turn, one written by
  // the second thread while the other fills.
  std::unique_ptr<unsigned char[]> stage[2];
  std::optional<trolvane::os::WriteBehind> behind;  // after stage: ends first
  int cur = 0;          // the buffer being filled
  std::size_t len = 0;  // bytes in it

  // Input that cannot be read twice (a pipe): the bytes of a field still open
  // after a block are kept in a temporary file for read_back, from spill_base
  // on, followed by the block being converted.
  fileio::Spill spill;
  bool spill_open = false;
  std::uint64_t spill_base = 0;
  std::uint64_t spill_len = 0;
  const unsigned char* block = nullptr;
  std::uint64_t block_off = 0;
  std::size_t block_len = 0;

  // A write by the writer failed: kept with its error number.
  void WriteFailed() {
    write_failed = true;
    if (write_error == 0 && behind) write_error = behind->error();
  }

  // Hands the buffer being filled to the writer and fills the other.
  bool Hand() {
    if (!behind->Post(stage[cur].get(), len)) WriteFailed();
    cur ^= 1;
    len = 0;
    return !write_failed;
  }

  // Writes what is gathered and waits for the writer; false if a write failed.
  bool Flush() {
    if (len != 0) Hand();
    if (!behind->Wait()) WriteFailed();
    return !write_failed;
  }

  // After a block was converted: keeps what read_back may still ask for.
  bool KeepForReadBack(std::uint64_t from) {
    const std::uint64_t end = block_off + block_len;
    if (from >= end) {
      spill_base = end;
      spill_len = 0;
      return true;
    }
    if (spill_len == 0) spill_base = from;
    if (!spill_open && !(spill_open = spill.Open(&out))) return write_failed = true, false;
    const std::uint64_t start = std::max(from, block_off);
    if (!spill.WriteAt(start - spill_base, block + (start - block_off), end - start))
      return write_failed = true, false;
    spill_len = end - spill_base;
    return true;
  }
};

// The converter writes straight into the two buffers (lent in turn), and
// each full one is handed to the writer thread whole.
unsigned char* LendStage(void* user) {
  Io& io = *static_cast<Io*>(user);
  io.cur ^= 1;  // free: the writer is done with it once the other was handed over
  return io.stage[io.cur].get();
}

bool HandStage(void* user, const unsigned char* data, std::size_t size) {
  Io& io = *static_cast<Io*>(user);
  if (!io.behind->Post(data, size)) io.WriteFailed();
  return !io.write_failed;
}

bool ReadBack(void* user, std::uint64_t off, unsigned char* dst, std::size_t size) {
  Io& io = *static_cast<Io*>(user);
  if (io.in.regular()) {
    if (!io.in.ReadAt(off, dst, size)) io.read_failed = true;
    return !io.read_failed;
  }
  // From the temporary file, then from the block in memory.
  const std::uint64_t spill_end = io.spill_base + io.spill_len;
  if (off < io.spill_base || off + size > io.block_off + io.block_len) return false;
  if (off < spill_end) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, spill_end - off));
    if (!io.spill.ReadAt(off - io.spill_base, dst, n)) {
      io.write_failed = true;
      return false;
    }
    off += n;
    dst += n;
    size -= n;
  }
  if (size != 0) std::memcpy(dst, io.block + (off - io.block_off), size);
  return true;
}

// The conversion in chunks: workers read chunks of the input and convert
// them, this thread puts them together in order and writes each chunk's
// output from the buffer it was converted into.
std::ptrdiff_t ReadChunk(void* user, std::uint64_t off, unsigned char* dst, std::size_t size) {
  Io& io = *static_cast<Io*>(user);
  const std::ptrdiff_t n = io.in.ReadUpTo(off, dst, size);
  if (n < 0) io.chunk_read_failed = true;
  return n;
}

bool WriteWhole(void* user, const unsigned char* data, std::size_t size) {
  Io& io = *static_cast<Io*>(user);
  if (!io.KeepGoing()) return false;
  if (!io.behind->Post(data, size) || !io.behind->Wait()) io.WriteFailed();
  return !io.write_failed;
}

// Worker threads for a regular input big enough, else 0.
unsigned ChunkWorkers(Io& io) {
  if (!io.in.regular()) return 0;
  const unsigned cores = trolvane::os::UsableProcessors();
  unsigned char probe;
  if (cores < kChunkedCores || !io.in.ReadAt(kChunkedFrom - 1, &probe, 1)) return 0;
  return std::min(cores - 1, kMaxWorkers);
}

// False when something failed (io says what); *ran false when no worker
// thread could be started and nothing was done.
bool ConvertInChunks(Io& io, const trolvane::ConvertOptions& options, unsigned workers, bool replacing,
                     bool* ran) {
  // A file renamed over an older one is written out by ext4 at the rename:
  // start that as it grows.
  io.behind.emplace(trolvane::os::File{io.out.fd(), io.out.regular()}, replacing);
  trolvane::Sink sink;
  sink.user = &io;
  sink.write = WriteWhole;
  sink.read_back = ReadBack;
  trolvane::Source source;
  source.user = &io;
  source.read_at = ReadChunk;
  bool ok = false;
  {
    trolvane::Pipeline pipe(options, sink, source, workers);
    trolvane::os::Workers threads(
        workers, [](void* p) { static_cast<trolvane::Pipeline*>(p)->Work(); }, &pipe);
    *ran = threads.started() != 0;
    if (*ran) ok = pipe.Run();
  }
  io.behind.reset();
  if (io.chunk_read_failed) io.read_failed = true;
  if (!ok && !io.read_failed && !io.stopped) io.write_failed = true;
  return ok && !io.read_failed && !io.write_failed;
}

// The conversion: the input fed to the converter a block at a time, its output
// through Io to the file layer. False when something failed (io says what).
bool Convert(Io& io, const trolvane::ConvertOptions& options, bool replacing) {
  if (const unsigned workers = ChunkWorkers(io)) {
    bool ran = false;
    const bool ok = ConvertInChunks(io, options, workers, replacing, &ran);
    if (ran) return ok;
  }
  for (auto& b : io.stage) b.reset(new unsigned char[kStage + trolvane::kSinkBufferSlack]);
  io.cur = 1;  // the first buffer lent is stage[0]
  io.behind.emplace(trolvane::os::File{io.out.fd(), io.out.regular()}, false);

  trolvane::Sink sink;
  sink.user = &io;
  sink.write = HandStage;
  sink.buffer = LendStage;
  sink.buffer_size = kStage;
  sink.read_back = ReadBack;
  trolvane::Converter converter(options, sink);

  std::unique_ptr<unsigned char[]> block(new unsigned char[kReadBlock]);
  const bool pipe = !io.in.regular();
  for (;;) {
    const std::ptrdiff_t n = io.in.Read(block.get(), kReadBlock);
    if (n < 0) {
      io.read_failed = true;
      break;
    }
    if (n == 0) break;
    io.block = block.get();
    io.block_len = static_cast<std::size_t>(n);
    if (!converter.Feed({block.get(), io.block_len})) break;
    if (pipe && !io.KeepForReadBack(converter.ReadBackFrom())) break;
    io.block_off += io.block_len;
    io.block_len = 0;
    if (!io.KeepGoing()) break;
  }
  if (io.stopped) {
    io.behind.reset();
    return false;
  }
  if (!io.read_failed && !io.write_failed) {
    if (!converter.Finish()) {
      if (!io.read_failed) io.write_failed = true;
    } else {
      io.Flush();
    }
  } else if (!io.read_failed) {
    io.write_failed = true;
  }
  io.behind.reset();
  return !io.read_failed && !io.write_failed;
}

}  // namespace

ConvertFileResult ConvertFile(const char* filename, const ConvertOptions& options,
                              const fileio::FileId& avoid, bool (*keep_going)(void*), void* user) {
  ConvertFileResult r;
  r.output = filename;
  trolvane::AddSuffixToStr(r.output, "_ascii");
  Io io;
  io.keep_going = keep_going;
  io.keep_going_user = user;
  if (!io.in.Open(filename)) return r.status = ConvertStatus::NotFound, r.error = io.in.error(), r;
  // A folder cannot be read: said at once, before any output exists (error 0:
  // the system was not asked).
  if (io.in.folder()) return r.status = ConvertStatus::CannotRead, r;

  std::error_code no_throw;
  const bool replacing = std::filesystem::is_regular_file(r.output, no_throw);

  // Never onto the input or standard output, whatever links lead there.
  fileio::OutputOptions oo;
  oo.input = &io.in;
  oo.avoid = {avoid};
  if (!io.out.Open(r.output.c_str(), oo)) return r.status = ConvertStatus::CannotCreate, r.error = io.out.error(), r;

  bool ok;
  try {
    ok = Convert(io, options, replacing);
  } catch (const std::bad_alloc&) {
    io.behind.reset();
    io.write_failed = true;
    ok = false;
  }
  if (io.stopped) {
    io.out.Abort();
    return r.status = ConvertStatus::Stopped, r;
  }
  if (io.read_failed) {
    io.out.Abort();
    return r.status = ConvertStatus::CannotRead, r.error = io.in.error(), r;
  }
  if (!ok || !io.out.Commit()) {
    r.error = io.write_error ? io.write_error : io.out.error();
    io.out.Abort();
    return r.status = ConvertStatus::CannotWrite, r;
  }
  io.in.Close();
  return r;
}

}  // namespace trolvane::run
