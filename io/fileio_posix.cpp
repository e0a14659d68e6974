// POSIX side of the file layer (Linux first: O_TMPFILE, /proc/self/fd).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "trolvane/fileio.h"
#include "fileio_shared.h"
#include "trolvane/os.h"

namespace trolvane::fileio {

namespace {

// Set once by StartProgram: the Outputs then register their named temporary
// files, and signals are held off while one is being made or published.
std::atomic<bool> g_cleanup{false};
// The standard descriptors StartProgram found closed and reopened (bit n for n).
std::atomic<unsigned> g_reopened{0};

constexpr int kSlots = 16;

// What the signal handler removes: the temporary names of open Outputs.
struct CleanupEntry {
  int dirfd = -1;
  int fd = -1;
  bool in_place = false;
  const char* name = nullptr;
};
std::atomic<CleanupEntry*> g_slots[kSlots];

bool Register(CleanupEntry* e) {
  for (auto& s : g_slots) {
    CleanupEntry* none = nullptr;
    if (s.compare_exchange_strong(none, e)) return true;
  }
  return false;
}

void Unregister(CleanupEntry* e) {
  for (auto& s : g_slots) {
    CleanupEntry* mine = e;
    s.compare_exchange_strong(mine, nullptr);
  }
}

extern "C" void OnSignal(int sig) {
  const int saved = errno;
  for (auto& s : g_slots) {
    const CleanupEntry* e = s.load();
    if (e == nullptr) continue;
    if (e->in_place) {
      if (e->fd >= 0) (void)!ftruncate(e->fd, 0);
    } else if (e->name != nullptr) {
      unlinkat(e->dirfd, e->name, 0);
    }
  }
  errno = saved;
  signal(sig, SIG_DFL);
  raise(sig);
}

// Holds SIGINT, SIGTERM and SIGHUP off for its lifetime (when clean-up is on),
// so that no signal comes between making a file and recording it.
class HoldSignals {
 public:
  HoldSignals() : on_(g_cleanup.load()) {
    if (!on_) return;
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~HoldSignals() {
    if (on_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  HoldSignals(const HoldSignals&) = delete;
  HoldSignals& operator=(const HoldSignals&) = delete;

 private:
  bool on_;
  sigset_t old_;
};

FileId IdOf(const struct stat& st) { return {static_cast<std::uint64_t>(st.st_dev),
                                             static_cast<std::uint64_t>(st.st_ino), true}; }

using detail::Same;

bool PreadFd(int fd, std::uint64_t off, unsigned char* buf, std::size_t size) {
  while (size != 0) {
    const ssize_t n = pread(fd, buf, size, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    size -= static_cast<std::size_t>(n);
    off += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool PwriteFd(int fd, std::uint64_t off, const unsigned char* data, std::size_t size) {
  while (size != 0) {
    const ssize_t n = pwrite(fd, data, size, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
    off += static_cast<std::uint64_t>(n);
  }
  return true;
}

// The path a name leads to through symbolic links on its last part (the
// links of its folders are left to the system): the file a rename must
// replace so that the links stay links. False after too many links.
bool FollowLinks(std::string& path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (;;) {
      const ssize_t n = readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return false;
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    if (!target.empty() && target[0] == '/') {
      path = target;
    } else {
      const std::size_t slash = path.rfind('/');
      path = slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
    }
  }
  return false;
}

// Folder and last part of a path ("a/b" -> "a", "b"; "b" -> ".", "b").
void Split(const std::string& path, std::string& dir, std::string& base) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir = ".";
    base = path;
  } else {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
}

// A fresh name ".BASE.XXXXXX" beside base (six letters and digits).
std::string TempName(const std::string& base, unsigned& seed) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string name = "." + base + ".";
  for (int i = 0; i < 6; ++i) {
    seed = seed * 1103515245u + 12345u;
    name += kChars[(seed >> 16) % 62];
  }
  return name;
}

unsigned Seed(const void* p) {
  const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<unsigned>(t) ^ static_cast<unsigned>(getpid() << 16) ^
         static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p));
}

bool ProcFdPath(int fd, char* buf, std::size_t size) {
  return std::snprintf(buf, size, "/proc/self/fd/%d", fd) < static_cast<int>(size);
}

// Removes dirfd/name only when it is still the file id (our own temporary).
void UnlinkIfSame(int dirfd, const std::string& name, const FileId& id) {
  struct stat st;
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && Same(IdOf(st), id))
    unlinkat(dirfd, name.c_str(), 0);
}

}  // namespace

namespace {

FileId StandardFile(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))) return {};
  return IdOf(st);
}

// The name leads, through links, to a standard descriptor that StartProgram
// reopened (/dev/stdout, /dev/fd/1, /proc/self/fd/1): the null device in
// place of a closed stream, which must not take a run's output.
bool NamesReopened(const char* name) {
  const unsigned reopened = g_reopened.load();
  if (reopened == 0) return false;
  char own[32];
  std::snprintf(own, sizeof own, "/proc/%ld/", static_cast<long>(getpid()));
  std::string path = name;
  for (int hops = 0; hops < 40; ++hops) {
    std::string dir, base;
    Split(path, dir, base);
    char real[4096];
    if (realpath(dir.c_str(), real) != nullptr) {
      const std::string d = real;
      const bool fds = d.size() >= 3 && d.compare(d.size() - 3, 3, "/fd") == 0 &&
                       (d.rfind(own, 0) == 0 || d.rfind("/dev/", 0) == 0);
      if (fds && base.size() == 1 && base[0] >= '0' && base[0] <= '2' &&
          (reopened & (1u << (base[0] - '0'))))
        return true;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = '\0';
    path = target[0] == '/' || dir == "." ? std::string(target) : dir + "/" + target;
  }
  return false;
}

}  // namespace

FileId StandardOutputFile() { return StandardFile(1); }
FileId StandardInputFile() { return StandardFile(0); }

// ---- Input

struct Input::Impl {
  int fd = -1;
  struct stat st {};
  std::atomic<int> error{0};  // ReadUpTo may fail on several threads at once
};

Input::Input() : p_(new Impl) {}
Input::~Input() { Close(); }

bool Input::Open(const char* name) {
  Close();
  p_->fd = open(name, O_RDONLY | O_CLOEXEC);
  if (p_->fd < 0) {
    p_->error = errno;
    return false;
  }
  if (fstat(p_->fd, &p_->st) != 0) std::memset(&p_->st, 0, sizeof p_->st);
  return true;
}

bool Input::folder() const { return p_->fd >= 0 && S_ISDIR(p_->st.st_mode); }
bool Input::regular() const { return p_->fd >= 0 && S_ISREG(p_->st.st_mode); }

std::ptrdiff_t Input::Read(unsigned char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = read(p_->fd, buf, size);
    if (n >= 0) return n;
    if (errno != EINTR) {
      p_->error = errno;
      return -1;
    }
  }
}

