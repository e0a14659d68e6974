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
#include <string>

#include <thread>
// libstdc++ built without gthreads (MinGW's win32 model) has no std::thread.
#if defined(__GLIBCXX__) && !defined(_GLIBCXX_HAS_GTHREADS)
#define TROLVANE_WRITE_THREAD 0
#else
#define TROLVANE_WRITE_THREAD 1
#include <condition_variable>
#include <mutex>
#endif

#include "os.h"
#include "trolvane/decode.h"
#include "trolvane/strutil.h"

namespace {

using trolvane::os::File;

constexpr std::size_t kReadBlock = 1024 * 1024;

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

// Writes the output from a second thread, so that converting the next input
// overlaps the system's copying of the last output: pieces are gathered in
// one of two buffers while the other is being written. Without threads in
// the standard library (MinGW's win32 model) it writes directly.
class WriteBehind {
 public:
  static constexpr std::size_t kSize = 2 * 1024 * 1024;

  void Start(const File& out) {
    out_ = &out;
#if TROLVANE_WRITE_THREAD
    for (auto& b : buf_) b.reset(new unsigned char[kSize]);
    thread_ = std::thread([this] { Run(); });
#endif
  }

  // Takes size output bytes; false once a write has failed.
  bool Put(const unsigned char* data, std::size_t size) {
#if TROLVANE_WRITE_THREAD
    while (size != 0) {
      const std::size_t n = std::min(size, kSize - len_);
      std::memcpy(buf_[cur_].get() + len_, data, n);
      len_ += n;
      data += n;
      size -= n;
      if (len_ == kSize && !Hand()) return false;
    }
    return true;
#else
    return trolvane::os::WriteAll(*out_, data, size);
#endif
  }

  // Writes what is left and ends the thread; false if any write failed.
  bool Finish() {
#if TROLVANE_WRITE_THREAD
    if (!thread_.joinable()) return true;
    bool ok = len_ == 0 || Hand();
    {
      std::unique_lock<std::mutex> lock(m_);
      cv_.wait(lock, [this] { return !pending_; });
      stop_ = true;
      ok = ok && !failed_;
    }
    cv_.notify_all();
    thread_.join();
    return ok;
#else
    return true;
#endif
  }

 private:
  const File* out_ = nullptr;
#if TROLVANE_WRITE_THREAD
  // Gives the current buffer to the writer once it has finished the other one.
  bool Hand() {
    {
      std::unique_lock<std::mutex> lock(m_);
      cv_.wait(lock, [this] { return !pending_; });
      if (failed_) return false;
      pending_ = true;
      wlen_ = len_;
    }
    cv_.notify_all();
    cur_ ^= 1;
    len_ = 0;
    return true;
  }

  void Run() {
    for (int w = 0;; w ^= 1) {
      std::size_t n;
      {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return pending_ || stop_; });
        if (!pending_) return;
        n = wlen_;
      }
      const bool ok = trolvane::os::WriteAll(*out_, buf_[w].get(), n);
      {
        std::lock_guard<std::mutex> lock(m_);
        pending_ = false;
        if (!ok) failed_ = true;
      }
      cv_.notify_all();
    }
  }

  std::unique_ptr<unsigned char[]> buf_[2];
  std::size_t len_ = 0;   // bytes in buf_[cur_]
  int cur_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  bool pending_ = false;  // buf_[cur_ ^ 1] holds wlen_ bytes for the writer
  std::size_t wlen_ = 0;
  bool stop_ = false;
  bool failed_ = false;
  std::thread thread_;
#endif
};

// Sink callbacks: the converter writes to the output and reads long fields
// back from the input. Which side failed decides the message.
struct Io {
  File in;
  File out;
  WriteBehind behind;
  bool read_failed = false;
  bool write_failed = false;
};

bool WriteOut(void* user, const unsigned char* data, std::size_t size) {
  Io& io = *static_cast<Io*>(user);
  if (!io.behind.Put(data, size)) io.write_failed = true;
  return !io.write_failed;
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
    trolvane::os::Close(io.out);
    if (removable) trolvane::os::Remove(written.c_str());
    trolvane::os::DisarmCleanup();
    Say(format, name);
    return 1;
  };

  if (io.out.regular && !created && !trolvane::os::Truncate(io.out))
    return fail("impossible to create file %s\n", filedest);

  trolvane::Sink sink;
  sink.user = &io;
  sink.write = WriteOut;
  sink.read_back = io.in.regular ? ReadBack : nullptr;
  trolvane::Converter converter(options, sink);
  io.behind.Start(io.out);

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
  if (!io.read_failed && !io.write_failed) converter.Finish();
  if (!io.behind.Finish()) io.write_failed = true;

  if (io.read_failed) return fail("impossible to read file %s\n", filename);
  if (io.write_failed || !trolvane::os::Close(io.out))
    return fail("impossible to write file %s\n", filedest);
  trolvane::os::DisarmCleanup();
  trolvane::os::Close(io.in);
  Say("created: %s\n", filedest);
  return 0;
}
