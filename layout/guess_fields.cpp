// The field finder's frame: column statistics, the order of its steps, and
// what is left after them (text, constants, fillers). Packed fields end at a
// column whose low nibble is always a sign; zoned fields are runs of digit
// columns, split where the leading zeros of a new number start; floats are
// where an exponent byte and short decimal readings show them; binary
// fields hold the columns no text has, widened to 2, 4 or 8 bytes over
// their high bytes; text takes what is left, constant columns become PIC X
// with the constant named.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "guess_fields.h"

namespace trolvane::guess::detail {

std::vector<Column> ColumnStats(const Matrix& m, const Bytes& by) {
  std::vector<Column> cols(m.width);
  for (std::size_t r = 0; r < m.rows(); ++r) {
    const std::uint8_t* p = m.row(r);
    const std::uint32_t n = m.length[r];
    for (std::uint32_t c = 0; c < n; ++c) cols[c].hist[p[c]]++;
  }
  for (auto& col : cols) {
    std::uint32_t total = 0, digits = 0, signs = 0, body = 0, packsign = 0, text = 0, common = 0, letters = 0;
    for (int b = 0; b < 256; ++b) {
      const std::uint32_t k = col.hist[b];
      if (!k) continue;
      total += k;
      col.distinct++;
      col.value = static_cast<std::uint8_t>(b);
      const std::uint8_t hi = b >> 4, lo = b & 15;
      if (by.Digit(b) >= 0) digits += k;
      else if (by.SignOf(b) != 0) {
        signs += k;
        if (by.cs == values::Charset::Ebcdic ? lo == 0 : (b == '{' || b == '}' || b == 0x70))
          col.signed_zero = true;
      }
      if (hi <= 9 && lo <= 9) body += k;
      if (hi <= 9 && (lo == 0xC || lo == 0xD || lo == 0xF)) packsign += k;
      if (by.text[b]) text += k;
      if (by.common[b]) common += k;
      if (by.letter[b]) letters += k;
    }
    col.present = total;
    if (!total) continue;
    col.all_digit = digits == total;
    col.sign_zone = signs > 0 && digits + signs == total;
    col.pack_body = body == total;
    col.pack_sign = packsign == total;
    // Characters, nearly all common ones. The letters outside ASCII of a
    // name (MÜLLER) count as common too, below.
    col.ascii_text = text == total && common >= kTuning.text_common * total;
    col.text = col.ascii_text;
    col.letters = text == total && common + letters >= kTuning.text_common * total &&
                  common - col.hist[0] >= kTuning.text_ascii * total;
    col.constant = col.distinct == 1;
    col.high_share = double(col.hist[0] + col.hist[255]) / total;
    if (col.all_digit) col.zero_share = double(col.hist[static_cast<std::uint8_t>(by.Zero())]) / total;
  }
  // Columns of such letters are text beside a column of ASCII text: the
  // same field's (random bytes show such letters too, alone).
  for (std::size_t c = 0; c < cols.size();) {
    if (cols[c].text || !cols[c].letters) { ++c; continue; }
    std::size_t e = c;
    while (e < cols.size() && !cols[e].text && cols[e].letters) ++e;
    const bool beside = (c > 0 && cols[c - 1].ascii_text) || (e < cols.size() && cols[e].ascii_text);
    for (; c < e; ++c) cols[c].text = beside;
  }
  return cols;
}

FieldFinder::FieldFinder(const Matrix& mx, const Bytes& b)
    : m(mx), by(b), cols(ColumnStats(mx, b)), owner(mx.width, -1) {}

bool FieldFinder::Free(std::uint32_t a, std::uint32_t b) const {
  if (b > m.width) return false;
  for (std::uint32_t c = a; c < b; ++c)
    if (owner[c] >= 0) return false;
  return true;
}

void FieldFinder::Claim(Field f) {
  for (std::uint32_t c = f.offset; c < f.offset + f.length; ++c) owner[c] = int(fields.size());
  fields.push_back(std::move(f));
}

void FieldFinder::Claim(std::uint32_t offset, std::uint32_t length, Kind kind, double confidence,
                        const char* evidence) {
  Field f;
  f.offset = offset;
  f.length = length;
  f.kind = kind;
  f.confidence = confidence;
  f.evidence = evidence;
  Claim(std::move(f));
}

std::vector<Field> FieldFinder::Find() {
  Packed();
  TextDates();
  Zoned();
  Floats();
  Binary();
  Rest();
  std::sort(fields.begin(), fields.end(),
            [](const Field& x, const Field& y) { return x.offset < y.offset; });
  // Neighbouring constants are one (a record-type code "H1").
  std::vector<Field> merged;
  for (Field& f : fields) {
    if (!merged.empty() && merged.back().kind == Kind::Constant && f.kind == Kind::Constant &&
        merged.back().offset + merged.back().length == f.offset) {
      merged.back().length += f.length;
      merged.back().confidence = std::max(merged.back().confidence, f.confidence);
      continue;
    }
    merged.push_back(std::move(f));
  }
  return merged;
}

// Text, constants and fillers: what the steps before left.
void FieldFinder::Rest() {
  // Constant digits among text: a zoned field of one value, or a code; a
  // constant of its own either way.
  auto solid = [&](std::uint32_t k) {  // a constant character, not padding
    const Column& q = cols[k];
    return owner[k] < 0 && q.present && q.constant && q.text && q.value != 0 && q.value != by.blank;
  };
  for (std::uint32_t c = 0; c < m.width; ++c) {
    if (!solid(c)) continue;
    std::uint32_t e = c;
    bool digit = false;
    for (; e < m.width && solid(e); ++e) digit = digit || by.Digit(cols[e].value) >= 0;
    if (digit)
      Claim(c, e - c, Kind::Constant, kTuning.constant_digits,
            "the same characters in every record (a code, or a number of one value)");
    c = e - 1;
  }
  // A code of one byte (never blank or 0x00, after text that is padded or
  // after no text) then constant columns (a FILLER): two fields, not the
  // end of a text field.
  auto free_text = [&](std::uint32_t k) { return owner[k] < 0 && cols[k].present && cols[k].text; };
  auto padded = [&](std::uint32_t k) { return cols[k].hist[by.blank] + cols[k].hist[0] > 0; };
  for (std::uint32_t x = 1; x < m.width; ++x) {
    const std::uint32_t k = x - 1;
    if (!free_text(k) || cols[k].constant || padded(k) || !free_text(x) || !cols[x].constant) continue;
    if (k > 0 && free_text(k - 1) && !padded(k - 1)) continue;  // the end of text always filled
    std::uint32_t y = x;
    while (y < m.width && free_text(y) && cols[y].constant) ++y;
    Claim(k, 1, Kind::Text, kTuning.text, "characters, never blank, before constant bytes (a code)");
    Claim(x, y - x, Kind::Constant, kTuning.constant_text, "the same bytes in every record");
    x = y;
  }
  std::uint32_t c = 0;
  while (c < m.width) {
    if (owner[c] >= 0) { ++c; continue; }
    const bool text = cols[c].present && cols[c].text;
    std::uint32_t e = c;
    while (e < m.width && owner[e] < 0 && (cols[e].present && cols[e].text) == text) ++e;
    Field f;
    f.offset = c;
    f.length = e - c;
    bool constant = true;
    for (std::uint32_t k = c; k < e; ++k) constant = constant && cols[k].present && cols[k].constant;
    if (text && constant) {
      f.kind = Kind::Constant;
      f.confidence = kTuning.constant_text;
      f.evidence = "the same bytes in every record";
    } else if (text) {
      f.kind = Kind::Text;
      f.confidence = kTuning.text;
      f.evidence = "characters";
      bool nul = false;
      for (std::uint32_t k = c; k < e; ++k) nul = nul || cols[k].hist[0] > 0;
      if (nul) f.evidence += ", padded with 0x00";
    } else {
      f.kind = constant ? Kind::Constant : Kind::Filler;
      f.confidence = constant ? kTuning.constant_bytes : kTuning.filler;
      f.evidence = constant ? "the same bytes in every record" : "no reading fits every record";
    }
    Claim(std::move(f));
    c = e;
  }
}

std::vector<Field> FindFields(const Matrix& m, const Bytes& by) {
  return FieldFinder(m, by).Find();
}

}  // namespace trolvane::guess::detail
