// Records as columns for pandas: each block's records decoded into columns
// of their own by the pipeline's threads, joined in order.

#include "columns.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
#include "trolvane/copybook_run.h"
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

// The columns of a block's records.
struct BlockColumns : run::Block::Data {
  std::vector<ColumnChunk> cols;
  std::vector<std::size_t> set;  // per column: 1 + the last row set
  InvalidSeen seen;              // by the records' numbers in the stream

  // Empty columns for n rows of the given types.
  void Start(const std::vector<ColType>& types, std::size_t n) {
    if (cols.size() != types.size()) {
      cols.clear();
      cols.resize(types.size());
    }
    set.assign(types.size(), 0);
    seen = {};
    for (std::size_t c = 0; c < types.size(); ++c) {
      ColumnChunk& k = cols[c];
      k.ints.Clear(), k.mask.Clear(), k.floats.Clear(), k.texts.Clear();
      if (IntStored(types[c])) k.ints.GrowTo(n), k.mask.GrowTo(n);
      else if (types[c] == ColType::Float64) k.floats.GrowTo(n);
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

// Fills a block's columns from its records' events, a row per record;
// columns a record does not reach (past its end, beyond an OCCURS DEPENDING
// ON count) are missing.
class ColumnFiller : public copybook::Visitor {
 public:
  ColumnFiller(const std::vector<ColType>& types, BlockColumns& out) : types_(types), out_(out) {}
  void BeginGroup(std::string_view) override {}
  void EndGroup() override {}
  void BeginArray(std::string_view) override {}
  void EndArray() override {}
  void Value(std::string_view, std::size_t column, copybook::Kind, std::string_view text, bool is_null) override {
    if (out_.set[column] == row_ + 1) return;  // already set
    out_.set[column] = row_ + 1;
    Set(column, text, is_null);
  }
  // number: the record's in the stream, from 1.
  void Record(const copybook::Decoder& dec, std::span<const std::uint8_t> data, std::size_t row,
              std::uint64_t number) {
    row_ = row;
    out_.seen.Add(dec.Visit(data, *this), number);
    for (std::size_t c = 0; c < types_.size(); ++c)
      if (out_.set[c] != row_ + 1) Set(c, {}, true);
  }

 private:
  void Set(std::size_t column, std::string_view text, bool is_null) {
    ColumnChunk& k = out_.cols[column];
    switch (types_[column]) {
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

  const std::vector<ColType>& types_;
  BlockColumns& out_;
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
// input order, their numbers join the frame's columns and their texts are
// queued, and the calling thread makes the texts' objects with the GIL
// (MakeObjects, between blocks, while the blocks after are decoded).
class ColumnStage : public run::Stage {
 public:
  ColumnStage(const copybook::Decoder& dec, std::vector<ColumnData>& cols) : dec_(dec), cols_(cols) {
    for (std::size_t c = 0; c < cols.size(); ++c) {
      types_.push_back(cols[c].type);
      // A cell's number, or its text's end and null flag, and the text: a
      // field's bytes as UTF-8, or a number's digits, sign and point.
      row_ += 16;
      if (!cols[c].numeric()) {
        const copybook::Column& col = dec.columns()[c];
        row_ += values::MaxTextLength(col.length) + static_cast<std::size_t>(col.digits + std::abs(col.scale)) + 24;
      }
    }
  }

  // What a row takes: its cells at their longest, and never more than the
  // values of a JSON line of the record (which bounds a short record's).
  std::size_t Bound(std::size_t record_size) const override {
    return std::min(row_, dec_.buffer_length(record_size) + types_.size() * 16);
  }

  void Decode(run::Block& b) override {
    if (!b.data) b.data = std::make_unique<BlockColumns>();
    auto& block = static_cast<BlockColumns&>(*b.data);
    block.Start(types_, b.records.size());
    ColumnFiller filler(types_, block);
    for (std::size_t i = 0; i < b.records.size(); ++i)
      filler.Record(dec_, b.record(b.records[i]), i, b.records[i].number);
  }

  bool Retire(run::Block& b) override {
    auto& block = static_cast<BlockColumns&>(*b.data);
    seen_.Add(block.seen);
    try {
      for (std::size_t c = 0; c < cols_.size(); ++c) cols_[c].AppendNumbers(block.cols[c]);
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

  // The invalid data of the blocks retired so far.
  const InvalidSeen& seen() const { return seen_; }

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

  const copybook::Decoder& dec_;
  std::vector<ColumnData>& cols_;
  std::vector<ColType> types_;
  std::size_t row_ = 0;  // the longest row
  InvalidSeen seen_;     // Retire's
  std::mutex m_;
  std::vector<std::unique_ptr<Texts>> ready_, spare_;  // under m_
  std::optional<py::error_already_set> error_;
  std::atomic<bool> out_of_memory_{false};  // set by Retire or MakeObjectsKept
};

// The columns of dec for pandas, empty; sized for rows.
std::vector<ColumnData> MakeColumns(const copybook::Decoder& dec, Decimals decimals, std::size_t rows) {
  std::vector<ColumnData> cols;
  cols.reserve(dec.columns().size());
  for (const copybook::Column& c : dec.columns()) {
    cols.emplace_back(TypeOf(c, decimals));
    cols.back().Reserve(rows);
  }
  return cols;
}

// (names, arrays, types, invalid: see InvalidSeen::Tuple); the columns'
// data moves into the arrays.
py::tuple Frame(const copybook::Decoder& dec, std::vector<ColumnData>& cols, const InvalidSeen& seen) {
  py::list names, arrays, types;
  static const char* const kTypeNames[] = {"Int64", "float64", "decimal", "int", "string", "scaled:"};
  for (std::size_t i = 0; i < cols.size(); ++i) {
    names.append(Text(dec.columns()[i].name));
    std::string type = kTypeNames[static_cast<int>(cols[i].type)];
    if (cols[i].type == ColType::Scaled) type += std::to_string(dec.columns()[i].scale);
    types.append(type);
    arrays.append(cols[i].Finish());
  }
  return py::make_tuple(names, arrays, types, seen.Tuple(dec));
}

}  // namespace

py::tuple NoColumns(const copybook::Decoder& dec, Decimals decimals) {
  std::vector<ColumnData> cols = MakeColumns(dec, decimals, 0);
  return Frame(dec, cols, {});
}

py::tuple ReadColumns(const copybook::Decoder& dec, Decimals decimals, FileSource& in, Problems& problems,
                      const records::Options& framing, std::size_t rows, unsigned threads,
                      std::uint64_t max_records, std::uint64_t first_record) {
  std::vector<ColumnData> cols = MakeColumns(dec, decimals, rows);
  ColumnStage stage(dec, cols);
  struct Told {
    Problems& problems;
    FileSource& in;
    ColumnStage& stage;
  } told{problems, in, stage};
  run::Hooks hooks;
  hooks.user = &told;
  hooks.malformed = [](void* user, const records::Record& r) {
    Told& t = *static_cast<Told*>(user);
    if (!t.problems.Note(r)) t.in.Stop();
  };
  // Between blocks, on this thread: the objects of the blocks retired.
  hooks.progress = [](void* user, std::uint64_t, std::uint64_t) {
    Told& t = *static_cast<Told*>(user);
    py::gil_scoped_acquire gil;
    if (!t.stage.MakeObjectsKept()) t.in.Stop();
  };
  run::Result res;
  {
    py::gil_scoped_release nogil;
    res = run::DecodeRecords(in, framing, std::max(1u, threads), stage, hooks, max_records);
  }
  in.Rethrow();
  stage.Rethrow();
  if (res.out_of_memory) throw std::bad_alloc();
  stage.MakeObjects();
  problems.Raise();
  problems.Warn();
  InvalidSeen seen = stage.seen();
  if (seen.first_record != 0) seen.first_record += first_record - 1;  // the stream's numbers to the file's
  return Frame(dec, cols, seen);
}

}  // namespace trolvane::python
