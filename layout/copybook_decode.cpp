// The record decoder: a layout compiled once into a flat list of steps, and
// the loops that walk it for one record, writing CSV, JSON lines or typed
// events.
//
// A step is a field (offset, length, kind, how to format it) or, for JSON
// and events, the start or end of a group or a table. Tables are unrolled:
// every element of every table has its own steps, so a record is decoded in
// one pass with no lookup. OCCURS DEPENDING ON tables are unrolled to their
// maximum; at run time the count read from the record says how many
// elements are there, and every step after the table moves back by the
// bytes of the missing elements: shift[m], the bytes missing before mark m,
// where the marks are the ends of the tables (and of the REDEFINES sets
// that hold them) in the order of the walk, and each step names the mark in
// effect at its place. Past a count that could not be read, places are
// unknown; the least place of a step (every unread table at its fewest
// elements) still tells whether it lies past the end of a record cut short.
//
// A layout whose tables do not nest and are in no REDEFINES has mark k
// after its k-th table, and reads each count where its table starts. A
// nested one (Plan::nested: a counted table inside another table, each
// element of the outer one an instance of its own, or inside a REDEFINES
// alternative) reads every count and works out every mark before the
// loops (DecoderRun::ReadCounts); an alternative starts at the mark where
// its REDEFINES set starts, and after the set the alternatives that hold
// tables decide (the longest of them by its counts).

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "copybook_internal.h"
#include "trolvane/copybook.h"
#include "trolvane/detail/copybook.h"
#include "values_vbmi.h"

namespace trolvane::copybook {

namespace {

enum class Op : std::uint8_t { Field, BeginGroup, EndGroup, BeginArray, EndArray, Odo };

// How a field's bytes are formatted (the options decide it once, per field).
enum class How : std::uint8_t {
  Text,          // values::FormatText
  TextControls,  // the same, controls blanked or dropped
  National,
  Zoned,         // FormatZoned by the charset's rules
  ZonedByPage,   // FormatZonedBy through a code page of the user's own
  ZonedPoint,        // FormatZonedPoint: an explicit '.' (PIC S9(3).99)
  ZonedPointByPage,  // the same through a code page of the user's own
  ZonedLenient,  // FormatZonedLenient (an explicit point is one of the marks it reads)
  Packed,
  Binary,
  BinaryLittle,  // COMP-5 in little-endian order
  Float,
  Edited,        // FormatEdited: a numeric-edited field as its number
};

// The hows of DISPLAY numbers (those DecodeOptions::numbers and the
// invalid-data counts of RecordReport are about).
constexpr bool IsZoned(How h) {
  return h == How::Zoned || h == How::ZonedByPage || h == How::ZonedPoint || h == How::ZonedPointByPage ||
         h == How::ZonedLenient;
}

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

struct Step {
  Op op = Op::Field;
  Kind kind = Kind::Text;  // as Visit and the columns tell it
  How how = How::Text;
  values::SignKind sign = values::SignKind::Unsigned;
  bool is_signed = false;
  bool alternative = false;  // in a REDEFINES set: bad bytes are null, not invalid data
  std::uint8_t point = 0;    // Zoned: 1 + the byte holding an explicit '.', 0 for none
  bool as_text = false;      // written as its digits' text, the integer part padded to width digits
  bool quoted = false;       // a number written as a JSON string
  std::uint16_t width = 0;
  std::int16_t scale = 0;
  std::uint32_t odo_before = 0;  // the mark in effect here (see above): OCCURS DEPENDING ON tables
                                 // that end before this step, when the tables do not nest
  std::uint32_t odo = kNone;     // the OCCURS DEPENDING ON table this step is in
  std::uint32_t element = 0;     // its element there
  std::uint32_t table = kNone;   // Odo, BeginArray: the OCCURS DEPENDING ON table it starts
  std::uint32_t offset = 0, length = 0;  // every table at its maximum
  std::uint32_t column = kNone;
  std::uint32_t prefix = 0, prefix_len = 0;  // text written before the value
  std::uint32_t key = 0, key_len = 0;        // the key for Visit
  std::uint32_t jump = 0;  // in an OCCURS DEPENDING ON table: the index of its EndArray
  std::uint32_t edited = 0;  // How::Edited: its picture in Plan::edited
  std::uint32_t value_length = 0;  // Field: the longest value
};

struct OdoTable {
  std::uint32_t start;           // of the table, every table at its maximum
  std::uint32_t offset, length;  // of the count field, every table at its maximum
  std::uint32_t odo_before;      // the mark in effect at the count field
  How how;
  values::SignKind sign;
  bool is_signed;
  std::uint8_t point;            // as in Step
  int scale;
  std::uint32_t min, max, stride;
  std::uint32_t first_column;    // the table's first column (for reports), kNone if none
  std::vector<std::pair<std::string, std::uint32_t>> count_map = {};  // a text counter's values
  std::uint32_t outer = kNone;   // nested: the counted table this one is in, kNone if none
  std::uint32_t outer_element = 0;  // its element there
  std::uint32_t mark = 0;        // the mark at its end
  bool alternative = false;      // in a REDEFINES set: a bad count is a reading that does not fit
};

// Where the shift changes: the end of a counted table, or of a REDEFINES
// set that holds one.
struct Mark {
  bool set = false;            // a REDEFINES set's end; else a table's
  std::uint32_t prev = 0;      // the mark in effect where the table or set starts
  std::uint32_t table = kNone; // a table's: which
  // A table's: the marks in effect at the end of each element (first, n:
  // a range of Plan::mark_list; n 0 when its elements hold no marks). A
  // set's: its alternatives that hold tables, as (the mark at its end, its
  // bytes) pairs in mark_list.
  std::uint32_t first = 0, n = 0;
  std::uint32_t length = 0;    // a set's bytes, every table at its maximum
  std::uint64_t spare = 0;     // the most bytes missing here, every table at its fewest elements
};

// Counts and marks a record keeps on the stack; a nested layout with more
// table instances or marks takes them from the heap.
constexpr std::size_t kMaxOdo = 64;
constexpr std::size_t kMaxMarks = 2 * kMaxOdo + 1;

// 16 copies of a byte, for the SSE2 tests of text fields.
#if defined(__SSE2__)
using Lanes = __m128i;
#else
using Lanes = std::uint8_t;
#endif


std::string Upper(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return r;
}

// Whether group k holds an OCCURS DEPENDING ON table.
bool HoldsCountedTable(const Layout& l, int k) {
  for (int c : l.items()[k].children)
    if (l.items()[c].depending_on >= 0 || HoldsCountedTable(l, c)) return true;
  return false;
}

// The groups names name: per item, whether it is one (when every name can be).
std::string GroupsNamed(const Layout& l, const std::vector<std::string>& names, std::vector<bool>& named) {
  const auto& it = l.items();
  named.assign(it.size(), false);
  for (const std::string& name : names) {
    const std::string u = Upper(name);
    int found = -1, count = 0;
    for (std::size_t k = 0; k < it.size(); ++k)
      if (!it[k].filler && Upper(it[k].name) == u) {
        found = static_cast<int>(k);
        ++count;
      }
    if (count == 0) return "'" + name + "' is not an item of the record";
    if (count > 1) return "'" + name + "' names " + std::to_string(count) + " items";
    if (it[found].kind != Kind::Group) return "'" + name + "' is not a group";
    if (it[found].depending_on >= 0 || HoldsCountedTable(l, found))
      return "'" + name + "' holds an OCCURS DEPENDING ON table";
    named[found] = true;
  }
  return "";
}

}  // namespace

std::string GroupTextProblem(const Layout& layout, const std::vector<std::string>& names) {
  std::vector<bool> named;
  return GroupsNamed(layout, names, named);
}

struct Decoder::Plan {
  DecodeOptions opt;
  bool vector_loops = true;  // false: the plain loops whatever the CPU has
  const values::CodePage* cp = nullptr;
  values::Charset charset = values::Charset::Ebcdic;
  values::ZonedCharset zoned;  // the rules of the zoned hows but Zoned (which takes charset)
  std::vector<values::EditedPicture> edited;  // the pictures of How::Edited steps
  std::vector<Column> columns;
  std::vector<Step> steps;  // JSON and Visit
  std::vector<Step> csv;    // CSV: fields and table counts only
  std::vector<OdoTable> odos;  // in the order their counts are read (the order they start in)
  std::vector<Mark> odo_marks;  // in walk order; odo_marks[0] the record's start
  std::vector<std::uint32_t> mark_list;  // see Mark
  std::uint32_t last_mark = 0;  // the mark in effect at the record's end
  // Nested: counted tables inside tables or inside REDEFINES alternatives.
  // Their counts are all read before the loops, by events (a table's count
  // or a mark, in walk order); the vector loops never take such a plan.
  bool nested = false;
  struct Event {
    bool mark;            // odo_marks[index]; else the count of odos[index]
    std::uint32_t index;
  };
  std::vector<Event> events;
  std::string pool;  // prefixes and keys
  std::size_t max_value = 0;    // the longest formatted value (before escaping)
  std::size_t max_line = 0;     // the longest line Write appends
  // For the room a shorter record needs: the longest line less its text
  // fields' bytes, and those fields' lengths, sorted, with running sums (a
  // text field longer than the record is empty, so only the shorter count).
  std::size_t line_without_text = 0;
  std::size_t per_text_byte = 0;
  std::vector<std::uint64_t> text_lengths, text_sums;
  std::size_t max_number = 0;   // the longest formatted number

  // The longest value a record of record_size bytes can give.
  std::size_t ValueRoom(std::size_t record_size) const {
    if (record_size >= record_length) return max_value;
    const std::size_t fit = static_cast<std::size_t>(
        std::upper_bound(text_lengths.begin(), text_lengths.end(), record_size) - text_lengths.begin());
    const std::size_t longest_text = fit ? static_cast<std::size_t>(text_lengths[fit - 1]) : 0;
    return std::min(max_value, std::max(max_number, values::MaxTextLength(longest_text)));
  }

