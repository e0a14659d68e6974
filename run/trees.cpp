// Hierarchical files: see trees.h.

#include "trolvane/trees.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace trolvane::run {

// Nests decoded records of a hierarchical file into one JSON line per root record. TreeShape turns
// child and parent pairs into slots. Decode writes each block's records as flat JSON lines and
// notes, in lines_, where each line's inner object starts and where child arrays go. Retire must
// get the decoded blocks in input order: TreeCursor places each record, and those of the open tree
// are copied into chunks_ as headers and data, which Kept describes. When a new root, a record
// without a slot or Finish comes, Close has Emit write the tree recursively through Put.
struct TreeStage::Kept {
  std::uint64_t at, next;  // where its JSON or bytes are kept, and the next record's header
  std::uint32_t slot;
  bool json;
  std::size_t inner, insert;  // JSON: see Line
};

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
constexpr std::size_t kKeptChunks = 4;       // kept for the next tree; the rest given back
constexpr std::size_t kKeptLine = 1u << 20;  // a longer line's room given back too

char* Varint(char* p, std::uint64_t v) {
  // Low seven bits first, the top bit set while more follow: 300 becomes AC 02. A 64-bit value
  // takes at most ten bytes.
  for (; v >= 0x80; v >>= 7) *p++ = static_cast<char>(v | 0x80);
  *p++ = static_cast<char>(v);
  return p;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: toupper is undefined for a negative char.
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// Where the record's object starts in a JSON line: after its outer key.
std::size_t InnerStart(std::string_view j) {
  bool in = false;
  for (std::size_t i = 1; i < j.size(); ++i) {
    if (in) {
      if (j[i] == '\\') ++i;
      else if (j[i] == '"') in = false;
    } else if (j[i] == '"') {
      in = true;
    } else if (j[i] == ':') {
      // {"A":{"B":1}} and its newline give 5, the index of the inner brace. Colons inside the
      // quoted key don't count.
      return i + 1;
    }
  }
  return 1;
}

// The closing brace of the object under key within the record's object (at
// any depth: the ITEM may lie inside a group), or of the record's object
// itself when there is none (an elementary ITEM, or one left with nothing).
std::size_t ObjectEnd(std::string_view j, std::string_view key) {
  // The same 14-character line gives 11, the inner object's closing brace.
  const std::size_t fallback = j.size() >= 3 ? j.size() - 3 : 0;  // ...}}\n
  int depth = 0;
  bool in = false;
  std::size_t start = kNone;
  for (std::size_t i = 0; i < j.size(); ++i) {
    const char c = j[i];
    if (in) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in = false;
        // A key of the record's object: is it ours, an object after it?
        if (start != kNone && depth >= 2 && i + 2 < j.size() && j[i + 1] == ':' && j[i + 2] == '{' &&
            j.substr(start + 1, i - start - 1) == key) {
          // Counts from the key's own opening brace to the bracket that brings d back to 0.
          // Strings are skipped, so a brace within a text value doesn't end the object early.
          int d = 0;
          bool s = false;
          for (std::size_t k = i + 2; k < j.size(); ++k) {
            const char x = j[k];
            if (s) {
              if (x == '\\') ++k;
              else if (x == '"') s = false;
            } else if (x == '"') {
              s = true;
            } else if (x == '{' || x == '[') {
              ++d;
            } else if ((x == '}' || x == ']') && --d == 0) {
              return k;
            }
          }
          return fallback;
        }
        start = kNone;
      }
      continue;
    }
    if (c == '"') {
      in = true;
      start = i;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return fallback;
}

// Where the child arrays go in a JSON line of kind k: the closing brace of
// its ITEM's object, found by the key the decoder writes it under.
std::size_t InsertAt(const Segments::Kind& k, std::string_view j) {
  return k.record ? j.size() - 3 : ObjectEnd(j, k.key);
}

}  // namespace

