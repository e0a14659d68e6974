// Records of several kinds: see segments.h.
//
// Alternatives: one decoder is made for each ITEM, leaving out the other
// members of every chain an ITEM is in (but not the ITEM's own groups above
// or below it), and one for the records of no segment, leaving them all out.
// 01 records: a decoder for each, and for the records of no segment the
// first 01 with its segment field alone. A record's value is formatted from
// the field's bytes as the decoder would, made canonical (text trimmed of
// blanks, a number without leading zeros, trailing fraction zeros or plus
// sign) and looked up among the values given; text is looked up by its
// bytes, without formatting it.

#include "trolvane/segments.h"

#include <algorithm>
#include <cctype>

#include "named_items.h"
#include "trolvane/values.h"

namespace trolvane::run {

namespace cb = copybook;

void SegmentCounts::AddUnknown(std::string_view value, std::uint64_t n) {
  for (auto& u : unknown)
    if (u.first == value) {
      u.second += n;
      return;
    }
  if (unknown.size() < kValues)
    unknown.emplace_back(std::string(value), n);
  else
    unknown_other += n;
}

void SegmentCounts::Add(const SegmentCounts& o) {
  for (const auto& u : o.unknown) AddUnknown(u.first, u.second);
  unknown_other += o.unknown_other;
  invalid += o.invalid;
  skipped += o.skipped;
}

namespace {

// The longest segment field: its value is formatted on the stack.
constexpr std::uint32_t kMaxField = 64;

// A number's decimal text without a plus sign, leading zeros or trailing
// fraction zeros ("-007.50" is "-7.5", "-0" is "0"); empty when it is not one.
std::string CanonicalNumber(std::string_view t) {
  bool neg = false;
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  std::string whole, frac;
  bool point = false, digits = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      (point ? frac : whole) += c;
      digits = true;
    } else {
      return {};
    }
  }
  if (!digits) return {};
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (whole.empty()) whole = "0";
  std::string out = whole + (frac.empty() ? "" : "." + frac);
  if (neg && out != "0") out = "-" + out;
  return out;
}

std::string_view TrimBlanks(std::string_view t) {
  const std::size_t a = t.find_first_not_of(' ');
  if (a == std::string_view::npos) return {};
  return t.substr(a, t.find_last_not_of(' ') - a + 1);
}

}  // namespace

struct Segments::Impl {
  std::uint32_t offset = 0, length = 0;
  cb::Kind kind = cb::Kind::Text;
  values::SignKind sign = values::SignKind::Unsigned;
  bool is_signed = false;
  int scale = 0;
  const values::CodePage* cp = nullptr;
  values::Charset charset = values::Charset::Ebcdic;
  std::vector<std::unique_ptr<const cb::Decoder>> decoders;
  std::vector<std::unique_ptr<Kind>> kinds;  // the decoders with their places among the columns
  const Kind* shared = nullptr;              // records of no segment
  std::vector<std::pair<std::string, const Kind*>> by_value;  // sorted by value
  std::vector<std::string> only;  // sorted; empty: every value kept
  bool segments = false;          // some value has an ITEM
  // 01 records: the longest, and the columns of them all.
  std::uint32_t record_length = 0;
  std::vector<std::string> names;
  // Text: the values as the field's bytes (blanks trimmed), so that a
  // record's value is looked up without formatting it; of a one-byte field,
  // by the byte.
  std::vector<std::pair<std::string, const Kind*>> raw_values;  // sorted
  std::vector<std::string> raw_only;                           // sorted
  const Kind* by_byte[256] = {};
  bool byte_known[256] = {}, byte_kept[256] = {};

  // A kind read by d, for layout, whose items absent (see Decoder) it leaves out.
  Kind* Add(const cb::Layout& layout, std::unique_ptr<const cb::Decoder> d, const std::vector<int>& absent,
            std::uint32_t before = 0, std::uint32_t after = 0) {
    decoders.push_back(std::move(d));
    kinds.push_back(std::make_unique<Kind>(Kind{decoders.back().get(), before, after, "", "", false, 0, {}}));
    Kind& k = *kinds.back();
    const auto& items = layout.items();
    const auto& cols = k.decoder->columns();
    for (std::uint32_t c = 0; c < cols.size(); ++c) {
      bool held = true;
      for (int i = cols[c].item; held && i >= 0; i = items[static_cast<std::size_t>(i)].parent)
        held = std::find(absent.begin(), absent.end(), i) == absent.end();
      if (held) k.columns.push_back(c);
    }
    return &k;
  }

