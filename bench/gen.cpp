// Deterministic test data for the benchmarks (see datagen.h).
//
//   trolvane_gen KIND SIZE OUTPUT     KIND: records | padded | text | packed
//
// SIZE is in bytes (suffix K, M or G for binary multiples); the file is cut at
// SIZE, which may end inside a record. The same arguments always give the
// same bytes.

#include <cstdio>
#include <cstdlib>

#include "datagen.h"

namespace {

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
  using namespace trolvane_bench;
  DataKind kind;
  if (argc != 4 || !ParseKind(argv[1], kind)) {
    std::fputs("usage: trolvane_gen records|padded|text|packed SIZE OUTPUT\n", stderr);
    return 2;
  }
  const std::uint64_t size = ParseSize(argv[2]);
  std::FILE* f = std::fopen(argv[3], "wb");
  if (f == nullptr) {
    std::perror(argv[3]);
    return 1;
  }
  Rng r = SeedFor(kind);
  constexpr std::size_t kRecsPerBlock = 4096;
  std::vector<unsigned char> block(kRecsPerBlock * kRecord);
  for (std::uint64_t done = 0; done < size;) {
    FillRecords(r, kind, block.data(), kRecsPerBlock);
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
    if (std::fwrite(block.data(), 1, len, f) != len) {
      std::perror(argv[3]);
      return 1;
    }
    done += len;
  }
  if (std::fclose(f) != 0) {
    std::perror(argv[3]);
    return 1;
  }
  return 0;
}
