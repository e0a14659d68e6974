// The writer thread of the file layer, behind one small interface so that a
// port to another system replaces only the file that implements it. Opening,
// publishing and removing files is fileio.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace trolvane::os {

struct File {
  int fd = -1;
  bool regular = false;  // a regular file
};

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

  // After a failed write: the system's error number (fileio::ErrorText); 0 if none was given.
  int error() const;

 private:
  struct State;
  State* s_;
};

}  // namespace trolvane::os