std::unique_ptr<TreeShape> TreeShape::Make(const Segments& segments, const SegmentRequest& request,
                                           const std::vector<std::pair<std::string, std::string>>& parents,
                                           SegmentError& error) {
  auto t = std::make_unique<TreeShape>();
  std::vector<Slot>& slots = t->slots_;
  const auto fail = [&](std::string text) {
    error = {SegmentError::Option::Segment, std::move(text)};
    return std::unique_ptr<TreeShape>();
  };
  // A slot for every kind an ITEM reads.
  for (const auto& [value, item] : request.segments) {
    const Segments::Kind* k = segments.KindOf(item);
    // Several segment values may name the same ITEM; they share one slot.
    if (!k || t->SlotOf(k) >= 0) continue;
    slots.emplace_back();
    slots.back().kind = k;
  }
  const auto index = [&](std::string_view item) -> int {
    for (const auto& [value, name] : request.segments)
      if (SameName(name, item)) return t->SlotOf(segments.KindOf(item));
    return -1;
  };
  for (const auto& [child, parent] : parents) {
    const std::string what = child + ":" + parent + ": ";
    const int c = index(child), p = index(parent);
    if (c < 0) return fail(what + child + " is no ITEM of a --segment");
    if (p < 0) return fail(what + parent + " is no ITEM of a --segment");
    Slot& s = slots[static_cast<std::size_t>(c)];
    if (s.parent >= 0 && s.parent != p)
      return fail(what + child + " is given two parents, " + slots[static_cast<std::size_t>(s.parent)].kind->item +
                  " and " + parent);
    // A pair given twice changes nothing; otherwise the child would be listed, and its array
    // written, twice.
    if (s.parent == p) continue;
    s.parent = p;
    s.in_parent = slots[static_cast<std::size_t>(p)].children.size();
    // The order of the pairs thus fixes the order of the arrays in the output.
    slots[static_cast<std::size_t>(p)].children.push_back(c);
    // A cycle: the parents of the child come back to it.
    for (int a = p, steps = 0; a >= 0; a = slots[static_cast<std::size_t>(a)].parent, ++steps)
      if (a == c || steps > static_cast<int>(slots.size()))
        return fail(what + "the parents of " + child + " come back to it");
  }
  for (std::size_t s = 0; s < slots.size(); ++s) {
    Slot& me = slots[s];
    // closed_by marks the kinds that end a record's reach: its own and its ancestors'. With C
    // under B under A, a B record is closed by the next B or A. A sibling kind D under A doesn't
    // close it, so a C after that D still belongs to the B.
    me.closed_by.assign(slots.size(), 0);
    me.closed_by[s] = 1;
    for (int a = me.parent; a >= 0; a = slots[static_cast<std::size_t>(a)].parent) {
      slots[static_cast<std::size_t>(a)].below.push_back(static_cast<int>(s));
      me.closed_by[static_cast<std::size_t>(a)] = 1;
    }
  }
  return t;
}

int TreeShape::SlotOf(const Segments::Kind* kind) const {
  for (std::size_t s = 0; s < slots_.size(); ++s)
    if (slots_[s].kind == kind) return static_cast<int>(s);
  return -1;
}

TreeCursor::Place TreeCursor::Find(int slot, std::uint64_t& parent) const {
  // Sets parent only when the kind has one, and then to kNoNode for an orphan.
  if (slot < 0) return Place::Alone;
  const int p = shape_.slots()[static_cast<std::size_t>(slot)].parent;
  if (p < 0) return Place::Root;
  parent = open_[static_cast<std::size_t>(p)];
  return parent == kNoNode ? Place::Orphan : Place::Child;
}

void TreeCursor::Open(int slot, std::uint64_t node, Place place) {
  if (place == Place::Root || place == Place::Alone) Clear();
  if (slot < 0 || place == Place::Orphan || place == Place::Alone) return;
  open_[static_cast<std::size_t>(slot)] = node;
  // What was open below belonged to the previous record of this kind; left open, it would take in
  // children that come before a new parent of theirs.
  for (int d : shape_.slots()[static_cast<std::size_t>(slot)].below) open_[static_cast<std::size_t>(d)] = kNoNode;
}

std::unique_ptr<TreeStage> TreeStage::Make(const Segments& segments, const SegmentRequest& request,
                                           const std::vector<std::pair<std::string, std::string>>& parents, Sink& out,
                                           SegmentError& error, const TreeTuning& tuning) {
  std::unique_ptr<TreeShape> shape = TreeShape::Make(segments, request, parents, error);
  if (!shape) return nullptr;
  std::unique_ptr<TreeStage> t(new TreeStage(segments, out, tuning));
  for (const TreeShape::Slot& s : shape->slots()) t->arrays_.push_back(",\"" + s.kind->item + "\":[");
  // One buffer for each depth, since Emit still needs a record's line after its children are
  // written.
  t->lines_out_.resize(shape->slots().size() + 1);  // a tree is at most as deep as there are kinds
  // Moving the unique_ptr below leaves the TreeShape at its address, so building the cursor from
  // it first is fine.
  t->cursor_ = std::make_unique<TreeCursor>(*shape);
  t->shape_ = std::move(shape);
  return t;
}

