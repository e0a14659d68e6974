// Fuzz target: trolvane-copybook's whole run (CopybookCommand), with the
// arguments, the copybook and the data chosen by the input.
//
// Input layout: [0] flags, [1] the number of arguments (low 4 bits), then a
// byte per argument, an index into kMenu (an entry that names a file takes
// one more byte, an index into kPaths), then the copybook text, ended by a
// 0x00 byte, then the data.
//   flags bits 0-1: standard input is /dev/null, the data file, a pipe holding
//                   the data, the data file;
//         bit 2:    an older output out.csv is there;
//         bit 3:    standard output counts as closed (it is still a file here,
//                   which must stay empty);
//         bits 4-6: 0-4 the data as given, 5-6 eight times over, 7 repeated
//                   past 264 KiB (more than one of the pipeline's blocks).
// The data is cut so that bytes times columns stays within kWork (the
// columns counted with the default parse), and to kGuessData for --guess,
// which keeps every run short.
//
// Each run has the same folder (made once per process in TMPDIR, emptied
// between runs, removed at exit but kept after a failure): book.cpy,
// data.dat, book.hard (a hard link to book.cpy), data.lnk (a symbolic link to
// data.dat), stdout.txt (standard output during the run) and out.csv when
// bit 2 says so. The stderr stream points to memory during the run (glibc
// lets it be set); descriptor 2 stays, so that sanitizer and libFuzzer
// reports are seen.
//
// Checks, after each run:
//  - the status is 0, 1 or 2, and one that is not 0 comes with a message;
//  - no file is left but those and the output the arguments name, and no
//    file is removed;
//  - status 2 leaves every file as it was and writes nothing to standard
//    output; status 0 leaves the named output there;
//  - the files the run reads (its operands, standard input's file when it is
//    the input) are never changed, whatever -o names; no other file but the
//    output changes either, and standard output is still its file;
//  - as many descriptors and threads are open as before.

#include <dirent.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "copybook_cli.h"
#include "trolvane/copybook.h"

