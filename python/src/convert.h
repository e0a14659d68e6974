// trolvane.convert and trolvane.convert_file.
#pragma once

#include <pybind11/pybind11.h>

namespace trolvane::python {

void BindConvert(pybind11::module_& m);

}  // namespace trolvane::python