bool Input::ReadAt(std::uint64_t off, unsigned char* buf, std::size_t size) {
  errno = 0;
  if (PreadFd(p_->fd, off, buf, size)) return true;
  p_->error = errno;
  return false;
}

std::ptrdiff_t Input::ReadUpTo(std::uint64_t off, unsigned char* buf, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = pread(p_->fd, buf + got, size - got, static_cast<off_t>(off + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      p_->error = errno;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<std::ptrdiff_t>(got);
}

FileId Input::id() const { return p_->fd >= 0 ? IdOf(p_->st) : FileId{}; }
int Input::error() const { return p_->error.load(); }

void Input::Close() {
  if (p_->fd >= 0) close(p_->fd);
  p_->fd = -1;
}

// ---- Output

struct Output::Impl {
  enum class Mode { None, Direct, Unnamed, Named, InPlace };
  Mode mode = Mode::None;
  int fd = -1;
  int dirfd = -1;     // folder of the final name (unseen and in-place outputs)
  std::string base;   // final name, relative to dirfd
  std::string temp;   // our temporary name in dirfd (Named, and Unnamed while publishing)
  FileId id;          // the file we write
  bool failed = false;
  Output::Refusal refusal = Output::Refusal::None;
  std::size_t avoided = 0;
  int error = 0;
  bool registered = false;
  CleanupEntry entry;

  void Arm() {
    entry.dirfd = dirfd;
    entry.fd = fd;
    entry.in_place = mode == Mode::InPlace;
    entry.name = mode == Mode::Named ? temp.c_str() : nullptr;
    if (g_cleanup.load()) registered = Register(&entry);
  }
  void Disarm() {
    if (registered) Unregister(&entry);
    registered = false;
  }
  void CloseAll() {
    if (fd >= 0) close(fd);
    if (dirfd >= 0) close(dirfd);
    fd = dirfd = -1;
    mode = Mode::None;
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
    o.error = errno;
  }
  return ok;
}

bool Output::OpenAs(const char* name, const OutputOptions& options) {
  using Mode = Impl::Mode;
  Abort();
  Impl& o = *p_;
  o.failed = false;
  o.refusal = Refusal::None;
  if (NamesReopened(name)) {
    o.refusal = Refusal::Reopened;
    return false;
  }

  struct stat st;
  const int existing = open(name, O_WRONLY | O_CLOEXEC);
  if (existing >= 0) {
    if (fstat(existing, &st) != 0) {
      const int e = errno;
      close(existing);
      errno = e;
      return false;
    }
    // A character device (/dev/null, a terminal) may be both ends; any other
    // file that is the input or one to avoid is refused.
    const FileId id = IdOf(st);
    if (!S_ISCHR(st.st_mode)) {
      o.refusal = detail::RefuseIdentity(id, options, o.avoided);
    }
    if (o.refusal != Refusal::None) {
      close(existing);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      o.mode = Mode::Direct;
      o.fd = existing;
      o.id = id;
      return true;
    }
  } else if (errno != ENOENT) {
    return false;  // not writable, a folder, ...
  }

  // A regular file, or none yet: the final name is the end of the links.
  std::string path = name;
  if (!FollowLinks(path)) {
    if (existing >= 0) close(existing);
    return false;
  }
  std::string dir;
  Split(path, dir, o.base);
  o.dirfd = o.base.empty() ? -1 : open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat now;
  if (o.dirfd < 0 ||
      (existing >= 0 && (fstatat(o.dirfd, o.base.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
                         !Same(IdOf(now), IdOf(st))))) {
    // The name changed under us while it was being looked at.
    if (existing >= 0) close(existing);
    o.CloseAll();
    return false;
  }

  // From here until the file is recorded for clean-up, no signal may come between.
  HoldSignals hold;
  // A new output takes the input's permission bits; a replaced one keeps its own.
  const mode_t mode = existing >= 0 ? 0600
                      : options.input != nullptr && options.input->regular()
                          ? options.input->p_->st.st_mode & 0777
                          : static_cast<mode_t>(options.mode & 0777);
  int fd = openat(o.dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  o.mode = Mode::Unnamed;
  if (fd >= 0) {
    // Publishing links it through /proc; without /proc (and not root) use a name.
    char proc[64];
    struct stat ps;
    if (geteuid() != 0 && (!ProcFdPath(fd, proc, sizeof proc) || stat(proc, &ps) != 0)) {
      close(fd);
      fd = -1;
      errno = EOPNOTSUPP;
    }
  }
  if (fd < 0 && errno != EACCES && errno != EPERM && errno != EROFS) {
    // No unnamed files here: a hidden name beside the final one, removed on failure.
    o.mode = Mode::Named;
    unsigned seed = Seed(&o);
    for (int tries = 0; tries < 100; ++tries) {
      o.temp = TempName(o.base, seed);
      fd = openat(o.dirfd, o.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd >= 0 || errno != EEXIST) break;
    }
  }
  if (fd < 0) {
    if (existing >= 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
      // The folder cannot be written, so there is no rename: write in place.
      if (ftruncate(existing, 0) != 0) {
        close(existing);
        o.CloseAll();
        return false;
      }
      o.mode = Mode::InPlace;
      o.fd = existing;
      o.id = IdOf(st);
      o.Arm();
      return true;
    }
    if (existing >= 0) close(existing);
    o.CloseAll();
    o.temp.clear();
    return false;
  }
  o.fd = fd;
  struct stat mine;
  fstat(fd, &mine);
  o.id = IdOf(mine);
  o.Arm();
  if (existing >= 0) {
    if (geteuid() == 0) (void)!fchown(fd, st.st_uid, st.st_gid);
    fchmod(fd, st.st_mode & 07777);
    close(existing);
  }
  return true;
}

bool Output::Write(const unsigned char* data, std::size_t size) {
  Impl& o = *p_;
  if (o.failed || o.fd < 0) return false;
  errno = 0;
  if (!os::WriteAll(os::File{o.fd}, data, size)) {
    o.failed = true;
    o.error = errno;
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
  HoldSignals hold;
  bool ok = true;
  errno = 0;
  if (o.mode == Mode::Unnamed) {
    // Give the finished file a fresh hidden name, then rename it over the final one.
    char proc[64];
    ProcFdPath(o.fd, proc, sizeof proc);
    unsigned seed = Seed(&o);
    ok = false;
    for (int tries = 0; tries < 100 && !ok; ++tries) {
      o.temp = TempName(o.base, seed);
      ok = linkat(AT_FDCWD, proc, o.dirfd, o.temp.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
           (errno == ENOENT &&
            linkat(o.fd, "", o.dirfd, o.temp.c_str(), AT_EMPTY_PATH) == 0);
      if (!ok && errno != EEXIST) break;
    }
    if (!ok) o.temp.clear();
  }
  const int fd = o.fd;
  o.fd = -1;
  if (close(fd) != 0) ok = false;
  if (ok && (o.mode == Mode::Unnamed || o.mode == Mode::Named))
    ok = renameat(o.dirfd, o.temp.c_str(), o.dirfd, o.base.c_str()) == 0;
  if (!ok) {
    o.failed = true;
    o.error = errno;
    Abort();
    return false;
  }
  o.Disarm();
  o.temp.clear();
  o.CloseAll();
  return true;
}

void Output::Abort() {
  using Mode = Impl::Mode;
  Impl& o = *p_;
  if (o.mode == Mode::None) return;
  HoldSignals hold;
  if (o.mode == Mode::InPlace) {
    if (o.fd >= 0) {
      (void)!ftruncate(o.fd, 0);
    } else {
      // Closed already: empty it through its name, if that is still our file.
      const int fd = openat(o.dirfd, o.base.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
      struct stat st;
      if (fd >= 0 && fstat(fd, &st) == 0 && Same(IdOf(st), o.id)) (void)!ftruncate(fd, 0);
      if (fd >= 0) close(fd);
    }
    UnlinkIfSame(o.dirfd, o.base, o.id);
  } else if (!o.temp.empty()) {
    UnlinkIfSame(o.dirfd, o.temp, o.id);
  }
  o.Disarm();
  o.temp.clear();
  o.CloseAll();
}

bool Output::regular() const {
  return p_->mode != Impl::Mode::None && p_->mode != Impl::Mode::Direct;
}

int Output::fd() const { return p_->fd; }

// ---- Spill

struct Spill::Impl {
  int fd = -1;
};

Spill::Spill() : p_(new Impl) {}
Spill::~Spill() {
  if (p_->fd >= 0) close(p_->fd);
}

bool Spill::Open(const Output* beside) {
  if (p_->fd >= 0) return true;
  int dirfd = -1;
  bool own_dir = false;
  if (beside != nullptr && beside->regular() && beside->p_->dirfd >= 0) {
    dirfd = beside->p_->dirfd;
  } else {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp == nullptr || *tmp == '\0') tmp = "/tmp";
    dirfd = open(tmp, O_PATH | O_DIRECTORY | O_CLOEXEC);
    own_dir = true;
    if (dirfd < 0) return false;
  }
  p_->fd = openat(dirfd, ".", O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (p_->fd < 0 && errno != EACCES && errno != EPERM && errno != EROFS) {
    // No unnamed files here: make one with a name and remove the name at once.
    HoldSignals hold;
    unsigned seed = Seed(this);
    for (int tries = 0; tries < 100 && p_->fd < 0; ++tries) {
      const std::string name = TempName("trolvane-spill", seed);
      p_->fd = openat(dirfd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (p_->fd >= 0) {
        unlinkat(dirfd, name.c_str(), 0);
      } else if (errno != EEXIST) {
        break;
      }
    }
  }
  if (own_dir) close(dirfd);
  return p_->fd >= 0;
}

bool Spill::WriteAt(std::uint64_t off, const unsigned char* data, std::size_t size) {
  return p_->fd >= 0 && PwriteFd(p_->fd, off, data, size);
}

bool Spill::ReadAt(std::uint64_t off, unsigned char* buf, std::size_t size) {
  return p_->fd >= 0 && PreadFd(p_->fd, off, buf, size);
}

// ---- Errors

int LastError() { return errno; }

std::string ErrorText(int error) {
  char buf[256];
  buf[0] = '\0';
  // The GNU strerror_r returns its text; the XSI one fills buf.
  const auto r = strerror_r(error, buf, sizeof buf);
  if constexpr (std::is_same_v<std::remove_cv_t<decltype(r)>, char*>) return r != nullptr ? std::string(r) : std::string(buf);
  else return buf[0] != '\0' ? std::string(buf) : "error " + std::to_string(error);
}

bool BrokenPipe(int error) { return error == EPIPE; }

void EndByBrokenPipe() {
  signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGPIPE);
}

// ---- Programs

unsigned StartProgram() {
  unsigned closed = 0;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    closed |= 1u << fd;
    g_reopened.fetch_or(1u << fd);
    // The lowest free descriptor is this one.
    const int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got >= 0 && got != fd) close(got);
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  g_cleanup.store(true);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // A signal the caller chose to ignore (nohup, a background job) stays ignored.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
  return closed;
}

}  // namespace trolvane::fileio
