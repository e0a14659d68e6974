// The few operating-system calls the program makes, behind one small interface
// so that a port to another system replaces only the file that implements it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace trolvane::os {

struct File {
  int fd = -1;
  bool regular = false;  // a regular file: can be read again, truncated, removed
};

// Opens name for binary reading, unchanged. False if it cannot be opened.
bool OpenRead(const char* name, File& f);

// Opens name for binary writing, creating it (through a symbolic link, too)
// if it does not exist; an existing file is not yet emptied. created tells
// whether this call made the file.
bool OpenWrite(const char* name, File& f, bool& created);

// True when both handles name the same file (through links or not).
bool SameFile(const File& a, const File& b);

// Empties a regular file.
bool Truncate(const File& f);

// Reads up to size bytes; 0 at end of input, -1 on error.
std::ptrdiff_t Read(const File& f, unsigned char* buf, std::size_t size);

// Reads exactly size bytes at offset off; false on error or short read.
bool ReadAt(const File& f, std::uint64_t off, unsigned char* buf, std::size_t size);

// Writes all size bytes; false on error.
bool WriteAll(const File& f, const unsigned char* data, std::size_t size);

// Writes a file from a second thread: the caller hands a buffer over and goes
// on filling another while the system copies this one out. Where the system
// layer has no second thread, Post writes the buffer before it returns.
class WriteBehind {
 public:
  // start_writeback: hand the bytes written to the disk as the file grows.
  // Meant for a file that was emptied, which ext4 writes out when it is
  // closed: started early, that work overlaps the run instead of stalling
  // the close. Ignored where the system has no such call.
  explicit WriteBehind(const File& f, bool start_writeback = false);
  // Waits for the write in progress, if any.
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Waits until the buffer handed over before is written, then hands size
  // bytes of data over; they must stay unchanged until the next Post or Wait
  // returns. False, and nothing handed over, once a write has failed.
  bool Post(const unsigned char* data, std::size_t size);

  // Waits until every buffer handed over is written; false if a write failed.
  bool Wait();

 private:
  struct State;
  State* s_;
};

// Closes the file; false if the close reports an error (lost delayed writes).
bool Close(File& f);

// Removes name.
void Remove(const char* name);

// The path of the file that name leads to through symbolic links (name itself
// when it is none), so that removing a failed output removes the file that
// was written and not the link to it.
std::string LinkTarget(const char* name);

// Until DisarmCleanup, an interrupt or termination signal removes name and
// ends the process with that signal. name must outlive the arming.
void ArmCleanup(const char* name);
void DisarmCleanup();

// Makes an over-large write, or a write to a pipe that nobody reads any more,
// fail with an error instead of ending the process, so the run can report it
// and clean up.
void IgnoreWriteSignals();

}  // namespace trolvane::os
