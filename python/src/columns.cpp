// Records as columns for pandas: each block's records decoded into columns
// of their own by the pipeline's threads, joined in order.

#include "columns.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "invalid.h"
#include "objects.h"
#include "trolvane/compressed.h"
#include "trolvane/copybook_run.h"
#include "trolvane/trees.h"
#include "trolvane/values.h"

namespace trolvane::python {
namespace {

// Scaled: a number with digits after the point as the Int64 of its unscaled
// value (stored as Int64 is).
enum class ColType { Int64, Float64, Decimal, PyInt, String, Scaled };

bool IntStored(ColType t) { return t == ColType::Int64 || t == ColType::Scaled; }

// The dtype of a column, from the layout alone.
ColType TypeOf(const copybook::Column& c, Decimals decimals) {
  // A number with digits after the point, as decimals asks; Scaled where
  // the unscaled value always fits 64 bits (fits), else Decimal.
  const auto fraction = [decimals](bool fits) {
    if (decimals == Decimals::Float) return ColType::Float64;
    return decimals == Decimals::Scaled && fits ? ColType::Scaled : ColType::Decimal;
  };
  switch (c.kind) {
    case copybook::Kind::Text:
    case copybook::Kind::National:
    case copybook::Kind::Group:
      return ColType::String;
    case copybook::Kind::Float:
      return ColType::Float64;
    case copybook::Kind::Zoned:
    case copybook::Kind::Packed:
      if (c.scale > 0) return fraction(c.digits <= 18);
      return c.digits - c.scale <= 18 ? ColType::Int64 : ColType::PyInt;
    case copybook::Kind::Binary:
      if (c.scale > 0) return fraction(c.length < 8 || (c.length == 8 && c.is_signed));
      // The whole stored value counts, whatever the picture says.
      if (c.scale == 0) return c.length < 8 || (c.length == 8 && c.is_signed) ? ColType::Int64 : ColType::PyInt;
      return c.length <= 4 && -c.scale <= 9 ? ColType::Int64 : ColType::PyInt;
  }
  return ColType::String;
}

// A growable array of plain values whose new room is not written on growth:
// rows are written once each, straight after.
template <typename T>
class PodBuffer {
 public:
  PodBuffer() = default;
  PodBuffer(const PodBuffer&) = delete;
  PodBuffer(PodBuffer&& o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_) {
    o.data_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  ~PodBuffer() { std::free(data_); }

  void Reserve(std::size_t n) {
    if (n <= cap_) return;
    T* p = static_cast<T*>(std::malloc(n * sizeof(T)));
    if (p == nullptr) throw std::bad_alloc();
    if (size_ != 0) std::memcpy(p, data_, size_ * sizeof(T));
    std::free(data_);
    data_ = p;
    cap_ = n;
  }
  // Rows [0, n) exist; those past the old size are not yet written.
  void GrowTo(std::size_t n) {
    if (n > cap_) Reserve(std::max(n, 2 * cap_));
    size_ = n;
  }
  void Append(const PodBuffer& more) {
    const std::size_t at = size_;
    GrowTo(size_ + more.size_);
    if (more.size_ != 0) std::memcpy(data_ + at, more.data_, more.size_ * sizeof(T));
  }
  void Clear() { size_ = 0; }
  T& operator[](std::size_t i) { return data_[i]; }
  std::size_t size() const { return size_; }

  // The values as a NumPy array that owns them from now on.
  py::array Release(py::dtype dtype) {
    T* p = data_ != nullptr ? data_ : static_cast<T*>(std::malloc(sizeof(T)));
    if (p == nullptr) throw std::bad_alloc();
    const std::size_t n = size_;
    data_ = nullptr;
    size_ = cap_ = 0;
    py::capsule free_it(p, [](void* q) { std::free(q); });
    return py::array(std::move(dtype), {static_cast<py::ssize_t>(n)}, p, free_it);
  }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0, cap_ = 0;
};

// Texts of one column gathered without the GIL (String, Decimal, PyInt),
// turned into objects with it.
struct TextRun {
  std::string arena;
  std::vector<std::size_t> ends;
  std::vector<std::uint8_t> nulls;

