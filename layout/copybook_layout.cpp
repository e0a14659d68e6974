// Views of a laid-out copybook: the --layout text, the flat columns and the
// names they are written under.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "copybook_internal.h"
#include "trolvane/copybook.h"

namespace trolvane::copybook {

namespace detail {

namespace {
// The result serves only as a key for comparing names, so "Amount" and "AMOUNT" clash, while the
// names written out keep the spelling of the copybook.
std::string UpperName(const std::string& s) {
  std::string r = s;
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}
}  // namespace

std::vector<bool> KeptItems(const Layout& layout, bool fillers) {
  const auto& it = layout.items();
  std::vector<bool> kept(it.size(), false);
  // Children come after their parent: walk backwards so a group sees its
  // children decided.
  // A FILLER OCCURS DEPENDING ON table is kept all the same: its count
  // moves everything after it, so leaving it out would read those fields
  // at the wrong place.
  for (std::size_t k = it.size(); k-- > 0;) {
    const Item& item = it[k];
    if (k == 0 || item.depending_on >= 0) {
      kept[k] = true;  // the record itself, FILLER or not; a counted table
    } else if (item.kind != Kind::Group) {
      // With fillers off, a FILLER leaf is dropped, but its bytes still count: offsets come from
      // the layout, not from what is kept.
      kept[k] = fillers || !item.filler;
    } else if (fillers || !item.filler) {
      kept[k] = true;
    } else {
      // Because of this rule a kept child always has a kept parent. ColumnWalker::Walk relies on
      // that when it stops at the first item not kept.
      kept[k] = std::any_of(item.children.begin(), item.children.end(),
                            [&](int c) { return kept[c]; });
    }
  }
  return kept;
}

std::vector<std::string> DisplayNames(const Layout& layout) {
  const auto& it = layout.items();
  std::vector<std::string> names(it.size());
  // The counter moves on for each FILLER, written or not, so FILLER_3 names the same item whether
  // fillers are asked for or not.
  int fillers = 0;
  for (std::size_t k = 0; k < it.size(); ++k)
    names[k] = it[k].filler ? "FILLER_" + std::to_string(++fillers) : it[k].name;
  return names;
}

std::vector<std::string> ColumnBaseNames(const Layout& layout, const std::vector<bool>& kept,
                                         const std::vector<std::string>& display) {
  const auto& it = layout.items();
  // Indexed by item like the other vectors here; groups and items not kept stay empty.
  std::vector<std::string> base(it.size());
  std::vector<int> leaves;
  for (std::size_t k = 0; k < it.size(); ++k)
    if (kept[k] && it[k].kind != Kind::Group) leaves.push_back(static_cast<int>(k));
  // Qualify clashing names one group more at a time.
  std::vector<int> up(it.size(), 0);          // ancestor used for the last qualification
  for (int k : leaves) {
    base[k] = display[k];
    up[k] = k;
  }
  // Each pass groups the names afresh, since a qualified name can clash again. With AMOUNT in X.G
  // and in Y.G, pass one gives "G.AMOUNT" twice, pass two "X.G.AMOUNT" and "Y.G.AMOUNT". The loop
  // ends because every change moves some up[k] one parent nearer to the record.
  for (;;) {
    std::map<std::string, std::vector<int>> by;
    for (int k : leaves) by[UpperName(base[k])].push_back(k);
    bool changed = false;
    for (auto& [name, ks] : by) {
      if (ks.size() < 2) continue;
      for (int k : ks) {
        const int p = it[up[k]].parent;
        // An item directly under the record stays as it is while its rivals are qualified: AMOUNT
        // in the record and AMOUNT in CURRENT become "AMOUNT" and "CURRENT.AMOUNT".
        if (p <= 0) continue;  // the record itself tells nobody apart
        base[k] = display[p] + "." + base[k];
        up[k] = p;
        changed = true;
      }
    }
    if (!changed) break;
  }
  std::map<std::string, int> seen;
  for (int k : leaves) {
    // What still clashes has run out of groups. The first in item order keeps its name and later
    // ones are numbered from 2.
    const int n = ++seen[UpperName(base[k])];
    if (n > 1) {
      base[k] += '#';
      base[k] += std::to_string(n);
    }
  }
  return base;
}

std::vector<std::string> JsonKeys(const Layout& layout, const std::vector<bool>& kept,
                                  const std::vector<std::string>& display) {
  const auto& it = layout.items();
  std::vector<std::string> keys(display);
  for (const Item& g : it) {
    // A fresh count for each group: keys need to differ only among siblings, as each group is an
    // object of its own.
    std::map<std::string, int> seen;
    for (int c : g.children) {
      // Skipped before counting, so a child that is not written uses up no number.
      if (!kept[c]) continue;
      const int n = ++seen[UpperName(display[c])];
      if (n > 1) {
        keys[c] = display[c];
        keys[c] += '#';
        keys[c] += std::to_string(n);
      }
    }
  }
  return keys;
}

}  // namespace detail

namespace {

const char* KindName(const Item& item) {
  switch (item.kind) {
    case Kind::Group: return "group";
    case Kind::Text: return item.edited ? "edited" : "text";
    case Kind::National: return "national";
    case Kind::Zoned: return "zoned";
    case Kind::Packed: return "packed";
    case Kind::Binary: return "binary";
    case Kind::Float: return "float";
  }
  return "?";
}

const char* SignName(values::SignKind s) {
  switch (s) {
    case values::SignKind::Unsigned: return "";
    // A trailing sign gives the same empty text as no sign at all; Describe drops empty notes, so
    // neither shows up in the listing.
    case values::SignKind::Trailing: return "";
    case values::SignKind::Leading: return "sign leading";
    case values::SignKind::TrailingSeparate: return "sign trailing separate";
    case values::SignKind::LeadingSeparate: return "sign leading separate";
  }
  return "";
}

// Whether the bytes of item k depend on a count: a counted table, or an
// item that holds one.
bool Varies(const Layout& l, int k) {
  const Item& item = l.items()[k];
  if (item.depending_on >= 0) return true;
  return std::any_of(item.children.begin(), item.children.end(), [&](int c) { return Varies(l, c); });
}

// Declared ahead because WholeText and VariesText call each other, one level of the item tree
// deeper each time.
std::string VariesText(const Layout& l, int k);

// In parentheses where it is a sum.
std::string Factor(const std::string& s) { return s.find(" + ") == std::string::npos ? s : "(" + s + ")"; }

// The bytes of every occurrence of item k (which varies) as text.
std::string WholeText(const Layout& l, int k) {
  const Item& item = l.items()[k];
  const std::string each = item.kind == Kind::Group ? VariesText(l, k) : "";
  const std::string one = each.empty() ? std::to_string(item.length) : each;
  // Tested before occurs_max, which a counted table has as well. Elements of 3 bytes counted by N
  // give "3 * N"; a fixed table of 4 elements that each take "2 + 1 * N2" gives "4 * (2 + 1 *
  // N2)".
  if (item.depending_on >= 0) return Factor(one) + " * " + l.items()[item.depending_on].name;
  if (item.occurs_max) return std::to_string(item.occurs_max) + " * " + Factor(one);
  return one;
}

// The bytes of one occurrence of group k as the counts make them
// ("2 + 1 * N2"); empty when they depend on none. A REDEFINES set is as
// long as the longest of its alternatives that hold tables.
std::string VariesText(const Layout& l, int k) {
  const auto& it = l.items();
  const Item& item = it[k];
  std::vector<std::string> terms;
  std::uint64_t varying = 0;  // their bytes, every table at its maximum
  const auto extent = [&](int c) {
    // An occurs_max of 0 means no table, so the item counts once. The product is taken in 64 bits
    // because two 32-bit factors can exceed 32.
    return static_cast<std::uint64_t>(it[c].length) * (it[c].occurs_max ? it[c].occurs_max : 1);
  };
  const auto& ch = item.children;
  for (std::size_t i = 0; i < ch.size();) {
    std::size_t j = i + 1;  // the set of ch[i]: its redefinitions after it
    while (j < ch.size() && it[ch[j]].redefines >= 0) ++j;
    std::vector<std::string> alts;
    std::uint64_t set_len = 0;
    for (std::size_t a = i; a < j; ++a) {
      // Measured from the start of the set to the end of the alternative, so alternatives sharing
      // the same bytes are not added up: 10 bytes redefined by 4 make a set of 10.
      set_len = std::max(set_len, it[ch[a]].offset + extent(ch[a]) - it[ch[i]].offset);
      if (Varies(l, ch[a])) alts.push_back(WholeText(l, ch[a]));
    }
    if (alts.size() == 1) {
      terms.push_back(alts[0]);
    } else if (!alts.empty()) {
      std::string m = "max(";
      for (std::size_t a = 0; a < alts.size(); ++a) m += (a ? ", " : "") + alts[a];
      terms.push_back(m + ")");
    }
    // Only sets with a counted table leave the constant part; fixed ones stay in it through
    // item.length.
    if (!alts.empty()) varying += set_len;
    i = j;
  }
  if (terms.empty()) return "";
  // The constant is what remains of the full length. A group of 12 bytes holding a table of at
  // most 10 one-byte elements counted by N2 has varying = 10, which gives "2 + 1 * N2". A
  // remainder of 0 is left out, and the first term then gets no " + ".
  std::string out = item.length > varying ? std::to_string(item.length - varying) : "";
  for (const std::string& t : terms) out += (out.empty() ? "" : " + ") + t;
  return out;
}

int Depth(const Layout& l, int k) {
  int d = 0;
  for (int p = l.items()[k].parent; p >= 0; p = l.items()[p].parent) ++d;
  return d;
}

}  // namespace

std::string Layout::Describe() const {
  std::string out = "  OFFSET  LENGTH  TYPE      PICTURE           NAME\n";
  char buf[64];
  for (std::size_t k = 0; k < items_.size(); ++k) {
    const Item& item = items_[k];
    // Right-aligned in 8 columns; a wider length keeps a blank before it.
    const int n = std::snprintf(buf, sizeof buf, "%8u", item.offset);
    std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), item.length >= 10000000 ? " %u  " : "%8u  ",
                  item.length);
    out += buf;
    std::string type = KindName(item);
    // At least 10 columns, and always one blank after the text, so a long entry pushes the rest of
    // its line right instead of running into it. The picture below works the same way with 18.
    type.resize(std::max<std::size_t>(type.size() + 1, 10), ' ');
    out += type;
    std::string pic = item.picture;
    pic.resize(std::max<std::size_t>(pic.size() + 1, 18), ' ');
    out += pic;
    out.append(2 * static_cast<std::size_t>(Depth(*this, static_cast<int>(k))), ' ');
    out += item.name;
    std::string notes;
    // Empty notes are ignored, so callers can pass the result of SignName unchecked.
    auto note = [&](const std::string& s) {
      if (s.empty()) return;
      notes += notes.empty() ? "" : ", ";
      notes += s;
    };
    if (item.kind == Kind::Float) note(item.length == 4 ? "comp-1" : "comp-2");
    if (item.usage == "COMP-5") note("comp-5");
    if (item.occurs_max) {
      std::string occurs;
      if (item.depending_on >= 0)
        occurs = "occurs " + std::to_string(item.occurs_min) + " to " + std::to_string(item.occurs_max) +
                 " depending on " + items_[item.depending_on].name;
      else
        occurs = "occurs " + std::to_string(item.occurs_max);
      // Elements that hold counted tables: their bytes by the counts.
      if (item.kind == Kind::Group) {
        const std::string each = VariesText(*this, static_cast<int>(k));
        if (!each.empty()) occurs += ", each element " + each + " bytes";
      }
      note(occurs);
    }
    if (item.redefines >= 0) note("redefines " + items_[item.redefines].name);
    note(SignName(item.sign));
    if (item.sync) note("sync");
    if (!notes.empty()) out += "  (" + notes + ")";
    out += '\n';
  }
  out += "record length " + std::to_string(record_length_) + "\n";
  return out;
}

