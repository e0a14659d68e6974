// Records' bytes from Python files, and their framing problems.

#include "stream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace trolvane::python {

// Only one of readinto_ and read_ is set, and the other stays a null object. ReadSome picks its
// path by testing readinto_.
FileSource::FileSource(py::object file, std::uint64_t limit) : file_(std::move(file)), left_(limit) {
  if (py::hasattr(file_, "readinto")) readinto_ = file_.attr("readinto");
  else read_ = file_.attr("read");
}

std::size_t FileSource::ReadSome(unsigned char* buf, std::size_t n) {
  // With 30 bytes left of the limit and n = 64, want is 30. Once the limit is used up this returns
  // 0 without calling the file, which callers see as its end.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
  if (want == 0) return 0;
  std::size_t got;
  if (readinto_) {
    // The view is writable and lies directly over buf, so the file fills the caller's memory
    // without a copy.
    py::object r = readinto_(py::memoryview::from_memory(buf, static_cast<py::ssize_t>(want), false));
    if (r.is_none()) throw py::value_error("the file gave no data (a non-blocking file is not supported)");
    got = r.cast<std::size_t>();
  } else {
    py::object r = read_(want);
    const BytesView v(r);
    got = v.bytes().size();
    // The copy is clamped to want because the check for too many bytes comes only afterwards; an
    // oversized result must not run past buf.
    std::memcpy(buf, v.bytes().data(), std::min(got, want));
  }
  // This must come before the subtraction: left_ is unsigned and would wrap to a huge limit.
  if (got > want) throw py::value_error("the file gave more bytes than asked for");
  left_ -= got;
  return got;
}

std::ptrdiff_t FileSource::ReadFull(unsigned char* buf, std::size_t n) {
  if (stopped_ || error_) return -1;
  py::gil_scoped_acquire gil;
  try {
    std::size_t got = 0;
    // A Python file may give fewer bytes than asked for, so one short read does not mean the end;
    // only 0 does.
    while (got < n) {
      const std::size_t k = ReadSome(buf + got, n - got);
      if (k == 0) break;
      got += k;
    }
    CheckSignals();
    return static_cast<std::ptrdiff_t>(got);
  } catch (py::error_already_set& e) {
    // Nothing is thrown to the pipeline: the exception is kept here, and the test at the top makes
    // later calls return -1 without touching the file.
    error_.emplace(std::move(e));
  } catch (const py::builtin_exception& e) {
    // set_error turns the C++ exception into Python's pending error, which the default-constructed
    // error_already_set then takes over.
    e.set_error();
    error_.emplace();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    error_.emplace();
  }
  return -1;
}

void FileSource::Rethrow() const {
  if (error_) throw *error_;
}

Problems::Problems(py::str name, bool raise, std::uint64_t first_record, std::uint64_t first_offset)
    : name_(std::move(name)), raise_(raise), first_record_(first_record), first_offset_(first_offset) {
  name_bytes_ = py::bytes(name_.attr("encode")("utf-8", "surrogateescape"));
}

py::str Problems::Message(const std::string& text) const { return Text(name_bytes_ + ": " + text); }

bool Problems::Note(const records::Record& r) {
  if (raise_) {
    // Only the first problem is kept, and without its data, which the message does not need and
    // whose bytes belong to the reading.
    if (!raised_) raised_ = r, raised_->data = {};
    return false;
  }
  if (count_++ == 0) first_ = Describe(r);
  return true;
}

void Problems::Raise() const {
  if (!raised_) return;
  const records::Record& r = *raised_;
  const py::object cls = ErrorClass("RecordError");
  PyErr_SetObject(cls.ptr(), py::make_tuple(Message(Describe(r)), name_, Number(r), Offset(r),
                                            std::string(records::Describe(r.problem)))
                                 .ptr());
  throw py::error_already_set();
}

bool Problems::Check(const records::Record& r) {
  if (r.problem == records::Problem::None) return true;
  // When Note returns false it has a record kept, so Raise throws; the line below is reached only
  // when problems are counted.
  if (!Note(r)) Raise();
  return !records::Stops(r.problem);
}

void Problems::Warn() const {
  const auto warn = [](const py::str& text) {
    const char* utf8 = PyUnicode_AsUTF8(text.ptr());
    // A nonzero result means the warning filters turned the warning into an exception, which then
    // goes to the caller.
    if (utf8 == nullptr || PyErr_WarnEx(ErrorClass("RecordWarning").ptr(), utf8, 2) != 0)
      throw py::error_already_set();
  };
  if (odd_rdw_)
    warn(Message(*odd_rdw_ + ": the RDW's bytes 2-3 are not zero; read as a plain RDW (and so are any others)"));
  if (count_ == 0) return;
  warn(Message(std::to_string(count_) + " malformed record" + (count_ == 1 ? "" : "s") +
               " read as far as they go; the first: " + first_));
}

std::string Problems::Describe(const records::Record& r) const {
  // Both figures are places in the whole file: with first_record_ 101 and first_offset_ 8000, the
  // stream's record 1 at offset 0 is told as record 101 at byte 8000.
  std::string s = "record " + std::to_string(Number(r)) + " at byte " + std::to_string(Offset(r)) + ": " +
                  records::Describe(r.problem);
  if (r.problem == records::Problem::SpannedInV) return s + " (read it with record_format VS or VBS)";
  if (r.expected != 0) s += " (length " + std::to_string(r.expected) + ")";
  return s;
}

}  // namespace trolvane::python
