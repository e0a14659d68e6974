// trolvane: converts a file of EBCDIC records with packed-decimal fields to ASCII.
//
//   trolvane FILENAME [RECLEN [/NULL ...]]
//
// The output is FILENAME with "_ascii" in front of its first dot. Messages go
// to standard output; every failure prints one message and ends with status 1.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "os.h"
#include "trolvane/decode.h"
#include "trolvane/strutil.h"

namespace {

using trolvane::os::File;

constexpr std::size_t kReadBlock = 1024 * 1024;
// Output is gathered in one of two buffers of this size while the other is
// being written from the second thread.
constexpr std::size_t kStage = 2 * 1024 * 1024;

void Say(const char* format, const std::string& name) {
  std::printf(format, name.c_str());
  std::fflush(stdout);
}

[[noreturn]] void Usage(const char* programName) {
  (void)programName;  // the usage line names the program by fixed text
  std::fputs("\nusage: trolvane <FILENAME> <RECLEN>  /NULL\n", stdout);
  std::fputs("where: FILENAME is the file EBCDIC to convert in ASCII\n", stdout);
  std::fputs("where: RECLEN is the record length\n", stdout);
  std::fputs("where: /NULL generate file with NULL value. Default for NULL is Blanck\n", stdout);
  std::fputs("Example:   myfile.dat 155 \n", stdout);
  std::fputs("--> This  will generate the file:  myfile_ascii.dat  \n", stdout);
  std::fputs("trolvane v.1.6.0\n", stdout);
  std::fflush(stdout);
  std::exit(1);
}

// RECLEN as a decimal number, the way atoi reads it (leading blanks, a sign,
// digits up to the first other character, none giving 0). Values beyond the
// range of a 64-bit number saturate as strtoll does; the low 32 bits are
// kept, so "-5" is 4294967291. (strtol would saturate at 32 bits where long
// is 32 bits wide, as on Windows, and give other record lengths there.)
std::uint32_t ParseReclen(const char* text) {
  const long long v = std::strtoll(text, nullptr, 10);
  return static_cast<std::uint32_t>(static_cast<unsigned long long>(v));
}

// Sink callbacks: the converter writes to the output and reads long fields
// back from the input. Which side failed decides the message.
struct Io {
  File in;
  File out;
  std::unique_ptr<unsigned char[]> stage[2];
  std::optional<trolvane::os::WriteBehind> behind;  // after stage: ends first
  int cur = 0;          // the buffer being filled
  std::size_t len = 0;  // bytes in it
  bool read_failed = false;
  bool write_failed = false;

  // Hands the buffer being filled to the writer and fills the other.
  bool Hand() {
    if (!behind->Post(stage[cur].get(), len)) write_failed = true;
    cur ^= 1;
    len = 0;
    return !write_failed;
  }

  // Writes what is gathered and waits for the writer; false if a write failed.
  bool Flush() {
    if (len != 0) Hand();
    if (!behind->Wait()) write_failed = true;
    return !write_failed;
  }
};

bool WriteOut(void* user, const unsigned char* data, std::size_t size) {
  Io& io = *static_cast<Io*>(user);
  while (size != 0) {
    const std::size_t n = std::min(size, kStage - io.len);
    std::memcpy(io.stage[io.cur].get() + io.len, data, n);
    io.len += n;
    data += n;
    size -= n;
    if (io.len == kStage && !io.Hand()) return false;
  }
  return true;
}

bool ReadBack(void* user, std::uint64_t off, unsigned char* dst, std::size_t size) {
  Io& io = *static_cast<Io*>(user);
  if (!trolvane::os::ReadAt(io.in, off, dst, size)) io.read_failed = true;
  return !io.read_failed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc <= 1) Usage(argc == 1 ? argv[0] : "trolvane");

  trolvane::ConvertOptions options;
  options.byte_max = argc == 2 ? 0 : ParseReclen(argv[2]);
  options.CharNULL = argc == 3 ? ' ' : '\0';

  const std::string filename = argv[1];
  Io io;
  if (!trolvane::os::OpenRead(filename.c_str(), io.in)) {
    Say("file %s not found\n", filename);
    return 1;
  }

  std::string filedest = filename;
  trolvane::AddSuffixToStr(filedest, "_ascii");

  bool created = false;
  if (!trolvane::os::OpenWrite(filedest.c_str(), io.out, created)) {
    Say("impossible to create file %s\n", filedest);
    return 1;
  }
  // Never write onto the input, whatever links lead there.
  if (trolvane::os::SameFile(io.in, io.out)) {
    trolvane::os::Close(io.out);
    Say("impossible to create file %s\n", filedest);
    return 1;
  }
  // Only a regular file this run created or emptied is ours to remove on failure.
  // Through a link, that is the file the link leads to.
  const bool removable = io.out.regular;
  const std::string written = removable ? trolvane::os::LinkTarget(filedest.c_str()) : filedest;
  if (removable) trolvane::os::ArmCleanup(written.c_str());
  trolvane::os::IgnoreWriteSignals();

  auto fail = [&](const char* format, const std::string& name) {
    io.behind.reset();  // no write in progress once the file is closed
    trolvane::os::Close(io.out);
    if (removable) trolvane::os::Remove(written.c_str());
    trolvane::os::DisarmCleanup();
    Say(format, name);
    return 1;
  };

  if (io.out.regular && !created && !trolvane::os::Truncate(io.out))
    return fail("impossible to create file %s\n", filedest);

  for (auto& b : io.stage) b.reset(new unsigned char[kStage]);
  // An emptied file is written out by ext4 at close; start that as it grows.
  io.behind.emplace(io.out, io.out.regular && !created);

  trolvane::Sink sink;
  sink.user = &io;
  sink.write = WriteOut;
  sink.read_back = io.in.regular ? ReadBack : nullptr;
  trolvane::Converter converter(options, sink);

  std::unique_ptr<unsigned char[]> block(new unsigned char[kReadBlock]);
  for (;;) {
    const std::ptrdiff_t n = trolvane::os::Read(io.in, block.get(), kReadBlock);
    if (n < 0) {
      io.read_failed = true;
      break;
    }
    if (n == 0) break;
    if (!converter.Feed({block.get(), static_cast<std::size_t>(n)})) break;
  }
  if (!io.read_failed && !io.write_failed && converter.Finish()) io.Flush();
  io.behind.reset();

  if (io.read_failed) return fail("impossible to read file %s\n", filename);
  if (io.write_failed || !trolvane::os::Close(io.out))
    return fail("impossible to write file %s\n", filedest);
  trolvane::os::DisarmCleanup();
  trolvane::os::Close(io.in);
  Say("created: %s\n", filedest);
  return 0;
}
