// The four byte functions: the translation table, the two field tests and the
// packed-field renderer, checked exhaustively where the domain is one byte.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "trolvane/decode.h"

namespace {

using trolvane::CvComp3ToAscii;
using trolvane::EndComp3;
using trolvane::StartComp3;
using trolvane::TrolvaneToAscii;

// The translation table as the program's documentation gives it, typed out
// here independently of decode/table.cpp.
constexpr unsigned char kTable[256] = {
    /* 0x */ 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    /* 1x */ 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,
    /* 2x */ 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
    /* 3x */ 0x2E, 0x2E, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x2E, 0x3F,
    /* 4x */ 0x20, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x3C, 0x28, 0x2B, 0x7C,
    /* 5x */ 0x26, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x21, 0x24, 0x2A, 0x29, 0x3B, 0x5E,
    /* 6x */ 0x2D, 0x2F, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x7C, 0x2C, 0x25, 0x5F, 0x3E, 0x3F,
    /* 7x */ 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x3A, 0x23, 0x40, 0x27, 0x3D, 0x22,
    /* 8x */ 0x2E, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E,
    /* 9x */ 0x2E, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E,
    /* Ax */ 0x2E, 0x7E, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x2E, 0x2E, 0x2E, 0x5B, 0x2E, 0x2E,
    /* Bx */ 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x5D, 0x2E, 0x2E,
    /* Cx */ 0x7B, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E,
    /* Dx */ 0x7D, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E,
    /* Ex */ 0x5C, 0x2E, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E,
    /* Fx */ 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E, 0x2E,
};

TEST(TrolvaneToAscii, EveryByteMatchesTheTable) {
  for (int c = 0; c < 256; ++c)
    EXPECT_EQ(TrolvaneToAscii(static_cast<unsigned char>(c)), kTable[c]) << "byte 0x" << std::hex << c;
}

// The table in words: which bytes pass through, which give '.', and the named
// letters, digits and signs. A cross-check of the typed-out table above.
TEST(TrolvaneToAscii, CountsAndNamedEntries) {
  int identity = 0, dots = 0, zeros = 0;
  for (int c = 0; c < 256; ++c) {
    const unsigned char x = TrolvaneToAscii(static_cast<unsigned char>(c));
    const bool passes = c <= 0x2F || (c >= 0x32 && c <= 0x3D) || c == 0x3F;
    EXPECT_EQ(x == c, passes) << "byte 0x" << std::hex << c;
    identity += x == c;
    dots += x == '.';
    zeros += x == 0;
    // Bytes from 0x10 up never translate below 0x10.
    if (c >= 0x10) {
      EXPECT_GE(x, 0x10) << "byte 0x" << std::hex << c;
    }
  }
  EXPECT_EQ(identity, 61);
  EXPECT_EQ(dots, 102);
  EXPECT_EQ(zeros, 1);
  EXPECT_EQ(TrolvaneToAscii(0x00), 0);

  EXPECT_EQ(TrolvaneToAscii(0x40), ' ');
  EXPECT_EQ(TrolvaneToAscii(0x4B), '.');
  EXPECT_EQ(TrolvaneToAscii(0x25), '%');
  EXPECT_EQ(TrolvaneToAscii(0xFF), '.');

  struct Run { int first; char from; int n; };
  for (const Run& r : {Run{0x81, 'a', 9}, Run{0x91, 'j', 9}, Run{0xA2, 's', 8}, Run{0xC1, 'A', 9},
                       Run{0xD1, 'J', 9}, Run{0xE2, 'S', 8}, Run{0xF0, '0', 10}})
    for (int i = 0; i < r.n; ++i)
      EXPECT_EQ(TrolvaneToAscii(static_cast<unsigned char>(r.first + i)), r.from + i)
          << "byte 0x" << std::hex << r.first + i;

  struct Sign { int c; char x; };
  for (const Sign& s : {Sign{0x4C, '<'}, {0x4D, '('}, {0x4E, '+'}, {0x4F, '|'}, {0x50, '&'},
                        {0x5A, '!'}, {0x5B, '$'}, {0x5C, '*'}, {0x5D, ')'}, {0x5E, ';'},
                        {0x5F, '^'}, {0x60, '-'}, {0x61, '/'}, {0x6A, '|'}, {0x6B, ','},
                        {0x6C, '%'}, {0x6D, '_'}, {0x6E, '>'}, {0x6F, '?'}, {0x7A, ':'},
                        {0x7B, '#'}, {0x7C, '@'}, {0x7D, '\''}, {0x7E, '='}, {0x7F, '"'},
                        {0xA1, '~'}, {0xAD, '['}, {0xBD, ']'}, {0xC0, '{'}, {0xD0, '}'},
                        {0xE0, '\\'}})
    EXPECT_EQ(TrolvaneToAscii(static_cast<unsigned char>(s.c)), s.x) << "byte 0x" << std::hex << s.c;
}

TEST(StartComp3, TrueExactlyForHighNibbleZero) {
  int t = 0;
  for (int c = 0; c < 256; ++c) {
    const char r = StartComp3(static_cast<unsigned char>(c));
    EXPECT_EQ(r, c <= 0x0F ? 'T' : 'F') << "byte 0x" << std::hex << c;
    t += r == 'T';
  }
  EXPECT_EQ(t, 16);
}

TEST(EndComp3, TrueExactlyForDigitThenSignNibble) {
  int t = 0;
  for (int c = 0; c < 256; ++c) {
    const char r = EndComp3(static_cast<unsigned char>(c));
    EXPECT_EQ(r, (c >> 4) <= 9 && (c & 0x0F) >= 0x0A ? 'T' : 'F') << "byte 0x" << std::hex << c;
    t += r == 'T';
  }
  EXPECT_EQ(t, 60);
  // 0x0A..0x0F pass both tests; 0x00..0x09 open a field without closing it.
  for (int c = 0x0A; c <= 0x0F; ++c) EXPECT_EQ(StartComp3(static_cast<unsigned char>(c)), 'T');
  for (int c = 0x00; c <= 0x09; ++c) EXPECT_EQ(EndComp3(static_cast<unsigned char>(c)), 'F');
  // Blanks, letters and digits never close a field; 0x4B does.
  for (int c : {0x40, 0x81, 0xC1, 0xE9, 0xF0, 0xF9}) EXPECT_EQ(EndComp3(static_cast<unsigned char>(c)), 'F');
  EXPECT_EQ(EndComp3(0x4B), 'T');
}

struct FieldCase {
  std::vector<unsigned char> pack;
  std::string text;
};

const FieldCase kFields[] = {
    {{0x0C}, "+0"},
    {{0x0D}, "-0"},
    {{0x0F}, "+0"},
    {{0x0B}, "-0"},
    {{0x0A}, "+0"},
    {{0x0E}, "-0"},
    {{0x9F}, "+9"},
    {{0x00, 0x0E}, "-000"},
    {{0x01, 0x2C}, "+012"},
    {{0x01, 0x23, 0x4D}, "-01234"},
    {{0x00, 0x00, 0x12, 0x3F}, "+0000123"},
    // Nibbles above 9 show '?', whatever stood in the buffer before.
    {{0x05, 0xA2, 0x3C}, "+05?23"},
    {{0x01, 0xFF, 0x3C}, "+01??3"},
    {{0x00, 0x40, 0xC1, 0xF1, 0x4B}, "-0040?1?14"},
    // A last low nibble that is a digit is no sign: documented as '?'.
    {{0x12}, "?1"},
};

// Renders pack into a buffer prefilled with fill and checks the text, its
// terminator at num[2*LP] and that nothing past it was written.
void ExpectRendered(const FieldCase& f, char fill) {
  const std::size_t lp = f.pack.size();
  std::vector<char> num(2 * lp + 1 + 8, fill);
  CvComp3ToAscii(f.pack.data(), lp, num.data());
  EXPECT_EQ(std::string(num.data(), 2 * lp), f.text);
  EXPECT_EQ(num[2 * lp], '\0');
  for (std::size_t i = 2 * lp + 1; i < num.size(); ++i) EXPECT_EQ(num[i], fill) << "wrote past the terminator";
}

TEST(CvComp3ToAscii, Table) {
  for (const FieldCase& f : kFields) {
    SCOPED_TRACE(f.text);
    ASSERT_EQ(f.text.size(), 2 * f.pack.size());
    for (char fill : {'?', '7', '\0', 'x'}) ExpectRendered(f, fill);
  }
}

// Each field is rendered on its own: what an earlier field left in the same
// buffer never shows, and an earlier terminator never cuts a later field.
TEST(CvComp3ToAscii, FieldsInOneBufferDoNotMix) {
  std::vector<char> num(64, '?');
  struct Step { std::vector<unsigned char> pack; const char* text; };
  const Step run[] = {{{0x01, 0x23, 0x45, 0x6C}, "+0123456"},
                      {{0x05, 0xA2, 0x3C}, "+05?23"},
                      {{0x01, 0x2C}, "+012"},
                      {{0x01, 0xFF, 0x3C}, "+01??3"},
                      {{0x0D}, "-0"},
                      {{0x00, 0x00, 0x12, 0x3F}, "+0000123"}};
  for (const Step& s : run) {
    CvComp3ToAscii(s.pack.data(), s.pack.size(), num.data());
    EXPECT_STREQ(num.data(), s.text);
  }
}

// Fields far longer than any fixed buffer would hold render in full.
TEST(CvComp3ToAscii, LongField) {
  for (std::size_t lp : {25u, 26u, 51u, 1000u}) {
    std::vector<unsigned char> pack(lp, 0x98);
    pack.back() = 0x7D;
    std::string want = "-";
    for (std::size_t i = 0; i + 1 < lp; ++i) want += "98";
    want += "7";
    std::vector<char> num(2 * lp + 1, 'x');
    CvComp3ToAscii(pack.data(), lp, num.data());
    EXPECT_EQ(std::strlen(num.data()), 2 * lp);
    EXPECT_EQ(std::string(num.data()), want) << "LP " << lp;
  }
}

}  // namespace
