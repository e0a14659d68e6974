// The guesser on one file, for the accuracy benchmark (bench/guess_bench.py):
//   guess_tool [--record-length N] [--encoding NAME] [--record-format F|V] [--fields] FILE
// prints the draft copybook, or with --fields one line per field:
//   offset length kind signed sign float_format digits
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "trolvane/guess.h"

namespace g = trolvane::guess;

int main(int argc, char** argv) {
  g::Options opt;
  g::TextOptions text;
  bool fields = false;
  const char* file = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--record-length" && i + 1 < argc) opt.record_length = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--encoding" && i + 1 < argc) { text.encoding = argv[++i]; opt.codepage = trolvane::values::FindCodePage(text.encoding); }
    else if (a == "--record-format" && i + 1 < argc) opt.format = std::string(argv[++i]) == "V" ? g::RecordFormat::Variable : g::RecordFormat::Fixed;
    else if (a == "--fields") fields = true;
    else file = argv[i];
  }
  if (!file) { std::fprintf(stderr, "usage: guess_tool [options] FILE\n"); return 2; }
  std::FILE* f = std::fopen(file, "rb");
  if (!f) { std::perror(file); return 1; }
  std::fseek(f, 0, SEEK_END);
  const long long size = std::ftell(f);
  std::vector<std::vector<std::uint8_t>> bufs;
  std::vector<g::Chunk> chunks;
  for (const g::Range& r : g::SamplePlan(size, opt.format)) {
    bufs.emplace_back(r.length);
    std::fseek(f, static_cast<long>(r.offset), SEEK_SET);
    if (std::fread(bufs.back().data(), 1, r.length, f) != r.length) { std::perror(file); return 1; }
  }
  std::fclose(f);
  std::size_t i = 0;
  for (const g::Range& r : g::SamplePlan(size, opt.format)) chunks.push_back({r.offset, bufs[i++]});
  const g::Result res = g::Guess(chunks, size, opt);
  if (!res.ok) { std::fprintf(stderr, "%s: %s\n", file, res.error.c_str()); return 1; }
  if (fields) {
    std::printf("reclen %u\n", res.record_length);
    for (const g::Field& fd : res.fields)
      std::printf("%u %u %d %d %d %d %d\n", fd.offset, fd.length, int(fd.kind), int(fd.is_signed),
                  int(fd.sign), int(fd.float_format), fd.digits);
    return 0;
  }
  text.data_name = file;
  text.format = opt.format;
  std::fputs(g::CopybookText(res, text).c_str(), stdout);
  return 0;
}
