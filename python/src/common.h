// Helpers shared by the module's parts.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <span>
#include <string_view>

namespace trolvane::python {

namespace py = pybind11;

// Raises KeyboardInterrupt (or whatever a signal handler raised) when a signal
// arrived since the last check. Needs the GIL.
inline void CheckSignals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Text from the library (a message, a name from a copybook, a file name) as
// a str that never fails to be made: bytes that are not UTF-8 are shown as
// \xNN. Needs the GIL.
inline py::str Text(std::string_view s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "backslashreplace");
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

// Raises ValueError(message), the message made by Text. Needs the GIL.
[[noreturn]] inline void RaiseValueError(std::string_view message) {
  PyErr_SetObject(PyExc_ValueError, Text(message).ptr());
  throw py::error_already_set();
}

// The exception class `name` of trolvane._errors. Needs the GIL.
inline py::object ErrorClass(const char* name) {
  return py::module_::import("trolvane._errors").attr(name);
}

// A read-only view of any contiguous bytes-like object (bytes, bytearray,
// memoryview, mmap, numpy array); the object stays locked while it is held,
// so the bytes can be read with the GIL released.
class BytesView {
 public:
  explicit BytesView(const py::handle& obj) {
    if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  }
  ~BytesView() { PyBuffer_Release(&view_); }
  BytesView(const BytesView&) = delete;
  BytesView& operator=(const BytesView&) = delete;

  std::span<const unsigned char> bytes() const {
    return {static_cast<const unsigned char*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
};

}  // namespace trolvane::python
