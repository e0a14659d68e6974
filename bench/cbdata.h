// Deterministic records for the copybook benchmarks, laid out by
// bench/bench.cpy (209 bytes: EBCDIC cp037 text, zoned, packed decimal with
// scale, big-endian binary). Used by trolvane_cbgen (files) and
// copybook_bench (memory). The same calls always give the same bytes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace trolvane_cbdata {

// Fills fixed-width records front to back: each field draws numbers from one shared generator and
// an encoder turns them into character, zoned, packed or binary bytes. Since all draws advance the
// same global state, adding, dropping or moving one changes every value drawn later, in following
// records too. The state has no lock, so records must be made on one thread at a time. Callers
// supply a buffer of at least this many bytes.
inline constexpr std::size_t kRecord = 209;

// Must never be zero: the shifts and XORs would then yield zero for ever.
inline std::uint64_t state = 0x9E3779B97F4A7C15ull;
inline std::uint64_t Next() {  // xorshift64*
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  // The multiplication scrambles only the returned value; the stored state stays the plain
  // xorshift sequence.
  return state * 0x2545F4914F6CDD1Dull;
}
// Gives 0 to n - 1; n must not be 0.
inline std::uint64_t Below(std::uint64_t n) { return Next() % n; }

// cp037 bytes of A-Z, 0-9, blank and a few signs.
inline std::uint8_t Ebcdic(char c) {
  if (c >= 'A' && c <= 'I') return static_cast<std::uint8_t>(0xC1 + (c - 'A'));
  if (c >= 'J' && c <= 'R') return static_cast<std::uint8_t>(0xD1 + (c - 'J'));
  if (c >= 'S' && c <= 'Z') return static_cast<std::uint8_t>(0xE2 + (c - 'S'));
  if (c >= 'a' && c <= 'i') return static_cast<std::uint8_t>(0x81 + (c - 'a'));
  if (c >= 'j' && c <= 'r') return static_cast<std::uint8_t>(0x91 + (c - 'j'));
  if (c >= 's' && c <= 'z') return static_cast<std::uint8_t>(0xA2 + (c - 's'));
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(0xF0 + (c - '0'));
  switch (c) {
    case '@': return 0x7C;
    case '.': return 0x4B;
    case '-': return 0x60;
    case ',': return 0x6B;
    case '"': return 0x7F;
    // A character without a mapping silently becomes a blank, so a new sign in the data needs its
    // own case.
    default: return 0x40;
  }
}

inline const char* const kWords[] = {"ADA", "LOVELACE", "GRACE", "HOPPER", "ALAN", "TURING", "JOHN",
                              "BACKUS", "JEAN", "SAMMET", "EDSGER", "DIJKSTRA", "BARBARA", "LISKOV",
                              "DONALD", "KNUTH", "KEN", "THOMPSON", "FRAN", "ALLEN"};
inline const char* const kCities[] = {"NEW YORK", "BOSTON", "CHICAGO", "DALLAS", "DENVER", "SEATTLE",
                               "MIAMI", "ATLANTA", "PHOENIX", "DETROIT"};

// Text: words until the field is full or a random stop, then blanks.
inline void Text(std::uint8_t* p, std::size_t n, const char* const* words, std::size_t nwords, char sep) {
  std::memset(p, 0x40, n);
  std::size_t at = 0;
  // For n = 30 the stop lies between 15 and 30. A word begun before it is still written out, cut
  // only at the end of the field.
  const std::size_t stop = n / 2 + Below(n / 2 + 1);
  while (at < stop) {
    const char* w = words[Below(nwords)];
    for (; *w && at < n; ++w) p[at++] = Ebcdic(*w);
    if (at < n) p[at++] = Ebcdic(sep);
  }
}

inline void Zoned(std::uint8_t* p, std::size_t n, std::uint64_t v, int sign) {  // sign: 0 none, +1, -1
  // Digits are set from the right with leading zeros; digits of v beyond n are dropped.
  for (std::size_t i = n; i-- > 0; v /= 10) p[i] = static_cast<std::uint8_t>(0xF0 + v % 10);
  // The sign replaces the high half of the last digit: 123 in 4 bytes with sign -1 gives F0 F1 F2
  // D3.
  if (sign) p[n - 1] = static_cast<std::uint8_t>((p[n - 1] & 0x0F) | (sign < 0 ? 0xD0 : 0xC0));
}

