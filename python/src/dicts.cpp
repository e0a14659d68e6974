// Records as nested dicts.

#include "dicts.h"

#include <utility>

#include "objects.h"

namespace trolvane::python {

// root_ owns the record's dict, and stack_ holds borrowed pointers with the container being built
// on top. Both are replaced here, so a record that failed halfway leaves nothing behind for the
// next.
void DictBuilder::Start() {
  root_ = py::dict();
  stack_.assign(1, root_.ptr());
}

py::object DictBuilder::Take() {
  py::object r = std::move(root_);
  root_ = py::object();
  stack_.clear();
  return r;
}

void DictBuilder::Value(std::string_view key, std::size_t column, copybook::Kind kind, std::string_view text,
                        bool is_null) {
  Put(key, NewValue(columns_[column], kind, text, is_null), column);
}

// The pointer returned is borrowed from by_name. Interning may swap k for an equal string that
// already exists, so it is k after the swap that gets stored.
PyObject* DictBuilder::Key(std::string_view key) {
  auto it = keys_.by_name.find(std::string(key));
  if (it == keys_.by_name.end()) {
    py::object k = Text(key);
    PyUnicode_InternInPlace(&k.ptr());
    it = keys_.by_name.emplace(std::string(key), std::move(k)).first;
  }
  return it->second.ptr();
}

// Saves hashing the name for each value: only a key that differs from the column's last one goes
// back to by_name.
PyObject* DictBuilder::ColumnKey(std::size_t column, std::string_view key) {
  auto& cache = keys_.by_column;
  if (cache.size() <= column) cache.resize(columns_.size() > column ? columns_.size() : column + 1);
  auto& [name, object] = cache[column];
  if (object == nullptr || name != key) {
    object = Key(key);
    name.assign(key);
  }
  return object;
}

// Uses up the reference to v whether it succeeds or throws, since list and dict take references of
// their own. A null v means a Python error is already set. Lists ignore key.
void DictBuilder::Put(std::string_view key, PyObject* v, std::size_t column) {
  if (v == nullptr) throw py::error_already_set();
  PyObject* top = stack_.back();
  int rc;
  if (PyList_Check(top)) {
    rc = PyList_Append(top, v);
  } else {
    PyObject* k;
    try {
      k = column == kNoColumn ? Key(key) : ColumnKey(column, key);
    } catch (...) {
      Py_DECREF(v);
      throw;
    }
    rc = PyDict_SetItem(top, k, v);
  }
  Py_DECREF(v);
  if (rc != 0) throw py::error_already_set();
}

void DictBuilder::Open(std::string_view key, PyObject* container) {
  if (container == nullptr) throw py::error_already_set();
  Py_INCREF(container);
  Put(key, container);  // the parent holds it now
  stack_.push_back(container);
  Py_DECREF(container);
}

void EventLog::Clear() {
  events_.clear();
  arena_.clear();
  starts_.clear();
}

void EventLog::Value(std::string_view key, std::size_t column, copybook::Kind kind, std::string_view text,
                     bool is_null) {
  events_.push_back({key.data(), static_cast<std::uint32_t>(key.size()), Op::Value, kind, is_null, column,
                     text.size()});
  arena_.append(text);
}

void EventLog::Replay(std::size_t i, copybook::Visitor& v) const {
  // With starts_ (0, 0) and (5, 12), record 0 plays events 0 to 4 and record 1 starts at event 5,
  // text byte 12. The last record runs to the end of events_.
  const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1].first : events_.size();
  const char* text = arena_.data() + starts_[i].second;
  for (std::size_t k = starts_[i].first; k < end; ++k) {
    const Event& e = events_[k];
    const std::string_view key(e.key, e.key_len);
    switch (e.op) {
      case Op::BeginGroup: v.BeginGroup(key); break;
      case Op::EndGroup: v.EndGroup(); break;
      case Op::BeginArray: v.BeginArray(key); break;
      case Op::EndArray: v.EndArray(); break;
      case Op::Value:
        v.Value(key, e.column, e.kind, std::string_view(text, e.text_len), e.is_null);
        // Null values advance too, because their text was also put in the arena.
        text += e.text_len;
        break;
    }
  }
}

}  // namespace trolvane::python
