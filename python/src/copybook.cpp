// trolvane._core.Layout: a parsed copybook, and records decoded by it into
// dicts (one record, or a stream of them) or into columns for pandas.

#include "copybook.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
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
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common.h"
#include "trolvane/copybook.h"
#include "trolvane/copybook_run.h"
#include "trolvane/records.h"
#include "trolvane/values.h"

namespace trolvane::python {
namespace {

namespace cb = trolvane::copybook;

py::object ErrorClass(const char* name) {
  return py::module_::import("trolvane._errors").attr(name);
}

const char* KindName(cb::Kind k) {
  switch (k) {
    case cb::Kind::Group: return "group";
    case cb::Kind::Text: return "text";
    case cb::Kind::National: return "national";
    case cb::Kind::Zoned: return "zoned";
    case cb::Kind::Packed: return "packed";
    case cb::Kind::Binary: return "binary";
    case cb::Kind::Float: return "float";
  }
  return "?";
}

// ---- options, from the names the command line takes ----

template <typename T>
T Pick(const std::string& what, const std::string& value,
       std::initializer_list<std::pair<const char*, T>> choices) {
  std::string names;
  for (const auto& [name, v] : choices) {
    if (value == name) return v;
    names += names.empty() ? "" : ", ";
    names += name;
  }
  throw py::value_error(what + " must be one of " + names + ", not '" + value + "'");
}

cb::DecodeOptions MakeDecodeOptions(const std::string& encoding, const std::string& float_format,
                                    const std::string& trim, bool fillers) {
  cb::DecodeOptions o;
  o.format = cb::Format::Jsonl;
  o.codepage = values::FindCodePage(encoding);
  if (o.codepage == nullptr) {
    std::string names;
    for (const values::CodePage* cp : values::CodePages()) names += (names.empty() ? "" : ", ") + std::string(cp->name);
    throw py::value_error("unknown encoding '" + encoding + "' (one of " + names + ")");
  }
  o.float_format = Pick<values::FloatFormat>("float", float_format,
                                             {{"hfp", values::FloatFormat::Hfp}, {"ieee", values::FloatFormat::Ieee}});
  o.trim = Pick<values::Trim>("trim", trim,
                              {{"right", values::Trim::Right}, {"both", values::Trim::Both}, {"none", values::Trim::None}});
  o.fillers = fillers;
  return o;
}

records::Options MakeFrameOptions(const std::string& record_format, std::optional<std::uint32_t> record_length,
                                  const std::string& rdw, std::int32_t rdw_adjust, std::uint64_t skip_header,
                                  std::uint64_t skip_footer, std::uint32_t layout_length) {
  records::Options o;
  o.format = Pick<records::Format>("record_format", record_format,
                                   {{"F", records::Format::F}, {"V", records::Format::V}, {"VB", records::Format::VB}});
  o.record_length = record_length.value_or(layout_length);
  if (o.format == records::Format::F && o.record_length == 0)
    throw py::value_error("record_length must be above 0");
  o.rdw = Pick<records::ByteOrder>("rdw", rdw, {{"big", records::ByteOrder::Big}, {"little", records::ByteOrder::Little}});
  o.rdw_adjust = rdw_adjust;
  o.skip_header = skip_header;
  o.skip_footer = skip_footer;
  return o;
}

// ---- values as Python objects ----

PyObject* DecimalType() {
  static PyObject* type = [] {
    py::object t = py::module_::import("decimal").attr("Decimal");
    return t.release().ptr();  // kept for the life of the process
  }();
  return type;
}

PyObject* NewDecimal(std::string_view text) {
  py::object s = py::reinterpret_steal<py::object>(PyUnicode_FromStringAndSize(text.data(), text.size()));
  if (!s) throw py::error_already_set();
  PyObject* d = PyObject_CallOneArg(DecimalType(), s.ptr());
  if (d == nullptr) throw py::error_already_set();
  return d;
}

PyObject* NewInt(std::string_view text) {
  char buf[64];
  std::string big;
  const char* p;
  if (text.size() < sizeof buf) {
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = 0;
    p = buf;
  } else {
    big.assign(text);
    p = big.c_str();
  }
  PyObject* v = PyLong_FromString(p, nullptr, 10);
  if (v == nullptr) {
    PyErr_Clear();  // not an integer after all: keep the exact value
    return NewDecimal(text);
  }
  return v;
}

PyObject* NewText(std::string_view text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), text.size(), "replace");
  if (s == nullptr) throw py::error_already_set();
  return s;
}