TreeStage::TreeStage(const Segments& segments, Sink& out, const TreeTuning& tuning)
    : segments_(segments), out_(out), tuning_(tuning) {
  // With a piece of 0, Put would send even empty text to the sink.
  tuning_.piece = std::max<std::size_t>(tuning_.piece, 1);
  while ((std::size_t{1} << shift_) < tuning_.chunk && shift_ < 30) ++shift_;
  // A power of two, so that a mask gives the offset in a chunk and a shift gives the chunk's
  // index.
  tuning_.chunk = std::size_t{1} << shift_;
}
TreeStage::~TreeStage() = default;

void TreeStage::SetFileColumn(std::string_view key, std::string_view value) {
  prefix_ = JsonFileColumn(key, value);
  // The prefix takes the place of a line's opening brace; the comma parts the column from the
  // record's key that follows.
  prefix_ += ',';
}

void TreeStage::Decode(Block& b) {
  std::vector<Line>* lines;
  SegmentCounts* counts;
  {
    // The lock covers only the lookup. The entry is filled without it, so a block must be with one
    // thread at a time.
    std::lock_guard<std::mutex> l(m_);
    auto& e = lines_[&b];
    lines = &e.first;
    counts = &e.second;
  }
  lines->clear();
  *counts = {};
  copybook::RecordReport rep;
  for (const Block::Item& r : b.records) {
    const std::span<const std::uint8_t> rec = b.record(r);
    const Segments::Kind* k = segments_.Choose(rec, *counts);
    if (!k) {
      // An entry even for a record of no kind, with an empty line, keeps lines and b.records in
      // step for Retire.
      lines->push_back({nullptr, b.out_len, 0, 0});
      continue;
    }
    const std::size_t room = k->decoder->buffer_length(rec.size());
    if (b.out.size() - b.out_len < room)  // first to the room the pipeline reserved
      b.out.resize(std::max({b.out_len + room, b.out.capacity(), 2 * b.out.size()}));
    // Taken after the resize, which may move the buffer. Line holds offsets rather than pointers,
    // so later growth doesn't spoil it.
    char* const start = b.out.data();
    const std::size_t begin = b.out_len;
    b.out_len = static_cast<std::size_t>(k->decoder->Write(rec, start + b.out_len, rep) - start);
    const std::string_view j(start + begin, b.out_len - begin);
    lines->push_back({k, b.out_len, InnerStart(j), InsertAt(*k, j)});
    if (rep.invalid == 0) continue;
    b.invalid += rep.invalid;
    ++b.invalid_records;
    b.invalid_zoned += rep.invalid_zoned;
    b.lenient_would_read += rep.lenient_would_read;
    for (std::uint32_t n = 0; n < rep.named && b.named.size() < kNamedInvalid; ++n)
      b.named.emplace_back(r.number, rep.first_invalid[n] + k->first_column);
  }
}

void TreeStage::Keep(const void* data, std::size_t n) {
  const std::size_t chunk = tuning_.chunk;
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const std::size_t off = static_cast<std::size_t>(kept_ & (chunk - 1));
    const std::size_t c = static_cast<std::size_t>(kept_ >> shift_);
    // Chunks left from an earlier tree are used again; a new one is made only past the last.
    if (c == chunks_.size()) chunks_.push_back(std::unique_ptr<char[]>(new char[chunk]));
    // Data may cross chunks: with chunks of 1024 and kept_ at 1020, ten bytes split into 4 and 6.
    const std::size_t m = std::min(n, chunk - off);
    std::memcpy(chunks_[c].get() + off, p, m);
    p += m;
    n -= m;
    kept_ += m;
  }
}

void TreeStage::KeepRecord(std::uint32_t slot, std::string_view data, bool json, std::size_t inner,
                           std::size_t insert) {
  char head[4 * 10];
  // The first number holds the length and, in its lowest bit, whether the data is JSON: 150 bytes
  // of JSON give 301, which Read takes apart as 301 & 1 and 301 / 2. Read must take the fields in
  // the order written here.
  char* e = Varint(head, 2 * static_cast<std::uint64_t>(data.size()) + (json ? 1 : 0));
  e = Varint(e, slot);
  if (json) e = Varint(Varint(e, inner), insert);
  Keep(head, static_cast<std::size_t>(e - head));
  Keep(data.data(), data.size());
}

