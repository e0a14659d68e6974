// The layout builder: entries to the item tree of the chosen record, each
// item's kind and size from its usage and picture (with what groups pass
// down), REDEFINES and OCCURS DEPENDING ON resolved, offsets with SYNC
// slack and tables, and the bounds a layout must keep.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "copybook_clauses.h"
#include "copybook_internal.h"
#include "copybook_lexer.h"
#include "copybook_picture.h"
#include "trolvane/copybook.h"

namespace trolvane::copybook {

namespace {

using detail::Entry;
using detail::Quoted;
using detail::Upper;
using detail::Usage;

constexpr std::uint64_t kMaxRecord = 1u << 30;
constexpr std::uint64_t kMaxColumns = 1u << 20;
constexpr std::uint64_t kMaxNameBytes = 64u << 20;  // of all column names and paths (see CountColumns)
constexpr std::size_t kMaxDependingTables = 64;  // items; the decoder keeps their counts on its stack

}  // namespace

struct LayoutBuilder {
  const ParseOptions& opt;
  Error& err;
  std::vector<Entry> entries;
  std::vector<int> entry_of;  // item index -> entry index
  Layout* layout = nullptr;

  bool Fail(int line, int col, std::string msg) {
    err.line = line;
    err.column = col;
    err.message = std::move(msg);
    return false;
  }

  std::vector<Item>& items() { return layout->items_; }

  void Warn(int line, int col, std::string msg) { layout->warnings_.push_back({line, col, std::move(msg)}); }

  // Builds the item tree of the chosen record.
  bool BuildTree() {
    // Records: an 01 or 77 starts one; items before the first 01 go into
    // a record of their own named opt.default_name.
    struct Rec {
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
      if (!rec) return Fail(0, 0, "no record named " + Quoted(opt.record) + " in the copybook");
    }
    auto& it = items();
    std::vector<int> stack;
    if (rec->synthetic) {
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
        while (!stack.empty() && it[stack.back()].level > e.level) {
          popped_level = it[stack.back()].level;
          stack.pop_back();
        }
        if (!stack.empty() && it[stack.back()].level == e.level) {
          popped_level = e.level;
          stack.pop_back();
        }
        if (stack.empty() || (popped_level != -1 && popped_level != e.level))
          return Fail(e.line, e.col,
                      "level " + std::to_string(e.level) + " does not match the levels of the items above it");
        const int parent = stack.back();
        const Item& p = it[parent];
        if (p.level == 77)
          return Fail(e.line, e.col, "a level 77 item cannot hold other items");
        if (!p.picture.empty())
          return Fail(e.line, e.col, Quoted(p.name) + " has a PICTURE, so it cannot hold other items");
        const Entry& pe = entries[entry_of[parent] < 0 ? 0 : entry_of[parent]];
        if (entry_of[parent] >= 0 && (pe.usage == Usage::Comp1 || pe.usage == Usage::Comp2))
          return Fail(e.line, e.col, Quoted(p.name) + " is " + pe.usage_written + ", so it cannot hold other items");
        item.parent = parent;
      } else if (i != rec->first) {
        return Fail(e.line, e.col, "level " + std::to_string(e.level) + " has no group above it");
      }
      const int idx = static_cast<int>(it.size());
      if (item.parent >= 0) it[item.parent].children.push_back(idx);
      it.push_back(std::move(item));
      entry_of.push_back(static_cast<int>(i));
      stack.push_back(idx);
    }
    return true;
  }