  // The longest line a record of record_size bytes can give. Text fields
  // longer than the record are cut or past its end, so empty.
  std::size_t LineRoom(std::size_t record_size) const {
    if (record_size >= record_length) return max_line;
    const std::size_t fit = static_cast<std::size_t>(
        std::upper_bound(text_lengths.begin(), text_lengths.end(), record_size) - text_lengths.begin());
    return line_without_text + per_text_byte * static_cast<std::size_t>(text_sums[fit]);
  }
  std::uint32_t record_length = 0;
  // Input bytes of the code page whose character makes a CSV field need
  // quotes (quote, CR, LF, separator) or a JSON string need escapes
  // (controls, quote, backslash); the CSV ones also as a list of at most 4.
  // Tested on the record's bytes: the text just written would be read back
  // while its stores are still in flight.
  std::uint8_t csv_special[256] = {};
  std::uint8_t json_special[256] = {};
  std::uint8_t csv_bytes[4] = {};
  int csv_nbytes = 0;  // -1: more than 4
  Lanes csv_lanes[4] = {};
  const Lanes* csv_list = nullptr;  // csv_lanes when csv_nbytes is 1 to 4
  // 16-byte loads that together cover every byte of the CSV text fields of
  // a whole record without tables (WriteCsvWhole), each with the bits of
  // its bytes that are in a text field: one test of them tells that no text
  // field of the record needs quotes. Empty when that test cannot be made
  // (no csv_list, a record under 16 bytes, tables).
  struct TextLoad {
    std::uint32_t offset;
    std::uint32_t mask;
  };
  std::vector<TextLoad> text_loads;
  // The steps (csv or steps) of a whole record, one each, for the vector
  // loops (WriteCsvVbmi, WriteJsonVbmi): each field's kernel chosen here,
  // where its width, sign and scale fit one, else the plain formatter of its
  // step. With OCCURS DEPENDING ON the loops take a record whose counts are
  // all good and that holds every field they place (see CountsFit). Empty
  // when the CPU or the options leave the plain loops, and for a nested
  // plan (its counts read by ReadCounts, the loops place by a table's
  // count alone).
  enum class Fast : std::uint8_t { Text, LongText, Zoned, Packed, Binary, Plain, Count };
  struct FastField {
    std::uint32_t offset;  // every table at its maximum
    std::uint16_t length;
    Fast fast;
    values::SignKind sign;
    std::int8_t scale;
    std::uint8_t prefix_len;
    bool is_signed;
    bool alternative;
    std::uint32_t step;        // its index in csv or steps
    std::uint32_t odo_before;  // as its step's
  };
  std::vector<FastField> fast;
  values::detail::TextRows rows;

  // CSV: the characters that make a field need quotes; TSV: those escaped.
  char marks[4] = {'"', '\n', '\r', ','};
  bool tsv = false;

  // A number of one of the number hows (a Step or an OdoTable: how, length,
  // sign, signedness, scale, point) at b into out (see DecoderRun::Value).
  template <class Field>
  int Number(const Field& f, const std::uint8_t* b, char* out) const {
    switch (f.how) {
      case How::Zoned: return values::FormatZoned(b, f.length, f.sign, f.scale, charset, out);
      case How::ZonedByPage: return values::FormatZonedBy(b, f.length, f.sign, f.scale, zoned, out);
      case How::ZonedPoint:
        return values::FormatZonedPoint(b, f.length, f.point - 1u, f.sign, f.scale, charset, out);
      case How::ZonedPointByPage: {
        // The page's '.' out, the other bytes read as ZonedByPage reads them.
        std::uint8_t digits[40];
        const std::size_t at = f.point - 1u;
        if (at >= f.length || f.length - 1 > sizeof digits || zoned.mark[b[at]] != values::ZonedCharset::kPeriod)
          return values::kInvalid;
        std::memcpy(digits, b, at);
        std::memcpy(digits + at, b + at + 1, f.length - 1 - at);
        return values::FormatZonedBy(digits, f.length - 1, f.sign, f.scale, zoned, out);
      }
      case How::ZonedLenient:
        return values::FormatZonedLenient(b, f.length, f.sign, f.scale, zoned,
                                          opt.decimal_point == DecimalPoint::Comma, out);
      case How::Packed: return values::FormatPacked(b, f.length, f.scale, out);
      case How::Binary: return values::FormatBinary(b, f.length, f.is_signed, f.scale, out);
      case How::BinaryLittle: {
        std::uint8_t big[16];
        if (f.length == 0 || f.length > sizeof big) return values::kInvalid;
        for (std::uint32_t i = 0; i < f.length; ++i) big[i] = b[f.length - 1 - i];
        return values::FormatBinary(big, f.length, f.is_signed, f.scale, out);
      }
      default: return values::kInvalid;
    }
  }

  // Builder state.
  const Layout* layout = nullptr;
  std::vector<bool> kept;
  std::vector<bool> absent;  // items left out: no JSON steps, empty CSV cells
  std::vector<std::string> display, keys;
  std::vector<bool> alt;
  // By index into columns as the walk builds them (Layout::Columns, and the
  // group text columns put in among them); empty: all, none.
  std::vector<bool> selected, as_text;
  std::vector<int> edited_of;  // per item: its picture in edited, -1 none, -2 not looked at yet
  std::vector<bool> group_text;  // per item: a group with a text column of its own
  std::vector<std::uint32_t> indices;  // the element (from 1) of each table the walk is in
  std::uint32_t next_column = 0;  // of the columns decoded
  std::uint32_t next_full = 0;    // of columns
  std::uint32_t cur_mark = 0;  // the mark in effect where the walk is
  // Per item: the mark in effect and the bytes past its first occurrence
  // where the walk last met it (a counter is met just before its table).
  std::vector<std::uint32_t> mark_of;
  std::vector<std::uint64_t> delta_of;
  std::vector<int> in_tables;      // the tables the walk is in, outermost first
  std::vector<std::uint32_t> in_counted;  // of those, the counted ones (indices into odos)
  std::vector<std::size_t> in_counted_at;  // and where their elements are in indices

  std::uint32_t Intern(std::string_view s) {
    const std::uint32_t at = static_cast<std::uint32_t>(pool.size());
    pool.append(s);
    return at;
  }

  static std::string JsonString(std::string_view s) {
    std::string r = "\"";
    for (const char c : s) {
      const unsigned char u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        r += '\\';
        r += c;
      } else if (u < 0x20) {
        static const char hex[] = "0123456789abcdef";
        r += "\\u00";
        r += hex[u >> 4];
        r += hex[u & 15];
      } else {
        r += c;
      }
    }
    return r + "\"";
  }

  void Push(Step s, std::string_view prefix, std::string_view key) {
    s.prefix = Intern(prefix);
    s.prefix_len = static_cast<std::uint32_t>(prefix.size());
    s.key = Intern(key);
    s.key_len = static_cast<std::uint32_t>(key.size());
    steps.push_back(s);
  }

  // The longest value of a field formatted as how.
  std::size_t ValueLength(How how, const Item& item, int digits, int scale) const {
    switch (how) {
      case How::Text:
      case How::TextControls:
      case How::National: return values::MaxTextLength(item.length);
      case How::Zoned:
      case How::ZonedByPage:
      case How::ZonedPoint:  // the point is in the number's text already (scale > 0)
      case How::ZonedPointByPage: return values::MaxNumberLength(item.digits, item.scale);
      case How::ZonedLenient: return values::MaxNumberLength(static_cast<int>(item.length), item.scale);
      case How::Packed: return values::MaxNumberLength(std::min(40, static_cast<int>(2 * item.length - 1)), item.scale);
      case How::Binary:
      case How::BinaryLittle: return values::MaxNumberLength(values::BinaryDigits(item.length), item.scale);
      case How::Float: return values::kMaxFloatLength;
      case How::Edited: return values::MaxNumberLength(digits, scale);
    }
    return 0;
  }

  // How the options have item k formatted; an edited number's picture
  // compiled into edited once (edited_of: its index there, -1 for none).
  How HowOf(int k) {
    const Item& item = layout->items()[k];
    switch (item.kind) {
      case Kind::Group:
      case Kind::Text:
        if (item.edited && opt.edited == EditedAs::Number &&
            item.picture.find_first_of("XxAa") == std::string::npos) {
          if (edited_of[k] == -2) {
            values::EditedPicture pic;
            edited_of[k] = -1;
            if (values::CompileEdited(item.picture, opt.decimal_point == DecimalPoint::Comma,
                                      item.blank_when_zero, pic) &&
                pic.length == item.length) {
              edited_of[k] = static_cast<int>(edited.size());
              edited.push_back(pic);
            }
          }
          if (edited_of[k] >= 0) return How::Edited;
        }
        return opt.controls == values::Controls::Keep ? How::Text : How::TextControls;
      case Kind::National: return How::National;
      case Kind::Zoned:
        if (opt.numbers == Numbers::Lenient) return How::ZonedLenient;
        if (item.point >= 0) return cp->serial ? How::ZonedPointByPage : How::ZonedPoint;
        return cp->serial ? How::ZonedByPage : How::Zoned;
      case Kind::Packed: return How::Packed;
      case Kind::Binary:
        return item.usage == "COMP-5" && opt.comp5 == Comp5Order::Little ? How::BinaryLittle : How::Binary;
      case Kind::Float: return How::Float;
    }
    return How::Text;
  }