  void Add(std::string_view text, bool is_null) {
    if (!is_null) arena.append(text);
    ends.push_back(arena.size());
    nulls.push_back(is_null);
  }
  void Clear() {
    arena.clear();
    ends.clear();
    nulls.clear();
  }
};

// One column's values for the records of one block, written by the thread
// that decodes the block: numbers as they go into the column, texts to be
// made into objects.
struct ColumnChunk {
  PodBuffer<std::int64_t> ints;  // Int64, with the missing mask
  PodBuffer<std::uint8_t> mask;
  PodBuffer<double> floats;      // Float64 (NaN when missing)
  TextRun texts;                 // String, Decimal, PyInt
};

// The frames of a read, and how each kind of record fills them. The
// frames' columns are laid one after the other ("slots"); a kind's records
// go to one frame, each column of its decoder to a slot of it or nowhere.
struct FramePlan {
  static constexpr std::uint32_t kNowhere = ~std::uint32_t(0);
  struct Frame {
    py::list keys;                      // the segment values read into it
    std::vector<std::uint32_t> slots;   // per slot of it, its column among the structure's
    std::uint32_t first_slot = 0;
  };
  struct Target {
    std::uint32_t frame = 0;
    std::vector<std::uint32_t> slot;  // per column of the kind's decoder
    int tree_slot = -1;               // its kind's among the tree's (TreeShape)
  };
  std::vector<Frame> frames;
  std::vector<ColType> types;           // per slot
  std::vector<std::uint32_t> frame_of;  // per slot
  std::map<const run::Segments::Kind*, Target> targets;  // null: no segments
  bool numbered = false;                // frames with _record (and _parent with a tree)
  bool tree = false;

  const Target& TargetOf(const run::Segments::Kind* k) const { return targets.find(k)->second; }

  // A frame of the columns cols (indices among the structure's), in order.
  void AddFrame(py::list keys, const std::vector<std::uint32_t>& cols, const Structure& st, Decimals decimals) {
    Frame f;
    f.keys = std::move(keys);
    f.first_slot = static_cast<std::uint32_t>(types.size());
    for (std::uint32_t c : cols) {
      f.slots.push_back(c);
      types.push_back(TypeOf(st.columns[c], decimals));
      frame_of.push_back(static_cast<std::uint32_t>(frames.size()));
    }
    frames.push_back(std::move(f));
  }
  // Kind k's records go to the last frame: its decoder d's column c to the
  // slot of the structure's column first_column + c, where the frame has it.
  void AddTarget(const run::Segments::Kind* k, const copybook::Decoder& d, std::uint32_t first_column,
                 const Structure& st) {
    Target t;
    t.frame = static_cast<std::uint32_t>(frames.size() - 1);
    const Frame& f = frames.back();
    t.slot.assign(d.columns().size(), kNowhere);
    for (std::uint32_t s = 0; s < f.slots.size(); ++s)
      if (f.slots[s] >= first_column && f.slots[s] - first_column < t.slot.size())
        t.slot[f.slots[s] - first_column] = f.first_slot + s;
    if (st.tree && k) t.tree_slot = st.tree->SlotOf(k);
    targets[k] = std::move(t);
  }

