// The clause parser: one function per clause, each with its grammar above
// it ([ ] optional, | one of, ... repeated). A clause function is called
// with the clause's first word not yet taken, and leaves the next token at
// the start of the next clause or at the entry's period.

#include "copybook_clauses.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trolvane::copybook::detail {

namespace {

// Every USAGE word: what it lays out as, or Usage::None for one that is
// refused as not supported.
struct UsageWord {
  const char* word;
  Usage usage;
};
constexpr UsageWord kUsageWords[] = {
    {"DISPLAY", Usage::Display},
    {"COMP", Usage::Binary},
    {"COMPUTATIONAL", Usage::Binary},
    {"COMP-4", Usage::Binary},
    {"COMPUTATIONAL-4", Usage::Binary},
    {"BINARY", Usage::Binary},
    {"COMP-5", Usage::Comp5},
    {"COMPUTATIONAL-5", Usage::Comp5},
    {"COMP-3", Usage::Packed},
    {"COMPUTATIONAL-3", Usage::Packed},
    {"PACKED-DECIMAL", Usage::Packed},
    {"COMP-1", Usage::Comp1},
    {"COMPUTATIONAL-1", Usage::Comp1},
    {"COMP-2", Usage::Comp2},
    {"COMPUTATIONAL-2", Usage::Comp2},
    {"NATIONAL", Usage::National},
    {"COMP-0", Usage::Comp0},
    {"COMPUTATIONAL-0", Usage::Comp0},
    {"INDEX", Usage::None},
    {"POINTER", Usage::None},
    {"DISPLAY-1", Usage::None},
    {"COMP-6", Usage::None},
    {"COMP-X", Usage::None},
    {"COMPUTATIONAL-X", Usage::None},
    {"FUNCTION-POINTER", Usage::None},
    {"PROCEDURE-POINTER", Usage::None},
};

const UsageWord* FindUsage(const std::string& u) {
  for (const UsageWord& w : kUsageWords)
    if (u == w.word) return &w;
  return nullptr;
}

// A word that starts a usage clause without USAGE: a usage word, or one
// that looks like one (COMP-n, COMPUTATIONAL-n) and is refused as unknown.
bool StartsUsage(const std::string& u) {
  return FindUsage(u) || u.rfind("COMP-", 0) == 0 || u.rfind("COMPUTATIONAL-", 0) == 0;
}

bool IsNumber(const std::string& s) {
  return !s.empty() && s.size() <= 9 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Letters, digits, '-' and '_' (ASCII), at least one letter, no '-' at
// either end.
bool IsName(const std::string& s) {
  bool letter = false;
  for (char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) letter = true;
    else if (!(c >= '0' && c <= '9') && c != '-' && c != '_') return false;
  }
  return letter && s.front() != '-' && s.back() != '-';
}

// The longest data name any COBOL dialect allows.
constexpr std::size_t kMaxName = 63;

class ClauseParser {
 public:
  ClauseParser(const Tokens& toks, Error& err) : toks_(toks), err_(err) {}

  bool Run(std::vector<Entry>& entries) {
    while (Peek().type != Tok::End) {
      Entry e;
      bool keep = true;
      if (!ParseEntry(e, keep)) return false;
      if (keep) entries.push_back(std::move(e));
    }
    return true;
  }

 private:
  using ClauseFn = bool (ClauseParser::*)(Entry&, const Token&);
  struct Clause {
    const char* word;
    ClauseFn parse;
  };
  static const Clause kClauses[];

  const Tokens& toks_;
  Error& err_;
  std::size_t pos_ = 0;

  bool Fail(int line, int col, std::string msg) {
    err_.line = line;
    err_.column = col;
    err_.message = std::move(msg);
    return false;
  }
  static std::string Near(const Token& t) {
    if (t.type == Tok::End) return " at the end of the copybook";
    return " near " + Quoted(t.text);
  }
  bool Fail(const Token& t, const std::string& what, const std::string& after = "") {
    return Fail(t.line, t.col, what + Near(t) + after);
  }

