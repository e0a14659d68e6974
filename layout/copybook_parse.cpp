// The copybook parser: source lines to tokens (fixed or free format), tokens
// to entries (one function per clause), entries to the item tree, and the
// layout arithmetic (sizes, offsets, SYNC slack, tables, REDEFINES).
// Every error goes through Parser::Fail, which names the token it met.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "copybook_internal.h"
#include "trolvane/copybook.h"

namespace trolvane::copybook {

namespace {

// ---------------------------------------------------------------- source

struct SrcChar {
  char c;
  // Both count from 1 in the tab-expanded source, so a message can still point at the right place
  // after continuation lines have been joined.
  int line, col;
};

struct Line {
  std::vector<SrcChar> chars;  // tabs expanded
};

// Splits the text into lines, tabs expanded to the next multiple of 8
// columns, CR before LF dropped.
std::vector<Line> SplitLines(std::string_view text) {
  // A final line without a newline is still kept, and a newline at the very end adds no extra
  // empty line.
  std::vector<Line> lines;
  Line cur;
  int line = 1, col = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      lines.push_back(std::move(cur));
      cur = Line{};
      ++line;
      col = 1;
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      // Only a CR directly before LF is dropped here. Any other CR stays in the line and later
      // counts as a blank.
      continue;
    } else if (c == '\t') {
      // Column 3 gives (2 / 8 + 1) * 8 + 1 = 9, so the tab fills columns 3 to 8. The fixed format
      // depends on exact columns, so tabs must be gone before columns 7 and 72 are looked at.
      const int next = ((col - 1) / 8 + 1) * 8 + 1;
      while (col < next) cur.chars.push_back({' ', line, col++});
    } else {
      cur.chars.push_back({c, line, col++});
    }
  }
  if (!cur.chars.empty()) lines.push_back(std::move(cur));
  return lines;
}

// Tab and newline are left out on purpose: SplitLines has already expanded tabs, and a newline
// separates lines in the stream, so it needs its own test.
bool IsBlank(char c) { return c == ' ' || c == '\r' || c == '\f' || c == '\v'; }

// These are the values column 7 may hold in fixed format: a normal line, the comment marks '*' and
// '/', the continuation mark '-', and the debugging mark D.
bool IsIndicator(char c) {
  return c == ' ' || c == '*' || c == '/' || c == '-' || c == 'D' || c == 'd';
}

// Fixed when every line that is not blank has columns 1-6 all blank or all
// filled (a sequence number) and an indicator in column 7.
bool LooksFixed(const std::vector<Line>& lines) {
  // A single line that does not fit makes the whole text free format. For example "01 REC." has
  // one blank in its first six columns, which is neither 0 nor 6, while "000100 01 REC." passes
  // with a full sequence number and a blank in column 7.
  for (const Line& l : lines) {
    const auto& ch = l.chars;
    if (std::all_of(ch.begin(), ch.end(), [](const SrcChar& s) { return IsBlank(s.c); })) continue;
    std::size_t blanks = 0;
    const std::size_t n = std::min<std::size_t>(6, ch.size());
    for (std::size_t i = 0; i < n; ++i) blanks += IsBlank(ch[i].c);
    if (ch.size() < 6) {
      // A short line: only blanks then nothing, or a bare sequence number.
      return false;
    }
    if (blanks != 0 && blanks != 6) return false;
    if (ch.size() > 6 && !IsIndicator(ch[6].c)) return false;
  }
  return true;
}

// ------------------------------------------------------------------ tokens

enum class Tok : std::uint8_t { Word, Literal, Period, End };

// Words are compared through upper, while text keeps the source spelling for item names and
// messages. The list always ends with one End token, which Peek and Next rely on.
struct Token {
  Tok type;
  std::string text;  // words upper-cased are in upper; text as written
  std::string upper;
  int line, col;
};

std::string Upper(std::string_view s) {
  std::string r(s);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

// ------------------------------------------------------------------ parser

struct Entry {
  // One data description as written. Strings left empty and flags left false mean the clause was
  // absent, and the checks for a clause given twice depend on that.
  int level = 0;
  std::string name;
  bool filler = false;
  int line = 0, col = 0;
  std::string picture;
  // The line and column pairs of the clauses are kept because LayoutBuilder reports errors after
  // the tokens are out of its reach, and it should point at the clause, not just at the entry.
  int pic_line = 0, pic_col = 0;
  std::string usage;  // normalised: DISPLAY, BINARY, COMP-5, PACKED, COMP-1, COMP-2, NATIONAL
  // The upper-cased word from the source, kept beside the normalised usage so that a message can
  // say COMPUTATIONAL-1 when that is what was written.
  std::string usage_written;
  int usage_line = 0, usage_col = 0;
  bool has_sign = false;
  values::SignKind sign_pos = values::SignKind::Trailing;  // Trailing or Leading
  bool sign_separate = false;
  int sign_line = 0, sign_col = 0;
  bool sync = false;
  bool blank_when_zero = false;
  bool has_occurs = false;
  // A fixed table has both set to the same count. Without OCCURS both stay 0, and a maximum of 0
  // later means "not a table".
  std::uint64_t occurs_min = 0, occurs_max = 0;
  int occurs_line = 0, occurs_col = 0;
  std::vector<std::string> depending;  // name, then its qualifiers (OF / IN)
  int dep_line = 0, dep_col = 0;
  // Upper-cased when parsed, so it has to be compared with Upper(name) and not with the name as
  // written.
  std::string redefines;
  int redef_line = 0, redef_col = 0;
};

// A word in this list can't serve as a data name. The parser uses that to spot an entry without a
// name and to stop a list of names at the next clause, so a new clause keyword must be added here
// as well as in ParseClause.
const char* const kClauseWords[] = {
    "PIC", "PICTURE", "USAGE", "DISPLAY", "COMP", "COMPUTATIONAL", "COMP-1", "COMP-2", "COMP-3",
    "COMP-4", "COMP-5", "COMPUTATIONAL-1", "COMPUTATIONAL-2", "COMPUTATIONAL-3",
    "COMPUTATIONAL-4", "COMPUTATIONAL-5", "BINARY", "PACKED-DECIMAL", "NATIONAL", "INDEX",
    "POINTER", "DISPLAY-1", "COMP-6", "COMP-X", "COMPUTATIONAL-X", "FUNCTION-POINTER",
    "PROCEDURE-POINTER", "OCCURS", "REDEFINES", "VALUE", "VALUES", "SIGN", "LEADING", "TRAILING",
    "SYNC", "SYNCHRONIZED", "JUST", "JUSTIFIED", "BLANK", "INDEXED", "ASCENDING", "DESCENDING",
    "GLOBAL", "EXTERNAL", "RENAMES", "IS"};

bool IsClauseWord(const std::string& u) {
  for (const char* w : kClauseWords)
    if (u == w) return true;
  return false;
}

bool IsNumber(const std::string& s) {
  // The limit of nine digits keeps the value at or below 999,999,999, so the stoi and stoull calls
  // on accepted text can't overflow.
  return !s.empty() && s.size() <= 9 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsName(const std::string& s) {
  bool letter = false;
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) letter = true;
    else if (!std::isdigit(u) && c != '-' && c != '_') return false;
  }
  // The letter test comes first and also guards front() and back(): an empty string has no letter,
  // so neither is called on it. A name may start with a digit, as in 1ST-LINE, but can't be digits
  // only.
  return letter && s.front() != '-' && s.back() != '-';
}

