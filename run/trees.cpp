// Hierarchical files: see trees.h.

#include "trolvane/trees.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace trolvane::run {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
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
      return i + 1;
    }
  }
  return 1;
}

// The closing brace of the object under key within the record's object
// (depth 2), or of the record's object itself when there is none.
std::size_t ObjectEnd(std::string_view j, std::string_view key) {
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
        if (start != kNone && depth == 2 && i + 2 < j.size() && j[i + 1] == ':' && j[i + 2] == '{' &&
            j.substr(start + 1, i - start - 1) == key) {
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
    if (s.parent == p) continue;
    s.parent = p;
    s.in_parent = slots[static_cast<std::size_t>(p)].children.size();
    slots[static_cast<std::size_t>(p)].children.push_back(c);
    // A cycle: the parents of the child come back to it.
    for (int a = p, steps = 0; a >= 0; a = slots[static_cast<std::size_t>(a)].parent, ++steps)
      if (a == c || steps > static_cast<int>(slots.size()))
        return fail(what + "the parents of " + child + " come back to it");
  }
  for (std::size_t s = 0; s < slots.size(); ++s)
    for (int a = slots[s].parent; a >= 0; a = slots[static_cast<std::size_t>(a)].parent)
      slots[static_cast<std::size_t>(a)].below.push_back(static_cast<int>(s));
  return t;
}

int TreeShape::SlotOf(const Segments::Kind* kind) const {
  for (std::size_t s = 0; s < slots_.size(); ++s)
    if (slots_[s].kind == kind) return static_cast<int>(s);
  return -1;
}

TreeCursor::Place TreeCursor::Find(int slot, std::uint64_t& parent) const {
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
  for (int d : shape_.slots()[static_cast<std::size_t>(slot)].below) open_[static_cast<std::size_t>(d)] = kNoNode;
}

std::unique_ptr<TreeStage> TreeStage::Make(const Segments& segments, const SegmentRequest& request,
                                           const std::vector<std::pair<std::string, std::string>>& parents, Sink& out,
                                           SegmentError& error) {
  std::unique_ptr<TreeShape> shape = TreeShape::Make(segments, request, parents, error);
  if (!shape) return nullptr;
  std::unique_ptr<TreeStage> t(new TreeStage(segments, out));
  for (const TreeShape::Slot& s : shape->slots()) t->arrays_.push_back(",\"" + s.kind->item + "\":[");
  t->cursor_ = std::make_unique<TreeCursor>(*shape);
  t->shape_ = std::move(shape);
  return t;
}

TreeStage::TreeStage(const Segments& segments, Sink& out) : segments_(segments), out_(out) {}
TreeStage::~TreeStage() = default;

void TreeStage::SetFileColumn(std::string_view key, std::string_view value) {
  prefix_.assign(1, '{');  // (piece by piece: see TextStage::SetFileColumn)
  prefix_ += JsonString(key);
  prefix_ += ':';
  prefix_ += JsonString(value);
  prefix_ += ',';
}

void TreeStage::Decode(Block& b) {
  std::vector<Line>* lines;
  SegmentCounts* counts;
  {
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
      lines->push_back({nullptr, b.out_len, 0, 0});
      continue;
    }
    const std::size_t room = k->decoder->buffer_length(rec.size());
    if (b.out.size() - b.out_len < room)  // first to the room the pipeline reserved
      b.out.resize(std::max({b.out_len + room, b.out.capacity(), 2 * b.out.size()}));
    char* const start = b.out.data();
    const std::size_t begin = b.out_len;
    b.out_len = static_cast<std::size_t>(k->decoder->Write(rec, start + b.out_len, rep) - start);
    const std::string_view j(start + begin, b.out_len - begin);
    const std::size_t insert = k->record ? j.size() - 3 : ObjectEnd(j, k->item);
    lines->push_back({k, b.out_len, InnerStart(j), insert});
    if (rep.invalid == 0) continue;
    b.invalid += rep.invalid;
    for (std::uint32_t n = 0; n < rep.named && b.named.size() < kNamedInvalid; ++n)
      b.named.emplace_back(r.number, rep.first_invalid[n] + k->first_column);
  }
}

