// The file layer every program shares: checked reads and writes, an output
// written unseen and published whole, clean-up of only what a call made.
//
// Per-call state only: each Input, Output and Spill is an object of its own,
// and distinct objects may be used from distinct threads at once. Nothing here
// prints, exits or installs a signal handler; a command-line program that wants
// its temporary files removed on SIGINT/SIGTERM/SIGHUP calls StartProgram()
// once, first thing in main.
//
// An output run:
//
//     trolvane::fileio::Input in;
//     if (!in.Open(name)) -> "file NAME not found"
//     if (in.folder())    -> "impossible to read file NAME"   (before any output exists)
//     trolvane::fileio::Output out;
//     trolvane::fileio::OutputOptions o;  o.input = &in;  o.avoid = stdout_id;
//     if (!out.Open(dest, o)) -> "impossible to create file DEST"
//     ... out.Write(...) ...                     false: write failed
//     if (!out.Commit()) -> "impossible to write file DEST"   (nothing published)
//     (a failed read: out.Abort() -> "impossible to read file NAME")
//
// A regular-file output is written to an unnamed (or, where the system cannot
// make one, a hidden temporary) file in the folder of the final name, the
// target's folder when the name is a symbolic link, and only Commit puts it
// under that name, in one rename: until then an older output stays untouched.
// Destroying an Output that was not committed aborts it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace trolvane::fileio {

// Which file an open descriptor or handle is (device and inode, or volume and
// file index). valid is false when there is none worth comparing.
struct FileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool valid = false;
};

// Standard output's file when it is a regular file or a FIFO (an output that
// leads there must be refused); not valid for a terminal, /dev/null, another
// character device or a closed descriptor. Take it before opening anything.
FileId StandardOutputFile();
// The same for standard input: the file a run reads when its input is "-".
FileId StandardInputFile();

class Input {
 public:
  Input();
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // Opens name for binary reading, unchanged. False if it cannot be opened.
  bool Open(const char* name);
  // The name is a folder: reading it would fail.
  bool folder() const;
  // A regular file: ReadAt works, and its permission bits are known.
  bool regular() const;

  // Reads up to size bytes; 0 at end of input, -1 on error.
  std::ptrdiff_t Read(unsigned char* buf, std::size_t size);
  // Reads exactly size bytes at offset off (regular files); false on error or short read.
  bool ReadAt(std::uint64_t off, unsigned char* buf, std::size_t size);
  // Reads up to size bytes at offset off (regular files): fewer only at the
  // end of the file; -1 on error. Threads may call it at the same time.
  std::ptrdiff_t ReadUpTo(std::uint64_t off, unsigned char* buf, std::size_t size);

  FileId id() const;
  void Close();

  // The system's error number of the last call that failed (see ErrorText);
  // 0 when none was given (a read at an offset that found the end).
  int error() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> p_;
  friend class Output;
};

struct OutputOptions {
  // The input the output is made from, or null. An output that leads to it
  // (through any link) is refused, and a new output takes its permission bits
  // (then the umask and default ACLs apply, as for cp).
  const Input* input = nullptr;
  // Other files the output must not be: standard output (StandardOutputFile()),
  // standard input when the run reads it, a copybook, ...
  std::vector<FileId> avoid;
  // For a new output when there is no regular input: these bits, before the umask.
  unsigned mode = 0666;
};

class Output {
 public:
  Output();
  ~Output();  // aborts unless committed
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Opens name as the output. False (nothing made, nothing changed) when it
  // cannot be created: its folder is missing, it is a folder, an existing file
  // is not writable, or it is the input or options.avoid.
  //  - A regular file (or a name not there yet, or a link to one) is written
  //    unseen and published by Commit. An existing file keeps its permission
  //    bits (and, for root, its owner). Where its folder cannot be written, so
  //    no rename is possible, the existing file is emptied and written in place.
  //  - Anything else (a device, a FIFO) is written directly.
  bool Open(const char* name, const OutputOptions& options = {});

  // Why the last Open failed.
  enum class Refusal {
    None,
    Input,    // the output is options.input
    Avoided,  // the output is options.avoid[avoided()]
    Reopened, // it names a standard descriptor that was closed at the start
    System,   // the system refused: error() has its error number
  };
  Refusal refusal() const;
  std::size_t avoided() const;
  // The system's error number of the last Open, Write or Commit that failed
  // (see ErrorText); 0 when none was given.
  int error() const;

  // Writes all size bytes; false on error (and every later call fails too).
  // One thread at a time per Output.
  bool Write(const unsigned char* data, std::size_t size);

  // Closes and publishes the output under its name. False when a write or the
  // close failed, or it could not be published: the output is then aborted.
  bool Commit();

  // Removes what this object made (its own temporary file, checked by
  // identity; an output written in place is emptied and removed); an older
  // output stays as it was. Safe to call more than once; no-op after Commit.
  void Abort();

  // The output is a regular file (written unseen, or in place).
  bool regular() const;
  // The output's descriptor (POSIX) or C runtime descriptor (Windows), for
  // hints such as starting write-out; -1 when not open.
  int fd() const;

  struct Impl;

 private:
  bool OpenAs(const char* name, const OutputOptions& options);
  std::unique_ptr<Impl> p_;
  friend class Spill;
};

// An anonymous temporary file for bytes that must be read again (the bytes of
// a long field from an input that cannot be read twice). It has no name, or
// loses it at once, so nothing is left whatever ends the process.
class Spill {
 public:
  Spill();
  ~Spill();
  Spill(const Spill&) = delete;
  Spill& operator=(const Spill&) = delete;

  // Makes the file in the folder of beside (when beside is an open regular-file
  // output), else in TMPDIR or /tmp. False if it cannot be made.
  bool Open(const Output* beside);
  bool WriteAt(std::uint64_t off, const unsigned char* data, std::size_t size);
  bool ReadAt(std::uint64_t off, unsigned char* buf, std::size_t size);

  struct Impl;

 private:
  std::unique_ptr<Impl> p_;
};

// Error numbers: errno values on POSIX, the system's error codes
// (GetLastError) on Windows. LastError is the calling thread's last one.
int LastError();
// What the system says an error number means ("No such file or directory";
// on Windows FormatMessage's text, without its final period and line end).
std::string ErrorText(int error);
// The error of a write to a pipe whose reader has gone (EPIPE; on Windows
// ERROR_BROKEN_PIPE or ERROR_NO_DATA).
bool BrokenPipe(int error);
// For a program that ignores SIGPIPE to have writes fail instead (see
// StartProgram): ends the process the way a write to a pipe with no reader
// ends one that does not, by SIGPIPE at its default action. On Windows, which
// has no such signal, it returns and the caller exits.
void EndByBrokenPipe();

// For command-line programs only, once, first thing in main:
//  - a closed standard descriptor (0, 1, 2) is reopened on the null device, so
//    that no file of ours lands on it; an Output that names it (/dev/stdout,
//    /dev/fd/1) is refused, so no run's output goes to the null device unseen;
//  - SIGPIPE and SIGXFSZ are ignored: such writes fail with an error instead;
//  - SIGINT, SIGTERM and SIGHUP (unless the caller ignores them) remove the
//    temporary files of the Outputs open at that moment, then end the process
//    by that signal. Without this call no handler is installed.
// Returns a mask of the standard descriptors that were closed (bit n for
// descriptor n): a message to a closed standard output is lost.
unsigned StartProgram();

}  // namespace trolvane::fileio
