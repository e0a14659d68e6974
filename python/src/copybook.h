// trolvane._core.Layout: copybooks, and records decoded by them.
#pragma once

#include <pybind11/pybind11.h>

namespace trolvane::python {

void BindCopybook(pybind11::module_& m);

}  // namespace trolvane::python