double ToDouble(std::string_view text);

// Decimal text with at most 15 digits and a short fraction: the integer of its
// digits over a power of ten, both exact in a double, so the one division is
// rounded correctly, as strtod would round the text. False otherwise.
bool FastDouble(std::string_view t, double& out) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10,
                                      1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19,
                                      1e20, 1e21, 1e22};
  std::size_t i = 0;
  const bool neg = !t.empty() && t[0] == '-';
  if (neg) ++i;
  std::uint64_t v = 0;
  int digits = 0, scale = -1;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '.' && scale < 0) {
      scale = 0;
      continue;
    }
    const unsigned d = static_cast<unsigned char>(c) - '0';
    if (d > 9 || ++digits > 15) return false;
    v = v * 10 + d;
    if (scale >= 0) ++scale;
  }
  if (digits == 0) return false;
  const double x = static_cast<double>(v) / kPow10[scale < 0 ? 0 : scale];
  out = neg ? -x : x;
  return true;
}

double ToDouble(std::string_view text) {
  double fast;
  if (FastDouble(text, fast)) return fast;
  char buf[96];
  const std::size_t n = std::min(text.size(), sizeof buf - 1);
  std::memcpy(buf, text.data(), n);
  buf[n] = 0;
  return std::strtod(buf, nullptr);
}

// A number's value as a Python object: int for no digits after the point,
// decimal.Decimal for a scale, float only for a float field.
PyObject* NewValue(const cb::Column& c, cb::Kind kind, std::string_view text, bool is_null) {
  if (is_null) Py_RETURN_NONE;
  switch (kind) {
    case cb::Kind::Text:
    case cb::Kind::National:
      return NewText(text);
    case cb::Kind::Zoned:
    case cb::Kind::Packed:
    case cb::Kind::Binary:
      return c.scale > 0 ? NewDecimal(text) : NewInt(text);
    case cb::Kind::Float: {
      PyObject* f = PyFloat_FromDouble(ToDouble(text));
      if (f == nullptr) throw py::error_already_set();
      return f;
    }
    case cb::Kind::Group:
      break;
  }
  Py_RETURN_NONE;
}

// ---- one record as nested dicts ----

// Builds {record: {field: value, group: {...}, table: [...]}} from a record's
// events, keys interned once per decoder.
class DictBuilder : public cb::Visitor {
 public:
  DictBuilder(const std::vector<cb::Column>& columns, std::unordered_map<std::string, py::object>& keys)
      : columns_(columns), keys_(keys) {}

  py::object Take() {
    py::object r = std::move(root_);
    root_ = py::object();
    stack_.clear();
    return r;
  }

  void Start() {
    root_ = py::dict();
    stack_.assign(1, root_.ptr());
  }

  void BeginGroup(std::string_view key) override { Open(key, PyDict_New()); }
  void BeginArray(std::string_view key) override { Open(key, PyList_New(0)); }
  void EndGroup() override { stack_.pop_back(); }
  void EndArray() override { stack_.pop_back(); }
  void Value(std::string_view key, std::size_t column, cb::Kind kind, std::string_view text,
             bool is_null) override {
    Put(key, NewValue(columns_[column], kind, text, is_null));
  }

 private:
  PyObject* Key(std::string_view key) {
    auto it = keys_.find(std::string(key));
    if (it == keys_.end()) {
      py::object k = py::reinterpret_steal<py::object>(PyUnicode_FromStringAndSize(key.data(), key.size()));
      if (!k) throw py::error_already_set();
      PyUnicode_InternInPlace(&k.ptr());
      it = keys_.emplace(std::string(key), std::move(k)).first;
    }
    return it->second.ptr();
  }

  // Places v (a new reference) in the container being built.
  void Put(std::string_view key, PyObject* v) {
    if (v == nullptr) throw py::error_already_set();
    PyObject* top = stack_.back();
    const int rc = PyList_Check(top) ? PyList_Append(top, v) : PyDict_SetItem(top, Key(key), v);
    Py_DECREF(v);
    if (rc != 0) throw py::error_already_set();
  }

