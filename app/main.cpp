// trolvane: converts a file of EBCDIC records with packed-decimal fields to ASCII.
//
//   trolvane FILENAME [RECLEN [/NULL ...]]
//
// The output is FILENAME with "_ascii" in front of its first dot. Messages go
// to standard output; every failure prints one message and ends with status 1.

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "trolvane/convert_file.h"
#include "trolvane/fileio.h"
#include "trolvane/decode.h"

namespace {

namespace fileio = trolvane::fileio;

// Standard output was closed when the program started: no message arrives.
bool g_stdout_closed = false;

// Prints one message; false when it could not be written (standard output
// full or closed), which makes the run fail.
bool Say(const char* format, const char* name) {
  const bool printed = std::printf(format, name) >= 0;
  const bool flushed = std::fflush(stdout) == 0;
  return printed && flushed && !std::ferror(stdout) && !g_stdout_closed;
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

int Run(int argc, char** argv, const fileio::FileId& stdout_file) {
  if (argc <= 1) Usage(argc == 1 ? argv[0] : "trolvane");

  trolvane::ConvertOptions options;
  options.byte_max = argc == 2 ? 0 : ParseReclen(argv[2]);
  options.CharNULL = argc == 3 ? ' ' : '\0';

  const char* filename = argv[1];
  const auto r = trolvane::run::ConvertFile(filename, options, stdout_file);
  using trolvane::run::ConvertStatus;
  switch (r.status) {
    case ConvertStatus::Created: return Say("created: %s\n", r.output.c_str()) ? 0 : 1;
    case ConvertStatus::NotFound: return Say("file %s not found\n", filename), 1;
    case ConvertStatus::CannotCreate: return Say("impossible to create file %s\n", r.output.c_str()), 1;
    case ConvertStatus::CannotRead: return Say("impossible to read file %s\n", filename), 1;
    case ConvertStatus::CannotWrite:
    case ConvertStatus::Stopped: break;
  }
  Say("impossible to write file %s\n", r.output.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  g_stdout_closed = (fileio::StartProgram() & 2u) != 0;
  // Standard output's identity before any file of ours is open.
  const fileio::FileId stdout_file = fileio::StandardOutputFile();
  try {
    return Run(argc, argv, stdout_file);
  } catch (const std::bad_alloc&) {
    // Out of memory before the conversion began: nothing was made yet.
    Say("impossible to create file %s\n", argc > 1 ? argv[1] : "");
    return 1;
  }
}