  // Usage, picture, sign and size of every item, with what groups pass down.
  bool Resolve(int idx, Usage group_usage, const Entry* group_sign) {
    Item& item = items()[idx];
    const Entry* e = entry_of[idx] >= 0 ? &entries[entry_of[idx]] : nullptr;
    Usage usage = group_usage;
    if (e && e->usage != Usage::None) usage = e->usage;
    const Entry* sign = (e && e->has_sign) ? e : group_sign;
    if (e && e->has_occurs && item.level == 1)
      return Fail(e->occurs_line, e->occurs_col, "OCCURS is not allowed at level 01");
    if (e && e->has_occurs && item.level == 77)
      return Fail(e->occurs_line, e->occurs_col, "OCCURS is not allowed at level 77");
    if (e && e->has_occurs) {
      // Every element takes a byte at least.
      if (e->occurs_max > kMaxRecord) return TooLong(item);
      item.occurs_min = static_cast<std::uint32_t>(e->occurs_min);
      item.occurs_max = static_cast<std::uint32_t>(e->occurs_max);
    }
    if (!item.children.empty()) {
      item.kind = Kind::Group;
      for (int c : std::vector<int>(item.children))
        if (!Resolve(c, usage, sign)) return false;
      return true;
    }
    // Elementary.
    const int line = e ? e->line : item.line, col = e ? e->col : item.column;
    if (usage == Usage::Comp1 || usage == Usage::Comp2) {
      if (e && !e->picture.empty())
        return Fail(e->pic_line, e->pic_col,
                    (e->usage == Usage::None ? std::string(detail::UsageKey(usage)) : e->usage_written) +
                        " takes no PICTURE");
      item.kind = Kind::Float;
      item.usage = detail::UsageKey(usage);
      item.length = usage == Usage::Comp1 ? 4 : 8;
      item.is_signed = true;
      return true;
    }
    if (!e || e->picture.empty())
      return Fail(line, col, Quoted(item.name) + " has neither a PICTURE nor items under it");
    detail::Pic pic;
    std::string why;
    if (!detail::AnalyzePicture(e->picture, pic, why)) return Fail(e->pic_line, e->pic_col, why);
    item.digits = pic.digits;
    item.scale = pic.scale;
    item.is_signed = pic.is_signed;
    item.edited = pic.edited;
    item.blank_when_zero = e->blank_when_zero;
    const int ul = e->usage == Usage::None ? line : e->usage_line;
    const int uc = e->usage == Usage::None ? col : e->usage_col;
    if (pic.kind == Kind::National) {
      if (usage != Usage::None && usage != Usage::Display && usage != Usage::National)
        return Fail(ul, uc, "USAGE " + UsageName(usage) + " does not fit PIC N");
      item.kind = Kind::National;
      item.usage = "NATIONAL";
      if (pic.chars > kMaxRecord / 2) return TooLong(item);
      item.length = static_cast<std::uint32_t>(2 * pic.chars);
      return true;
    }
    if (usage == Usage::National)
      return Fail(ul, uc, "USAGE NATIONAL needs PIC N");
    if (!pic.numeric) {
      if (usage != Usage::None && usage != Usage::Display)
        return Fail(ul, uc, "USAGE " + UsageName(usage) + " does not fit PIC " + e->picture);
      item.kind = Kind::Text;
      item.usage = "DISPLAY";
      if (pic.chars > kMaxRecord) return TooLong(item);
      item.length = static_cast<std::uint32_t>(pic.chars);
      return true;
    }
    if (usage == Usage::None || usage == Usage::Display) {
      item.kind = Kind::Zoned;
      item.usage = "DISPLAY";
      item.length = static_cast<std::uint32_t>(pic.digits);
      item.sign = values::SignKind::Unsigned;
      if (!pic.is_signed && e->has_sign && e->sign_separate) {
        // Writers store the sign byte even without S in the picture: it is
        // counted and read, or every field after it would be shifted.
        item.is_signed = true;
        Warn(e->sign_line, e->sign_col,
             Quoted(item.name) + " has SIGN SEPARATE but no S in its picture: its sign byte is counted and read");
      }
      if (item.is_signed) {
        item.sign = values::SignKind::Trailing;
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
      if (pic.point >= 0) {
        // The point's byte, after the digits before it (and a leading sign byte).
        item.point = pic.point + (item.sign == values::SignKind::LeadingSeparate ? 1 : 0);
        item.length += 1;
      }
      return true;
    }
    if (pic.point >= 0)
      return Fail(ul, uc, "USAGE " + UsageName(usage) + " does not fit PIC " + e->picture);
    if (e->has_sign)
      return Fail(e->sign_line, e->sign_col, "SIGN applies to DISPLAY numeric items only");
    if (usage == Usage::Packed) {
      item.kind = Kind::Packed;
      item.usage = "COMP-3";
      item.length = static_cast<std::uint32_t>(pic.digits / 2 + 1);
      return true;
    }
    if (usage == Usage::Comp0) {
      // COMP of 2 bytes where older compilers agree on it; past 4 digits
      // they do not.
      if (pic.digits > 4)
        return Fail(ul, uc, Quoted(item.name) + " is COMP-0 of " + std::to_string(pic.digits) +
                                " digits, whose size compilers do not agree on: write COMP (4 bytes for 5-9 "
                                "digits, 8 for 10-18) or PIC X(n), as the file holds it");
      item.kind = Kind::Binary;
      item.usage = "COMP";
      item.length = 2;
      return true;
    }
    // BINARY or COMP-5.
    item.kind = Kind::Binary;
    item.usage = usage == Usage::Comp5 ? "COMP-5" : "COMP";
    item.length = detail::BinaryBytes(pic.digits, pic.is_signed, opt.binary_size);
    return true;
  }

  static std::string UsageName(Usage u) {
    if (u == Usage::Packed) return "COMP-3";
    if (u == Usage::Binary) return "COMP";
    return detail::UsageKey(u);
  }

  // REDEFINES: the target is the sibling just before, skipping the other
  // redefinitions of that same item. Items come in source order, so each
  // group's last sibling that redefines nothing is known when a
  // redefinition comes: one pass.
  bool ResolveRedefines() {
    auto& it = items();
    std::vector<int> last_plain(it.size(), -1);  // group -> its last child that redefines nothing
    for (std::size_t i = 0; i < it.size(); ++i) {
      const int parent = it[i].parent;
      const Entry* e = entry_of[i] >= 0 ? &entries[entry_of[i]] : nullptr;
      if (!e || e->redefines.empty()) {
        if (parent >= 0) last_plain[parent] = static_cast<int>(i);
        continue;
      }
      if (parent < 0) continue;  // an 01 REDEFINES: a record of its own
      const int target = last_plain[parent];
      if (target < 0 || Upper(it[target].name) != e->redefines || it[target].filler)
        return Fail(e->redef_line, e->redef_col,
                    "REDEFINES " + Quoted(e->redefines) + " must name the item just before it at level " +
                        std::to_string(e->level));
      it[i].redefines = target;
    }
    return true;
  }

  // A binary or float item under SYNC starts on a multiple of its size
  // where that is 2, 4 or 8 (wider ones: 8); binary of 3, 5, 6 or 7 bytes
  // stays where it falls, as GnuCOBOL lays it out. --sync-align=4 caps the
  // boundary at 4, none drops it.
  std::uint32_t Alignment(const Item& item) const {
    if (!item.sync || opt.sync_align == SyncAlign::None) return 1;
    if (item.kind != Kind::Binary && item.kind != Kind::Float) return 1;
    const std::uint32_t n = item.length;
    std::uint32_t a = n >= 8 ? 8 : n == 4 || n == 2 ? n : 1;
    if (opt.sync_align == SyncAlign::Four) a = std::min<std::uint32_t>(a, 4);
    return a;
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
      start = (start + align - 1) / align * align;
      elem = (static_cast<std::uint64_t>(item.length) + align - 1) / align * align;
    } else {
      std::uint64_t cur = start;
      for (int c : item.children) {
        std::uint64_t e = 0;
        std::uint32_t a = 1;
        const Item& child = items()[c];
        const std::uint64_t at = child.redefines >= 0 ? items()[child.redefines].offset : cur;
        if (!Lay(c, at, e, a)) return false;
        cur = std::max(cur, e);
        align = std::max(align, a);
        if (cur > kMaxRecord) return TooLong(item);
      }
      elem = cur - start;
      if (item.occurs_max) elem = (elem + align - 1) / align * align;
    }
    if (elem > kMaxRecord) return TooLong(item);
    item.offset = static_cast<std::uint32_t>(start);
    item.length = static_cast<std::uint32_t>(elem);
    const std::uint64_t n = item.occurs_max ? item.occurs_max : 1;
    end = start + elem * n;
    if (end > kMaxRecord) return TooLong(item);
    return true;
  }