// A recursive descent parser over a token list that is complete before parsing starts. Each step
// returns false once err_ is filled, and callers pass that straight up, so the first error is the
// one reported.
class Parser {
 public:
  Parser(std::string_view text, SourceFormat fmt, Error& err) : text_(text), fmt_(fmt), err_(err) {}

  // Entries for levels 66 and 88, and the end of the text after listing directives, come back with
  // keep false. They are parsed without error but never reach the layout builder.
  bool Run(std::vector<Entry>& entries) {
    if (!Lex()) return false;
    while (Peek().type != Tok::End) {
      Entry e;
      bool keep = true;
      if (!ParseEntry(e, keep)) return false;
      if (keep) entries.push_back(std::move(e));
    }
    return true;
  }

 private:
  // A view and not a copy, so the caller's text must outlive the parser.
  std::string_view text_;
  SourceFormat fmt_;
  Error& err_;
  std::vector<SrcChar> stream_;
  std::vector<Token> toks_;
  std::size_t pos_ = 0;

  // Always returns false, so a caller can record the error and leave in one return statement.
  bool Fail(int line, int col, std::string msg) {
    err_.line = line;
    err_.column = col;
    err_.message = std::move(msg);
    return false;
  }
  static std::string Near(const Token& t) {
    if (t.type == Tok::End) return " at the end of the copybook";
    return " near '" + t.text + "'";
  }
  bool Fail(const Token& t, const std::string& what) { return Fail(t.line, t.col, what + Near(t)); }

  // -------- source to a character stream: comments, sequence area and
  // continuation lines resolved; '\n' between lines.
  bool BuildStream() {
    std::vector<Line> lines = SplitLines(text_);
    bool fixed = fmt_ == SourceFormat::Fixed || (fmt_ == SourceFormat::Auto && LooksFixed(lines));
    // The state of an open literal is carried from line to line, since a continuation line has to
    // know whether it goes on with a literal or with a word.
    bool in_lit = false;
    char quote = 0;
    int last_line = 0;
    for (const Line& l : lines) {
      const auto& ch = l.chars;
      std::size_t begin = 0, end = ch.size();
      bool cont = false;
      if (fixed) {
        // Such a line ends within the sequence area, so it holds no code.
        if (ch.size() <= 6) continue;
        const char ind = ch[6].c;
        // Skipped lines leave last_line, the stream and the literal state untouched, so comments
        // may stand between a line and its continuation.
        if (ind == '*' || ind == '/' || ind == 'D' || ind == 'd') continue;
        if (ind == '-') cont = true;
        else if (ind != ' ')
          return Fail(ch[6].line, ch[6].col,
                      std::string("unknown indicator '") + ind + "' in column 7");
        // Index 7 is column 8, and index 72 is the first one past column 72, so the sequence area,
        // the indicator and whatever stands from column 73 on never reach the lexer.
        begin = 7;
        end = std::min<std::size_t>(ch.size(), 72);
      }
      if (std::all_of(ch.begin() + begin, ch.begin() + end,
                      [](const SrcChar& s) { return IsBlank(s.c); })) {
        // A blank continuation line goes on to the check below, so that one with nothing before it
        // is still reported.
        if (!cont) continue;
      }
      if (!fixed && !in_lit) {
        // Free format: a line that starts with '*' or '/' (not "*>") is a
        // comment too, as in copybooks whose sequence area was cut off.
        std::size_t first = begin;
        while (first < end && IsBlank(ch[first].c)) ++first;
        if (first < end && (ch[first].c == '/' ||
                            (ch[first].c == '*' && (first + 1 == end || ch[first + 1].c != '>'))))
          continue;
      }
      if (cont) {
        std::size_t first = begin;
        while (first < end && IsBlank(ch[first].c)) ++first;
        // last_line stays 0 until a line has been put in the stream, so this catches a
        // continuation that comes before any code.
        if (last_line == 0)
          return Fail(ch[6].line, ch[6].col, "continuation line with nothing to continue");
        if (first == end) continue;
        // Taking back the newline is what joins the two lines; with it in place the lexer would
        // end the word or report the literal as unclosed.
        if (!stream_.empty() && stream_.back().c == '\n') stream_.pop_back();
        if (in_lit) {
          if (ch[first].c != '"' && ch[first].c != '\'')
            return Fail(ch[first].line, ch[first].col,
                        "a continued literal must go on after a quote");
          // The literal's text runs on to column 72 of the line before.
          ++first;
        } else {
          while (!stream_.empty() && IsBlank(stream_.back().c)) stream_.pop_back();
        }
        begin = first;
      }
      int line_no = ch.empty() ? 0 : ch[0].line;
      for (std::size_t i = begin; i < end; ++i) {
        const char c = ch[i].c;
        // The literal test matters: "*>" between quotes is text, not the start of a comment.
        if (!in_lit && c == '*' && i + 1 < end && ch[i + 1].c == '>') break;
        if (in_lit) {
          // A doubled quote inside a literal closes it here and the next character opens it again,
          // so the state is right after the pair. LexLiteral does the real joining of the pair.
          if (c == quote) in_lit = false;
        } else if (c == '"' || c == '\'') {
          in_lit = true;
          quote = c;
        }
        stream_.push_back(ch[i]);
      }
      if (in_lit && fixed) {
        // An open literal may go on in a continuation line; its text keeps
        // the blanks up to column 72.
      }
      // The newline gets a position just after the line's last used column. If it is the last one
      // in the stream, the End token takes that position for errors about a missing period.
      stream_.push_back({'\n', line_no, static_cast<int>(end) + 1});
      last_line = line_no;
    }
    return true;
  }

  bool Lex() {
    if (!BuildStream()) return false;
    const auto& s = stream_;
    std::size_t i = 0;
    // Tells whether position j is a blank, a line end or the end of the text. A period, comma or
    // semicolon is a separator only when this holds right after it.
    auto sep_after = [&](std::size_t j) {
      return j >= s.size() || s[j].c == '\n' || IsBlank(s[j].c);
    };
    while (i < s.size()) {
      const char c = s[i].c;
      if (c == '\n' || IsBlank(c)) {
        ++i;
        continue;
      }
      if ((c == ',' || c == ';') && sep_after(i + 1)) {
        ++i;
        continue;
      }
      // In "PIC ZZ9.99." the first period is followed by a digit and stays in the picture, while
      // the last one is followed by a line end and becomes the Period token.
      if (c == '.' && sep_after(i + 1)) {
        toks_.push_back({Tok::Period, ".", ".", s[i].line, s[i].col});
        ++i;
        continue;
      }
      Token t{Tok::Word, "", "", s[i].line, s[i].col};
      if (c == '"' || c == '\'') {
        if (!LexLiteral(i, t)) return false;
        toks_.push_back(std::move(t));
        continue;
      }
      while (i < s.size()) {
        const char d = s[i].c;
        if (d == '\n' || IsBlank(d)) break;
        // The same test as at the start of a token, so a word and the period after it split
        // without a blank between them, yet "9,999.99" stays one word.
        if ((d == '.' || d == ',' || d == ';') && sep_after(i + 1)) break;
        if (d == '"' || d == '\'') {
          // X"..", N"..", Z"..", B"..", G"..", NX"..", BX"..": a literal with a prefix.
          const std::string u = Upper(t.text);
          // Any other word before a quote ends here, and the outer loop reads the literal as a
          // token of its own.
          if (u == "X" || u == "N" || u == "Z" || u == "B" || u == "G" || u == "NX" || u == "BX") {
            // LexLiteral overwrites t.text, so the prefix saved in u is put back in front
            // afterwards.
            if (!LexLiteral(i, t)) return false;
            t.text = u + t.text;
          }
          break;
        }
        t.text += d;
        ++i;
      }
      t.upper = Upper(t.text);
      toks_.push_back(std::move(t));
    }
    const int line = s.empty() ? 1 : s.back().line;
    const int col = s.empty() ? 1 : s.back().col;
    // Added even for empty text, so toks_ is never empty and the size() - 1 in Peek and Next can't
    // wrap around.
    toks_.push_back({Tok::End, "", "", line, col});
    return true;
  }

