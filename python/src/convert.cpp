// trolvane.convert: the converter of the `trolvane` command, in memory.

#include "convert.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "common.h"
#include "trolvane/convert_file.h"
#include "trolvane/fileio.h"
#include "trolvane/decode.h"

namespace trolvane::python {
namespace {

// Input handed to the converter between two checks for Ctrl-C.
constexpr std::size_t kBlock = 4 * 1024 * 1024;

// A record length: None, or an int from 0 to 2**32 - 1 (0: no line feeds).
std::optional<std::uint32_t> ToReclen(const py::object& reclen) {
  if (reclen.is_none()) return std::nullopt;
  // bool is a subclass of int in Python, so PyLong_Check alone would let True through as a length
  // of 1.
  if (!PyLong_Check(reclen.ptr()) || PyBool_Check(reclen.ptr()))
    throw py::type_error("reclen must be an int or None, not " +
                         std::string(py::str(py::type::handle_of(reclen).attr("__name__"))));
  // A negative number or one past 64 bits leaves an OverflowError set here, while 4294967296
  // converts without error and is caught only by the comparison with UINT32_MAX.
  const unsigned long long v = PyLong_AsUnsignedLongLong(reclen.ptr());
  if (PyErr_Occurred() || v > UINT32_MAX) {
    // The OverflowError has to go first: repr below must not run with an exception pending, and
    // the caller gets one ValueError for both cases.
    PyErr_Clear();
    throw py::value_error("reclen must be from 0 to 4294967295, not " + std::string(py::repr(reclen)));
  }
  return static_cast<std::uint32_t>(v);
}

// The byte written where a translated byte is 0x00. Without fill, the command
// line's rule: a blank when a record length is given, NUL when not.
unsigned char ToFill(const py::object& fill, bool has_reclen) {
  // What counts is whether reclen was given, not its value: reclen=0 gives a blank and None a NUL,
  // though both leave byte_max at 0.
  if (fill.is_none()) return has_reclen ? ' ' : '\0';
  // Checked before the view is taken, since BytesView would also accept a memoryview or an array
  // of one byte.
  if (!PyBytes_Check(fill.ptr()) && !PyByteArray_Check(fill.ptr()))
    throw py::type_error("fill must be bytes of length 1 or None");
  const BytesView view(fill);
  if (view.bytes().size() != 1)
    throw py::value_error("fill must be a single byte, not " + std::to_string(view.bytes().size()) +
                          " bytes");
  return view.bytes()[0];
}

// The converter's sink: user is the std::string that Convert owns. It runs while the GIL is
// released, so it must touch no Python object.
bool AppendTo(void* user, const unsigned char* data, std::size_t size) {
  static_cast<std::string*>(user)->append(reinterpret_cast<const char*>(data), size);
  return true;
}

// The options are checked before data, so a bad reclen or fill is reported first. The output is
// gathered whole in out and then copied into the bytes object, so both are in memory at the end.
py::bytes Convert(const py::object& data, const py::object& reclen, const py::object& fill) {
  const std::optional<std::uint32_t> len = ToReclen(reclen);
  ConvertOptions options;
  options.byte_max = len.value_or(0);
  options.CharNULL = ToFill(fill, len.has_value());
  if (PyUnicode_Check(data.ptr())) throw py::type_error("data must be bytes-like, not str");
  // Held until the function returns: in points into this buffer, which is read with the GIL
  // released.
  const BytesView view(data);
  const std::span<const unsigned char> in = view.bytes();

  std::string out;
  Sink sink;
  sink.write = AppendTo;
  sink.user = &out;
  Converter converter(options, sink);
  // Input of 10 MiB goes in as blocks of 4, 4 and 2 MiB; empty input skips the loop and goes
  // straight to Finish. One converter takes all the blocks, so its state carries over from one to
  // the next.
  for (std::size_t off = 0; off < in.size(); off += kBlock) {
    {
      // The inner scope ends before CheckSignals, which needs the GIL back.
      py::gil_scoped_release nogil;
      converter.Feed(in.subspan(off, std::min(kBlock, in.size() - off)));
    }
    CheckSignals();
  }
  // Must come after the last block and before out is copied, as a field still open at the end is
  // written only now.
  converter.Finish();
  return py::bytes(out);
}

// Between two blocks of convert_file: takes the GIL to let a signal handler
// run; a pending exception (KeyboardInterrupt) stops the run.
bool KeepGoing(void*) {
  // Called from within run::ConvertFile, which runs with the GIL released. The exception a handler
  // raises stays pending in this thread, and ConvertFile throws it once it sees Stopped. Outside
  // the main thread PyErr_CheckSignals runs no handler and returns 0.
  py::gil_scoped_acquire gil;
  return PyErr_CheckSignals() == 0;
}

// error: the system's error number (0: none given).
[[noreturn]] void RaiseConvertError(const char* cls_name, const std::string& message, const std::string& file,
                                    int error) {
  const py::object cls = py::module_::import("trolvane._errors").attr(cls_name);
  const py::object os = py::module_::import("os");
  // fsdecode undoes fsencode, so a name with bytes that do not decode still comes back as the str
  // the caller knows.
  const py::object name = os.attr("fsdecode")(py::bytes(file));
  py::object number = py::none(), text = py::none();
  if (error != 0) {
    number = py::int_(error);
    text = os.attr("strerror")(error);
  }
  // A tuple given as the value becomes the arguments of the exception class: message, errno,
  // strerror, filename, with None for the middle two when error is 0.
  PyErr_SetObject(cls.ptr(), py::make_tuple(Text(message), number, text, name).ptr());
  throw py::error_already_set();
}

py::str ConvertFile(const py::object& path, const py::object& reclen, const py::object& fill) {
  // fsencode takes str, bytes or a path-like object and raises TypeError for anything else.
  const std::string filename = py::bytes(py::module_::import("os").attr("fsencode")(path));
  // The name is passed on as a C string, which would end at the NUL: "a\0b" would name the file
  // "a".
  if (filename.find('\0') != std::string::npos) throw py::value_error("path holds a NUL byte");
  const std::optional<std::uint32_t> len = ToReclen(reclen);
  ConvertOptions options;
  options.byte_max = len.value_or(0);
  options.CharNULL = ToFill(fill, len.has_value());

  // Declared outside the block so that the result outlives the release of the GIL; the switch
  // below makes Python objects and needs it held again.
  run::ConvertFileResult r;
  {
    py::gil_scoped_release nogil;
    // Standard output's file, as the command takes it: never written onto.
    const fileio::FileId avoid = fileio::StandardOutputFile();
    r = run::ConvertFile(filename.c_str(), options, avoid, KeepGoing, nullptr);
  }
  // Each case returns or raises except CannotWrite, which leaves the switch for the raise at the
  // end. Input failures name the input file, the others the output.
  switch (r.status) {
    case run::ConvertStatus::Created:
      return py::module_::import("os").attr("fsdecode")(py::bytes(r.output));
    case run::ConvertStatus::Stopped:
      throw py::error_already_set();  // what KeepGoing found pending
    case run::ConvertStatus::NotFound:
      RaiseConvertError("InputNotFoundError", "file " + filename + " not found", filename, r.error);
    case run::ConvertStatus::CannotCreate:
      RaiseConvertError("CreateError", "impossible to create file " + r.output, r.output, r.error);
    case run::ConvertStatus::CannotRead: {
      // Reading a folder may fail with no system error given; EISDIR then fills errno and
      // strerror. An error number that was given is kept, even for a folder.
      const bool folder = py::module_::import("os.path").attr("isdir")(py::bytes(filename)).cast<bool>();
      RaiseConvertError("ReadError", "impossible to read file " + filename, filename,
                        r.error == 0 && folder ? EISDIR : r.error);
    }
    case run::ConvertStatus::CannotWrite:
      break;
  }
  RaiseConvertError("WriteError", "impossible to write file " + r.output, r.output, r.error);
}

}  // namespace

void BindConvert(py::module_& m) {
  // The arguments arrive as plain objects, so ToReclen and ToFill can tell None from 0 and word
  // their own errors.
  m.def("convert", &Convert, py::arg("data"), py::arg("reclen") = py::none(),
        py::arg("fill") = py::none(), R"(convert(data, reclen=None, fill=None) -> bytes

Converts EBCDIC records with packed-decimal fields to ASCII, as the trolvane
command does with a file: convert(d, 40) gives the bytes `trolvane F 40`
writes for a file F holding d, convert(d) those of `trolvane F`.

data: any bytes-like object (bytes, bytearray, memoryview, mmap).
reclen: a line feed after every reclen input bytes; None or 0 for none.
    From 0 to 4294967295, else ValueError.
fill: the single byte written for a 0x00 byte of text (a field still open at
    the end). None gives the command's rule: a blank when reclen is given, a
    NUL byte when it is not (b"\0" with a reclen is `trolvane F 40 /NULL`).

The conversion runs without the GIL; Ctrl-C raises KeyboardInterrupt.)");
  m.def("convert_file", &ConvertFile, py::arg("path"), py::arg("reclen") = py::none(),
        py::arg("fill") = py::none(), R"(convert_file(path, reclen=None, fill=None) -> str

Does what `trolvane PATH [RECLEN]` does and returns the output's name: PATH
with "_ascii" in front of its first dot (after it when that dot is the first
character), written unseen and put under that name whole, replacing an older
file of that name only then. reclen and fill as for convert (fill=b"\0" with
a reclen is `trolvane PATH RECLEN /NULL`).

Failures raise the command's message as a trolvane.ConvertError (an OSError:
.message is the message, .filename the file it names, .errno and .strerror
what the system said; str() is the message, ": " and strerror):
  InputNotFoundError (also a FileNotFoundError)  file PATH not found
  CreateError   impossible to create file OUTPUT (its folder is missing, it
                is the input itself or standard output)
  ReadError     impossible to read file PATH (a folder, an I/O error)
  WriteError    impossible to write file OUTPUT (disk full, file too large)
After a failure no incomplete output is left. The run goes on without the
GIL; Ctrl-C raises KeyboardInterrupt between blocks and removes the output
being written.)");
}

}  // namespace trolvane::python
