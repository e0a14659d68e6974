// The copybook's source text to tokens: lines and tabs, the columns and
// comments of the fixed or free format, continuation lines, literals.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "trolvane/copybook.h"

namespace trolvane::copybook::detail {

enum class Tok : std::uint8_t { Word, Literal, Period, End };

struct Token {
  Tok type;
  std::string text;   // as written (a literal with its quotes and prefix)
  std::string upper;  // a word upper-cased; a literal as written
  int line, col;
};

// s with a-z upper-cased (ASCII only, whatever the locale).
// A deque: a long copybook's tokens grow without being copied.
using Tokens = std::deque<Token>;

std::string Upper(std::string_view s);

// Copybook text for a message, never raw bytes: printable ASCII as it is,
// each run of other bytes (controls, 0x7F and above) as a hexadecimal
// literal, a blank on either side: "AB X'C384' C".
std::string Shown(std::string_view s);

// The same in quotes, each run of printable text quoted: 'AB' X'C384' 'C';
// past kMaxShown bytes cut and ended by "...".
inline constexpr std::size_t kMaxShown = 64;
std::string Quoted(std::string_view s);

// The format of a copybook in SourceFormat::Auto: Free when a line of code
// has code in columns 1-6 (two words, or a level number), else Fixed.
SourceFormat DetectFormat(std::string_view text);

// The tokens of text, the last one Tok::End; Auto decides the format from
// the lines (see Layout::Parse). False, with err filled, for a source that
// cannot be split into tokens (an unknown indicator, an unclosed literal).
bool Lex(std::string_view text, SourceFormat format, Tokens& tokens, Error& err);

}  // namespace trolvane::copybook::detail
