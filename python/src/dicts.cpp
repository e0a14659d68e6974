// Records as nested dicts.

#include "dicts.h"

#include <utility>

#include "objects.h"

namespace trolvane::python {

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
  Put(key, NewValue(columns_[column], kind, text, is_null));
}

PyObject* DictBuilder::Key(std::string_view key) {
  auto it = keys_.find(std::string(key));
  if (it == keys_.end()) {
    py::object k = py::reinterpret_steal<py::object>(PyUnicode_FromStringAndSize(key.data(), key.size()));
    if (!k) throw py::error_already_set();
    PyUnicode_InternInPlace(&k.ptr());
    it = keys_.emplace(std::string(key), std::move(k)).first;
  }
  return it->second.ptr();
}

void DictBuilder::Put(std::string_view key, PyObject* v) {
  if (v == nullptr) throw py::error_already_set();
  PyObject* top = stack_.back();
  const int rc = PyList_Check(top) ? PyList_Append(top, v) : PyDict_SetItem(top, Key(key), v);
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

}  // namespace trolvane::python
