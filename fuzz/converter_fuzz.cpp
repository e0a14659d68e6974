// Fuzz target: the streaming converter against itself.
//
// Input layout (every byte of it is mutated freely):
//   [0]     record length choice: small values most of the time
//   [1..4]  record length operand (little endian)
//   [5]     CharNULL
//   [6]     kernel index (among AvailableKernels()) and sink flags
//   [7]     bits 0-3: the write call that fails (when [6] bit 7 is set);
//           bit 7 set: the read_back call 1 + bits 4-6 fails
//   [8..11] seed of the block cutter; [10] bit 0 also picks 0 or 2 worker
//           threads for the pipeline and [11] its chunk size (1 to 64, or
//           1000 + 64 * [11]; at least a 4096th of the data); [10] bit 1: the sink under test lends its
//           buffers (two, of 1 + 8 * [9] bytes each)
//   [12]    0xFF: a long run of byte [13] is inserted, 1 MiB - 256 + 2*[14]
//           bytes long, at position [15] of the data, so that a field can
//           outgrow what the converter holds in memory (1 MiB when written);
//           not with TROLVANE_FUZZ_SHORT=1 in the environment
//   [16..]  the data
//
// Checks, for every input:
//   - Kernel::Scalar fed the whole input in one block is the reference;
//     ConvertBuffer gives the same bytes;
//   - the chosen kernel fed random blocks (empty ones included), with or
//     without read_back, gives the same bytes;
//   - the output length follows from the input by a model written here from
//     the byte rules alone, and it holds one line feed per record break (no
//     other byte translates to 0x0A, CharNULL aside);
//   - when the sink fails (a write or a read_back), what it accepted is a
//     prefix of the reference, nothing is written after the failure and
//     Feed/Finish report it;
//   - the chunk pipeline (ConvertChunk, Stitch, with or without threads)
//     gives the same bytes, or a prefix and false when its sink fails.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "trolvane/decode.h"

namespace {

using trolvane::ConvertOptions;
using trolvane::Converter;
using trolvane::Kernel;
using trolvane::Sink;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "converter fuzz: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint32_t RecordLength(std::uint8_t choice, std::uint32_t operand) {
  switch (choice % 8) {
    case 0: return 0;
    case 1: case 2: case 3: return 1 + operand % 8;
    case 4: case 5: return 1 + operand % 300;
    case 6: return operand;                    // any, huge ones included
    default: return 0xFFFFFFFFu - operand % 4;  // near the top of the range
  }
}

// Output length as the byte rules give it: a text byte is one character, a
// closed field of LP bytes is 2*LP characters, a field still open at the end
// is one character per byte, and each record adds a line feed.
std::uint64_t ModelLength(const std::vector<std::uint8_t>& in, std::uint32_t byte_max) {
  std::uint64_t len = 0, field = 0, count = 0;
  bool open = false;
  for (const std::uint8_t a : in) {
    const unsigned hi = a >> 4, lo = a & 15;
    if (!open && hi == 0) open = true;
    if (!open) {
      ++len;
    } else {
      ++field;
      if (hi <= 9 && lo >= 10) {
        len += 2 * field;
        field = 0;
        open = false;
      }
    }
    if (byte_max != 0 && ++count >= byte_max) {
      count = 0;
      ++len;
    }
  }
  return len + field;
}

struct Capture {
  const std::vector<std::uint8_t>* in = nullptr;
  std::string out;
  unsigned calls = 0;
  unsigned fail_at = 0;  // the write call that fails; 0: none
  unsigned reads = 0;
  unsigned read_fail_at = 0;  // the read_back call that fails; 0: none
  bool failed = false;
  bool wrote_after_failure = false;
  // Lent buffers (when the sink lends them): taken in turn; what a write
  // hands over is spoilt at once, as a writer thread may still hold it.
  std::vector<std::vector<unsigned char>> lent;
  std::size_t next_lent = 0;
  const unsigned char* last_lent = nullptr;
  bool bad_hand_over = false;
};