  Step FieldStep(int k, std::uint64_t delta, std::uint32_t odo, std::uint32_t element) {
    const Item& item = layout->items()[k];
    Step s;
    s.op = Op::Field;
    s.kind = item.kind;
    s.how = HowOf(k);
    s.sign = item.sign;
    s.is_signed = item.is_signed;
    s.alternative = alt[k];
    s.point = static_cast<std::uint8_t>(item.point + 1);
    s.scale = static_cast<std::int16_t>(item.scale);
    const std::uint32_t full = next_full++;
    int digits = item.digits;
    if (s.how == How::Edited) {
      // A number: a zoned column of the picture's digits and scale.
      s.edited = static_cast<std::uint32_t>(edited_of[k]);
      const values::EditedPicture& pic = edited[s.edited];
      s.kind = Kind::Zoned;
      s.scale = static_cast<std::int16_t>(pic.scale);
      s.is_signed = pic.is_signed;
      digits = pic.digits;
      Column& c = columns[full];
      c.kind = Kind::Zoned;
      c.digits = pic.digits;
      c.scale = pic.scale;
      c.is_signed = pic.is_signed;
    }
    s.odo_before = cur_mark;
    s.odo = odo;
    s.element = element;
    s.offset = static_cast<std::uint32_t>(item.offset + delta);
    s.length = item.length;
    if (!selected.empty() && !selected[full]) {
      s.column = kNone;  // not decoded
      return s;
    }
    s.column = next_column++;
    if (full < as_text.size() && as_text[full]) {
      s.as_text = true;
      s.width = static_cast<std::uint16_t>(std::max(0, item.digits - item.scale));
    }
    // By the field's capacity, so that a key's type is the same in every record.
    const bool wide = (s.kind == Kind::Zoned && digits > 15) ||
                      (s.kind == Kind::Packed && 2 * item.length - 1 > 15) ||
                      (s.kind == Kind::Binary && item.length >= 8) || (s.kind == Kind::Float && item.length == 8);
    s.quoted = s.as_text || (opt.json_decimals == JsonDecimals::String && wide);
    s.value_length = static_cast<std::uint32_t>(ValueLength(s.how, item, digits, s.scale));
    max_value = std::max(max_value, static_cast<std::size_t>(s.value_length));
    return s;
  }

  // An item left out: each of its columns an empty CSV cell (a text field
  // of no bytes), nothing in JSON. Its OCCURS DEPENDING ON tables are left
  // out too: their counts are not read and move nothing.
  void Leave(int k, std::uint64_t delta) {
    const Item& item = layout->items()[k];
    mark_of[k] = cur_mark;
    delta_of[k] = delta;
    const std::uint32_t n = item.occurs_max ? item.occurs_max : 1;
    for (std::uint32_t e = 0; e < n; ++e) {
      if (item.kind != Kind::Group) {
        const std::uint32_t full = next_full++;
        if (!selected.empty() && !selected[full]) continue;  // not decoded in any kind
        Step s;  // no bytes at offset 0, before every table: always there, always empty
        s.column = next_column++;
        csv.push_back(s);
        continue;
      }
      for (int c : item.children)
        if (kept[c]) Leave(c, delta + static_cast<std::uint64_t>(e) * item.length);
      if (group_text[k]) {  // its column too, empty
        const std::size_t at = steps.size();
        GroupText(k, 0, "", kNone, 0);
        steps.resize(at);
        Step s;
        s.column = csv.back().column;
        csv.back() = s;
      }
    }
  }

  // A mark where the walk is, after a table or a set: the new mark in effect.
  std::uint32_t NewMark(const Mark& m) {
    odo_marks.push_back(m);
    const std::uint32_t at = static_cast<std::uint32_t>(odo_marks.size() - 1);
    events.push_back({true, at});
    cur_mark = at;
    return at;
  }

  // The item k (kept) at delta bytes past its first occurrence.
  void Walk(int k, std::uint64_t delta, std::string_view prefix, std::uint32_t odo, std::uint32_t element) {
    const Item& item = layout->items()[k];
    mark_of[k] = cur_mark;
    delta_of[k] = delta;
    if (absent[k]) {
      Leave(k, delta);
      return;
    }
    if (!item.occurs_max) {
      Element(k, delta, prefix, keys[k], odo, element);
      return;
    }
    std::uint32_t table = odo;
    const bool dep = item.depending_on >= 0;
    const std::uint32_t start_mark = cur_mark;
    if (dep) {
      table = static_cast<std::uint32_t>(odos.size());
      const int ci = item.depending_on;
      const Item& c = layout->items()[ci];
      // The counter as the walk met it: in this element of the tables
      // around both, at the mark in effect there.
      OdoTable t{static_cast<std::uint32_t>(item.offset + delta), static_cast<std::uint32_t>(c.offset + delta_of[ci]),
                 c.length, mark_of[ci], HowOf(ci), c.sign, c.is_signed, static_cast<std::uint8_t>(c.point + 1), c.scale,
                 item.occurs_min, item.occurs_max, item.length, next_column, item.count_map};
      if (!in_counted.empty()) {
        t.outer = in_counted.back();
        t.outer_element = indices[in_counted_at.back()] - 1;
      }
      t.alternative = alt[k];
      if (!in_tables.empty() || alt[k]) nested = true;
      odos.push_back(t);
      events.push_back({false, table});
      Step o;
      o.op = Op::Odo;
      o.table = table;
      o.odo_before = cur_mark;
      csv.push_back(o);
    }
    Step b;
    b.op = Op::BeginArray;
    b.odo = odo;
    b.table = dep ? table : kNone;
    b.element = element;
    b.odo_before = cur_mark;
    const std::size_t begin = steps.size();
    Push(b, prefix, keys[k]);
    in_tables.push_back(k);
    if (dep) {
      in_counted.push_back(table);
      in_counted_at.push_back(indices.size());
    }
    // The marks in effect at the end of each element, when its elements hold any.
    std::vector<std::uint32_t> ends;
    bool any = false;
    for (std::uint32_t e = 0; e < item.occurs_max; ++e) {
      indices.push_back(e + 1);
      any |= Element(k, delta + static_cast<std::uint64_t>(e) * item.length, any ? "," : "", "",
                     dep ? table : odo, dep ? e : element);
      indices.pop_back();
      if (dep) ends.push_back(cur_mark);
    }
    in_tables.pop_back();
    if (dep) {
      in_counted.pop_back();
      in_counted_at.pop_back();
    }
    if (dep && odos[table].first_column == next_column) odos[table].first_column = kNone;
    Step end;
    end.op = Op::EndArray;
    end.odo = odo;
    end.element = element;
    end.odo_before = cur_mark;
    Push(end, "]", "");
    if (dep) {
      const std::uint32_t at = static_cast<std::uint32_t>(steps.size() - 1);
      // The steps of this table go on to its end past its count; those of
      // the counted tables in it keep their own (and so does such a
      // table's BeginArray, for a bad count).
      for (std::size_t i = begin; i < steps.size() - 1; ++i)
        if (i == begin || (steps[i].odo == table && !(steps[i].op == Op::BeginArray && steps[i].table != kNone)))
          steps[i].jump = at;
      Mark m;
      m.prev = start_mark;
      m.table = table;
      const std::uint64_t own = static_cast<std::uint64_t>(item.occurs_max - item.occurs_min) * item.length;
      m.spare = odo_marks[start_mark].spare + own;
      if (ends.back() != start_mark) {  // its elements hold marks
        m.first = static_cast<std::uint32_t>(mark_list.size());
        m.n = item.occurs_max;
        mark_list.insert(mark_list.end(), ends.begin(), ends.end());
        // At its fewest elements, the marks of those still there at their most.
        if (item.occurs_min) m.spare += odo_marks[ends[item.occurs_min - 1]].spare - odo_marks[start_mark].spare;
      }
      odos[table].mark = NewMark(m);
    }
  }

  // The text column of group k (at delta), after its fields.
  void GroupText(int k, std::uint64_t delta, std::string_view comma, std::uint32_t odo, std::uint32_t element) {
    const Item& item = layout->items()[k];
    const std::string name = NameAs(item.name + "-TEXT", opt.names);  // the JSON key
    Column c;
    c.name = name;
    for (const std::uint32_t i : indices) {
      c.name += '_';
      c.name += std::to_string(i);
    }
    for (int a = k; a >= 0; a = layout->items()[a].parent) {
      if (!c.path.empty()) c.path.insert(0, 1, '.');
      c.path.insert(0, display[a]);
    }
    c.path += "-TEXT";
    c.offset = static_cast<std::uint32_t>(item.offset + delta);
    c.length = item.length;
    c.kind = Kind::Text;
    c.item = k;
    // Decoded whatever DecodeOptions::only says: it was asked for by name.
    columns.insert(columns.begin() + next_full, c);
    if (!selected.empty()) selected.insert(selected.begin() + next_full, true);
    as_text.insert(as_text.begin() + next_full, false);
    ++next_full;
    Step s;
    s.op = Op::Field;
    s.kind = Kind::Text;
    s.how = opt.controls == values::Controls::Keep ? How::Text : How::TextControls;
    s.alternative = alt[k];
    s.odo_before = cur_mark;
    s.odo = odo;
    s.element = element;
    s.offset = c.offset;
    s.length = item.length;
    s.column = next_column++;
    s.value_length = static_cast<std::uint32_t>(values::MaxTextLength(item.length));
    max_value = std::max(max_value, static_cast<std::size_t>(s.value_length));
    csv.push_back(s);
    Push(s, std::string(comma) + JsonString(name) + ":", name);
  }