  // Expects i at the opening quote and leaves it just past the closing one. The token keeps its
  // quotes, and a doubled quote stays doubled in it.
  bool LexLiteral(std::size_t& i, Token& t) {
    const auto& s = stream_;
    const char q = s[i].c;
    const int line = s[i].line, col = s[i].col;
    std::string text(1, q);
    ++i;
    for (;;) {
      // A newline still inside the quotes means no continuation line followed, because BuildStream
      // would have removed it. The error points at the opening quote and shows at most 20
      // characters.
      if (i >= s.size() || s[i].c == '\n')
        return Fail(line, col, "unclosed literal " + text.substr(0, 20));
      const char d = s[i].c;
      text += d;
      ++i;
      if (d == q) {
        if (i < s.size() && s[i].c == q) {
          text += q;
          ++i;
          continue;
        }
        break;
      }
    }
    t.type = Tok::Literal;
    t.text = text;
    t.upper = text;
    return true;
  }

  // -------- tokens to entries

  const Token& Peek(std::size_t k = 0) const {
    // Looking past the end gives the End token again, so callers need no bounds check of their
    // own.
    return toks_[std::min(pos_ + k, toks_.size() - 1)];
  }
  // Never moves past End. The reference stays good after further calls because toks_ doesn't
  // change once Lex is done; ParseClause uses that to report the first token of a clause after
  // reading on.
  const Token& Next() {
    const Token& t = Peek();
    if (pos_ < toks_.size() - 1) ++pos_;
    return t;
  }
  bool IsWord(const char* w, std::size_t k = 0) const {
    return Peek(k).type == Tok::Word && Peek(k).upper == w;
  }
  // Moves on only when the word matches, which makes it the tool for optional words such as IS, ON
  // or TIMES: the result can simply be ignored.
  bool Accept(const char* w) {
    if (!IsWord(w)) return false;
    Next();
    return true;
  }
  bool AtEntryEnd() const { return Peek().type == Tok::Period || Peek().type == Tok::End; }

  bool SkipToPeriod() {
    while (Peek().type != Tok::Period) {
      if (Peek().type == Tok::End) return Fail(Peek(), "'.' expected to end the entry");
      Next();
    }
    Next();
    return true;
  }

  // Reads one entry up to and including its period. On success keep tells Run whether e is to be
  // stored.
  bool ParseEntry(Entry& e, bool& keep) {
    // Listing directives between entries: EJECT, SKIP1, SKIP2, SKIP3.
    while (IsWord("EJECT") || IsWord("SKIP1") || IsWord("SKIP2") || IsWord("SKIP3")) {
      Next();
      if (Peek().type == Tok::Period) Next();
    }
    if (Peek().type == Tok::End) {
      keep = false;
      return true;
    }
    const Token& lv = Next();
    // At most two digits are taken, so 1 and 01 are the same level but 001 is an error.
    if (lv.type != Tok::Word || !IsNumber(lv.text) || lv.text.size() > 2)
      return Fail(lv, "level number expected");
    e.level = std::stoi(lv.text);
    e.line = lv.line;
    e.col = lv.col;
    if (!((e.level >= 1 && e.level <= 49) || e.level == 66 || e.level == 77 || e.level == 88))
      return Fail(lv, "level number must be 01-49, 66, 77 or 88");
    if (e.level == 66 || e.level == 88) {
      // RENAMES and condition names take no storage.
      keep = false;
      return SkipToPeriod();
    }
    const Token& nt = Peek();
    // A clause word right after the level, as in "05 PIC X(3).", means the name was left out; the
    // entry then becomes a FILLER and the word is left for ParseClause.
    if (nt.type == Tok::Word && !IsClauseWord(nt.upper)) {
      if (nt.upper == "FILLER") {
        e.filler = true;
        e.name = "FILLER";
      } else {
        if (!IsName(nt.text)) return Fail(nt, "bad data name");
        e.name = nt.text;
      }
      Next();
    } else {
      e.filler = true;
      e.name = "FILLER";
    }
    while (!AtEntryEnd()) {
      if (!ParseClause(e)) return false;
    }
    if (Peek().type == Tok::End) return Fail(Peek(), "'.' expected to end the entry");
    Next();
    return true;
  }

  bool ParseNames(const char* what) {
    // At least one name is required. The loop then takes names until a clause word or the period,
    // so "KEY IS A B INDEXED BY I" stops at INDEXED. The names themselves are not stored, as they
    // don't affect the layout.
    if (Peek().type != Tok::Word || IsClauseWord(Peek().upper) || !IsName(Peek().text))
      return Fail(Peek(), std::string("name expected after ") + what);
    while (Peek().type == Tok::Word && !IsClauseWord(Peek().upper) && IsName(Peek().text)) Next();
    return true;
  }

  // Reduces the spellings of a usage to one word, so that Resolve has few cases to compare. It
  // doesn't move past the token; the caller does that.
  bool SetUsage(Entry& e, const Token& t) {
    const std::string& u = t.upper;
    std::string norm;
    if (u == "DISPLAY") norm = "DISPLAY";
    else if (u == "COMP" || u == "COMPUTATIONAL" || u == "COMP-4" || u == "COMPUTATIONAL-4" ||
             u == "BINARY")
      norm = "BINARY";
    else if (u == "COMP-5" || u == "COMPUTATIONAL-5") norm = "COMP-5";
    else if (u == "COMP-3" || u == "COMPUTATIONAL-3" || u == "PACKED-DECIMAL") norm = "PACKED";
    else if (u == "COMP-1" || u == "COMPUTATIONAL-1") norm = "COMP-1";
    else if (u == "COMP-2" || u == "COMPUTATIONAL-2") norm = "COMP-2";
    else if (u == "NATIONAL") norm = "NATIONAL";
    else if (u == "INDEX" || u == "POINTER" || u == "DISPLAY-1" || u == "COMP-6" ||
             u == "COMP-X" || u == "COMPUTATIONAL-X" || u == "FUNCTION-POINTER" ||
             u == "PROCEDURE-POINTER")
      return Fail(t, "USAGE " + u + " is not supported");
    else
      return Fail(t, "usage expected");
    if (!e.usage.empty()) return Fail(t, "USAGE given twice");
    e.usage = norm;
    e.usage_written = u;
    e.usage_line = t.line;
    e.usage_col = t.col;
    return true;
  }

  // v is written only on success. The name passed as what goes into the message as the word that
  // came before.
  bool ParseInteger(std::uint64_t& v, const char* what) {
    const Token& t = Peek();
    if (t.type != Tok::Word || !IsNumber(t.text))
      return Fail(t, std::string("whole number expected after ") + what);
    v = std::stoull(t.text);
    Next();
    return true;
  }