  bool TooLong(const Item& item) {
    return Fail(item.line, item.column, "the record grows past 1 GiB at " + Quoted(item.name));
  }

  // Columns each item expands to, and the bytes of their names and paths
  // (fillers included), to bound the plan and what is built from it. A
  // column's path is every group from the record down; its name is the
  // item's base name and a suffix for each table it is in ("_12_3"), here
  // counted at its longest.
  struct Expansion {
    const std::vector<std::string>& display;
    const std::vector<std::string>& base;
    std::uint64_t columns = 0;
    std::uint64_t name_bytes = 0;
  };
  bool CountColumns(int idx, std::uint64_t times, std::uint64_t path, std::uint64_t suffix, Expansion& x) {
    const Item& item = items()[idx];
    const std::uint64_t t = times * (item.occurs_max ? item.occurs_max : 1);
    if (t > kMaxColumns) return TooMany(item);
    path += (idx > 0 ? 1 : 0) + x.display[idx].size();
    if (item.occurs_max) suffix += 1 + std::to_string(item.occurs_max).size();
    if (item.kind != Kind::Group) {
      x.columns += t;
      if (x.columns > kMaxColumns) return TooMany(item);
      x.name_bytes += t * (path + x.base[idx].size() + suffix);
      if (x.name_bytes > kMaxNameBytes)
        return Fail(item.line, item.column,
                    "the layout's column names grow past " + std::to_string(kMaxNameBytes >> 20) + " MiB at " +
                        Quoted(item.name));
      return true;
    }
    for (int c : item.children)
      if (!CountColumns(c, t, path, suffix, x)) return false;
    return true;
  }
  bool TooMany(const Item& item) {
    return Fail(item.line, item.column,
                "the layout grows past " + std::to_string(kMaxColumns) + " fields at " + Quoted(item.name));
  }