  // Whether it wrote anything: with DecodeOptions::only, an element whose
  // columns are all left out is not there at all (unless it holds a count,
  // which the places after it depend on).
  bool Element(int k, std::uint64_t delta, std::string_view prefix, std::string_view key, std::uint32_t odo,
               std::uint32_t element) {
    const Item& item = layout->items()[k];
    if (item.kind != Kind::Group) {
      Step s = FieldStep(k, delta, odo, element);
      if (s.column == kNone) return false;
      csv.push_back(s);
      Push(s, prefix, key);
      return true;
    }
    Step b;
    b.op = Op::BeginGroup;
    b.odo = odo;
    b.element = element;
    b.odo_before = cur_mark;
    Push(b, std::string(prefix) + "{", key);
    const std::size_t group_steps = steps.size(), group_csv = csv.size(), group_odos = odos.size();
    const std::uint32_t group_columns = next_column;
    bool first = true;
    // A REDEFINES set among the children: each alternative starts at the
    // mark in effect where the set does; after it, the alternatives that
    // hold tables (their last marks and bytes in alts) decide.
    const auto& it = layout->items();
    std::uint32_t set_start = cur_mark;
    std::uint64_t set_begin = 0, set_len = 0;
    std::size_t members = 0;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> alts;
    std::uint64_t alt_len = 0;  // of the alternative walked last
    const auto end_alternative = [&] {
      if (members && cur_mark != set_start) alts.emplace_back(cur_mark, alt_len);
      cur_mark = set_start;
    };
    const auto end_set = [&] {
      const std::uint32_t after = cur_mark;
      end_alternative();
      if (members < 2 || alts.empty()) {
        cur_mark = after;  // no set, or none of it moves what follows
      } else {
        Mark m;
        m.set = true;
        m.prev = set_start;
        m.first = static_cast<std::uint32_t>(mark_list.size());
        m.n = static_cast<std::uint32_t>(alts.size());
        m.length = static_cast<std::uint32_t>(set_len);
        // At its shortest, the set is the shortest alternative at its fewest
        // elements (the others' counts bad).
        std::uint64_t shortest = set_len;
        for (const auto& [mark, bytes] : alts) {
          mark_list.push_back(mark);
          mark_list.push_back(static_cast<std::uint32_t>(bytes));
          const std::uint64_t gone = odo_marks[mark].spare - odo_marks[set_start].spare;
          shortest = std::min(shortest, bytes > gone ? bytes - gone : 0);
        }
        m.spare = odo_marks[set_start].spare + set_len - shortest;
        NewMark(m);
      }
      alts.clear();
      members = 0;
    };
    for (int c : item.children) {
      const Item& ci = it[c];
      const std::uint64_t extent =
          static_cast<std::uint64_t>(ci.length) * (ci.occurs_max ? ci.occurs_max : 1);
      if (ci.redefines < 0) {
        end_set();
        set_start = cur_mark;
        set_begin = ci.offset;
        set_len = extent;
      } else {
        end_alternative();
        set_len = std::max(set_len, ci.offset + extent - set_begin);
      }
      ++members;
      alt_len = ci.offset + extent - set_begin;
      if (!kept[c]) continue;
      if (absent[c]) {
        Leave(c, delta);
        continue;
      }
      std::string p = first ? "" : ",";
      p += JsonString(keys[c]);
      p += ':';
      const std::size_t at_steps = steps.size(), at_csv = csv.size(), at_odos = odos.size();
      const std::uint32_t at_columns = next_column;
      Walk(c, delta, p, odo, element);
      if (next_column == at_columns && odos.size() == at_odos) {  // nothing of it decoded
        steps.resize(at_steps);
        csv.resize(at_csv);
        continue;
      }
      first = false;
    }
    end_set();
    if (group_text[k]) GroupText(k, delta, first ? "" : ",", odo, element);
    Step e;
    e.op = Op::EndGroup;
    e.odo = odo;
    e.element = element;
    e.odo_before = cur_mark;
    Push(e, "}", "");
    if (next_column == group_columns && odos.size() == group_odos && !selected.empty() && k != 0) {
      steps.resize(group_steps - 1);  // its BeginGroup too
      csv.resize(group_csv);
      return false;
    }
    return true;
  }

  void Build(const Layout& l, const DecodeOptions& options, const std::vector<int>& left_out) {
    layout = &l;
    opt = options;
    tsv = opt.format == Format::Tsv;
    if (tsv) opt.separator = '\t';
    const DecodeOptions& o = opt;
    absent.assign(l.items().size(), false);
    for (int k : left_out)
      if (k > 0 && static_cast<std::size_t>(k) < absent.size()) absent[k] = true;
    marks[0] = tsv ? '\\' : '"';
    marks[3] = o.separator;
    cp = o.codepage ? o.codepage : values::FindCodePage("cp037");
    charset = cp->serial == 0 && std::string_view(cp->name) == "ascii" ? values::Charset::Ascii
                                                                         : values::Charset::Ebcdic;
    zoned = values::ZonedCharsetOf(*cp);
    record_length = l.record_length();
    for (int c = 0; c < 256; ++c) {
      const unsigned u = cp->to_unicode[c];
      if (u == static_cast<unsigned char>(marks[0]) || u == '\n' || u == '\r' ||
          u == static_cast<unsigned char>(o.separator)) {
        csv_special[c] = 1;
        if (csv_nbytes >= 0 && csv_nbytes < 4) csv_bytes[csv_nbytes++] = static_cast<std::uint8_t>(c);
        else csv_nbytes = -1;
      }
      json_special[c] = u < 0x20 || u == '"' || u == '\\';
    }
#if defined(__SSE2__)
    if (csv_nbytes > 0) {
      for (int k = 0; k < 4; ++k)
        csv_lanes[k] = _mm_set1_epi8(static_cast<char>(csv_bytes[k < csv_nbytes ? k : 0]));
      csv_list = csv_lanes;
    }
#endif
    columns = l.Columns(o.fillers);
    if (!o.only.empty()) {
      selected.assign(columns.size(), false);
      for (std::uint32_t c : o.only)
        if (c < columns.size()) selected[c] = true;
    }
    as_text.assign(columns.size(), false);
    for (std::uint32_t c : o.as_text)
      if (c < columns.size() && DigitsAsText(columns[c])) {
        as_text[c] = true;
        columns[c].kind = Kind::Text;
      }
    for (Column& c : columns) c.name = NameAs(c.name, o.names);
    kept = detail::KeptItems(l, o.fillers);
    display = detail::DisplayNames(l);
    keys = detail::JsonKeys(l, kept, display);
    for (std::string& k : keys) k = NameAs(k, o.names);
    // Members of a REDEFINES set, and everything under them.
    const auto& it = l.items();
    alt.assign(it.size(), false);
    edited_of.assign(it.size(), -2);
    if (!GroupsNamed(l, o.group_text, group_text).empty()) {
      // Only the names that can be: one at a time.
      group_text.assign(it.size(), false);
      std::vector<bool> one;
      for (const std::string& name : o.group_text)
        if (GroupsNamed(l, {name}, one).empty())
          for (std::size_t k = 0; k < it.size(); ++k) group_text[k] = group_text[k] || one[k];
    }
    for (std::size_t k = 0; k < it.size(); ++k)
      if (it[k].redefines >= 0) {
        alt[k] = true;
        alt[it[k].redefines] = true;
      }
    for (std::size_t k = 1; k < it.size(); ++k)
      if (alt[it[k].parent]) alt[k] = true;
    odo_marks.assign(1, Mark{});
    mark_of.assign(it.size(), 0);
    delta_of.assign(it.size(), 0);
    Walk(0, 0, JsonString(keys[0]) + ":", kNone, 0);
    last_mark = cur_mark;
    if (!nested) events.clear();  // counts read where their tables start
    if (!selected.empty()) {  // the columns decoded, in order
      std::vector<Column> chosen;
      for (std::size_t c = 0; c < columns.size(); ++c)
        if (selected[c]) chosen.push_back(std::move(columns[c]));
      columns = std::move(chosen);
    }
    for (Step& s : csv) {
      s.prefix = Intern(std::string(1, o.separator));
      s.prefix_len = s.column == 0 || s.op == Op::Odo ? 0 : 1;
    }
    pool.append(16, '\0');  // room for the 16-byte copies of WriteJson
    // Longest line: every value at its longest, escaped; "null" or the null
    // text where there is none.
    const bool flat = o.format != Format::Jsonl;
    const std::size_t per_byte = flat ? 3 : 6;
    std::size_t n = 4;
    for (const Step& s : flat ? csv : steps) {
      n += s.prefix_len + 4 + o.null_text.size() + (s.quoted ? 2 : 0);
      if (s.op != Op::Field) continue;
      if (s.kind == Kind::Text || s.kind == Kind::National) {
        n += 2;
        text_lengths.push_back(s.length);
      } else {
        n += s.value_length;
        max_number = std::max(max_number, static_cast<std::size_t>(s.value_length));
      }
    }
    line_without_text = n;
    per_text_byte = per_byte;
    std::sort(text_lengths.begin(), text_lengths.end());
    text_sums.assign(text_lengths.size() + 1, 0);
    for (std::size_t k = 0; k < text_lengths.size(); ++k) text_sums[k + 1] = text_sums[k] + text_lengths[k];
    max_line = n + per_byte * static_cast<std::size_t>(text_sums.back());
    PlanTextLoads();
    PlanFast();
  }

  void PlanFast() {
    // TSV's text needs other escapes than the vector text loop tests for.
    // A nested plan's fields are placed by marks and by counts of instances
    // that may be absent or bad (see PlaceNested): the plain loops only.
    if (!vector_loops || !values::detail::HaveVbmi() || tsv || nested) return;
    values::detail::FillTextRows(*cp, rows, opt.format == Format::Csv ? values::detail::Check::Csv
                                                                       : values::detail::Check::Json,
                                 opt.separator);
    const std::vector<Step>& from = opt.format == Format::Csv ? csv : steps;
    for (std::size_t k = 0; k < from.size(); ++k) {
      const Step& s = from[k];
      FastField f{s.offset, 0, Fast::Plain, s.sign, 0, static_cast<std::uint8_t>(s.prefix_len), s.is_signed,
                  s.alternative, static_cast<std::uint32_t>(k), s.odo_before};
      namespace vd = values::detail;
      // Kinds of the options (edited numbers, lenient zoned, controls, COMP-5
      // little-endian, pages of the user's, explicit points) and numbers
      // written as text take the plain formatter.
      if (s.op == Op::Odo) f.fast = Fast::Count;
      else if (s.op != Op::Field || s.as_text || s.quoted) f.fast = Fast::Plain;
      else if (s.how == How::Text && s.length > 0 && s.length <= vd::kTextVbmiMax) f.fast = Fast::Text;
      else if (s.how == How::Text && s.length > 0 && s.length <= 0xFFFF) f.fast = Fast::LongText;
      else if (s.how == How::Zoned && charset == values::Charset::Ebcdic && vd::ZonedFitsVbmi(s.length, s.sign, s.scale))
        f.fast = Fast::Zoned;
      else if (s.how == How::Packed && vd::PackedFitsVbmi(s.length, s.scale)) f.fast = Fast::Packed;
      else if (s.how == How::Binary && vd::BinaryFitsVbmi(s.length, s.scale)) f.fast = Fast::Binary;
      if (f.fast != Fast::Plain) {
        f.length = static_cast<std::uint16_t>(s.length);
        f.scale = static_cast<std::int8_t>(s.scale);
      }
      fast.push_back(f);
    }
  }