  // The record's value, canonical; false when it is not valid data.
  bool Value(std::span<const std::uint8_t> rec, char* buf, std::string_view& out) const {
    if (std::uint64_t(offset) + length > rec.size()) return false;
    const std::uint8_t* b = rec.data() + offset;
    int n;
    switch (kind) {
      case cb::Kind::Text:
        out = TrimBlanks({buf, values::FormatText(b, length, *cp, values::Trim::None, buf)});
        return true;
      case cb::Kind::Zoned: n = values::FormatZoned(b, length, sign, scale, charset, buf); break;
      case cb::Kind::Packed: n = values::FormatPacked(b, length, scale, buf); break;
      case cb::Kind::Binary: n = values::FormatBinary(b, length, is_signed, scale, buf); break;
      default: return false;
    }
    if (n < 0) return false;
    out = std::string_view(buf, static_cast<std::size_t>(n));
    return true;
  }

  // The value as the command line gives it, in the form Value makes.
  std::string Canonical(std::string_view v) const {
    return kind == cb::Kind::Text ? std::string(TrimBlanks(v)) : CanonicalNumber(v);
  }

  // The text value as the code page's bytes; false when a character has no byte.
  bool Encode(std::string_view utf8, std::string& out) const {
    out.clear();
    for (std::size_t i = 0; i < utf8.size();) {
      const unsigned char c = static_cast<unsigned char>(utf8[i]);
      const int n = c < 0x80 ? 1 : c >> 5 == 6 ? 2 : c >> 4 == 14 ? 3 : c >> 3 == 30 ? 4 : 0;
      if (n == 0 || i + n > utf8.size()) return false;
      unsigned u = n == 1 ? c : c & (0x7F >> n);
      for (int k = 1; k < n; ++k) u = u << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
      i += static_cast<std::size_t>(n);
      int b = 0;
      while (b < 256 && cp->to_unicode[b] != u) ++b;
      if (b == 256) return false;
      out += static_cast<char>(b);
    }
    return true;
  }

  std::string_view TrimRaw(std::string_view t) const {
    const char blank = static_cast<char>(cp->blank);
    const std::size_t a = t.find_first_not_of(blank);
    if (a == std::string_view::npos) return {};
    return t.substr(a, t.find_last_not_of(blank) - a + 1);
  }

  template <class T>
  static auto Find(const std::vector<std::pair<std::string, T>>& v, std::string_view key) {
    const auto it = std::lower_bound(v.begin(), v.end(), key,
                                     [](const auto& e, std::string_view x) { return std::string_view(e.first) < x; });
    return it != v.end() && it->first == key ? it : v.end();
  }

  // Text: the kind of the value whose bytes are raw, null for none; left_out when skipped.
  const Kind* ChooseText(std::string_view raw, bool& left_out) const {
    if (length == 1) {
      const unsigned char c = static_cast<unsigned char>(raw[0]);
      left_out = !only.empty() && !byte_kept[c];
      return by_byte[c];
    }
    const std::string_view v = TrimRaw(raw);
    left_out = !only.empty() && !std::binary_search(raw_only.begin(), raw_only.end(), v);
    const auto it = Find(raw_values, v);
    return it != raw_values.end() ? it->second : nullptr;
  }

  void PlanText() {
    std::string raw;
    for (const auto& [v, k] : by_value)
      if (Encode(v, raw)) raw_values.emplace_back(raw, k);
    for (const std::string& v : only)
      if (Encode(v, raw)) raw_only.push_back(raw);
    std::sort(raw_values.begin(), raw_values.end());
    std::sort(raw_only.begin(), raw_only.end());
    if (length != 1) return;
    for (int c = 0; c < 256; ++c) {
      const std::string one(1, static_cast<char>(c));
      const std::string_view v = TrimRaw(one);
      const auto it = Find(raw_values, v);
      by_byte[c] = it != raw_values.end() ? it->second : nullptr;
      byte_kept[c] = std::binary_search(raw_only.begin(), raw_only.end(), v);
    }
  }
};

