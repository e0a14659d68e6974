// Deterministic records for the copybook benchmark, laid out by
// bench/bench.cpy (209 bytes: EBCDIC cp037 text, zoned, packed decimal with
// scale, big-endian binary).
//
//   trolvane_cbgen SIZE OUTPUT
//
// SIZE in bytes (suffix K, M or G for binary multiples), rounded down to
// whole records. The same arguments always give the same bytes.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cbdata.h"

namespace {

using trolvane_cbdata::kRecord;
using trolvane_cbdata::Record;

std::uint64_t ParseSize(const char* s) {
  char* end = nullptr;
  std::uint64_t v = std::strtoull(s, &end, 10);
  switch (*end) {
    case 'K': v <<= 10; break;
    case 'M': v <<= 20; break;
    case 'G': v <<= 30; break;
    default: break;
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: trolvane_cbgen SIZE OUTPUT\n", stderr);
    return 2;
  }
  const std::uint64_t records = ParseSize(argv[1]) / kRecord;
  std::FILE* f = std::fopen(argv[2], "wb");
  if (f == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  std::vector<std::uint8_t> buf(kRecord * 4096);
  for (std::uint64_t done = 0; done < records;) {
    const std::uint64_t n = std::min<std::uint64_t>(records - done, 4096);
    for (std::uint64_t i = 0; i < n; ++i) Record(buf.data() + i * kRecord);
    if (std::fwrite(buf.data(), 1, n * kRecord, f) != n * kRecord) {
      std::perror(argv[2]);
      return 1;
    }
    done += n;
  }
  if (std::fclose(f) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