  // Records past 64 KiB are left to the test of each field: the loads of a
  // huge record would take memory in proportion to its layout, not its data.
  void PlanTextLoads() {
    if (!csv_list || !odos.empty() || record_length < 16 || record_length > (64u << 10)) return;
    std::vector<bool> text(record_length, false);
    for (const Step& s : csv)
      if (s.op == Op::Field && s.kind == Kind::Text)
        for (std::uint32_t i = 0; i < s.length; ++i) text[s.offset + i] = true;
    std::uint32_t at = 0;
    while (true) {
      while (at < record_length && !text[at]) ++at;
      if (at == record_length) break;
      const std::uint32_t off = std::min(at, record_length - 16);
      std::uint32_t mask = 0;
      for (std::uint32_t i = 0; i < 16; ++i)
        if (text[off + i]) mask |= 1u << i;
      text_loads.push_back({off, mask});
      at = off + 16;
    }
  }
};

namespace {

// Whether a CSV field must be quoted (it holds a quote, a line break or the
// separator), or a TSV field escaped (a backslash, a line break or a tab):
// it holds one of the four marks. With SSE2, 16 bytes a step; the last step
// may read up to 15 bytes past the field, which the output buffer always
// has (kSlack), and ignores them. Otherwise one byte at a time.
constexpr std::size_t kSlack = 16;

bool NeedsQuote(const char* p, std::size_t n, const char* marks) {
  const char mark = marks[0], sep = marks[3];
#if defined(__SSE2__)
  const __m128i q = _mm_set1_epi8(mark), lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'),
                sp = _mm_set1_epi8(sep);
  for (std::size_t i = 0; i < n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, q), _mm_cmpeq_epi8(x, lf)),
                                     _mm_or_si128(_mm_cmpeq_epi8(x, cr), _mm_cmpeq_epi8(x, sp)));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (n - i < 16) mask &= (1u << (n - i)) - 1;
    if (mask) return true;
  }
  return false;
#else
  for (std::size_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (c == mark || c == '\n' || c == '\r' || c == sep) return true;
  }
  return false;
#endif
}

// Whether any of the n input bytes at b is marked in table; end is the end
// of the readable bytes. With SSE2 and a list of at most 4 marked bytes
// (spread over the 16 lanes of each of list[0..3]), 16 bytes a step where 16
// can be read.
inline bool AnyMarked(const std::uint8_t* b, std::size_t n, const std::uint8_t* end,
                      const std::uint8_t* table, const Lanes* list) {
  std::size_t i = 0;
#if defined(__SSE2__)
  if (list) {
    for (; i < n && static_cast<std::size_t>(end - (b + i)) >= 16; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, list[0]), _mm_cmpeq_epi8(x, list[1])),
                                       _mm_or_si128(_mm_cmpeq_epi8(x, list[2]), _mm_cmpeq_epi8(x, list[3])));
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
      if (n - i < 16) mask &= (1u << (n - i)) - 1;
      if (mask) return true;
    }
  }
#else
  (void)end;
  (void)list;
#endif
  unsigned any = 0;
  for (; i < n; ++i) any |= table[b[i]];
  return any != 0;
}

// Whether text needs escapes in a JSON string: a control character, a
// quote or a backslash. Reads like NeedsQuote.
bool NeedsEscape(const char* p, std::size_t n) {
#if defined(__SSE2__)
  const __m128i q = _mm_set1_epi8('"'), bs = _mm_set1_epi8('\\'), ctl = _mm_set1_epi8(0x1F);
  for (std::size_t i = 0; i < n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(x, ctl), ctl);  // x <= 0x1F
    const __m128i hit = _mm_or_si128(low, _mm_or_si128(_mm_cmpeq_epi8(x, q), _mm_cmpeq_epi8(x, bs)));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (n - i < 16) mask &= (1u << (n - i)) - 1;
    if (mask) return true;
  }
  return false;
#else
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\') return true;
  }
  return false;
#endif
}

// Quotes the n bytes at p in place (there is room after them), doubling
// inner quotes; returns the new length.
std::size_t QuoteInPlace(char* p, std::size_t n) {
  std::size_t q = 0;
  for (std::size_t i = 0; i < n; ++i) q += p[i] == '"';
  const std::size_t m = n + q + 2;
  char* w = p + m;
  *--w = '"';
  for (std::size_t i = n; i-- > 0;) {
    *--w = p[i];
    if (p[i] == '"') *--w = '"';
  }
  *--w = '"';
  return m;
}

// TSV: escapes the n bytes at p in place (there is room after them): tab,
// CR, LF and backslash as \t \r \n \\; returns the new length.
std::size_t EscapeInPlace(char* p, std::size_t n) {
  std::size_t extra = 0;
  for (std::size_t i = 0; i < n; ++i) extra += p[i] == '\t' || p[i] == '\r' || p[i] == '\n' || p[i] == '\\';
  const std::size_t m = n + extra;
  char* w = p + m;
  for (std::size_t i = n; i-- > 0;) {
    const char c = p[i];
    switch (c) {
      case '\t': *--w = 't'; break;
      case '\r': *--w = 'r'; break;
      case '\n': *--w = 'n'; break;
      case '\\': *--w = '\\'; break;
      default: *--w = c; continue;
    }
    *--w = '\\';
  }
  return m;
}

// Pads the integer part of the number text at p (n bytes: [-]digits[.digits])
// with leading zeros to width digits; returns the new length. There is room:
// the field's longest text has that many.
int PadDigits(char* p, int n, int width) {
  const int start = n > 0 && p[0] == '-';
  int dot = start;
  while (dot < n && p[dot] != '.') ++dot;
  const int pad = width - (dot - start);
  if (pad <= 0 || width == 0) return n;
  std::memmove(p + start + pad, p + start, static_cast<std::size_t>(n - start));
  std::memset(p + start, '0', static_cast<std::size_t>(pad));
  return n + pad;
}

// Escapes n bytes of UTF-8 from src as a JSON string at dst.
char* JsonEscape(const char* src, std::size_t n, char* dst) {
  static const char hex[] = "0123456789abcdef";
  *dst++ = '"';
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(src[i]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      *dst++ = static_cast<char>(c);
      continue;
    }
    *dst++ = '\\';
    switch (c) {
      case '"': *dst++ = '"'; break;
      case '\\': *dst++ = '\\'; break;
      case '\n': *dst++ = 'n'; break;
      case '\r': *dst++ = 'r'; break;
      case '\t': *dst++ = 't'; break;
      case '\b': *dst++ = 'b'; break;
      case '\f': *dst++ = 'f'; break;
      default:
        *dst++ = 'u';
        *dst++ = '0';
        *dst++ = '0';
        *dst++ = hex[c >> 4];
        *dst++ = hex[c & 15];
    }
  }
  *dst++ = '"';
  return dst;
}

// One record's table counts and shifts: count[t] of table t, shift[m] at
// mark m. Tables that do not nest: count[k] and shift[k + 1] are set when
// table k is read, so the arrays are left unset (a record pays nothing for
// tables it does not have). Nested: all are set before the loops, kept on
// the stack while they fit, else on the heap.
struct OdoState {
  OdoState() : valid(0), bad(false), cut(false), count(count_in), shift(shift_in) { shift[0] = 0; }
  OdoState(const OdoState&) = delete;
  OdoState& operator=(const OdoState&) = delete;
  // As new, for tables that do not nest (their counts are on the stack).
  void Reset() {
    valid = 0;
    bad = cut = false;
  }
  std::uint32_t valid;  // tables read so far with a good count (all before the first bad one)
  bool bad;             // a table's count was bad or cut: nothing after it has a known place
  bool cut;             // that count was not wholly in the record: nor is anything after it
  std::uint32_t* count;
  std::uint64_t* shift;
  std::uint32_t count_in[kMaxOdo];
  std::uint64_t shift_in[kMaxMarks];
  struct Heap {
    std::vector<std::uint32_t> count;
    std::vector<std::uint64_t> shift;
  };
  std::unique_ptr<Heap> heap;  // only for nested plans past the arrays
};

// Nested: the count of a table that is not there (in an element its outer
// table does not have), of one whose count is bad or cannot be read (null,
// not counted), of one that is bad and counts as invalid where the loops
// come to it, and the shift of a mark whose place is unknown.
constexpr std::uint32_t kAbsentCount = 0xFFFFFFFFu;
constexpr std::uint32_t kBadCount = 0xFFFFFFFEu;
constexpr std::uint32_t kBadCounted = 0xFFFFFFFDu;
constexpr std::uint64_t kUnknown = ~std::uint64_t{0};

enum class Got : std::uint8_t { Value, Absent, Invalid, Null };

void Note(RecordReport& r, std::uint32_t column) {
  if (r.named < RecordReport::kMaxNamed) r.first_invalid[r.named++] = column;
  ++r.invalid;
}

}  // namespace

// The decoding loops: members of a helper so they see the plan.
struct DecoderRun {
  DecoderRun(const Decoder::Plan& plan, std::span<const std::uint8_t> record)
      : p(plan), rec(record.data()), size(record.size()) {
    if (p.nested) ReadCounts();
  }
  const Decoder::Plan& p;
  const std::uint8_t* rec;
  std::size_t size;
  RecordReport report;
  OdoState odo;
  const std::uint8_t* src = nullptr;  // the bytes of the last field Format read

  // Whether bytes at offset (every table at its maximum), after the first
  // tables tables, lie past the end of the record wherever the counts not
  // read put them. Only for tables >= odo.valid.
  bool PastEnd(std::uint64_t offset, std::uint32_t tables) const {
    if (odo.cut) return true;
    const std::uint64_t least =
        offset - odo.shift[odo.valid] - (p.odo_marks[tables].spare - p.odo_marks[odo.valid].spare);
    return least >= size;
  }

