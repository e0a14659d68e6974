// Output file naming and its small string routines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trolvane {

// Places suffix in front of the first dot of str, when that dot is not its
// first character; otherwise appends suffix. "a.b.c" -> "a_ascii.b.c".
void AddSuffixToStr(std::string& str, std::string_view suffix);

// Position of the first occurrence of substr in str at or after start, or -1.
// A start that is negative or not below the length of str gives -1.
std::ptrdiff_t instr(std::ptrdiff_t start, std::string_view str, std::string_view substr);

// str1 = the first len characters of str2 (all of it if shorter).
void strleft(std::string& str1, std::string_view str2, std::size_t len);

// str1 = the last len characters of str2 (all of it if shorter).
void strright(std::string& str1, std::string_view str2, std::size_t len);

}  // namespace trolvane