  FramePlan(const Structure& st, Decimals decimals, Frames how) {
    if (how == Frames::Wide || !st.segments) {
      std::vector<std::uint32_t> all(st.columns.size());
      for (std::uint32_t c = 0; c < all.size(); ++c) all[c] = c;
      py::list none;
      none.append(py::none());
      AddFrame(none, all, st, decimals);
      if (!st.segments) AddTarget(nullptr, *st.decoder, 0, st);
      else
        for (const run::Segments::Kind* k : st.segments->kinds()) AddTarget(k, *k->decoder, k->first_column, st);
      return;
    }
    numbered = true;
    tree = st.tree != nullptr;
    for (const run::Segments::Kind* k : st.segments->kinds()) {
      py::list keys;
      if (k == st.segments->shared()) keys.append(py::none());
      for (const auto& [value, item] : st.request.segments)
        if (st.segments->KindOf(item) == k) keys.append(Text(value));
      std::vector<std::uint32_t> cols;
      for (std::uint32_t c : k->columns) cols.push_back(k->first_column + c);
      AddFrame(keys, cols, st, decimals);
      AddTarget(k, *k->decoder, k->first_column, st);
    }
  }
};

// The columns of a block's records.
struct BlockColumns : run::Block::Data {
  std::vector<ColumnChunk> cols;   // per slot
  std::vector<std::size_t> set;    // per slot: 1 + the last row set
  std::vector<std::size_t> rows;   // per frame
  std::vector<PodBuffer<std::int64_t>> numbers;  // per frame, with numbered: the records' numbers
  // With a tree, per record kept in input order: its target and its number and offset.
  struct Placed {
    const FramePlan::Target* target;
    std::uint64_t number, offset;
  };
  std::vector<Placed> placed;
  std::vector<Structure::Reading> readings;  // per record of the block (decoder null: left out)
  InvalidSeen seen;                // by the records' numbers in the stream, the structure's columns
  run::SegmentCounts counts;

  // Empty columns for the rows of each frame.
  void Start(const FramePlan& plan) {
    if (cols.size() != plan.types.size()) {
      cols.clear();
      cols.resize(plan.types.size());
    }
    set.assign(plan.types.size(), 0);
    numbers.resize(plan.frames.size());
    for (std::size_t c = 0; c < plan.types.size(); ++c) {
      ColumnChunk& k = cols[c];
      const std::size_t n = rows[plan.frame_of[c]];
      k.ints.Clear(), k.mask.Clear(), k.floats.Clear(), k.texts.Clear();
      if (IntStored(plan.types[c])) k.ints.GrowTo(n), k.mask.GrowTo(n);
      else if (plan.types[c] == ColType::Float64) k.floats.GrowTo(n);
    }
    for (std::size_t f = 0; f < plan.frames.size(); ++f) {
      numbers[f].Clear();
      if (plan.numbered) numbers[f].GrowTo(rows[f]);
    }
  }
};

// The unscaled value of a number's exact text ("-12.05": -1205): its digits
// without the point (the text has as many after it as the column's scale).
bool ParseUnscaled(std::string_view text, std::int64_t& v) {
  char digits[48];
  std::size_t n = 0;
  for (const char c : text) {
    if (c == '.') continue;
    if (n == sizeof digits) return false;
    digits[n++] = c;
  }
  return ParseInt64(std::string_view(digits, n), v);
}

// Fills a block's columns from its records' events, a row per record in
// its kind's frame; columns a record does not reach (past its end, beyond
// an OCCURS DEPENDING ON count, an alternative it leaves out) are missing.
class ColumnFiller : public copybook::Visitor {
 public:
  ColumnFiller(const FramePlan& plan, BlockColumns& out) : plan_(plan), out_(out) {}
  void BeginGroup(std::string_view) override {}
  void EndGroup() override {}
  void BeginArray(std::string_view) override {}
  void EndArray() override {}
  void Value(std::string_view, std::size_t column, copybook::Kind, std::string_view text, bool is_null) override {
    const std::uint32_t slot = column < target_->slot.size() ? target_->slot[column] : FramePlan::kNowhere;
    if (slot == FramePlan::kNowhere || out_.set[slot] == row_ + 1) return;  // not in the frame, or already set
    out_.set[slot] = row_ + 1;
    Set(slot, text, is_null);
  }
  // number: the record's in the stream, from 1.
  void Record(const Structure::Reading& r, const FramePlan::Target& target, std::span<const std::uint8_t> data,
              std::size_t row, std::uint64_t number) {
    target_ = &target;
    row_ = row;
    const copybook::RecordReport rep = r.decoder->Visit(data, *this);
    if (rep.invalid != 0) {
      copybook::RecordReport global = rep;  // its columns among the structure's
      for (std::uint32_t i = 0; i < rep.named; ++i) global.first_invalid[i] += r.first_column;
      out_.seen.Add(global, number);
    }
    const FramePlan::Frame& f = plan_.frames[target.frame];
    for (std::size_t s = f.first_slot; s < f.first_slot + f.slots.size(); ++s)
      if (out_.set[s] != row_ + 1) Set(s, {}, true);
  }

