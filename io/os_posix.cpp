// POSIX side of the operating-system layer.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <system_error>
#include <thread>

#include "trolvane/os.h"

namespace trolvane::os {

bool WriteAll(const File& f, const unsigned char* data, std::size_t size) {
  while (size != 0) {
    const ssize_t n = write(f.fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// A large buffer is written a piece at a time: on Linux 6.18 with ext4, single
// writes of 1 MiB and more took two to four times the system time of the same
// bytes written in 256 KiB pieces (every other run, in alternation).
constexpr std::size_t kWritePiece = 256 * 1024;

bool WriteInPieces(const File& f, const unsigned char* data, std::size_t size) {
  for (std::size_t done = 0; done < size; done += kWritePiece)
    if (!WriteAll(f, data + done, std::min(kWritePiece, size - done))) return false;
  return true;
}

}  // namespace

// With start_writeback, the write-out is started each time this many more
// bytes have been written.
constexpr std::uint64_t kWritebackStep = 8 * 1024 * 1024;

struct WriteBehind::State {
  State(const File& file, bool writeback) : f(file), start_writeback(writeback) {}

  bool Write(const unsigned char* p, std::size_t n) {
    errno = 0;
    if (!WriteInPieces(f, p, n)) {
      error = errno;
      return false;
    }
    written += n;
#ifdef SYNC_FILE_RANGE_WRITE
    if (start_writeback && written - handed >= kWritebackStep) {
      // Only starts the write-out that closing the file would start; the
      // bytes are already written, so its result changes nothing here.
      sync_file_range(f.fd, static_cast<off_t>(handed), static_cast<off_t>(written - handed),
                      SYNC_FILE_RANGE_WRITE);
      handed = written;
    }
#endif
    return true;
  }

  // The writer: one handed-over buffer at a time, until told to stop.
  void Run() {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      cv.wait(lock, [this] { return busy || stop; });
      if (!busy) return;
      lock.unlock();
      const bool ok = Write(data, size);
      lock.lock();
      busy = false;
      if (!ok) failed = true;
      cv.notify_one();
    }
  }

  const File f;
  const bool start_writeback;
  std::uint64_t written = 0;  // bytes written so far
  std::uint64_t handed = 0;   // of which write-out was started
  std::mutex m;
  std::condition_variable cv;  // busy changed, or stop set
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  bool busy = false;  // data is being written
  bool stop = false;
  bool failed = false;
  int error = 0;  // of the failed write
  std::thread thread;  // not joinable when it could not be started: Post writes
};

WriteBehind::WriteBehind(const File& f, bool start_writeback)
    : s_(new State(f, start_writeback)) {
  // The signals that remove the output are taken by the main thread; the
  // writer starts with them blocked and keeps that mask.
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  try {
    s_->thread = std::thread([s = s_] { s->Run(); });
  } catch (const std::system_error&) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

WriteBehind::~WriteBehind() {
  if (!s_->thread.joinable()) {
    delete s_;
    return;
  }
  {
    std::unique_lock<std::mutex> lock(s_->m);
    s_->cv.wait(lock, [this] { return !s_->busy; });
    s_->stop = true;
  }
  s_->cv.notify_one();
  s_->thread.join();
  delete s_;
}

bool WriteBehind::Post(const unsigned char* data, std::size_t size) {
  if (!s_->thread.joinable()) {
    if (!s_->failed && !s_->Write(data, size)) s_->failed = true;
    return !s_->failed;
  }
  {
    std::unique_lock<std::mutex> lock(s_->m);
    s_->cv.wait(lock, [this] { return !s_->busy; });
    if (s_->failed) return false;
    s_->data = data;
    s_->size = size;
    s_->busy = true;
  }
  s_->cv.notify_one();
  return true;
}

bool WriteBehind::Wait() {
  std::unique_lock<std::mutex> lock(s_->m);
  s_->cv.wait(lock, [this] { return !s_->busy; });
  return !s_->failed;
}

int WriteBehind::error() const {
  std::lock_guard<std::mutex> lock(s_->m);
  return s_->error;
}

}  // namespace trolvane::os