bool CaptureWrite(void* user, const unsigned char* data, std::size_t size) {
  Capture& c = *static_cast<Capture*>(user);
  if (c.failed) {
    c.wrote_after_failure = true;
    return false;
  }
  if (++c.calls == c.fail_at) {
    c.failed = true;
    return false;
  }
  c.out.append(reinterpret_cast<const char*>(data), size);
  if (!c.lent.empty()) {
    if (data != c.last_lent) c.bad_hand_over = true;
    std::memset(const_cast<unsigned char*>(data), 0xEE, size);
  }
  return true;
}

unsigned char* CaptureLend(void* user) {
  Capture& c = *static_cast<Capture*>(user);
  c.last_lent = c.lent[c.next_lent++ % c.lent.size()].data();
  return const_cast<unsigned char*>(c.last_lent);
}

bool CaptureReadBack(void* user, std::uint64_t off, unsigned char* dst, std::size_t size) {
  Capture& c = *static_cast<Capture*>(user);
  const auto& in = *c.in;
  Check(off <= in.size() && size <= in.size() - off, "read_back outside the input");
  if (c.failed) {
    c.wrote_after_failure = true;  // read again after a failure
    return false;
  }
  if (++c.reads == c.read_fail_at) {
    c.failed = true;
    return false;
  }
  std::memcpy(dst, in.data() + off, size);
  return true;
}

// Small xorshift generator for the block cutter, so block sizes come from the input.
struct Cutter {
  std::uint32_t s;
  std::uint32_t Next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
  std::size_t Block(std::size_t left) {
    const std::uint32_t r = Next();
    switch (r % 8) {
      case 0: return 0;
      case 1: case 2: case 3: return std::min<std::size_t>(left, 1 + (r >> 8) % 4);
      case 4: case 5: return std::min<std::size_t>(left, 1 + (r >> 8) % 64);
      default: return std::min<std::size_t>(left, (r >> 8) % (left + 1));
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHeader = 16;
  if (size < kHeader) return 0;
  const std::uint8_t* h = data;

  ConvertOptions options;
  options.byte_max = RecordLength(h[0], Le32(h + 1));
  options.CharNULL = h[5];
  const std::vector<Kernel> kernels = trolvane::AvailableKernels();
  Check(!kernels.empty() && kernels.front() == Kernel::Scalar, "AvailableKernels starts with Scalar");
  const Kernel kernel = kernels[(h[6] & 0x3F) % kernels.size()];
  const bool with_read_back = (h[6] & 0x40) == 0;
  const unsigned fail_at = (h[6] & 0x80) ? 1 + h[7] % 16 : 0;
  const unsigned read_fail_at = (h[7] & 0x80) ? 1 + ((h[7] >> 4) & 7) : 0;

  std::vector<std::uint8_t> in(data + kHeader, data + size);
  // A long run costs as much as a thousand short inputs: a fuzzing session
  // that wants a high rate turns them off with TROLVANE_FUZZ_SHORT=1 and
  // leaves them to the seeds.
  static const bool long_runs = std::getenv("TROLVANE_FUZZ_SHORT") == nullptr;
  if (h[12] == 0xFF && long_runs) {
    const std::size_t run = (std::size_t{1} << 20) - 256 + 2 * std::size_t{h[14]};
    const std::size_t at = h[15] % (in.size() + 1);
    in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), run, h[13]);
  }

  // Reference: the scalar loop, the whole input in one block, reading back.
  ConvertOptions ref_options = options;
  ref_options.kernel = Kernel::Scalar;
  Capture ref;
  ref.in = &in;
  {
    Sink sink;
    sink.write = CaptureWrite;
    sink.read_back = CaptureReadBack;
    sink.user = &ref;
    Converter cv(ref_options, sink);
    Check(cv.kernel() == Kernel::Scalar, "reference kernel is not scalar");
    Check(cv.Feed({in.data(), in.size()}), "reference Feed failed");
    Check(cv.Finish(), "reference Finish failed");
  }

