// Deterministic records for the copybook benchmarks.
//
//   trolvane_cbgen [--layout=bench|accounts] [--format=F|V|VB] SIZE OUTPUT
//
// bench (the default): bench/bench.cpy's 209-byte records (bench/cbdata.h);
// accounts: bench/accounts.cpy's 200-byte records (bench/acctdata.h). F
// writes the records back to back; V puts a 4-byte big-endian RDW before
// each; VB gathers those in blocks of at most 32,760 bytes behind a BDW.
// SIZE in bytes of records (suffix K, M or G for binary multiples), rounded
// down to whole records. The same arguments always give the same bytes.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "acctdata.h"
#include "cbdata.h"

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

void Header(std::uint8_t* h, std::size_t length) {
  h[0] = static_cast<std::uint8_t>(length >> 8);
  h[1] = static_cast<std::uint8_t>(length);
  h[2] = h[3] = 0;
}

int Usage() {
  std::fputs("usage: trolvane_cbgen [--layout=bench|accounts] [--format=F|V|VB] SIZE OUTPUT\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool accounts = false;
  std::string format = "F";
  int k = 1;
  for (; k < argc && std::strncmp(argv[k], "--", 2) == 0; ++k) {
    const std::string a = argv[k];
    if (a == "--layout=accounts") accounts = true;
    else if (a == "--layout=bench") accounts = false;
    else if (a.rfind("--format=", 0) == 0) format = a.substr(9);
    else return Usage();
  }
  if (argc - k != 2 || (format != "F" && format != "V" && format != "VB")) return Usage();
  const std::size_t size = accounts ? trolvane_acctdata::kRecord : trolvane_cbdata::kRecord;
  void (*make)(std::uint8_t*) = accounts ? trolvane_acctdata::Record : trolvane_cbdata::Record;
  const std::uint64_t records = ParseSize(argv[k]) / size;
  std::FILE* f = std::fopen(argv[k + 1], "wb");
  if (f == nullptr) {
    std::perror(argv[k + 1]);
    return 1;
  }
  const std::size_t rdw = format == "F" ? 0 : 4;
  const std::size_t per_block = format == "VB" ? (32760 - 4) / (size + rdw) : 4096;
  std::vector<std::uint8_t> buf(4 + per_block * (size + rdw));
  for (std::uint64_t done = 0; done < records;) {
    const std::uint64_t n = std::min<std::uint64_t>(records - done, per_block);
    std::uint8_t* p = buf.data();
    if (format == "VB") {
      Header(p, 4 + n * (size + rdw));
      p += 4;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      if (rdw) Header(p, size + rdw);
      make(p + rdw);
      p += size + rdw;
    }
    const std::size_t len = static_cast<std::size_t>(p - buf.data());
    if (std::fwrite(buf.data(), 1, len, f) != len) {
      std::perror(argv[k + 1]);
      return 1;
    }
    done += n;
  }
  if (std::fclose(f) != 0) {
    std::perror(argv[k + 1]);
    return 1;
  }
  return 0;
}