namespace {

struct ColumnWalker {
  const Layout& layout;
  const std::vector<bool>& kept;
  const std::vector<std::string>& display;
  const std::vector<std::string>& base;
  std::vector<Column>& out;

  // item.offset is that of the first occurrence; delta adds the shift of all enclosing
  // occurrences. Take ROW at 0, twice 5 bytes, holding CELL at 2, three times 1 byte: CELL_2_3 has
  // delta 5 + 2 = 7 and so offset 9.
  void Walk(int k, std::uint64_t delta, const std::string& suffix, const std::string& path) {
    const Item& item = layout.items()[k];
    if (!kept[k]) return;
    const std::string p = path.empty() ? display[k] : path + "." + display[k];
    if (item.occurs_max) {
      // Counted tables are expanded to their maximum too, so the set of columns and their offsets
      // are the same for every record.
      for (std::uint32_t e = 0; e < item.occurs_max; ++e)
        Element(k, delta + static_cast<std::uint64_t>(e) * item.length,
                suffix + "_" + std::to_string(e + 1), p);
    } else {
      Element(k, delta, suffix, p);
    }
  }

  void Element(int k, std::uint64_t delta, const std::string& suffix, const std::string& path) {
    const Item& item = layout.items()[k];
    if (item.kind == Kind::Group) {
      // A group yields no column itself. Redefinitions are walked like other children, so their
      // columns can overlap in offset.
      for (int c : item.children) Walk(c, delta, suffix, path);
      return;
    }
    Column c;
    c.name = base[k] + suffix;
    c.path = path;
    c.offset = static_cast<std::uint32_t>(item.offset + delta);
    c.length = item.length;
    c.kind = item.kind;
    c.digits = item.digits;
    c.scale = item.scale;
    c.is_signed = item.is_signed;
    c.point = item.point;
    c.filler = item.filler;
    // The way back from a column to its item; FindColumns uses it to match the name without table
    // suffixes.
    c.item = k;
    out.push_back(std::move(c));
  }
};

}  // namespace

