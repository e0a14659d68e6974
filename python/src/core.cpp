// trolvane._core: the converter and the copybook decoder for Python.
//
// The heavy work runs with the GIL released, a block at a time; between
// blocks the GIL is taken back to let Ctrl-C through as KeyboardInterrupt.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "convert.h"
#include "copybook.h"
#include "trolvane/version.h"

namespace py = pybind11;

PYBIND11_MODULE(_core, m) {
  // Each docstring starts with its own signature line.
  py::options options;
  options.disable_function_signatures();
  m.doc() = "The compiled part of the trolvane package; use the names in trolvane.";
  m.attr("__version__") = TROLVANE_VERSION;
  trolvane::python::BindConvert(m);
  trolvane::python::BindCopybook(m);
}