  // Nested: the same for bytes at offset under mark m, whose place is
  // unknown: from the last mark before it whose place is known, every
  // table between at its fewest elements.
  bool PastEndAt(std::uint64_t offset, std::uint32_t m) const {
    if (odo.cut) return true;
    std::uint32_t q = m;
    while (odo.shift[q] == kUnknown) q = p.odo_marks[q].prev;
    const std::uint64_t back = odo.shift[q] + (p.odo_marks[m].spare - p.odo_marks[q].spare);
    return back > offset || offset - back >= size;
  }

  // Nested: the place of step s in the record (off), or why it has none.
  Got PlaceNested(const Step& s, std::uint64_t& off) {
    if (s.odo != kNone) {
      const std::uint32_t c = odo.count[s.odo];
      if (c == kAbsentCount) return Got::Absent;  // in an element that is not there
      if (c >= kBadCounted) return Got::Null;     // in a table with a bad count
      if (s.element >= c) return Got::Absent;
    }
    const std::uint64_t shift = odo.shift[s.odo_before];
    if (shift == kUnknown) {
      if (!PastEndAt(s.offset, s.odo_before)) return s.alternative ? Got::Null : Got::Invalid;
      report.short_record = true;
      return Got::Absent;
    }
    off = s.offset - shift;
    return Got::Value;
  }

  // Formats a field into out; returns what came of it and sets len.
  Got Format(const Step& s, char* out, std::size_t& len) {
    std::uint64_t off;
    if (p.nested) {
      const Got g = PlaceNested(s, off);
      if (g != Got::Value) return g;
    } else {
      if (s.odo != kNone && s.odo >= odo.valid) return Got::Null;  // in a table with a bad count
      if (s.odo_before > odo.valid) {
        // After a table whose count was bad: place unknown; absent only when
        // past the end of the record wherever it is.
        if (!PastEnd(s.offset, s.odo_before)) return Got::Invalid;
        report.short_record = true;
        return Got::Absent;
      }
      if (s.odo != kNone && s.element >= odo.count[s.odo]) return Got::Absent;
      off = s.offset - odo.shift[s.odo_before];
    }
    if (off + s.length > size) {
      report.short_record = true;
      return off >= size ? Got::Absent : (s.alternative ? Got::Null : Got::Invalid);
    }
    const std::uint8_t* b = rec + off;
    src = b;
    const std::ptrdiff_t n = Value(s, b, out);
    if (n >= 0) {
      len = static_cast<std::size_t>(s.as_text ? PadDigits(out, static_cast<int>(n), s.width) : n);
      return Got::Value;
    }
    if (n == values::kBlank) return Got::Null;
    return s.alternative ? Got::Null : Got::Invalid;
  }

  // The value of field s at b, formatted into out: its length, or
  // values::kInvalid or kBlank. An invalid DISPLAY number outside a
  // REDEFINES set is counted, and so is one that lenient reading would take.
  std::ptrdiff_t Value(const Step& s, const std::uint8_t* b, char* out) {
    switch (s.how) {
      case How::Text: return static_cast<std::ptrdiff_t>(values::FormatText(b, s.length, *p.cp, p.opt.trim, out));
      case How::TextControls:
        return static_cast<std::ptrdiff_t>(
            values::FormatTextControls(b, s.length, *p.cp, p.opt.trim, p.opt.controls, out));
      case How::National: return static_cast<std::ptrdiff_t>(values::FormatNational(b, s.length, p.opt.trim, out));
      case How::Float: return values::FormatFloat(b, s.length, p.opt.float_format, out);
      case How::Edited: return values::FormatEdited(b, s.length, p.edited[s.edited], *p.cp, out);
      default: break;
    }
    const int n = p.Number(s, b, out);
    if (n == values::kInvalid && !s.alternative && IsZoned(s.how)) ZonedInvalid(s, b);
    return n;
  }

  // Counts an invalid DISPLAY number, and whether lenient reading takes it.
  void ZonedInvalid(const Step& s, const std::uint8_t* b) {
    ++report.invalid_zoned;
    if (p.opt.numbers == Numbers::Lenient) return;
    char buf[160];
    if (values::MaxNumberLength(static_cast<int>(s.length), s.scale) > sizeof buf) return;
    const int n = values::FormatZonedLenient(b, s.length, s.sign, s.scale, p.zoned,
                                             p.opt.decimal_point == DecimalPoint::Comma, buf);
    if (n >= 0 || n == values::kBlank) ++report.lenient_would_read;
  }

  // CSV and TSV: the null text where a field has no value.
  char* Null(char* o) const {
    const std::string& t = p.opt.null_text;
    if (!t.empty()) std::memcpy(o, t.data(), t.size());
    return o + t.size();
  }

  // A text field's CSV or TSV value at o (len bytes), quoted or escaped as it needs.
  std::size_t MarkUp(char* o, std::size_t len) const {
    if (!NeedsQuote(o, len, p.marks)) return len;
    return p.tsv ? EscapeInPlace(o, len) : QuoteInPlace(o, len);
  }

  enum class CountIs : std::uint8_t { Good, Bad, Cut };

  // The count of table ot from its counter at off (v when Good); Cut when
  // the counter is not wholly in the record.
  CountIs ReadValue(const OdoTable& ot, std::uint64_t off, std::uint64_t& v) const {
    v = 0;
    if (off + ot.length > size) return CountIs::Cut;
    if (!ot.count_map.empty()) {
      // A text counter: its value, blanks around it not counted, names the count.
      std::string text(values::MaxTextLength(ot.length), '\0');
      text.resize(values::FormatText(rec + off, ot.length, *p.cp, values::Trim::Both, text.data()));
      for (const auto& [value, count] : ot.count_map)
        if (value == text) {
          v = count;
          return CountIs::Good;
        }
      return CountIs::Bad;
    }
    char buf[160];  // the longest number: 40 digits, 38 zeros of P scaling, sign and point
    const int n = p.Number(ot, rec + off, buf);
    if (n <= 0 || buf[0] == '-') return CountIs::Bad;
    int i = 0;
    for (; i < n && buf[i] != '.'; ++i) {
      v = v * 10 + static_cast<std::uint64_t>(buf[i] - '0');
      if (v > ot.max) return CountIs::Bad;
    }
    for (++i; i < n; ++i)
      if (buf[i] != '0') return CountIs::Bad;
    return v < ot.min ? CountIs::Bad : CountIs::Good;
  }

  // A bad count of table ot, counted once under its first column.
  void BadCount(const OdoTable& ot) {
    if (ot.first_column != kNone) Note(report, ot.first_column);
    else ++report.invalid;
  }

  // Reads the count of table t; false when it is bad (reported). Nested:
  // whether ReadCounts found it good, and a bad one counted here, in the
  // order of the loop.
  bool ReadCount(std::uint32_t t) {
    if (p.nested) {
      if (odo.count[t] == kBadCounted) BadCount(p.odos[t]);
      return odo.count[t] < kBadCounted;
    }
    const OdoTable& ot = p.odos[t];
    std::uint64_t v = 0;
    CountIs is = CountIs::Bad;
    bool counted = true;
    if (odo.bad) {
      // After a bad count nothing has a known place: this table counts as
      // invalid unless it lies past the end of the record wherever it is.
      counted = !PastEnd(ot.start, t);
      if (!counted) report.short_record = true;
    } else {
      is = ReadValue(ot, ot.offset - odo.shift[ot.odo_before], v);
      if (is == CountIs::Cut) {
        // The count is not wholly in the record, so neither is the table nor
        // anything after it (the count comes before the table): all absent.
        // A count cut in the middle is counted as the field it is.
        report.short_record = true;
        odo.cut = true;
        counted = false;
      }
    }
    if (is != CountIs::Good) {
      odo.bad = true;
      if (counted) BadCount(ot);
      return false;
    }
    odo.count[t] = static_cast<std::uint32_t>(v);
    odo.shift[t + 1] = odo.shift[t] + static_cast<std::uint64_t>(ot.max - v) * ot.stride;
    odo.valid = t + 1;
    return true;
  }

  // Nested: every count and every mark, in walk order. A table in an
  // element its outer table does not have is not there; one in a table
  // with a bad count is null, not counted; one whose counter has no known
  // place counts as invalid unless it lies past the end of the record
  // wherever it is; a bad count in a REDEFINES alternative is null, not
  // counted. Afterwards odo.valid covers every table, so that the loops'
  // test of an element past its count holds for the good ones.
  void ReadCounts() {
    if (p.odos.size() > kMaxOdo || p.odo_marks.size() > kMaxMarks) {
      odo.heap = std::make_unique<OdoState::Heap>();
      odo.heap->count.resize(p.odos.size());
      odo.heap->shift.resize(p.odo_marks.size());
      odo.count = odo.heap->count.data();
      odo.shift = odo.heap->shift.data();
      odo.shift[0] = 0;
    }
    std::uint32_t* const count = odo.count;
    std::uint64_t* const shift = odo.shift;
    for (const Decoder::Plan::Event& e : p.events) {
      if (e.mark) {
        shift[e.index] = MarkShift(p.odo_marks[e.index]);
        continue;
      }
      const std::uint32_t t = e.index;
      const OdoTable& ot = p.odos[t];
      std::uint32_t& c = count[t];
      if (ot.outer != kNone) {
        const std::uint32_t oc = count[ot.outer];
        if (oc == kAbsentCount || (oc < kBadCounted && ot.outer_element >= oc)) {
          c = kAbsentCount;
          continue;
        }
        if (oc >= kBadCounted) {
          c = kBadCount;
          continue;
        }
      }
      const std::uint32_t bad = ot.alternative ? kBadCount : kBadCounted;
      c = kBadCount;
      if (shift[ot.odo_before] == kUnknown) {
        if (PastEndAt(ot.start, p.odo_marks[ot.mark].prev)) report.short_record = true;
        else c = bad;
        continue;
      }
      const std::uint64_t off = ot.offset - shift[ot.odo_before];
      std::uint64_t v = 0;
      switch (ReadValue(ot, off, v)) {
        case CountIs::Good: c = static_cast<std::uint32_t>(v); break;
        case CountIs::Bad: c = bad; break;
        case CountIs::Cut:  // as above: it and everything after it absent
          report.short_record = true;
          odo.cut = true;
          break;
      }
    }
    odo.valid = static_cast<std::uint32_t>(p.odos.size());
  }

