// The draft copybook's text: a header of comments (how the record length
// was found, what the draft cannot know, the command that decodes the file
// with it), then one 05 item a field with its evidence and samples, in
// fixed format (comments from column 7, code in columns 8-72).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "trolvane/guess.h"

namespace trolvane::guess {

using values::SignKind;

std::string FieldName(const Field& f) {
  if (f.kind == Kind::Filler) return "FILLER";
  char buf[32];
  std::snprintf(buf, sizeof buf, "FLD-%04u", f.offset + 1);
  return buf;
}

namespace {

std::string Picture(const Field& f) {
  char buf[64];
  switch (f.kind) {
    case Kind::Text:
    case Kind::Constant:
    case Kind::Filler:
      std::snprintf(buf, sizeof buf, "PIC X(%u)", f.length);
      return buf;
    case Kind::Zoned:
      std::snprintf(buf, sizeof buf, "PIC %s9(%d)", f.is_signed ? "S" : "", f.digits);
      return std::string(buf) + (f.sign == SignKind::Leading ? " SIGN LEADING" : "");
    case Kind::Packed:
      std::snprintf(buf, sizeof buf, "PIC %s9(%d) COMP-3", f.is_signed ? "S" : "", f.digits);
      return buf;
    case Kind::Binary:
      std::snprintf(buf, sizeof buf, "PIC %s9(%d) COMP", f.is_signed ? "S" : "", f.digits);
      return buf;
    case Kind::Float:
      return f.length == 4 ? "COMP-1" : "COMP-2";
  }
  return "PIC X";
}

const char* KindName(const Field& f) {
  switch (f.kind) {
    case Kind::Text: return "text";
    case Kind::Constant: return "constant";
    case Kind::Zoned: return "zoned";
    case Kind::Packed: return "packed";
    case Kind::Binary: return "binary";
    case Kind::Float: return f.float_format == values::FloatFormat::Hfp ? "float (hex)" : "float (IEEE)";
    case Kind::Filler: return "filler";
  }
  return "";
}

// Comment lines of at most 72 columns: "      * " then the text, wrapped.
void Comment(std::string& out, const std::string& text) {
  constexpr std::size_t width = 72 - 8;
  std::size_t at = 0;
  do {
    std::size_t n = std::min(width, text.size() - at);
    if (at + n < text.size()) {
      const std::size_t sp = text.rfind(' ', at + n);
      if (sp != std::string::npos && sp > at) n = sp - at;
    }
    out += "      * ";
    out.append(text, at, n);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += '\n';
    at += n;
    while (at < text.size() && text[at] == ' ') ++at;
  } while (at < text.size());
}

// The length of the UTF-8 character at s[i], or 0 when the bytes there are
// not one, or are one that does not show: a control character (C0, DEL,
// C1), a line or paragraph separator, an invisible format character.
std::size_t Printable(std::string_view s, std::size_t i) {
  const unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x20 || b == 0x7F) return 0;
  if (b < 0x80) return 1;
  const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || b > 0xF4 || i + n > s.size()) return 0;
  char32_t u = b & (0x3F >> (n - 1));
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    u = (u << 6) | (c & 0x3F);
  }
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (u < kLeast[n] || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) return 0;  // overlong, surrogate
  if (u <= 0x9F || u == 0xAD || (u >= 0x200B && u <= 0x200F) || (u >= 0x2028 && u <= 0x202E) ||
      (u >= 0x2060 && u <= 0x206F) || u == 0xFEFF)
    return 0;
  return n;
}

bool AllPrintable(std::string_view s) {
  for (std::size_t i = 0, n; i < s.size(); i += n)
    if ((n = Printable(s, i)) == 0) return false;
  return true;
}

// A word of a shell command line for s: as it is when it holds only safe
// characters; in single quotes when it holds other printable ones; else
// in $'...' with each byte that does not show escaped (\n, \xHH).
std::string ShellWord(std::string_view s) {
  bool plain = !s.empty();
  for (char ch : s) plain = plain && (std::isalnum(static_cast<unsigned char>(ch)) || std::strchr("-_./=:+,", ch));
  if (plain) return std::string(s);
  std::string q;
  if (AllPrintable(s)) {
    q = "'";
    for (char ch : s) {
      if (ch == '\'') q += "'\\''";
      else q += ch;
    }
    return q + "'";
  }
  q = "$'";
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = Printable(s, i);
    if (n == 0) {
      const unsigned char b = static_cast<unsigned char>(s[i++]);
      if (b == '\n') q += "\\n";
      else if (b == '\t') q += "\\t";
      else if (b == '\r') q += "\\r";
      else {
        static const char* d = "0123456789ABCDEF";
        q += "\\x";
        q += d[b >> 4];
        q += d[b & 15];
      }
      continue;
    }
    if (s[i] == '\'' || s[i] == '\\') q += '\\';
    q.append(s, i, n);
    i += n;
  }
  return q + "'";
}