TreeStage::Kept TreeStage::Read(std::uint64_t at) const {
  std::size_t c = static_cast<std::size_t>(at >> shift_);
  std::size_t off = static_cast<std::size_t>(at & (tuning_.chunk - 1));
  const auto varint = [&] {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      if (off == tuning_.chunk) {  // (a header may go on in the next chunk)
        ++c;
        off = 0;
      }
      const auto b = static_cast<unsigned char>(chunks_[c][off++]);
      ++at;
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) return v;
    }
  };
  Kept k;
  const std::uint64_t length = varint();
  k.json = length & 1;
  k.slot = static_cast<std::uint32_t>(varint());
  k.inner = k.insert = 0;
  if (k.json) {
    k.inner = static_cast<std::size_t>(varint());
    k.insert = static_cast<std::size_t>(varint());
  }
  k.at = at;
  // Halving drops the JSON bit. Adding the length to the data's start steps over it to the next
  // header.
  k.next = at + length / 2;
  return k;
}

std::string_view TreeStage::View(std::uint64_t at, std::size_t n, std::string& gathered) const {
  const std::size_t chunk = tuning_.chunk;
  const std::size_t off = static_cast<std::size_t>(at & (chunk - 1));
  const char* const first = chunks_.empty() ? nullptr : chunks_[static_cast<std::size_t>(at >> shift_)].get();
  if (n == 0 || off + n <= chunk) return {first ? first + off : "", n};
  // Data across a chunk's edge is joined here, so the view lasts only until gathered is next
  // changed.
  gathered.clear();
  for (std::uint64_t p = at; p < at + n;) {
    const std::size_t o = static_cast<std::size_t>(p & (chunk - 1));
    const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(chunk - o, at + n - p));
    gathered.append(chunks_[static_cast<std::size_t>(p >> shift_)].get() + o, m);
    p += m;
  }
  return gathered;
}

void TreeStage::Put(std::string_view text) {
  if (write_failed_) return;
  // Held text goes out first to keep the order. With a piece of 100 and 90 held, a text of 20
  // flushes the 90 and is then held; one of 150 flushes the 90 and is written directly.
  if (!piece_.empty() && piece_.size() + text.size() > tuning_.piece && !Flush()) return;
  if (text.size() >= tuning_.piece) {
    if (!out_.Write(text)) write_failed_ = true;
    return;
  }
  piece_.append(text);
}

bool TreeStage::Flush() {
  if (!write_failed_ && !piece_.empty() && !out_.Write(piece_)) write_failed_ = true;
  // Dropped after a failure too: write_failed_ stays set, and nothing more goes to the sink.
  piece_.clear();
  return !write_failed_;
}