namespace {

enum class Kind {
  Flag,          // an option alone, or with its value after '='
  TakesNext,     // an option whose value is the next argument
  Guess,         // --guess
  Ends,          // "--"
  Stops,         // the run ends here with nothing read or written
  Path,          // an operand: a name of kPaths
  OutputPair,    // the text, then a name of kPaths as the next argument
  OutputJoined,  // the text and a name of kPaths in one argument
  OutputLast,    // an output option without its value (a usage error); last only
};

struct Entry {
  const char* text;
  Kind kind;
};

// The arguments a run is made of. make_command_seeds.py reads this table.
const Entry kMenu[] = {
    {"", Kind::Path},
    {"-o", Kind::OutputPair},
    {"--output", Kind::OutputPair},
    {"--output=", Kind::OutputJoined},
    {"-o", Kind::OutputJoined},
    {"--out=", Kind::OutputJoined},
    {"--output", Kind::OutputLast},
    {"--", Kind::Ends},
    {"--guess", Kind::Guess},
    {"--layout", Kind::Flag},
    {"--fillers", Kind::Flag},
    {"--progress", Kind::Flag},
    {"--format=csv", Kind::Flag},
    {"--format=jsonl", Kind::Flag},
    {"--form=jsonl", Kind::Flag},
    {"--format=xml", Kind::Flag},
    {"--record-format=F", Kind::Flag},
    {"--record-format=V", Kind::Flag},
    {"--record-format=VB", Kind::Flag},
    {"--record-format=U", Kind::Flag},
    {"--record-format", Kind::TakesNext},
    {"--record-length=1", Kind::Flag},
    {"--record-length=3", Kind::Flag},
    {"--record-length=80", Kind::Flag},
    {"--record-length=0", Kind::Flag},
    {"--record-length=-5", Kind::Flag},
    {"--record-length=12x", Kind::Flag},
    {"--record-length=2147483647", Kind::Flag},
    {"--record-length=2147483648", Kind::Flag},
    {"--record-length=18446744073709551620", Kind::Flag},
    {"--rdw=big", Kind::Flag},
    {"--rdw=little", Kind::Flag},
    {"--rdw=middle", Kind::Flag},
    {"--rdw-adjust=4", Kind::Flag},
    {"--rdw-adjust=-4", Kind::Flag},
    {"--rdw-adjust=65535", Kind::Flag},
    {"--rdw-adjust=-65536", Kind::Flag},
    {"--skip-header=3", Kind::Flag},
    {"--skip-header=4611686018427387903", Kind::Flag},
    {"--skip-header=4611686018427387904", Kind::Flag},
    {"--skip-header=18446744073709551643", Kind::Flag},
    {"--skip-header=-1", Kind::Flag},
    {"--skip-footer=2", Kind::Flag},
    {"--skip-footer=1073741824", Kind::Flag},
    {"--skip-footer=1073741825", Kind::Flag},
    {"--skip-footer=", Kind::Flag},
    {"--record=R", Kind::Flag},
    {"--record=NOPE", Kind::Flag},
    {"--record", Kind::TakesNext},
    {"--source-format=fixed", Kind::Flag},
    {"--source-format=free", Kind::Flag},
    {"--source-format=auto", Kind::Flag},
    {"--binary-size=2-4-8", Kind::Flag},
    {"--binary-size=1-2-4-8", Kind::Flag},
    {"--binary-size=4", Kind::Flag},
    {"--encoding=cp037", Kind::Flag},
    {"--encoding=ascii", Kind::Flag},
    {"--encoding=cp1047", Kind::Flag},
    {"--encoding=cp273", Kind::Flag},
    {"--encoding=cp1140", Kind::Flag},
    {"--encoding=utf-8", Kind::Flag},
    {"--encoding", Kind::TakesNext},
    {"--float=hfp", Kind::Flag},
    {"--float=ieee", Kind::Flag},
    {"--float=vax", Kind::Flag},
    {"--trim=right", Kind::Flag},
    {"--trim=both", Kind::Flag},
    {"--trim=none", Kind::Flag},
    {"--trim=left", Kind::Flag},
    {"--threads=1", Kind::Flag},
    {"--threads=2", Kind::Flag},
    {"--threads=4", Kind::Flag},
    {"--threads=+3", Kind::Flag},
    {"--threads=0", Kind::Flag},
    {"--threads=257", Kind::Flag},
    {"--threads=18446744073709551617", Kind::Flag},
    {"--threads", Kind::TakesNext},
    {"--help", Kind::Stops},
    {"-h", Kind::Stops},
    {"--version", Kind::Stops},
    {"--vers", Kind::Stops},
    {"--bogus", Kind::Stops},
    {"-x", Kind::Stops},
    {"--re", Kind::Stops},
    {"--fillers=yes", Kind::Stops},
};

// The files an argument may name: in the run's folder unless it starts with
// '/', or is "-" or empty. make_command_seeds.py reads this table.
const char* const kPaths[] = {
    "book.cpy", "data.dat", "book.hard", "data.lnk", "out.csv", "stdout.txt", "-", "",
    "nodir/out.csv", ".", "missing.cpy", "/dev/null", "/dev/stdout", "/dev/stdin",
};

constexpr std::size_t kMenuSize = sizeof kMenu / sizeof kMenu[0];
constexpr std::size_t kPathsSize = sizeof kPaths / sizeof kPaths[0];
constexpr std::size_t kWork = std::size_t(4) << 20;  // data bytes times columns
// The guesser takes long on some data (fuzz_guess is its own target); the
// command's part of --guess is the same for any size below 64 MiB.
constexpr std::size_t kGuessData = 4096;
constexpr std::size_t kLarge = 264 * 1024;
constexpr const char kOlder[] = "an older output, not to be touched\n";

std::string g_folder;

[[noreturn]] void Fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "command fuzz: %s\n%s\n", what, detail.c_str());
  std::abort();
}