 private:
  void Set(std::size_t slot, std::string_view text, bool is_null) {
    ColumnChunk& k = out_.cols[slot];
    switch (plan_.types[slot]) {
      case ColType::Int64: {
        std::int64_t v = 0;
        const bool ok = !is_null && ParseInt64(text, v);
        k.ints[row_] = ok ? v : 0;
        k.mask[row_] = !ok;
        break;
      }
      case ColType::Scaled: {
        std::int64_t v = 0;
        const bool ok = !is_null && ParseUnscaled(text, v);
        k.ints[row_] = ok ? v : 0;
        k.mask[row_] = !ok;
        break;
      }
      case ColType::Float64:
        k.floats[row_] = is_null ? std::nan("") : ToDouble(text);
        break;
      default:
        k.texts.Add(text, is_null);
        break;
    }
  }

  const FramePlan& plan_;
  BlockColumns& out_;
  const FramePlan::Target* target_ = nullptr;
  std::size_t row_ = 0;
};

// One column of the frame being built: numbers in the arrays they are
// handed over in, texts as the rows' objects.
struct ColumnData {
  ColType type;
  PodBuffer<std::int64_t> ints;
  PodBuffer<std::uint8_t> mask;
  PodBuffer<double> floats;
  std::vector<PyObject*> objects;

  explicit ColumnData(ColType t) : type(t) {}
  ColumnData(const ColumnData&) = delete;
  ColumnData(ColumnData&& o) noexcept
      : type(o.type), ints(std::move(o.ints)), mask(std::move(o.mask)), floats(std::move(o.floats)),
        objects(std::move(o.objects)) {}
  ~ColumnData() {
    if (!objects.empty() && Py_IsInitialized()) {
      py::gil_scoped_acquire gil;
      for (PyObject* o : objects) Py_XDECREF(o);
    }
  }

  bool numeric() const { return IntStored(type) || type == ColType::Float64; }

  void Reserve(std::size_t n) {
    if (IntStored(type)) ints.Reserve(n), mask.Reserve(n);
    else if (type == ColType::Float64) floats.Reserve(n);
    else objects.reserve(n);
  }

  // A block's numbers, after the rows before (no GIL needed).
  void AppendNumbers(const ColumnChunk& k) {
    if (IntStored(type)) ints.Append(k.ints), mask.Append(k.mask);
    else if (type == ColType::Float64) floats.Append(k.floats);
  }

  // Objects for a block's texts, after the rows before; needs the GIL.
  void AppendObjects(const TextRun& r) {
    if (objects.capacity() < objects.size() + r.ends.size())
      objects.reserve(std::max(objects.size() + r.ends.size(), 2 * objects.capacity()));
    std::size_t start = 0;
    for (std::size_t i = 0; i < r.ends.size(); ++i) {
      const std::string_view t(r.arena.data() + start, r.ends[i] - start);
      start = r.ends[i];
      PyObject* o;
      if (r.nulls[i]) {
        Py_INCREF(Py_None);
        o = Py_None;
      } else if (type == ColType::String) {
        o = NewText(t);
      } else if (type == ColType::Decimal) {
        o = NewDecimal(t);
      } else {
        o = NewInt(t);
      }
      objects.push_back(o);
    }
  }

