// trolvane._core.Layout: a parsed copybook, and records decoded by it into
// dicts (one record, or a stream of them) or into columns for pandas.

#include "copybook.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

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
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common.h"
#include "trolvane/choices.h"
#include "trolvane/copybook.h"
#include "trolvane/records.h"
#include "trolvane/values.h"

namespace trolvane::python {
namespace {

namespace cb = trolvane::copybook;


// Input read between two checks for Ctrl-C, and handed to the framer.
constexpr std::size_t kBlock = 1024 * 1024;
// Records decoded into columns at a time (by several threads), before their
// objects are made.
constexpr std::size_t kBatch = 4 * 1024 * 1024;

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

// The value of one of the options' tables (trolvane/choices.h), or a
// ValueError naming the valid ones.
template <typename T, std::size_t N>
T Pick(const std::string& what, const std::string& value, const choices::Choice<T> (&table)[N]) {
  if (const auto* c = choices::Find(table, value)) return c->value;
  std::string message = what;
  message += " must be one of " + choices::List(table) + ", not '";
  message += value;
  message += "'";
  throw py::value_error(message);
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
  o.float_format = Pick("float", float_format, choices::kFloat);
  o.trim = Pick("trim", trim, choices::kTrim);
  o.fillers = fillers;
  return o;
}

// The output controls of a decoding call: names= and the columns named by
// as_text= and columns= (None: none, every one), checked against the layout.
void ApplyControls(const cb::Layout& layout, cb::DecodeOptions& o, const std::string& names,
                   const std::optional<std::vector<std::string>>& as_text,
                   const std::optional<std::vector<std::string>>& only) {
  const auto* n = choices::Find(choices::kNames, names);
  if (n == nullptr) throw py::value_error("names must be one of " + choices::List(choices::kNames) + ", not '" + names + "'");
  o.names = n->value;
  std::string unknown;
  if (as_text) {
    if (!layout.FindColumns(*as_text, o.fillers, o.as_text, unknown))
      throw py::value_error("as_text: the layout has no field " + unknown);
    const std::vector<cb::Column> cols = layout.Columns(o.fillers);
    for (std::uint32_t c : o.as_text)
      if (!cb::DigitsAsText(cols[c]) && cols[c].kind != cb::Kind::Text && cols[c].kind != cb::Kind::National)
        throw py::value_error("as_text: " + cols[c].name + " is not a zoned or packed decimal field without P scaling");
  }
  if (only) {
    if (only->empty()) throw py::value_error("columns must name at least one column");
    if (!layout.FindColumns(*only, o.fillers, o.only, unknown))
      throw py::value_error("columns: the layout has no column " + unknown);
  }
}

// What a call found of invalid field data: the fields, the records holding
// them, and the first of them (record number, column index), for the
// Python side to warn of or raise.
struct InvalidSeen {
  std::uint64_t fields = 0, records = 0;
  std::uint64_t first_record = 0;  // 0: none
  std::uint32_t first_column = 0;
  void Add(const cb::RecordReport& r, std::uint64_t record) {
    if (r.invalid == 0) return;
    fields += r.invalid;
    ++records;
    if (first_record == 0 || record < first_record) {
      first_record = record;
      first_column = r.named ? r.first_invalid[0] : 0;
    }
  }
  void Add(const InvalidSeen& o) {
    fields += o.fields;
    records += o.records;
    if (o.first_record != 0 && (first_record == 0 || o.first_record < first_record)) {
      first_record = o.first_record;
      first_column = o.first_column;
    }
  }
  // (fields, records, first record or None, its field's name or None)
  py::tuple Tuple(const cb::Decoder& d) const {
    if (first_record == 0) return py::make_tuple(fields, records, py::none(), py::none());
    const auto& cols = d.columns();
    return py::make_tuple(fields, records, first_record,
                          first_column < cols.size() ? py::object(py::str(cols[first_column].name)) : py::none());
  }
};

records::Options MakeFrameOptions(const std::string& record_format, std::optional<std::uint32_t> record_length,
                                  const std::string& rdw, std::int32_t rdw_adjust, std::uint64_t skip_header,
                                  std::uint64_t skip_footer, std::uint32_t layout_length) {
  records::Options o;
  o.format = Pick("record_format", record_format, choices::kRecordFormat);
  o.record_length = record_length.value_or(layout_length);
  if (o.format == records::Format::F && o.record_length == 0)
    throw py::value_error("record_length must be above 0");
  o.rdw = Pick("rdw", rdw, choices::kRdw);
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
// the rows are first written by the threads that decode them, in parallel.
template <typename T>
class PodBuffer {
 public:
  PodBuffer() = default;
  PodBuffer(const PodBuffer&) = delete;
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
struct alignas(64) TextRun {  // one cache line or more: each written by its own thread
  std::string arena;
  std::vector<std::uint32_t> ends;
  std::vector<std::uint8_t> nulls;

  void Add(std::string_view text, bool is_null) {
    if (!is_null) arena.append(text);
    ends.push_back(static_cast<std::uint32_t>(arena.size()));
    nulls.push_back(is_null);
  }
  void Clear() {
    arena.clear();
    ends.clear();
    nulls.clear();
  }
};

// One column being built. Rows are decoded in batches, each batch split
// into ranges of rows decoded by threads of their own: numbers go straight
// to their row, texts to the range's TextRun, made into objects in row order
// once the batch is done.
struct ColumnData {
  ColType type;
  // Int64: values and the missing mask; Float64: values (NaN when missing).
  PodBuffer<std::int64_t> ints;
  PodBuffer<std::uint8_t> mask;
  PodBuffer<double> floats;
  std::vector<TextRun> runs;      // one per thread of a batch
  std::vector<PyObject*> objects;  // String, Decimal, PyInt: the rows' objects

  ColumnData() = default;
  ColumnData(const ColumnData&) = delete;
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

  // Room for rows [0, n) and texts from `ranges` ranges.
  void Grow(std::size_t n, std::size_t ranges) {
    if (type == ColType::Int64) ints.GrowTo(n), mask.GrowTo(n);
    else if (type == ColType::Float64) floats.GrowTo(n);
    else if (runs.size() < ranges) runs.resize(ranges);
  }

  // Sets row `row` (numbers) or appends to range `range`'s texts.
  void Set(std::size_t row, std::size_t range, std::string_view text, bool is_null) {
    switch (type) {
      case ColType::Int64: {
        std::int64_t v = 0;
        const bool ok = !is_null && ParseInt64(text, v);
        ints[row] = ok ? v : 0;
        mask[row] = !ok;
        break;
      }
      case ColType::Float64:
        floats[row] = is_null ? std::nan("") : ToDouble(text);
        break;
      default:
        runs[range].Add(text, is_null);
        break;
    }
  }

  // Objects for the texts gathered in ranges [from, to), in order; needs the GIL.
  void Flush(std::size_t from, std::size_t to) {
    if (numeric()) return;
    to = std::min(to, runs.size());
    std::size_t n = 0;
    for (std::size_t i = from; i < to; ++i) n += runs[i].ends.size();
    if (objects.capacity() < objects.size() + n)
      objects.reserve(std::max(objects.size() + n, 2 * objects.capacity()));
    for (std::size_t k = from; k < to; ++k) {
      TextRun& r = runs[k];
      std::uint32_t start = 0;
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
      r.Clear();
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
        Flush(0, runs.size());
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

// Fills the columns for a range of rows from their records' events; columns
// a record does not reach (past its end, beyond an OCCURS DEPENDING ON
// count) are missing. One per thread.
class ColumnFiller : public cb::Visitor {
 public:
  ColumnFiller(std::vector<ColumnData>& cols, std::size_t range) : cols_(cols), range_(range), set_(cols.size()) {}
  void BeginGroup(std::string_view) override {}
  void EndGroup() override {}
  void BeginArray(std::string_view) override {}
  void EndArray() override {}
  void Value(std::string_view, std::size_t column, cb::Kind, std::string_view text, bool is_null) override {
    if (set_[column] == row_ + 1) return;  // already set
    set_[column] = row_ + 1;
    cols_[column].Set(row_, range_, text, is_null);
  }
  void Record(const cb::Decoder& dec, std::span<const std::uint8_t> data, std::size_t row) {
    row_ = row;
    seen.Add(dec.Visit(data, *this), row_ + 1);
    for (std::size_t c = 0; c < cols_.size(); ++c)
      if (set_[c] != row_ + 1) cols_[c].Set(row_, range_, {}, true);
  }

  InvalidSeen seen;  // by row + 1

 private:
  std::vector<ColumnData>& cols_;
  std::size_t range_;
  std::vector<std::size_t> set_;  // per column: 1 + the last row set
  std::size_t row_ = 0;
};

// Records gathered from the framer (copied: a record cut by a block boundary
// lives only until the framer's next call), decoded into the columns by
// `threads` threads. With more than one, a batch is decoded in the
// background while the objects of the one before are made under the GIL
// and the next one is read: two batches, each with its own ranges of texts.
class Batches {
 public:
  Batches(const cb::Decoder& dec, std::vector<ColumnData>& cols, unsigned threads)
      : dec_(dec), cols_(cols), threads_(std::max(1u, threads)) {
    for (unsigned k = 0; k < 2 * threads_; ++k) fillers_.emplace_back(cols, k);
  }
  ~Batches() { Join(); }
  Batches(const Batches&) = delete;

  void Add(std::span<const std::uint8_t> record) {
    bytes_[cur_].insert(bytes_[cur_].end(), record.begin(), record.end());
    ends_[cur_].push_back(bytes_[cur_].size());
  }
  std::size_t bytes() const { return bytes_[cur_].size(); }

  // The invalid data of every row decoded so far (records by row + 1).
  InvalidSeen Invalid() const {
    InvalidSeen all;
    for (const ColumnFiller& f : fillers_) all.Add(f.seen);
    return all;
  }

  // Waits for the batch being decoded, starts decoding the one gathered and
  // gathers into the other from now on. Returns the ranges [from, to) whose
  // texts are ready to be made into objects (none: from == to). No GIL.
  std::pair<std::size_t, std::size_t> Launch() {
    Join();
    std::pair<std::size_t, std::size_t> ready{0, 0};
    if (running_ >= 0) ready = Ranges(running_);
    running_ = -1;
    const std::size_t n = ends_[cur_].size();
    if (n != 0) {
      for (ColumnData& c : cols_) c.Grow(rows_ + n, 2 * threads_);
      const std::size_t ranges = std::min<std::size_t>(threads_, (n + 63) / 64);
      const int parity = cur_;
      const std::size_t base = rows_;
      auto work = [this, n, ranges, parity, base](std::size_t t) {
        try {
          const std::vector<std::uint8_t>& bytes = bytes_[parity];
          const std::vector<std::size_t>& ends = ends_[parity];
          ColumnFiller& filler = fillers_[parity * threads_ + t];
          for (std::size_t i = n * t / ranges, to = n * (t + 1) / ranges; i < to; ++i) {
            const std::size_t start = i == 0 ? 0 : ends[i - 1];
            filler.Record(dec_, {bytes.data() + start, ends[i] - start}, base + i);
          }
        } catch (...) {
          failed_ = true;
        }
      };
      rows_ += n;
      if (threads_ == 1) {
        work(0);
        ready = Ranges(parity);
      } else {
        for (std::size_t t = 0; t < ranges; ++t) pool_.emplace_back(work, t);
        running_ = parity;
      }
      cur_ ^= 1;
      bytes_[cur_].clear();
      ends_[cur_].clear();
    }
    if (failed_) throw std::bad_alloc();
    return ready;
  }

  // Waits for the batch being decoded; its ranges of texts. No GIL.
  std::pair<std::size_t, std::size_t> Finish() {
    Join();
    if (failed_) throw std::bad_alloc();
    const std::pair<std::size_t, std::size_t> ready = running_ >= 0 ? Ranges(running_) : std::pair<std::size_t, std::size_t>{0, 0};
    running_ = -1;
    return ready;
  }

 private:
  std::pair<std::size_t, std::size_t> Ranges(int parity) const {
    return {parity * threads_, (parity + 1) * threads_};
  }
  void Join() {
    for (std::thread& th : pool_) th.join();
    pool_.clear();
  }

  const cb::Decoder& dec_;
  std::vector<ColumnData>& cols_;
  unsigned threads_;
  std::vector<ColumnFiller> fillers_;  // per batch and range
  std::vector<std::uint8_t> bytes_[2];
  std::vector<std::size_t> ends_[2];
  int cur_ = 0;       // the batch being gathered
  int running_ = -1;  // the batch being decoded in the background
  std::vector<std::thread> pool_;
  std::atomic<bool> failed_{false};
  std::size_t rows_ = 0;
};

// ---- reading a stream of records ----

// Blocks from a Python binary file: readinto when it has it, else read.
class Source {
 public:
  Source(py::object file, std::uint64_t limit) : file_(std::move(file)), left_(limit), buf_(kBlock) {
    if (py::hasattr(file_, "readinto")) readinto_ = file_.attr("readinto");
    else read_ = file_.attr("read");
  }

  // Reads the next block (GIL held); empty at the end.
  std::span<const std::uint8_t> Next() {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), left_));
    if (want == 0) return {};
    std::size_t n;
    if (readinto_) {
      py::object r = readinto_(py::memoryview::from_memory(buf_.data(), static_cast<py::ssize_t>(want), false));
      if (r.is_none()) throw py::value_error("the file gave no data (a non-blocking file is not supported)");
      n = r.cast<std::size_t>();
    } else {
      py::object r = read_(want);
      const BytesView v(r);
      n = v.bytes().size();
      std::memcpy(buf_.data(), v.bytes().data(), std::min(n, want));
    }
    if (n > want) throw py::value_error("the file gave more bytes than asked for");
    left_ -= n;
    return {buf_.data(), n};
  }

 private:
  py::object file_, readinto_, read_;
  std::uint64_t left_;
  std::vector<std::uint8_t> buf_;
};

// Raises or counts the framer's problems with records, as errors= asks.
class Problems {
 public:
  // first_record, first_offset: the number and place of the stream's first
  // record in the file (a part of a file read on its own).
  Problems(std::string name, bool raise, std::uint64_t first_record, std::uint64_t first_offset)
      : name_(std::move(name)), raise_(raise), first_record_(first_record), first_offset_(first_offset) {}

  // Returns false for a problem after which there is no record to decode.
  bool Check(const records::Record& r) {
    if (r.problem == records::Problem::None) return true;
    std::string what = Describe(r);
    if (raise_) {
      const py::object cls = ErrorClass("RecordError");
      PyErr_SetObject(cls.ptr(), py::make_tuple(name_ + ": " + what, name_, Number(r), Offset(r),
                                                std::string(records::Describe(r.problem)))
                                     .ptr());
      throw py::error_already_set();
    }
    if (count_++ == 0) first_ = what;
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
};

// ---- the parsed copybook ----

class PyLayout {
 public:
  PyLayout(const std::string& text, const std::optional<std::string>& record, const std::string& source_format,
           const std::string& binary_size, const std::string& sync_align,
           const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::uint32_t>>>>& occurs_map,
           const std::string& default_name) {
    cb::ParseOptions o;
    for (const auto& [table, counts] : occurs_map) o.occurs_maps.push_back({table, counts});
    o.source_format = Pick("source_format", source_format, choices::kSourceFormat);
    o.binary_size = Pick("binary_size", binary_size, choices::kBinarySize);
    o.sync_align = Pick("sync_align", sync_align, choices::kSyncAlign);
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

  // (message, line, column) of each warning Parse gave.
  py::list warnings() const {
    py::list out;
    for (const cb::Warning& w : layout_->warnings()) out.append(py::make_tuple(w.message, w.line, w.column));
    return out;
  }

  py::list columns(bool fillers, const std::string& names) const {
    cb::DecodeOptions o;
    ApplyControls(*layout_, o, names, std::nullopt, std::nullopt);
    py::list out;
    for (const cb::Column& c : layout_->Columns(fillers))
      out.append(py::make_tuple(cb::NameAs(c.name, o.names), c.path, c.offset, c.length, KindName(c.kind), c.digits,
                                c.scale, c.is_signed, c.filler));
    return out;
  }

  // A decoder for these options, made once and shared.
  struct Decoding {
    std::shared_ptr<const cb::Decoder> decoder;
    std::unordered_map<std::string, py::object> keys;  // dict keys, interned
  };
  Decoding& Get(const cb::DecodeOptions& o) {
    const auto key = std::make_tuple(o.codepage, static_cast<int>(o.float_format), static_cast<int>(o.trim), o.fillers,
                                     static_cast<int>(o.names), o.as_text, o.only);
    std::lock_guard<std::mutex> lock(mu_);
    auto it = decoders_.find(key);
    if (it == decoders_.end()) {
      auto d = std::make_unique<Decoding>();
      d->decoder = std::make_shared<const cb::Decoder>(layout_, o);
      it = decoders_.emplace(key, std::move(d)).first;
    }
    return *it->second;
  }

  // (the record as a dict, the invalid data found: see InvalidSeen::Tuple)
  py::tuple decode(const py::object& record, const std::string& encoding, const std::string& float_format,
                   const std::string& trim, bool fillers, const std::string& names,
                   const std::optional<std::vector<std::string>>& as_text) {
    cb::DecodeOptions o = MakeDecodeOptions(encoding, float_format, trim, fillers);
    ApplyControls(*layout_, o, names, as_text, std::nullopt);
    Decoding& d = Get(o);
    const BytesView view(record);
    DictBuilder b(d.decoder->columns(), d.keys);
    b.Start();
    InvalidSeen seen;
    seen.Add(d.decoder->Visit(view.bytes(), b), 1);
    py::object value = b.Take();
    return py::make_tuple(value, seen.Tuple(*d.decoder));
  }

  // The columns of every record of file, for pandas: (names, arrays, types).
  py::tuple read_columns(py::object file, const std::string& name, bool raise, bool decimals_as_float,
                         const std::string& encoding, const std::string& float_format, const std::string& trim,
                         bool fillers, const std::string& record_format,
                         std::optional<std::uint32_t> record_length, const std::string& rdw,
                         std::int32_t rdw_adjust, std::uint64_t skip_header, std::uint64_t skip_footer,
                         std::optional<std::uint64_t> limit, std::uint64_t first_record,
                         std::uint64_t first_offset, std::uint64_t size_hint, unsigned threads,
                         const std::string& names, const std::optional<std::vector<std::string>>& as_text,
                         const std::optional<std::vector<std::string>>& only, std::optional<std::uint64_t> nrows) {
    cb::DecodeOptions opts = MakeDecodeOptions(encoding, float_format, trim, fillers);
    ApplyControls(*layout_, opts, names, as_text, only);
    Decoding& d = Get(opts);
    const records::Options fo = MakeFrameOptions(record_format, record_length, rdw, rdw_adjust, skip_header,
                                                 skip_footer, layout_->record_length());
    const cb::Decoder& dec = *d.decoder;
    std::vector<ColumnData> cols(dec.columns().size());
    // size_hint: the bytes expected (the file's size), to size the columns once.
    const std::uint64_t expect = std::min(size_hint, limit.value_or(size_hint));
    // nrows: at most that many records, none read past them.
    std::uint64_t left = nrows.value_or(std::numeric_limits<std::uint64_t>::max());
    const std::size_t rows = fo.format == records::Format::F
                                 ? static_cast<std::size_t>(std::min<std::uint64_t>(expect / fo.record_length + 1, left))
                                 : 0;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      cols[i].type = TypeOf(dec.columns()[i], decimals_as_float);
      cols[i].Reserve(rows);
    }

    Source source(std::move(file), limit.value_or(std::numeric_limits<std::uint64_t>::max()));
    Problems problems(name, raise, first_record, first_offset);
    records::Framer framer(fo);
    Batches batch(dec, cols, threads);
    records::Record r;
    // Gathers the records of what was fed; stops at a problem so that it is
    // dealt with (raised or counted) with the GIL held.
    auto drain = [&]() {
      for (;;) {
        bool got = false;
        {
          py::gil_scoped_release nogil;
          while (left != 0 && (got = framer.Next(r)) && r.problem == records::Problem::None) {
            batch.Add(r.data);
            --left;
          }
        }
        if (!got || left == 0) return;
        if (problems.Check(r)) {
          batch.Add(r.data);
          --left;
        }
      }
    };
    // Starts decoding what was gathered, and makes the objects of what was
    // decoded (while the batch just started is decoded).
    auto flush = [&](std::pair<std::size_t, std::size_t> ready) {
      if (ready.first != ready.second)
        for (ColumnData& c : cols) c.Flush(ready.first, ready.second);
    };
    auto decode = [&]() {
      std::pair<std::size_t, std::size_t> ready;
      {
        py::gil_scoped_release nogil;
        ready = batch.Launch();
      }
      flush(ready);
    };
    while (left != 0) {
      const std::span<const std::uint8_t> block = source.Next();
      if (block.empty()) {
        framer.Finish();
        drain();
        break;
      }
      framer.Feed(block);
      drain();
      if (batch.bytes() >= kBatch) decode();
      CheckSignals();
    }
    decode();
    {
      std::pair<std::size_t, std::size_t> ready;
      {
        py::gil_scoped_release nogil;
        ready = batch.Finish();
      }
      flush(ready);
    }
    problems.Warn();

    py::list column_names, arrays, types;
    static const char* const kTypeNames[] = {"Int64", "float64", "decimal", "int", "string"};
    for (std::size_t i = 0; i < cols.size(); ++i) {
      column_names.append(dec.columns()[i].name);
      types.append(kTypeNames[static_cast<int>(cols[i].type)]);
      arrays.append(cols[i].Finish());
    }
    InvalidSeen seen = batch.Invalid();
    if (seen.first_record != 0) seen.first_record += first_record - 1;  // rows from 1 to record numbers
    return py::make_tuple(column_names, arrays, types, seen.Tuple(dec));
  }

  std::shared_ptr<const cb::Layout> layout_;

 private:
  std::mutex mu_;
  std::map<std::tuple<const values::CodePage*, int, int, bool, int, std::vector<std::uint32_t>, std::vector<std::uint32_t>>,
           std::unique_ptr<Decoding>>
      decoders_;
};

// An iterator of dicts over the records of a file.
class RecordIterator {
 public:
  // raise_invalid: invalid field data raises InvalidDataError (name, the
  // record's number from first_record on, the field); else it is counted.
  RecordIterator(std::shared_ptr<PyLayout> layout, py::object file, Problems problems, const cb::DecodeOptions& d,
                 const records::Options& f, std::uint64_t limit, std::string name, bool raise_invalid,
                 std::uint64_t first_record)
      : layout_(std::move(layout)), d_(layout_->Get(d)), source_(std::move(file), limit), problems_(std::move(problems)),
        framer_(f), builder_(d_.decoder->columns(), d_.keys), name_(std::move(name)), raise_invalid_(raise_invalid),
        first_record_(first_record) {}

  // The invalid data met so far (see InvalidSeen::Tuple).
  py::tuple invalid() const { return seen_.Tuple(*d_.decoder); }
  std::uint64_t count() const { return count_; }

  py::object Next() {
    records::Record r;
    for (;;) {
      if (framer_.Next(r)) {
        if (!problems_.Check(r)) continue;
        builder_.Start();
        const cb::RecordReport rep = d_.decoder->Visit(r.data, builder_);
        const std::uint64_t number = first_record_ - 1 + r.number;
        if (rep.invalid != 0 && raise_invalid_) {
          builder_.Take();
          const auto& cols = d_.decoder->columns();
          const std::string field = rep.named && rep.first_invalid[0] < cols.size() ? cols[rep.first_invalid[0]].name : "?";
          const py::object cls = ErrorClass("InvalidDataError");
          PyErr_SetObject(cls.ptr(), py::make_tuple(name_ + ": record " + std::to_string(number) + ": " + field +
                                                        " holds invalid data",
                                                    name_, number, field)
                                         .ptr());
          throw py::error_already_set();
        }
        seen_.Add(rep, number);
        ++count_;
        return builder_.Take();
      }
      if (finished_) {
        if (!warned_) warned_ = true, problems_.Warn();
        throw py::stop_iteration();
      }
      const std::span<const std::uint8_t> block = source_.Next();
      if (block.empty()) {
        framer_.Finish();
        finished_ = true;
      } else {
        framer_.Feed(block);
      }
    }
  }

 private:
  std::shared_ptr<PyLayout> layout_;
  PyLayout::Decoding& d_;
  Source source_;
  Problems problems_;
  records::Framer framer_;
  DictBuilder builder_;
  std::string name_;
  bool raise_invalid_;
  std::uint64_t first_record_;
  InvalidSeen seen_;
  std::uint64_t count_ = 0;  // records decoded
  bool finished_ = false;
  bool warned_ = false;
};

}  // namespace

void BindCopybook(py::module_& m) {
  py::class_<PyLayout, std::shared_ptr<PyLayout>>(m, "Layout")
      .def(py::init<const std::string&, const std::optional<std::string>&, const std::string&, const std::string&,
                    const std::string&,
                    const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::uint32_t>>>>&,
                    const std::string&>(),
           py::arg("text"), py::arg("record"), py::arg("source_format"), py::arg("binary_size"),
           py::arg("sync_align"), py::arg("occurs_map"), py::arg("default_name"))
      .def_property_readonly("record_length", &PyLayout::record_length)
      .def("describe", &PyLayout::describe)
      .def("warnings", &PyLayout::warnings)
            .def("columns", &PyLayout::columns, py::arg("fillers"), py::arg("names") = "cobol")
      .def("decode", &PyLayout::decode, py::arg("record"), py::arg("encoding"), py::arg("float"),
           py::arg("trim"), py::arg("fillers"), py::arg("names") = "cobol", py::arg("as_text") = py::none())
      .def("read_columns", &PyLayout::read_columns, py::arg("file"), py::arg("name"), py::arg("raise_errors"),
           py::arg("decimals_as_float"), py::arg("encoding"), py::arg("float"), py::arg("trim"),
           py::arg("fillers"), py::arg("record_format"), py::arg("record_length"), py::arg("rdw"),
           py::arg("rdw_adjust"), py::arg("skip_header"), py::arg("skip_footer"), py::arg("limit"),
           py::arg("first_record"), py::arg("first_offset"), py::arg("size_hint"), py::arg("threads"),
           py::arg("names") = "cobol", py::arg("as_text") = py::none(), py::arg("columns") = py::none(),
           py::arg("nrows") = py::none())
      .def(
          "reader",
          [](std::shared_ptr<PyLayout> self, py::object file, const std::string& name, bool raise,
             const std::string& encoding, const std::string& float_format, const std::string& trim, bool fillers,
             const std::string& record_format, std::optional<std::uint32_t> record_length, const std::string& rdw,
             std::int32_t rdw_adjust, std::uint64_t skip_header, std::uint64_t skip_footer,
             std::optional<std::uint64_t> limit, std::uint64_t first_record, std::uint64_t first_offset,
             const std::string& names, const std::optional<std::vector<std::string>>& as_text, bool raise_invalid) {
            cb::DecodeOptions d = MakeDecodeOptions(encoding, float_format, trim, fillers);
            ApplyControls(*self->layout_, d, names, as_text, std::nullopt);
            const records::Options f = MakeFrameOptions(record_format, record_length, rdw, rdw_adjust, skip_header,
                                                        skip_footer, self->record_length());
            return std::make_unique<RecordIterator>(self, std::move(file), Problems(name, raise, first_record, first_offset),
                                                    d, f, limit.value_or(std::numeric_limits<std::uint64_t>::max()),
                                                    name, raise_invalid, first_record);
          },
          py::arg("file"), py::arg("name"), py::arg("raise_errors"), py::arg("encoding"), py::arg("float"),
          py::arg("trim"), py::arg("fillers"), py::arg("record_format"), py::arg("record_length"), py::arg("rdw"),
          py::arg("rdw_adjust"), py::arg("skip_header"), py::arg("skip_footer"), py::arg("limit"),
          py::arg("first_record"), py::arg("first_offset"), py::arg("names") = "cobol",
          py::arg("as_text") = py::none(), py::arg("raise_invalid") = false);

  py::class_<RecordIterator>(m, "RecordIterator")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &RecordIterator::Next)
      .def_property_readonly("invalid", &RecordIterator::invalid)
      .def_property_readonly("count", &RecordIterator::count);
}

}  // namespace trolvane::python
