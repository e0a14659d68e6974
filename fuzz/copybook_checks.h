// Checks shared by the copybook and record fuzz targets: one record decoded
// by a layout into CSV, JSON lines and events, and every output held to
// what it must be whatever the bytes:
//   - each line ends in its only line feed outside quotes, and fits in
//     max_line_length();
//   - the CSV line parses (RFC 4180) into exactly one field per column;
//   - the JSON line is one valid JSON value (strict numbers, escaped
//     strings, valid UTF-8);
//   - Visit's events nest, and its values are the CSV fields column by
//     column (a null or absent value: an empty field);
//   - the CSV, JSON and Visit reports agree and name only real columns;
//   - without OCCURS DEPENDING ON, each CSV field is its column (from
//     Layout::Columns) formatted on its own by the value formatters;
//   - the length the counts give the record is at most the layout's, and
//     (without REDEFINES) the record cut to it decodes to the same line.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trolvane/copybook.h"
#include "trolvane/detail/copybook.h"

namespace copybook_fuzz {

using namespace trolvane::copybook;

[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "copybook fuzz: %s\n", what);
  std::abort();
}

inline void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// A strict JSON reader: only checks.
class Json {
 public:
  explicit Json(std::string_view s) : s_(s) {}
  bool Valid() {
    if (!Value(0)) return false;
    return i_ == s_.size();
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  bool Eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool Digits() {
    const std::size_t b = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > b;
  }
  bool Number() {
    Eat('-');
    if (Eat('0')) {
      if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') return false;
    } else if (!Digits()) {
      return false;
    }
    if (Eat('.') && !Digits()) return false;
    if (Eat('e') || Eat('E')) {
      if (!Eat('+')) Eat('-');
      if (!Digits()) return false;
    }
    return true;
  }
  bool String() {
    if (!Eat('"')) return false;
    while (i_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) return false;
        const char e = s_[i_++];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k, ++i_)
            if (i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_]))) return false;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
        continue;
      }
      if (c < 0x80) {
        ++i_;
        continue;
      }
      // UTF-8: a lead byte and its continuation bytes, no overlong forms.
      int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : -1;
      if (n < 0 || c > 0xF4) return false;
      ++i_;
      for (int k = 0; k < n; ++k, ++i_)
        if (i_ >= s_.size() || (static_cast<unsigned char>(s_[i_]) & 0xC0) != 0x80) return false;
    }
    return false;
  }
  bool Value(int depth) {
    if (depth > 200 || i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '{') {
      ++i_;
      if (Eat('}')) return true;
      do {
        if (!String() || !Eat(':') || !Value(depth + 1)) return false;
      } while (Eat(','));
      return Eat('}');
    }
    if (c == '[') {
      ++i_;
      if (Eat(']')) return true;
      do {
        if (!Value(depth + 1)) return false;
      } while (Eat(','));
      return Eat(']');
    }
    if (c == '"') return String();
    if (s_.substr(i_, 4) == "null") {
      i_ += 4;
      return true;
    }
    return Number();
  }
};

// Splits one CSV line (without its line feed) into fields; false when it
// is not RFC 4180.
inline bool SplitCsv(std::string_view line, char sep, std::vector<std::string>& fields) {
  fields.clear();
  std::size_t i = 0;
  for (;;) {
    std::string f;
    if (i < line.size() && line[i] == '"') {
      ++i;
      for (;;) {
        if (i >= line.size()) return false;
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            f += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        f += line[i++];
      }
      if (i < line.size() && line[i] != sep) return false;
    } else {
      while (i < line.size() && line[i] != sep) {
        if (line[i] == '"' || line[i] == '\n' || line[i] == '\r') return false;
        f += line[i++];
      }
    }
    fields.push_back(std::move(f));
    if (i >= line.size()) return true;
    ++i;  // the separator
  }
}

class Collect : public Visitor {
 public:
  explicit Collect(std::size_t columns) : values(columns), seen(columns, false) {}
  std::vector<std::string> values;
  std::vector<bool> seen;
  int depth = 0;
  std::vector<char> open;
  void BeginGroup(std::string_view) override { open.push_back('{'); }
  void EndGroup() override {
    Check(!open.empty() && open.back() == '{', "Visit: EndGroup without its BeginGroup");
    open.pop_back();
  }
  void BeginArray(std::string_view) override { open.push_back('['); }
  void EndArray() override {
    Check(!open.empty() && open.back() == '[', "Visit: EndArray without its BeginArray");
    open.pop_back();
  }
  void Value(std::string_view, std::size_t column, Kind kind, std::string_view text, bool null) override {
    if (kind == Kind::Group) {
      Check(null, "Visit: a table's value that is not null");
      return;
    }
    Check(column < values.size(), "Visit: column out of range");
    Check(!seen[column], "Visit: a column twice");
    seen[column] = true;
    if (!null) values[column] = std::string(text);
  }
};