// Holds 2n - 1 digits, the last sharing its byte with the sign: 12345 in 4 bytes gives 00 12 34
// 5C.
inline void Packed(std::uint8_t* p, std::size_t n, std::uint64_t v, bool negative) {
  p[n - 1] = static_cast<std::uint8_t>((v % 10) << 4 | (negative ? 0xD : 0xC));
  v /= 10;
  for (std::size_t i = n - 1; i-- > 0;) {
    p[i] = static_cast<std::uint8_t>((v / 10 % 10) << 4 | v % 10);
    v /= 100;
  }
}

// Keeps the low n bytes, so a negative number cast to unsigned comes out in two's complement:
// -1000 in 4 bytes is FF FF FC 18.
inline void Binary(std::uint8_t* p, std::size_t n, std::uint64_t v) {
  for (std::size_t i = n; i-- > 0; v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

// Fits 64 bits up to n = 19.
inline std::uint64_t Pow10(int n) {
  std::uint64_t v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

inline void Record(std::uint8_t* r) {
  std::uint8_t* p = r;
  auto take = [&p](std::size_t n) { std::uint8_t* q = p; p += n; return q; };
  Zoned(take(10), 10, Below(Pow10(10)), 0);                          // CUST-ID
  // The count must not exceed the entries of the word array.
  Text(take(30), 30, kWords, 20, ' ');                               // CUST-NAME
  Text(take(20), 20, kCities, 10, ' ');                              // CUST-CITY
  { std::uint8_t* s = take(2); s[0] = Ebcdic(char('A' + Below(26))); s[1] = Ebcdic(char('A' + Below(26))); }
  take(1)[0] = Ebcdic("CSL"[Below(3)]);                              // ACCT-TYPE
  Zoned(take(8), 8, 19700101 + Below(550000), 0);                    // OPEN-DATE
  // Drawing the digit count first makes short amounts as frequent as long ones; 13 digits is the
  // most 7 packed bytes hold.
  Packed(take(7), 7, Below(Pow10(Below(13) + 1)), Below(8) == 0);    // BALANCE
  Packed(take(6), 6, Below(Pow10(11)), false);                       // CREDIT-LIMIT
  Packed(take(4), 4, Below(Pow10(6)), Below(16) == 0);               // RATE
  Binary(take(4), 4, static_cast<std::uint64_t>(static_cast<std::int64_t>(Below(2000000)) - 1000));  // TXN-COUNT
  Binary(take(2), 2, Below(10000));                                  // BRANCH
  Zoned(take(9), 9, Below(Pow10(9)), Below(4) == 0 ? -1 : 1);        // LAST-AMOUNT
  Packed(take(4), 4, Below(Pow10(7)), Below(10) == 0);               // FEES
  Binary(take(8), 8, static_cast<std::uint64_t>(static_cast<std::int64_t>(Below(Pow10(12))) - 1000000));  // POINTS
  {                                                                  // PHONE
    std::uint8_t* s = take(15);
    std::memset(s, 0x40, 15);
    // Dashes at 3 and 7 draw no number; the last three bytes stay blank.
    for (int i = 0; i < 12; ++i) s[i] = i == 3 || i == 7 ? 0x60 : static_cast<std::uint8_t>(0xF0 + Below(10));
  }
  {                                                                  // EMAIL
    static const char* const kMail[] = {"ada", "grace", "alan", "jean", "ken", "fran", "example", "mail"};
    std::uint8_t* s = take(40);
    Text(s, 40, kMail, 8, '.');
  }
  { std::uint8_t* s = take(2); s[0] = Ebcdic(char('A' + Below(4))); s[1] = Ebcdic(char('0' + Below(10))); }
  Packed(take(2), 2, Below(1000), Below(5) == 0);                    // SCORE
  Zoned(take(9), 9, Below(Pow10(9)), 0);                             // TAX-ID
  Text(take(26), 26, kWords, 20, Below(20) == 0 ? ',' : ' ');        // NOTES (some need quoting)
  // Catches field widths that no longer add up to the record length, though only after the bytes
  // are written.
  if (p != r + kRecord) std::abort();
}

}  // namespace trolvane_cbdata
