// Deterministic records of bench/accounts.cpy (200 bytes, 24 columns,
// EBCDIC cp037): the data set of the pipeline benchmark
// (bench/copybook_scale.sh). Names and addresses padded with blanks, a date
// as text whose REDEFINES reads its parts (2 % blank, so those parts are
// null), packed amounts with cents, binary counts, a zoned amount with its
// sign overpunched, an OCCURS 4 table of packed amounts; 8 % of the records
// hold a comma (in the address) or a quote (in the notes). The same calls
// always give the same bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cbdata.h"

namespace trolvane_acctdata {

inline constexpr std::size_t kRecord = 200;

using trolvane_cbdata::Below;
using trolvane_cbdata::Binary;
using trolvane_cbdata::Ebcdic;
using trolvane_cbdata::Packed;
using trolvane_cbdata::Pow10;
using trolvane_cbdata::Zoned;

inline const char* const kFirst[] = {"ADA", "GRACE", "ALAN", "JOHN", "JEAN", "EDSGER", "BARBARA",
                                     "DONALD", "KEN", "FRANCES", "NIKLAUS", "MARGARET"};
inline const char* const kLast[] = {"LOVELACE", "HOPPER", "TURING", "BACKUS", "SAMMET", "DIJKSTRA",
                                    "LISKOV", "KNUTH", "THOMPSON", "ALLEN", "WIRTH", "HAMILTON"};
inline const char* const kStreets[] = {"MAIN ST", "OAK AVENUE", "ELM ST", "PARK ROAD", "HIGH STREET",
                                       "MILL LANE", "CHURCH ST", "LAKE DRIVE"};
inline const char* const kCities[] = {"NEW YORK", "BOSTON", "CHICAGO", "DALLAS", "DENVER", "SEATTLE",
                                      "MIAMI", "ATLANTA", "PHOENIX", "SAN FRANCISCO"};
inline const char* const kNotes[] = {"PREFERRED", "CALL FIRST", "NO MAIL", "VIP", "", "", "", ""};

// s written at p and padded with blanks to n bytes (cut at n).
inline void Pad(std::uint8_t* p, std::size_t n, const char* s) {
  std::memset(p, 0x40, n);
  for (std::size_t i = 0; i < n && s[i]; ++i) p[i] = Ebcdic(s[i]);
}

inline void Record(std::uint8_t* r) {
  std::uint8_t* p = r;
  auto take = [&p](std::size_t n) { std::uint8_t* q = p; p += n; return q; };
  char t[64];
  const bool quoted = Below(100) < 8;
  const bool quote_in_notes = quoted && Below(4) == 0;
  Zoned(take(10), 10, Below(Pow10(10)), 0);                                             // ACCT-ID
  std::snprintf(t, sizeof t, "%s %s", kFirst[Below(12)], kLast[Below(12)]);
  Pad(take(30), 30, t);                                                                 // CUST-NAME
  if (quoted && !quote_in_notes)
    std::snprintf(t, sizeof t, "%u %s, APT %u", unsigned(1 + Below(9999)), kStreets[Below(8)],
                  unsigned(1 + Below(99)));
  else
    std::snprintf(t, sizeof t, "%u %s", unsigned(1 + Below(9999)), kStreets[Below(8)]);
  Pad(take(30), 30, t);                                                                 // ADDR-LINE-1
  if (Below(4) == 0) std::snprintf(t, sizeof t, "SUITE %u", unsigned(100 + Below(900)));
  else t[0] = 0;
  Pad(take(20), 20, t);                                                                 // ADDR-LINE-2
  Pad(take(18), 18, kCities[Below(10)]);                                                // CITY
  { std::uint8_t* s = take(2); s[0] = Ebcdic(char('A' + Below(26))); s[1] = Ebcdic(char('A' + Below(26))); }
  std::snprintf(t, sizeof t, "%05u", unsigned(Below(100000)));
  Pad(take(6), 6, t);                                                                   // POSTAL-CODE
  if (Below(50) == 0) t[0] = 0;
  else std::snprintf(t, sizeof t, "%04u%02u%02u", unsigned(1970 + Below(55)), unsigned(1 + Below(12)),
                     unsigned(1 + Below(28)));
  Pad(take(8), 8, t);                                                                   // OPEN-DATE
  Packed(take(6), 6, Below(Pow10(Below(11) + 1)), Below(10) == 0);                      // BALANCE
  Packed(take(6), 6, Below(Pow10(9)) * 100, false);                                     // CREDIT-LIMIT
  Binary(take(2), 2, Below(10000));                                                     // BRANCH
  Binary(take(4), 4, Below(Pow10(9)));                                                  // TXN-COUNT
  Zoned(take(7), 7, Below(Pow10(7)), Below(5) == 0 ? -1 : 1);                           // LAST-PAYMENT
  for (int k = 0; k < 4; ++k) Packed(take(5), 5, Below(Pow10(Below(9) + 1)), Below(20) == 0);  // MONTHLY-SPEND
  take(1)[0] = Ebcdic("CSLM"[Below(4)]);                                                // ACCT-TYPE
  std::snprintf(t, sizeof t, "%03u-%03u-%04u", unsigned(200 + Below(800)), unsigned(Below(1000)),
                unsigned(Below(10000)));
  Pad(take(12), 12, t);                                                                 // PHONE
  Binary(take(2), 2, static_cast<std::uint64_t>(static_cast<std::int64_t>(Below(2000)) - 1000));  // RISK-SCORE
  if (quote_in_notes) std::snprintf(t, sizeof t, "SAYS \"%s\"", kNotes[Below(4)]);
  else std::snprintf(t, sizeof t, "%s", kNotes[Below(8)]);
  Pad(take(16), 16, t);                                                                 // NOTES
  if (p != r + kRecord) std::abort();
}

}  // namespace trolvane_acctdata
