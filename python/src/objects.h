// Decoded values as Python objects, and as the plain numbers of NumPy
// arrays. The texts are the decoder's: a number's exact decimal text, a
// text field's UTF-8.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string_view>

#include "trolvane/copybook.h"

namespace trolvane::python {

// New references; they need the GIL and raise (py::error_already_set).
PyObject* NewDecimal(std::string_view text);  // decimal.Decimal
PyObject* NewInt(std::string_view text);      // int (a Decimal if the text is not an integer)
PyObject* NewText(std::string_view text);     // str (bytes that are not UTF-8 replaced)
// A field's value: int for no digits after the point, decimal.Decimal for a
// scale, float only for a float field, str for text; None when is_null.
PyObject* NewValue(const copybook::Column& c, copybook::Kind kind, std::string_view text, bool is_null);

// The double nearest to a number's text, as strtod reads it.
double ToDouble(std::string_view text);
// Decimal text to int64; false when it is not a plain integer in range.
bool ParseInt64(std::string_view t, std::int64_t& out);

}  // namespace trolvane::python