void RemoveFolderContents() {
  DIR* d = opendir(g_folder.c_str());
  if (!d) Fail("cannot list the scratch folder", g_folder);
  std::vector<std::string> names;
  while (const dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  for (const std::string& n : names) {
    const std::string p = g_folder + "/" + n;
    if (unlink(p.c_str()) != 0 && rmdir(p.c_str()) != 0) Fail("cannot empty the scratch folder", p);
  }
}

void RemoveFolder() {
  if (g_folder.empty()) return;
  RemoveFolderContents();
  rmdir(g_folder.c_str());
}

void Setup() {
  if (!g_folder.empty()) return;
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/trolvane-command-fuzz.XXXXXX";
  if (!mkdtemp(tmpl.data())) Fail("cannot make a scratch folder", tmpl);
  g_folder = tmpl;
  std::atexit(RemoveFolder);
  // A sanitizer runtime may start a thread of its own at the first thread
  // (ThreadSanitizer does): have it before threads are counted.
  std::thread([] {}).join();
}

std::string Path(const std::string& name) {
  if (name.empty() || name == "-" || name[0] == '/') return name;
  return g_folder + "/" + name;
}

void WriteFile(const std::string& name, std::string_view bytes) {
  const int fd = open(Path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || close(fd) != 0)
    Fail("cannot write a file of the run", name);
}

// A folder entry as it was: its kind, identity and bytes (a link's target).
struct Seen {
  mode_t type = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string bytes;
  bool operator==(const Seen& o) const {
    return type == o.type && dev == o.dev && ino == o.ino && bytes == o.bytes;
  }
};

std::map<std::string, Seen> Snapshot() {
  std::map<std::string, Seen> m;
  DIR* d = opendir(g_folder.c_str());
  if (!d) Fail("cannot list the scratch folder", g_folder);
  while (const dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    const std::string p = g_folder + "/" + e->d_name;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) Fail("cannot stat", p);
    Seen x;
    x.type = st.st_mode & S_IFMT;
    x.dev = st.st_dev;
    x.ino = st.st_ino;
    if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      const ssize_t n = readlink(p.c_str(), buf, sizeof buf);
      if (n < 0) Fail("cannot read a link", p);
      x.bytes.assign(buf, static_cast<std::size_t>(n));
    } else if (S_ISREG(st.st_mode)) {
      const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) Fail("cannot open", p);
      char buf[65536];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) x.bytes.append(buf, static_cast<std::size_t>(n));
      close(fd);
    }
    m[e->d_name] = std::move(x);
  }
  closedir(d);
  return m;
}