  bool ParseClause(Entry& e) {
    // Each branch starts at the clause's first word and must leave the position after its last
    // one, otherwise the loop in ParseEntry would read the rest as a new clause.
    const Token& t = Peek();
    if (t.type != Tok::Word) return Fail(t, "clause expected");
    const std::string u = t.upper;
    if (u == "PIC" || u == "PICTURE") {
      Next();
      Accept("IS");
      const Token& p = Peek();
      if (p.type != Tok::Word) return Fail(p, "picture string expected after " + u);
      if (!e.picture.empty()) return Fail(t, "PICTURE given twice");
      e.picture = p.text;
      e.pic_line = p.line;
      e.pic_col = p.col;
      Next();
      return true;
    }
    if (u == "USAGE") {
      Next();
      Accept("IS");
      const Token& w = Peek();
      if (w.type != Tok::Word) return Fail(w, "usage expected after USAGE");
      if (!SetUsage(e, w)) return false;
      Next();
      return true;
    }
    // Covers a usage without the word USAGE, as in "PIC 9(4) COMP". The prefix tests also send
    // unknown forms such as COMP-9 to SetUsage, which rejects them with a message about usage.
    if (u == "DISPLAY" || u == "COMP" || u == "COMPUTATIONAL" || u.rfind("COMP-", 0) == 0 ||
        u.rfind("COMPUTATIONAL-", 0) == 0 || u == "BINARY" || u == "PACKED-DECIMAL" ||
        u == "NATIONAL" || u == "INDEX" || u == "POINTER" || u == "DISPLAY-1" ||
        u == "FUNCTION-POINTER" || u == "PROCEDURE-POINTER") {
      if (!SetUsage(e, t)) return false;
      Next();
      return true;
    }
    if (u == "OCCURS") {
      if (e.has_occurs) return Fail(t, "OCCURS given twice");
      Next();
      e.has_occurs = true;
      e.occurs_line = t.line;
      e.occurs_col = t.col;
      std::uint64_t a = 0, b = 0;
      const Token& nt = Peek();
      if (!ParseInteger(a, "OCCURS")) return false;
      // Remembered before Accept moves on, because "n DEPENDING ON" and "m TO n DEPENDING ON" set
      // the least count differently further down.
      const bool ranged = IsWord("TO");
      if (Accept("TO")) {
        const Token& bt = Peek();
        if (!ParseInteger(b, "TO")) return false;
        if (b < a) return Fail(bt, "the most a table holds must not be below the least");
        e.occurs_min = a;
        e.occurs_max = b;
      } else {
        e.occurs_min = e.occurs_max = a;
      }
      // Besides making no sense as a table, a maximum of 0 would be taken for "no OCCURS" by the
      // layout code.
      if (e.occurs_max == 0) return Fail(nt, "a table must hold at least one element");
      Accept("TIMES");
      if (IsWord("DEPENDING")) {
        Next();
        Accept("ON");
        const Token& dt = Peek();
        if (dt.type != Tok::Word || IsClauseWord(dt.upper) || !IsName(dt.text))
          return Fail(dt, "name expected after DEPENDING ON");
        e.dep_line = dt.line;
        e.dep_col = dt.col;
        e.depending.push_back(dt.upper);
        Next();
        while (IsWord("OF") || IsWord("IN")) {
          Next();
          const Token& qt = Peek();
          if (qt.type != Tok::Word || IsClauseWord(qt.upper) || !IsName(qt.text))
            return Fail(qt, "name expected after OF");
          e.depending.push_back(qt.upper);
          Next();
        }
        // OCCURS n DEPENDING ON: from 0 to n elements.
        if (!ranged) e.occurs_min = 0;
      } else if (e.occurs_min != e.occurs_max) {
        // A range with equal ends, such as 5 TO 5, passes without DEPENDING ON since its size is
        // fixed.
        return Fail(Peek(), "OCCURS m TO n needs DEPENDING ON");
      }
      return true;
    }
    if (u == "ASCENDING" || u == "DESCENDING") {
      Next();
      Accept("KEY");
      Accept("IS");
      return ParseNames("KEY");
    }
    if (u == "INDEXED") {
      Next();
      Accept("BY");
      return ParseNames("INDEXED BY");
    }
    if (u == "REDEFINES") {
      Next();
      const Token& r = Peek();
      if (r.type != Tok::Word || IsClauseWord(r.upper) || !IsName(r.text))
        return Fail(r, "name expected after REDEFINES");
      if (!e.redefines.empty()) return Fail(t, "REDEFINES given twice");
      e.redefines = r.upper;
      e.redef_line = r.line;
      e.redef_col = r.col;
      Next();
      return true;
    }
    if (u == "VALUE" || u == "VALUES") {
      Next();
      if (!Accept("IS")) Accept("ARE");
      Accept("ALL");
      // One token is skipped as the value, be it a literal, a number such as -1.5 or a word such
      // as ZERO. Values have no effect on the layout, and the value lists of level 88 never get
      // here.
      const Token& v = Peek();
      if (v.type == Tok::Period || v.type == Tok::End)
        return Fail(v, "value expected after VALUE");
      if (v.type == Tok::Word && IsClauseWord(v.upper)) return Fail(v, "value expected after VALUE");
      Next();
      return true;
    }
    if (u == "SIGN" || u == "LEADING" || u == "TRAILING") {
      if (e.has_sign) return Fail(t, "SIGN given twice");
      Next();
      e.sign_line = t.line;
      e.sign_col = t.col;
      // LEADING and TRAILING may stand without the word SIGN, so w starts as the clause word
      // itself and is replaced only after SIGN.
      std::string w = u;
      if (u == "SIGN") {
        Accept("IS");
        if (!IsWord("LEADING") && !IsWord("TRAILING"))
          return Fail(Peek(), "LEADING or TRAILING expected after SIGN");
        w = Next().upper;
      }
      e.has_sign = true;
      e.sign_pos = w == "LEADING" ? values::SignKind::Leading : values::SignKind::Trailing;
      if (Accept("SEPARATE")) {
        e.sign_separate = true;
        Accept("CHARACTER");
      }
      return true;
    }
    if (u == "SYNC" || u == "SYNCHRONIZED") {
      Next();
      e.sync = true;
      // The side is read but not kept: both forms, and plain SYNC, only set the flag.
      if (!Accept("LEFT")) Accept("RIGHT");
      return true;
    }
    if (u == "JUST" || u == "JUSTIFIED") {
      Next();
      Accept("RIGHT");
      return true;
    }
    if (u == "BLANK") {
      Next();
      Accept("WHEN");
      if (!Accept("ZERO") && !Accept("ZEROS") && !Accept("ZEROES"))
        return Fail(Peek(), "ZERO expected after BLANK WHEN");
      e.blank_when_zero = true;
      return true;
    }
    if (u == "GLOBAL" || u == "EXTERNAL") {
      Next();
      return true;
    }
    if (u == "RENAMES") return Fail(t, "RENAMES belongs to a level 66 entry");
    return Fail(t, "unknown clause");
  }
};

// ----------------------------------------------------------------- pictures

struct Pic {
  // The kind says what the bytes hold, not yet how they are stored. Zoned stands for a plain
  // numeric picture here, and Resolve changes it to Packed or Binary by the usage.
  Kind kind = Kind::Text;  // Text (incl. edited), National, Zoned (numeric of any usage)
  bool numeric = false;
  bool edited = false;
  int digits = 0;
  // Digits after the decimal point: the value is the digits times 10 to the power of -scale. It is
  // negative for pictures such as 99PP.
  int scale = 0;
  bool is_signed = false;
  std::uint64_t chars = 0;  // display length for text / edited, characters for N
};