  // Nested: the shift at mark m from the counts and the marks before it.
  std::uint64_t MarkShift(const Mark& m) const {
    const std::uint64_t base = odo.shift[m.prev];
    if (!m.set) {
      const std::uint32_t c = odo.count[m.table];
      if (c == kAbsentCount) return base;  // not there: what it holds moves nothing
      if (c >= kBadCounted) return kUnknown;
      const OdoTable& ot = p.odos[m.table];
      const std::uint64_t at = c == 0 || m.n == 0 ? base : odo.shift[p.mark_list[m.first + c - 1]];
      if (at == kUnknown) return kUnknown;
      return at + static_cast<std::uint64_t>(ot.max - c) * ot.stride;
    }
    // A REDEFINES set as long as the longest of its alternatives that hold
    // tables, by their counts; those with a bad count are not the record's.
    if (base == kUnknown) return kUnknown;
    std::uint64_t longest = 0;
    bool any = false;
    for (std::uint32_t a = 0; a < m.n; ++a) {
      const std::uint64_t last = odo.shift[p.mark_list[m.first + 2 * a]];
      if (last == kUnknown) continue;
      const std::uint64_t bytes = p.mark_list[m.first + 2 * a + 1];
      const std::uint64_t gone = last - base;
      longest = std::max(longest, bytes > gone ? bytes - gone : 0);
      any = true;
    }
    return any ? base + m.length - longest : kUnknown;
  }

  // The shift at the record's end, kUnknown when a count was bad.
  std::uint64_t EndShift() const {
    if (p.nested) return odo.shift[p.last_mark];
    return odo.bad ? kUnknown : odo.shift[odo.valid];
  }

  void Finish() {
    const std::uint64_t shift = EndShift();
    if (shift != kUnknown && size < p.record_length - shift) report.short_record = true;
  }

  // Whether any byte of the record's text fields is one that can make a
  // CSV field need quotes (true when that cannot be told at once).
  bool AnyTextMarked() const {
#if defined(__SSE2__)
    if (p.text_loads.empty()) return true;
    const Lanes* list = p.csv_list;
    unsigned any = 0;
    for (const auto& l : p.text_loads) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rec + l.offset));
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, list[0]), _mm_cmpeq_epi8(x, list[1])),
                                       _mm_or_si128(_mm_cmpeq_epi8(x, list[2]), _mm_cmpeq_epi8(x, list[3])));
      any |= static_cast<unsigned>(_mm_movemask_epi8(hit)) & l.mask;
    }
    return any != 0;
#else
    return true;
#endif
  }

  // One field of WriteCsvWhole, after its separator.
  char* CsvField(const Step& s, char* o, bool marked) {
    const std::uint8_t* b = rec + s.offset;
    if (s.kind == Kind::Text || s.kind == Kind::National) {
      std::size_t len = static_cast<std::size_t>(Value(s, b, o));
      if (s.kind == Kind::National || (marked && AnyMarked(b, s.length, rec + size, p.csv_special, p.csv_list)))
        len = MarkUp(o, len);
      return o + len;
    }
    const std::ptrdiff_t n = Value(s, b, o);
    if (n >= 0) return o + (s.as_text ? PadDigits(o, static_cast<int>(n), s.width) : n);
    if (n != values::kBlank && !s.alternative) Note(report, s.column);
    return Null(o);
  }

  // The common case: no OCCURS DEPENDING ON table and the whole record
  // there, so every field is at its place and inside the record.
  char* WriteCsvWhole(char* o) {
    const char sep = p.opt.separator;
    const bool marked = AnyTextMarked();
    for (const Step& s : p.csv) {
      *o = sep;
      o = CsvField(s, o + s.prefix_len, marked);
    }
    *o++ = '\n';
    return o;
  }

#if TROLVANE_VBMI
  // WriteCsvWhole by the plan's fast fields: the vector kernels inline,
  // the plain formatter for the rest. kOdo: a record with OCCURS DEPENDING
  // ON whose counts CountsFit has read: each field moves back by the
  // bytes of the elements missing before it, and the elements past a count
  // are empty.
  template <bool kOdo>
  TROLVANE_VBMI_TARGET char* WriteCsvVbmi(char* o) {
    using Fast = Decoder::Plan::Fast;
    namespace vd = values::detail;
    const char sep = p.opt.separator;
    const values::Trim trim = p.opt.trim;
    for (const auto& f : p.fast) {
      *o = sep;
      o += f.prefix_len;
      const std::uint8_t* b = rec + f.offset;
      if constexpr (kOdo) {
        const Step& s = p.csv[f.step];
        if (s.odo != kNone && s.element >= odo.count[s.odo]) {
          if (f.fast != Fast::Count) o = Null(o);
          continue;
        }
        b -= odo.shift[f.odo_before];
      }
      int n;
      switch (f.fast) {
        case Fast::Text: {
          bool quote;
          std::size_t len = vd::TextVbmi<vd::Check::Csv>(b, f.length, *p.cp, p.rows, trim, o, sep, &quote);
          if (quote) [[unlikely]]
            len = QuoteInPlace(o, len);
          o += len;
          continue;
        }
        case Fast::LongText: {
          bool quote;
          std::size_t len = vd::LongTextVbmi<vd::Check::Csv>(b, f.length, *p.cp, p.rows, trim, o, sep, &quote);
          if (quote) len = QuoteInPlace(o, len);
          o += len;
          continue;
        }
        case Fast::Zoned: n = vd::ZonedVbmi(b, f.length, f.sign, f.scale, o); break;
        case Fast::Packed: n = vd::PackedVbmi(b, f.length, f.scale, o); break;
        case Fast::Binary: n = vd::BinaryVbmi(b, f.length, f.is_signed, f.scale, o); break;
        case Fast::Count: continue;  // read by CountsFit
        default:
          if constexpr (kOdo) o = CsvStep(p.csv[f.step], o);
          else o = CsvField(p.csv[f.step], o, true);
          continue;
      }
      if (n >= 0) {
        o += n;
        continue;
      }
      if (!f.alternative) {
        Note(report, p.csv[f.step].column);
        if (f.fast == Fast::Zoned) ZonedInvalid(p.csv[f.step], b);
      }
      o = Null(o);
    }
    *o++ = '\n';
    return o;
  }
#endif

  char* WriteCsv(char* o) {
    if (p.odos.empty() && size >= p.record_length) {
#if TROLVANE_VBMI
      if (!p.fast.empty()) return WriteCsvVbmi<false>(o);
#endif
      return WriteCsvWhole(o);
    }
#if TROLVANE_VBMI
    if (!p.fast.empty() && CountsFit()) return WriteCsvVbmi<true>(o);
#endif
    const char sep = p.opt.separator;
    for (const Step& s : p.csv) {
      if (s.op == Op::Odo) {
        ReadCount(s.table);
        continue;
      }
      if (s.prefix_len) *o++ = sep;
      o = CsvStep(s, o);
    }
    *o++ = '\n';
    return o;
  }

  // One field of the plain CSV loop, after its separator.
  char* CsvStep(const Step& s, char* o) {
    std::size_t len = 0;
    switch (Format(s, o, len)) {
      case Got::Value:
        if (s.kind == Kind::National ||
            (s.kind == Kind::Text && AnyMarked(src, s.length, rec + size, p.csv_special, p.csv_list)))
          len = MarkUp(o, len);
        return o + len;
      case Got::Invalid:
        Note(report, s.column);
        return Null(o);
      default: return Null(o);
    }
  }

  // For the vector loops with OCCURS DEPENDING ON (tables that do not
  // nest): reads every table's count; true when all are good and the
  // record holds every byte that they place, so no field is cut or past its
  // end. Otherwise the run is as new (nothing counted), for the plain loops.
  bool CountsFit() {
    const std::size_t tables = p.odos.size();
    for (std::uint32_t t = 0; t < tables; ++t)
      if (!ReadCount(t)) break;
    if (odo.valid == tables && size >= p.record_length - odo.shift[tables]) return true;
    odo.Reset();
    report = RecordReport();
    return false;
  }

  char* WriteJson(char* o, char* scratch) {
    const auto& steps = p.steps;
    const char* pool = p.pool.data();
    *o++ = '{';
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      if (s.odo != kNone && odo.valid > s.odo && s.element >= odo.count[s.odo]) {
        i = s.jump - 1;  // the elements past the count: on to the table's end
        continue;
      }
      // Most prefixes (a comma, a key, a brace) fit in 16 bytes: copied as
      // 16, which the pool and the output buffer both have room for.
      if (s.prefix_len <= 16) std::memcpy(o, pool + s.prefix, 16);
      else std::memcpy(o, pool + s.prefix, s.prefix_len);
      o += s.prefix_len;
      switch (s.op) {
        case Op::BeginGroup:
        case Op::EndGroup:
        case Op::EndArray:
        case Op::Odo:
          break;
        case Op::BeginArray:
          if (s.table != kNone && !ReadCount(s.table)) {
            std::memcpy(o, "null", 4);
            o += 4;
            i = s.jump;  // past the EndArray
            break;
          }
          *o++ = '[';
          break;
        case Op::Field: o = JsonField(s, o, scratch); break;
      }
    }
    *o++ = '}';
    *o++ = '\n';
    return o;
  }

  // One JSON value, after its key.
  char* JsonField(const Step& s, char* o, char* scratch) {
    std::size_t len = 0;
    const bool text = s.kind == Kind::Text || s.kind == Kind::National;
    // Text (and a number written as a string) goes straight after its
    // opening quote; only text that needs escapes takes the way through the
    // scratch area.
    char* v = text || s.quoted ? o + 1 : o;
    const Got g = Format(s, v, len);
    if (g == Got::Value) {
      if (!text) {
        if (!s.quoted) return o + len;
        *o = '"';
        o = v + len;
        *o++ = '"';
        return o;
      }
      if (s.kind == Kind::Text ? !AnyMarked(src, s.length, rec + size, p.json_special, nullptr) : !NeedsEscape(v, len)) {
        *o = '"';
        o = v + len;
        *o++ = '"';
        return o;
      }
      std::memcpy(scratch, v, len);
      return JsonEscape(scratch, len, o);
    }
    if (g == Got::Invalid) Note(report, s.column);
    std::memcpy(o, "null", 4);
    return o + 4;
  }

