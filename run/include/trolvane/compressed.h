// Compressed inputs: gzip streams (zlib) and bzip2 streams (libbz2), told
// by their first bytes and decompressed as they are read.
//
//     trolvane::run::FileSource file;             // any Source
//     trolvane::run::DecompressingSource in(file, /*detect=*/true);
//     DecodeRecords(in, ...);                     // in decompresses on a thread of its own
//     if (result.read_failed && !in.error().empty()) ... in.error()
//
// Every gzip member and every bzip2 stream that follows the first (as
// parallel compressors write them) is read too. A build without zlib or
// libbz2 still tells such a stream, and reading it fails naming the library.
// Nothing here prints or exits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "trolvane/copybook_run.h"

namespace trolvane::run {

enum class Compression : std::uint8_t { None, Gzip, Bzip2 };

// The bytes Sniff looks at (fewer when the stream is shorter).
inline constexpr std::size_t kSniffBytes = 10;

// gzip: 1F 8B 08 and a flag byte whose reserved bits (5-7) are clear.
// bzip2: "BZh", a level digit 1-9, then the block magic 31 41 59 26 53 59
// (or the end-of-stream magic 17 72 45 38 50 90 of an empty stream).
Compression Sniff(std::span<const std::uint8_t> head);

const char* NameOf(Compression c);     // "gzip", "bzip2"
const char* LibraryOf(Compression c);  // "zlib", "libbz2"
bool Built(Compression c);             // this build can decompress it

// A stream decompressor, fed compressed bytes; no I/O, no threads.
class Decompressor {
 public:
  // Null when this build has no library for c (or c is None).
  static std::unique_ptr<Decompressor> Make(Compression c);
  virtual ~Decompressor() = default;
  // Decompresses from the front of in into the front of out, advancing both,
  // until in is used up or out is full. After the end of a member (gzip) or
  // stream (bzip2), bytes that follow start the next one. False when the
  // data is corrupt (error() says why, offset() where).
  virtual bool Step(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out) = 0;
  // True when the bytes fed so far end at the end of a member or stream.
  virtual bool AtEnd() const = 0;
  const std::string& error() const { return error_; }
  // Compressed bytes taken so far: where a corrupt stream was found.
  std::uint64_t offset() const { return offset_; }

 protected:
  std::string error_;
  std::uint64_t offset_ = 0;
};

// A Source that reads another and decompresses it when it starts as gzip or
// bzip2 does (with detect; else, and for other bytes, it passes them on as
// they are). Decompression runs on a thread of its own, a few blocks ahead
// of the reader (on the calling thread when the system gives no thread).
class DecompressingSource : public Source {
 public:
  DecompressingSource(Source& inner, bool detect);
  ~DecompressingSource() override;
  DecompressingSource(const DecompressingSource&) = delete;
  DecompressingSource& operator=(const DecompressingSource&) = delete;

  // Reads the stream's first bytes and tells what it is (done by the first
  // ReadFull otherwise). None too when reading failed: ReadFull says so.
  Compression Detect();
  std::ptrdiff_t ReadFull(unsigned char* buf, std::size_t n) override;
  // An uncompressed stream: the inner source's file, from where ReadFull
  // would go on (see Source::Positional); null for a compressed one, or
  // after SetPositional(false).
  fileio::Input* Positional(std::uint64_t& start) override;
  void SetPositional(bool allowed);
  // After ReadFull gave -1: why, naming the compression and the offset in
  // the compressed input ("the gzip stream is corrupt at compressed byte 812
  // (invalid block type)"); empty when the inner source could not be read
  // (error() then gives the inner source's error number).
  std::string problem() const;
  int error() const override;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace trolvane::run