std::uint64_t TreeStage::Emit(const Kept& n, bool root, std::size_t depth) {
  const TreeShape::Slot& s = shape_->slots()[n.slot];
  std::string_view j;
  std::size_t inner = n.inner, insert = n.insert;
  if (n.json) {
    j = View(n.at, static_cast<std::size_t>(n.next - n.at), lines_out_[depth]);
  } else {  // kept as its bytes: decoded now, its invalid data counted when the workers decoded it
    // gathered_ can be shared by all depths because the bytes are decoded into this depth's line
    // before any child is read.
    const std::string_view bytes = View(n.at, static_cast<std::size_t>(n.next - n.at), gathered_);
    const std::span<const std::uint8_t> rec(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    std::string& line = lines_out_[depth];
    line.resize(s.kind->decoder->buffer_length(rec.size()));
    copybook::RecordReport rep;
    const char* const end = s.kind->decoder->Write(rec, line.data(), rep);
    j = std::string_view(line.data(), static_cast<std::size_t>(end - line.data()));
    inner = InnerStart(j);
    insert = InsertAt(*s.kind, j);
  }
  std::size_t from = root ? 0 : inner;
  // For {"A":{"B":1}} and its newline, a child writes indexes 5 to 11, which is {"B":1}.
  const std::size_t end = root ? j.size() : j.size() - 2;  // a child: its record's object, no "}\n"
  if (root && !prefix_.empty()) {
    Put(prefix_);
    from = 1;
  }
  Put(j.substr(from, insert - from));
  bool empty = j[insert - 1] == '{';  // (no comma before the first member of an empty object)
  for (const int c : s.children) {
    const std::string& a = arrays_[static_cast<std::size_t>(c)];
    Put(std::string_view(a).substr(empty ? 1 : 0));
    empty = false;
    // Its records of kind c: those after it up to the next record that closes it.
    bool first = true;
    // For A, B1, C, B2 with C under B under A: A's scan emits B1, whose own scan takes C and stops
    // at B2; A's scan then passes over C and emits B2. B2 has no C and still gets an empty array.
    for (std::uint64_t p = n.next; p < kept_ && !write_failed_;) {
      const Kept k = Read(p);
      if (s.closed_by[k.slot]) break;
      if (k.slot != static_cast<std::uint32_t>(c)) {
        p = k.next;
        continue;
      }
      if (!first) Put(",");
      first = false;
      p = Emit(k, false, depth + 1);
    }
    Put("]");
  }
  Put(j.substr(insert, end - insert));
  // The caller goes on right after this record, not after its descendants; their kinds differ, so
  // its scan skips them.
  return n.next;
}

bool TreeStage::Close() {
  if (kept_ == 0) return !write_failed_;
  Emit(Read(0), true, 0);
  kept_ = 0;
  json_kept_ = 0;
  tree_bytes_ = 0;
  // The open nodes are offsets into the tree just dropped, and must not outlive it.
  cursor_->Clear();
  // A tree that once held much gives its memory back.
  if (chunks_.size() > kKeptChunks) chunks_.resize(kKeptChunks);
  for (std::string& l : lines_out_)
    if (l.capacity() > kKeptLine) std::string().swap(l);
  if (gathered_.capacity() > kKeptLine) std::string().swap(gathered_);
  return !write_failed_;
}

// No later root comes to close the last tree, so it is written here, before the flush.
bool TreeStage::Finish() { return Close() && Flush(); }

bool TreeStage::Retire(Block& b) {
  std::vector<Line>* lines;
  {
    std::lock_guard<std::mutex> l(m_);
    auto& e = lines_[&b];
    lines = &e.first;
    counts_.Add(e.second);
    // Emptied so that the counts aren't added again.
    e.second = {};
  }
  std::size_t at = 0;
  for (std::size_t i = 0; i < lines->size() && i < b.records.size() && !write_failed_; ++i) {
    const Line& ln = (*lines)[i];
    const Block::Item& r = b.records[i];
    const std::size_t begin = at;
    at = ln.end;
    // Such a record gives no output and leaves the open tree open.
    if (!ln.kind) continue;
    const std::string_view j(b.out.data() + begin, ln.end - begin);
    const int si = shape_->SlotOf(ln.kind);
    std::uint64_t parent = TreeCursor::kNoNode;
    const TreeCursor::Place place = cursor_->Find(si, parent);
    if (place == TreeCursor::Place::Alone) {  // no --segment: a line of its own
      // The tree goes out first to keep the input's order. It also ends there: a child kind that
      // follows, before a new root, is an orphan.
      if (!Close()) return false;
      if (prefix_.empty()) {
        Put(j);
      } else {
        Put(prefix_);
        Put(j.substr(1));
      }
      continue;
    }
    const TreeShape::Slot& s = shape_->slots()[static_cast<std::size_t>(si)];
    // The record kept: its JSON while the tree's JSON stays within the budget, else its bytes.
    const auto keep = [&] {
      const std::uint64_t node = kept_;
      // With a budget of 1000 and 900 used, a line of 200 is kept as bytes, yet a later one of 100
      // still fits as JSON. Both are copies, since a tree may run on into later blocks.
      if (json_kept_ + j.size() <= tuning_.json) {
        json_kept_ += j.size();
        KeepRecord(static_cast<std::uint32_t>(si), j, true, ln.inner, ln.insert);
      } else {
        const std::span<const std::uint8_t> rec = b.record(r);
        KeepRecord(static_cast<std::uint32_t>(si), std::string_view(reinterpret_cast<const char*>(rec.data()), rec.size()),
                   false, 0, 0);
      }
      cursor_->Open(si, node, place);
    };
    if (place == TreeCursor::Place::Root) {  // the tree before it is whole
      // Must come before keep, which would otherwise append the new root to the old tree.
      if (!Close()) return false;
      keep();
      tree_bytes_ = r.size;
      root_number_ = r.number;
      root_offset_ = r.offset;
      continue;
    }
    if (place == TreeCursor::Place::Orphan) {
      if (orphans_.size() < kToldOrphans)
        orphans_.push_back({r.number, r.offset, s.kind->item, shape_->slots()[static_cast<std::size_t>(s.parent)].kind->item});
      // All orphans are counted, but only the first kToldOrphans described. The cursor isn't
      // moved, so records below an orphan are orphans too.
      ++orphan_count_;
      continue;
    }
    // Counts the records' input sizes, whichever form they are kept in.
    tree_bytes_ += r.size;
    if (tree_bytes_ > kMaxTree) {
      error_ = "the tree of record " + std::to_string(root_number_) + " at byte " + std::to_string(root_offset_) +
               " holds more than 64 MiB of records";
      Flush();  // the trees before it
      return false;
    }
    keep();
  }
  // Finished text goes out with each block; a tree still open stays in the chunks for the next
  // one.
  return Flush();
}

}  // namespace trolvane::run