std::size_t CountEntries(const char* folder) {
  DIR* d = opendir(folder);
  if (!d) Fail("cannot list", folder);
  std::size_t n = 0;
  while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// Threads of this process. A joined thread may be listed for a moment after
// the join returns, while the system reaps it: wait for that, not for a time.
std::size_t SettledThreads(std::size_t expected) {
  std::size_t n = CountEntries("/proc/self/task");
  for (int i = 0; i < 1000 && n > expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = CountEntries("/proc/self/task");
  }
  return n;
}

// One argument of the run and what it is to the command's option parser.
struct Arg {
  std::string text;
  Kind kind;
  std::string value;  // OutputJoined: the output's name
};

// What the arguments ask for, read as the command reads them: its operands,
// the output it names, --guess, and whether it stops before any file.
struct Plan {
  std::vector<std::string> operands;
  std::string output;  // "": standard output
  bool guess = false;
  bool stops = false;
};

Plan Read(const std::vector<Arg>& args) {
  Plan p;
  bool ended = false;
  for (std::size_t i = 0; i < args.size() && !p.stops; ++i) {
    const Arg& a = args[i];
    if (ended || a.kind == Kind::Path) {
      p.operands.push_back(a.text);
      continue;
    }
    switch (a.kind) {
      case Kind::Ends: ended = true; break;
      case Kind::Guess: p.guess = true; break;
      case Kind::TakesNext: ++i; break;
      case Kind::OutputPair:
        if (i + 1 < args.size()) p.output = args[++i].text;
        else p.stops = true;
        break;
      case Kind::OutputJoined: p.output = a.value; break;
      case Kind::Stops:
      case Kind::OutputLast: p.stops = true; break;
      default: break;
    }
  }
  if (p.output == "-") p.output.clear();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  Setup();
  const std::uint8_t flags = data[0];
  const unsigned stdin_mode = flags & 3;  // 0 /dev/null, 2 a pipe, else the data file
  const bool older = flags & 4;
  const bool stdout_closed = flags & 8;
  std::size_t at = 2;
  const unsigned wanted = data[1] & 15;

  // The arguments.
  std::vector<Arg> args;
  // With a pipe for standard input, an output /dev/stdin would fill the pipe
  // that nothing reads, and wait: /dev/null stands for it then.
  auto path_at = [&](std::size_t i) {
    const std::string name = kPaths[data[i] % kPathsSize];
    return stdin_mode == 2 && name == "/dev/stdin" ? std::string("/dev/null") : name;
  };
  for (unsigned k = 0; k < wanted && at < size; ++k) {
    const Entry& e = kMenu[data[at++] % kMenuSize];
    const bool named = e.kind == Kind::Path || e.kind == Kind::OutputPair || e.kind == Kind::OutputJoined;
    if (named && at >= size) break;
    switch (e.kind) {
      case Kind::Path: args.push_back({Path(path_at(at++)), Kind::Path, ""}); break;
      case Kind::OutputPair:
        args.push_back({e.text, Kind::OutputPair, ""});
        args.push_back({Path(path_at(at++)), Kind::Path, ""});
        break;
      case Kind::OutputJoined: {
        std::string v = Path(path_at(at++));
        // "-o" alone would take the next argument as the name, which might
        // then make a file outside the folder.
        if (v.empty() && e.text[1] != '-') v = "-";
        args.push_back({e.text + v, Kind::OutputJoined, v});
        break;
      }
      case Kind::OutputLast:
        if (k + 1 == wanted) args.push_back({e.text, Kind::OutputLast, ""});
        break;
      default: args.push_back({e.text, e.kind, ""}); break;
    }
  }

  // The copybook and the data.
  const std::uint8_t* rest = data + at;
  const std::size_t rest_size = size - at;
  const void* nul = std::memchr(rest, 0, rest_size);
  const std::size_t book_size = nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - rest)
                                    : rest_size;
  const std::string_view book(reinterpret_cast<const char*>(rest), book_size);
  const std::string_view given(reinterpret_cast<const char*>(rest) + book_size + (nul ? 1 : 0),
                               rest_size - book_size - (nul ? 1 : 0));
  std::string bytes(given);
  const unsigned repeat = (flags >> 4) & 7;
  if (!given.empty() && repeat >= 5) {
    const std::size_t target = repeat < 7 ? given.size() * 8 : kLarge;
    while (bytes.size() < target) bytes += given;
  }
  std::size_t columns = 1;
  {
    trolvane::copybook::Error err;
    if (const auto layout = trolvane::copybook::Layout::Parse(book, {}, err))
      columns = std::max<std::size_t>(1, layout->Columns(true).size());
  }
  const Plan plan = Read(args);
  bytes.resize(std::min({bytes.size(), kWork / columns, plan.guess ? kGuessData : bytes.size()}));

  // The folder.
  RemoveFolderContents();
  WriteFile("book.cpy", book);
  WriteFile("data.dat", bytes);
  WriteFile("stdout.txt", "");
  if (older) WriteFile("out.csv", kOlder);
  if (link(Path("book.cpy").c_str(), Path("book.hard").c_str()) != 0 ||
      symlink("data.dat", Path("data.lnk").c_str()) != 0)
    Fail("cannot make the links of the run");
  const auto before = Snapshot();

  // What the run reads and what it may write.
  const bool reads_stdin =
      !plan.stops && (plan.guess ? plan.operands.size() == 1 && plan.operands[0] == "-"
                                 : plan.operands.size() == 1 ||
                                       (plan.operands.size() == 2 && plan.operands[1] == "-"));
  std::vector<std::pair<dev_t, ino_t>> read_files;
  for (const std::string& o : plan.operands) {
    struct stat st;
    if (!o.empty() && o != "-" && stat(o.c_str(), &st) == 0) read_files.emplace_back(st.st_dev, st.st_ino);
  }
  // The folder's file the output may replace: none for standard output, a
  // device or a name outside the folder.
  std::string target;
  if (!plan.stops) {
    const std::string prefix = g_folder + "/";
    if (plan.output == "/dev/stdin" && stdin_mode != 0 && stdin_mode != 2) {
      target = "data.dat";
    } else if (plan.output.compare(0, prefix.size(), prefix) == 0) {
      target = plan.output.substr(prefix.size());
      if (target == "data.lnk") target = "data.dat";
      if (target.find('/') != std::string::npos || target == ".") target.clear();
    }
  }

  // The standard descriptors of the run.
  std::fflush(stdout);
  const int saved_in = dup(0), saved_out = dup(1);
  int in_fd = -1;
  if (stdin_mode == 0) {
    in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  } else if (stdin_mode == 2) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) Fail("cannot make a pipe");
    if (bytes.size() > 65536) fcntl(p[1], F_SETPIPE_SZ, static_cast<int>(bytes.size()));
    fcntl(p[1], F_SETFL, O_NONBLOCK);  // what does not fit is left out
    std::size_t put = 0;
    while (put < bytes.size()) {
      const ssize_t n = write(p[1], bytes.data() + put, bytes.size() - put);
      if (n <= 0) break;
      put += static_cast<std::size_t>(n);
    }
    close(p[1]);
    in_fd = p[0];
  } else {
    in_fd = open(Path("data.dat").c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (in_fd < 0) Fail("cannot open standard input for the run");
  if (reads_stdin && stdin_mode != 0 && stdin_mode != 2) {
    struct stat st;
    fstat(in_fd, &st);
    read_files.emplace_back(st.st_dev, st.st_ino);
  }
  const int out_fd = open(Path("stdout.txt").c_str(), O_WRONLY | O_CLOEXEC);
  if (out_fd < 0) Fail("cannot open standard output for the run");
  dup2(in_fd, 0);
  dup2(out_fd, 1);
  close(in_fd);
  close(out_fd);
  __fpurge(stdin);
  clearerr(stdin);
  clearerr(stdout);
  char* err_text = nullptr;
  std::size_t err_size = 0;
  FILE* err = open_memstream(&err_text, &err_size);
  if (!err) Fail("cannot open standard error for the run");
  FILE* const real_stderr = stderr;
  stderr = err;

  std::vector<std::string> argv_text{"trolvane-copybook"};
  for (const Arg& a : args) argv_text.push_back(a.text);
  std::vector<char*> argv;
  for (std::string& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  const std::size_t fds = CountEntries("/proc/self/fd");
  const std::size_t threads = CountEntries("/proc/self/task");
  const int status = trolvane::app::CopybookCommand(static_cast<int>(argv_text.size()), argv.data(), stdout_closed);
  const std::size_t fds_after = CountEntries("/proc/self/fd");
  const std::size_t threads_after = SettledThreads(threads);

  std::fflush(stdout);
  stderr = real_stderr;
  std::fclose(err);
  const std::string messages(err_text, err_size);
  std::free(err_text);
  __fpurge(stdin);
  clearerr(stdin);
  clearerr(stdout);
  struct stat out_st;
  const bool out_ok = fstat(1, &out_st) == 0;
  dup2(saved_out, 1);
  dup2(saved_in, 0);
  close(saved_out);
  close(saved_in);

  // The checks.
  std::string run = "arguments:";
  for (const std::string& s : argv_text) run += " '" + s + "'";
  run += "\nstatus " + std::to_string(status) + ", standard input " + std::to_string(stdin_mode) +
         (stdout_closed ? ", standard output closed" : "") + "\nmessages:\n" + messages;
  if (status < 0 || status > 2) Fail("a status other than 0, 1 or 2", run);
  if (status != 0 && messages.empty()) Fail("a failure without a message", run);
  if (fds_after != fds) Fail("descriptors left open", run);
  if (threads_after != threads) Fail("threads left running", run);

  const auto after = Snapshot();
  auto is_read = [&](const Seen& x) {
    for (const auto& [dev, ino] : read_files)
      if (x.dev == dev && x.ino == ino) return true;
    return false;
  };
  for (const auto& [name, was] : before) {
    const auto it = after.find(name);
    if (it == after.end()) Fail(("removed: " + name).c_str(), run);
    const Seen& now = it->second;
    if (name == "stdout.txt") {
      if (!out_ok || now.dev != out_st.st_dev || now.ino != out_st.st_ino)
        Fail("stdout.txt is no longer standard output's file", run);
      if ((status == 2 || stdout_closed) && !now.bytes.empty())
        Fail(status == 2 ? "status 2 wrote to standard output" : "written to a closed standard output",
             run + "\nstandard output:\n" + now.bytes);
      continue;
    }
    if (now == was) continue;
    if (is_read(was)) Fail(("a file the run reads was changed: " + name).c_str(), run);
    if (status == 2) Fail(("status 2 changed " + name).c_str(), run);
    if (name != target) Fail(("changed, not the output: " + name).c_str(), run);
  }
  for (const auto& [name, now] : after) {
    if (before.count(name)) continue;
    if (name != target || status == 2) Fail(("left behind: " + name).c_str(), run);
  }
  if (status == 0 && !target.empty()) {
    const auto it = after.find(target);
    if (it == after.end() || it->second.type != S_IFREG) Fail("status 0 without the output", run);
  }
  return 0;
}
