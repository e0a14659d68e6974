// Windows side of the file layer.
//
// Names reach the system exactly as they came (CreateFileA); reads and writes
// are ReadFile/WriteFile, no text-mode translation anywhere. A regular-file
// output is written to a hidden temporary name in the folder of its final
// file and moved over it (MoveFileEx) when complete; a temporary file is
// removed through its own handle, so only the file this call made can go.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "trolvane/fileio.h"
#include "fileio_shared.h"

namespace trolvane::fileio {

namespace {

// Both files may be opened twice, and a temporary removed while it is open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// ReadFile and WriteFile take 32-bit counts.
constexpr std::size_t kMaxIo = 1u << 30;

FileId IdOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return {};
  return {info.dwVolumeSerialNumber,
          (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, true};
}

using detail::Same;

bool IsDiskFile(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
         !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool WriteHandle(HANDLE h, const unsigned char* data, std::size_t size) {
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

// Positioned I/O on a synchronous handle also moves its file pointer: put it back.
template <class Op>
bool AtOffset(HANDLE h, std::uint64_t off, unsigned char* buf, std::size_t size, Op op) {
  LARGE_INTEGER zero{}, here{};
  if (!SetFilePointerEx(h, zero, &here, FILE_CURRENT)) return false;
  bool ok = true;
  while (ok && size != 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(off);
    at.OffsetHigh = static_cast<DWORD>(off >> 32);
    DWORD n = 0;
    ok = op(h, buf, static_cast<DWORD>(size < kMaxIo ? size : kMaxIo), &n, &at) && n != 0;
    buf += n;
    size -= n;
    off += n;
  }
  return SetFilePointerEx(h, here, nullptr, FILE_BEGIN) && ok;
}

// The final path of an open file ("\\?\C:\dir\name").
std::string FinalPath(HANDLE h) {
  std::string path(MAX_PATH, '\0');
  DWORD n = GetFinalPathNameByHandleA(h, path.data(), static_cast<DWORD>(path.size()), 0);
  if (n >= path.size()) {  // too small: n is the size needed, terminator included
    path.resize(n);
    n = GetFinalPathNameByHandleA(h, path.data(), static_cast<DWORD>(path.size()), 0);
  }
  if (n == 0 || n >= path.size()) return {};
  path.resize(n);
  return path;
}

// Folder of a path with its separator ("a\b" -> "a\"; "b" -> "").
std::string FolderOf(const std::string& path) {
  const std::size_t sep = path.find_last_of("\\/");
  return sep == std::string::npos ? std::string() : path.substr(0, sep + 1);
}

std::string BaseOf(const std::string& path) {
  const std::size_t sep = path.find_last_of("\\/");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

// Makes a new hidden file ".BASE.XXXXXX" in folder; INVALID_HANDLE_VALUE on failure.
HANDLE MakeTemp(const std::string& folder, const std::string& base, DWORD access, DWORD flags,
                std::string& name) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned seed = GetTickCount() ^ (GetCurrentProcessId() << 16) ^
                  static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(&name));
  for (int tries = 0; tries < 100; ++tries) {
    name = folder + "." + base + ".";
    for (int i = 0; i < 6; ++i) {
      seed = seed * 1103515245u + 12345u;
      name += kChars[(seed >> 16) % 36];
    }
    const HANDLE h = CreateFileA(name.c_str(), access, kShareAll, nullptr, CREATE_NEW, flags, nullptr);
    if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return h;
  }
  return INVALID_HANDLE_VALUE;
}

bool DeleteByHandle(HANDLE h) {
  FILE_DISPOSITION_INFO d{};
  d.DeleteFile = TRUE;
  return SetFileInformationByHandle(h, FileDispositionInfo, &d, sizeof d);
}

// Removes name only when it is still the file id.
void DeleteIfSame(const std::string& name, const FileId& id) {
  const HANDLE h = CreateFileA(name.c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  if (Same(IdOf(h), id)) DeleteByHandle(h);
  CloseHandle(h);
}

// The temporary names of open Outputs, removed by the console handler.
constexpr int kSlots = 16;
std::atomic<const char*> g_slots[kSlots];
std::atomic<bool> g_cleanup{false};

void Register(const char* name) {
  if (!g_cleanup.load()) return;
  for (auto& s : g_slots) {
    const char* none = nullptr;
    if (s.compare_exchange_strong(none, name)) return;
  }
}

void Unregister(const char* name) {
  for (auto& s : g_slots) {
    const char* mine = name;
    s.compare_exchange_strong(mine, nullptr);
  }
}

// Runs on a thread of its own. Returning FALSE hands the event on to the
// default handler, which ends the process.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      for (auto& s : g_slots)
        if (const char* name = s.exchange(nullptr)) DeleteFileA(name);
      break;
  }
  return FALSE;
}

}  // namespace

namespace {

FileId StandardFile(DWORD which) {
  const HANDLE h = GetStdHandle(which);
  if (h == INVALID_HANDLE_VALUE || h == nullptr || !IsDiskFile(h)) return {};
  return IdOf(h);
}

}  // namespace

FileId StandardOutputFile() { return StandardFile(STD_OUTPUT_HANDLE); }
FileId StandardInputFile() { return StandardFile(STD_INPUT_HANDLE); }

// ---- Input

struct Input::Impl {
  HANDLE h = INVALID_HANDLE_VALUE;
  bool folder = false;
  bool regular = false;
  std::atomic<int> error{0};  // ReadUpTo may fail on several threads at once
};

Input::Input() : p_(new Impl) {}
Input::~Input() { Close(); }

bool Input::Open(const char* name) {
  Close();
  // Backup semantics let a folder open as it does on POSIX; reading it then fails.
  p_->h = CreateFileA(name, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS,
                      nullptr);
  if (p_->h == INVALID_HANDLE_VALUE) {
    p_->error = static_cast<int>(GetLastError());
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  p_->folder = GetFileInformationByHandle(p_->h, &info) &&
               (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  p_->regular = IsDiskFile(p_->h);
  return true;
}

bool Input::folder() const { return p_->h != INVALID_HANDLE_VALUE && p_->folder; }
bool Input::regular() const { return p_->h != INVALID_HANDLE_VALUE && p_->regular; }

std::ptrdiff_t Input::Read(unsigned char* buf, std::size_t size) {
  DWORD n = 0;
  if (ReadFile(p_->h, buf, static_cast<DWORD>(size < kMaxIo ? size : kMaxIo), &n, nullptr))
    return static_cast<std::ptrdiff_t>(n);
  // The writer of a pipe has closed it: the end of the input.
  const DWORD err = GetLastError();
  if (err == ERROR_BROKEN_PIPE) return 0;
  p_->error = static_cast<int>(err);
  return -1;
}

bool Input::ReadAt(std::uint64_t off, unsigned char* buf, std::size_t size) {
  SetLastError(0);
  if (AtOffset(p_->h, off, buf, size, [](HANDLE h, unsigned char* b, DWORD n, DWORD* got, OVERLAPPED* at) {
        return ReadFile(h, b, n, got, at) != 0;
      }))
    return true;
  p_->error = static_cast<int>(GetLastError());
  return false;
}

// Each read names its offset; the file pointer, which such reads move, is
// not used while they run (the conversion in chunks reads only this way).
std::ptrdiff_t Input::ReadUpTo(std::uint64_t off, unsigned char* buf, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(off + got);
    at.OffsetHigh = static_cast<DWORD>((off + got) >> 32);
    const std::size_t want = size - got;
    DWORD n = 0;
    if (!ReadFile(p_->h, buf + got, static_cast<DWORD>(want < kMaxIo ? want : kMaxIo), &n, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      p_->error = static_cast<int>(GetLastError());
      return -1;
    }
    if (n == 0) break;
    got += n;
  }
  return static_cast<std::ptrdiff_t>(got);
}

FileId Input::id() const { return p_->h != INVALID_HANDLE_VALUE ? IdOf(p_->h) : FileId{}; }
int Input::error() const { return p_->error.load(); }

void Input::Close() {
  if (p_->h != INVALID_HANDLE_VALUE) CloseHandle(p_->h);
  p_->h = INVALID_HANDLE_VALUE;
}

// ---- Output

struct Output::Impl {
  enum class Mode { None, Direct, Named, InPlace };
  Mode mode = Mode::None;
  HANDLE h = INVALID_HANDLE_VALUE;
  int fd = -1;          // C runtime descriptor owning h
  std::string final_path;
  std::string temp;     // Named: our temporary file
  std::string folder;   // of the final file
  FileId id;
  bool failed = false;
  Output::Refusal refusal = Output::Refusal::None;
  std::size_t avoided = 0;
  int error = 0;

  void CloseHandleOnly() {
    if (fd >= 0) {
      _close(fd);
    } else if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
    }
    fd = -1;
    h = INVALID_HANDLE_VALUE;
  }
  bool Adopt(HANDLE handle) {
    h = handle;
    fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    return fd >= 0;
  }
};

Output::Output() : p_(new Impl) {}
Output::~Output() { Abort(); }

Output::Refusal Output::refusal() const { return p_->refusal; }
std::size_t Output::avoided() const { return p_->avoided; }
int Output::error() const { return p_->error; }

bool Output::Open(const char* name, const OutputOptions& options) {
  Impl& o = *p_;
  const bool ok = OpenAs(name, options);
  if (ok) {
    o.refusal = Refusal::None;
  } else if (o.refusal == Refusal::None) {
    o.refusal = Refusal::System;
    o.error = static_cast<int>(GetLastError());
  }
  return ok;
}

bool Output::OpenAs(const char* name, const OutputOptions& options) {
  using Mode = Impl::Mode;
  Abort();
  Impl& o = *p_;
  o.failed = false;
  o.refusal = Refusal::None;

  HANDLE existing = CreateFileA(name, GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (existing != INVALID_HANDLE_VALUE) {
    const bool disk = IsDiskFile(existing);
    const FileId id = IdOf(existing);
    if (disk) {
      o.refusal = detail::RefuseIdentity(id, options, o.avoided);
    }
    if (o.refusal != Refusal::None) {
      CloseHandle(existing);
      return false;
    }
    if (!disk) {
      o.mode = Mode::Direct;
      if (!o.Adopt(existing)) {
        o.CloseHandleOnly();
        o.mode = Mode::None;
        return false;
      }
      return true;
    }
    o.final_path = FinalPath(existing);
  } else {
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND) return false;
    // Not there yet (or a link to a file not there): made for a moment to
    // learn where the final file lives, then removed through its handle.
    HANDLE probe = CreateFileA(name, GENERIC_WRITE | DELETE, kShareAll, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
      // Not there to open, yet there to create: a link to a file not there
      // yet (Wine), which OPEN_ALWAYS creates through. (Wine then reports it
      // as existing, so only a non-empty file counts as one that appeared
      // meanwhile and is not ours to remove.)
      probe = CreateFileA(name, GENERIC_WRITE | DELETE, kShareAll, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
      LARGE_INTEGER size{};
      if (probe != INVALID_HANDLE_VALUE && (!GetFileSizeEx(probe, &size) || size.QuadPart != 0)) {
        CloseHandle(probe);
        return false;
      }
    }
    if (probe == INVALID_HANDLE_VALUE) return false;
    o.final_path = FinalPath(probe);
    DeleteByHandle(probe);
    CloseHandle(probe);
  }
  if (o.final_path.empty()) {
    if (existing != INVALID_HANDLE_VALUE) CloseHandle(existing);
    return false;
  }
  o.folder = FolderOf(o.final_path);
  const HANDLE h = MakeTemp(o.folder, BaseOf(o.final_path), GENERIC_WRITE | DELETE,
                            FILE_ATTRIBUTE_NORMAL, o.temp);
  if (h == INVALID_HANDLE_VALUE) {
    o.temp.clear();
    if (existing != INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
      // The folder cannot be written, so nothing can be moved there: write in place.
      LARGE_INTEGER zero{};
      if (!SetFilePointerEx(existing, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(existing)) {
        CloseHandle(existing);
        return false;
      }
      if (!o.Adopt(existing)) {
        o.CloseHandleOnly();
        return false;
      }
      o.mode = Mode::InPlace;
      o.id = IdOf(existing);
      return true;
    }
    if (existing != INVALID_HANDLE_VALUE) CloseHandle(existing);
    return false;
  }
  if (existing != INVALID_HANDLE_VALUE) CloseHandle(existing);
  o.mode = Mode::Named;
  o.id = IdOf(h);
  if (!o.Adopt(h)) {
    DeleteByHandle(h);
    o.CloseHandleOnly();
    o.mode = Mode::None;
    o.temp.clear();
    return false;
  }
  Register(o.temp.c_str());
  return true;
}

bool Output::Write(const unsigned char* data, std::size_t size) {
  Impl& o = *p_;
  if (o.failed || o.h == INVALID_HANDLE_VALUE) return false;
  SetLastError(0);
  if (!WriteHandle(o.h, data, size)) {
    o.failed = true;
    o.error = static_cast<int>(GetLastError());
  }
  return !o.failed;
}

bool Output::Commit() {
  using Mode = Impl::Mode;
  Impl& o = *p_;
  if (o.mode == Mode::None) return false;
  if (o.failed) {
    Abort();
    return false;
  }
  SetLastError(0);
  bool ok = _close(o.fd) == 0;
  o.fd = -1;
  o.h = INVALID_HANDLE_VALUE;
  if (ok && o.mode == Mode::Named)
    ok = MoveFileExA(o.temp.c_str(), o.final_path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
  if (!ok) {
    o.failed = true;
    o.error = static_cast<int>(GetLastError());
    Abort();
    return false;
  }
  Unregister(o.temp.c_str());
  o.temp.clear();
  o.mode = Mode::None;
  return true;
}

void Output::Abort() {
  using Mode = Impl::Mode;
  Impl& o = *p_;
  if (o.mode == Mode::None) return;
  if (o.mode == Mode::Named) {
    if (o.h != INVALID_HANDLE_VALUE) {
      DeleteByHandle(o.h);
    } else {
      DeleteIfSame(o.temp, o.id);
    }
  } else if (o.mode == Mode::InPlace) {
    if (o.h != INVALID_HANDLE_VALUE) {
      LARGE_INTEGER zero{};
      SetFilePointerEx(o.h, zero, nullptr, FILE_BEGIN);
      SetEndOfFile(o.h);
    }
  }
  o.CloseHandleOnly();
  Unregister(o.temp.c_str());
  o.temp.clear();
  o.mode = Mode::None;
}

bool Output::regular() const {
  return p_->mode == Impl::Mode::Named || p_->mode == Impl::Mode::InPlace;
}

int Output::fd() const { return p_->fd; }

// ---- Spill

struct Spill::Impl {
  HANDLE h = INVALID_HANDLE_VALUE;
};

Spill::Spill() : p_(new Impl) {}
Spill::~Spill() {
  if (p_->h != INVALID_HANDLE_VALUE) CloseHandle(p_->h);
}

bool Spill::Open(const Output* beside) {
  if (p_->h != INVALID_HANDLE_VALUE) return true;
  std::string folder;
  if (beside != nullptr && beside->regular()) {
    folder = beside->p_->folder;
  } else {
    char tmp[MAX_PATH + 1];
    const DWORD n = GetTempPathA(sizeof tmp, tmp);
    if (n == 0 || n > MAX_PATH) return false;
    folder.assign(tmp, n);
  }
  std::string name;
  // Deleted by the system when closed, whatever ends the process.
  p_->h = MakeTemp(folder, "trolvane-spill", GENERIC_READ | GENERIC_WRITE | DELETE,
                   FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, name);
  return p_->h != INVALID_HANDLE_VALUE;
}

bool Spill::WriteAt(std::uint64_t off, const unsigned char* data, std::size_t size) {
  if (p_->h == INVALID_HANDLE_VALUE) return false;
  return AtOffset(p_->h, off, const_cast<unsigned char*>(data), size,
                  [](HANDLE h, unsigned char* b, DWORD n, DWORD* got, OVERLAPPED* at) {
                    return WriteFile(h, b, n, got, at) != 0;
                  });
}

bool Spill::ReadAt(std::uint64_t off, unsigned char* buf, std::size_t size) {
  if (p_->h == INVALID_HANDLE_VALUE) return false;
  return AtOffset(p_->h, off, buf, size, [](HANDLE h, unsigned char* b, DWORD n, DWORD* got, OVERLAPPED* at) {
    return ReadFile(h, b, n, got, at) != 0;
  });
}

// ---- Errors

int LastError() { return static_cast<int>(GetLastError()); }

std::string ErrorText(int error) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(error), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0,
      nullptr);
  std::string s = n != 0 && text != nullptr ? std::string(text, n) : std::string();
  if (text != nullptr) LocalFree(text);
  // One line, as the POSIX texts are: no line end, no final period.
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  return s.empty() ? "error " + std::to_string(error) : s;
}

bool BrokenPipe(int error) { return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA; }

void EndByBrokenPipe() {}

// ---- Programs

unsigned StartProgram() {
  // A closed standard stream gets the null device, so no file of ours lands on it.
  unsigned closed = 0;
  for (int fd = 0; fd <= 2; ++fd) {
    if (_get_osfhandle(fd) != -1) continue;
    closed |= 1u << fd;
    const int got = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (got >= 0 && got != fd) {
      _dup2(got, fd);
      _close(got);
    }
  }
  g_cleanup.store(true);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  return closed;
}

}  // namespace trolvane::fileio