// Reads a picture string; on error, why holds the message.
bool AnalyzePicture(const std::string& pic, Pic& out, std::string& why) {
  // Expand into (symbol, count) runs; CR and DB are two-character symbols.
  struct Run {
    char sym;
    std::uint64_t n;
  };
  // Runs keep the order of the symbols, which the checks for S and P need, without expanding
  // X(1000) to a thousand characters.
  std::vector<Run> runs;
  const std::string s = Upper(pic);
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    std::uint64_t width = 1;
    // Stored as lower-case 'c' and 'd'. The picture was upper-cased first, so these can't clash
    // with a symbol from the source.
    if ((c == 'C' && i + 1 < s.size() && s[i + 1] == 'R') ||
        (c == 'D' && i + 1 < s.size() && s[i + 1] == 'B')) {
      runs.push_back({c == 'C' ? 'c' : 'd', 2});
      i += 2;
      continue;
    }
    if (std::string_view("XA9NGSVPZ*+-.,$B0/E").find(c) == std::string_view::npos) {
      why = std::string("bad symbol '") + c + "' in picture";
      return false;
    }
    ++i;
    if (i < s.size() && s[i] == '(') {
      std::size_t j = i + 1;
      std::uint64_t n = 0;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        n = n * 10 + static_cast<std::uint64_t>(s[j] - '0');
        // Tested at each digit, so n can't overflow however long the number in the brackets is.
        if (n > 100000000) {
          why = "repeat count too large in picture";
          return false;
        }
        ++j;
      }
      if (j == i + 1 || j >= s.size() || s[j] != ')') {
        why = "bad repeat count in picture";
        return false;
      }
      if (n == 0) {
        why = "repeat count 0 in picture";
        return false;
      }
      width = n;
      i = j + 1;
    }
    runs.push_back({c, width});
  }
  if (runs.empty()) {
    why = "empty picture";
    return false;
  }
  // Counts per symbol decide the class of the picture, in the order national, alphanumeric,
  // numeric edited, numeric. ntotal is the length in characters.
  std::uint64_t nx = 0, na = 0, n9 = 0, nn = 0, ng = 0, ns = 0, nv = 0, np = 0, nedit = 0, ntotal = 0;
  for (const Run& r : runs) {
    switch (r.sym) {
      case 'X': nx += r.n; break;
      case 'A': na += r.n; break;
      case '9': n9 += r.n; break;
      case 'N': nn += r.n; break;
      case 'G': ng += r.n; break;
      case 'S': ns += r.n; break;
      case 'V': nv += r.n; break;
      case 'P': np += r.n; break;
      case 'c': case 'd': nedit += 1; break;
      default: nedit += r.n; break;
    }
    // S, V and P take up no character. "ZZ9.99" gives 6, and "9(3)CR" gives 5 because CR prints as
    // two.
    if (r.sym != 'V' && r.sym != 'P' && r.sym != 'S') ntotal += r.sym == 'c' || r.sym == 'd' ? 2 : r.n;
  }
  if (ng) {
    why = "PIC G (DBCS) is not supported";
    return false;
  }
  if (nn) {
    if (nx || na || n9 || ns || nv || np || nedit) {
      why = "PIC N mixed with other symbols";
      return false;
    }
    out.kind = Kind::National;
    out.chars = nn;
    return true;
  }
  if (nx || na) {
    // Alphanumeric, or alphanumeric edited with B 0 /.
    for (const Run& r : runs) {
      // 9 is allowed, so "99XX" is text of four characters. Other editing symbols such as Z or $
      // belong to numeric pictures only.
      if (r.sym != 'X' && r.sym != 'A' && r.sym != '9' && r.sym != 'B' && r.sym != '0' &&
          r.sym != '/') {
        why = std::string("symbol '") + (r.sym == 'c' ? "CR" : r.sym == 'd' ? "DB" : std::string(1, r.sym)) +
              "' in an alphanumeric picture";
        return false;
      }
    }
    out.kind = Kind::Text;
    out.edited = nedit > 0;
    out.chars = ntotal;
    return true;
  }
  if (nedit) {
    // Numeric edited: the field holds the printed text. S and P have no place in it.
    if (ns || np) {
      why = "S or P in an edited picture";
      return false;
    }
    if (nv > 1) {
      why = "more than one V in picture";
      return false;
    }
    out.kind = Kind::Text;
    out.edited = true;
    out.chars = ntotal;
    return true;
  }
  // Numeric: S first, at most one V, P only at one end of the digits.
  if (ns > 1 || (ns == 1 && runs.front().sym != 'S')) {
    why = "S must come first in a picture, once";
    return false;
  }
  if (nv > 1) {
    why = "more than one V in picture";
    return false;
  }
  if (n9 == 0) {
    why = "no digit in numeric picture";
    return false;
  }
  // Tested before the counts are cast to int, so neither digits nor the sum in scale can overflow.
  if (n9 > 38) {
    why = "more than 38 digits";
    return false;
  }
  // Positions: where the 9s, the Ps and the V are.
  int state = 0;  // 0: before any 9, 1: in the 9s, 2: after them (trailing Ps)
  bool after_v = false;
  bool lead_p = false, trail_p = false;
  int scale = 0;
  for (const Run& r : runs) {
    if (r.sym == 'S') continue;
    if (r.sym == 'V') {
      after_v = true;
      continue;
    }
    if (r.sym == 'P') {
      // Ps before any 9 put the digits to the right of the decimal point; Ps after a 9 put them to
      // the left. State 2 then forbids another 9, so "9P9" fails.
      if (state == 0) {
        lead_p = true;
      } else {
        trail_p = true;
        state = 2;
        if (after_v) {
          why = "P after V must come before the digits";
          return false;
        }
      }
      continue;
    }
    // a 9
    if (state == 2) {
      why = "P between digits in picture";
      return false;
    }
    state = 1;
    // Digits count as decimals after a V, or after leading Ps, where the point is assumed to lie
    // left of the Ps. "S9(5)V99" ends with 7 digits and scale 2.
    if (after_v || lead_p) scale += static_cast<int>(r.n);
  }
  if (lead_p && trail_p) {
    why = "P at both ends of a picture";
    return false;
  }
  if (trail_p && after_v) {
    why = "V after trailing P digits";
    // 99PPV is allowed by the standard and means the same as 99PP.
  }
  // Leading Ps are decimal places too: "VPP99" has 2 digits and scale 2 + 2 = 4, so the digits 12
  // stand for 0.0012.
  if (lead_p) scale += static_cast<int>(np);
  // Trailing Ps are zeros left out before the point: "99PP" has scale -2, so the digits 12 stand
  // for 1200.
  if (trail_p) scale = -static_cast<int>(np);
  if (np > 38) {
    why = "too many P in picture";
    return false;
  }
  out.kind = Kind::Zoned;
  out.numeric = true;
  out.digits = static_cast<int>(n9);
  out.scale = scale;
  out.is_signed = ns == 1;
  return true;
}

