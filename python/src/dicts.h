// One record as nested dicts, from the decoder's typed events.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common.h"
#include "trolvane/copybook.h"

namespace trolvane::python {

// Builds {record: {field: value, group: {...}, table: [...]}} from a record's
// events, keys interned once per decoder. Needs the GIL.
class DictBuilder : public copybook::Visitor {
 public:
  DictBuilder(const std::vector<copybook::Column>& columns, std::unordered_map<std::string, py::object>& keys)
      : columns_(columns), keys_(keys) {}

  // Before a record's events; Take gives the record's dict after them.
  void Start();
  py::object Take();

  void BeginGroup(std::string_view key) override { Open(key, PyDict_New()); }
  void BeginArray(std::string_view key) override { Open(key, PyList_New(0)); }
  void EndGroup() override { stack_.pop_back(); }
  void EndArray() override { stack_.pop_back(); }
  void Value(std::string_view key, std::size_t column, copybook::Kind kind, std::string_view text,
             bool is_null) override;

 private:
  PyObject* Key(std::string_view key);
  // Places v (a new reference) in the container being built.
  void Put(std::string_view key, PyObject* v);
  void Open(std::string_view key, PyObject* container);

  const std::vector<copybook::Column>& columns_;
  std::unordered_map<std::string, py::object>& keys_;
  py::object root_;
  std::vector<PyObject*> stack_;
};

}  // namespace trolvane::python