  // Whether group a holds item k (or is k).
  bool Holds(int a, int k) {
    for (; k >= 0; k = items()[k].parent)
      if (k == a) return true;
    return false;
  }

  // OCCURS DEPENDING ON: the count is an earlier elementary numeric item
  // (or a text one with a map), in no table or only in tables that hold the
  // table too (a counter in each element of an outer table). The table may
  // be inside other tables and inside REDEFINES alternatives.
  bool ResolveDepending() {
    auto& it = items();
    std::size_t tables = 0;
    // Each map names one table that depends on a counter.
    for (std::size_t m = 0; m < opt.occurs_maps.size(); ++m) {
      const std::string name = Upper(opt.occurs_maps[m].table);
      for (std::size_t n = 0; n < m; ++n)
        if (Upper(opt.occurs_maps[n].table) == name)
          return Fail(0, 0, "counts are mapped twice for " + Quoted(opt.occurs_maps[m].table));
      bool found = false;
      for (std::size_t i = 0; i < it.size() && !found; ++i)
        found = entry_of[i] >= 0 && !entries[entry_of[i]].depending.empty() && Upper(it[i].name) == name;
      if (!found)
        return Fail(0, 0, "counts are mapped for " + Quoted(opt.occurs_maps[m].table) +
                              ", which is no OCCURS DEPENDING ON table of the record");
    }
    for (std::size_t i = 0; i < it.size(); ++i) {
      if (entry_of[i] < 0) continue;
      const Entry& e = entries[entry_of[i]];
      if (e.depending.empty()) continue;
      int found = -1;
      for (std::size_t j = 0; j < it.size(); ++j) {
        if (Upper(it[j].name) != e.depending[0] || it[j].filler) continue;
        // Qualifiers: each must name an ancestor, in order.
        std::size_t q = 1;
        for (int p = it[j].parent; p >= 0 && q < e.depending.size(); p = it[p].parent)
          if (Upper(it[p].name) == e.depending[q]) ++q;
        if (q < e.depending.size()) continue;
        if (found >= 0)
          return Fail(e.dep_line, e.dep_col, "DEPENDING ON " + Quoted(e.depending[0]) + " is ambiguous");
        found = static_cast<int>(j);
      }
      if (found < 0)
        return Fail(e.dep_line, e.dep_col, "DEPENDING ON " + Quoted(e.depending[0]) + ": no such item");
      const Item& c = it[found];
      const OccursMap* map = nullptr;
      for (std::size_t m = 0; m < opt.occurs_maps.size(); ++m)
        if (Upper(opt.occurs_maps[m].table) == Upper(it[i].name)) map = &opt.occurs_maps[m];
      if (map) {
        if (c.kind != Kind::Text)
          return Fail(e.dep_line, e.dep_col,
                      "DEPENDING ON " + Quoted(e.depending[0]) + " is not a text item, so its values map to no counts");
        for (const auto& [value, count] : map->counts)
          if (count < it[i].occurs_min || count > it[i].occurs_max)
            return Fail(e.occurs_line, e.occurs_col,
                        "the count " + std::to_string(count) + " mapped from " + Quoted(value) +
                            " is outside the " + std::to_string(it[i].occurs_min) + " to " +
                            std::to_string(it[i].occurs_max) + " of " + Quoted(it[i].name));
        it[i].count_map = map->counts;
      } else if (c.kind != Kind::Zoned && c.kind != Kind::Packed && c.kind != Kind::Binary) {
        return Fail(e.dep_line, e.dep_col, "DEPENDING ON " + Quoted(e.depending[0]) + " is not a numeric item");
      }
      for (int p = found; p >= 0; p = it[p].parent)
        if (it[p].occurs_max && !Holds(p, static_cast<int>(i)))
          return Fail(e.dep_line, e.dep_col,
                      "DEPENDING ON " + Quoted(e.depending[0]) + " is in a table that does not hold " +
                          Quoted(it[i].name));
      if (found >= static_cast<int>(i) || c.offset + c.length > it[i].offset)
        return Fail(e.dep_line, e.dep_col,
                    "DEPENDING ON " + Quoted(e.depending[0]) + " must come before the table");
      it[i].depending_on = found;
      if (++tables > kMaxDependingTables)
        return Fail(e.occurs_line, e.occurs_col,
                    "more than " + std::to_string(kMaxDependingTables) +
                        " OCCURS DEPENDING ON tables in one record");
    }
    return true;
  }

