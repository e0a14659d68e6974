// trolvane decoder: EBCDIC text with packed-decimal (COMP-3) fields to ASCII.
//
// Pure code: nothing here prints, exits or touches a file. Output and, for
// very long packed fields, a second read of the input go through the callbacks
// of a Sink that the caller supplies.
//
// Calling loop:
//
//     trolvane::Converter cv(options, sink);
//     while (there is input)  if (!cv.Feed(block)) break;   // blocks of any size
//     bool ok = cv.Finish();                                 // flushes everything
//
// The output is the same whatever the block sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace trolvane {

namespace detail {
struct ConverterAccess;
}

// The ASCII byte for EBCDIC byte c (table lookup; only 0x00 gives 0).
unsigned char TrolvaneToAscii(unsigned char c);

// 'T' when c opens a packed field (high nibble 0: 0x00..0x0F), else 'F'.
char StartComp3(unsigned char c);

// 'T' when c closes a packed field (high nibble 0..9, low nibble A..F), else 'F'.
char EndComp3(unsigned char c);

// Renders the LP >= 1 bytes of a packed field into num, which must hold
// 2*LP + 1 bytes: num[0] is the sign ('+' for a last low nibble A, C or F,
// '-' for B, D or E, '?' for a digit), num[1..2*LP-1] the nibbles in order
// ('0'..'9', '?' for a nibble above 9), num[2*LP] = 0.
void CvComp3ToAscii(const unsigned char* pack, std::size_t LP, char* num);

// Implementations of the conversion loop. Scalar is the plain reference, one
// byte at a time; the others give the same bytes a run at a time: Swar with
// portable 64-bit words, Avx2 and Avx512 (BW + VBMI) with x86 vectors, chosen
// only where the CPU has them. Best, or a kernel the CPU lacks, means the
// fastest one this machine has.
enum class Kernel { Best, Scalar, Swar, Avx2, Avx512 };

// Name of a kernel, for tests and benchmarks ("scalar", "swar", "avx2", "avx512").
const char* KernelName(Kernel k);

// The kernels this machine can run, Scalar first; Best is resolved to one of them.
std::vector<Kernel> AvailableKernels();

// Bytes a buffer lent through Sink::buffer holds beyond buffer_size.
inline constexpr std::size_t kSinkBufferSlack = 8192;

// Where the converter's output goes, and how it reads its input again.
struct Sink {
  // Takes size output bytes. Returns false on failure; the conversion then stops.
  bool (*write)(void* user, const unsigned char* data, std::size_t size) = nullptr;
  // Optional, so that the output is written in place rather than copied: the
  // converter then writes into buffers the sink lends, each of buffer_size +
  // kSinkBufferSlack bytes. It asks for one when it starts and for the next
  // after each write, which hands over a whole buffer (data is its start,
  // size at most buffer_size); the sink may keep those size bytes until it
  // lends that buffer again (a writer thread), while the converter still
  // reads the slack beyond them once. Null, a buffer_size of 0 or a null
  // answer at the start: the converter's own buffer, written in pieces the
  // sink must copy, and buffer is not called again.
  unsigned char* (*buffer)(void* user) = nullptr;
  std::size_t buffer_size = 0;
  // Reads size input bytes at stream offset off again into dst; false on failure.
  // Null when the input cannot be read twice (a pipe): a long open field is then
  // held in memory instead of being read back when it closes.
  bool (*read_back)(void* user, std::uint64_t off, unsigned char* dst,
                    std::size_t size) = nullptr;
  void* user = nullptr;
};

struct ConvertOptions {
  std::uint32_t byte_max = 0;  // line feed after every byte_max input bytes; 0: none
  unsigned char CharNULL = 0;  // written where a translated byte's table value is 0
  Kernel kernel = Kernel::Best;
};

class Converter {
 public:
  Converter(const ConvertOptions& options, const Sink& sink);
  ~Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts the next input block. Returns false once a sink call has failed;
  // every later call then does nothing and returns false.
  bool Feed(std::span<const unsigned char> in);

  // Ends the stream: a packed field still open is written as text, and all
  // pending output is handed to the sink. Returns false if any sink call failed.
  bool Finish();

  // The kernel in use (Best resolved).
  Kernel kernel() const;

  // Input bytes consumed so far.
  std::uint64_t offset() const;

  // The first input offset that read_back may still ask for: the start of the
  // packed field open after the last Feed, or the bytes fed so far when none
  // is open. A caller that keeps the input for read_back (a pipe's bytes in a
  // temporary file) may drop everything before it.
  std::uint64_t ReadBackFrom() const;

  struct State;

 private:
  friend struct detail::ConverterAccess;  // the chunk stitching of Pipeline
  std::unique_ptr<State> s_;
};

// Where a pipeline reads its input: read_at fills dst with up to size bytes
// at offset off and returns how many (fewer only at the end of the input), or
// -1 on failure. It is called from several threads at once.
struct Source {
  std::ptrdiff_t (*read_at)(void* user, std::uint64_t off, unsigned char* dst, std::size_t size) = nullptr;
  void* user = nullptr;
};

// A whole conversion in chunks, on several threads. After any byte that can
// close a field the conversion is in text mode whatever came before, and the
// record line feeds depend on the input offset alone: so worker threads read
// chunks and convert each from just past its first closing byte on by
// itself, and one thread converts the heads before those in order and hands
// each chunk's output to the sink whole (one write call per chunk, from the
// buffer it was converted into, plus calls for long fields and the end). The
// output is the same as Feed's. At most a fixed number of chunks is in
// flight, so the buffers stay within a memory bound. The caller owns the
// threads:
//
//     trolvane::Pipeline pipe(options, sink, source, workers);
//     std::vector<std::thread> ts;
//     for (unsigned i = 0; i < workers; ++i) ts.emplace_back([&] { pipe.Work(); });
//     bool ok = pipe.Run();
//     for (auto& t : ts) t.join();
//
// With no workers, Run converts every chunk itself.
struct PipelineLimits {
  std::size_t chunk = 1u << 20;    // input bytes per chunk
  std::size_t memory = 28u << 20;  // all chunks' input and output buffers together
};

class Pipeline {
 public:
  Pipeline(const ConvertOptions& options, const Sink& sink, const Source& source, unsigned workers,
           const PipelineLimits& limits = {});
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Run by each worker thread: reads and converts chunks until the input
  // ends or Run stops.
  void Work();
  // Run by one thread: stitches the chunks in order, hands their output to
  // the sink and finishes the stream. False when a read or a sink call
  // failed (the callbacks know which).
  bool Run();
  // Chunks in flight at most.
  std::size_t slots() const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// Converts a whole buffer in memory; for tests, examples and small inputs.
std::string ConvertBuffer(std::span<const unsigned char> in, const ConvertOptions& options);

}  // namespace trolvane