// A name in a comment: as it is when every character shows, else as the
// shell word for it (a newline in a comment would end the comment).
std::string Shown(std::string_view s) { return AllPrintable(s) ? std::string(s) : ShellWord(s); }

// The command line's words, in comment lines of at most 72 columns joined
// by backslashes. A word too long for a line is cut into pieces, each
// quoted by itself, a backslash ending each line but the last: the shell
// joins them into one word once columns 1-7 are taken off.
void CommandLines(std::string& out, const std::vector<std::string>& words) {
  constexpr std::size_t kEnd = 72;
  std::string line = "      *   ";
  for (const std::string& w : words) {
    const std::string q = ShellWord(w);
    if (line.size() > 12 && line.size() + 1 + q.size() + 2 > kEnd) {
      out += line + " \\\n";
      line = "      *     ";
    }
    line += ' ';
    if (line.size() + q.size() <= kEnd) {
      line += q;
      continue;
    }
    std::string_view rest = w;
    while (line.size() + ShellWord(rest).size() > kEnd) {
      std::size_t n = 0;  // the longest piece that fits, whole characters
      for (std::size_t k = 1; k <= rest.size(); ++k) {
        if (k < rest.size() && (static_cast<unsigned char>(rest[k]) & 0xC0) == 0x80) continue;
        if (line.size() + ShellWord(rest.substr(0, k)).size() + 1 > kEnd) break;
        n = k;
      }
      if (n == 0) n = 1;
      out += line + ShellWord(rest.substr(0, n)) + "\\\n";
      rest.remove_prefix(n);
      line = "      *";
    }
    line += ShellWord(rest);
  }
  out += line + "\n";
}

}  // namespace

std::string CopybookText(const Result& r, const TextOptions& o) {
  std::string out;
  char buf[256];
  Comment(out, "Draft layout guessed from the data of " + Shown(o.data_name) + " by trolvane-copybook --guess.");
  if (r.format == RecordFormat::Fixed)
    Comment(out, "Record length " + std::to_string(r.record_length) + ": " + r.length_evidence + ".");
  else
    Comment(out, "Records: " + r.length_evidence + ".");
  std::snprintf(buf, sizeof buf, "%llu records looked at.", static_cast<unsigned long long>(r.records_sampled));
  Comment(out, buf);
  Comment(out, "A decimal scale is not in the data: every number here is whole. Put the V "
               "(S9(5)V99) where the documentation places the decimal point. Names are FLD- and "
               "the field's first byte (from 1); each field's comment gives its kind, the "
               "confidence (0 to 1) and sample values read with that type.");
  Comment(out, "Decode the file with this draft:");
  std::vector<std::string> cmd = {"trolvane-copybook", "--record-format"};
  cmd.push_back(r.format == RecordFormat::Fixed ? "F" : r.format == RecordFormat::Blocked ? "VB" : "V");
  if (r.format == RecordFormat::Fixed) {
    cmd.push_back("--record-length");
    cmd.push_back(std::to_string(r.record_length));
  }
  cmd.insert(cmd.end(), {"--encoding", o.encoding, "--float"});
  cmd.push_back(r.float_format == values::FloatFormat::Hfp ? "hfp" : "ieee");
  if (o.copybook_name.starts_with('-') || o.data_name.starts_with('-')) cmd.push_back("--");  // not options
  cmd.insert(cmd.end(), {o.copybook_name, o.data_name});
  CommandLines(out, cmd);
  out += "       01  " + o.record_name + ".\n";
  for (const Field& f : r.fields) {
    std::snprintf(buf, sizeof buf, "%s, %u byte%s at %u, confidence %.2f: %s.", KindName(f), f.length,
                  f.length == 1 ? "" : "s", f.offset + 1, f.confidence, f.evidence.c_str());
    std::string c = buf;
    if (!f.samples.empty()) {
      c += " E.g.";
      for (const std::string& s : f.samples) c += " " + s;
    }
    if (c.size() > 3 * 64) c.resize(3 * 64);
    Comment(out, c);
    std::string line = "           05  " + FieldName(f);
    const std::string pic = Picture(f);
    while (line.size() < 32) line += ' ';
    if (line.size() + 1 + pic.size() + 1 > 72) {
      out += line + "\n";
      line = "               ";
    }
    line += " " + pic + ".";
    out += line + "\n";
  }
  return out;
}

}  // namespace trolvane::guess