Segments::Segments(std::unique_ptr<Impl> impl) : p_(std::move(impl)) {}
Segments::~Segments() = default;

std::uint32_t Segments::record_length() const { return p_->record_length; }
const std::vector<std::string>& Segments::column_names() const { return p_->names; }

std::size_t Segments::buffer_length(std::size_t record_size) const {
  std::size_t n = 0;
  for (const auto& k : p_->kinds) n = std::max(n, k->decoder->buffer_length(record_size) + k->before + k->after);
  return n;
}

std::vector<const Segments::Kind*> Segments::kinds() const {
  std::vector<const Kind*> out;
  for (const auto& k : p_->kinds)
    if (k.get() != p_->shared) out.push_back(k.get());
  out.push_back(p_->shared);
  return out;
}

const Segments::Kind* Segments::shared() const { return p_->shared; }

const Segments::Kind* Segments::KindOf(std::string_view name) const {
  for (const auto& k : p_->kinds) {
    if (k.get() == p_->shared || k->item.size() != name.size()) continue;
    if (std::equal(name.begin(), name.end(), k->item.begin(), [](char x, char y) {
          return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
        }))
      return k.get();
  }
  return nullptr;
}

std::unique_ptr<Segments> Segments::Make(std::shared_ptr<const cb::Layout> layout, const cb::DecodeOptions& options,
                                         const SegmentRequest& q, SegmentError& error) {
  using Option = SegmentError::Option;
  const auto fail = [&](Option o, std::string text) {
    error = {o, std::move(text)};
    return std::unique_ptr<Segments>();
  };
  const auto& items = layout->items();
  auto impl = std::make_unique<Impl>();
  Impl& p = *impl;
  const auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
  };

  // Each ITEM: an alternative of the first record (item_of), or an 01 record (record_of).
  std::vector<int> item_of(q.segments.size(), -1);
  std::vector<std::shared_ptr<const cb::Layout>> record_of(q.segments.size());
  std::vector<bool> member(items.size(), false);
  for (std::size_t i = 0; i < q.segments.size(); ++i) {
    const auto& [value, name] = q.segments[i];
    const std::string what = value + ":" + name;
    int count = 0;
    const int k = detail::FindItem(*layout, name, count);
    if (count > 1) return fail(Option::Segment, what + ": " + std::to_string(count) + " items are named " + name);
    if (same(name, items[0].name)) {
      record_of[i] = layout;
    } else if (count == 0) {
      cb::ParseOptions po = q.parse;
      po.record = name;
      cb::Error err;
      record_of[i] = cb::Layout::Parse(q.text, po, err);
      if (!record_of[i]) return fail(Option::Segment, what + ": the copybook has no item or 01 record " + name);
    } else {
      const cb::Item& it = items[static_cast<std::size_t>(k)];
      // The chain: the item redefined and every item that redefines it.
      const int base = it.redefines >= 0 ? it.redefines : k;
      bool chain = it.redefines >= 0;
      for (std::size_t j = 0; j < items.size(); ++j)
        if (items[j].redefines == base) {
          chain = true;
          member[j] = true;
        }
      if (!chain) return fail(Option::Segment, what + ": " + name + " is not an alternative of a REDEFINES");
      member[static_cast<std::size_t>(base)] = true;
      item_of[i] = k;
    }
    if (i > 0 && (item_of[i] < 0) != (item_of[0] < 0))
      return fail(Option::Segment, what + ": the items are either alternatives of a REDEFINES or 01 records, "
                                          "not both");
  }
  const bool records = !q.segments.empty() && item_of[0] < 0;
  const auto above = [&](int a, int k) {  // a is k or a group above it
    for (; k >= 0; k = items[static_cast<std::size_t>(k)].parent)
      if (k == a) return true;
    return false;
  };

  // The field, in the first record.
  int field = -1;
  {
    int count = 0;
    field = detail::FindItem(*layout, q.field, count);
    if (count == 0) return fail(Option::Field, q.field + ": the layout has no such field");
    if (count > 1) return fail(Option::Field, q.field + ": " + std::to_string(count) + " fields of the layout have that name");
    const cb::Item& it = items[static_cast<std::size_t>(field)];
    if (it.kind != cb::Kind::Text && it.kind != cb::Kind::Zoned && it.kind != cb::Kind::Packed &&
        it.kind != cb::Kind::Binary)
      return fail(Option::Field, q.field + " is " + detail::KindName(it.kind) + "; it must be text or a number");
    if (detail::InTable(*layout, field)) return fail(Option::Field, q.field + " is in a table");
    for (std::size_t m = 0; m < items.size(); ++m)
      if (member[m] && above(static_cast<int>(m), field))
        return fail(Option::Field, q.field + " is inside " + items[m].name + ", an alternative the segments choose among");
    for (const cb::Item& t : items)
      if (t.depending_on >= 0 && t.offset < it.offset)
        return fail(Option::Field, q.field + " is after an OCCURS DEPENDING ON table");
    if (it.length > kMaxField) return fail(Option::Field, q.field + " is longer than 64 bytes");
    p.offset = it.offset;
    p.length = it.length;
    p.kind = it.kind;
    p.sign = it.sign;
    p.is_signed = it.is_signed;
    p.scale = it.scale;
  }
  p.cp = options.codepage ? options.codepage : values::FindCodePage("cp037");
  p.charset = std::string_view(p.cp->name) == "ascii" ? values::Charset::Ascii : values::Charset::Ebcdic;

  std::vector<const Kind*> kind_of(q.segments.size(), nullptr);
  if (records) {
    const bool csv = options.format == cb::Format::Csv;
    // The 01 records in copybook order, the first always among them.
    std::vector<std::shared_ptr<const cb::Layout>> order = {layout};
    for (const auto& r : record_of)
      if (std::find_if(order.begin(), order.end(), [&](const auto& o) { return same(o->items()[0].name, r->items()[0].name); }) ==
          order.end())
        order.push_back(r);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a->items()[0].line < b->items()[0].line; });
    std::vector<std::unique_ptr<const cb::Decoder>> full;
    std::vector<std::size_t> first(order.size() + 1, 0);
    for (std::size_t r = 0; r < order.size(); ++r) {
      if (std::uint64_t(p.offset) + p.length > order[r]->record_length())
        return fail(Option::Field, q.field + " lies past the end of " + order[r]->items()[0].name);
      full.push_back(std::make_unique<const cb::Decoder>(order[r], options));
      first[r + 1] = first[r] + full.back()->columns().size();
      p.record_length = std::max(p.record_length, order[r]->record_length());
    }
    // Column names: a name two records have, qualified with each record's.
    std::vector<std::string> names;
    for (const auto& d : full)
      for (const cb::Column& c : d->columns()) names.push_back(c.name);
    for (std::size_t r = 0; r < order.size(); ++r)
      for (std::size_t c = first[r]; c < first[r + 1]; ++c) {
        const bool twice = std::count(names.begin(), names.end(), names[c]) > 1;
        p.names.push_back(twice ? order[r]->items()[0].name + "." + names[c] : names[c]);
      }
    const std::uint32_t total = static_cast<std::uint32_t>(first.back());
    std::vector<const Kind*> of_record(order.size());
    for (std::size_t r = 0; r < order.size(); ++r) {
      const auto before = static_cast<std::uint32_t>(first[r]);
      const auto own = static_cast<std::uint32_t>(first[r + 1] - first[r]);
      Kind* k = csv ? p.Add(*order[r], std::move(full[r]), {}, before, total - before - own)
                    : p.Add(*order[r], std::move(full[r]), {});
      k->item = order[r]->items()[0].name;
      k->key = cb::NameAs(k->item, options.names);
      k->record = true;
      k->first_column = before;
      of_record[r] = k;
    }
    for (std::size_t i = 0; i < q.segments.size(); ++i)
      for (std::size_t r = 0; r < order.size(); ++r)
        if (same(order[r]->items()[0].name, record_of[i]->items()[0].name)) kind_of[i] = of_record[r];
    // No segment: the first record's field alone.
    std::vector<int> absent;
    for (std::size_t k = 1; k < items.size(); ++k)
      if (!above(static_cast<int>(k), field) && above(items[k].parent, field)) absent.push_back(static_cast<int>(k));
    const std::uint32_t own = static_cast<std::uint32_t>(first[1]);
    p.shared = p.Add(*layout, std::make_unique<const cb::Decoder>(layout, options, absent), absent, 0, csv ? total - own : 0);
  } else {
    // One decoder per distinct ITEM, then the shared one.
    std::vector<const Kind*> of_item(items.size(), nullptr);
    for (std::size_t i = 0; i < q.segments.size(); ++i) {
      const int k = item_of[i];
      if (!of_item[static_cast<std::size_t>(k)]) {
        std::vector<int> absent;
        for (std::size_t m = 0; m < items.size(); ++m)
          if (member[m] && !above(static_cast<int>(m), k) && !above(k, static_cast<int>(m)))
            absent.push_back(static_cast<int>(m));
        Kind* kind = p.Add(*layout, std::make_unique<const cb::Decoder>(layout, options, absent), absent);
        kind->item = items[static_cast<std::size_t>(k)].name;
        kind->key = cb::NameAs(kind->item, options.names);
        of_item[static_cast<std::size_t>(k)] = kind;
      }
      kind_of[i] = of_item[static_cast<std::size_t>(k)];
    }
    std::vector<int> absent;  // (none without a --segment: the whole layout)
    for (std::size_t m = 0; m < items.size(); ++m)
      if (member[m]) absent.push_back(static_cast<int>(m));
    p.shared = p.Add(*layout, std::make_unique<const cb::Decoder>(layout, options, absent), absent);
  }

  for (std::size_t i = 0; i < q.segments.size(); ++i) {
    const auto& [value, name] = q.segments[i];
    const std::string v = p.Canonical(value);
    if (v.empty() && p.kind != cb::Kind::Text)
      return fail(Option::Segment, value + ":" + name + ": " + q.field + " is a number, and '" + value + "' is not one");
    for (const auto& [w, k] : p.by_value)
      if (w == v && k != kind_of[i])
        return fail(Option::Segment, value + ":" + name + ": the value '" + value + "' is read by another item too");
    p.by_value.emplace_back(v, kind_of[i]);
  }
  std::sort(p.by_value.begin(), p.by_value.end());
  p.by_value.erase(std::unique(p.by_value.begin(), p.by_value.end()), p.by_value.end());
  for (const std::string& v : q.only) {
    const std::string c = p.Canonical(v);
    if (c.empty() && p.kind != cb::Kind::Text)
      return fail(Option::Only, q.field + " is a number, and '" + v + "' is not one");
    p.only.push_back(c);
  }
  std::sort(p.only.begin(), p.only.end());
  p.segments = !q.segments.empty();
  if (p.kind == cb::Kind::Text) p.PlanText();
  return std::unique_ptr<Segments>(new Segments(std::move(impl)));
}

