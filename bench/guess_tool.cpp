// The guesser on one file, for the accuracy benchmark (bench/guess_bench.py)
// and the round-trip test:
//   guess_tool [--record-length N] [--encoding NAME] [--record-format F|V|VB|any] [--fields] FILE
// prints the draft copybook, or with --fields one line per field:
//   offset length kind signed sign float_format digits
//   guess_tool --decode COPYBOOK [--record-length N] [--float hfp|ieee] FILE
// decodes the fixed-length records of FILE with COPYBOOK to CSV (the
// copybook parser and decoder of layout/), for checking drafts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "trolvane/copybook.h"
#include "trolvane/guess.h"

namespace g = trolvane::guess;

// Both modes share one option loop and one open of FILE. An argument that matches no option is
// taken as FILE, and the last one wins. Exit codes: 2 when FILE is missing, 3 when the copybook
// does not parse, 1 when a file cannot be opened, a sample cannot be read or the guess fails.
int main(int argc, char** argv) {
  g::Options opt;
  g::TextOptions text;
  bool fields = false;
  const char* file = nullptr;
  const char* decode = nullptr;
  bool ieee = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--record-length" && i + 1 < argc) opt.record_length = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--encoding" && i + 1 < argc) { text.encoding = argv[++i]; opt.codepage = trolvane::values::FindCodePage(text.encoding); }
    else if (a == "--record-format" && i + 1 < argc) {
      // Anything other than V, VB or any selects Fixed.
      const std::string f = argv[++i];
      opt.format = f == "V" ? g::RecordFormat::Variable : f == "VB" ? g::RecordFormat::Blocked
                 : f == "any" ? g::RecordFormat::Any : g::RecordFormat::Fixed;
    }
    else if (a == "--fields") fields = true;
    else if (a == "--decode" && i + 1 < argc) decode = argv[++i];
    else if (a == "--float" && i + 1 < argc) ieee = std::string(argv[++i]) == "ieee";
    else file = argv[i];
  }
  if (!file) { std::fprintf(stderr, "usage: guess_tool [options] FILE\n"); return 2; }
  std::FILE* f = std::fopen(file, "rb");
  if (!f) { std::perror(file); return 1; }
  // Finding the size leaves the position at the end, so both modes below seek before they read.
  std::fseek(f, 0, SEEK_END);
  const long long size = std::ftell(f);
  if (decode) {
    std::string text;
    std::FILE* c = std::fopen(decode, "rb");
    if (!c) { std::perror(decode); return 1; }
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, c)) > 0;) text.append(buf, n);
    std::fclose(c);
    namespace cb = trolvane::copybook;
    cb::Error err;
    auto layout = cb::Layout::Parse(text, cb::ParseOptions{}, err);
    if (!layout) {
      std::fprintf(stderr, "%s:%d:%d: %s\n", decode, err.line, err.column, err.message.c_str());
      return 3;
    }
    cb::DecodeOptions dopt;
    dopt.codepage = opt.codepage;
    dopt.float_format = ieee ? trolvane::values::FloatFormat::Ieee : trolvane::values::FloatFormat::Hfp;
    cb::Decoder dec(layout, dopt);
    // A nonzero --record-length overrides the length the copybook adds up to, so the step through
    // FILE can differ from the layout.
    const std::uint32_t len = opt.record_length ? opt.record_length : layout->record_length();
    std::vector<std::uint8_t> rec(len);
    std::fseek(f, 0, SEEK_SET);
    std::string out;
    dec.Header(out);
    // Only full records are decoded: with len 100 and a file of 250 bytes, two rows come out and
    // the last 50 bytes end the loop.
    while (std::fread(rec.data(), 1, len, f) == len) {
      dec.Write(rec, out);
      // Rows gather in one string that is written out once it passes 1 MiB; the write after the
      // loop sends what is left.
      if (out.size() > (1u << 20)) { std::fwrite(out.data(), 1, out.size(), stdout); out.clear(); }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fclose(f);
    return 0;
  }
  std::vector<std::vector<std::uint8_t>> bufs;
  std::vector<g::Chunk> chunks;
  for (const g::Range& r : g::SamplePlan(size, opt.format)) {
    bufs.emplace_back(r.length);
    std::fseek(f, static_cast<long>(r.offset), SEEK_SET);
    // Each buffer has exactly the length of its range, so a short read is an error.
    if (std::fread(bufs.back().data(), 1, r.length, f) != r.length) { std::perror(file); return 1; }
  }
  std::fclose(f);
  std::size_t i = 0;
  // Buffers are matched to ranges by position, which relies on SamplePlan giving the same ranges
  // in the same order for the same size and format.
  for (const g::Range& r : g::SamplePlan(size, opt.format)) chunks.push_back({r.offset, bufs[i++]});
  const g::Result res = g::Guess(chunks, size, opt);
  if (!res.ok) { std::fprintf(stderr, "%s: %s\n", file, res.error.c_str()); return 1; }
  if (fields) {
    // The record length goes on a line of its own before the fields. Enums are printed as their
    // numeric values, so reordering the enumerators changes what a reader of this output sees.
    std::printf("reclen %u\n", res.record_length);
    for (const g::Field& fd : res.fields)
      std::printf("%u %u %d %d %d %d %d\n", fd.offset, fd.length, int(fd.kind), int(fd.is_signed),
                  int(fd.sign), int(fd.float_format), fd.digits);
    return 0;
  }
  text.data_name = file;
  std::fputs(g::CopybookText(res, text).c_str(), stdout);
  return 0;
}