  void Open(std::string_view key, PyObject* container) {
    if (container == nullptr) throw py::error_already_set();
    Py_INCREF(container);
    Put(key, container);  // the parent holds it now
    stack_.push_back(container);
    Py_DECREF(container);
  }

  const std::vector<cb::Column>& columns_;
  std::unordered_map<std::string, py::object>& keys_;
  py::object root_;
  std::vector<PyObject*> stack_;
};

// ---- records as columns ----

enum class ColType { Int64, Float64, Decimal, PyInt, String };

// The dtype of a column, from the layout alone.
ColType TypeOf(const cb::Column& c, bool decimals_as_float) {
  switch (c.kind) {
    case cb::Kind::Text:
    case cb::Kind::National:
    case cb::Kind::Group:
      return ColType::String;
    case cb::Kind::Float:
      return ColType::Float64;
    case cb::Kind::Zoned:
    case cb::Kind::Packed:
      if (c.scale > 0) return decimals_as_float ? ColType::Float64 : ColType::Decimal;
      return c.digits - c.scale <= 18 ? ColType::Int64 : ColType::PyInt;
    case cb::Kind::Binary:
      if (c.scale > 0) return decimals_as_float ? ColType::Float64 : ColType::Decimal;
      // The whole stored value counts, whatever the picture says.
      if (c.scale == 0) return c.length < 8 || (c.length == 8 && c.is_signed) ? ColType::Int64 : ColType::PyInt;
      return c.length <= 4 && -c.scale <= 9 ? ColType::Int64 : ColType::PyInt;
  }
  return ColType::String;
}

