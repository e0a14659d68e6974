// The copybook lexer: source lines to one character stream (comments,
// sequence and identification areas, continuation lines resolved), the
// stream to words, literals and periods.

#include "copybook_lexer.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trolvane::copybook::detail {

std::string Upper(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

std::string Shown(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string r;
  bool in_hex = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char u = static_cast<unsigned char>(s[i]);
    const bool printable = u >= 0x20 && u <= 0x7E;
    if (printable == in_hex) {
      if (in_hex) r += "' ";
      else if (i > 0) r += ' ';
      if (!printable) r += "X'";
      in_hex = !printable;
    }
    if (printable) {
      r += static_cast<char>(u);
    } else {
      r += hex[u >> 4];
      r += hex[u & 15];
    }
  }
  if (in_hex) r += '\'';
  return r;
}

std::string Quoted(std::string_view s) {
  std::string cut(s.substr(0, kMaxShown));
  if (s.size() > kMaxShown) cut += "...";
  std::string r;
  bool in_text = false;
  for (std::size_t i = 0; i < cut.size(); ++i) {
    const unsigned char u = static_cast<unsigned char>(cut[i]);
    const bool printable = u >= 0x20 && u <= 0x7E;
    if (printable && !in_text) {
      if (i > 0) r += ' ';
      r += '\'';
      in_text = true;
    } else if (!printable && in_text) {
      r += "' ";
      in_text = false;
    }
    if (printable) {
      r += static_cast<char>(u);
    } else {
      std::size_t j = i;
      while (j < cut.size() && !(static_cast<unsigned char>(cut[j]) >= 0x20 && static_cast<unsigned char>(cut[j]) <= 0x7E))
        ++j;
      r += Shown(std::string_view(cut).substr(i, j - i));
      i = j - 1;
    }
  }
  if (in_text) r += '\'';
  return r;
}

namespace {

struct SrcChar {
  char c;
  int line, col;
};

// The text's lines one at a time, tabs expanded to the next multiple of 8
// columns, CR before LF dropped. Only the current line is held.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  bool Next(std::vector<SrcChar>& chars) {
    chars.clear();
    if (pos_ >= text_.size()) return false;
    int col = 1;
    for (; pos_ < text_.size(); ++pos_) {
      const char c = text_[pos_];
      if (c == '\n') {
        ++pos_;
        break;
      }
      if (c == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') continue;
      if (c == '\t') {
        const int next = ((col - 1) / 8 + 1) * 8 + 1;
        while (col < next) chars.push_back({' ', line_, col++});
      } else {
        chars.push_back({c, line_, col++});
      }
    }
    ++line_;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

// A blank, or a control byte (taken as one outside literals). Lines hold
// no '\n'; the stream's line ends are told apart by the callers.
bool IsBlank(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return (u <= 0x20 && c != '\n') || u == 0x7F;
}

// The first position of ch from `from` that is not blank, ch.size() if none.
std::size_t FirstNonBlank(const std::vector<SrcChar>& ch, std::size_t from, std::size_t end) {
  while (from < end && IsBlank(ch[from].c)) ++from;
  return from;
}

// Whether a line of code (not a comment) has code in columns 1-6, as a
// free-format line has and a fixed-format one never: two words there, a
// level number (one or two digits, then a blank), or a word that runs on
// into column 7 (unless it is all digits: a sequence number, then the text
// one column to the left). What else stands there (nothing, a sequence
// number, a change mark such as V5) fits either.
bool CodeInSequenceArea(const std::vector<SrcChar>& ch) {
  const std::size_t n = std::min<std::size_t>(6, ch.size());
  std::size_t first = FirstNonBlank(ch, 0, n);
  if (first == n) return false;
  std::size_t end = first;
  while (end < ch.size() && !IsBlank(ch[end].c)) ++end;
  if (end < n && FirstNonBlank(ch, end, n) < n) return true;  // a second word
  // Digits filling the area up to column 6 are a sequence number, whatever
  // column 7 then holds (an indicator such as '*', or text moved left).
  const bool digits = std::all_of(ch.begin() + static_cast<std::ptrdiff_t>(first),
                                  ch.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(end, 6)),
                                  [](const SrcChar& s) { return s.c >= '0' && s.c <= '9'; });
  if (end > 6) return !digits;
  return end - first <= 2 && digits;
}

}  // namespace

SourceFormat DetectFormat(std::string_view text) {
  LineReader lines(text);
  std::vector<SrcChar> ch;
  while (lines.Next(ch)) {
    const std::size_t first = FirstNonBlank(ch, 0, ch.size());
    if (first == ch.size() || ch[first].c == '*' || ch[first].c == '/') continue;  // blank or a comment
    if (CodeInSequenceArea(ch)) return SourceFormat::Free;
  }
  return SourceFormat::Fixed;
}

namespace {

class Lexer {
 public:
  Lexer(std::string_view text, SourceFormat fmt, Error& err) : text_(text), fmt_(fmt), err_(err) {}