void TreeStage::Emit(std::uint32_t node, bool root, std::string& to) const {
  const Node& n = nodes_[node];
  const std::string_view j(arena_.data() + n.at, n.length);
  std::size_t from = root ? 0 : n.inner;
  const std::size_t end = root ? j.size() : j.size() - 2;  // a child: its record's object, no "}\n"
  if (root && !prefix_.empty()) {
    to += prefix_;
    from = 1;
  }
  to.append(j.substr(from, n.insert - from));
  const TreeShape::Slot& s = shape_->slots()[n.slot];
  for (std::size_t c = 0; c < s.children.size(); ++c) {
    const std::string& a = arrays_[static_cast<std::size_t>(s.children[c])];
    to.append(a, j[n.insert - 1] == '{' ? 1 : 0, std::string::npos);  // (no comma in an empty object)
    for (std::uint32_t k = heads_[n.heads + 2 * c]; k != kNoNode; k = nodes_[k].next) {
      if (k != heads_[n.heads + 2 * c]) to += ',';
      Emit(k, false, to);
    }
    to += ']';
  }
  to.append(j.substr(n.insert, end - n.insert));
}

bool TreeStage::Close() {
  if (nodes_.empty()) return !write_failed_;
  std::string text;
  Emit(0, true, text);
  nodes_.clear();
  heads_.clear();
  arena_.clear();
  // A tree that once held much gives its memory back.
  if (arena_.capacity() > (16u << 20)) std::string().swap(arena_);
  if (nodes_.capacity() > (1u << 20)) std::vector<Node>().swap(nodes_);
  if (heads_.capacity() > (1u << 20)) std::vector<std::uint32_t>().swap(heads_);
  cursor_->Clear();
  tree_bytes_ = 0;
  if (!write_failed_ && !out_.Write(text)) write_failed_ = true;
  return !write_failed_;
}

bool TreeStage::Finish() { return Close(); }

bool TreeStage::Retire(Block& b) {
  std::vector<Line>* lines;
  {
    std::lock_guard<std::mutex> l(m_);
    auto& e = lines_[&b];
    lines = &e.first;
    counts_.Add(e.second);
    e.second = {};
  }
  std::size_t at = 0;
  for (std::size_t i = 0; i < lines->size() && i < b.records.size(); ++i) {
    const Line& ln = (*lines)[i];
    const Block::Item& r = b.records[i];
    const std::size_t begin = at;
    at = ln.end;
    if (!ln.kind) continue;
    const std::string_view j(b.out.data() + begin, ln.end - begin);
    const int si = shape_->SlotOf(ln.kind);
    std::uint64_t parent = TreeCursor::kNoNode;
    const TreeCursor::Place place = cursor_->Find(si, parent);
    if (place == TreeCursor::Place::Alone) {  // no --segment: a line of its own
      if (!Close()) return false;
      std::string text = prefix_.empty() ? std::string(j) : prefix_ + std::string(j.substr(1));
      if (!out_.Write(text)) write_failed_ = true;
      if (write_failed_) return false;
      continue;
    }
    const TreeShape::Slot& s = shape_->slots()[static_cast<std::size_t>(si)];
    // The node: its JSON kept, its child lists empty.
    const auto add = [&] {
      const auto me = static_cast<std::uint32_t>(nodes_.size());
      nodes_.push_back({arena_.size(), static_cast<std::uint32_t>(j.size()), static_cast<std::uint32_t>(ln.inner),
                        static_cast<std::uint32_t>(ln.insert), static_cast<std::uint32_t>(si),
                        static_cast<std::uint32_t>(heads_.size()), kNoNode});
      arena_.append(j);
      heads_.insert(heads_.end(), 2 * s.children.size(), kNoNode);
      return me;
    };
    if (place == TreeCursor::Place::Root) {  // the tree before it is whole
      if (!Close()) return false;
      cursor_->Open(si, add(), place);
      tree_bytes_ = r.size;
      root_number_ = r.number;
      root_offset_ = r.offset;
      continue;
    }
    if (place == TreeCursor::Place::Orphan) {
      if (orphans_.size() < kToldOrphans)
        orphans_.push_back({r.number, r.offset, s.kind->item, shape_->slots()[static_cast<std::size_t>(s.parent)].kind->item});
      ++orphan_count_;
      continue;
    }
    tree_bytes_ += r.size;
    if (tree_bytes_ > kMaxTree) {
      error_ = "the tree of record " + std::to_string(root_number_) + " at byte " + std::to_string(root_offset_) +
               " holds more than 64 MiB of records";
      return false;
    }
    const std::uint32_t me = add();
    std::uint32_t* head = &heads_[nodes_[static_cast<std::size_t>(parent)].heads + 2 * s.in_parent];
    if (head[0] == kNoNode) head[0] = me;
    else nodes_[head[1]].next = me;
    head[1] = me;
    cursor_->Open(si, me, place);
  }
  return !write_failed_;
}

}  // namespace trolvane::run