#if TROLVANE_VBMI
  // WriteJson for a whole record, by the plan's fast steps: the vector
  // kernels inline, the plain formatter for the rest. kOdo: as in
  // WriteCsvVbmi; the elements past a count are left out.
  template <bool kOdo>
  TROLVANE_VBMI_TARGET char* WriteJsonVbmi(char* o, char* scratch) {
    using Fast = Decoder::Plan::Fast;
    namespace vd = values::detail;
    const char* pool = p.pool.data();
    const values::Trim trim = p.opt.trim;
    const auto* const fields = p.fast.data();
    *o++ = '{';
    for (std::size_t k = 0; k < p.fast.size(); ++k) {
      const auto& f = fields[k];
      const Step& s = p.steps[f.step];
      if constexpr (kOdo)
        if (s.odo != kNone && s.element >= odo.count[s.odo]) {
          k = s.jump - 1;  // the elements past the count: on to the table's end
          continue;
        }
      if (s.prefix_len <= 16) std::memcpy(o, pool + s.prefix, 16);  // as in WriteJson
      else std::memcpy(o, pool + s.prefix, s.prefix_len);
      o += s.prefix_len;
      const std::uint8_t* b = rec + f.offset;
      if constexpr (kOdo) b -= odo.shift[f.odo_before];
      int n;
      switch (f.fast) {
        case Fast::Text: {
          bool escape;
          const std::size_t len = vd::TextVbmi<vd::Check::Json>(b, f.length, *p.cp, p.rows, trim, o + 1, 0, &escape);
          if (escape) [[unlikely]] {
            std::memcpy(scratch, o + 1, len);
            o = JsonEscape(scratch, len, o);
          } else {
            *o = '"';
            o += 1 + len;
            *o++ = '"';
          }
          continue;
        }
        case Fast::LongText: {
          bool escape;
          const std::size_t len =
              vd::LongTextVbmi<vd::Check::Json>(b, f.length, *p.cp, p.rows, trim, o + 1, 0, &escape);
          if (escape) {
            std::memcpy(scratch, o + 1, len);
            o = JsonEscape(scratch, len, o);
          } else {
            *o = '"';
            o += 1 + len;
            *o++ = '"';
          }
          continue;
        }
        case Fast::Zoned: n = vd::ZonedVbmi(b, f.length, f.sign, f.scale, o); break;
        case Fast::Packed: n = vd::PackedVbmi(b, f.length, f.scale, o); break;
        case Fast::Binary: n = vd::BinaryVbmi(b, f.length, f.is_signed, f.scale, o); break;
        default:
          if (s.op == Op::Field) o = JsonField(s, o, scratch);
          else if (s.op == Op::BeginArray) *o++ = '[';  // counts read by CountsFit, all good
          continue;
      }
      if (n >= 0) {
        o += n;
        continue;
      }
      if (!f.alternative) {
        Note(report, s.column);
        if (f.fast == Fast::Zoned) ZonedInvalid(s, b);
      }
      std::memcpy(o, "null", 4);
      o += 4;
    }
    *o++ = '}';
    *o++ = '\n';
    return o;
  }
#endif

  void Visit(Visitor& v, char* buf) {
    const auto& steps = p.steps;
    const char* pool = p.pool.data();
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      if (s.odo != kNone && odo.valid > s.odo && s.element >= odo.count[s.odo]) {
        i = s.jump - 1;
        continue;
      }
      const std::string_view key(pool + s.key, s.key_len);
      switch (s.op) {
        case Op::BeginGroup: v.BeginGroup(key); break;
        case Op::EndGroup: v.EndGroup(); break;
        case Op::EndArray: v.EndArray(); break;
        case Op::Odo: break;
        case Op::BeginArray:
          if (s.table != kNone && !ReadCount(s.table)) {
            const std::uint32_t col = p.odos[s.table].first_column;
            v.Value(key, col == kNone ? 0 : col, Kind::Group, "", true);
            i = s.jump;
            break;
          }
          v.BeginArray(key);
          break;
        case Op::Field: {
          std::size_t len = 0;
          const Got g = Format(s, buf, len);
          if (g == Got::Invalid) Note(report, s.column);
          v.Value(key, s.column, s.as_text ? Kind::Text : s.kind,
                  g == Got::Value ? std::string_view(buf, len) : std::string_view(), g != Got::Value);
          break;
        }
      }
    }
  }
};

Decoder::Decoder(std::shared_ptr<const Layout> layout, const DecodeOptions& options)
    : Decoder(std::move(layout), options, true, {}) {}

Decoder::Decoder(std::shared_ptr<const Layout> layout, const DecodeOptions& options, const std::vector<int>& absent)
    : Decoder(std::move(layout), options, true, absent) {}

Decoder::Decoder(std::shared_ptr<const Layout> layout, const DecodeOptions& options, bool vector_loops,
                 const std::vector<int>& absent)
    : layout_(std::move(layout)), plan_(std::make_unique<Plan>()) {
  plan_->vector_loops = vector_loops;
  plan_->Build(*layout_, options, absent);
}

struct PlainDecoderMaker {
  static std::unique_ptr<const Decoder> Make(std::shared_ptr<const Layout> layout, const DecodeOptions& options,
                                             const std::vector<int>& absent) {
    return std::unique_ptr<const Decoder>(new Decoder(std::move(layout), options, false, absent));
  }
};

std::unique_ptr<const Decoder> detail::PlainDecoder(std::shared_ptr<const Layout> layout,
                                                    const DecodeOptions& options) {
  return PlainDecoderMaker::Make(std::move(layout), options, {});
}

std::unique_ptr<const Decoder> detail::PlainDecoder(std::shared_ptr<const Layout> layout,
                                                    const DecodeOptions& options, const std::vector<int>& absent) {
  return PlainDecoderMaker::Make(std::move(layout), options, absent);
}

Decoder::~Decoder() = default;

const std::vector<Column>& Decoder::columns() const { return plan_->columns; }

std::size_t Decoder::max_line_length() const { return plan_->max_line; }

void Decoder::Header(std::string& out) const {
  if (plan_->opt.format == Format::Jsonl) return;
  bool first = true;
  for (const Column& c : plan_->columns) {
    if (!first) out += plan_->opt.separator;
    first = false;
    const char sep = plan_->opt.separator;
    if (plan_->tsv) {
      const std::size_t at = out.size();
      out += c.name;
      out.resize(at + 2 * c.name.size());
      out.resize(at + EscapeInPlace(out.data() + at, c.name.size()));
    } else if (c.name.find_first_of(std::string{'"', '\n', '\r', sep}) != std::string::npos) {
      out += '"';
      for (char ch : c.name) {
        if (ch == '"') out += '"';
        out += ch;
      }
      out += '"';
    } else {
      out += c.name;
    }
  }
  out += '\n';
}

std::size_t Decoder::buffer_length() const {
  const Plan& p = *plan_;
  return p.max_line + (p.opt.format == Format::Jsonl ? p.max_value : 0) + kSlack;
}

std::size_t Decoder::buffer_length(std::size_t record_size) const {
  const Plan& p = *plan_;
  if (record_size >= p.record_length) return buffer_length();
  return p.LineRoom(record_size) + (p.opt.format == Format::Jsonl ? p.ValueRoom(record_size) : 0) + kSlack;
}

std::uint64_t Decoder::RecordLength(std::span<const std::uint8_t> head) const {
  const Plan& p = *plan_;
  DecoderRun run(p, head);
  if (!p.nested)
    for (std::uint32_t t = 0; t < p.odos.size(); ++t)
      if (!run.ReadCount(t)) return p.record_length;
  const std::uint64_t shift = run.EndShift();
  return shift == kUnknown ? p.record_length : p.record_length - shift;
}

char* Decoder::Write(std::span<const std::uint8_t> record, char* out, RecordReport& report) const {
  const Plan& p = *plan_;
  DecoderRun run(p, record);
  char* end;
  if (p.opt.format != Format::Jsonl) {
    end = run.WriteCsv(out);
  } else {
#if TROLVANE_VBMI
    if (!p.fast.empty() && p.odos.empty() && record.size() >= p.record_length)
      end = run.WriteJsonVbmi<false>(out, out + p.max_line);
    else if (!p.fast.empty() && !p.odos.empty() && run.CountsFit())
      end = run.WriteJsonVbmi<true>(out, out + p.LineRoom(record.size()));
    else
#endif
      end = run.WriteJson(out, out + p.LineRoom(record.size()));
  }
  run.Finish();
  report = run.report;
  return end;
}

RecordReport Decoder::Write(std::span<const std::uint8_t> record, std::string& out) const {
  RecordReport report;
  // A line that fits is written on the stack and appended: the string then
  // grows by the line alone, with nothing zero-filled.
  constexpr std::size_t kStack = 4096;
  const std::size_t room = buffer_length(record.size());
  if (room <= kStack) {
    char buf[kStack];
    const char* const end = Write(record, buf, report);
    out.append(buf, static_cast<std::size_t>(end - buf));
    return report;
  }
  const std::size_t base = out.size();
  out.resize(base + room);
  char* const start = out.data() + base;
  char* const end = Write(record, start, report);
  out.resize(base + static_cast<std::size_t>(end - start));
  return report;
}

RecordReport Decoder::Visit(std::span<const std::uint8_t> record, Visitor& visitor) const {
  const Plan& p = *plan_;
  DecoderRun run(p, record);
  char small[1024];
  char* buf = small;
  const std::size_t room = p.ValueRoom(record.size());
  if (room > sizeof small) {
    std::string& scratch = visitor.scratch_;
    if (scratch.size() < room) scratch.resize(room);
    buf = scratch.data();
  }
  run.Visit(visitor, buf);
  run.Finish();
  return run.report;
}

}  // namespace trolvane::copybook