  // The column as a NumPy array (Int64: a pair of values and mask); the
  // data moves into it.
  py::object Finish() {
    switch (type) {
      case ColType::Int64:
      case ColType::Scaled:
        return py::make_tuple(ints.Release(py::dtype::of<std::int64_t>()), mask.Release(py::dtype("?")));
      case ColType::Float64:
        return floats.Release(py::dtype::of<double>());
      default: {
        py::array a(py::dtype("O"), py::array::ShapeContainer{static_cast<py::ssize_t>(objects.size())});
        auto** p = static_cast<PyObject**>(a.mutable_data());
        for (std::size_t i = 0; i < objects.size(); ++i) {
          Py_XDECREF(p[i]);
          p[i] = objects[i];  // the array takes the reference
        }
        objects.clear();
        return a;
      }
    }
  }
};


// The record pipeline's stage for to_pandas. Each block's records are
// decoded into columns of their own without the GIL (on any thread); in
// input order, their numbers join the frames' columns and their texts are
// queued, and the calling thread makes the texts' objects with the GIL
// (MakeObjects, between blocks, while the blocks after are decoded).
class ColumnStage : public run::Stage {
 public:
  ColumnStage(const Structure& st, const FramePlan& plan, std::vector<ColumnData>& cols)
      : st_(st), plan_(plan), cols_(cols), numbers_(plan.frames.size()), parents_(plan.frames.size()),
        parent_masks_(plan.frames.size()), orphan_rows_(plan.frames.size()), rows_(plan.frames.size(), 0) {
    if (st.tree) cursor_ = std::make_unique<run::TreeCursor>(*st.tree);
    for (const FramePlan::Frame& f : plan.frames) {
      // A cell's number, or its text's end and null flag, and the text: a
      // field's bytes as UTF-8, or a number's digits, sign and point.
      std::size_t row = 16 * (f.slots.size() + 2);
      for (std::size_t s = 0; s < f.slots.size(); ++s)
        if (!cols[f.first_slot + s].numeric()) {
          const copybook::Column& col = st.columns[f.slots[s]];
          row += values::MaxTextLength(col.length) + static_cast<std::size_t>(col.digits + std::abs(col.scale)) + 24;
        }
      row_ = std::max(row_, row);
      widest_ = std::max(widest_, f.slots.size() + 2);
    }
  }

  // What a row takes: its cells at their longest, and never more than the
  // values of a JSON line of the record (which bounds a short record's).
  std::size_t Bound(std::size_t record_size) const override {
    const std::size_t line =
        st_.segments ? st_.segments->buffer_length(record_size) : st_.decoder->buffer_length(record_size);
    return std::min(row_, line + widest_ * 16);
  }

  void Decode(run::Block& b) override {
    if (!b.data) b.data = std::make_unique<BlockColumns>();
    auto& block = static_cast<BlockColumns&>(*b.data);
    block.seen = {};
    block.counts = {};
    block.placed.clear();
    block.readings.resize(b.records.size());
    block.rows.assign(plan_.frames.size(), 0);
    for (std::size_t i = 0; i < b.records.size(); ++i) {
      Structure::Reading& r = block.readings[i];
      if (!st_.Choose(b.record(b.records[i]), block.counts, r)) r.decoder = nullptr;
      else ++block.rows[plan_.TargetOf(r.kind).frame];
    }
    block.Start(plan_);
    block.rows.assign(plan_.frames.size(), 0);
    ColumnFiller filler(plan_, block);
    for (std::size_t i = 0; i < b.records.size(); ++i) {
      const Structure::Reading& r = block.readings[i];
      if (!r.decoder) continue;
      const run::Block::Item& item = b.records[i];
      const FramePlan::Target& t = plan_.TargetOf(r.kind);
      const std::size_t row = block.rows[t.frame]++;
      filler.Record(r, t, b.record(item), row, item.number);
      if (plan_.numbered) block.numbers[t.frame][row] = static_cast<std::int64_t>(base_ + item.number);
      if (plan_.tree) block.placed.push_back({&t, base_ + item.number, item.offset});
    }
  }

  bool Retire(run::Block& b) override {
    auto& block = static_cast<BlockColumns&>(*b.data);
    seen_.Add(block.seen);
    counts_.Add(block.counts);
    if (!b.records.empty()) last_ = base_ + b.records.back().number;
    try {
      for (std::size_t c = 0; c < cols_.size(); ++c) cols_[c].AppendNumbers(block.cols[c]);
      for (std::size_t f = 0; f < plan_.frames.size(); ++f) numbers_[f].Append(block.numbers[f]);
      if (plan_.tree) Place(block);
      for (std::size_t f = 0; f < plan_.frames.size(); ++f) rows_[f] += block.rows[f];
      std::unique_ptr<Texts> t;
      {
        std::lock_guard<std::mutex> l(m_);
        if (!spare_.empty()) t = std::move(spare_.back()), spare_.pop_back();
      }
      if (!t) t = std::make_unique<Texts>(cols_.size());
      // The block keeps the emptied runs, with their memory, for its next records.
      for (std::size_t c = 0; c < cols_.size(); ++c)
        if (!cols_[c].numeric()) std::swap(t->runs[c], block.cols[c].texts);
      std::lock_guard<std::mutex> l(m_);
      ready_.push_back(std::move(t));
      return true;
    } catch (const std::bad_alloc&) {
      out_of_memory_ = true;
      return false;
    }
  }