std::uint32_t BinaryBytes(int digits, BinarySize mode) {
  // Only the Bytes mode gives one byte to 1 or 2 digits; otherwise the smallest size is 2. From 3
  // digits on the mode makes no difference.
  if (mode == BinarySize::Bytes && digits <= 2) return 1;
  if (digits <= 4) return 2;
  if (digits <= 9) return 4;
  if (digits <= 18) return 8;
  // The fewest bytes that hold 10^digits - 1 as a signed value.
  // log2(10) = 3.3219...; bytes b with 8b - 1 >= digits * log2(10).
  double bits = digits * 3.321928094887362 + 1;
  // The + 1 in bits is the sign bit, and adding 7.999 rounds up to whole bytes. For 19 digits bits
  // is about 64.12, and (64.12 + 7.999) / 8 is about 9.01, so 9 bytes.
  std::uint32_t b = static_cast<std::uint32_t>((bits + 7.999) / 8);
  // Exact for the digit counts that matter: 19-20 -> 9, 28 -> 12, 37-38 -> 16.
  return b;
}

// Offsets and lengths are stored in 32 bits; keeping every end at or below this limit is what
// makes those casts lossless.
constexpr std::uint64_t kMaxRecord = 1u << 30;
constexpr std::uint64_t kMaxColumns = 1u << 20;
constexpr std::size_t kMaxDependingTables = 64;  // the decoder keeps their counts on its stack

}  // namespace

// ------------------------------------------------------------- the builder

struct LayoutBuilder {
  // Turns the entries of one record into the items of the layout. Build runs the steps, and each
  // one depends on what earlier steps left in the items.
  const ParseOptions& opt;
  Error& err;
  std::vector<Entry> entries;
  // Grows in step with the items. The value is -1 for the made-up root of a record without an 01,
  // so it must be tested before it is used as an index.
  std::vector<int> entry_of;  // item index -> entry index
  // Not owned; Layout::Parse holds the object while the builder works on it.
  Layout* layout = nullptr;

  bool Fail(int line, int col, std::string msg) {
    err.line = line;
    err.column = col;
    err.message = std::move(msg);
    return false;
  }

  std::vector<Item>& items() { return layout->items_; }