  Check(ref.out.size() == ModelLength(in, options.byte_max), "output length differs from the model");
  // Only record breaks write 0x0A, unless CharNULL is 0x0A itself (0x00 bytes
  // of a field left open at the end become CharNULL).
  if (options.CharNULL != '\n') {
    const std::uint64_t breaks = options.byte_max == 0 ? 0 : in.size() / options.byte_max;
    Check(static_cast<std::uint64_t>(std::count(ref.out.begin(), ref.out.end(), '\n')) == breaks,
          "line feeds differ from the record breaks");
  }
  Check(trolvane::ConvertBuffer({in.data(), in.size()}, ref_options) == ref.out,
        "ConvertBuffer differs from the reference");

  // The kernel under test, in random blocks.
  options.kernel = kernel;
  Capture got;
  got.in = &in;
  got.fail_at = fail_at;
  got.read_fail_at = read_fail_at;
  Sink sink;
  sink.write = CaptureWrite;
  sink.read_back = with_read_back ? CaptureReadBack : nullptr;
  sink.user = &got;
  if (h[10] & 2) {
    sink.buffer_size = 1 + 8 * std::size_t{h[9]};
    got.lent.assign(2, std::vector<unsigned char>(sink.buffer_size + trolvane::kSinkBufferSlack));
    sink.buffer = CaptureLend;
  }
  Converter cv(options, sink);
  Check(cv.kernel() == kernel, "converter runs another kernel");
  Cutter cut{Le32(h + 8) | 1};
  bool feeding = true;
  for (std::size_t pos = 0; pos < in.size() || cut.Next() % 4 == 0;) {
    const std::size_t n = cut.Block(in.size() - pos);
    const bool ok = cv.Feed({in.data() + pos, n});
    if (!ok) {
      Check(got.failed, "Feed failed while the sink did not");
      feeding = false;
    } else {
      Check(feeding, "Feed succeeded after a failure");
    }
    pos += n;
  }
  const bool finished = cv.Finish();
  Check(!got.wrote_after_failure, "sink written or read after it failed");
  Check(!got.bad_hand_over, "a write did not hand over the start of the buffer lent last");
  if (!got.failed) {
    Check(finished, "Finish failed while the sink did not");
    Check(got.out == ref.out, "blocks or kernel change the output");
  } else {
    Check(!finished, "Finish succeeded after a sink failure");
    Check(ref.out.compare(0, got.out.size(), got.out) == 0, "output before the failure is not a prefix");
  }

  // The same input through the chunk pipeline (its sink copies).
  sink.buffer = nullptr;
  sink.buffer_size = 0;
  Capture piped;
  piped.in = &in;
  piped.fail_at = fail_at;
  piped.read_fail_at = read_fail_at;
  sink.user = &piped;
  trolvane::Source src;
  src.user = &in;
  src.read_at = [](void* user, std::uint64_t off, unsigned char* dst, std::size_t n) -> std::ptrdiff_t {
    const auto& v = *static_cast<const std::vector<std::uint8_t>*>(user);
    if (off >= v.size()) return 0;
    n = std::min<std::size_t>(n, v.size() - off);
    std::memcpy(dst, v.data() + off, n);
    return static_cast<std::ptrdiff_t>(n);
  };
  trolvane::PipelineLimits limits;
  limits.chunk = h[11] < 128 ? 1 + h[11] % 64 : 1000 + 64 * std::size_t{h[11]};
  // At most about 4096 chunks: each costs a hand-over between threads, and
  // a long input in one-byte chunks would take minutes.
  limits.chunk = std::max(limits.chunk, in.size() / 4096);
  const unsigned workers = (h[10] & 1) ? 2 : 0;
  bool piped_ok;
  {
    trolvane::Pipeline pipe(options, sink, src, workers, limits);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&pipe] { pipe.Work(); });
    piped_ok = pipe.Run();
    for (auto& t : threads) t.join();
  }
  Check(!piped.wrote_after_failure, "pipeline used its sink after it failed");
  if (!piped.failed) {
    Check(piped_ok, "pipeline failed while the sink did not");
    Check(piped.out == ref.out, "the chunk pipeline changes the output");
  } else {
    Check(!piped_ok, "pipeline succeeded after a sink failure");
    Check(ref.out.compare(0, piped.out.size(), piped.out) == 0, "pipeline output before the failure is not a prefix");
  }
  return 0;
}