  // Records from now on are numbered after base (the last number of the inputs before).
  void SetBase(std::uint64_t base) { base_ = base; }
  std::uint64_t last_number() const { return last_; }
  // An input ended: no tree goes on into the next.
  void EndInput() {
    if (cursor_) cursor_->Clear();
  }

  // Makes the objects of the texts retired so far, in order. Needs the GIL.
  void MakeObjects() {
    std::vector<std::unique_ptr<Texts>> ready;
    {
      std::lock_guard<std::mutex> l(m_);
      ready.swap(ready_);
    }
    for (std::unique_ptr<Texts>& t : ready)
      for (std::size_t c = 0; c < cols_.size(); ++c) {
        if (cols_[c].numeric()) continue;
        cols_[c].AppendObjects(t->runs[c]);
        t->runs[c].Clear();
      }
    std::lock_guard<std::mutex> l(m_);
    for (std::unique_ptr<Texts>& t : ready) spare_.push_back(std::move(t));
  }

  // MakeObjects between blocks: false when it failed (the error is kept for Rethrow).
  bool MakeObjectsKept() {
    try {
      MakeObjects();
      return true;
    } catch (py::error_already_set& e) {
      error_.emplace(std::move(e));
    } catch (const std::bad_alloc&) {
      out_of_memory_ = true;
    }
    return false;
  }

  // The invalid data of the blocks retired so far; taking it starts anew.
  InvalidSeen TakeSeen() { return std::exchange(seen_, InvalidSeen{}); }
  const run::SegmentCounts& counts() const { return counts_; }
  // Records with no parent record before them: the first few (number,
  // offset, child, parent) since TakeOrphans, and how many.
  struct Orphan {
    std::uint64_t number, offset;
    int slot;
  };
  std::vector<Orphan> TakeOrphans(std::uint64_t& count) {
    count = std::exchange(orphan_count_, 0);
    return std::exchange(orphans_, {});
  }

  // Frame f's _record and _parent columns (as ColumnData::Finish gives
  // Int64), and the rows to drop; the data moves out.
  py::object Numbers(std::size_t f) {
    PodBuffer<std::uint8_t> none;  // no number is missing
    none.GrowTo(numbers_[f].size());
    if (none.size() != 0) std::memset(&none[0], 0, none.size());
    return py::make_tuple(numbers_[f].Release(py::dtype::of<std::int64_t>()), none.Release(py::dtype("?")));
  }
  py::object Parents(std::size_t f) {
    return py::make_tuple(parents_[f].Release(py::dtype::of<std::int64_t>()), parent_masks_[f].Release(py::dtype("?")));
  }
  py::object Orphans(std::size_t f) { return orphan_rows_[f].Release(py::dtype::of<std::int64_t>()); }

  // Raises what stopped the run here, if anything did. Needs the GIL.
  void Rethrow() const {
    if (error_) throw *error_;
    if (out_of_memory_) throw std::bad_alloc();
  }

 private:
  struct Texts {
    explicit Texts(std::size_t columns) : runs(columns) {}
    std::vector<TextRun> runs;  // per column; those of numbers stay empty
  };

