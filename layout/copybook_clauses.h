// The copybook's tokens to entries: a level number, a name and the clauses
// of one data description, as written (nothing laid out yet).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "copybook_lexer.h"
#include "trolvane/copybook.h"

namespace trolvane::copybook::detail {

// A USAGE as it lays out; None where an entry gives none. Comp0: COMP-0
// of older compilers, laid out as COMP of 2 bytes (up to 4 digits).
enum class Usage : std::uint8_t { None, Display, Binary, Comp5, Packed, Comp1, Comp2, National, Comp0 };

// The usage's own name: DISPLAY, BINARY, COMP-5, PACKED, COMP-1, COMP-2, NATIONAL, COMP-0.
const char* UsageKey(Usage u);

struct Entry {
  int level = 0;
  std::string name;
  bool filler = false;
  int line = 0, col = 0;
  std::string picture;
  int pic_line = 0, pic_col = 0;
  Usage usage = Usage::None;
  std::string usage_written;
  int usage_line = 0, usage_col = 0;
  bool has_sign = false;
  values::SignKind sign_pos = values::SignKind::Trailing;  // Trailing or Leading
  bool sign_separate = false;
  int sign_line = 0, sign_col = 0;
  bool sync = false;
  bool blank_when_zero = false;
  bool has_occurs = false;
  std::uint64_t occurs_min = 0, occurs_max = 0;
  int occurs_line = 0, occurs_col = 0;
  std::vector<std::string> depending;  // name, then its qualifiers (OF / IN)
  int dep_line = 0, dep_col = 0;
  std::string redefines;
  int redef_line = 0, redef_col = 0;
};

// The entries of the tokens (ended by Tok::End), level 66 and 88 entries
// and listing directives left out. False, with err filled, for anything
// that is not a data description this parser reads.
bool ParseEntries(const Tokens& tokens, std::vector<Entry>& entries, Error& err);

}  // namespace trolvane::copybook::detail