  // A token that IsName accepted: refused when longer than kMaxName.
  bool NameFits(const Token& t) {
    if (t.text.size() <= kMaxName) return true;
    return Fail(t.line, t.col, "a name has at most " + std::to_string(kMaxName) + " characters, this one " +
                                   std::to_string(t.text.size()));
  }

  static const Clause* FindClause(const std::string& u) {
    for (const Clause* c = kClauses; c->word; ++c)
      if (u == c->word) return c;
    return nullptr;
  }
  // A word that is no data name here: a clause's first word, a usage, IS.
  static bool IsClauseWord(const std::string& u) { return FindClause(u) || FindUsage(u) || u == "IS"; }

  const Token& Peek(std::size_t k = 0) const { return toks_[std::min(pos_ + k, toks_.size() - 1)]; }
  const Token& Next() {
    const Token& t = Peek();
    if (pos_ < toks_.size() - 1) ++pos_;
    return t;
  }
  bool IsWord(const char* w, std::size_t k = 0) const {
    return Peek(k).type == Tok::Word && Peek(k).upper == w;
  }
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

  // entry: [EJECT | SKIP1 | SKIP2 | SKIP3 [.]]... level [name | FILLER] clause... .
  // Level 66 and 88 entries are read up to their period and not kept.
  bool ParseEntry(Entry& e, bool& keep) {
    while (IsWord("EJECT") || IsWord("SKIP1") || IsWord("SKIP2") || IsWord("SKIP3")) {
      Next();
      if (Peek().type == Tok::Period) Next();
    }
    if (Peek().type == Tok::End) {
      keep = false;
      return true;
    }
    const Token& lv = Next();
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
    if (nt.type == Tok::Word && !IsClauseWord(nt.upper)) {
      if (nt.upper == "FILLER") {
        e.filler = true;
        e.name = "FILLER";
      } else {
        if (!IsName(nt.text)) return Fail(nt, "bad data name");
        if (!NameFits(nt)) return false;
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

  bool ParseClause(Entry& e) {
    const Token& t = Peek();
    if (t.type != Tok::Word) return Fail(t, "clause expected");
    if (const Clause* c = FindClause(t.upper)) return (this->*c->parse)(e, t);
    if (StartsUsage(t.upper)) return UsageWordClause(e, t);
    // A level number first on its line: the entry before it lacks its period.
    if (pos_ > 0 && toks_[pos_ - 1].line < t.line && !t.text.empty() && t.text.size() <= 2 &&
        std::all_of(t.text.begin(), t.text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      const int level = std::stoi(t.text);
      if ((level >= 1 && level <= 49) || level == 66 || level == 77 || level == 88)
        return Fail(t, "unknown clause", ": the entry " + e.name + " on line " +
                                             std::to_string(toks_[pos_ - 1].line) + " lacks its period");
    }
    return Fail(t, "unknown clause");
  }

  // name [name]...
  bool ParseNames(const char* what) {
    if (Peek().type != Tok::Word || IsClauseWord(Peek().upper) || !IsName(Peek().text))
      return Fail(Peek(), std::string("name expected after ") + what);
    while (Peek().type == Tok::Word && !IsClauseWord(Peek().upper) && IsName(Peek().text))
      if (!NameFits(Next())) return false;
    return true;
  }

  bool ParseInteger(std::uint64_t& v, const char* what) {
    const Token& t = Peek();
    if (t.type != Tok::Word || !IsNumber(t.text))
      return Fail(t, std::string("whole number expected after ") + what);
    v = std::stoull(t.text);
    Next();
    return true;
  }

  // The usage word t: one of kUsageWords.
  bool SetUsage(Entry& e, const Token& t) {
    const UsageWord* w = FindUsage(t.upper);
    if (!w) return Fail(t, "usage expected");
    if (w->usage == Usage::None) return Fail(t, "USAGE " + t.upper + " is not supported");
    if (e.usage != Usage::None) return Fail(t, "USAGE given twice");
    e.usage = w->usage;
    e.usage_written = t.upper;
    e.usage_line = t.line;
    e.usage_col = t.col;
    return true;
  }

  // PIC | PICTURE [IS] picture-string
  bool PictureClause(Entry& e, const Token& t) {
    Next();
    Accept("IS");
    const Token& p = Peek();
    if (p.type != Tok::Word) return Fail(p, "picture string expected after " + t.upper);
    if (!e.picture.empty()) return Fail(t, "PICTURE given twice");
    e.picture = p.text;
    e.pic_line = p.line;
    e.pic_col = p.col;
    Next();
    return true;
  }

  // USAGE [IS] usage-word
  bool UsageClause(Entry& e, const Token&) {
    Next();
    Accept("IS");
    const Token& w = Peek();
    if (w.type != Tok::Word) return Fail(w, "usage expected after USAGE");
    if (!SetUsage(e, w)) return false;
    Next();
    return true;
  }

  // usage-word (USAGE left out)
  bool UsageWordClause(Entry& e, const Token& t) {
    if (!SetUsage(e, t)) return false;
    Next();
    return true;
  }

  // OCCURS n [TIMES] [DEPENDING [ON] name [OF | IN name]...]
  // OCCURS m TO n [TIMES] DEPENDING [ON] name [OF | IN name]...
  // (ASCENDING / DESCENDING KEY and INDEXED BY are clauses of their own.)
  bool OccursClause(Entry& e, const Token& t) {
    if (e.has_occurs) return Fail(t, "OCCURS given twice");
    Next();
    e.has_occurs = true;
    e.occurs_line = t.line;
    e.occurs_col = t.col;
    std::uint64_t a = 0, b = 0;
    const Token& nt = Peek();
    if (!ParseInteger(a, "OCCURS")) return false;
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
    if (e.occurs_max == 0) return Fail(nt, "a table must hold at least one element");
    Accept("TIMES");
    if (IsWord("DEPENDING")) {
      Next();
      Accept("ON");
      const Token& dt = Peek();
      if (dt.type != Tok::Word || IsClauseWord(dt.upper) || !IsName(dt.text))
        return Fail(dt, "name expected after DEPENDING ON");
      if (!NameFits(dt)) return false;
      e.dep_line = dt.line;
      e.dep_col = dt.col;
      e.depending.push_back(dt.upper);
      Next();
      while (IsWord("OF") || IsWord("IN")) {
        Next();
        const Token& qt = Peek();
        if (qt.type != Tok::Word || IsClauseWord(qt.upper) || !IsName(qt.text))
          return Fail(qt, "name expected after OF");
        if (!NameFits(qt)) return false;
        e.depending.push_back(qt.upper);
        Next();
      }
      // OCCURS n DEPENDING ON: from 0 to n elements.
      if (!ranged) e.occurs_min = 0;
    } else if (e.occurs_min != e.occurs_max) {
      return Fail(Peek(), "OCCURS m TO n needs DEPENDING ON");
    }
    return true;
  }

  // ASCENDING | DESCENDING [KEY] [IS] name [name]...
  bool KeyClause(Entry&, const Token&) {
    Next();
    Accept("KEY");
    Accept("IS");
    return ParseNames("KEY");
  }

  // INDEXED [BY] name [name]...
  bool IndexedClause(Entry&, const Token&) {
    Next();
    Accept("BY");
    return ParseNames("INDEXED BY");
  }

  // REDEFINES name
  bool RedefinesClause(Entry& e, const Token& t) {
    Next();
    const Token& r = Peek();
    if (r.type != Tok::Word || IsClauseWord(r.upper) || !IsName(r.text))
      return Fail(r, "name expected after REDEFINES");
    if (!NameFits(r)) return false;
    if (!e.redefines.empty()) return Fail(t, "REDEFINES given twice");
    e.redefines = r.upper;
    e.redef_line = r.line;
    e.redef_col = r.col;
    Next();
    return true;
  }

  // VALUE [IS] | VALUES [ARE] [ALL] literal   (the value is not kept)
  bool ValueClause(Entry&, const Token&) {
    Next();
    if (!Accept("IS")) Accept("ARE");
    Accept("ALL");
    const Token& v = Peek();
    if (v.type == Tok::Period || v.type == Tok::End) return Fail(v, "value expected after VALUE");
    if (v.type == Tok::Word && IsClauseWord(v.upper)) return Fail(v, "value expected after VALUE");
    Next();
    return true;
  }

  // [SIGN [IS]] LEADING | TRAILING [SEPARATE [CHARACTER]]
  bool SignClause(Entry& e, const Token& t) {
    if (e.has_sign) return Fail(t, "SIGN given twice");
    Next();
    e.sign_line = t.line;
    e.sign_col = t.col;
    std::string w = t.upper;
    if (t.upper == "SIGN") {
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

  // SYNC | SYNCHRONIZED [LEFT | RIGHT]
  bool SyncClause(Entry& e, const Token&) {
    Next();
    e.sync = true;
    if (!Accept("LEFT")) Accept("RIGHT");
    return true;
  }

  // JUST | JUSTIFIED [RIGHT]   (no effect on the layout)
  bool JustifiedClause(Entry&, const Token&) {
    Next();
    Accept("RIGHT");
    return true;
  }

  // BLANK [WHEN] ZERO | ZEROS | ZEROES
  bool BlankClause(Entry& e, const Token&) {
    Next();
    Accept("WHEN");
    if (!Accept("ZERO") && !Accept("ZEROS") && !Accept("ZEROES"))
      return Fail(Peek(), "ZERO expected after BLANK WHEN");
    e.blank_when_zero = true;
    return true;
  }

  // GLOBAL | EXTERNAL   (no effect on the layout)
  bool ScopeClause(Entry&, const Token&) {
    Next();
    return true;
  }

  // RENAMES: only in a level 66 entry, which is skipped whole.
  bool RenamesClause(Entry&, const Token& t) { return Fail(t, "RENAMES belongs to a level 66 entry"); }
};

const ClauseParser::Clause ClauseParser::kClauses[] = {
    {"PIC", &ClauseParser::PictureClause},
    {"PICTURE", &ClauseParser::PictureClause},
    {"USAGE", &ClauseParser::UsageClause},
    {"OCCURS", &ClauseParser::OccursClause},
    {"ASCENDING", &ClauseParser::KeyClause},
    {"DESCENDING", &ClauseParser::KeyClause},
    {"INDEXED", &ClauseParser::IndexedClause},
    {"REDEFINES", &ClauseParser::RedefinesClause},
    {"VALUE", &ClauseParser::ValueClause},
    {"VALUES", &ClauseParser::ValueClause},
    {"SIGN", &ClauseParser::SignClause},
    {"LEADING", &ClauseParser::SignClause},
    {"TRAILING", &ClauseParser::SignClause},
    {"SYNC", &ClauseParser::SyncClause},
    {"SYNCHRONIZED", &ClauseParser::SyncClause},
    {"JUST", &ClauseParser::JustifiedClause},
    {"JUSTIFIED", &ClauseParser::JustifiedClause},
    {"BLANK", &ClauseParser::BlankClause},
    {"GLOBAL", &ClauseParser::ScopeClause},
    {"EXTERNAL", &ClauseParser::ScopeClause},
    {"RENAMES", &ClauseParser::RenamesClause},
    {nullptr, nullptr},
};

}  // namespace

const char* UsageKey(Usage u) {
  switch (u) {
    case Usage::None: return "";
    case Usage::Display: return "DISPLAY";
    case Usage::Binary: return "BINARY";
    case Usage::Comp5: return "COMP-5";
    case Usage::Packed: return "PACKED";
    case Usage::Comp1: return "COMP-1";
    case Usage::Comp2: return "COMP-2";
    case Usage::National: return "NATIONAL";
    case Usage::Comp0: return "COMP-0";
  }
  return "";
}

bool ParseEntries(const Tokens& tokens, std::vector<Entry>& entries, Error& err) {
  return ClauseParser(tokens, err).Run(entries);
}

}  // namespace trolvane::copybook::detail
