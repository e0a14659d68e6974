// Deterministic benchmark data: EBCDIC records with packed fields (their text
// filled with words, or padded with 0x00 as files written by programs that
// clear a record before filling it), pure text, or packed-heavy records. Shared by the file generator and the
// in-memory benchmark.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace trolvane_bench {

struct Rng {  // splitmix64
  std::uint64_t x;
  std::uint64_t Next() {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  unsigned Below(unsigned n) { return static_cast<unsigned>((Next() >> 32) * n >> 32); }
};

constexpr std::size_t kRecord = 155;

const unsigned char kUpper[] = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9,
                                0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9,
                                0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9};
const unsigned char kPunct[] = {0x4B, 0x6B, 0x60, 0x61, 0x7D, 0x5C, 0x4D, 0x5D, 0x7A, 0x5E};

struct Writer {
  unsigned char* p;
  void Byte(unsigned char c) { *p++ = c; }
  void Zoned(Rng& r, int n) {
    for (int i = 0; i < n; ++i) Byte(static_cast<unsigned char>(0xF0 + r.Below(10)));
  }
  // Words of letters (lower case after the first), blanks between, sometimes a sign.
  void Words(Rng& r, int n) {
    int word = 0;
    for (int i = 0; i < n; ++i) {
      const unsigned u = r.Below(100);
      if (word > 2 && u < 16) {
        Byte(0x40);
        word = 0;
      } else if (u < 19) {
        Byte(kPunct[r.Below(sizeof kPunct)]);
      } else if (u < 24) {
        Byte(static_cast<unsigned char>(0xF0 + r.Below(10)));
      } else {
        const unsigned char c = kUpper[r.Below(26)];
        Byte(word == 0 ? c : static_cast<unsigned char>(c - 0x40));
        ++word;
      }
    }
  }
  void Blanks(int n) {
    for (int i = 0; i < n; ++i) Byte(0x40);
  }
  // COMP-3 of n bytes: 2n-1 digits, at least the first one zero (so that the
  // field is found), then a sign.
  void Packed(Rng& r, int n) {
    const int digits = 2 * n - 1;
    const int used = static_cast<int>(r.Below(static_cast<unsigned>(digits)));
    unsigned char nib[64];
    for (int i = 0; i < digits; ++i) nib[i] = i < digits - used ? 0 : static_cast<unsigned char>(r.Below(10));
    nib[digits] = r.Below(4) == 0 ? 0x0D : (r.Below(2) ? 0x0C : 0x0F);
    for (int i = 0; i < n; ++i) Byte(static_cast<unsigned char>(nib[2 * i] << 4 | nib[2 * i + 1]));
  }
  // Big-endian binary integer of n bytes holding a small value.
  void Binary(Rng& r, int n, unsigned bits) {
    const std::uint64_t v = r.Next() & ((1ull << bits) - 1);
    for (int i = n - 1; i >= 0; --i) Byte(static_cast<unsigned char>(v >> (8 * i)));
  }
};

// A customer record: id, name, address, amounts in COMP-3, counters in
// binary, dates in zoned digits, a description and a low-value filler.
inline void Record(Rng& r, unsigned char* rec) {
  Writer w{rec};
  w.Zoned(r, 10);
  w.Words(r, 30);
  w.Words(r, 28);
  w.Packed(r, 5);
  w.Binary(r, 4, 20);
  w.Packed(r, 4);
  w.Zoned(r, 8);
  w.Packed(r, 6);
  w.Binary(r, 2, 12);
  w.Packed(r, 3);
  w.Words(r, 26);
  w.Packed(r, 8);
  w.Packed(r, 2);
  w.Byte(kUpper[r.Below(26)]);
  w.Blanks(6);
  const bool low = r.Below(8) == 0;  // some records end in low values
  for (int i = 0; i < 3; ++i) w.Byte(low ? 0x00 : 0x40);
  w.Packed(r, 1);
  w.Blanks(static_cast<int>(kRecord - (w.p - rec)));
}

// The same record as files often hold it: each text field holds a name or a
// few words and is padded with 0x00 to its width. Every 0x00 of padding
// opens a "field" that runs to the next byte that can close one (a sign such
// as 0x4B or 0x5D, or the sign byte of the packed field that follows), so
// that fields of 20 to 100 bytes occur in every record, as in real files.
inline void PaddedRecord(Rng& r, unsigned char* rec) {
  Writer w{rec};
  auto text = [&](int width, int min_len) {
    const int len = min_len + static_cast<int>(r.Below(static_cast<unsigned>(width - min_len)));
    w.Words(r, len);
    for (int i = len; i < width; ++i) w.Byte(0x00);
  };
  w.Zoned(r, 10);     // customer number
  text(24, 6);        // name
  text(16, 4);        // first name
  text(26, 8);        // street
  text(20, 5);        // city
  w.Binary(r, 4, 16); // order count
  text(12, 2);        // region
  w.Packed(r, 5);     // balance
  w.Zoned(r, 8);      // date
  w.Packed(r, 4);     // credit limit
  text(20, 3);        // remark
  w.Binary(r, 2, 10); // branch
  w.Packed(r, 3);     // rate
  w.Blanks(static_cast<int>(kRecord - (w.p - rec)));
}

// Mostly packed: fields of 1 to 10 bytes with a few text bytes between.
inline void PackedRecord(Rng& r, unsigned char* rec) {
  Writer w{rec};
  while (w.p - rec < static_cast<std::ptrdiff_t>(kRecord) - 13) {
    w.Packed(r, 1 + static_cast<int>(r.Below(10)));
    if (r.Below(3) == 0) w.Words(r, 1 + static_cast<int>(r.Below(2)));
  }
  w.Blanks(static_cast<int>(kRecord - (w.p - rec)));
}

enum class DataKind { Records, Text, Packed, Padded };

inline bool ParseKind(const std::string& s, DataKind& k) {
  if (s == "records") k = DataKind::Records;
  else if (s == "text") k = DataKind::Text;
  else if (s == "packed") k = DataKind::Packed;
  else if (s == "padded") k = DataKind::Padded;
  else return false;
  return true;
}

// Fills whole 155-byte records of the kind into the n-record buffer rec.
inline void FillRecords(Rng& r, DataKind kind, unsigned char* rec, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i, rec += kRecord) {
    switch (kind) {
      case DataKind::Records: Record(r, rec); break;
      case DataKind::Packed: PackedRecord(r, rec); break;
      case DataKind::Padded: PaddedRecord(r, rec); break;
      case DataKind::Text: {
        Writer w{rec};
        w.Words(r, kRecord);
        break;
      }
    }
  }
}

inline Rng SeedFor(DataKind kind) { return Rng{0x7A11C0DEu + static_cast<unsigned>(kind)}; }

// The first size bytes of the kind's stream.
inline std::vector<unsigned char> MakeData(DataKind kind, std::size_t size) {
  std::vector<unsigned char> v((size / kRecord + 1) * kRecord);
  Rng r = SeedFor(kind);
  FillRecords(r, kind, v.data(), v.size() / kRecord);
  v.resize(size);
  return v;
}

}  // namespace trolvane_bench
