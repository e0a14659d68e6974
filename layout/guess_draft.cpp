// The draft copybook's text: a header of comments (how the record length
// was found, what the draft cannot know, the command that decodes the file
// with it), then one 05 item a field with its evidence and samples, in
// fixed format (comments from column 7, code in columns 8-72).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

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

std::string Quote(const std::string& s) {  // a word of a command line
  bool plain = !s.empty();
  for (char ch : s) plain = plain && (std::isalnum(static_cast<unsigned char>(ch)) || std::strchr("-_./=:+,", ch));
  if (plain) return s;
  std::string q = "'";
  for (char ch : s) {
    if (ch == '\'') q += "'\\''";
    else q += ch;
  }
  return q + "'";
}

}  // namespace

std::string CopybookText(const Result& r, const TextOptions& o) {
  std::string out;
  char buf[256];
  Comment(out, "Draft layout guessed from the data of " + o.data_name + " by trolvane-copybook --guess.");
  if (o.format == RecordFormat::Fixed) {
    std::snprintf(buf, sizeof buf, "Record length %u: %s.", r.record_length, r.length_evidence.c_str());
  } else {
    std::snprintf(buf, sizeof buf, "Records: %s.", r.length_evidence.c_str());
  }
  Comment(out, buf);
  std::snprintf(buf, sizeof buf, "%llu records looked at.", static_cast<unsigned long long>(r.records_sampled));
  Comment(out, buf);
  Comment(out, "A decimal scale is not in the data: every number here is whole. Put the V "
               "(S9(5)V99) where the documentation places the decimal point. Names are FLD- and "
               "the field's first byte (from 1); each field's comment gives its kind, the "
               "confidence (0 to 1) and sample values read with that type.");
  Comment(out, "Decode the file with this draft:");
  std::string cmd = "trolvane-copybook --record-format ";
  cmd += o.format == RecordFormat::Fixed ? "F" : "V";
  if (o.format == RecordFormat::Fixed) cmd += " --record-length " + std::to_string(r.record_length);
  cmd += " --encoding " + Quote(o.encoding);
  cmd += r.float_format == values::FloatFormat::Hfp ? " --float hfp" : " --float ieee";
  cmd += " " + Quote(o.copybook_name) + " " + Quote(o.data_name);
  // Shell lines of at most 72 columns, joined by backslashes; a word too
  // long for one line is cut (the copybook must keep its columns).
  {
    std::string line = "      *   ";
    std::size_t at = 0;
    while (at < cmd.size()) {
      std::size_t sp = cmd.find(' ', at);
      if (sp == std::string::npos) sp = cmd.size();
      std::string word = cmd.substr(at, sp - at);
      at = sp + 1;
      if (line.size() > 12 && line.size() + 1 + word.size() + 2 > 72) {
        out += line + " \\\n";
        line = "      *     ";
      }
      while (line.size() + 1 + word.size() > 72) {
        const std::size_t room = 72 - line.size() - 1;
        out += line + " " + word.substr(0, room) + "\n";
        word.erase(0, room);
        line = "      *     ";
      }
      line += " " + word;
    }
    out += line + "\n";
  }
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