  // The records of a block among the trees, in input order: each one's
  // parent, or none (a root, a record of no segment, an orphan: dropped).
  void Place(const BlockColumns& block) {
    std::vector<std::size_t> at(rows_);  // each frame's next row
    for (const BlockColumns::Placed& p : block.placed) {
      const std::uint32_t f = p.target->frame;
      const std::size_t row = at[f]++;
      std::uint64_t parent = run::TreeCursor::kNoNode;
      const run::TreeCursor::Place place = cursor_->Find(p.target->tree_slot, parent);
      const bool child = place == run::TreeCursor::Place::Child;
      const std::size_t n = parents_[f].size();
      parents_[f].GrowTo(n + 1);
      parent_masks_[f].GrowTo(n + 1);
      parents_[f][n] = child ? static_cast<std::int64_t>(parent) : 0;
      parent_masks_[f][n] = !child;
      if (place == run::TreeCursor::Place::Orphan) {
        const std::size_t k = orphan_rows_[f].size();
        orphan_rows_[f].GrowTo(k + 1);
        orphan_rows_[f][k] = static_cast<std::int64_t>(row);
        if (orphans_.size() < kToldOrphans) orphans_.push_back({p.number - base_, p.offset, p.target->tree_slot});
        ++orphan_count_;
        continue;
      }
      cursor_->Open(p.target->tree_slot, p.number, place);
    }
  }