std::vector<Column> Layout::Columns(bool fillers) const {
  const auto kept = detail::KeptItems(*this, fillers);
  const auto display = detail::DisplayNames(*this);
  const auto base = detail::ColumnBaseNames(*this, kept, display);
  std::vector<Column> cols;
  ColumnWalker w{*this, kept, display, base, cols};
  // Starts at item 0, the record, which must exist: Walk reads it without a check.
  w.Walk(0, 0, "", "");
  return cols;
}

}  // namespace trolvane::copybook

namespace trolvane::copybook {

namespace {

// Names compared as FindColumns compares them: case and '-' against '_' aside.
bool SameName(std::string_view a, std::string_view b) {
  // Folding replaces one character by one, so names of different length can never match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) {
      if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
      return c == '_' ? '-' : c;
    };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

// A name matches either one full column name or an item's own name, which selects all columns of
// that item: "CELL_2_3" picks one, "cell" every occurrence. Groups have no columns, so their names
// are reported as unknown.
bool Layout::FindColumns(std::span<const std::string> names, bool fillers, std::vector<std::uint32_t>& out,
                         std::string& unknown) const {
  const std::vector<Column> cols = Columns(fillers);
  std::vector<bool> chosen(cols.size(), false);
  for (const std::string& name : names) {
    bool found = false;
    for (std::size_t i = 0; i < cols.size(); ++i)
      if (SameName(cols[i].name, name) || SameName(items_[cols[i].item].name, name)) chosen[i] = found = true;
    if (!found) {
      unknown = name;
      return false;
    }
  }
  // Reached only once every name is found, so a failure leaves out untouched. The indexes come in
  // column order without duplicates, whatever the order of names.
  out.clear();
  for (std::size_t i = 0; i < cols.size(); ++i)
    if (chosen[i]) out.push_back(static_cast<std::uint32_t>(i));
  return true;
}

std::string NameAs(std::string_view name, Names names) {
  std::string s(name);
  // "CUST-NO" becomes "cust_no", which SameName still matches with the original. Dots and '#'
  // stay.
  if (names == Names::Snake)
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      else if (c == '-') c = '_';
    }
  return s;
}

bool DigitsAsText(const Column& c) {
  // The scale has to lie within the digits: 5 digits pass with scale 0 to 5, but not with -1 or 6.
  return (c.kind == Kind::Zoned || c.kind == Kind::Packed) && c.scale >= 0 && c.scale <= c.digits;
}

}  // namespace trolvane::copybook
