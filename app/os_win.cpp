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

#include "os.h"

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

bool Adopt(HANDLE h, int flags, File& f) {
  if (h == INVALID_HANDLE_VALUE) return false;
  f.fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
  if (f.fd < 0) {
    CloseHandle(h);
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  f.regular = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
              !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  return true;
}

// Both files may be opened twice, and the output removed while it is open
// (by the console handler below, while the run is still writing).
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// ReadFile and WriteFile take 32-bit counts.
constexpr std::size_t kMaxIo = 1u << 30;

volatile LONG g_armed = 0;
const char* g_cleanup_name = nullptr;

// Runs on a thread of its own. Returning FALSE hands the event on to the
// default handler, which ends the process.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (InterlockedCompareExchange(&g_armed, 0, 1) == 1) DeleteFileA(g_cleanup_name);
      break;
  }
  return FALSE;
}

}  // namespace

bool OpenRead(const char* name, File& f) {
  // Backup semantics let a directory open as it does on POSIX; reading it then fails.
  const HANDLE h = CreateFileA(name, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN |
                                   FILE_FLAG_BACKUP_SEMANTICS,
                               nullptr);
  return Adopt(h, _O_RDONLY, f);
}

bool OpenWrite(const char* name, File& f, bool& created) {
  created = true;
  HANDLE h = CreateFileA(name, GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE &&
      (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS)) {
    // Exists, or is a link: OPEN_ALWAYS lets a link to a file not yet there create it.
    created = false;
    h = CreateFileA(name, GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  return Adopt(h, _O_WRONLY, f);
}

bool SameFile(const File& a, const File& b) {
  BY_HANDLE_FILE_INFORMATION ia, ib;
  return GetFileInformationByHandle(HandleOf(a), &ia) &&
         GetFileInformationByHandle(HandleOf(b), &ib) &&
         ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

bool Truncate(const File& f) {
  const HANDLE h = HandleOf(f);
  LARGE_INTEGER zero{};
  return SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) && SetEndOfFile(h);
}

std::ptrdiff_t Read(const File& f, unsigned char* buf, std::size_t size) {
  DWORD n = 0;
  if (ReadFile(HandleOf(f), buf, static_cast<DWORD>(size < kMaxIo ? size : kMaxIo), &n, nullptr))
    return static_cast<std::ptrdiff_t>(n);
  // The writer of a pipe has closed it: the end of the input.
  return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

bool ReadAt(const File& f, std::uint64_t off, unsigned char* buf, std::size_t size) {
  // A positioned ReadFile on a synchronous handle also moves the file pointer,
  // and the sequential reads go on from there: put it back afterwards.
  const HANDLE h = HandleOf(f);
  LARGE_INTEGER zero{}, here{};
  if (!SetFilePointerEx(h, zero, &here, FILE_CURRENT)) return false;
  bool ok = true;
  while (ok && size != 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(off);
    at.OffsetHigh = static_cast<DWORD>(off >> 32);
    DWORD n = 0;
    ok = ReadFile(h, buf, static_cast<DWORD>(size < kMaxIo ? size : kMaxIo), &n, &at) && n != 0;
    buf += n;
    size -= n;
    off += n;
  }
  return SetFilePointerEx(h, here, nullptr, FILE_BEGIN) && ok;
}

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
};

WriteBehind::WriteBehind(const File& f, bool) : s_(new State{f}) {}

WriteBehind::~WriteBehind() { delete s_; }

bool WriteBehind::Post(const unsigned char* data, std::size_t size) {
  if (!s_->failed && !WriteAll(s_->f, data, size)) s_->failed = true;
  return !s_->failed;
}

bool WriteBehind::Wait() { return !s_->failed; }

bool Close(File& f) {
  const int fd = f.fd;
  f.fd = -1;
  return fd < 0 || _close(fd) == 0;
}

void Remove(const char* name) { DeleteFileA(name); }

void ArmCleanup(const char* name) {
  g_cleanup_name = name;
  InterlockedExchange(&g_armed, 1);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void DisarmCleanup() {
  InterlockedExchange(&g_armed, 0);
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
}

std::string LinkTarget(const char* name) {
  // The final path of the file the name opens, as "\\?\C:\..." (which DeleteFileA takes).
  const HANDLE h = CreateFileA(name, 0, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return name;
  std::string path(MAX_PATH, '\0');
  DWORD n = GetFinalPathNameByHandleA(h, path.data(), static_cast<DWORD>(path.size()), 0);
  if (n >= path.size()) {  // too small: n is the size needed, terminator included
    path.resize(n);
    n = GetFinalPathNameByHandleA(h, path.data(), static_cast<DWORD>(path.size()), 0);
  }
  CloseHandle(h);
  if (n == 0 || n >= path.size()) return name;
  path.resize(n);
  return path;
}

// Windows has no file-size or broken-pipe signal: such a write simply fails.
void IgnoreWriteSignals() {}

}  // namespace trolvane::os