const Segments::Kind* Segments::Choose(std::span<const std::uint8_t> record, SegmentCounts& counts) const {
  const Impl& p = *p_;
  char buf[values::MaxTextLength(kMaxField) + 200];
  std::string_view v;
  if (p.kind == cb::Kind::Text && std::uint64_t(p.offset) + p.length <= record.size()) {
    bool left_out;
    const Kind* k = p.ChooseText({reinterpret_cast<const char*>(record.data()) + p.offset, p.length}, left_out);
    if (left_out) {
      ++counts.skipped;
      return nullptr;
    }
    if (k) return k;
    if (p.segments) {  // told as text
      p.Value(record, buf, v);
      counts.AddUnknown(v, 1);
    }
    return p.shared;
  }
  if (!p.Value(record, buf, v)) {
    if (!p.only.empty()) {  // no value of those kept
      ++counts.skipped;
      return nullptr;
    }
    if (p.segments) ++counts.invalid;
    return p.shared;
  }
  std::string canonical;
  if (p.kind != cb::Kind::Text) {
    canonical = CanonicalNumber(v);
    v = canonical;
  }
  if (!p.only.empty() && !std::binary_search(p.only.begin(), p.only.end(), v)) {
    ++counts.skipped;
    return nullptr;
  }
  const auto it = Impl::Find(p.by_value, v);
  if (it != p.by_value.end()) return it->second;
  if (p.segments) counts.AddUnknown(v, 1);
  return p.shared;
}

}  // namespace trolvane::run