inline void CheckReport(const RecordReport& r, std::size_t columns) {
  Check(r.named <= static_cast<std::uint32_t>(RecordReport::kMaxNamed), "report: too many named");
  Check(r.named <= r.invalid, "report: more named than invalid");
  for (std::uint32_t i = 0; i < r.named; ++i) Check(r.first_invalid[i] < columns || columns == 0, "report: no such column");
}

inline bool SameReport(const RecordReport& a, const RecordReport& b) {
  if (a.invalid != b.invalid || a.named != b.named || a.short_record != b.short_record ||
      a.invalid_zoned != b.invalid_zoned || a.lenient_would_read != b.lenient_would_read)
    return false;
  for (std::uint32_t i = 0; i < a.named; ++i)
    if (a.first_invalid[i] != b.first_invalid[i]) return false;
  return true;
}

// Decodes rec with layout under options picked by the bits of opt.
inline void CheckRecord(const std::shared_ptr<const Layout>& layout, const std::uint8_t* rec,
                        std::size_t size, std::uint8_t opt) {
  static const char* const pages[] = {"cp037", "ascii", "cp1047", "cp273"};
  DecodeOptions o;
  o.codepage = trolvane::values::FindCodePage(pages[opt & 3]);
  Check(o.codepage != nullptr, "code page missing");
  o.float_format = (opt & 4) ? trolvane::values::FloatFormat::Ieee : trolvane::values::FloatFormat::Hfp;
  o.trim = (opt & 8) ? trolvane::values::Trim::None
                     : (opt & 16) ? trolvane::values::Trim::Both : trolvane::values::Trim::Right;
  o.fillers = (opt & 32) != 0;
  o.separator = (opt & 64) ? ';' : ',';
  if (opt & 128) {  // the other value of each of the other options
    o.edited = EditedAs::Text;
    o.numbers = Numbers::Lenient;
    o.controls = (opt & 16) ? trolvane::values::Controls::Drop : trolvane::values::Controls::Blank;
    o.comp5 = Comp5Order::Little;
    o.decimal_point = (opt & 2) ? DecimalPoint::Comma : DecimalPoint::Period;
  } else {
    o.decimal_point = (opt & 2) ? DecimalPoint::Comma : DecimalPoint::Period;
  }
  const std::span<const std::uint8_t> record(rec, size);

  o.format = Format::Csv;
  const Decoder csv(layout, o);
  const std::size_t ncol = csv.columns().size();
  std::string out = "prefix";
  const RecordReport rc = csv.Write(record, out);
  Check(out.compare(0, 6, "prefix") == 0, "CSV: what was in the buffer changed");
  Check(out.size() - 6 <= csv.max_line_length(), "CSV: line longer than max_line_length");
  Check(out.back() == '\n', "CSV: line without its line feed");
  std::vector<std::string> fields;
  const std::string_view line(out.data() + 6, out.size() - 7);
  Check(SplitCsv(line, o.separator, fields), "CSV: not RFC 4180");
  if (ncol == 0) Check(line.empty(), "CSV: a field without a column");
  else Check(fields.size() == ncol, "CSV: field count differs from the columns");
  CheckReport(rc, ncol);
  {  // the plain loop: the same line and report as the vector one
    const auto plain = trolvane::copybook::detail::PlainDecoder(layout, o);
    std::string pl = "prefix";
    const RecordReport rp = plain->Write(record, pl);
    Check(pl == out, "CSV: the vector loop and the plain one differ");
    Check(SameReport(rc, rp), "CSV: the vector loop's report differs from the plain one's");
  }
  {  // the length by the counts
    const std::uint64_t n = csv.RecordLength(record);
    Check(n <= layout->record_length(), "RecordLength past the layout's length");
    bool redefines = false;
    for (const Item& it : layout->items()) redefines = redefines || it.redefines >= 0;
    if (!redefines && n <= size) {
      std::string cut = "prefix";
      const RecordReport rn = csv.Write(record.first(static_cast<std::size_t>(n)), cut);
      Check(cut == out, "CSV: the record cut to RecordLength decodes otherwise");
      Check(SameReport(rc, rn), "CSV: the record cut to RecordLength reports otherwise");
    }
  }
  std::string header;
  csv.Header(header);
  std::vector<std::string> names;
  Check(!header.empty() && header.back() == '\n', "CSV header without its line feed");
  Check(SplitCsv(std::string_view(header).substr(0, header.size() - 1), o.separator, names),
        "CSV header: not RFC 4180");
  if (ncol) Check(names.size() == ncol, "CSV header: name count differs from the columns");

  Collect events(ncol);
  const RecordReport rv = csv.Visit(record, events);
  Check(events.open.empty(), "Visit: groups or tables left open");
  Check(SameReport(rc, rv), "Visit and CSV reports differ");
  for (std::size_t c = 0; c < ncol; ++c)
    Check(events.values[c] == fields[c], "Visit value differs from the CSV field");

  // Without OCCURS DEPENDING ON every column has a fixed place: formatted
  // straight from Columns() and the value formatters, it must be the CSV
  // field.
  bool fixed = true;
  for (const Item& it : layout->items()) fixed = fixed && it.depending_on < 0;
  if (fixed) {
    namespace v = trolvane::values;
    const v::Charset cs = std::string_view(o.codepage->name) == "ascii" ? v::Charset::Ascii : v::Charset::Ebcdic;
    std::vector<char> buf(4096);
    for (std::size_t c = 0; c < ncol; ++c) {
      const Column& col = csv.columns()[c];
      std::string want;
      if (static_cast<std::size_t>(col.offset) + col.length <= size) {
        if (buf.size() < 4 * col.length + 200) buf.resize(4 * col.length + 200);
        const std::uint8_t* b = rec + col.offset;
        const Item& item = layout->items()[static_cast<std::size_t>(col.item)];
        long n = v::kInvalid;
        const bool comma = o.decimal_point == DecimalPoint::Comma;
        switch (col.kind) {
          case Kind::Text:
            n = static_cast<long>(v::FormatTextControls(b, col.length, *o.codepage, o.trim, o.controls, buf.data()));
            break;
          case Kind::National: n = static_cast<long>(v::FormatNational(b, col.length, o.trim, buf.data())); break;
          case Kind::Zoned:
            if (item.kind == Kind::Text) {  // an edited number
              Check(item.edited && o.edited == EditedAs::Number, "a text item as a zoned column");
              v::EditedPicture pic;
              Check(v::CompileEdited(item.picture, comma, item.blank_when_zero, pic), "an edited column that does not compile");
              Check(pic.digits == col.digits && pic.scale == col.scale, "an edited column's digits or scale");
              n = v::FormatEdited(b, col.length, pic, *o.codepage, buf.data());
            } else if (o.numbers == Numbers::Lenient) {
              n = v::FormatZonedLenient(b, col.length, item.sign, col.scale, v::ZonedCharsetOf(*o.codepage), comma,
                                        buf.data());
            } else if (col.point >= 0) {
              n = v::FormatZonedPoint(b, col.length, static_cast<std::size_t>(col.point), item.sign, col.scale, cs,
                                      buf.data());
            } else {
              n = v::FormatZoned(b, col.length, item.sign, col.scale, cs, buf.data());
            }
            break;
          case Kind::Packed: n = v::FormatPacked(b, col.length, col.scale, buf.data()); break;
          case Kind::Binary:
            if (item.usage == "COMP-5" && o.comp5 == Comp5Order::Little) {
              std::vector<std::uint8_t> big(b, b + col.length);
              std::reverse(big.begin(), big.end());
              n = v::FormatBinary(big.data(), col.length, col.is_signed, col.scale, buf.data());
            } else {
              n = v::FormatBinary(b, col.length, col.is_signed, col.scale, buf.data());
            }
            break;
          case Kind::Float: n = v::FormatFloat(b, col.length, o.float_format, buf.data()); break;
          case Kind::Group: Fail("a group column");
        }
        if (n >= 0) want.assign(buf.data(), static_cast<std::size_t>(n));
      }
      Check(fields[c] == want, "CSV field differs from the column formatted on its own");
    }
  }

  o.format = Format::Jsonl;
  const Decoder json(layout, o);
  std::string js;
  const RecordReport rj = json.Write(record, js);
  {  // the plain loop: the same line and report as the vector one
    const auto plain = trolvane::copybook::detail::PlainDecoder(layout, o);
    std::string pl;
    const RecordReport rp = plain->Write(record, pl);
    Check(pl == js, "JSON: the vector loop and the plain one differ");
    Check(SameReport(rj, rp), "JSON: the vector loop's report differs from the plain one's");
  }
  Check(js.size() <= json.max_line_length(), "JSON: line longer than max_line_length");
  Check(!js.empty() && js.back() == '\n', "JSON: line without its line feed");
  Check(js.find('\n') == js.size() - 1, "JSON: a line feed inside the line");
  Check(Json(std::string_view(js).substr(0, js.size() - 1)).Valid(), "JSON: not valid JSON");
  Check(SameReport(rc, rj), "JSON and CSV reports differ");
}

}  // namespace copybook_fuzz
