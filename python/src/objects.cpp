// Values as Python objects and plain numbers.

#include "objects.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "common.h"

namespace trolvane::python {
namespace {

// Imported on the first call, which needs the GIL. The static is a plain pointer, so no Python
// reference is dropped at process exit.
PyObject* DecimalType() {
  static PyObject* type = [] {
    py::object t = py::module_::import("decimal").attr("Decimal");
    return t.release().ptr();  // kept for the life of the process
  }();
  return type;
}

}  // namespace

PyObject* NewDecimal(std::string_view text) {
  py::object s = py::reinterpret_steal<py::object>(PyUnicode_FromStringAndSize(text.data(), text.size()));
  if (!s) throw py::error_already_set();
  PyObject* d = PyObject_CallOneArg(DecimalType(), s.ptr());
  if (d == nullptr) throw py::error_already_set();
  return d;
}

// PyLong_FromString needs a terminating zero, which a string_view lacks. Texts up to 63 bytes are
// copied to the stack, longer ones to a heap string.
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
    // The pending error must go before Decimal is called; "1.5" ends up here and becomes
    // Decimal('1.5').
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

namespace {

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
  // scale is -1 until the point is seen, then counts the digits after it. "-12.50" gives v = 1250
  // and scale = 2, so 1250 / 100 = 12.5, then negated.
  int digits = 0, scale = -1;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '.' && scale < 0) {
      scale = 0;
      continue;
    }
    // Characters below '0' wrap to a large unsigned value, so one test rejects them, letters and a
    // second point. Leading zeros count towards the 15 digits, which also keeps scale inside
    // kPow10.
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

}  // namespace

double ToDouble(std::string_view text) {
  double fast;
  // Text with an exponent, such as "1.5E+10", fails the fast path at the E and is left to strtod.
  if (FastDouble(text, fast)) return fast;
  char buf[96];
  const std::size_t n = std::min(text.size(), sizeof buf - 1);
  std::memcpy(buf, text.data(), n);
  buf[n] = 0;
  return std::strtod(buf, nullptr);
}

PyObject* NewValue(const copybook::Column& c, copybook::Kind kind, std::string_view text, bool is_null) {
  if (is_null) Py_RETURN_NONE;
  switch (kind) {
    case copybook::Kind::Text:
    case copybook::Kind::National:
      return NewText(text);
    case copybook::Kind::Zoned:
    case copybook::Kind::Packed:
    case copybook::Kind::Binary:
      // The column's scale decides, not the text: "12.50" with scale 2 becomes a Decimal that
      // keeps its trailing zero, while scale 0 or below tries int first.
      return c.scale > 0 ? NewDecimal(text) : NewInt(text);
    case copybook::Kind::Float: {
      PyObject* f = PyFloat_FromDouble(ToDouble(text));
      if (f == nullptr) throw py::error_already_set();
      return f;
    }
    case copybook::Kind::Group:
      break;
  }
  Py_RETURN_NONE;
}

bool ParseInt64(std::string_view t, std::int64_t& out) {
  bool neg = false;
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') neg = true, ++i;
  if (i == t.size()) return false;
  std::uint64_t v = 0;
  for (; i < t.size(); ++i) {
    const unsigned d = static_cast<unsigned char>(t[i]) - '0';
    // Tests before multiplying that v * 10 + d still fits in 64 unsigned bits, as a wrapped v
    // could pass the range check below.
    if (d > 9 || v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  // The negative side reaches one further, so "-9223372036854775808" is accepted and the same
  // digits without the sign are not.
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (neg ? 1 : 0)) return false;
  // Negated while unsigned, because 2^63 has no positive int64 to negate.
  out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

}  // namespace trolvane::python