  // The layout of text read in format (Fixed or Free), or nullptr with err.
  static std::shared_ptr<Layout> Read(std::string_view text, SourceFormat format, const ParseOptions& options,
                                      Error& err) {
    err = Error{};
    auto layout = std::make_shared<Layout>();
    LayoutBuilder b{options, err, {}, {}, layout.get()};
    {
      detail::Tokens tokens;
      if (!detail::Lex(text, format, tokens, err)) return nullptr;
      if (!detail::ParseEntries(tokens, b.entries, err)) return nullptr;
    }
    if (!b.Build()) return nullptr;
    return layout;
  }

  bool Build() {
    if (!BuildTree()) return false;
    if (!Resolve(0, Usage::None, nullptr)) return false;
    if (!ResolveRedefines()) return false;
    std::uint64_t end = 0;
    std::uint32_t align = 1;
    if (!Lay(0, 0, end, align)) return false;
    const std::vector<std::string> display = detail::DisplayNames(*layout);
    const std::vector<std::string> base =
        detail::ColumnBaseNames(*layout, detail::KeptItems(*layout, true), display);
    Expansion x{display, base};
    if (!CountColumns(0, 1, 0, 0, x)) return false;
    if (!ResolveDepending()) return false;
    layout->record_length_ = static_cast<std::uint32_t>(end);
    return true;
  }
};

std::shared_ptr<const Layout> Layout::Parse(std::string_view text, const ParseOptions& options,
                                            Error& err) {
  err = Error{};
  if (text.size() > kMaxTextBytes) {
    err.message = "the copybook is larger than " + std::to_string(kMaxTextBytes >> 20) + " MiB (" +
                  std::to_string(text.size()) + " bytes)";
    return nullptr;
  }
  // The DOS end-of-file byte ends the text, whatever follows it.
  text = text.substr(0, text.find('\x1A'));
  if (options.source_format != SourceFormat::Auto) return LayoutBuilder::Read(text, options.source_format, options, err);
  // Auto: the format the text looks like, else the other one if that reads.
  const SourceFormat first = detail::DetectFormat(text);
  if (auto layout = LayoutBuilder::Read(text, first, options, err)) return layout;
  const SourceFormat other = first == SourceFormat::Fixed ? SourceFormat::Free : SourceFormat::Fixed;
  Error other_err;
  auto layout = LayoutBuilder::Read(text, other, options, other_err);
  if (!layout) return nullptr;
  auto name = [](SourceFormat f) { return f == SourceFormat::Fixed ? "fixed" : "free"; };
  std::string why = err.message;
  if (err.line > 0) why = std::to_string(err.line) + ":" + std::to_string(err.column) + ": " + why;
  layout->warnings_.insert(layout->warnings_.begin(),
                           Warning{0, 0, std::string("the copybook cannot be read in ") + name(first) + " format (" +
                                             why + "), so it is read in " + name(other) + " format"});
  err = Error{};
  return layout;
}

}  // namespace trolvane::copybook