// Decimal text to int64; false when it is not a plain integer in range.
bool ParseInt64(std::string_view t, std::int64_t& out) {
  bool neg = false;
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') neg = true, ++i;
  if (i == t.size()) return false;
  std::uint64_t v = 0;
  for (; i < t.size(); ++i) {
    const unsigned d = static_cast<unsigned char>(t[i]) - '0';
    if (d > 9 || v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (neg ? 1 : 0)) return false;
  out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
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

  // Empty columns for n rows of the given types.
  void Start(const std::vector<ColType>& types, std::size_t n) {
    if (cols.size() != types.size()) {
      cols.clear();
      cols.resize(types.size());
    }
    set.assign(types.size(), 0);
    for (std::size_t c = 0; c < types.size(); ++c) {
      ColumnChunk& k = cols[c];
      k.ints.Clear(), k.mask.Clear(), k.floats.Clear(), k.texts.Clear();
      if (types[c] == ColType::Int64) k.ints.GrowTo(n), k.mask.GrowTo(n);
      else if (types[c] == ColType::Float64) k.floats.GrowTo(n);
    }
  }
};

// Fills a block's columns from its records' events, a row per record;
// columns a record does not reach (past its end, beyond an OCCURS DEPENDING
// ON count) are missing.
class ColumnFiller : public cb::Visitor {
 public:
  ColumnFiller(const std::vector<ColType>& types, BlockColumns& out) : types_(types), out_(out) {}
  void BeginGroup(std::string_view) override {}
  void EndGroup() override {}
  void BeginArray(std::string_view) override {}
  void EndArray() override {}
  void Value(std::string_view, std::size_t column, cb::Kind, std::string_view text, bool is_null) override {
    if (out_.set[column] == row_ + 1) return;  // already set
    out_.set[column] = row_ + 1;
    Set(column, text, is_null);
  }
  void Record(const cb::Decoder& dec, std::span<const std::uint8_t> data, std::size_t row) {
    row_ = row;
    dec.Visit(data, *this);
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

  bool numeric() const { return type == ColType::Int64 || type == ColType::Float64; }

  void Reserve(std::size_t n) {
    if (type == ColType::Int64) ints.Reserve(n), mask.Reserve(n);
    else if (type == ColType::Float64) floats.Reserve(n);
    else objects.reserve(n);
  }

  // A block's numbers, after the rows before (no GIL needed).
  void AppendNumbers(const ColumnChunk& k) {
    if (type == ColType::Int64) ints.Append(k.ints), mask.Append(k.mask);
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
  ColumnStage(const cb::Decoder& dec, std::vector<ColumnData>& cols) : dec_(dec), cols_(cols) {
    for (const ColumnData& c : cols) types_.push_back(c.type);
  }

  // A row's numbers and text ends, and its texts at most as long as a JSON line.
  std::size_t Bound(std::size_t record_size) const override {
    return dec_.buffer_length(record_size) + types_.size() * 16;
  }

  void Decode(run::Block& b) override {
    if (!b.data) b.data = std::make_unique<BlockColumns>();
    auto& block = static_cast<BlockColumns&>(*b.data);
    block.Start(types_, b.records.size());
    ColumnFiller filler(types_, block);
    for (std::size_t i = 0; i < b.records.size(); ++i) filler.Record(dec_, b.record(b.records[i]), i);
  }

  bool Retire(run::Block& b) override {
    auto& block = static_cast<BlockColumns&>(*b.data);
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

  const cb::Decoder& dec_;
  std::vector<ColumnData>& cols_;
  std::vector<ColType> types_;
  std::mutex m_;
  std::vector<std::unique_ptr<Texts>> ready_, spare_;  // under m_
  std::optional<py::error_already_set> error_;
  bool out_of_memory_ = false;
};

// ---- reading a stream of records ----

// The records' bytes from a Python binary file: readinto when it has it,
// else read; at most limit bytes. Made and destroyed with the GIL held; its
// reads take the GIL themselves.
class FileSource : public run::Source {
 public:
  FileSource(py::object file, std::uint64_t limit) : file_(std::move(file)), left_(limit) {
    if (py::hasattr(file_, "readinto")) readinto_ = file_.attr("readinto");
    else read_ = file_.attr("read");
  }

  // One read of the file into buf: the bytes it gave, 0 at the end. Needs
  // the GIL; raises what the file raised.
  std::size_t ReadSome(unsigned char* buf, std::size_t n) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
    if (want == 0) return 0;
    std::size_t got;
    if (readinto_) {
      py::object r = readinto_(py::memoryview::from_memory(buf, static_cast<py::ssize_t>(want), false));
      if (r.is_none()) throw py::value_error("the file gave no data (a non-blocking file is not supported)");
      got = r.cast<std::size_t>();
    } else {
      py::object r = read_(want);
      const BytesView v(r);
      got = v.bytes().size();
      std::memcpy(buf, v.bytes().data(), std::min(got, want));
    }
    if (got > want) throw py::value_error("the file gave more bytes than asked for");
    left_ -= got;
    return got;
  }

  // For the pipeline (no GIL held): reads until buf is full or the file
  // ends, and lets Ctrl-C through. An error, or a Stop, gives -1; Rethrow
  // then raises the error.
  std::ptrdiff_t ReadFull(unsigned char* buf, std::size_t n) override {
    if (stopped_ || error_) return -1;
    py::gil_scoped_acquire gil;
    try {
      std::size_t got = 0;
      while (got < n) {
        const std::size_t k = ReadSome(buf + got, n - got);
        if (k == 0) break;
        got += k;
      }
      CheckSignals();
      return static_cast<std::ptrdiff_t>(got);
    } catch (py::error_already_set& e) {
      error_.emplace(std::move(e));
    } catch (const py::builtin_exception& e) {
      e.set_error();
      error_.emplace();
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      error_.emplace();
    }
    return -1;
  }

  // The reads after this one fail: the run ends there.
  void Stop() { stopped_ = true; }
  // Raises what a read raised, if one did. Needs the GIL.
  void Rethrow() const {
    if (error_) throw *error_;
  }

 private:
  py::object file_, readinto_, read_;
  std::uint64_t left_;
  bool stopped_ = false;
  std::optional<py::error_already_set> error_;
};

// Raises or counts the framer's problems with records, as errors= asks.
class Problems {
 public:
  // first_record, first_offset: the number and place of the stream's first
  // record in the file (a part of a file read on its own).
  Problems(std::string name, bool raise, std::uint64_t first_record, std::uint64_t first_offset)
      : name_(std::move(name)), raise_(raise), first_record_(first_record), first_offset_(first_offset) {}

  // Takes a malformed record (no GIL needed). With errors="raise" the first
  // is kept for Raise, and false says the reading must stop there.
  bool Note(const records::Record& r) {
    if (raise_) {
      if (!raised_) raised_ = r, raised_->data = {};
      return false;
    }
    if (count_++ == 0) first_ = Describe(r);
    return true;
  }

  // Raises RecordError for the record Note kept, if any. Needs the GIL.
  void Raise() const {
    if (!raised_) return;
    const records::Record& r = *raised_;
    const py::object cls = ErrorClass("RecordError");
    PyErr_SetObject(cls.ptr(), py::make_tuple(name_ + ": " + Describe(r), name_, Number(r), Offset(r),
                                              std::string(records::Describe(r.problem)))
                                   .ptr());
    throw py::error_already_set();
  }

  // For a record as the framer hands it out (GIL held): false when there is
  // no record to decode; raises with errors="raise".
  bool Check(const records::Record& r) {
    if (r.problem == records::Problem::None) return true;
    if (!Note(r)) Raise();
    return !records::Stops(r.problem);
  }

  // After the last record: one warning for what errors="null" let through.
  void Warn() const {
    if (count_ == 0) return;
    std::string text = name_ + ": " + std::to_string(count_) + " malformed record" + (count_ == 1 ? "" : "s") +
                       " read as far as they go; the first: " + first_;
    if (PyErr_WarnEx(ErrorClass("RecordWarning").ptr(), text.c_str(), 2) != 0) throw py::error_already_set();
  }

 private:
  std::string Describe(const records::Record& r) const {
    std::string s = "record " + std::to_string(Number(r)) + " at byte " + std::to_string(Offset(r)) + ": " +
                    records::Describe(r.problem);
    if (r.expected != 0) s += " (length " + std::to_string(r.expected) + ")";
    return s;
  }

  std::uint64_t Number(const records::Record& r) const { return first_record_ - 1 + r.number; }
  std::uint64_t Offset(const records::Record& r) const { return first_offset_ + r.offset; }

  std::string name_;
  bool raise_;
  std::uint64_t first_record_, first_offset_;
  std::uint64_t count_ = 0;
  std::string first_;
  std::optional<records::Record> raised_;
};

// ---- the parsed copybook ----

class PyLayout {
 public:
  PyLayout(const std::string& text, const std::optional<std::string>& record, const std::string& source_format,
           const std::string& binary_size, const std::string& default_name) {
    cb::ParseOptions o;
    o.source_format = Pick<cb::SourceFormat>("source_format", source_format,
                                             {{"auto", cb::SourceFormat::Auto}, {"fixed", cb::SourceFormat::Fixed},
                                              {"free", cb::SourceFormat::Free}});
    o.binary_size = Pick<cb::BinarySize>("binary_size", binary_size,
                                         {{"2-4-8", cb::BinarySize::Standard}, {"1-2-4-8", cb::BinarySize::Bytes}});
    o.record = record.value_or("");
    o.default_name = default_name;
    cb::Error err;
    layout_ = cb::Layout::Parse(text, o, err);
    if (!layout_) {
      py::object cls = ErrorClass("CopybookError");
      PyErr_SetObject(cls.ptr(), py::make_tuple(err.message, err.line, err.column).ptr());
      throw py::error_already_set();
    }
  }

  std::uint32_t record_length() const { return layout_->record_length(); }
  std::string describe() const { return layout_->Describe(); }

  py::list columns(bool fillers) const {
    py::list out;
    for (const cb::Column& c : layout_->Columns(fillers))
      out.append(py::make_tuple(c.name, c.path, c.offset, c.length, KindName(c.kind), c.digits, c.scale,
                                c.is_signed, c.filler));
    return out;
  }

  // A decoder for these options, made once and shared.
  struct Decoding {
    std::shared_ptr<const cb::Decoder> decoder;
    std::unordered_map<std::string, py::object> keys;  // dict keys, interned
  };
  Decoding& Get(const cb::DecodeOptions& o) {
    const auto key = std::make_tuple(o.codepage, static_cast<int>(o.float_format), static_cast<int>(o.trim), o.fillers);
    std::lock_guard<std::mutex> lock(mu_);
    auto it = decoders_.find(key);
    if (it == decoders_.end()) {
      auto d = std::make_unique<Decoding>();
      d->decoder = std::make_shared<const cb::Decoder>(layout_, o);
      it = decoders_.emplace(key, std::move(d)).first;
    }
    return *it->second;
  }

  py::object decode(const py::object& record, const std::string& encoding, const std::string& float_format,
                    const std::string& trim, bool fillers) {
    Decoding& d = Get(MakeDecodeOptions(encoding, float_format, trim, fillers));
    const BytesView view(record);
    DictBuilder b(d.decoder->columns(), d.keys);
    b.Start();
    d.decoder->Visit(view.bytes(), b);
    return b.Take();
  }

  // The columns of every record of file, for pandas: (names, arrays, types).
  py::tuple read_columns(py::object file, const std::string& name, bool raise, bool decimals_as_float,
                         const std::string& encoding, const std::string& float_format, const std::string& trim,
                         bool fillers, const std::string& record_format,
                         std::optional<std::uint32_t> record_length, const std::string& rdw,
                         std::int32_t rdw_adjust, std::uint64_t skip_header, std::uint64_t skip_footer,
                         std::optional<std::uint64_t> limit, std::uint64_t first_record,
                         std::uint64_t first_offset, std::uint64_t size_hint, unsigned threads) {
    Decoding& d = Get(MakeDecodeOptions(encoding, float_format, trim, fillers));
    const records::Options fo = MakeFrameOptions(record_format, record_length, rdw, rdw_adjust, skip_header,
                                                 skip_footer, layout_->record_length());
    const cb::Decoder& dec = *d.decoder;
    std::vector<ColumnData> cols;
    cols.reserve(dec.columns().size());
    // size_hint: the bytes expected (the file's size), to size the columns once.
    const std::uint64_t expect = std::min(size_hint, limit.value_or(size_hint));
    const std::size_t rows =
        fo.format == records::Format::F ? static_cast<std::size_t>(expect / fo.record_length) + 1 : 0;
    for (const cb::Column& c : dec.columns()) {
      cols.emplace_back(TypeOf(c, decimals_as_float));
      cols.back().Reserve(rows);
    }

    FileSource source(std::move(file), limit.value_or(std::numeric_limits<std::uint64_t>::max()));
    Problems problems(name, raise, first_record, first_offset);
    ColumnStage stage(dec, cols);
    struct Told {
      Problems& problems;
      FileSource& source;
      ColumnStage& stage;
    } told{problems, source, stage};
    run::Hooks hooks;
    hooks.user = &told;
    hooks.malformed = [](void* user, const records::Record& r) {
      Told& t = *static_cast<Told*>(user);
      if (!t.problems.Note(r)) t.source.Stop();
    };
    // Between blocks, on this thread: the objects of the blocks retired.
    hooks.progress = [](void* user, std::uint64_t, std::uint64_t) {
      Told& t = *static_cast<Told*>(user);
      py::gil_scoped_acquire gil;
      if (!t.stage.MakeObjectsKept()) t.source.Stop();
    };
    run::Result res;
    {
      py::gil_scoped_release nogil;
      res = run::DecodeRecords(source, fo, std::max(1u, threads), stage, hooks);
    }
    source.Rethrow();
    stage.Rethrow();
    if (res.out_of_memory) throw std::bad_alloc();
    stage.MakeObjects();
    problems.Raise();
    problems.Warn();

    py::list names, arrays, types;
    static const char* const kTypeNames[] = {"Int64", "float64", "decimal", "int", "string"};
    for (std::size_t i = 0; i < cols.size(); ++i) {
      names.append(dec.columns()[i].name);
      types.append(kTypeNames[static_cast<int>(cols[i].type)]);
      arrays.append(cols[i].Finish());
    }
    return py::make_tuple(names, arrays, types);
  }

  std::shared_ptr<const cb::Layout> layout_;

 private:
  std::mutex mu_;
  std::map<std::tuple<const values::CodePage*, int, int, bool>, std::unique_ptr<Decoding>> decoders_;
};

// An iterator of dicts over the records of a file.
class RecordIterator {
 public:
  RecordIterator(std::shared_ptr<PyLayout> layout, py::object file, Problems problems, const cb::DecodeOptions& d,
                 const records::Options& f, std::uint64_t limit)
      : layout_(std::move(layout)), d_(layout_->Get(d)), source_(std::move(file), limit), problems_(std::move(problems)),
        framer_(f), builder_(d_.decoder->columns(), d_.keys), block_(new unsigned char[run::kBlock]) {}

  py::object Next() {
    records::Record r;
    for (;;) {
      if (framer_.Next(r)) {
        if (!problems_.Check(r)) continue;
        builder_.Start();
        d_.decoder->Visit(r.data, builder_);
        return builder_.Take();
      }
      if (finished_) {
        if (!warned_) warned_ = true, problems_.Warn();
        throw py::stop_iteration();
      }
      // One read at a time: records come as soon as the file gives them.
      const std::size_t n = source_.ReadSome(block_.get(), run::kBlock);
      if (n == 0) {
        framer_.Finish();
        finished_ = true;
      } else {
        framer_.Feed({block_.get(), n});
      }
    }
  }

 private:
  std::shared_ptr<PyLayout> layout_;
  PyLayout::Decoding& d_;
  FileSource source_;
  Problems problems_;
  records::Framer framer_;
  DictBuilder builder_;
  std::unique_ptr<unsigned char[]> block_;
  bool finished_ = false;
  bool warned_ = false;
};

}  // namespace

void BindCopybook(py::module_& m) {
  py::class_<PyLayout, std::shared_ptr<PyLayout>>(m, "Layout")
      .def(py::init<const std::string&, const std::optional<std::string>&, const std::string&, const std::string&,
                    const std::string&>(),
           py::arg("text"), py::arg("record"), py::arg("source_format"), py::arg("binary_size"),
           py::arg("default_name"))
      .def_property_readonly("record_length", &PyLayout::record_length)
      .def("describe", &PyLayout::describe)
      .def("columns", &PyLayout::columns, py::arg("fillers"))
      .def("decode", &PyLayout::decode, py::arg("record"), py::arg("encoding"), py::arg("float"),
           py::arg("trim"), py::arg("fillers"))
      .def("read_columns", &PyLayout::read_columns, py::arg("file"), py::arg("name"), py::arg("raise_errors"),
           py::arg("decimals_as_float"), py::arg("encoding"), py::arg("float"), py::arg("trim"),
           py::arg("fillers"), py::arg("record_format"), py::arg("record_length"), py::arg("rdw"),
           py::arg("rdw_adjust"), py::arg("skip_header"), py::arg("skip_footer"), py::arg("limit"),
           py::arg("first_record"), py::arg("first_offset"), py::arg("size_hint"), py::arg("threads"))
      .def(
          "reader",
          [](std::shared_ptr<PyLayout> self, py::object file, const std::string& name, bool raise,
             const std::string& encoding, const std::string& float_format, const std::string& trim, bool fillers,
             const std::string& record_format, std::optional<std::uint32_t> record_length, const std::string& rdw,
             std::int32_t rdw_adjust, std::uint64_t skip_header, std::uint64_t skip_footer,
             std::optional<std::uint64_t> limit, std::uint64_t first_record, std::uint64_t first_offset) {
            const cb::DecodeOptions d = MakeDecodeOptions(encoding, float_format, trim, fillers);
            const records::Options f = MakeFrameOptions(record_format, record_length, rdw, rdw_adjust, skip_header,
                                                        skip_footer, self->record_length());
            return std::make_unique<RecordIterator>(self, std::move(file), Problems(name, raise, first_record, first_offset),
                                                    d, f, limit.value_or(std::numeric_limits<std::uint64_t>::max()));
          },
          py::arg("file"), py::arg("name"), py::arg("raise_errors"), py::arg("encoding"), py::arg("float"),
          py::arg("trim"), py::arg("fillers"), py::arg("record_format"), py::arg("record_length"), py::arg("rdw"),
          py::arg("rdw_adjust"), py::arg("skip_header"), py::arg("skip_footer"), py::arg("limit"),
          py::arg("first_record"), py::arg("first_offset"));

  py::class_<RecordIterator>(m, "RecordIterator")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &RecordIterator::Next);
}

}  // namespace trolvane::python
