// Windows side of the operating-system layer.
//
// Files are opened with CreateFileA, so names reach the system exactly as
// they came in argv, and are read and written with ReadFile/WriteFile: no
// text-mode translation anywhere. The handle is kept as a C runtime
// descriptor (_open_osfhandle) so that File is the same on both systems.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "trolvane/os.h"

// The MinGW start-up code must not expand wildcards in the arguments: a name
// like "*.dat" is a file name like any other.
extern "C" {
int _dowildcard = 0;
}

namespace trolvane::os {

namespace {

// Messages must be the same bytes as elsewhere: "\n" stays one line feed.
// Runs before main, once the C runtime has set standard output up.
const bool g_stdout_binary = [] {
  _setmode(_fileno(stdout), _O_BINARY);
  return true;
}();

HANDLE HandleOf(const File& f) { return reinterpret_cast<HANDLE>(_get_osfhandle(f.fd)); }

// WriteFile takes 32-bit counts.
constexpr std::size_t kMaxIo = 1u << 30;

}  // namespace

bool WriteAll(const File& f, const unsigned char* data, std::size_t size) {
  const HANDLE h = HandleOf(f);
  while (size != 0) {
    DWORD n = 0;
    if (!WriteFile(h, data, static_cast<DWORD>(size < kMaxIo ? size : kMaxIo), &n, nullptr) ||
        n == 0)
      return false;
    data += n;
    size -= n;
  }
  return true;
}

// No second thread here: Post writes the buffer before it returns.
struct WriteBehind::State {
  File f;
  bool failed = false;
  int error = 0;
};

WriteBehind::WriteBehind(const File& f, bool) : s_(new State{f}) {}

WriteBehind::~WriteBehind() { delete s_; }

bool WriteBehind::Post(const unsigned char* data, std::size_t size) {
  SetLastError(0);
  if (!s_->failed && !WriteAll(s_->f, data, size)) {
    s_->failed = true;
    s_->error = static_cast<int>(GetLastError());
  }
  return !s_->failed;
}

bool WriteBehind::Wait() { return !s_->failed; }

int WriteBehind::error() const { return s_->error; }

}  // namespace trolvane::os