  bool Run(Tokens& toks) {
    if (!BuildStream()) return false;
    const auto& s = stream_;
    std::size_t i = 0;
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
      if (c == '.' && sep_after(i + 1)) {
        toks.push_back({Tok::Period, ".", ".", s[i].line, s[i].col});
        ++i;
        continue;
      }
      Token t{Tok::Word, "", "", s[i].line, s[i].col};
      if (c == '"' || c == '\'') {
        if (!Literal(i, t)) return false;
        toks.push_back(std::move(t));
        continue;
      }
      while (i < s.size()) {
        const char d = s[i].c;
        if (d == '\n' || IsBlank(d)) break;
        if ((d == '.' || d == ',' || d == ';') && sep_after(i + 1)) break;
        if (d == '"' || d == '\'') {
          // X"..", N"..", Z"..", B"..", G"..", NX"..", BX"..": a literal with a prefix.
          const std::string u = Upper(t.text);
          if (u == "X" || u == "N" || u == "Z" || u == "B" || u == "G" || u == "NX" || u == "BX") {
            if (!Literal(i, t)) return false;
            t.text = u + t.text;
          }
          break;
        }
        t.text += d;
        ++i;
      }
      t.upper = Upper(t.text);
      toks.push_back(std::move(t));
    }
    const int line = s.empty() ? 1 : s.back().line;
    const int col = s.empty() ? 1 : s.back().col;
    toks.push_back({Tok::End, "", "", line, col});
    return true;
  }

 private:
  std::string_view text_;
  SourceFormat fmt_;
  Error& err_;
  std::vector<SrcChar> stream_;

  bool Fail(int line, int col, std::string msg) {
    err_.line = line;
    err_.column = col;
    err_.message = std::move(msg);
    return false;
  }

  // Source to a character stream: comments, sequence area and continuation
  // lines resolved; '\n' between lines.
  bool BuildStream() {
    const bool fixed = (fmt_ == SourceFormat::Auto ? DetectFormat(text_) : fmt_) == SourceFormat::Fixed;
    bool in_lit = false;
    char quote = 0;
    int last_line = 0;
    LineReader lines(text_);
    std::vector<SrcChar> ch;
    while (lines.Next(ch)) {
      std::size_t begin = 0, end = ch.size();
      bool cont = false;
      if (fixed) {
        // Columns 1-6 and 73 on are not read. Column 7: a comment, debug
        // or continuation indicator, a blank, or else the text's first
        // character (a copybook written one column to the left).
        if (ch.size() <= 6) continue;
        const char ind = ch[6].c;
        if (ind == '*' || ind == '/' || ind == 'D' || ind == 'd') continue;
        if (ind == '-') cont = true;
        begin = ind == '-' || IsBlank(ind) ? 7 : 6;
        end = std::min<std::size_t>(ch.size(), 72);
      }
      const std::size_t first = FirstNonBlank(ch, begin, end);
      if (first == end && !cont) continue;
      // A line that starts with '*' is a comment wherever the star stands
      // (in the sequence area too); in free format one that starts with '/'
      // too (copybooks whose sequence area was cut off).
      const std::size_t lead = FirstNonBlank(ch, 0, ch.size());
      if (!cont && !in_lit &&
          (ch[lead].c == '*' || (first < end && (ch[first].c == '*' || (!fixed && ch[first].c == '/')))))
        continue;
      if (cont) {
        if (last_line == 0)
          return Fail(ch[6].line, ch[6].col, "continuation line with nothing to continue");
        if (first == end) continue;
        if (!stream_.empty() && stream_.back().c == '\n') stream_.pop_back();
        if (in_lit) {
          if (ch[first].c != '"' && ch[first].c != '\'')
            return Fail(ch[first].line, ch[first].col,
                        "a continued literal must go on after a quote");
          // The literal's text runs on to column 72 of the line before.
          begin = first + 1;
        } else {
          while (!stream_.empty() && IsBlank(stream_.back().c)) stream_.pop_back();
          begin = first;
        }
      }
      int line_no = ch.empty() ? 0 : ch[0].line;
      for (std::size_t i = begin; i < end; ++i) {
        const char c = ch[i].c;
        if (!in_lit && c == '*' && i + 1 < end && ch[i + 1].c == '>') break;
        if (in_lit) {
          if (c == quote) in_lit = false;
        } else if (c == '"' || c == '\'') {
          in_lit = true;
          quote = c;
        }
        stream_.push_back(ch[i]);
      }
      // An open literal may go on in a continuation line (fixed format);
      // its text keeps the blanks up to column 72.
      stream_.push_back({'\n', line_no, static_cast<int>(end) + 1});
      last_line = line_no;
    }
    return true;
  }

  // A literal from its opening quote at stream_[i]; a doubled quote stands
  // for one. t becomes the literal, as written.
  bool Literal(std::size_t& i, Token& t) {
    const auto& s = stream_;
    const char q = s[i].c;
    const int line = s[i].line, col = s[i].col;
    std::string text(1, q);
    ++i;
    for (;;) {
      if (i >= s.size() || s[i].c == '\n')
        return Fail(line, col, "unclosed literal " + Shown(text.substr(0, 20)));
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
};

}  // namespace

bool Lex(std::string_view text, SourceFormat format, Tokens& tokens, Error& err) {
  return Lexer(text, format, err).Run(tokens);
}

}  // namespace trolvane::copybook::detail