  static constexpr std::size_t kToldOrphans = 10;
  const Structure& st_;
  const FramePlan& plan_;
  std::vector<ColumnData>& cols_;
  std::size_t row_ = 0;     // the longest row
  std::size_t widest_ = 0;  // the most columns of a frame
  std::uint64_t base_ = 0, last_ = 0;
  InvalidSeen seen_;        // Retire's
  run::SegmentCounts counts_;
  // Per frame: _record, _parent with its mask, the orphans' rows, the rows retired.
  std::vector<PodBuffer<std::int64_t>> numbers_, parents_;
  std::vector<PodBuffer<std::uint8_t>> parent_masks_;
  std::vector<PodBuffer<std::int64_t>> orphan_rows_;
  std::vector<std::size_t> rows_;
  std::unique_ptr<run::TreeCursor> cursor_;
  std::vector<Orphan> orphans_;
  std::uint64_t orphan_count_ = 0;
  std::mutex m_;
  std::vector<std::unique_ptr<Texts>> ready_, spare_;  // under m_
  std::optional<py::error_already_set> error_;
  std::atomic<bool> out_of_memory_{false};  // set by Retire or MakeObjectsKept
};

// An empty Int64 column (values and mask).
py::object NoNumbers() {
  return py::make_tuple(PodBuffer<std::int64_t>().Release(py::dtype::of<std::int64_t>()),
                        PodBuffer<std::uint8_t>().Release(py::dtype("?")));
}

// The columns of the plan's slots for pandas, empty; sized for rows.
std::vector<ColumnData> MakeColumns(const FramePlan& plan, std::size_t rows) {
  std::vector<ColumnData> cols;
  cols.reserve(plan.types.size());
  for (ColType t : plan.types) {
    cols.emplace_back(t);
    cols.back().Reserve(plan.frames.size() == 1 ? rows : 0);
  }
  return cols;
}

// The frames as ReadColumns gives them; the columns' data moves into the arrays.
py::list FrameList(const Structure& st, const FramePlan& plan, std::vector<ColumnData>& cols, ColumnStage* stage) {
  static const char* const kTypeNames[] = {"Int64", "float64", "decimal", "int", "string", "scaled:"};
  py::list out;
  for (std::size_t f = 0; f < plan.frames.size(); ++f) {
    const FramePlan::Frame& fr = plan.frames[f];
    py::list names, arrays, types;
    py::object orphans = py::list();
    if (plan.numbered) {
      names.append("_record");
      types.append("Int64");
      arrays.append(stage ? stage->Numbers(f) : NoNumbers());
      if (plan.tree) {
        names.append("_parent");
        types.append("Int64");
        arrays.append(stage ? stage->Parents(f) : NoNumbers());
        if (stage) orphans = stage->Orphans(f);
      }
    }
    for (std::size_t s = 0; s < fr.slots.size(); ++s) {
      const std::size_t slot = fr.first_slot + s;
      names.append(Text(st.names[fr.slots[s]]));
      std::string type = kTypeNames[static_cast<int>(cols[slot].type)];
      if (cols[slot].type == ColType::Scaled) type += std::to_string(st.columns[fr.slots[s]].scale);
      types.append(type);
      arrays.append(cols[slot].Finish());
    }
    out.append(py::make_tuple(fr.keys, names, arrays, types, orphans));
  }
  return out;
}

}  // namespace

py::tuple NoColumns(const Structure& st, Decimals decimals, Frames frames) {
  const FramePlan plan(st, decimals, frames);
  std::vector<ColumnData> cols = MakeColumns(plan, 0);
  return py::make_tuple(FrameList(st, plan, cols, nullptr), InvalidSeen{}.Tuple(st.names),
                        SegmentReport({}, 0, py::list(), py::none()));
}

py::tuple ReadColumns(const Structure& st, Decimals decimals, Frames frames, py::iterable inputs,
                      const InputPlace& place, std::size_t rows, unsigned threads, std::uint64_t max_records) {
  const FramePlan plan(st, decimals, frames);
  std::vector<ColumnData> cols = MakeColumns(plan, rows);
  ColumnStage stage(st, plan, cols);
  InvalidSeen seen;  // of every input, the first of them in the first input that has some
  py::object invalid_name = py::none();
  py::list orphans_told;
  std::uint64_t orphans = 0, records = 0;
  // A part of a file (Dask's) is never taken for a compressed stream.
  const bool detect = st.detect && !place.limit && place.first_offset == 0;
  for (py::handle input : inputs) {
    if (records >= max_records) break;
    const py::tuple pair = py::reinterpret_borrow<py::tuple>(input);
    const py::str name = pair[1];
    FileSource source(pair[0], place.limit.value_or(std::numeric_limits<std::uint64_t>::max()));
    Problems problems(name, place.raise, place.first_record, place.first_offset);
    struct Told {
      Problems& problems;
      FileSource& in;
      ColumnStage& stage;
    } told{problems, source, stage};
    run::Hooks hooks;
    hooks.user = &told;
    hooks.malformed = [](void* user, const records::Record& r) {
      Told& t = *static_cast<Told*>(user);
      if (!t.problems.Note(r)) t.in.Stop();
    };
    hooks.odd_rdw = [](void* user, const records::Record& r) { static_cast<Told*>(user)->problems.NoteOddRdw(r); };
    // Between blocks, on this thread: the objects of the blocks retired.
    hooks.progress = [](void* user, std::uint64_t, std::uint64_t) {
      Told& t = *static_cast<Told*>(user);
      py::gil_scoped_acquire gil;
      if (!t.stage.MakeObjectsKept()) t.in.Stop();
    };
    stage.SetBase(stage.last_number());
    run::Result res;
    std::string problem;
    {
      py::gil_scoped_release nogil;
      // Made and ended without the GIL: its thread takes it to read the file.
      run::DecompressingSource in(source, detect);
      res = run::DecodeRecords(in, st.framing, std::max(1u, threads), stage, hooks, max_records - records);
      if (res.read_failed) problem = in.problem();
    }
    source.Rethrow();
    stage.Rethrow();
    if (res.out_of_memory) throw std::bad_alloc();
    if (!problem.empty()) {
      PyErr_SetObject(PyExc_OSError, problems.CannotRead(problem).ptr());
      throw py::error_already_set();
    }
    stage.MakeObjects();
    stage.EndInput();
    problems.Raise();
    problems.Warn();
    // The counts of every input, the first field of the first input that has one.
    InvalidSeen here = stage.TakeSeen();
    if (here.first_record != 0 && seen.first_record == 0) {
      here.first_record += place.first_record - 1;  // the stream's numbers to the file's
      invalid_name = name;
    } else {
      here.first_record = 0;
    }
    seen.Add(here);
    std::uint64_t n = 0;
    for (const ColumnStage::Orphan& o : stage.TakeOrphans(n)) {
      const auto& slots = st.tree->slots();
      const auto& s = slots[static_cast<std::size_t>(o.slot)];
      orphans_told.append(py::make_tuple(name, o.number + place.first_record - 1, o.offset + place.first_offset,
                                         Text(s.kind->item), Text(slots[static_cast<std::size_t>(s.parent)].kind->item)));
    }
    orphans += n;
    records += res.records;
  }
  return py::make_tuple(FrameList(st, plan, cols, &stage), seen.Tuple(st.names),
                        SegmentReport(stage.counts(), orphans, orphans_told, invalid_name));
}

}  // namespace trolvane::python
