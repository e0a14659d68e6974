// Output naming: AddSuffixToStr and the three string routines under it.

#include <gtest/gtest.h>

#include <string>

#include "trolvane/strutil.h"

namespace {

using trolvane::AddSuffixToStr;
using trolvane::instr;
using trolvane::strleft;
using trolvane::strright;

const std::string kLong100(100, 'n');
const std::string kLong300(300, 'q');

struct NameCase {
  std::string name;
  std::string out;
};

// The suffix goes before the first dot, unless that dot is the first character or there is none;
// then it goes at the end. "a.b.c" has its first dot at index 1 and gives "a_ascii.b.c"; "./f.dat"
// has it at index 0, so the later dot is not used. A dot in a directory name counts like any
// other.
const NameCase kNames[] = {
    {"myfile.dat", "myfile_ascii.dat"},
    {"myfile", "myfile_ascii"},
    {".profile", ".profile_ascii"},
    {"a.b.c", "a_ascii.b.c"},
    {"file.", "file_ascii."},
    {"dir.x\\file.dat", "dir_ascii.x\\file.dat"},
    {"..\\x\\f.dat", "..\\x\\f.dat_ascii"},
    {"d.x/f", "d_ascii.x/f"},
    {"./f.dat", "./f.dat_ascii"},
    {"/?", "/?_ascii"},
    {"", "_ascii"},
    {".", "._ascii"},
    {"a.", "a_ascii."},
    // Names beyond 80 characters, and over 30 with a dot after the first one.
    {kLong100 + ".dat", kLong100 + "_ascii.dat"},
    {kLong300, kLong300 + "_ascii"},
    {"abcdefghijklmnopqrstuvwxyz0123456789.dat", "abcdefghijklmnopqrstuvwxyz0123456789_ascii.dat"},
    {"f." + kLong100, "f_ascii." + kLong100},
    {kLong100 + "." + kLong300 + ".x", kLong100 + "_ascii." + kLong300 + ".x"},
};

TEST(AddSuffixToStr, Table) {
  for (const NameCase& c : kNames) {
    std::string s = c.name;
    AddSuffixToStr(s, "_ascii");
    EXPECT_EQ(s, c.out) << "name \"" << c.name << "\"";
    // The 6 is the length of "_ascii": the suffix is inserted and nothing is cut, so the
    // 300-character name must come out at 306.
    EXPECT_EQ(s.size(), c.name.size() + 6) << "name \"" << c.name << "\"";
  }
}

TEST(AddSuffixToStr, OtherSuffixes) {
  std::string s = "a.b";
  AddSuffixToStr(s, "");
  EXPECT_EQ(s, "a.b");
  s = "x.y.z";
  AddSuffixToStr(s, "_1");
  EXPECT_EQ(s, "x_1.y.z");
  AddSuffixToStr(s, "_2");  // the first dot moved with the suffix
  EXPECT_EQ(s, "x_1_2.y.z");
}

// Positions count from the beginning of str, not from start: "a.b.c" searched from 2 gives 3. A
// start that is negative or not below the length gives -1, even for an empty sub.
TEST(Instr, Table) {
  struct Case { std::ptrdiff_t start; std::string str, sub; std::ptrdiff_t pos; };
  const Case cases[] = {
      {0, "myfile.dat", ".", 6},
      {0, ".profile", ".", 0},
      {0, "", ".", -1},
      {3, "abc", ".", -1},
      {2, "a.b.c", ".", 3},
      {0, "abc", "", 0},
      {2, "abc", "", 2},
      {3, "abc", "", -1},  // start not below the length
      {0, "", "", -1},
      {-1, "abc", "a", -1},
      {1, "aXa", "a", 2},
      {0, "aab", "ab", 1},
      {0, "abc", "abcd", -1},
      {0, "abcabc", "cab", 2},
      {4, "abcabc", "bc", 4},
      {5, "abcabc", "bc", -1},
      {0, kLong100 + ".", ".", 100},
      {50, kLong100 + "xy", "y", 101},
  };
  for (const Case& c : cases)
    EXPECT_EQ(instr(c.start, c.str, c.sub), c.pos)
        << "instr(" << c.start << ", \"" << c.str << "\", \"" << c.sub << "\")";
}

TEST(StrleftStrright, Table) {
  // A length beyond the source takes all of it. With 103 characters and a length of 100, right
  // begins at index 3: 97 n's, then "xyz".
  struct Case { std::string src; std::size_t len; std::string left, right; };
  const Case cases[] = {
      {"abcdef", 3, "abc", "def"},
      {"abcdef", 0, "", ""},
      {"abcdef", 1, "a", "f"},
      {"abcdef", 6, "abcdef", "abcdef"},
      {"ab", 5, "ab", "ab"},
      {"", 0, "", ""},
      {kLong100 + "xyz", 100, kLong100, std::string(97, 'n') + "xyz"},
  };
  for (const Case& c : cases) {
    // Both targets start out filled, so a routine that appended, or did nothing for length 0,
    // would show.
    std::string l = "previous content", r = "previous content";
    strleft(l, c.src, c.len);
    strright(r, c.src, c.len);
    EXPECT_EQ(l, c.left) << "strleft(\"" << c.src << "\", " << c.len << ")";
    EXPECT_EQ(r, c.right) << "strright(\"" << c.src << "\", " << c.len << ")";
  }
}

}  // namespace
