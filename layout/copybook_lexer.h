// The copybook's source text to tokens: lines and tabs, the columns and
// comments of the fixed or free format, continuation lines, literals.
#pragma once

#include <cstdint>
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

std::string Upper(std::string_view s);

// The tokens of text, the last one Tok::End; Auto decides the format from
// the lines (see Layout::Parse). False, with err filled, for a source that
// cannot be split into tokens (an unknown indicator, an unclosed literal).
bool Lex(std::string_view text, SourceFormat format, std::vector<Token>& tokens, Error& err);

}  // namespace trolvane::copybook::detail