  // Builds the item tree of the chosen record.
  bool BuildTree() {
    // Records: an 01 or 77 starts one; items before the first 01 go into
    // a record of their own named opt.default_name.
    struct Rec {
      // A record is a half-open range of the entries, and only the chosen one is built. Errors of
      // structure or size in the others are not looked for.
      std::size_t first, last;  // entries [first, last)
      bool synthetic;
    };
    std::vector<Rec> recs;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const int lv = entries[i].level;
      if (lv == 1 || lv == 77) recs.push_back({i, i + 1, false});
      else if (recs.empty()) recs.push_back({i, i + 1, true});
      else recs.back().last = i + 1;
      if (lv == 1 || lv == 77) recs.back().last = i + 1;
    }
    if (recs.empty()) return Fail(0, 0, "the copybook holds no data items");
    // Entries at levels 02-49 after a 77: an error in the loop below.
    const Rec* rec = nullptr;
    // Without a wanted name the first record is taken. Otherwise names are compared without regard
    // to case, and the first match wins.
    if (opt.record.empty()) {
      rec = &recs.front();
    } else {
      const std::string want = Upper(opt.record);
      for (const Rec& r : recs) {
        const std::string name = r.synthetic ? Upper(opt.default_name) : Upper(entries[r.first].name);
        if (name == want) {
          rec = &r;
          break;
        }
      }
      if (!rec) return Fail(0, 0, "no record named '" + opt.record + "' in the copybook");
    }
    auto& it = items();
    std::vector<int> stack;
    if (rec->synthetic) {
      // Level 0 is below every level an entry can have, so this root is never popped and the items
      // at the top of the record become its children.
      Item r;
      r.level = 0;
      r.name = opt.default_name;
      r.line = entries[rec->first].line;
      r.column = entries[rec->first].col;
      it.push_back(r);
      entry_of.push_back(-1);
      stack.push_back(0);
    }
    for (std::size_t i = rec->first; i < rec->last; ++i) {
      const Entry& e = entries[i];
      Item item;
      item.level = e.level;
      item.name = e.name;
      item.filler = e.filler;
      item.line = e.line;
      item.column = e.col;
      item.picture = e.picture;
      item.sync = e.sync;
      if (!stack.empty()) {
        int popped_level = -1;
        // The stack holds the path from the root to the last item. For levels 01, 05, 10, 05 the
        // second 05 pops the 10 and then the first 05, which leaves the 01 as its parent.
        while (!stack.empty() && it[stack.back()].level > e.level) {
          popped_level = it[stack.back()].level;
          stack.pop_back();
        }
        if (!stack.empty() && it[stack.back()].level == e.level) {
          popped_level = e.level;
          stack.pop_back();
        }
        // After popping, the last level popped must equal the new one. With 01, 05, 10, 07 the 10
        // is popped but the 05 is not, so 07 matches no earlier item and is rejected.
        if (stack.empty() || (popped_level != -1 && popped_level != e.level))
          return Fail(e.line, e.col,
                      "level " + std::to_string(e.level) + " does not match the levels of the items above it");
        const int parent = stack.back();
        const Item& p = it[parent];
        if (p.level == 77)
          return Fail(e.line, e.col, "a level 77 item cannot hold other items");
        if (!p.picture.empty())
          return Fail(e.line, e.col, "'" + p.name + "' has a PICTURE, so it cannot hold other items");
        const Entry& pe = entries[entry_of[parent] < 0 ? 0 : entry_of[parent]];
        if (entry_of[parent] >= 0 && (pe.usage == "COMP-1" || pe.usage == "COMP-2"))
          return Fail(e.line, e.col, "'" + p.name + "' is " + pe.usage_written + ", so it cannot hold other items");
        item.parent = parent;
      } else if (i != rec->first) {
        return Fail(e.line, e.col, "level " + std::to_string(e.level) + " has no group above it");
      }
      const int idx = static_cast<int>(it.size());
      // Done before item is moved away. Items are stored in source order with parents before
      // children, so the root is item 0 and earlier items have smaller indexes.
      if (item.parent >= 0) it[item.parent].children.push_back(idx);
      it.push_back(std::move(item));
      entry_of.push_back(static_cast<int>(i));
      stack.push_back(idx);
    }
    return true;
  }

  // Usage, picture, sign and size of every item, with what groups pass down.
  bool Resolve(int idx, const std::string& group_usage, const Entry* group_sign) {
    // This reference and the Entry pointers stay valid through the recursion because neither
    // vector grows after BuildTree.
    Item& item = items()[idx];
    const Entry* e = entry_of[idx] >= 0 ? &entries[entry_of[idx]] : nullptr;
    // An item's own USAGE overrides that of the group, and SIGN works the same way: the nearest
    // one up the tree applies.
    std::string usage = group_usage;
    if (e && !e->usage.empty()) usage = e->usage;
    const Entry* sign = (e && e->has_sign) ? e : group_sign;
    if (e && e->has_occurs && item.level == 1)
      return Fail(e->occurs_line, e->occurs_col, "OCCURS is not allowed at level 01");
    if (e && e->has_occurs && item.level == 77)
      return Fail(e->occurs_line, e->occurs_col, "OCCURS is not allowed at level 77");
    if (e && e->has_occurs) {
      item.occurs_min = static_cast<std::uint32_t>(std::min<std::uint64_t>(e->occurs_min, kMaxRecord));
      item.occurs_max = static_cast<std::uint32_t>(std::min<std::uint64_t>(e->occurs_max, kMaxRecord));
    }
    if (!item.children.empty()) {
      item.kind = Kind::Group;
      for (int c : std::vector<int>(item.children))
        if (!Resolve(c, usage, sign)) return false;
      // A group's length is left to Lay, since it depends on slack bytes and on redefinitions
      // among its children.
      return true;
    }
    // Elementary.
    const int line = e ? e->line : item.line, col = e ? e->col : item.column;
    if (usage == "COMP-1" || usage == "COMP-2") {
      if (e && !e->picture.empty())
        return Fail(e->pic_line, e->pic_col, (e->usage.empty() ? usage : e->usage_written) + " takes no PICTURE");
      item.kind = Kind::Float;
      item.usage = usage;
      item.length = usage == "COMP-1" ? 4 : 8;
      item.is_signed = true;
      return true;
    }
    if (!e || e->picture.empty())
      return Fail(line, col, "'" + item.name + "' has neither a PICTURE nor items under it");
    Pic pic;
    std::string why;
    if (!AnalyzePicture(e->picture, pic, why)) return Fail(e->pic_line, e->pic_col, why);
    item.digits = pic.digits;
    item.scale = pic.scale;
    item.is_signed = pic.is_signed;
    item.edited = pic.edited;
    item.blank_when_zero = e->blank_when_zero;
    // If the usage came from a group, this item has no USAGE clause to point at, so the error
    // shows the item itself.
    const int ul = e->usage.empty() ? line : e->usage_line;
    const int uc = e->usage.empty() ? col : e->usage_col;
    if (pic.kind == Kind::National) {
      if (!usage.empty() && usage != "DISPLAY" && usage != "NATIONAL")
        return Fail(ul, uc, "USAGE " + usage + " does not fit PIC N");
      item.kind = Kind::National;
      item.usage = "NATIONAL";
      // National characters take two bytes each, so N(10) is 20 bytes long.
      item.length = static_cast<std::uint32_t>(2 * pic.chars);
      return true;
    }
    if (usage == "NATIONAL")
      return Fail(ul, uc, "USAGE NATIONAL needs PIC N");
    if (!pic.numeric) {
      if (!usage.empty() && usage != "DISPLAY")
        return Fail(ul, uc, "USAGE " + UsageName(usage) + " does not fit PIC " + e->picture);
      item.kind = Kind::Text;
      item.usage = "DISPLAY";
      item.length = static_cast<std::uint32_t>(std::min<std::uint64_t>(pic.chars, kMaxRecord));
      return true;
    }
    if (usage.empty() || usage == "DISPLAY") {
      item.kind = Kind::Zoned;
      item.usage = "DISPLAY";
      // One byte for each digit. A sign adds a byte only when it is SEPARATE, so S9(5) is 5 bytes,
      // or 6 with a separate sign; V and P add nothing.
      item.length = static_cast<std::uint32_t>(pic.digits);
      item.sign = values::SignKind::Unsigned;
      if (pic.is_signed) {
        item.sign = values::SignKind::Trailing;
        // Without a SIGN clause here or on a group above, the sign is kept with the last digit.
        // The clause matters only when the picture has an S.
        if (sign) {
          const bool lead = sign->sign_pos == values::SignKind::Leading;
          if (sign->sign_separate) {
            item.sign = lead ? values::SignKind::LeadingSeparate : values::SignKind::TrailingSeparate;
            item.length += 1;
          } else {
            item.sign = lead ? values::SignKind::Leading : values::SignKind::Trailing;
          }
        }
      }
      return true;
    }
    // Only a SIGN on the item itself is an error. One passed down by a group is ignored here, so
    // such a group may mix DISPLAY with packed and binary items.
    if (e->has_sign)
      return Fail(e->sign_line, e->sign_col, "SIGN applies to DISPLAY numeric items only");
    if (usage == "PACKED") {
      item.kind = Kind::Packed;
      item.usage = "COMP-3";
      // Two digits to a byte, plus a half byte for the sign: 7 digits give 7 / 2 + 1 = 4 bytes,
      // and 8 digits give 5.
      item.length = static_cast<std::uint32_t>(pic.digits / 2 + 1);
      return true;
    }
    // BINARY or COMP-5.
    item.kind = Kind::Binary;
    item.usage = usage == "COMP-5" ? "COMP-5" : "COMP";
    item.length = BinaryBytes(pic.digits, opt.binary_size);
    return true;
  }

  // Turns the internal names PACKED and BINARY back into words a reader of the copybook knows;
  // only messages use it.
  static std::string UsageName(const std::string& u) {
    if (u == "PACKED") return "COMP-3";
    if (u == "BINARY") return "COMP";
    return u;
  }

  // REDEFINES: the target is the sibling just before, skipping the other
  // redefinitions of that same item.
  bool ResolveRedefines() {
    auto& it = items();
    for (std::size_t i = 0; i < it.size(); ++i) {
      if (entry_of[i] < 0) continue;
      const Entry& e = entries[entry_of[i]];
      if (e.redefines.empty() || it[i].parent < 0) continue;  // an 01 REDEFINES: a record of its own
      const auto& sib = it[it[i].parent].children;
      const auto me = std::find(sib.begin(), sib.end(), static_cast<int>(i));
      int target = -1;
      // Walks back from the item to the nearest sibling that is no redefinition itself. With A, B
      // REDEFINES A and C REDEFINES A, C skips B and finds A. Earlier siblings are already
      // resolved because the outer loop goes in source order.
      for (auto p = me; p != sib.begin();) {
        --p;
        if (it[*p].redefines >= 0) continue;
        target = *p;
        break;
      }
      if (target < 0 || Upper(it[target].name) != e.redefines || it[target].filler)
        return Fail(e.redef_line, e.redef_col,
                    "REDEFINES '" + e.redefines + "' must name the item just before it at level " +
                        std::to_string(e.level));
      // Skipped redefinitions must redefine the same item.
      for (auto p = me; p != sib.begin();) {
        --p;
        if (*p == target) break;
        if (it[*p].redefines != target)
          return Fail(e.redef_line, e.redef_col,
                      "REDEFINES '" + e.redefines + "' must name the item just before it at level " +
                          std::to_string(e.level));
      }
      if (it[target].occurs_max && false) {
      }
      it[i].redefines = target;
    }
    return true;
  }

  static std::uint32_t Alignment(const Item& item) {
    if (!item.sync) return 1;
    // SYNC has no effect on text, zoned and packed items. Otherwise the boundary follows the
    // length: 2, 4 or 8 bytes, and never more than 8.
    if (item.kind != Kind::Binary && item.kind != Kind::Float) return 1;
    const std::uint32_t n = item.length;
    if (n >= 8) return 8;
    if (n >= 4) return 4;
    if (n >= 2) return 2;
    return 1;
  }

  // Lays out item idx at cursor; returns the end (the whole table for
  // OCCURS); align receives the largest SYNC boundary inside.
  bool Lay(int idx, std::uint64_t cursor, std::uint64_t& end, std::uint32_t& align) {
    Item& item = items()[idx];
    std::uint64_t start = cursor;
    std::uint64_t elem = 0;
    align = 1;
    if (item.kind != Kind::Group) {
      align = Alignment(item);
      // Rounds up to the boundary: a 4-byte binary item with SYNC at cursor 5 starts at (5 + 3) /
      // 4 * 4 = 8, leaving three slack bytes. Boundaries count from the start of the record.
      start = (start + align - 1) / align * align;
      elem = (static_cast<std::uint64_t>(item.length) + align - 1) / align * align;
    } else {
      std::uint64_t cur = start;
      for (int c : item.children) {
        std::uint64_t e = 0;
        std::uint32_t a = 1;
        const Item& child = items()[c];
        // A redefinition starts where its target does, and the target already has its offset
        // because it comes earlier among the children.
        const std::uint64_t at = child.redefines >= 0 ? items()[child.redefines].offset : cur;
        if (!Lay(c, at, e, a)) return false;
        // The maximum is needed because a redefinition may end before its target does, or after
        // it; the next item follows the longer of the two.
        cur = std::max(cur, e);
        align = std::max(align, a);
        if (cur > kMaxRecord) return TooLong(item);
      }
      elem = cur - start;
      // Every element must keep the alignment of the first. A 4-byte SYNC item followed by PIC X
      // is 5 bytes, rounded up to 8, so that the elements lie at 0, 8 and 16.
      if (item.occurs_max) elem = (elem + align - 1) / align * align;
    }
    if (elem > kMaxRecord) return TooLong(item);
    item.offset = static_cast<std::uint32_t>(start);
    // From here on the length is that of one element, and the offset is that of the first element,
    // counted from the start of the record.
    item.length = static_cast<std::uint32_t>(elem);
    const std::uint64_t n = item.occurs_max ? item.occurs_max : 1;
    // elem is at most 2^30 and the count is below that, so the product fits in 64 bits and the
    // limit can be tested afterwards. A DEPENDING ON table gets room for its largest count.
    end = start + elem * n;
    if (end > kMaxRecord) return TooLong(item);
    return true;
  }

  bool TooLong(const Item& item) {
    return Fail(item.line, item.column, "the record grows past 1 GiB at '" + item.name + "'");
  }

  // Columns each item expands to, to bound the plan.
  bool CountColumns(int idx, std::uint64_t times, std::uint64_t& total) {
    const Item& item = items()[idx];
    // Nested tables multiply: a group OCCURS 10 that holds one single field and one OCCURS 5 gives
    // 10 + 50 = 60 columns. Testing t at each level keeps the next product far from overflow.
    const std::uint64_t t = times * (item.occurs_max ? item.occurs_max : 1);
    if (t > kMaxColumns) return TooMany(item);
    if (item.kind != Kind::Group) {
      total += t;
      if (total > kMaxColumns) return TooMany(item);
      return true;
    }
    for (int c : item.children)
      if (!CountColumns(c, t, total)) return false;
    return true;
  }
  bool TooMany(const Item& item) {
    return Fail(item.line, item.column,
                "the layout grows past " + std::to_string(kMaxColumns) + " fields at '" + item.name + "'");
  }

  // True when the item or a group around it redefines something or is itself redefined; both sides
  // share the same bytes.
  bool InRedefine(int idx) {
    auto& it = items();
    for (int i = idx; i >= 0; i = it[i].parent) {
      if (it[i].redefines >= 0) return true;
      // Item 0 is the root and has no parent, so it has no siblings to look through.
      if (i > 0) {
        const int p = it[i].parent;
        for (int s : it[p].children)
          if (it[s].redefines == i) return true;
      }
    }
    return false;
  }

  // OCCURS DEPENDING ON: the count is an earlier elementary numeric item,
  // not in a table; the table itself is in no other table and no REDEFINES.
  bool ResolveDepending() {
    auto& it = items();
    std::size_t tables = 0;
    for (std::size_t i = 0; i < it.size(); ++i) {
      if (entry_of[i] < 0) continue;
      const Entry& e = entries[entry_of[i]];
      if (e.depending.empty()) continue;
      for (int p = it[i].parent; p >= 0; p = it[p].parent)
        if (it[p].occurs_max)
          return Fail(e.occurs_line, e.occurs_col,
                      "OCCURS DEPENDING ON inside another table is not supported");
      if (InRedefine(static_cast<int>(i)))
        return Fail(e.occurs_line, e.occurs_col,
                    "OCCURS DEPENDING ON inside a REDEFINES is not supported");
      int found = -1;
      for (std::size_t j = 0; j < it.size(); ++j) {
        if (Upper(it[j].name) != e.depending[0] || it[j].filler) continue;
        // Qualifiers: each must name an ancestor, in order.
        std::size_t q = 1;
        // Groups between two qualifiers may be left out: CNT OF REC matches even if CNT lies in a
        // group HDR inside REC. The name counts only if all qualifiers were found on the way up.
        for (int p = it[j].parent; p >= 0 && q < e.depending.size(); p = it[p].parent)
          if (Upper(it[p].name) == e.depending[q]) ++q;
        if (q < e.depending.size()) continue;
        // The search goes through the whole record and doesn't stop at the first match, so that a
        // second one is reported and not silently ignored.
        if (found >= 0)
          return Fail(e.dep_line, e.dep_col, "DEPENDING ON '" + e.depending[0] + "' is ambiguous");
        found = static_cast<int>(j);
      }
      if (found < 0)
        return Fail(e.dep_line, e.dep_col, "DEPENDING ON '" + e.depending[0] + "': no such item");
      const Item& c = it[found];
      if (c.kind != Kind::Zoned && c.kind != Kind::Packed && c.kind != Kind::Binary)
        return Fail(e.dep_line, e.dep_col, "DEPENDING ON '" + e.depending[0] + "' is not a numeric item");
      for (int p = found; p >= 0; p = it[p].parent)
        if (it[p].occurs_max)
          return Fail(e.dep_line, e.dep_col, "DEPENDING ON '" + e.depending[0] + "' is in a table");
      // Both tests are needed: the count must come earlier in the source, and its last byte must
      // lie before the first byte of the table.
      if (found >= static_cast<int>(i) || c.offset + c.length > it[i].offset)
        return Fail(e.dep_line, e.dep_col,
                    "DEPENDING ON '" + e.depending[0] + "' must come before the table");
      it[i].depending_on = found;
      if (++tables > kMaxDependingTables)
        return Fail(e.occurs_line, e.occurs_col,
                    "more than " + std::to_string(kMaxDependingTables) +
                        " OCCURS DEPENDING ON tables in one record");
    }
    return true;
  }

  // The order matters. Resolve sets the kinds and lengths that Lay needs, ResolveRedefines sets
  // the targets where Lay starts redefinitions, and ResolveDepending compares the offsets that Lay
  // has set. CountColumns bounds the size of the expanded layout.
  bool Build() {
    if (!BuildTree()) return false;
    if (!Resolve(0, "", nullptr)) return false;
    if (!ResolveRedefines()) return false;
    std::uint64_t end = 0;
    std::uint32_t align = 1;
    if (!Lay(0, 0, end, align)) return false;
    std::uint64_t cols = 0;
    if (!CountColumns(0, 1, cols)) return false;
    if (!ResolveDepending()) return false;
    // The length with each table at its largest count. Lay has already made sure that it fits in
    // 32 bits.
    layout->record_length_ = static_cast<std::uint32_t>(end);
    return true;
  }
};

std::shared_ptr<const Layout> Layout::Parse(std::string_view text, const ParseOptions& options,
                                            Error& err) {
  // Clears what an earlier call may have left, so after a success err is empty.
  err = Error{};
  auto layout = std::make_shared<Layout>();
  LayoutBuilder b{options, err, {}, {}, layout.get()};
  Parser parser(text, options.source_format, err);
  // On any error the half-built layout is dropped and the caller gets a null pointer, with the
  // reason in err.
  if (!parser.Run(b.entries)) return nullptr;
  if (!b.Build()) return nullptr;
  return layout;
}

}  // namespace trolvane::copybook
